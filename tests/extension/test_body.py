"""The body of kdeplot with recording collaborators: calls, order, unpacking and tracebacks."""
import builtins
import types
import weakref

import numpy as np
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries
from support.kdeplot_source import LINE

pytestmark = pytest.mark.native


class TestSingleSeries:
    def test_call_sequence(self, dp, world):
        data = np.array([3.0, 1.0, 2.0])
        fig = dp.kdeplot(data)
        assert world.log.names() == ["check_input", "gaussian_kde", "calculate_density_curve",
                                     "LineSeries", "Figure", "add"]
        (values,), kwargs = world.log.of("check_input")[0]
        assert type(values) is list and values[0] is data and values[1:] == [None, None]
        (kde_data,), _ = world.log.of("gaussian_kde")[0]
        assert kde_data.tolist() == [1.0, 2.0, 3.0]
        curve_args, curve_kwargs = world.log.of("calculate_density_curve")[0]
        assert curve_args[0].tolist() == [1.0, 2.0, 3.0]
        assert curve_args[1] == "value" and curve_kwargs == {}
        assert fig.added == [world.log.of("LineSeries")[0][1]]

    def test_series_options(self, dp, world):
        fig = dp.kdeplot(np.array([3.0, 1.0, 2.0]), color="red")
        (options,) = fig.added
        assert list(options) == ["data", "name_", "smooth", "symbol", "color", "areaStyle", "xlim"]
        bw = 3 * np.sqrt(4.0)
        assert options["data"] == [["curve", 3]]
        assert (options["name_"], options["smooth"], options["symbol"]) == ("density", True, "none")
        assert options["color"] == "red" and options["areaStyle"] == {}
        assert options["xlim"] == (1.0 - bw, 3.0 + bw)
        assert type(options["xlim"]) is tuple

    @pytest.mark.parametrize("fill_area, style", [
        (True, {}), ("yes", {}), ([0], {}), (False, None), (None, None), (0, None), ([], None),
    ])
    def test_area_style(self, dp, world, fill_area, style):
        (options,) = dp.kdeplot([1.0, 2.0], fill_area=fill_area).added
        assert options["areaStyle"] == style

    def test_each_call_gets_its_own_objects(self, dp, world):
        first = dp.kdeplot([1.0, 2.0]).added
        second = dp.kdeplot([1.0, 2.0]).added
        assert first is not second
        assert first[0]["areaStyle"] is not second[0]["areaStyle"]

    def test_color_none_is_passed_on(self, dp, world):
        assert dp.kdeplot([1.0, 2.0]).added[0]["color"] is None

    def test_y_is_not_used_after_normalising(self, dp, world):
        y = np.array([9.0, 8.0, 7.0])
        dp.kdeplot(np.array([3.0, 1.0, 2.0]), y)
        assert all(y is not arg for _, args, _ in world.log[1:] for arg in args)
        assert y.tolist() == [9.0, 8.0, 7.0]


class TestBounds:
    def test_bounds_and_the_bandwidth_arithmetic(self, dp, world):
        calls = []

        class Number:
            def __init__(self, name):
                self.name = name

            def __mul__(self, other):
                calls.append((self.name, "*", other))
                return Number(f"({self.name}*{other!r})")

            def __sub__(self, other):
                calls.append((self.name, "-", other.name))
                return f"{self.name}-{other.name}"

            def __add__(self, other):
                calls.append((self.name, "+", other.name))
                return f"{self.name}+{other.name}"

        class Data:
            dtype = np.dtype(float)

            def __getitem__(self, index):
                return self

            def min(self):
                return Number("min")

            def max(self):
                return Number("max")

        class Squeezable:
            def squeeze(self):
                return "squeezed"

        estimator = type("Estimator", (), {"covariance": Squeezable()})()
        world.check_result = (Data(), None, None)
        world.curve = lambda *args, **kwargs: ([], (0.0, 1.0))
        world.dp.gaussian_kde = lambda data: estimator
        world.dp.np = type("FakeNumpy", (), {
            "str_": np.str_, "argsort": staticmethod(lambda data: [0]),
            "sqrt": staticmethod(lambda value: Number(f"sqrt({value})"))})
        fig = dp.kdeplot(None)
        three = calls[0][2]
        assert type(three) is int and three == 3
        assert calls == [("sqrt(squeezed)", "*", 3), ("min", "-", "(sqrt(squeezed)*3)"),
                         ("max", "+", "(sqrt(squeezed)*3)")]
        assert fig.added[0]["xlim"] == ("min-(sqrt(squeezed)*3)", "max+(sqrt(squeezed)*3)")

    def test_text_data_is_neither_sorted_nor_fitted(self, dp, world):
        data = np.array(["b", "a", "b"])
        (options,) = dp.kdeplot(data).added
        assert world.log.names() == ["check_input", "calculate_density_curve", "LineSeries",
                                     "Figure", "add"]
        args, _ = world.log.of("calculate_density_curve")[0]
        assert args[0] is data and args[1] == "category"
        assert options["xlim"] == (-np.inf, np.inf)

    @pytest.mark.parametrize("data, axis", [
        (np.array(["a", "b"]), "category"),
        (np.array([b"a", b"b"]), "value"),
        (np.array(["a", "b"], dtype=object), "value"),
        (np.array([1.0, 2.0]), "value"),
    ], ids=["str", "bytes", "object", "float"])
    def test_axis_type_by_identity(self, dp, world, data, axis):
        class Numeric(Exception):
            pass

        def fit(x):
            raise Numeric
        world.check_result = (data, None, None)
        dp.gaussian_kde = fit
        if axis == "value":
            with pytest.raises(Numeric):
                dp.kdeplot(data)
        else:
            dp.kdeplot(data)
            assert world.log.of("calculate_density_curve")[0][0][1] == "category"

    def test_labels_follow_their_observations(self, dp, world):
        seen = {}
        world.dp.np = type("SpyNumpy", (), {
            "str_": np.str_, "argsort": staticmethod(np.argsort), "sqrt": staticmethod(np.sqrt),
            "unique": staticmethod(lambda labels: seen.update(labels=labels) or [])})
        dp.kdeplot(np.array([3.0, 1.0, 2.0]), label=np.array(["c", "a", "b"]))
        assert seen["labels"].tolist() == ["a", "b", "c"]


class TestWorkingMemory:
    """The n-sized working values go as soon as the algorithm is done with
    them, not when the call ends."""

    @pytest.mark.parametrize("label", [None, [1, 0, 1, 0]], ids=["plain", "labels"])
    def test_permutation_and_estimator_are_freed_before_the_next_step(
            self, dp, world, label):
        alive = {}
        seen = []

        def argsort(data):
            order = np.argsort(data)
            alive["permutation"] = weakref.ref(order)
            return order

        class Estimator:
            covariance = np.array([[0.25]])

        def fit(data):
            seen.append(("fit", alive["permutation"]() is None))
            estimator = Estimator()
            alive["estimator"] = weakref.ref(estimator)
            return estimator

        def curve(data, axis, **kwargs):
            seen.append(("curve", alive["estimator"]() is None))
            return [], (0.0, 1.0)

        dp.np = types.SimpleNamespace(argsort=argsort, str_=np.str_,
                                      sqrt=np.sqrt, unique=np.unique)
        dp.gaussian_kde = fit
        world.curve = curve
        dp.kdeplot([3.0, 1.0, 2.0, 0.5], label=label)
        assert seen[:2] == [("fit", True), ("curve", True)]


class TestUnpacking:
    @pytest.mark.parametrize("result, message", [
        ((1, 2), "need more than 2 values to unpack"),
        ([1], "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
        (type("T", (tuple,), {})((1, 2)), "need more than 2 values to unpack"),
    ])
    def test_check_input_counts(self, dp, world, result, message):
        world.check_result = result
        with pytest.raises(ValueError) as excinfo:
            dp.kdeplot([1.0])
        assert str(excinfo.value) == message
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["normalise"], ENTRY)]

    def test_list_result_works_like_a_tuple(self, dp, world):
        data = np.array([2.0, 1.0])
        world.check_result = [data, None, None]
        list_fig = dp.kdeplot(data).added
        world.check_result = (data, None, None)
        assert dp.kdeplot(data).added == list_fig

    def test_generator_is_read_one_past_the_count(self, dp, world):
        reads = []

        def five():
            for i in range(5):
                reads.append(i)
                yield np.array([1.0, 2.0])
        world.check_result = five()
        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
            dp.kdeplot([1.0])
        assert reads == [0, 1, 2, 3]

    def test_iterator_errors_pass_through(self, dp, world):
        def failing():
            yield np.array([1.0, 2.0])
            raise KeyError("midway")
        world.check_result = failing()
        with pytest.raises(KeyError, match="midway"):
            dp.kdeplot([1.0])

    def test_non_iterable_result(self, dp, world):
        world.check_result = 42
        with pytest.raises(TypeError, match="'int' object is not iterable"):
            dp.kdeplot([1.0])

    @pytest.mark.parametrize("result, message", [
        (([], (0, 1), 2), "too many values to unpack (expected 2)"),
        (([],), "need more than 1 value to unpack"),
        (iter([[], (0, 1), 2]), "too many values to unpack (expected 2)"),
    ])
    def test_curve_counts(self, dp, world, result, message):
        world.curve = lambda *a, **k: result
        with pytest.raises(ValueError) as excinfo:
            dp.kdeplot([1.0, 2.0])
        assert str(excinfo.value) == message
        assert "LineSeries" not in world.log.names()
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["curve"], ENTRY)]


class TestNameResolution:
    def test_rebinding_changes_the_next_call(self, dp, world):
        dp.kdeplot([1.0, 2.0])
        dp.LineSeries = lambda **kw: "replaced"
        assert dp.kdeplot([1.0, 2.0]).added == ["replaced"]

    def test_builtins_fallback_and_name_error(self, dp, world, monkeypatch):
        del dp.LineSeries
        monkeypatch.setattr(builtins, "LineSeries", lambda **kw: "builtin", raising=False)
        assert dp.kdeplot([1.0, 2.0]).added == ["builtin"]
        monkeypatch.delattr(builtins, "LineSeries")
        with pytest.raises(NameError) as excinfo:
            dp.kdeplot([1.0, 2.0])
        assert str(excinfo.value) == "name 'LineSeries' is not defined"
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["single_series"], ENTRY)]

    def test_np_is_looked_up_at_each_use(self, dp, world):
        reads = []

        class Spy:
            def __init__(self, name):
                self.name = name

            def __getattr__(self, attribute):
                reads.append((self.name, attribute))
                if attribute == "argsort":
                    dp.np = Spy("second")
                return getattr(np, attribute)
        dp.np = Spy("first")
        dp.kdeplot([2.0, 1.0])
        assert reads == [("first", "str_"), ("first", "argsort"), ("second", "sqrt")]

    @pytest.mark.parametrize("name, line", [
        ("check_input", LINE["normalise"]), ("np", LINE["axis_type"]),
        ("gaussian_kde", LINE["fit"]), ("calculate_density_curve", LINE["curve"]),
        ("Figure", LINE["figure"]),
    ])
    def test_missing_names(self, dp, world, name, line):
        del dp.__dict__[name]
        with pytest.raises(NameError) as excinfo:
            dp.kdeplot([1.0, 2.0])
        assert str(excinfo.value) == f"name '{name}' is not defined"
        assert kdeplot_entries(excinfo) == [(SOURCE, line, ENTRY)]


class TestFailures:
    @pytest.mark.parametrize("target, line", [
        ("gaussian_kde", LINE["fit"]), ("calculate_density_curve", LINE["curve"]),
        ("LineSeries", LINE["single_series"]), ("Figure", LINE["figure"]),
    ])
    def test_collaborator_errors_pass_through_with_one_entry(self, dp, world, target, line):
        def fail(*args, **kwargs):
            raise LookupError(target)
        setattr(dp, target, fail)
        with pytest.raises(LookupError) as excinfo:
            dp.kdeplot([1.0, 2.0])
        assert str(excinfo.value) == target
        assert kdeplot_entries(excinfo) == [(SOURCE, line, ENTRY)]
        names = [e.name for e in __import__("traceback").extract_tb(excinfo.tb)]
        assert names[-2:] == [ENTRY, "fail"]

    def test_add_failure_returns_no_figure(self, dp, world):
        class Broken:
            def add(self, series):
                raise RuntimeError("add")
        dp.Figure = Broken
        with pytest.raises(RuntimeError) as excinfo:
            dp.kdeplot([1.0, 2.0])
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["add"], ENTRY)]

    def test_covariance_without_squeeze(self, dp, world):
        dp.gaussian_kde = lambda data: type("E", (), {"covariance": 1.0})()
        with pytest.raises(AttributeError, match="squeeze") as excinfo:
            dp.kdeplot([1.0, 2.0])
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["bandwidth"], ENTRY)]
