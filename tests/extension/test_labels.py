"""One weighted series per class: the loop's calls, weights, bounds and failures."""
import numpy as np
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries
from support.kdeplot_source import LINE

pytestmark = pytest.mark.native


class Truth:
    """An object whose truth tests are counted."""

    def __init__(self, value):
        self.value, self.tests = value, 0

    def __bool__(self):
        self.tests += 1
        return self.value


class FixedRanges:
    """calculate_density_curve handing back given ranges, one per call."""

    def __init__(self, *ranges):
        self.ranges = list(ranges)

    def __call__(self, data, axis, **kwargs):
        return [["class", len(data)]], self.ranges.pop(0)


class TestClassLoop:
    def test_call_sequence_per_class(self, dp, world):
        fig = dp.kdeplot(np.array([3.0, 1.0, 2.0, 4.0]), label=np.array(["b", "a", "b", "a"]))
        assert world.log.names() == [
            "check_input", "gaussian_kde", "calculate_density_curve", "LineSeries",
            "calculate_density_curve", "LineSeries", "Figure", "add"]
        first, second = world.log.of("calculate_density_curve")
        assert first[0][0].tolist() == [1.0, 4.0] and second[0][0].tolist() == [2.0, 3.0]
        assert first[0][1] == second[0][1] == "value"
        assert [s["name_"] for s in fig.added] == ["a", "b"]

    def test_series_options(self, dp, world):
        fig = dp.kdeplot([1.0, 2.0, 3.0], label=[0, 1, 1], color="red")
        for options in fig.added:
            assert list(options) == ["data", "name_", "smooth", "symbol", "areaStyle", "xlim"]
            assert options["smooth"] is True and options["symbol"] == "none"
            assert options["areaStyle"] == {"opacity": 0.8}
            assert type(options["name_"]) is str
        first, second = fig.added
        assert first["areaStyle"] is not second["areaStyle"]
        assert first["data"] == [["curve", 1]] and second["data"] == [["curve", 2]]

    @pytest.mark.parametrize("common_norm, weights", [
        (True, [0.25, 0.75]), ("yes", [0.25, 0.75]), (False, [1.0, 1.0]), (0, [1.0, 1.0]),
    ])
    def test_weights(self, dp, world, common_norm, weights):
        dp.kdeplot([1.0, 2.0, 3.0, 4.0], label=[1, 2, 2, 2], common_norm=common_norm)
        passed = [kwargs["weight"] for _, kwargs in world.log.of("calculate_density_curve")]
        assert passed == weights
        assert all(type(w) is float for w in passed)

    def test_one_class_has_weight_one(self, dp, world):
        dp.kdeplot([1.0, 2.0, 3.0], label=["k", "k", "k"])
        (call,) = world.log.of("calculate_density_curve")
        assert call[1] == {"weight": 1.0}

    def test_truth_tests_once_per_class(self, dp, world):
        common_norm, fill_area = Truth(True), Truth(False)
        fig = dp.kdeplot([1.0, 2.0, 3.0], label=[1, 2, 3], common_norm=common_norm,
                         fill_area=fill_area)
        assert (common_norm.tests, fill_area.tests) == (3, 3)
        assert [s["areaStyle"] for s in fig.added] == [None, None, None]

    def test_mask_is_computed_afresh(self, dp, world):
        comparisons = []

        class Labels(np.ndarray):
            def __eq__(self, other):
                comparisons.append(other)
                return np.asarray(self) == other

            def __getitem__(self, index):
                return np.asarray(self)[index].view(Labels)
        world.check_result = (np.array([1.0, 2.0]), None, np.array([5, 6]).view(Labels))
        dp.kdeplot(None)
        assert comparisons == [5, 5, 6, 6]

    def test_empty_labels(self, dp, world):
        use_empty_data(dp, world, classes=np.array([]))
        fig = dp.kdeplot(None)
        assert fig.added == []
        assert "calculate_density_curve" not in world.log.names()

    def test_zero_observations_with_common_norm(self, dp, world):
        use_empty_data(dp, world, classes=["a"])
        with pytest.raises(ZeroDivisionError) as excinfo:
            dp.kdeplot(None)
        assert str(excinfo.value) == "float division"
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["weight"], ENTRY)]


def use_empty_data(dp, world, classes):
    """Data with no observations whose bounds can still be computed, and labels that claim
    `classes`, so that the class loop is reached with len(x) == 0."""
    class Labels:
        def __getitem__(self, index):
            return self

        def __eq__(self, other):
            return True
    world.check_result = (EmptyData(), None, Labels())
    dp.gaussian_kde = lambda data: type("E", (), {"covariance": np.array([[1.0]])})()
    dp.np = type("N", (), {"str_": np.str_, "argsort": staticmethod(lambda data: []),
                           "sqrt": staticmethod(np.sqrt),
                           "unique": staticmethod(lambda labels: classes)})


class EmptyData:

    dtype = np.dtype(float)

    def __getitem__(self, index):
        return self

    def __len__(self):
        return 0

    def min(self):
        return 0.0

    def max(self):
        return 1.0


class TestRunningBounds:
    def test_ranges_inside_keep_the_very_bounds(self, dp, world):
        world.curve = FixedRanges((-1.0, 5.0), (-5.0 + 1e-9, 9.0))
        fig = dp.kdeplot([1.0, 2.0, 3.0], label=[1, 1, 2])
        lower, upper = fig.added[0]["xlim"]
        assert (lower, upper) == (1.0 - 6.0, 3.0 + 6.0)
        assert fig.added[1]["xlim"][0] is lower and fig.added[1]["xlim"][1] is upper

    def test_equal_ends_leave_the_earlier_object(self, dp, world):
        world.curve = FixedRanges((-5.0, 9.0), (-5.0, 9.0))
        fig = dp.kdeplot([1.0, 2.0, 3.0], label=[1, 1, 2])
        first, second = (s["xlim"] for s in fig.added)
        assert first[0] is second[0] and first[1] is second[1]
        assert type(first[0]) is np.float64

    def test_second_class_high_end(self, dp, world):
        high = 100.0
        world.curve = FixedRanges((0.0, 1.0), (0.0, high), (0.0, 2.0))
        fig = dp.kdeplot([1.0, 2.0, 3.0], label=[1, 2, 3])
        highs = [s["xlim"][1] for s in fig.added]
        assert highs[0] == 3.0 + 6.0
        assert highs[1] is high and highs[2] is high

    def test_third_class_higher_still(self, dp, world):
        world.curve = FixedRanges((0.0, 50.0), (-70.0, 60.0), (0.0, 80.0))
        fig = dp.kdeplot([1.0, 2.0, 3.0], label=[1, 2, 3])
        assert [s["xlim"] for s in fig.added] == [(-5.0, 50.0), (-70.0, 60.0), (-70.0, 80.0)]

    def test_range_is_indexed_again_on_rebinding(self, dp, world):
        class Range:
            reads = []

            def __getitem__(self, index):
                self.reads.append(index)
                return -100.0 if index == 0 else 0.0
        world.curve = lambda *args, **kwargs: ([], Range())
        fig = dp.kdeplot([1.0, 2.0], label=[1, 1])
        assert Range.reads == [0, 0, 1]
        assert fig.added[0]["xlim"] == (-100.0, 2.0 + 6.0)


class TestClassLoopFailures:
    @pytest.mark.parametrize("result, message", [
        (([], (0.0, 1.0), 3), "too many values to unpack (expected 2)"),
        (([],), "need more than 1 value to unpack"),
        (iter([]), "need more than 0 values to unpack"),
    ])
    def test_unpacking(self, dp, world, result, message):
        world.curve = lambda *args, **kwargs: result
        with pytest.raises(ValueError) as excinfo:
            dp.kdeplot([1.0, 2.0], label=[1, 1])
        assert str(excinfo.value) == message
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["class_curve"], ENTRY)]

    def test_second_class_curve_fails(self, dp, world):
        made = []
        calls = []

        def curve(data, axis, weight):
            calls.append(weight)
            if len(calls) == 2:
                raise OverflowError("second")
            return [], (0.0, 1.0)
        world.curve = curve
        dp.LineSeries = lambda **kwargs: made.append(kwargs) or kwargs
        with pytest.raises(OverflowError) as excinfo:
            dp.kdeplot([1.0, 2.0, 3.0], label=[1, 2, 3])
        assert len(made) == 1 and len(calls) == 2
        assert "Figure" not in world.log.names()
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["class_curve"], ENTRY)]

    def test_unique_failure(self, dp, world):
        with pytest.raises(TypeError) as excinfo:
            dp.kdeplot([1.0, 2.0], label=[object(), object()])
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["unique"], ENTRY)]
