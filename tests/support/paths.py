"""kdeplot's success and failure paths, each a named call over the pure stand-in modules, for
the tests that repeat them and count what stays behind (support.real_paths has those through the
package's own modules). It imports no numpy, so that a process of pure stand-ins can use it."""
from .extension import raw_call
from .fakes import Boom, OddKey, Truthless, generator, numpy_with, returning
from .pure import kde as pure_kde
from .pure import numpy as pure_numpy
from .pure import result as pure_result
from .pure import series as pure_series
from .pure import utils as pure_utils

#: The module namespace of the pure paths: every collaborator a stand-in.
PURE = {"np": pure_numpy, "check_input": pure_utils.check_input,
        "gaussian_kde": pure_kde.gaussian_kde,
        "calculate_density_curve": pure_utils.calculate_density_curve,
        "LineSeries": pure_series.LineSeries, "Figure": pure_result.Figure}
X = [(i / 49) ** 2 for i in range(50)]
LABELS = [i % 3 for i in range(50)]
Vector = pure_numpy.Vector


def install(dp, overrides):
    """Binds the pure namespace in the module, then `overrides` (None: the name is deleted)."""
    dp.__dict__.update(PURE)
    for key, value in overrides.items():
        if value is None:
            del dp.__dict__[key]
        else:
            dp.__dict__[key] = value


def expect(error, call):
    """A path that must raise `error`."""
    def path(*args):
        try:
            call(*args)
        except error:
            pass
        else:
            raise AssertionError(f"expected {error.__name__}")
    return path


def failing(error):
    def fail(*args, **kwargs):
        raise error("planted")
    return fail


def check_input_generator(count, error=None):
    """check_input handing back a generator of `count` vectors, then raising `error`."""
    return generator([Vector([1.0, 2.0])] * count, error)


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
        x, y, label = pure_utils.check_input(values)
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


UNNAMED = [Unnamed(i % 3) for i in range(50)]


def second_call_fails():
    count = [0]

    def curve(data, axis, weight=1.0):
        count[0] += 1
        if count[0] % 2 == 0:
            raise Boom
        return [], (0.0, 1.0)
    return curve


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
        ("keyword-eq-raises", {}, expect(Boom, lambda: raw_call(
            k, (X,), {OddKey("y", equal=failing(Boom)): 1}))),
        # A key that a hashed lookup misses, so that only the walk over the dict binds it.
        ("keyword-found-by-the-walk", {}, lambda: raw_call(
            k, (X,), {"".join(["co", "lor"]): "red", OddKey("label", "other label"): LABELS})),
        ("check-input-short", {"check_input": returning((X, None))},
         expect(ValueError, lambda: k(X))),
        ("check-input-long", {"check_input": returning([X, None, None, None])},
         expect(ValueError, lambda: k(X))),
        ("check-input-generator-long", {"check_input": check_input_generator(5)},
         expect(ValueError, lambda: k(X))),
        ("check-input-generator-short", {"check_input": check_input_generator(2)},
         expect(ValueError, lambda: k(X))),
        ("check-input-generator-error", {"check_input": check_input_generator(1, Boom)},
         expect(Boom, lambda: k(X))),
        ("check-input-not-iterable", {"check_input": returning(3)},
         expect(TypeError, lambda: k(X))),
        ("check-input-error", {"check_input": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("curve-long", {"calculate_density_curve": returning(([], (0, 1), 2))},
         expect(ValueError, lambda: k(X))),
        ("curve-short", {"calculate_density_curve": returning(iter([[]]))},
         expect(ValueError, lambda: k(X))),
        ("class-curve-long", {"calculate_density_curve": returning(([], (0, 1), 2))},
         expect(ValueError, lambda: k(X, label=LABELS))),
        ("class-curve-short", {"calculate_density_curve": returning(([],))},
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
        ("argsort-error", {"np": numpy_with(pure_numpy, argsort=failing(Boom))},
         expect(Boom, lambda: k(X))),
        ("sort-data-error", {"check_input": check_input_with(SubscriptFails)},
         expect(Boom, lambda: k(X))),
        ("sort-labels-error", {"check_input": check_input_with(label_kind=SubscriptFails)},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("covariance-error", {"gaussian_kde": CovarianceFails}, expect(Boom, lambda: k(X))),
        ("sqrt-error", {"np": numpy_with(pure_numpy, sqrt=failing(Boom))},
         expect(Boom, lambda: k(X))),
        ("bandwidth-type-error", {"np": numpy_with(pure_numpy, sqrt=lambda value: "wide")},
         expect(TypeError, lambda: k(X))),
        ("min-error", {"check_input": check_input_with(MinFails)}, expect(Boom, lambda: k(X))),
        ("max-error", {"check_input": check_input_with(MaxFails)}, expect(Boom, lambda: k(X))),
        ("curve-error", {"calculate_density_curve": failing(Boom)}, expect(Boom, lambda: k(X))),
        ("curve-generator-error", {"calculate_density_curve": generator([[]], Boom)},
         expect(Boom, lambda: k(X))),
        ("add-error", {"Figure": AddFails}, expect(Boom, lambda: k(X))),
        ("add-missing", {"Figure": type("NoAdd", (), {})}, expect(AttributeError, lambda: k(X))),
        # The per-class loop: its first class failing, and each step of a pass.
        ("unique-error", {"np": numpy_with(pure_numpy, unique=failing(Boom))},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("unique-not-iterable", {"np": numpy_with(pure_numpy, unique=lambda labels: 3)},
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
            Vector([], pure_numpy.str_), None, Vector([1]))},
         expect(ZeroDivisionError, lambda: k(X, label=LABELS))),
        ("class-curve-generator-error", {"calculate_density_curve": generator(
            [[]], Boom)}, expect(Boom, lambda: k(X, label=LABELS))),
        ("class-curve-generator-long", {"calculate_density_curve": generator(
            [[], (0.0, 1.0), 2])}, expect(ValueError, lambda: k(X, label=LABELS))),
        ("range-index-error", {"calculate_density_curve": returning(([], Unindexable()))},
         expect(Boom, lambda: k(X, label=LABELS))),
        ("range-compare-error", {"calculate_density_curve": returning(
            ([], (Incomparable(), 1.0)))}, expect(Boom, lambda: k(X, label=LABELS))),
        ("range-truth-error", {"calculate_density_curve": returning(
            ([], (0.0, TruthlessComparison())))}, expect(Boom, lambda: k(X, label=LABELS))),
        ("name-str-error", {}, expect(Boom, lambda: k(X, label=UNNAMED))),
        ("class-add-error", {"Figure": AddFails}, expect(Boom, lambda: k(X, label=LABELS))),
        ("text-class-fails", {"calculate_density_curve": second_call_fails()},
         expect(Boom, lambda: k(["a", "b", "a"], label=[1, 2, 2]))),
    ]


PATH_NAMES = [name for name, _, _ in build_paths(type("Stub", (), {"kdeplot": None}))]
