import re

import numpy as np
import pytest

from lumivex.plot.series import LineSeries

POINTS = [[0.0, 0.1], [1.0, 0.4], [2.0, 0.2]]


# What the plot function passes, but the name.
PLOT_OPTIONS = {
    "data": np.zeros((2, 200)).T, "smooth": True, "symbol": "none",
    "color": None, "areaStyle": {}, "xlim": (np.float64(-1.0), 1.0),
}


def address(array):
    return array.__array_interface__["data"][0]


def make(**options):
    options.setdefault("data", POINTS)
    options.setdefault("name_", "density")
    return LineSeries(**options)


class TestOptions:
    def test_defaults(self):
        series = make()
        assert series.data is POINTS
        assert series.name_ == "density"
        assert series.smooth is True
        assert series.symbol == "none"
        assert series.color is None
        assert series.areaStyle is None
        assert series.xlim is None

    def test_keeps_the_objects_it_is_given(self):
        area, xlim = {"opacity": 0.8}, (np.float64(-1.5), np.float64(3.5))
        series = make(smooth=False, symbol="circle", color="#123456",
                      areaStyle=area, xlim=xlim)
        assert series.areaStyle is area and series.xlim is xlim
        assert (series.smooth, series.symbol, series.color) == (
            False, "circle", "#123456")

    @pytest.mark.parametrize(
        "data", [[], [("a", 0.5), ("b", 0.5)], ((1, 2), [3, 4])]
    )
    def test_accepts_point_containers(self, data):
        assert make(data=data).data is data

    @pytest.mark.parametrize(
        "xlim",
        [(float("-inf"), float("inf")), (1, 1), [0, 2.5], (np.int64(0), 3)],
    )
    def test_accepts_limits(self, xlim):
        assert make(xlim=xlim).xlim is xlim

    def test_options_are_keyword_only(self):
        with pytest.raises(TypeError, match="positional"):
            LineSeries(POINTS, "density")

    def test_unknown_option_is_named(self):
        with pytest.raises(TypeError, match="'colour'"):
            make(colour="#000000")

    @pytest.mark.parametrize("missing", ["data", "name_"])
    def test_required_options(self, missing):
        options = {"data": POINTS, "name_": "d"}
        del options[missing]
        with pytest.raises(TypeError, match=f"'{missing}'"):
            LineSeries(**options)

    @pytest.mark.parametrize(
        "options, exc, pattern",
        [
            ({"data": None}, TypeError, r"`data` must be a sequence"),
            ({"data": "xy"}, TypeError, r"`data` must be a sequence"),
            ({"data": {"a": 1}}, TypeError, r"`data` .* got dict"),
            ({"data": 3}, TypeError, r"`data` .* got int"),
            ({"data": [[1, 2], [3]]}, ValueError,
             r"`data` must hold \[x, y\] pairs, got \[3\] at position 1"),
            ({"data": [1, 2]}, ValueError, r"`data` .* at position 0"),
            ({"data": ["ab"]}, ValueError, r"`data` .* position 0"),
            ({"data": np.zeros((3, 3))}, ValueError, r"`data` must hold"),
            ({"name_": 1}, TypeError, r"`name_` must be a str, got int"),
            ({"name_": None}, TypeError, r"`name_` .* got None"),
            ({"symbol": None}, TypeError, r"`symbol` must be a str"),
            ({"color": 0xFF0000}, TypeError,
             r"`color` must be a str or None, got int"),
            ({"areaStyle": 0.8}, TypeError,
             r"`areaStyle` must be a dict or None, got float"),
            ({"xlim": 3}, TypeError, r"`xlim` must be a pair"),
            ({"xlim": (1, 2, 3)}, TypeError, r"`xlim` must be a pair"),
            ({"xlim": ("a", "b")}, TypeError,
             r"`xlim` must hold two real numbers, got str"),
            ({"xlim": (True, 2)}, TypeError, r"`xlim` .* got bool"),
            ({"xlim": (2, 1)}, ValueError, r"`xlim` must satisfy low <= high"),
            ({"xlim": (float("nan"), 1)}, ValueError,
             r"`xlim` .*\(no NaN\), got \(nan, 1\)"),
        ],
    )
    # Each bad option alone, among the plot function's own options too
    # (which are otherwise recognised at a glance).
    @pytest.mark.parametrize("base", [{}, PLOT_OPTIONS], ids=["plain", "plot's"])
    def test_bad_option_is_named(self, options, exc, pattern, base):
        with pytest.raises(exc, match=pattern):
            make(**{**base, **options})


class ListPoint(list):
    """A point of a list subclass: a pair like any list."""


class TestPoints:
    """The points are checked as a whole where that is certain, else one by
    one; either way a bad point is named by its position."""

    CURVE = [[float(i), 0.5 / (i + 1)] for i in range(200)]

    @pytest.mark.parametrize(
        "data",
        [
            CURVE,
            [tuple(point) for point in CURVE],
            [[1, True], [np.float64(2.5), np.int32(3)], [2 ** 80, 1e308]],
            [["a", 0.25], [np.str_("b"), 0.75]],
            [[float("nan"), float("inf")], [0.0, -float("inf")]],
            [[np.array(1.0), 2.0]],
            [["a", 1], ["b", "c"]],
            [ListPoint([0.0, 1.0])],
            [[10 ** 400, 1.0]],
        ],
        ids=["curve", "tuples", "numbers", "categories", "non-finite",
             "0-d array", "text and numbers", "list subclass", "huge int"],
    )
    def test_accepts_pairs_of_scalars(self, data):
        assert make(data=data).data is data

    @pytest.mark.parametrize(
        "bad, shown",
        [
            ({1: 2.0, 3: 4.0}, r"\{1: 2.0, 3: 4.0\}"),
            ({1.0, 2.0}, r"\{1.0, 2.0\}"),
            ("ab", "'ab'"),
            (b"ab", "b'ab'"),
            ([[1.0, 2.0], [3.0, 4.0]], r"\[\[1.0, 2.0\], \[3.0, 4.0\]\]"),
            ((1.0, 2.0, 3.0), r"\(1.0, 2.0, 3.0\)"),
            ([1.0], r"\[1.0\]"),
            (np.zeros((2, 2)), "array"),
            (5.0, "5.0"),
        ],
        ids=["dict", "set", "str", "bytes", "nested pairs", "three items",
             "one item", "2x2 array", "number"],
    )
    @pytest.mark.parametrize("position", [0, 199])
    def test_bad_point_is_named_by_position(self, bad, shown, position):
        data = [list(point) for point in self.CURVE]
        data[position] = bad
        with pytest.raises(
            ValueError,
            match=rf"(?s)`data` must hold \[x, y\] pairs, got {shown}.* at "
                  rf"position {position}$",
        ):
            make(data=data)



class TestPointArrays:
    """An array of points is checked by its shape and dtype, and kept as a
    read-only view of the caller's array."""

    CURVE = np.array(TestPoints.CURVE)

    @pytest.mark.parametrize(
        "data",
        [
            CURVE,
            CURVE.T.copy().T,
            np.zeros((0, 2)),
            np.array([[1, 2], [3, 4]], dtype=np.int32),
            np.array([[np.nan, 1.0], [2.0, np.inf]]),
            np.array([["a", "0.5"], ["b", "0.5"]]),
            np.array([["a", 0.5], ["b", 0.5]], dtype=object),
        ],
        ids=["curve", "columns contiguous", "empty", "int32", "non-finite",
             "str", "objects"],
    )
    @pytest.mark.parametrize("xlim", [None, (0.0, 1.0)])
    def test_kept_as_read_only_view(self, data, xlim):
        series = make(data=data, xlim=xlim)
        assert type(series.data) is np.ndarray
        assert series.data is not data
        # The same memory, seen the same way: no copy.
        assert address(series.data) == address(data)
        assert (series.data.shape, series.data.strides) == (
            data.shape, data.strides)
        np.testing.assert_array_equal(series.data, data)
        assert not series.data.flags.writeable and data.flags.writeable

    def test_series_cannot_change_the_curve(self):
        curve = self.CURVE.copy()
        series = make(data=curve)
        with pytest.raises(ValueError, match="read-only"):
            series.data[0, 1] = 99.0
        assert curve[0, 1] == self.CURVE[0, 1]
        # The owner still can: the view is no copy.
        curve[0, 1] = 2.0
        assert series.data[0, 1] == 2.0

    @pytest.mark.parametrize("shape", [(), (3,), (3, 3), (3, 1), (3, 2, 1)])
    def test_other_shape_is_rejected(self, shape):
        with pytest.raises(
            ValueError,
            match=rf"`data` must hold \[x, y\] pairs: an array of shape "
                  rf"\(n, 2\), got shape {re.escape(str(shape))}$",
        ):
            make(data=np.zeros(shape))

    @pytest.mark.parametrize(
        "data",
        [
            np.zeros((2, 2), dtype=complex),
            np.zeros((2, 2), dtype="S3"),
            np.zeros((2, 2), dtype="datetime64[s]"),
            np.zeros((2, 2), dtype=[("a", float)]),
        ],
        ids=["complex", "bytes", "datetime", "structured"],
    )
    def test_other_dtype_is_rejected(self, data):
        with pytest.raises(
            TypeError,
            match=rf"`data` must hold numbers or str, got an array of dtype "
                  rf"{re.escape(str(data.dtype))}$",
        ):
            make(data=data)


class TestToDict:
    def test_plain_series(self):
        assert make().to_dict() == {
            "type": "line",
            "name": "density",
            "data": POINTS,
            "smooth": True,
            "symbol": "none",
        }

    @pytest.mark.parametrize(
        "area, expected",
        [
            (None, None),
            ({}, {"color": "#abcdef"}),
            ({"opacity": 0.8}, {"opacity": 0.8, "color": "#abcdef"}),
            ({"color": "#000000"}, {"color": "#000000"}),
        ],
    )
    def test_colour_goes_to_line_marker_and_area(self, area, expected):
        options = make(color="#abcdef", areaStyle=area).to_dict()
        assert options["itemStyle"] == {"color": "#abcdef"}
        assert options["lineStyle"] == {"color": "#abcdef"}
        assert options.get("areaStyle") == expected

    @pytest.mark.parametrize("area", [{}, {"opacity": 0.8}])
    def test_area_without_colour(self, area):
        options = make(areaStyle=area).to_dict()
        assert options["areaStyle"] == area
        assert "itemStyle" not in options and "lineStyle" not in options

    def test_is_a_copy(self):
        area = {"opacity": 0.8}
        series = make(areaStyle=area, color="#111111")
        options = series.to_dict()
        options["data"][0][1] = 99.0
        options["areaStyle"]["opacity"] = 0.1
        assert POINTS[0][1] == 0.1
        assert area == {"opacity": 0.8}

    @pytest.mark.parametrize(
        "data, kind",
        [
            (np.array([[0.0, 1.0], [1.0, 2.0]]).T.copy().T, float),
            (np.array([[0, 1], [1, 2]], dtype=np.int64), int),
            (np.array([["a", "b"], ["c", "d"]]), str),
        ],
    )
    def test_array_points_become_lists_of_python_values(self, data, kind):
        points = make(data=data).to_dict()["data"]
        assert points == data.tolist()
        assert all(type(p) is list for p in points)
        assert all(type(v) is kind for point in points for v in point)

    def test_smooth_is_a_bool(self):
        assert make(smooth=0).to_dict()["smooth"] is False

    def test_limits_are_not_a_chart_option(self):
        assert "xlim" not in make(xlim=(0, 1)).to_dict()


class TestRepr:
    def test_names_the_options(self):
        text = repr(make(color="#aa0000", xlim=(0.0, 2.0)))
        assert text.startswith("LineSeries(name_='density', points=3, ")
        assert "color='#aa0000'" in text and "xlim=(0.0, 2.0)" in text


class TestStack:
    def test_stacked_series_name_their_stack_top_down(self):
        options = make(stack="classes").to_dict()
        assert (options["stack"], options["stackOrder"]) == ("classes", "seriesDesc")
        assert "stack=" in repr(make(stack="classes"))

    def test_unstacked_series_have_no_stack_options(self):
        options = make().to_dict()
        assert "stack" not in options and "stackOrder" not in options
        assert "stack" not in repr(make())

    def test_stack_is_a_str(self):
        with pytest.raises(TypeError, match="^`stack` must be a str or None, got int$"):
            make(stack=1)
