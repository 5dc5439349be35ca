"""kdeplot binds its arguments as a Python function of the same signature does.

A generated table of call shapes (0 to 8 positional arguments, keyword subsets in several
orders, keywords repeating positional ones, unknown, empty, non-interned and lone-surrogate
names, keys of other types passed through the C API) goes to kdeplot and to `ref`: the same
exception type where one fails, the very same six objects where both bind. kdeplot's messages
are its own (the count and repeated-keyword texts differ from the interpreter's), so they are
checked against `expected_message`, a model of the binding rules written out step by step.
"""
import itertools
import types

import numpy as np
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries, raw_call
from support.kdeplot_source import DEFINITION_LINE

PARAMETERS = ("x", "y", "label", "color", "common_norm", "fill_area")
DEFAULTS = (None, None, None, True, True)
COLOR = 3


def ref(x, y=None, label=None, color=None, common_norm=True, fill_area=True):
    if color is not None and type(color) is not str:
        raise TypeError("color must be None or a str")
    return x, y, label, color, common_norm, fill_area


class Flag:
    """A distinct argument value whose truth tests are logged, so that a flag is seen bound."""

    log = []

    def __init__(self, name):
        self.name = name

    def __bool__(self):
        Flag.log.append(("truth", self))
        return True

    def __repr__(self):
        return "Flag(%s)" % self.name


def fresh_str(text):
    """A str equal to `text` that is not the interned object."""
    return "".join(["_", text])[1:]


def positional_value(i, bad_color=False):
    if i == COLOR:
        return 5.0 if bad_color else fresh_str("positional color")
    return Flag("p%d" % i)


def keyword_value(name, bad_color=False):
    if name == "color":
        return [] if bad_color else fresh_str("keyword color")
    return Flag("k_" + repr(name))


# Keyword names: the parameters (interned, as literals are, and as non-interned copies),
# names of nothing, and keys that are not str at all (b"y" hashes as "y" does).
NAMES = PARAMETERS + ("colour", "", "\ud800", "X")
NON_STR_KEYS = (1, b"y", None)


def keyword_shapes():
    pool = NAMES + NON_STR_KEYS
    shapes = [()]
    shapes += [(key,) for key in pool]
    shapes += list(itertools.permutations(pool, 2))
    for size in range(3, 7):
        for subset in itertools.combinations(PARAMETERS, size):
            shapes += [subset, subset[::-1]]
    shapes += [("y", "colour", "x"), ("x", "label", 1), ("label", "", "y"),
               ("fill_area", "x", "colour", "y")]
    return shapes


def call_shapes():
    for n in range(9):
        for keys in keyword_shapes():
            yield n, keys, False
    for n in range(6):
        for keys in [(), ("color",), ("color", "y"), ("y", "color"), ("colour", "color")]:
            yield n, keys, True


def make_call(n, keys, bad_color, interned):
    args = tuple(positional_value(i, bad_color) for i in range(n))
    kwargs = {}
    for key in keys:
        name = key if interned or not isinstance(key, str) else fresh_str(key)
        kwargs[name] = keyword_value(key, bad_color)
    return args, kwargs


def expected_message(args, kwargs, with_dict):
    """The TypeError text of kdeplot's binding for this call, or None when it binds."""
    n = len(args)

    def count_error(given):
        if given < 1:
            return "kdeplot() takes at least 1 positional argument (%d given)" % given
        return "kdeplot() takes at most 6 positional arguments (%d given)" % given

    if n > 6 or (not with_dict and n < 1):
        return count_error(n)
    values = dict(zip(PARAMETERS, args))
    if with_dict:
        left = len(kwargs)
        for k in range(n, 6):
            if k > 0 and left <= 0:
                break
            found = [value for key, value in kwargs.items()
                     if isinstance(key, str) and key == PARAMETERS[k]]
            if found:
                values[PARAMETERS[k]] = found[0]
                left -= 1
            elif k == 0:
                return count_error(0)
        if left > 0:
            for key, value in kwargs.items():
                if not isinstance(key, str):
                    return "kdeplot() keywords must be strings"
                if key in PARAMETERS[n:]:
                    values[key] = value
                elif key in PARAMETERS[:n]:
                    return "kdeplot() got multiple values for keyword argument '%s'" % key
                else:
                    return "kdeplot() got an unexpected keyword argument '%s'" % key
    color = values.get("color")
    if color is not None and type(color) is not str:
        return ("Argument 'color' has incorrect type (expected str, got %s)"
                % type(color).__name__)
    return None


class Stop(Exception):
    pass


@pytest.fixture
def observe(dp):
    """Calls kdeplot and reports the six values its body received, or its binding error.

    The body is run twice with recorders: unlabelled data shows x, y, label (check_input's
    list), color (the series' keyword) and fill_area (the one truth test); labelled data shows
    common_norm, the truth test made before the first class's curve.
    """
    log = Flag.log
    labelled = [False]

    def check_input(values):
        log.append(("input", list(values)))
        data = np.array([1.0, 2.0, 3.0])
        return data, None, (np.array([0, 0, 1]) if labelled[0] else None)

    def curve(data, axis, **kwargs):
        log.append(("curve", kwargs))
        return [], (0.0, 1.0)

    def line_series(**options):
        log.append(("series", options))
        raise Stop

    dp.check_input = check_input
    dp.calculate_density_curve = curve
    dp.LineSeries = line_series
    dp.gaussian_kde = lambda data: types.SimpleNamespace(covariance=np.array([[1.0]]))

    def run(call, with_labels):
        del log[:]
        labelled[0] = with_labels
        try:
            call()
        except Stop:
            return list(log)

    def flag_or_effect(truth_tests, effect):
        """The flag that was truth-tested, or True when a default True had its effect."""
        assert len(truth_tests) <= 1, truth_tests
        return truth_tests[0][1] if truth_tests else (True if effect else "neither")

    def observe_call(call):
        try:
            single = run(call, False)
        except Exception as exc:
            return exc
        (_, (x, y, label)), _, *tests, (_, options) = single
        fill_area = flag_or_effect(tests, options["areaStyle"] == {})
        labels = run(call, True)
        first_curve = next(i for i, entry in enumerate(labels) if entry[0] == "curve")
        common_norm = flag_or_effect(labels[1:first_curve],
                                     labels[first_curve][1] == {"weight": 2 / 3})
        return x, y, label, options["color"], common_norm, fill_area

    return observe_call


def outcome(call):
    try:
        return call()
    except Exception as exc:
        return exc


def traceback_entries(exc):
    return kdeplot_entries(types.SimpleNamespace(value=exc))


def check_shape(kdeplot, observe, args, kwargs, with_dict):
    if with_dict:
        theirs = outcome(lambda: raw_call(ref, args, kwargs))
        got = observe(lambda: raw_call(kdeplot, args, kwargs))
    else:
        theirs = outcome(lambda: ref(*args))
        got = observe(lambda: kdeplot(*args))
    message = expected_message(args, kwargs, with_dict)
    shape = (args, kwargs, "with a dict" if with_dict else "without a dict")
    if isinstance(theirs, Exception) or isinstance(got, Exception):
        assert type(got) is type(theirs), (shape, got, theirs)
        assert message is not None and str(got) == message, (shape, got, message)
        entries = ([] if message.startswith("Argument 'color'")
                   else [(SOURCE, DEFINITION_LINE, ENTRY)])
        assert traceback_entries(got) == entries, shape
    else:
        assert message is None, (shape, message)
        assert len(got) == 6 and all(a is b for a, b in zip(got, theirs)), (shape, got, theirs)


def test_binding_matches_a_python_function_over_generated_call_shapes(dp, observe):
    checked = 0
    for n, keys, bad_color in call_shapes():
        for interned in (True, False):
            args, kwargs = make_call(n, keys, bad_color, interned)
            check_shape(dp.kdeplot, observe, args, kwargs, True)
            if not kwargs:
                check_shape(dp.kdeplot, observe, args, kwargs, False)
            checked += 1
    assert checked > 4000
