"""No call path leaks a reference: each is repeated under the debug interpreter."""
import ctypes
import gc
import math
import sys
import warnings

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug interpreter (sys.gettotalrefcount)")

WARMUP_ROUNDS = 3
# Warm-up rounds of each of the alternating measurements of a path with the package's modules.
PACKAGE_WARMUP_ROUNDS = 3
PACKAGE_MEASUREMENTS = 2
MEASURED_ROUNDS = 3
CALLS_PER_ROUND = 40


def measure(path, warmup_rounds=WARMUP_ROUNDS):
    """Reference and block deltas of the measured rounds, after the warm-up rounds."""
    refs, blocks = [], []
    for round_ in range(warmup_rounds + MEASURED_ROUNDS):
        gc.collect()
        before = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(CALLS_PER_ROUND):
            path()
        gc.collect()
        after = sys.gettotalrefcount(), sys.getallocatedblocks()
        if round_ >= warmup_rounds:
            refs.append(after[0] - before[0])
            blocks.append(after[1] - before[1])
    return refs, blocks


def expect(error, call):
    def path(*args):
        try:
            call(*args)
        except error:
            pass
        else:
            raise AssertionError(f"expected {error.__name__}")
    return path


def curve_returning(result):
    return lambda *args, **kwargs: result


def failing(error):
    def fail(*args, **kwargs):
        raise error("planted")
    return fail


def generator(count, error=None):
    def make(values):
        def items():
            for _ in range(count):
                yield Vector([1.0, 2.0])
            if error:
                raise error("midway")
        return items()
    return make


class Boom(Exception):
    pass


class Truthless:
    def __bool__(self):
        raise Boom


class Dtype:
    def __init__(self, kind):
        self.type = kind


class Mask:
    def __init__(self, flags):
        self.flags = flags


class Vector:
    """A list-backed stand-in for an array.

    Release-built extensions such as numpy change reference counts without updating the debug
    interpreter's total, so the paths measured by references touch no numpy code at all.
    """

    def __init__(self, items, kind=float):
        self.items, self.dtype = list(items), Dtype(kind)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        if isinstance(index, Mask):
            return Vector([v for v, keep in zip(self.items, index.flags) if keep], self.dtype.type)
        return Vector([self.items[i] for i in index], self.dtype.type)

    def __eq__(self, other):
        return Mask([v == other for v in self.items])

    def min(self):
        return min(self.items)

    def max(self):
        return max(self.items)


class PureNumpy:
    str_ = np.str_
    sqrt = staticmethod(math.sqrt)

    @staticmethod
    def argsort(vector):
        return sorted(range(len(vector)), key=vector.items.__getitem__)

    @staticmethod
    def unique(vector):
        return sorted(set(vector.items))


class Estimator:
    class covariance:
        @staticmethod
        def squeeze():
            return 0.25

    def __init__(self, data):
        self.data = data


class Figure:
    def add(self, series):
        self.series = series


def pure_check_input(values):
    x, y, label = values
    if label is not None and len(label) != len(x):
        raise ValueError("`label` must match `x`")
    kind = PureNumpy.str_ if x and isinstance(x[0], str) else float
    return Vector(x, kind), y, None if label is None else Vector(label, type(label[0]))


def pure_curve(data, axis, weight=1.0):
    if data.dtype.type is PureNumpy.str_:
        return [[v, weight] for v in sorted(set(data.items))], (-math.inf, math.inf)
    return [[v, weight] for v in data.items[:3]], (data.min() - 1.0, data.max() + 1.0)


def raw_call(function, args, kwargs):
    """Calls through the C API, which lets a keyword dict hold keys of any type."""
    api = ctypes.pythonapi
    api.PyObject_Call.restype = ctypes.py_object
    api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return api.PyObject_Call(function, args, kwargs)


class RaisingKey(str):
    """A keyword whose hash is a parameter's and whose comparison raises."""

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        raise Boom


class OtherHash(str):
    """A keyword that a hashed lookup misses, so that only the walk over the dict binds it."""

    def __hash__(self):
        return hash("other " + self)


def numpy_with(**members):
    """PureNumpy with some of its functions replaced."""
    return type("PartNumpy", (PureNumpy,), {k: staticmethod(v) for k, v in members.items()})


class Hostile(Vector):
    """A vector that stays of its own type when subscripted, so that a sorted copy fails too."""

    def __getitem__(self, index):
        kept = super().__getitem__(index)
        return type(self)(kept.items, kept.dtype.type)


class DtypeFails(Hostile):
    @property
    def dtype(self):
        raise Boom

    @dtype.setter
    def dtype(self, value):
        pass


class SubscriptFails(Hostile):
    def __getitem__(self, index):
        raise Boom


class MinFails(Hostile):
    def min(self):
        raise Boom


class MaxFails(Hostile):
    def max(self):
        raise Boom


class MaskFails(Hostile):
    def __eq__(self, other):
        raise Boom


class LengthFails(Hostile):
    def __len__(self):
        raise Boom


def check_input_with(x_kind=Vector, label_kind=Vector):
    """check_input handing back its data and labels as the given kinds of vector."""
    def check_input(values):
        x, y, label = pure_check_input(values)
        return x_kind(x.items, x.dtype.type), y, (
            None if label is None else label_kind(label.items, label.dtype.type))
    return check_input


class CovarianceFails:
    def __init__(self, data):
        self.data = data

    @property
    def covariance(self):
        raise Boom


class AddFails:
    def add(self, series):
        raise Boom


def items_then(error, *items):
    """A curve function returning a generator of `items` that then raises `error`."""
    def curve(*args, **kwargs):
        yield from items
        if error is not None:
            raise error("midway")
    return curve


class Unindexable:
    def __getitem__(self, index):
        raise Boom


class Incomparable:
    def __lt__(self, other):
        raise Boom


class TruthlessComparison:
    def __gt__(self, other):
        return Truthless()


class Unnamed:
    """A label that sorts and compares, but has no str."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Unnamed) and other.value == self.value

    def __hash__(self):
        return hash(self.value)

    def __lt__(self, other):
        return self.value < other.value

    def __str__(self):
        raise Boom


PURE = {"np": PureNumpy, "check_input": pure_check_input, "gaussian_kde": Estimator,
        "calculate_density_curve": pure_curve, "LineSeries": lambda **options: options,
        "Figure": Figure}
X = [(i / 49) ** 2 for i in range(50)]
LABELS = [i % 3 for i in range(50)]
UNNAMED = [Unnamed(i % 3) for i in range(50)]


def build_paths(dp):
    """(name, namespace overrides, path) for every success and failure path."""
    k = dp.kdeplot
    return [
        ("single", {}, lambda: k(X)),
        ("single-list-kwargs", {}, lambda: k(x=list(X), color="red", fill_area=False)),
        ("labels", {}, lambda: k(X, label=LABELS)),
        ("labels-no-norm", {}, lambda: k(X, label=LABELS, common_norm=False, fill_area=0)),
        ("text", {}, lambda: k(["a", "b", "a"])),
        ("text-labels", {}, lambda: k(["a", "b", "a"], label=[1, 2, 2])),
        ("no-arguments", {}, expect(TypeError, lambda: k())),
        ("too-many", {}, expect(TypeError, lambda: k(*range(7)))),
        ("keywords-without-x", {}, expect(TypeError, lambda: k(y=1))),
        ("multiple-values", {}, expect(TypeError, lambda: k(X, x=X))),
        ("unexpected-keyword", {}, expect(TypeError, lambda: k(X, colour="red"))),
        ("color-type", {}, expect(TypeError, lambda: k(X, color=5))),
        ("keywords-must-be-strings", {}, expect(TypeError, lambda: raw_call(k, (X,), {1: 2}))),
        ("keyword-eq-raises", {}, expect(Boom, lambda: raw_call(k, (X,), {RaisingKey("y"): 1}))),
        ("keyword-found-by-the-walk", {},
         lambda: raw_call(k, (X,), {"".join(["co", "lor"]): "red", OtherHash("label"): LABELS})),
        ("check-input-short", {"check_input": curve_returning((X, None))},
         expect(ValueError, lambda: k(X))),
        ("check-input-long", {"check_input": curve_returning([X, None, None, None])},
         expect(ValueError, lambda: k(X))),
        ("check-input-generator-long", {"check_input": generator(5)},
         expect(ValueError, lambda: k(X))),
        ("check-input-generator-short", {"check_input": generator(2)},
         expect(ValueError, lambda: k(X))),
        ("check-input-generator-error", {"check_input": generator(1, Boom)},
         expect(Boom, lambda: k(X))),
        ("check-input-not-iterable", {"check_input": curve_returning(3)},
         expect(TypeError, lambda: k(X))),
        ("check-input-error", {"check_input": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("curve-long", {"calculate_density_curve": curve_returning(([], (0, 1), 2))},
         expect(ValueError, lambda: k(X))),
        ("curve-short", {"calculate_density_curve": curve_returning(iter([[]]))},
         expect(ValueError, lambda: k(X))),
        ("class-curve-long", {"calculate_density_curve": curve_returning(([], (0, 1), 2))},
         expect(ValueError, lambda: k(X, label=LABELS))),
        ("class-curve-short", {"calculate_density_curve": curve_returning(([],))},
         expect(ValueError, lambda: k(X, label=LABELS))),
        ("name-error", {"LineSeries": None}, expect(NameError, lambda: k(X))),
        ("class-name-error", {"calculate_density_curve": None},
         expect(NameError, lambda: k(X, label=LABELS))),
        ("kde-error", {"gaussian_kde": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("series-error", {"LineSeries": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("class-series-error", {"LineSeries": failing(Boom)},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("figure-error", {"Figure": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("fill-truth-error", {}, expect(Boom, lambda: k(X, fill_area=Truthless()))),
        ("norm-truth-error", {}, expect(Boom, lambda: k(X, label=LABELS,
                                                           common_norm=Truthless()))),
        ("second-class-fails", {"calculate_density_curve": second_call_fails()},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("input-error", {}, expect(ValueError, lambda: k(X, label=LABELS[:3]))),
        # Every collaborator failing once, at each statement that calls it.
        ("check-input-name-error", {"check_input": None}, expect(NameError, lambda: k(X))),
        ("np-name-error", {"np": None}, expect(NameError, lambda: k(X))),
        ("no-str-type", {"np": type("NoStr", (), {})}, expect(AttributeError, lambda: k(X))),
        ("dtype-error", {"check_input": check_input_with(DtypeFails)},
         expect(Boom, lambda: k(X))),
        ("argsort-error", {"np": numpy_with(argsort=failing(Boom))}, expect(Boom, lambda: k(X))),
        ("sort-data-error", {"check_input": check_input_with(SubscriptFails)},
         expect(Boom, lambda: k(X))),
        ("sort-labels-error", {"check_input": check_input_with(label_kind=SubscriptFails)},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("covariance-error", {"gaussian_kde": CovarianceFails}, expect(Boom, lambda: k(X))),
        ("sqrt-error", {"np": numpy_with(sqrt=failing(Boom))}, expect(Boom, lambda: k(X))),
        ("bandwidth-type-error", {"np": numpy_with(sqrt=lambda value: "wide")},
         expect(TypeError, lambda: k(X))),
        ("min-error", {"check_input": check_input_with(MinFails)}, expect(Boom, lambda: k(X))),
        ("max-error", {"check_input": check_input_with(MaxFails)}, expect(Boom, lambda: k(X))),
        ("curve-error", {"calculate_density_curve": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("curve-generator-error", {"calculate_density_curve": items_then(Boom, [])},
         expect(Boom, lambda: k(X))),
        ("add-error", {"Figure": AddFails}, expect(Boom, lambda: k(X))),
        ("add-missing", {"Figure": type("NoAdd", (), {})}, expect(AttributeError, lambda: k(X))),
        # The per-class loop: its first class failing, and each step of a pass.
        ("unique-error", {"np": numpy_with(unique=failing(Boom))},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("unique-not-iterable", {"np": numpy_with(unique=lambda labels: 3)},
         expect(TypeError, lambda: k(X, label=LABELS))),
        ("first-class-fails", {"calculate_density_curve": failing(Boom)},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("mask-error", {"check_input": check_input_with(label_kind=MaskFails)},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("mask-error-without-norm", {"check_input": check_input_with(label_kind=MaskFails)},
         expect(Boom, lambda: k(X, label=LABELS, common_norm=False))),
        ("length-error", {"check_input": check_input_with(LengthFails)},
         expect(Boom, lambda: k(["a", "b", "a"], label=[1, 2, 2]))),
        ("zero-observations", {"check_input": lambda values: (
            Vector([], PureNumpy.str_), None, Vector([1]))},
         expect(ZeroDivisionError, lambda: k(X, label=LABELS))),
        ("class-curve-generator-error", {"calculate_density_curve": items_then(Boom, [])},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("class-curve-generator-long", {"calculate_density_curve": items_then(
            None, [], (0.0, 1.0), 2)}, expect(ValueError, lambda: k(X, label=LABELS))),
        ("range-index-error", {"calculate_density_curve": curve_returning(([], Unindexable()))},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("range-compare-error", {"calculate_density_curve": curve_returning(
            ([], (Incomparable(), 1.0)))}, expect(Boom, lambda: k(X, label=LABELS))),
        ("range-truth-error", {"calculate_density_curve": curve_returning(
            ([], (0.0, TruthlessComparison())))}, expect(Boom, lambda: k(X, label=LABELS))),
        ("name-str-error", {}, expect(Boom, lambda: k(X, label=UNNAMED))),
        ("class-add-error", {"Figure": AddFails}, expect(Boom, lambda: k(X, label=LABELS))),
        ("text-class-fails", {"calculate_density_curve": second_call_fails()},
         expect(Boom, lambda: k(["a", "b", "a"], label=[1, 2, 2]))),
    ]


ARRAY = np.linspace(0.0, 1.0, 200) ** 2
REAL_PATHS = {
    "single": lambda k: k(ARRAY),
    "labels": lambda k: k(ARRAY, label=np.arange(200) % 3),
    "text-labels": lambda k: k(["a", "b", "a"], label=[1, 2, 2]),
    "input-error": expect(ValueError, lambda k: k(ARRAY, label=[1, 2])),
    "text": lambda k: k(np.array(["a", "b", "a", "c"])),
    "missing-values": lambda k: k([1.0, np.nan, 2.0, 4.0], label=["a", "b", None, "a"]),
    "single-observation-class": lambda k: k(ARRAY, label=np.arange(200) == 0),
    "flag-truth-error": expect(ValueError, lambda k: k(ARRAY, label=np.arange(200) % 2,
                                                       fill_area=np.array([1, 2]))),
}


def second_call_fails():
    count = [0]

    def curve(data, axis, weight=1.0):
        count[0] += 1
        if count[0] % 2 == 0:
            raise Boom
        return [], (0.0, 1.0)
    return curve


PATH_NAMES = [name for name, _, _ in build_paths(type("Stub", (), {"kdeplot": None}))]


@pytest.mark.parametrize("name", PATH_NAMES)
def test_path_does_not_leak(dp, name):
    (overrides, path), = [(o, p) for n, o, p in build_paths(dp) if n == name]
    dp.__dict__.update(PURE)
    for key, value in overrides.items():
        if value is None:
            del dp.__dict__[key]
        else:
            dp.__dict__[key] = value
    refs, blocks = measure(path)
    assert not all(delta > 0 for delta in refs), f"references grew every round: {refs}"
    assert not all(delta > 0 for delta in blocks), f"memory blocks grew every round: {blocks}"


def python_kdeplot(dp):
    """kdeplot written in Python over the module's namespace: what the interpreter, numpy and
    scipy keep on their own for the same work."""
    def load(name):
        try:
            return dp.__dict__[name]
        except KeyError:
            raise NameError("name '%s' is not defined" % name) from None

    def kdeplot(x, y=None, label=None, color=None, common_norm=True, fill_area=True):
        x, y, label = load("check_input")([x, y, label])
        np = load("np")
        axis = "category" if x.dtype.type is np.str_ else "value"
        if axis == "value":
            order = np.argsort(x)
            x = x[order]
            label = None if label is None else label[order]
            bw = np.sqrt(load("gaussian_kde")(x).covariance.squeeze())
            lower, upper = x.min() - 3 * bw, x.max() + 3 * bw
        else:
            lower, upper = -math.inf, math.inf
        area = {"opacity": 0.8} if fill_area else None
        if label is None:
            data, _ = load("calculate_density_curve")(x, axis)
            series = [load("LineSeries")(data=data, name_="density", smooth=True, symbol="none",
                                         color=color, areaStyle=area, xlim=(lower, upper))]
        else:
            series = []
            for uni_label in np.unique(label):
                weight = (len(x[label == uni_label]) / len(x)) if common_norm else 1
                data, range_ = load("calculate_density_curve")(x[label == uni_label], axis,
                                                               weight=weight)
                series.append(load("LineSeries")(data=data, name_=str(uni_label), smooth=True,
                                                 symbol="none", areaStyle=area,
                                                 xlim=(range_[0], range_[1])))
        fig = load("Figure")()
        fig.add(series)
        return fig
    return kdeplot


@pytest.mark.parametrize("name", sorted(REAL_PATHS))
def test_path_with_the_package_modules_does_not_leak(dp, name):
    # numpy's reference changes escape the debug total, but a leaked object stays allocated.
    # numpy's and scipy's own caches grow for a while under a debug interpreter (3.11's by a few
    # blocks a round over many rounds of plain gaussian_kde calls): the same path written in
    # Python, measured alternately in the same run, is what the extension is held to.
    path = REAL_PATHS[name]
    twin = python_kdeplot(dp)
    extension_blocks, control_blocks = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(PACKAGE_MEASUREMENTS):
            extension_blocks += measure(lambda: path(dp.kdeplot), PACKAGE_WARMUP_ROUNDS)[1]
            control_blocks += measure(lambda: path(twin), PACKAGE_WARMUP_ROUNDS)[1]
    settled = max(control_blocks + [0])
    assert not all(delta > settled for delta in extension_blocks), (
        f"memory blocks grew every round: {extension_blocks}, the Python twin's at most by "
        f"{settled}: {control_blocks}")
