"""What users actually pass, through the package's real modules: a correct figure, or a clear
TypeError or ValueError that names the argument at fault."""
import array
import decimal
import warnings

import numpy as np
import pytest

from lumivex.plot.plots.densityplot import kdeplot

pytestmark = pytest.mark.native


class PandasLike:
    """Array-like the way a pandas Series is: numpy reads it through __array__."""

    def __init__(self, values):
        self.values = np.asarray(values)

    def __array__(self, dtype=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def __len__(self):
        return len(self.values)


Text = type("Text", (str,), {})
Real = type("Real", (float,), {})


def call(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a class of one observation warns
        return kdeplot(*args, **kwargs)


# name: (args, kwargs, series names, the weight of each series' curve); a weight of None marks
# a class whose single observation gives an empty curve.
FIGURES = {
    "list-of-floats": (([0.5, 1.5, 1.0, 3.0],), {}, ["density"], [1.0]),
    "tuple-of-ints": (((3, 1, 2, 7),), {}, ["density"], [1.0]),
    "range": ((range(10),), {}, ["density"], [1.0]),
    "int8-array": ((np.array([1, 2, 3], dtype=np.int8),), {}, ["density"], [1.0]),
    "float16-array": ((np.array([1, 2, 4], dtype=np.float16),), {}, ["density"], [1.0]),
    "numpy-scalars": (([np.float32(1), np.int64(2), np.float64(3)],), {}, ["density"], [1.0]),
    "bools": (([True, False, True],), {}, ["density"], [1.0]),
    "decimals": (([decimal.Decimal("1.5"), decimal.Decimal(3)],), {}, ["density"], [1.0]),
    "big-ints": (([2 ** 70, 1, 2 ** 69],), {}, ["density"], [1.0]),
    "float-subclass": (([Real(1.0), 2.0],), {}, ["density"], [1.0]),
    "pandas-like": ((PandasLike([1.0, 2.0, 5.0]),), {}, ["density"], [1.0]),
    "memoryview": ((memoryview(array.array("d", [1.0, 2.0, 3.0])),), {}, ["density"], [1.0]),
    "object-array-of-floats": ((np.array([1.0, 2.0, 3.0], dtype=object),), {}, ["density"],
                               [1.0]),
    "nan-and-none-dropped": (([1.0, np.nan, None, 2.0, 4.0],), {}, ["density"], [1.0]),
    "tiny-spread": (([1.0, 1.0 + 1e-12],), {}, ["density"], [1.0]),
    "second-variable": (([1.0, 2.0, 3.0],), {"y": [3.0, 2.0, 1.0]}, ["density"], [1.0]),
    "text-second-variable": (([1.0, 2.0],), {"y": ["a", "b"]}, ["density"], [1.0]),
    "color-and-flags": (([1.0, 2.0, 3.0],), {"color": "#ff0000", "fill_area": np.bool_(False),
                                             "common_norm": ""}, ["density"], [1.0]),
    "str-labels": (([1.0, 2.0, 3.0, 4.0],), {"label": ["b", "a", "b", "a"]}, ["a", "b"],
                   [0.5, 0.5]),
    "int-labels-in-a-tuple": (([1.0, 2.0, 3.0, 4.0, 6.0],), {"label": (2, 2, 1, 1, 2)},
                              ["1", "2"], [0.4, 0.6]),
    "labels-without-common-norm": (([1.0, 2.0, 3.0, 4.0, 6.0],),
                                   {"label": [2, 2, 1, 1, 2], "common_norm": 0}, ["1", "2"],
                                   [1.0, 1.0]),
    "pandas-like-labels": (([1.0, 2.0, 3.0, 4.0],), {"label": PandasLike(["a", "b", "a", "b"])},
                           ["a", "b"], [0.5, 0.5]),
    "bool-labels": (([1.0, 2.0, 3.0, 4.0],), {"label": np.array([True, False, True, False])},
                    ["False", "True"], [0.5, 0.5]),
    "labels-with-none-dropped": (([1.0, 2.0, 3.0, 4.0, 5.0],),
                                 {"label": ["a", None, "a", "b", "b"]}, ["a", "b"], [0.5, 0.5]),
    "float-labels-with-nan": (([1.0, 2.0, 3.0, 4.0, 5.0],),
                              {"label": [1.0, 2.0, np.nan, 1.0, 2.0]}, ["1.0", "2.0"], [0.5, 0.5]),
    "datetime-labels": (([1.0, 2.0, 3.0, 5.0],), {"label": np.array(
        ["2020-01-02", "2020-01-01", "2020-01-02", "2020-01-01"], dtype="datetime64[D]")},
        ["2020-01-01", "2020-01-02"], [0.5, 0.5]),
    "class-of-one": (([1.0, 2.0, 3.0],), {"label": ["a", "a", "b"]}, ["a", "b"], [2 / 3, None]),
    "text-list": ((["b", "a", "b"],), {}, ["density"], [1.0]),
    "text-tuple": ((("x", "y"),), {}, ["density"], [1.0]),
    "text-object-array": ((np.array(["a", "b"], dtype=object),), {}, ["density"], [1.0]),
    "text-str-array": ((np.array(["a", "b", "c"]),), {}, ["density"], [1.0]),
    "text-with-missing": ((["a", None, "b", float("nan")],), {}, ["density"], [1.0]),
    "text-odd-characters": ((["é", "\ud800", "\U0001f600", ""],), {}, ["density"], [1.0]),
    "text-str-subclass": (([Text("a"), "b"],), {}, ["density"], [1.0]),
    "text-with-labels": ((["a", "b", "a", "c"],), {"label": [1, 1, 2, 2]}, ["1", "2"],
                         [0.5, 0.5]),
}


# The single series' limits come from the extension (x.min() - 3 * sqrt(covariance)), its curve's
# grid ends from calculate_density_curve (min - 3 * kernel deviation), which round differently.
ROUNDING = 1e-14


def check_figure(fig, names, weights):
    series = fig.series
    assert [s.name_ for s in series] == names
    options = fig.to_dict()
    category = options["xAxis"]["type"] == "category"
    for s, weight in zip(series, weights):
        if weight is None:
            assert len(s.data) == 0
            continue
        xs = [point[0] for point in s.data]
        ys = np.array([point[1] for point in s.data], dtype=float)
        assert np.all(np.isfinite(ys)) and np.all(ys >= 0)
        if category:
            assert ys.sum() == pytest.approx(weight)
        else:
            assert xs == sorted(xs) and np.all(np.isfinite(xs))
            area = np.sum((ys[1:] + ys[:-1]) * np.diff(xs)) / 2
            assert area == pytest.approx(weight, rel=0.02)
            low, high = s.xlim
            assert low <= xs[0] + ROUNDING * abs(xs[0]) and xs[-1] - ROUNDING * abs(xs[-1]) <= high
    if not category:
        ends = [end for s in series for end in s.xlim]
        assert options["xAxis"]["min"] == min(ends) and options["xAxis"]["max"] == max(ends)


@pytest.mark.parametrize("name", sorted(FIGURES))
def test_input_gives_a_correct_figure(name):
    args, kwargs, names, weights = FIGURES[name]
    check_figure(call(*args, **kwargs), names, weights)


def values_one_at_a_time():
    yield from (1.0, 2.0)


# name: (args, kwargs, exception, text that names what is wrong)
ERRORS = {
    "x-none": ((None,), {}, TypeError, "`x` must be array-like, got None"),
    "none-everywhere": ((None,), dict(y=None, label=None, color=None, common_norm=None,
                                      fill_area=None), TypeError, "`x`"),
    "x-int": ((5,), {}, TypeError, "`x` must be a one-dimensional sequence or array"),
    "x-float": ((2.5,), {}, TypeError, "`x`"),
    "x-str": (("abc",), {}, TypeError, "`x`"),
    "x-bytes": ((b"abc",), {}, TypeError, "`x`"),
    "x-zero-dimensional": ((np.array(3.0),), {}, TypeError, "`x`"),
    "x-dict": (({1: 2},), {}, TypeError, "`x`"),
    "x-set": (({1.0, 2.0},), {}, TypeError, "`x`"),
    "x-generator": ((values_one_at_a_time(),), {}, TypeError, "`x`"),
    "x-empty": (([],), {}, ValueError, "`x` is empty"),
    "x-empty-array": ((np.array([]),), {}, ValueError, "`x`"),
    "x-two-dimensional": (([[1, 2], [3, 4]],), {}, ValueError, "`x` must be one-dimensional"),
    "x-column": ((np.ones((3, 1)),), {}, ValueError, "`x` must be one-dimensional"),
    "x-pandas-like-table": ((PandasLike(np.ones((2, 2))),), {}, ValueError, "`x`"),
    "x-ragged": (([[1], [2, 3]],), {}, ValueError, "`x`"),
    "x-infinity": (([1.0, np.inf, 2.0],), {}, ValueError, "`x` must not contain infinite"),
    "x-infinity-after-missing": (([np.nan, np.inf, 1.0],), {}, ValueError,
                                 "`x` must not contain infinite values, found one at position 1"),
    "x-int-beyond-float": (([10 ** 400, 1],), {}, ValueError,
                           "`x` holds a number too large for float64 at position 0"),
    "x-spread-overflowing": (([1e200, -1e200, 0.0],), {}, ValueError, "`x` spans"),
    "x-widest-spread": ((np.array([1e308, -1e308]),), {}, ValueError, "`x` spans"),
    "x-spread-below-resolution": (([0.0, 5e-324],), {}, ValueError, "`x` spans"),
    "x-all-missing": (([np.nan, None],), {}, ValueError, "`x` has no observations left"),
    "x-one-value": (([1.0],), {}, ValueError, "`x` needs at least two distinct values"),
    "x-constant": (([2, 2, 2],), {}, ValueError, "`x` needs at least two distinct values"),
    "x-signed-zeros": (([0.0, -0.0],), {}, ValueError, "`x` needs at least two distinct"),
    "x-mixed-types": (([1, "a"],), {}, TypeError, "`x` mixes text and numbers"),
    "x-mixed-object-array": ((np.array([1, "a"], dtype=object),), {}, TypeError, "`x` mixes"),
    "x-bytes-items": (([b"a", b"b"],), {}, TypeError, "`x`"),
    "x-bytes-array": ((np.array([b"a", b"b"]),), {}, TypeError, "`x`"),
    "x-complex": (([1j, 2j],), {}, TypeError, "`x`"),
    "x-datetimes": ((np.array(["2020-01-01", "2020-01-03"], dtype="datetime64[D]"),), {},
                    TypeError, "`x`"),
    "x-objects": (([object(), object()],), {}, TypeError, "`x`"),
    "label-shorter": (([1.0, 2.0, 3.0],), {"label": [1, 2]}, ValueError,
                      "`label` has 2 entries but `x` has 3"),
    "label-mismatch-before-missing-values": (([1.0, np.nan, 2.0],), {"label": [1, 2]},
                                             ValueError, "`label` has 2 entries"),
    "label-two-dimensional": (([1.0, 2.0],), {"label": [[1], [2]]}, ValueError, "`label`"),
    "label-tuples": (([1.0, 2.0],), {"label": [(1, 2), (3, 4)]}, ValueError, "`label`"),
    "label-mixed-types": (([1.0, 2.0],), {"label": [1, "a"]}, TypeError, "`label` mixes"),
    "label-objects": (([1.0, 2.0],), {"label": [object(), object()]}, TypeError, "`label`"),
    "label-scalar": (([1.0, 2.0],), {"label": 3}, TypeError, "`label`"),
    "label-str": (([1.0, 2.0],), {"label": "ab"}, TypeError, "`label`"),
    "label-dict": (([1.0, 2.0],), {"label": {1: 2}}, TypeError, "`label`"),
    "label-all-missing": (([1.0, 2.0],), {"label": [None, None]}, ValueError, "no observations"),
    "y-shorter": (([1.0, 2.0],), {"y": [1.0]}, ValueError, "`y` has 1 entries"),
    "y-infinity": (([1.0, 2.0],), {"y": [1.0, np.inf]}, ValueError, "`y` must not contain"),
    "color-int": (([1.0, 2.0],), {"color": 5}, TypeError,
                  "Argument 'color' has incorrect type (expected str, got int)"),
    "color-bytes": (([1.0, 2.0],), {"color": b"red"}, TypeError, "Argument 'color'"),
    "color-str-subclass": (([1.0, 2.0],), {"color": Text("red")}, TypeError,
                           "Argument 'color' has incorrect type (expected str, got Text)"),
    "unknown-option": (([1.0, 2.0],), {"colour": "red"}, TypeError,
                       "kdeplot() got an unexpected keyword argument 'colour'"),
    # A flag gets the ordinary truth test, and its error passes through as numpy words it.
    "flag-array": (([1.0, 2.0],), {"label": [0, 1], "common_norm": np.array([1, 2])},
                   ValueError, "truth value of an array"),
}

@pytest.mark.parametrize("name", sorted(ERRORS))
def test_bad_input_gives_a_clear_error(name):
    args, kwargs, error, text = ERRORS[name]
    with pytest.raises(Exception) as excinfo:
        call(*args, **kwargs)
    assert type(excinfo.value) is error and text in str(excinfo.value), repr(excinfo.value)


def test_single_series_limits_hold_the_whole_curve():
    # The curve's grid ends follow the limits' formula but take the bandwidth from a separate
    # sum, so they may differ from the limits in the last bits, never by more.
    for args, kwargs, names, _ in FIGURES.values():
        fig = call(*args, **kwargs)
        if names == ["density"] and fig.to_dict()["xAxis"]["type"] == "value":
            (s,) = fig.series
            slack = 1e-12 * (s.xlim[1] - s.xlim[0])
            assert s.xlim[0] - slack <= s.data[0][0], args
            assert s.data[-1][0] <= s.xlim[1] + slack, args
