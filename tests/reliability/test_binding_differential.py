"""kdeplot binds its arguments as CPython binds a Python function of the same signature.

A generated table of call shapes (0 to 8 positional arguments, keyword subsets in several
orders, keywords repeating positional ones, unknown, empty, non-interned and lone-surrogate
names, keys of other types passed through the C API) goes to kdeplot and to `kdeplot` below, a
Python function with its signature whose body makes kdeplot's one type test: the same exception
type where one fails, the very same six objects where both bind. Each error text of kdeplot is
compared with the text of CPython's own binder for the same call: verbatim where the two word an
error alike (an unexpected keyword, with 3.13's suggestion left out), through `KDEPLOT_TEXTS`
where kdeplot has wordings of its own, and, for the calls holding two faults of which kdeplot
reports another one than CPython, on the call that `reference_call` reduces them to.
kdeplot's binding errors carry one traceback entry, at the definition line; the color type
error, which the reference raises from its body, none. `WRITTEN_OUT` holds a few calls with
their texts spelled out, so that the translation itself is held to exact texts.
"""
import inspect
import itertools
import re
import traceback
import types

import numpy as np
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries, raw_call
from support.kdeplot_source import DEFINITION_LINE

pytestmark = pytest.mark.native

PARAMETERS = ("x", "y", "label", "color", "common_norm", "fill_area")
COLOR = 3


# The annotation is kdeplot's own text, a name of nothing here.
def kdeplot(x, y=None, label=None, color: "unicode" = None,  # noqa: F821
            common_norm=True, fill_area: bool = True):
    """The reference: CPython binds the call; the body makes kdeplot's type test of `color`."""
    if color is not None and type(color) is not str:
        raise TypeError(f"color is a {type(color).__name__}")
    return x, y, label, color, common_norm, fill_area


# CPython's text -> kdeplot's, for the errors that kdeplot words its own way; any other text of
# CPython is kdeplot's too. Patterns match the whole text.
KDEPLOT_TEXTS = (
    (r"kdeplot\(\) missing 1 required positional argument: 'x'",
     "kdeplot() takes at least 1 positional argument (0 given)"),
    (r"kdeplot\(\) takes from 1 to 6 positional arguments but (\d+) were given",
     r"kdeplot() takes at most 6 positional arguments (\1 given)"),
    (r"kdeplot\(\) got multiple values for argument ('.*')",
     r"kdeplot() got multiple values for keyword argument \1"),
    # the stand-in of `reference_call` for a key that is not a str
    (r"kdeplot\(\) got an unexpected keyword argument '<.*, not a str>'",
     "kdeplot() keywords must be strings"),
    # what the reference's body raises
    (r"color is a (\w+)", r"Argument 'color' has incorrect type (expected str, got \1)"),
)

# 3.13 ends an unexpected keyword's text with the nearest parameter name; kdeplot suggests none.
SUGGESTION = re.compile(r"\. Did you mean '[^']*'\?$")


def kdeplot_text(cpython_error):
    """kdeplot's text for the error that CPython's binder (or the reference's body) raised."""
    text = SUGGESTION.sub("", str(cpython_error))
    for pattern, kdeplot_wording in KDEPLOT_TEXTS:
        if re.fullmatch(pattern, text):
            return re.sub(pattern, kdeplot_wording, text)
    return text


def stand_in(key):
    """A str naming no parameter for a key that is not a str; a str key itself."""
    return key if isinstance(key, str) else f"<{key!r}, not a str>"


def reference_call(args, kwargs):
    """The call in which CPython finds the fault that kdeplot reports for `args` and `kwargs`."""
    if len(args) > 6:
        # kdeplot counts the positional arguments before it looks at any keyword; CPython binds
        # the keywords first and counts them last.
        return args, {}
    if not args and "x" not in kwargs:
        # kdeplot looks `x` up before every other keyword; CPython reports a faulty keyword
        # before a missing argument.
        return args, {}
    # CPython refuses every call with a key that is not a str before it binds anything; kdeplot
    # meets such a key in the caller's order, after any faulty keyword written before it. A
    # name of nothing in its place fails just where it stands.
    return args, {stand_in(key): value for key, value in kwargs.items()}


def raised_in_body(error):
    """Whether the reference raised `error` from its body, after CPython bound the call."""
    frames = traceback.walk_tb(error.__traceback__)
    return any(frame.f_code is kdeplot.__code__ for frame, _ in frames)


class Flag:
    """A distinct argument value whose truth tests are logged, so that a flag is seen bound."""

    log = []

    def __init__(self, name):
        self.name = name

    def __bool__(self):
        Flag.log.append(("truth", self))
        return True

    def __repr__(self):
        return f"Flag({self.name})"


def fresh_str(text):
    """A str equal to `text` that is not the interned object."""
    return "".join(["_", text])[1:]


def positional_value(i, bad_color=False):
    if i == COLOR:
        return 5.0 if bad_color else fresh_str("positional color")
    return Flag(f"p{i}")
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


def call_with(function, args, kwargs, with_dict):
    """Calls `function` with a keyword dict (through the C API), or with none at all."""
    if with_dict:
        return raw_call(function, args, kwargs)
    return function(*args)


def check_shape(extension_kdeplot, observe, args, kwargs, with_dict):
    theirs = outcome(lambda: call_with(kdeplot, args, kwargs, with_dict))
    got = observe(lambda: call_with(extension_kdeplot, args, kwargs, with_dict))
    shape = (args, kwargs, "with a dict" if with_dict else "without a dict")
    if isinstance(theirs, Exception) or isinstance(got, Exception):
        assert type(got) is type(theirs), (shape, got, theirs)
        fault = outcome(lambda: call_with(kdeplot, *reference_call(args, kwargs), with_dict))
        assert isinstance(fault, TypeError), (shape, fault)
        expected = kdeplot_text(fault)
        assert str(got) == expected, (shape, got, expected, fault)
        entries = [] if raised_in_body(fault) else [(SOURCE, DEFINITION_LINE, ENTRY)]
        assert traceback_entries(got) == entries, shape
    else:
        assert len(got) == 6 and all(a is b for a, b in zip(got, theirs)), (shape, got, theirs)


def test_the_reference_has_the_signature_of_kdeplot(dp):
    assert inspect.signature(kdeplot) == inspect.signature(dp.kdeplot)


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


class Red(str):
    """A subclass of str, which kdeplot refuses as `color`."""


SEVEN = tuple(range(7))
AT_LEAST_ONE = "kdeplot() takes at least 1 positional argument (0 given)"
AT_MOST_SIX = "kdeplot() takes at most 6 positional arguments (7 given)"
UNEXPECTED_COLOUR = "kdeplot() got an unexpected keyword argument 'colour'"
REPEATED_X = "kdeplot() got multiple values for keyword argument 'x'"
NOT_STRINGS = "kdeplot() keywords must be strings"

# Calls with the exact text kdeplot raises for them, the precedence of two faults included.
WRITTEN_OUT = [
    ((), {}, AT_LEAST_ONE),
    ((), {"y": 1}, AT_LEAST_ONE),
    ((), {"colour": 1, 2: 1}, AT_LEAST_ONE),  # x is missed before a keyword fails
    (SEVEN, {}, AT_MOST_SIX),
    (SEVEN, {"colour": 1, "x": 1}, AT_MOST_SIX),  # counted before any keyword
    ((1,), {"x": 1}, REPEATED_X),
    ((1,), {"colour": 1}, UNEXPECTED_COLOUR),
    ((1,), {"colour": 1, "x": 1}, UNEXPECTED_COLOUR),  # the first fault written decides
    ((1,), {"x": 1, "colour": 1}, REPEATED_X),
    ((1,), {"colour": 1, 2: 1}, UNEXPECTED_COLOUR),  # a non-str key too
    ((1,), {2: 1, "colour": 1}, NOT_STRINGS),
    ((), {"x": 1, b"x": 1}, NOT_STRINGS),
    ((1, None, None, 5), {}, "Argument 'color' has incorrect type (expected str, got int)"),
    ((1,), {"color": Red("red")}, "Argument 'color' has incorrect type (expected str, got Red)"),
]


@pytest.mark.parametrize("args, kwargs, text", WRITTEN_OUT)
def test_binding_errors_have_the_written_out_texts(dp, args, kwargs, text):
    with pytest.raises(TypeError) as raised:
        raw_call(dp.kdeplot, args, kwargs)
    fault = outcome(lambda: raw_call(kdeplot, *reference_call(args, kwargs)))
    assert (str(raised.value), kdeplot_text(fault)) == (text, text)
