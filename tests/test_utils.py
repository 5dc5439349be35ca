import importlib
import math
import numbers
import subprocess
import sys
import warnings
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from scipy.stats import gaussian_kde

import lumivex
from lumivex import utils
from lumivex.utils import (
    DEFAULT_PALETTE,
    GRID_POINTS,
    calculate_density_curve,
    check_input,
)


def integrate(curve):
    """Trapezoid rule over a curve's points (the same on every numpy)."""
    xs, ys = np.asarray(curve, dtype=float).T
    return float(np.sum((ys[1:] + ys[:-1]) * np.diff(xs)) / 2)


class ArrayLike:
    """A minimal pandas-like container: only ``__array__``."""

    def __init__(self, values, dtype=None):
        self._values = np.asarray(values, dtype=dtype)

    def __array__(self, dtype=None, copy=None):
        return self._values if dtype is None else self._values.astype(dtype)


@pytest.fixture
def sample():
    return np.random.default_rng(7).normal(loc=2.0, scale=1.5, size=300)


class NanLike:
    """A real number of its own type whose float value is NaN."""

    def __float__(self):
        return math.nan


numbers.Real.register(NanLike)


class TestCheckInputData:
    @pytest.mark.parametrize(
        "x, expected",
        [
            ([3, 1, 2], [3.0, 1.0, 2.0]),
            ((1.5, -2.5), [1.5, -2.5]),
            (range(3), [0.0, 1.0, 2.0]),
            (np.array([4, 5], dtype=np.int16), [4.0, 5.0]),
            (np.array([0.5, 1.5], dtype=np.float32), [0.5, 1.5]),
            (np.array([1, 2], dtype=np.uint64), [1.0, 2.0]),
            ([True, False, True], [1.0, 0.0, 1.0]),
            (np.array([True, False]), [1.0, 0.0]),
            ([1, 2.5, np.int64(3), np.float32(4)], [1.0, 2.5, 3.0, 4.0]),
            ([Fraction(1, 2), Decimal("1.5")], [0.5, 1.5]),
            (ArrayLike([2, 7]), [2.0, 7.0]),
            (np.array([1, 2], dtype=object), [1.0, 2.0]),
        ],
    )
    def test_numbers_become_float64(self, x, expected):
        data, y, labels = check_input([x, None, None])
        assert data.dtype == np.float64 and data.ndim == 1
        assert data.tolist() == expected
        assert y is None and labels is None

    @pytest.mark.parametrize(
        "x",
        [
            ["b", "a", "b"],
            ("b", "a", "b"),
            np.array(["b", "a", "b"]),
            np.array(["b", "a", "b"], dtype=object),
            [np.str_("b"), "a", "b"],
            ArrayLike(["b", "a", "b"], dtype=object),
        ],
    )
    def test_text_becomes_str_array(self, x):
        data, _, _ = check_input([x, None, None])
        assert data.dtype.type is np.str_
        assert data.tolist() == ["b", "a", "b"]

    def test_a_single_category_is_fine(self):
        data, _, _ = check_input([["a", "a"], None, None])
        assert data.tolist() == ["a", "a"]

    def test_returns_a_tuple_and_accepts_a_tuple(self):
        result = check_input(([1, 2], None, None))
        assert type(result) is tuple and len(result) == 3

    @pytest.mark.parametrize(
        "values, expected",
        [
            ([2.0, -1.0, 0.5, 4.0], [2.0, -1.0, 0.5, 4.0]),
            ([2.0, np.nan, 0.5, np.nan], [2.0, 0.5]),
            ([1.5e308, 1.7e308, 1.6e308], "too wide for its variance"),
            ([np.nan, np.nan], "no observations left"),
        ],
        ids=["plain", "missing", "sum beyond float64", "all missing"],
    )
    @pytest.mark.parametrize("step", [1, 2])
    def test_contiguous_and_strided_input_agree(self, values, expected, step):
        # Contiguous data take a one-pass check, strided data numpy's.
        x = np.repeat(values, step)[::step]
        if isinstance(expected, str):
            with pytest.raises(ValueError, match=expected):
                check_input([x, None, None])
            return
        data, _, _ = check_input([x, None, None])
        assert data.tolist() == expected

    @pytest.mark.parametrize("infinity", [np.inf, -np.inf])
    @pytest.mark.parametrize("step", [1, 2])
    def test_infinity_is_refused_in_any_layout(self, infinity, step):
        x = np.repeat([1.0, 2.0, infinity, 3.0], step)[::step]
        with pytest.raises(
            ValueError,
            match=r"`x` must not contain infinite values, found one at "
                  r"position 2",
        ):
            check_input([x, None, None])

    def test_does_not_modify_the_input(self):
        x = np.array([3.0, np.nan, 1.0])
        check_input([x, None, None])
        assert np.isnan(x[1]) and x[0] == 3.0


class TestCheckInputCommonCall:
    """The plot function's own call (a list of exact arrays) takes a shorter
    route than a tuple of the same inputs: both must give the same result."""

    X = np.array([2.0, -1.0, 0.5, 4.0])

    @pytest.mark.parametrize(
        "x, label",
        [
            (X, None),
            (X, np.array([1, 0, 1, 0])),
            (X, np.array([True, False, True, True])),
            (X, np.array(["b", "a", "b", "c"])),
            (X, np.array([1.0, np.nan, 2.0, 1.0])),
            (np.array([2.0, np.nan, 0.5, 4.0]), np.array([1, 0, 1, 0])),
            (X.astype(np.float32), np.array([1, 0, 1, 0])),
            (np.ma.masked_array(X, [0, 1, 0, 0]), None),
        ],
        ids=["no labels", "int", "bool", "str", "float with NaN",
             "x with NaN", "float32", "masked"],
    )
    def test_same_result_as_the_general_route(self, x, label):
        common = check_input([x, None, label])
        general = check_input((x, None, label))
        for got, want in zip(common, general):
            if want is None:
                assert got is None
                continue
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)

    def test_float64_data_and_labels_are_returned_as_given(self):
        label = np.array([1, 0, 1, 0])
        data, y, labels = check_input([self.X, None, label])
        assert data is self.X and y is None and labels is label

    @pytest.mark.parametrize(
        "x, label, pattern",
        [
            (np.array([1.0, 1.0]), None, "at least two distinct values"),
            (X, np.array([1, 0]), "`label` has 2 entries but `x` has 4"),
            (np.array([1.0, np.inf]), None, "must not contain infinite"),
        ],
        ids=["one value", "labels too short", "infinity"],
    )
    def test_errors_as_on_the_general_route(self, x, label, pattern):
        with pytest.raises(ValueError, match=pattern):
            check_input([x, None, label])


class TestCheckInputMissing:
    @pytest.mark.parametrize(
        "x, expected",
        [
            ([1.0, np.nan, 3.0], [1.0, 3.0]),
            ([1, None, 3], [1.0, 3.0]),
            (np.array([None, 2, 5], dtype=object), [2.0, 5.0]),
            ([float("nan"), np.float32("nan"), 2, 4], [2.0, 4.0]),
            (["a", None, "b", float("nan")], ["a", "b"]),
            (["nan", "a"], ["nan", "a"]),
            ([Decimal("NaN"), Decimal("1.5"), 2], [1.5, 2.0]),
            ([Decimal("sNaN"), 1, Decimal("-NaN"), 3], [1.0, 3.0]),
            ([NanLike(), 1, 3], [1.0, 3.0]),
        ],
        ids=["float nan", "None", "object None", "numpy nan", "text",
             "text 'nan'", "Decimal nan", "Decimal signalling nan",
             "other real nan"],
    )
    def test_missing_values_are_dropped(self, x, expected):
        data, _, _ = check_input([x, None, None])
        assert data.tolist() == expected

    def test_rows_drop_together(self):
        x = [1.0, np.nan, 3.0, 4.0, 5.0]
        y = [10, 20, None, 40, 50]
        label = ["a", "b", "c", None, "e"]
        data, y_out, labels = check_input([x, y, label])
        assert data.tolist() == [1.0, 5.0]
        assert y_out.tolist() == [10.0, 50.0]
        assert labels.tolist() == ["a", "e"]

    def test_decimal_nan_in_y_and_label_drops_its_row(self):
        data, y, labels = check_input([[1, 2, 3, 4], [Decimal("NaN"), 1, 2, 3],
                                       [Decimal(1), Decimal(2), Decimal("NaN"), 4]])
        assert data.tolist() == [2.0, 4.0]
        assert y.tolist() == [1.0, 3.0]
        assert labels.tolist() == [Decimal(2), Decimal(4)]

    def test_only_decimal_nans_leave_no_observation(self):
        with pytest.raises(ValueError, match="no observations left"):
            check_input([[Decimal("NaN"), Decimal("sNaN")], None, None])

    def test_float_label_nan_drops_its_row(self):
        data, _, labels = check_input([[1, 2, 3], None, [0.5, np.nan, 1.5]])
        assert data.tolist() == [1.0, 3.0]
        assert labels.tolist() == [0.5, 1.5]

    def test_datetime_label_nat_drops_its_row(self):
        label = np.array(["2020-01-01", "NaT", "2020-01-02"], "datetime64[D]")
        data, _, labels = check_input([[1, 2, 3], None, label])
        assert data.tolist() == [1.0, 3.0]
        assert labels.dtype == label.dtype

    def test_missing_values_do_not_count_as_distinct(self):
        with pytest.raises(ValueError, match="`x` needs at least two"):
            check_input([[1.0, np.nan, 1.0], None, None])


MASKED = [0, 1, 0, 0, 1]


class TestCheckInputMaskedAndNullable:
    """A masked entry and pandas' NA are missing values: their rows drop from x, y and label."""

    @pytest.mark.parametrize(
        "where, values, expected",
        [
            ("x", np.ma.array([1.0, 9e9, 3.0, 4.0, np.inf], mask=MASKED), [1.0, 3.0, 4.0]),
            ("x", np.ma.array([1, 99, 3, 4, 99], mask=MASKED), [1.0, 3.0, 4.0]),
            ("x", np.ma.array(["a", "zz", "b", "a", "zz"], mask=MASKED), ["a", "b", "a"]),
            ("y", np.ma.array([1.0, 2.0, 3.0, 4.0, 5.0], mask=MASKED), [1.0, 3.0, 4.0]),
            ("label", np.ma.array(["a", "b", "a", "b", "c"], mask=MASKED), [1.0, 3.0, 4.0]),
            ("label", np.ma.array([1, 2, 1, 2, 3], mask=MASKED), [1.0, 3.0, 4.0]),
            ("x", np.ma.array([1.0, 2.0, 3.0, 4.0, 5.0]), [1.0, 2.0, 3.0, 4.0, 5.0]),
        ],
        ids=["float-x-hiding-inf", "int-x", "text-x", "y", "text-label", "int-label",
             "nothing-masked"],
    )
    def test_masked_entries_are_missing(self, where, values, expected):
        given = {"x": [1.0, 2.0, 3.0, 4.0, 5.0], "y": None, "label": None}
        given[where] = values
        data, y, labels = check_input([given["x"], given["y"], given["label"]])
        assert (y if where == "y" else data).tolist() == expected
        if where == "label":
            assert labels.tolist() == [values[i] for i in (0, 2, 3)]

    def test_pandas_na_in_a_list_is_missing(self):
        pd = pytest.importorskip("pandas")
        data, _, labels = check_input([[1.0, pd.NA, 3.0, 4.0], None, ["a", "b", pd.NA, "a"]])
        assert data.tolist() == [1.0, 4.0] and labels.tolist() == ["a", "a"]

    @pytest.mark.parametrize(
        "dtype, values, expected",
        [
            ("string", ["a", None, "b", "a"], ["a", "b", "a"]),
            ("Int64", [1, None, 2, 1], [1, 2, 1]),
            ("boolean", [True, None, False, True], [True, False, True]),
            ("category", ["a", None, "b", "a"], ["a", "b", "a"]),
        ],
    )
    def test_nullable_labels_keep_their_values(self, dtype, values, expected):
        pd = pytest.importorskip("pandas")
        data, _, labels = check_input([[1.0, 2.0, 3.0, 4.0], None, pd.Series(values, dtype=dtype)])
        assert data.tolist() == [1.0, 3.0, 4.0]
        assert labels.tolist() == expected
        assert [type(v) for v in labels.tolist()] == [type(v) for v in expected]

    def test_nullable_integer_classes_are_named_as_integers(self):
        pd = pytest.importorskip("pandas")
        from support.page_figures import kdeplot

        label = pd.Series([1, 2, None, 1, 2, 1], dtype="Int64")
        fig = kdeplot([1.0, 2.0, 3.0, 4.0, 5.5, 6.5], label=label)
        assert [s.name_ for s in fig.series] == ["1", "2"]

    @pytest.mark.parametrize(
        "dtype, values, expected",
        [
            ("string", ["a", None, "b"], ["a", "b"]),
            ("Int64", [1, None, 4], [1.0, 4.0]),
            ("Float64", [1.5, None, 4.0], [1.5, 4.0]),
        ],
    )
    def test_nullable_data(self, dtype, values, expected):
        pd = pytest.importorskip("pandas")
        data, _, _ = check_input([pd.array(values, dtype=dtype), None, None])
        assert data.tolist() == expected


class TestCheckInputLabels:
    @pytest.mark.parametrize(
        "label, dtype_kind, expected",
        [
            ([1, 2, 1], "i", [1, 2, 1]),
            (np.array([1, 2, 1], dtype=np.int8), "i", [1, 2, 1]),
            (["a", "b", "a"], "U", ["a", "b", "a"]),
            (np.array(["a", "b", "a"], dtype=object), "U", ["a", "b", "a"]),
            ((0.5, 1.5, 0.5), "f", [0.5, 1.5, 0.5]),
            ([True, False, True], "b", [True, False, True]),
            (ArrayLike([3, 4, 3]), "i", [3, 4, 3]),
        ],
    )
    def test_labels_become_arrays_keeping_their_kind(
        self, label, dtype_kind, expected
    ):
        _, _, labels = check_input([[1, 2, 3], None, label])
        assert isinstance(labels, np.ndarray)
        assert labels.dtype.kind == dtype_kind
        assert labels.tolist() == expected

    def test_labels_support_what_the_per_class_loop_needs(self):
        data, _, labels = check_input([[5, 1, 3, 2], None, list("baba")])
        order = np.argsort(data)
        data, labels = data[order], labels[order]
        classes = np.unique(labels)
        assert classes.tolist() == ["a", "b"]
        assert data[labels == classes[1]].tolist() == [3.0, 5.0]

    def test_labels_may_go_with_text_data(self):
        data, _, labels = check_input([["u", "v", "u"], None, [1, 1, 2]])
        assert data.dtype.type is np.str_
        assert labels.tolist() == [1, 1, 2]


class TestCheckInputY:
    def test_y_is_normalised_like_x(self):
        _, y, _ = check_input([[1, 2, 3], (4, 5, 6), None])
        assert y.dtype == np.float64 and y.tolist() == [4.0, 5.0, 6.0]

    def test_text_y(self):
        _, y, _ = check_input([[1, 2], np.array(["p", "q"], object), None])
        assert y.dtype.type is np.str_

    def test_y_of_a_single_value_is_fine(self):
        _, y, _ = check_input([[1, 2], [7, 7], None])
        assert y.tolist() == [7.0, 7.0]


class TestCheckInputErrors:
    @pytest.mark.parametrize(
        "values, exc, pattern",
        [
            ("abc", TypeError, r"`values` must be a list \[x, y, label\]"),
            ([1, 2], TypeError, r"`values` .* of length 2"),
            ([None, None, None], TypeError,
             r"`x` must be array-like, got None"),
            ([5, None, None], TypeError, r"`x` .* got a scalar int"),
            ([2.5, None, None], TypeError, r"`x` .* got a scalar float"),
            (["ab", None, None], TypeError, r"`x` .* got a scalar str"),
            ([np.float64(1), None, None], TypeError, r"`x` .* scalar float64"),
            ([{1, 2}, None, None], TypeError, r"`x` .* got set"),
            ([iter([1, 2]), None, None], TypeError, r"`x` .* got list_iter"),
            ([{"a": 1}, None, None], TypeError, r"`x` .* got dict"),
            ([np.ones((3, 1)), None, None], ValueError,
             r"`x` must be one-dimensional, got shape \(3, 1\)"),
            ([np.ones((1, 3)), None, None], ValueError, r"`x` .* \(1, 3\)"),
            ([[[1, 2], [3, 4]], None, None], ValueError,
             r"`x` must be one-dimensional, got shape \(2, 2\)"),
            ([[[1, 2], [3]], None, None], ValueError,
             r"`x` must be one-dimensional, got a nested list"),
            ([[1, np.array([2, 3])], None, None], ValueError,
             r"`x` .* nested ndarray at position 1"),
            ([[], None, None], ValueError, r"`x` is empty"),
            ([np.array([]), None, None], ValueError, r"`x` is empty"),
            ([[None, np.nan], None, None], ValueError,
             r"`x` has no observations left"),
            ([[1, 2], [np.nan, None], None], ValueError,
             r"`x` has no observations left"),
            ([[1.0, np.inf], None, None], ValueError,
             r"`x` must not contain infinite values, found one at position 1"),
            ([[-np.inf, 1, 2], None, None], ValueError, r"`x` .* position 0"),
            ([[1, 2], [1, np.inf], None], ValueError, r"`y` .* infinite"),
            ([[3.0, 3.0, 3.0], None, None], ValueError,
             r"`x` needs at least two distinct values .* 3\.0 \(3 obs"),
            ([[4], None, None], ValueError, r"`x` .* 4\.0 \(1 observation\)"),
            ([[1, "a"], None, None], TypeError,
             r"`x` mixes text and numbers: position 1 holds str, "
             r"position 0 holds int"),
            ([["a", True], None, None], TypeError, r"`x` mixes text"),
            ([["a", 1.5], None, None], TypeError, r"`x` mixes text"),
            ([[1, 2], [1, "q"], None], TypeError, r"`y` mixes text"),
            ([[1, 2], None, [1, "a"]], TypeError, r"`label` mixes text"),
            ([[b"a", b"b"], None, None], TypeError,
             r"`x` .* got bytes at position 0; decode bytes to str"),
            ([np.array([b"a", b"b"]), None, None], TypeError,
             r"`x` .* dtype \|S1; decode bytes to str first"),
            ([np.array([1 + 2j, 3]), None, None], TypeError,
             r"`x` must hold numbers or str, got dtype complex128"),
            ([[1 + 2j, 3], None, None], TypeError, r"`x` .* got complex"),
            ([np.array(["2020-01-01"], "datetime64[D]"), None, None],
             TypeError, r"`x` .* dtype datetime64"),
            ([[1, object()], None, None], TypeError,
             r"`x` must hold numbers or str, got object at position 1"),
            ([[1, 2, 3], [1, 2], None], ValueError,
             r"`y` has 2 entries but `x` has 3"),
            ([[1, 2, 3], None, ["a"]], ValueError,
             r"`label` has 1 entries but `x` has 3"),
            ([[1, 2], 7, None], TypeError, r"`y` .* scalar int"),
            ([[1, 2], None, "ab"], TypeError, r"`label` .* scalar str"),
            ([[1, 2], None, np.ones((2, 1))], ValueError,
             r"`label` must be one-dimensional"),
            ([[1, 2], np.ones((2, 2)), None], ValueError,
             r"`y` must be one-dimensional"),
            ([[1, 2], None, [(1, 2), (3, 4)]], ValueError, r"`label` must"),
            ([[1, 2], None, np.zeros(2, dtype=[("a", int)])], TypeError,
             r"`label` must hold sortable values, got dtype \[\('a'"),
            ([[1, 2], None, [None, None]], ValueError,
             r"`x` has no observations left"),
            ([[np.nan, np.inf, 1.0], None, None], ValueError,
             r"`x` must not contain infinite values, found one at position 1"),
            ([[1, 10 ** 400], None, None], ValueError,
             r"`x` holds a number too large for float64 at position 1"),
            ([[1e200, -1e200, 0.0], None, None], ValueError,
             r"`x` spans -1e\+200 to 1e\+200: too wide"),
            ([[0.0, 5e-324], None, None], ValueError,
             r"`x` spans 0\.0 to 5e-324: too narrow"),
        ],
    )
    def test_error_names_the_argument(self, values, exc, pattern):
        with pytest.raises(exc, match=pattern):
            check_input(values)

    def test_length_checked_before_rows_drop(self):
        # The dropped NaN must not make a too-short y look right.
        with pytest.raises(ValueError, match="`y` has 2 entries but `x` has"):
            check_input([[1.0, np.nan, 2.0], [1, 2], None])


class TestDensityCurve:
    @pytest.mark.parametrize("weight", [1.0, 0.25, 3])
    def test_matches_scipy_times_weight(self, sample, weight):
        curve, _ = calculate_density_curve(sample, "value", weight=weight)
        grid, density = np.asarray(curve).T
        expected = gaussian_kde(sample).evaluate(grid) * weight
        np.testing.assert_allclose(density, expected, rtol=1e-12, atol=0)

    def test_grid_spans_three_kernel_deviations(self, sample):
        curve, (start, end) = calculate_density_curve(sample, "value")
        grid = np.asarray(curve)[:, 0]
        sigma = float(np.sqrt(gaussian_kde(sample).covariance).squeeze())
        assert len(curve) == GRID_POINTS
        assert start == pytest.approx(sample.min() - 3 * sigma, rel=1e-12)
        assert end == pytest.approx(sample.max() + 3 * sigma, rel=1e-12)
        assert (start, end) == (grid[0], grid[-1])
        np.testing.assert_allclose(np.diff(grid), (end - start) / 199)

    @pytest.mark.parametrize("scale, offset", [
        (1.0, 0.0), (1e-140, 0.0), (1e140, 0.0), (1e-3, 1e6), (7.0, -3e3),
    ])
    def test_grid_is_linspace_to_the_last_bit(self, sample, scale, offset):
        curve, (start, end) = calculate_density_curve(
            sample * scale + offset, "value")
        grid = [point[0] for point in curve]
        assert grid == np.linspace(start, end, GRID_POINTS).tolist()

    def test_points_are_a_new_float64_array_and_range_python_floats(
        self, sample
    ):
        curve, range_ = calculate_density_curve(sample, "value")
        again, _ = calculate_density_curve(sample, "value")
        assert type(curve) is np.ndarray and curve.dtype == np.float64
        assert curve.shape == (GRID_POINTS, 2) and curve.flags.writeable
        # Each call hands out memory of its own: writing to one curve
        # leaves the other, and the data, as they were.
        assert not np.shares_memory(curve, again)
        assert not np.shares_memory(curve, sample)
        assert type(range_) is tuple and all(type(v) is float for v in range_)

    @pytest.mark.parametrize("weight", [1.0, 0.3])
    def test_curve_integrates_to_weight(self, sample, weight):
        curve, _ = calculate_density_curve(sample, "value", weight=weight)
        # The tails beyond three deviations hold well under 0.3 %.
        assert integrate(curve) == pytest.approx(weight, rel=3e-3)
        assert integrate(curve) < weight

    def test_order_of_data_does_not_matter(self, sample):
        shuffled = np.random.default_rng(1).permutation(sample)
        curve, range_ = calculate_density_curve(shuffled, "value")
        sorted_curve, sorted_range = calculate_density_curve(
            np.sort(sample), "value"
        )
        assert range_ == sorted_range
        np.testing.assert_allclose(curve, sorted_curve, rtol=1e-12, atol=0)

    @pytest.mark.parametrize(
        "data",
        [[1, 2, 4], (1, 2, 4), np.array([1, 2, 4], dtype=np.int32),
         np.array([True, False, False])],
    )
    def test_accepts_any_numeric_sequence(self, data):
        curve, _ = calculate_density_curve(data, "value")
        expected = gaussian_kde(np.asarray(data, float)).evaluate(
            np.asarray(curve)[:, 0]
        )
        np.testing.assert_allclose(np.asarray(curve)[:, 1], expected,
                                   rtol=1e-12)

    def test_large_sample_stays_exact(self):
        data = np.random.default_rng(3).standard_t(5, size=40_000)
        curve, _ = calculate_density_curve(data, "value")
        grid, density = np.asarray(curve).T
        expected = gaussian_kde(data).evaluate(grid)
        np.testing.assert_allclose(density, expected, rtol=1e-11, atol=0)

    @pytest.mark.parametrize("data", [[2.5], [2.5, 2.5, 2.5]])
    def test_single_value_warns_and_gives_empty_curve(self, data):
        with pytest.warns(UserWarning, match=r"single distinct value 2\.5"):
            curve, range_ = calculate_density_curve(data, "value", weight=0.5)
        assert curve.shape == (0, 2) and curve.dtype == np.float64
        assert range_ == (2.5, 2.5)
        assert all(type(v) is float for v in range_)

    # A list is converted first; contiguous float64 takes the direct route.
    @pytest.mark.parametrize("data", [[1, 1], np.array([1.0, 1.0])])
    def test_single_value_warning_points_at_the_caller(self, data):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            calculate_density_curve(data, "value")
        assert caught[0].filename == __file__


class TestDensityCurveAcrossTheFloatRange:
    """Curves float64 can hold, however far from 1 their spread or values."""

    @pytest.mark.parametrize("data", [
        [0.0, 1e-170],
        [1e300, 2e300],
        [5e307, 6e307, 8e307],
        1e-160 + np.random.default_rng(3).normal(0.0, 1e-170, 500),
        np.random.default_rng(4).normal(1e300, 1e299, 500),
    ], ids=["two values 1e-170 apart", "values near 1e300",
            "values near the largest double", "spread of 1e-170 off zero",
            "spread of 1e299"])
    def test_curve_is_exact_and_integrates_to_one(self, data):
        data = np.asarray(data)
        curve, (start, stop) = calculate_density_curve(data, "value")
        grid, density = np.asarray(curve).T
        assert np.all(np.isfinite(density)) and np.isfinite(stop - start)
        # Exact evaluation in units of the span, where nothing overflows.
        scale = 2.0 ** -math.frexp(stop - start)[1]
        x, g = data * scale, grid * scale
        h = np.std(x, ddof=1) * len(x) ** -0.2
        z = (g[:, None] - x[None, :]) / h
        ref = np.exp(-0.5 * z * z).mean(axis=1) / (h * math.sqrt(2 * math.pi))
        assert np.abs(density / scale - ref).max() <= utils._kde.ERROR_BOUND * ref.max()
        area = np.sum((density[1:] + density[:-1]) / 2 * np.diff(grid))
        assert area == pytest.approx(1.0, abs=2e-3)


class TestCategoryShares:
    def test_shares_in_sorted_order(self):
        data = np.array(["b", "c", "a", "b", "b", "c"])
        curve, range_ = calculate_density_curve(data, "category", weight=0.5)
        assert curve == [["a", 0.5 / 6], ["b", 1.5 / 6], ["c", 1.0 / 6]]
        assert range_ == (-math.inf, math.inf)

    def test_shares_sum_to_weight(self):
        data = np.random.default_rng(0).choice(list("pqrst"), size=97)
        curve, _ = calculate_density_curve(data, "category", weight=0.4)
        assert sum(share for _, share in curve) == pytest.approx(0.4)

    def test_categories_are_python_values(self):
        curve, _ = calculate_density_curve(np.array(["x", "y"]), "category")
        assert [type(c) for c, _ in curve] == [str, str]
        assert all(type(s) is float for _, s in curve)

    def test_one_category(self):
        curve, _ = calculate_density_curve(["k"], "category")
        assert curve == [["k", 1.0]]


class TestDensityCurveErrors:
    @pytest.mark.parametrize(
        "args, kwargs, exc, pattern",
        [
            (([1, 2], "values"), {}, ValueError,
             r"`x_axis_type` must be 'value' or 'category', got 'values'"),
            (([1, 2], None), {}, ValueError, r"`x_axis_type` .* got None"),
            (([1, 2], np.array(["value"])), {}, ValueError, r"`x_axis_type`"),
            (([1, 2], "value"), {"weight": "1"}, TypeError,
             r"`weight` must be a real number, got str"),
            (([1, 2], "value"), {"weight": None}, TypeError, r"`weight`"),
            (([1, 2], "value"), {"weight": True}, TypeError,
             r"`weight` .* got bool"),
            (([1, 2], "value"), {"weight": -0.1}, ValueError,
             r"`weight` must be finite and non-negative, got -0\.1"),
            (([1, 2], "value"), {"weight": math.nan}, ValueError, r"`weight`"),
            (([1, 2], "value"), {"weight": math.inf}, ValueError, r"`weight`"),
            (([], "value"), {}, ValueError, r"`data` is empty"),
            (([], "category"), {}, ValueError, r"`data` is empty"),
            ((np.ones((2, 2)), "value"), {}, ValueError,
             r"`data` must be one-dimensional, got shape \(2, 2\)"),
            ((5.0, "value"), {}, ValueError, r"`data` must be one-dim"),
            ((np.array(["a", "b"]), "value"), {}, TypeError,
             r"`data` must be numeric for x_axis_type 'value'"),
            (([1.0, np.nan], "value"), {}, ValueError, r"`data` must be fin"),
            (([1.0, np.inf], "value"), {}, ValueError, r"`data` must be fin"),
            (([-1.5e308, 1.5e308], "value"), {}, ValueError,
             r"`data` spans -1\.5e\+308 to 1\.5e\+308: too wide for its "
             r"density's grid"),
            (([0.0, 1e-322, 5e-324], "value"), {}, ValueError,
             r"`data` spans 0\.0 to 1e-322: too narrow for its density "
             r"\(bandwidth .*\) to be represented"),
        ],
    )
    def test_error_names_the_argument(self, args, kwargs, exc, pattern):
        with pytest.raises(exc, match=pattern):
            calculate_density_curve(*args, **kwargs)


class TestPalette:
    def test_distinct_hex_colours(self):
        assert 8 <= len(DEFAULT_PALETTE) <= 12
        assert len(set(c.lower() for c in DEFAULT_PALETTE)) == len(
            DEFAULT_PALETTE
        )
        for colour in DEFAULT_PALETTE:
            assert len(colour) == 7 and colour[0] == "#"
            int(colour[1:], 16)

    def test_immutable(self):
        with pytest.raises(TypeError):
            DEFAULT_PALETTE[0] = "#ffffff"


class TestEndToEndOfClasses:
    """What the per-class loop of the plot function builds from these."""

    def test_class_curves_integrate_to_their_shares(self):
        rng = np.random.default_rng(11)
        x = np.concatenate([rng.normal(0, 1, 300), rng.normal(4, 0.5, 100)])
        label = np.repeat(["a", "b"], [300, 100])
        data, _, labels = check_input([x, None, label])
        total = 0.0
        for cls in np.unique(labels):
            subset = data[labels == cls]
            share = len(subset) / len(data)
            curve, _ = calculate_density_curve(subset, "value", weight=share)
            assert integrate(curve) == pytest.approx(share, rel=3e-3)
            total += integrate(curve)
        assert total == pytest.approx(1.0, rel=3e-3)


class TestPackage:
    def test_import_is_light(self):
        # The plot function's extension module loads on first use only.
        code = (
            "import sys, lumivex, lumivex.plot, lumivex.plot.plots; "
            "assert 'lumivex.plot.plots.densityplot' not in sys.modules; "
            "assert 'numpy' not in sys.modules; "
            "assert 'kdeplot' in dir(lumivex); print(lumivex.__version__)"
        )
        root = Path(__file__).resolve().parent.parent
        result = subprocess.run(
            [sys.executable, "-c", code], cwd=root, capture_output=True,
            text=True,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == lumivex.__version__

    def test_unknown_attribute(self):
        with pytest.raises(AttributeError, match="has no attribute 'nope'"):
            lumivex.nope

    def test_exports_are_the_lazy_names_and_resolve(self):
        from lumivex import _LAZY

        assert set(lumivex.__all__) == {"__version__", *_LAZY}
        assert set(lumivex.__all__) <= set(dir(lumivex))
        # The objects where they live, not copies.
        for name, module in _LAZY.items():
            assert getattr(lumivex, name) is getattr(importlib.import_module(module), name)


class TestNumbersStoredAsText:
    """Text x whose every category reads as a finite number warns once."""

    @staticmethod
    def kdeplot():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            from lumivex.plot.plots.densityplot import kdeplot
        return kdeplot

    @pytest.mark.parametrize(
        "x, warns",
        [
            (["1.5", "2", "-3e2", "2"], True),
            ([" 7 ", "8"], True),
            (["1", "2", "nan"], False),
            (["1", "2", "inf"], False),
            (["1", "b"], False),
            (["a", "1"], False),
        ],
    )
    def test_warns_only_when_every_category_is_a_number(self, x, warns):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            check_input([x, None, None])
        texts = [str(w.message) for w in caught if w.category is UserWarning]
        assert len(texts) == warns
        if warns:
            assert "astype(float)" in texts[0]
            assert f"{len(set(x))} categories" in texts[0]

    def test_kdeplot_warns_once_and_draws_categories(self):
        x = np.array(["1", "2", "2", "3", "3", "3"])
        label = np.array(["a", "b", "a", "b", "a", "b"])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig = self.kdeplot()(x, label=label)
        assert [w.category for w in caught] == [UserWarning]
        assert caught[0].filename == __file__
        assert fig.to_dict()["xAxis"]["type"] == "category"
        assert fig.to_dict()["xAxis"]["data"] == ["1", "2", "3"]
