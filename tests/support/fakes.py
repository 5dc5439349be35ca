"""Stand-ins that several test files share: failing and hostile objects, and the recorders that
the ``world`` fixture binds in the extension's namespace."""
import types

import numpy as np
import pytest

from .extension import raw_call


class Boom(Exception):
    """The planted failure: an exception nothing else raises."""


def boom(*args, **kwargs):
    raise Boom("planted")


def returning(value):
    """A function of any arguments that returns `value`."""
    return lambda *args, **kwargs: value


class Truthless:
    """An object whose truth test raises."""

    def __bool__(self):
        raise Boom


def generator(items, error=None):
    """A function of any arguments whose result is a generator of `items`, which then raises
    `error` (None: it ends). Paths that run many times pass a class, raised afresh each time: an
    instance raised again keeps adding to its traceback."""
    def make(*args, **kwargs):
        yield from items
        if error is not None:
            raise error
    return make


def numpy_with(base=np, **members):
    """The four numpy functions kdeplot uses, from `base`, with some of them replaced."""
    functions = {name: getattr(base, name) for name in ("str_", "argsort", "sqrt", "unique")}
    return types.SimpleNamespace(**dict(functions, **members))


class OddKey(str):
    """A keyword: a str subclass whose hash is that of `hash_of` and whose comparison is
    `equal(key, other)`, where given."""

    def __new__(cls, text, hash_of=None, equal=None):
        key = super().__new__(cls, text)
        key.hash_of, key.equal = hash_of, equal
        return key

    def __hash__(self):
        return hash(self.hash_of if self.hash_of is not None else str(self))

    def __eq__(self, other):
        return self.equal(self, other) if self.equal is not None else str.__eq__(self, other)


class Bound(Exception):
    """Raised by the check_input that `bind` puts in place, once it has seen the values."""


def bind(dp, args, kwargs=None, raw=False):
    """The [x, y, label] that kdeplot's body received for this call: its first collaborator
    records them and stops the call. `raw` calls through the C API, where keyword dicts may hold
    keys of any type."""
    seen = []

    def check_input(values):
        seen.append(values)
        raise Bound

    dp.check_input = check_input
    with pytest.raises(Bound):
        if raw:
            raw_call(dp.kdeplot, args, kwargs)
        else:
            dp.kdeplot(*args, **(kwargs or {}))
    return seen[0]


# ---- The recording world ---------------------------------------------------------------------

class Log(list):
    """The calls that the fakes saw, in order: (who, args, kwargs)."""

    def fake(self, who, result=None, effect=None):
        def call(*args, **kwargs):
            self.append((who, args, kwargs))
            if effect is not None:
                return effect(*args, **kwargs)
            return result
        return call

    def names(self):
        return [who for who, _, _ in self]

    def of(self, who):
        return [(args, kwargs) for name, args, kwargs in self if name == who]


class FakeKDE:
    """Stands in for the estimator: records its data, holds a fixed covariance."""

    def __init__(self, log, covariance):
        self.log = log
        self.covariance_value = covariance

    def __call__(self, data):
        self.log.append(("gaussian_kde", (data,), {}))
        estimator = type("Estimator", (), {})()
        estimator.covariance = np.array([[self.covariance_value]])
        return estimator


class FakeFigure:
    def __init__(self, log):
        self.log = log
        log.append(("Figure", (), {}))

    def add(self, series):
        self.log.append(("add", (series,), {}))
        self.added = series
        return "ignored"


class World:
    """Recording fakes bound in the module's namespace for every collaborator but numpy.

    `check_result` and `curve` set what check_input and the curve function hand back (None:
    check_input converts the data as the package would); series are dicts of the keywords they
    were made with, keeping their order.
    """

    def __init__(self, dp):
        self.dp, self.log = dp, Log()
        self.check_result = None
        dp.check_input = self._check_input
        dp.calculate_density_curve = self._curve
        dp.LineSeries = self._line_series
        dp.Figure = lambda: FakeFigure(self.log)
        dp.gaussian_kde = FakeKDE(self.log, 4.0)

    @staticmethod
    def curve(data, axis, **kwargs):
        """The default density curve: one point, and the data's span widened by one."""
        if axis == "category":
            return [["curve", len(data)]], (-np.inf, np.inf)
        return [["curve", len(data)]], (float(np.min(data)) - 1.0, float(np.max(data)) + 1.0)

    def _check_input(self, values):
        self.log.append(("check_input", (values,), {}))
        if self.check_result is not None:
            return self.check_result
        x, y, label = values
        x = np.asarray(x)
        return ((x if x.dtype.type is np.str_ else x.astype(float)), y,
                None if label is None else np.asarray(label))

    def _curve(self, *args, **kwargs):
        self.log.append(("calculate_density_curve", args, kwargs))
        return self.curve(*args, **kwargs)

    def _line_series(self, *args, **kwargs):
        self.log.append(("LineSeries", args, kwargs))
        assert not args
        return dict(kwargs)
