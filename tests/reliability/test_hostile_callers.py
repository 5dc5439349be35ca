"""Hostile arguments and collaborators end in a clean exception or a correct figure.

Every case is a small function in one registry: it sets up the recorders of the `world`
fixture (or the caller's objects) and calls kdeplot. A case registered with an exception must
raise exactly that, with the one traceback entry at the line of the statement that met the
hostile object; a case without one asserts its own result. Under the sanitizer build the same
table checks that no hostile object makes the extension touch freed memory.
"""
import gc
import sys
import traceback
import types
import weakref

import numpy as np
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries, raw_call
from support.fakes import Boom, OddKey, bind, boom, generator, numpy_with, returning
from support.kdeplot_source import DEFINITION_LINE, LINE

pytestmark = pytest.mark.native


def hostile(base=(), **members):
    """An object of a class of its own with the given members (special methods included)."""
    return type("Hostile", tuple(base) or (object,), members)()


def interpreter_text(operation, obj):
    """The TypeError text the interpreter itself gives for `operation(obj)`: the wording of
    these differs between versions (3.15 reworded the results of special methods)."""
    try:
        operation(obj)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{operation.__name__}() accepted {obj!r}")


CASES = {}


def case(raises=None, line=None, message=None):
    """Registers a case: `raises` and `line` give the exception and its traceback entry's line
    (None: no entry); without `raises` the case checks its own result."""
    def register(run):
        CASES[run.__name__] = (run, raises, line, message)
        return run
    return register


def text_world(w, data, labels):
    """check_input hands back `data` as text data (no sort, no estimator) with `labels`."""
    data.dtype = types.SimpleNamespace(type=np.str_)
    w.check_result = (data, None, labels)
    w.dp.np = types.SimpleNamespace(str_=np.str_, unique=lambda labels: [0, 1])


class Subset:
    """What subscripting text data by a mask gives: an object with a given __len__."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length()


def with_length(length):
    data = hostile(__getitem__=lambda self, mask: Subset(length), __len__=lambda self: 4)
    return data


# ---- Truth tests -------------------------------------------------------------------------------

@case(Boom, LINE["fill_test"])
def fill_area_bool_raises(w):
    w.dp.kdeplot([1.0, 2.0], fill_area=hostile(__bool__=boom))


@case(Boom, LINE["class_fill_test"])
def class_fill_area_bool_raises(w):
    w.dp.kdeplot([1.0, 2.0], label=[0, 1], fill_area=hostile(__bool__=boom))


@case(Boom, LINE["common_norm"])
def common_norm_bool_raises(w):
    w.dp.kdeplot([1.0, 2.0], label=[0, 1], common_norm=hostile(__bool__=boom))


@case(TypeError, LINE["fill_test"], interpreter_text(bool, hostile(__bool__=returning(1))))
def bool_returns_an_int(w):
    w.dp.kdeplot([1.0, 2.0], fill_area=hostile(__bool__=returning(1)))


@case(Boom, LINE["fill_test"])
def truth_by_a_len_that_raises(w):
    w.dp.kdeplot([1.0, 2.0], fill_area=hostile(__len__=boom))


@case(OverflowError, LINE["fill_test"])
def truth_by_a_huge_len(w):
    w.dp.kdeplot([1.0, 2.0], fill_area=hostile(__len__=returning(2 ** 100)))


@case(ValueError, LINE["common_norm"], "__len__() should return >= 0")
def truth_by_a_negative_len(w):
    w.dp.kdeplot([1.0, 2.0], label=[0, 1], common_norm=hostile(__len__=returning(-1)))


@case(ValueError, LINE["low_test"])
def comparison_result_that_is_an_array(w):
    w.curve = returning(([], (hostile(__lt__=returning(np.array([True, False]))), 0.0)))
    w.dp.kdeplot([1.0, 2.0], label=[1, 1])


@case(Boom, LINE["high_test"])
def comparison_result_without_truth(w):
    w.curve = returning(([], (0.0, hostile(__gt__=returning(hostile(__bool__=boom))))))
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


# ---- Equality ---------------------------------------------------------------------------------

class Labels:
    """Labels that numpy reads through __array__, with a hostile comparison."""

    def __init__(self, values, eq):
        self.values, self.eq = np.asarray(values), eq

    def __array__(self, dtype=None):
        return self.values

    def __getitem__(self, index):
        return Labels(self.values[index], self.eq)

    def __eq__(self, other):
        return self.eq(self, other)

    __hash__ = None


def labelled(w, data, labels, **options):
    """kdeplot on numeric `data` that check_input hands back with these very `labels`."""
    w.check_result = (np.array(data), None, labels)
    return w.dp.kdeplot(None, **options)


@case(Boom, LINE["weight"])
def labels_whose_eq_raises(w):
    labelled(w, [1.0, 2.0, 3.0], Labels([0, 1, 0], boom))


@case(Boom, LINE["class_curve"])
def labels_whose_eq_raises_without_norm(w):
    labelled(w, [1.0, 2.0, 3.0], Labels([0, 1, 0], boom), common_norm=False)


@case(IndexError, LINE["weight"])
def labels_whose_eq_gives_a_str(w):
    labelled(w, [1.0, 2.0, 3.0], Labels([0, 1, 0], returning("not a mask")))


@case()
def labels_whose_eq_gives_a_list(w):
    fig = labelled(w, [3.0, 1.0, 2.0], Labels(
        [1, 0, 1], lambda self, other: (self.values == other).tolist()))
    weights = [kwargs["weight"] for _, kwargs in w.log.of("calculate_density_curve")]
    assert weights == [1 / 3, 2 / 3] and [s["name_"] for s in fig.added] == ["0", "1"]


@case()
def labels_whose_eq_gives_none(w):
    # numpy reads x[None] as a new axis: one row holding every observation.
    fig = labelled(w, [1.0, 2.0, 3.0], Labels([0, 1, 0], returning(None)))
    weights = [kwargs["weight"] for _, kwargs in w.log.of("calculate_density_curve")]
    assert weights == [1 / 3, 1 / 3] and len(fig.added) == 2


@case()
def labels_whose_eq_is_not_implemented(w):
    # The reflected comparison of the numpy scalar reads the labels through __array__.
    fig = labelled(w, [1.0, 2.0, 3.0], Labels([0, 1, 0], returning(NotImplemented)))
    weights = [kwargs["weight"] for _, kwargs in w.log.of("calculate_density_curve")]
    assert weights == [2 / 3, 1 / 3] and len(fig.added) == 2


# ---- Lengths ----------------------------------------------------------------------------------

@case(Boom, LINE["weight"])
def subset_len_raises(w):
    text_world(w, with_length(boom), np.array([0, 1, 0, 1]))
    w.dp.kdeplot(None)


@case(OverflowError, LINE["weight"])
def subset_len_huge(w):
    text_world(w, with_length(returning(2 ** 64)), np.array([0, 1, 0, 1]))
    w.dp.kdeplot(None)


@case(ValueError, LINE["weight"], "__len__() should return >= 0")
def subset_len_negative(w):
    text_world(w, with_length(returning(-5)), np.array([0, 1, 0, 1]))
    w.dp.kdeplot(None)


@case(Boom, LINE["weight"])
def subset_len_whose_index_raises(w):
    text_world(w, with_length(returning(hostile(__index__=boom))), np.array([0, 1, 0, 1]))
    w.dp.kdeplot(None)


@case(TypeError, LINE["weight"])
def subset_len_not_an_int(w):
    text_world(w, with_length(returning(2.5)), np.array([0, 1, 0, 1]))
    w.dp.kdeplot(None)


@case(Boom, LINE["weight"])
def data_len_raises(w):
    data = hostile(__getitem__=lambda self, mask: [1], __len__=boom)
    text_world(w, data, np.array([0, 1]))
    w.dp.kdeplot(None)


@case()
def data_len_huge_gives_a_tiny_weight(w):
    data = hostile(__getitem__=lambda self, mask: [1], __len__=returning(sys.maxsize))
    text_world(w, data, np.array([0, 1]))
    w.dp.kdeplot(None)
    weights = [kwargs["weight"] for _, kwargs in w.log.of("calculate_density_curve")]
    assert weights == [1 / sys.maxsize] * 2


# ---- Iteration and unpacking ------------------------------------------------------------------

def data_triple():
    return [np.array([1.0, 2.0]), None, None]


@case(Boom, LINE["normalise"])
def check_input_result_iter_raises(w):
    w.check_result = hostile(__iter__=boom)
    w.dp.kdeplot([1.0, 2.0])


@case(TypeError, LINE["normalise"], interpreter_text(iter, hostile(__iter__=returning(3))))
def check_input_result_iter_not_an_iterator(w):
    w.check_result = hostile(__iter__=returning(3))
    w.dp.kdeplot([1.0, 2.0])


@pytest.mark.parametrize("count", [0, 1, 2, 3])
def test_check_input_generator_raising_after(world, count):
    items = data_triple() + [None]
    world.dp.check_input = generator(items[:count], Boom("midway"))
    with pytest.raises(Boom) as excinfo:
        world.dp.kdeplot([1.0, 2.0])
    assert kdeplot_entries(excinfo) == [(SOURCE, LINE["normalise"], ENTRY)]


@case(RuntimeError, LINE["normalise"], "generator raised StopIteration")
def check_input_generator_raising_stop_iteration(w):
    w.dp.check_input = generator([np.array([1.0, 2.0])], StopIteration)
    w.dp.kdeplot([1.0, 2.0])


@case()
def check_input_tuple_subclass_with_lying_len(w):
    # A subclass is iterated, not measured, so its __len__ and __getitem__ do not matter.
    w.check_result = type("Lying", (tuple,), {"__len__": returning(2 ** 70),
                                              "__getitem__": boom})(data_triple())
    assert len(w.dp.kdeplot([1.0, 2.0]).added) == 1


@case(Boom, LINE["normalise"])
def check_input_tuple_subclass_whose_iter_raises(w):
    w.check_result = type("Shut", (tuple,), {"__iter__": boom})(data_triple())
    w.dp.kdeplot([1.0, 2.0])


@case(Boom, LINE["normalise"])
def check_input_result_that_cannot_be_indexed(w):
    w.check_result = hostile(__getitem__=boom, __len__=returning(3))
    w.dp.kdeplot([1.0, 2.0])


@case(Boom, LINE["curve"])
def curve_generator_raising_midway(w):
    w.dp.calculate_density_curve = generator([[]], Boom)
    w.dp.kdeplot([1.0, 2.0])


@case(Boom, LINE["class_curve"])
def class_curve_generator_raising_midway(w):
    w.dp.calculate_density_curve = generator([[]], Boom)
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


@case(Boom, LINE["class_curve"])
def class_curve_generator_raising_on_the_extra_read(w):
    w.dp.calculate_density_curve = generator([[], (0.0, 1.0)], Boom)
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


@case(Boom, LINE["class_loop"])
def unique_result_iter_raises(w):
    w.dp.np = numpy_with(unique=returning(hostile(__iter__=boom)))
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


@case(Boom, LINE["class_loop"])
def unique_iterator_failing_on_the_second_class(w):
    w.dp.np = numpy_with(unique=generator([0], Boom))
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])
    assert len(w.log.of("LineSeries")) == 1


# ---- Subscripts and indexes -------------------------------------------------------------------

class Data(np.ndarray):
    """Float data whose subscript by the sort permutation runs `subscript`."""

    subscript = staticmethod(boom)

    def __getitem__(self, index):
        if isinstance(index, np.ndarray) and index.dtype.kind == "i":
            return self.subscript(index)
        return super().__getitem__(index)


@case(Boom, LINE["sort_data"])
def data_subscript_raises(w):
    w.check_result = (np.array([2.0, 1.0]).view(Data), None, None)
    w.dp.kdeplot(None)


@case(Boom, LINE["sort_labels"])
def labels_subscript_raises(w):
    w.check_result = (np.array([2.0, 1.0]), None, np.array([0, 1]).view(Data))
    w.dp.kdeplot(None)


class ListData(list):
    dtype = types.SimpleNamespace(type=float)


@case(Boom, LINE["sort_data"])
def sort_permutation_whose_index_raises(w):
    w.check_result = (ListData([2.0, 1.0]), None, None)
    w.dp.np = numpy_with(argsort=returning(hostile(__index__=boom)))
    w.dp.kdeplot(None)


@pytest.mark.parametrize("fails_on, line", [(0, LINE["low_test"]), (1, LINE["high_test"])])
def test_range_subscript_raises(world, fails_on, line):
    def getitem(self, index):
        if index == fails_on:
            raise Boom
        return 0.5
    world.curve = returning(([], hostile(__getitem__=getitem)))
    with pytest.raises(Boom) as excinfo:
        world.dp.kdeplot([1.0, 2.0], label=[0, 1])
    assert kdeplot_entries(excinfo) == [(SOURCE, line, ENTRY)]


@case(Boom, LINE["low_rebind"])
def range_subscript_raises_when_read_again(w):
    reads = []

    def getitem(self, index):
        reads.append(index)
        if len(reads) > 1:
            raise Boom
        return -1e9
    w.curve = returning(([], hostile(__getitem__=getitem)))
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


@case()
def range_that_is_a_dict(w):
    w.curve = returning(([], {0: -100.0, 1: 100.0}))
    fig = w.dp.kdeplot([1.0, 2.0], label=[0, 1])
    assert fig.added[-1]["xlim"] == (-100.0, 100.0)


@case(TypeError, LINE["low_test"])
def range_ends_that_do_not_compare(w):
    w.curve = returning(([], (object(), object())))
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


# ---- Arithmetic and attributes ----------------------------------------------------------------

@case(Boom, LINE["lower"])
def minimum_whose_subtraction_raises(w):
    data = np.array([2.0, 1.0]).view(Data)
    data.subscript = lambda index: types.SimpleNamespace(
        min=returning(hostile(__sub__=boom)), max=returning(3.0))
    w.check_result = (data, None, None)
    w.dp.kdeplot(None)


@case(Boom, LINE["upper"])
def maximum_whose_addition_raises(w):
    data = np.array([2.0, 1.0]).view(Data)
    data.subscript = lambda index: types.SimpleNamespace(
        min=returning(1.0), max=returning(hostile(__add__=boom)))
    w.check_result = (data, None, None)
    w.dp.kdeplot(None)


@case(Boom, LINE["bandwidth"])
def root_whose_product_raises(w):
    w.dp.np = numpy_with(sqrt=returning(hostile(__mul__=boom)))
    w.dp.kdeplot([1.0, 2.0])


@case(Boom, LINE["bandwidth"])
def covariance_property_raises(w):
    w.dp.gaussian_kde = returning(hostile(covariance=property(boom)))
    w.dp.kdeplot([1.0, 2.0])


@case(Boom, LINE["axis_type"])
def dtype_getattr_raises(w):
    w.check_result = (hostile(__getattr__=boom), None, None)
    w.dp.kdeplot(None)


@case(TypeError, LINE["class_series"], interpreter_text(str, hostile(__str__=returning(5))))
def label_str_not_a_str(w):
    label = hostile(__str__=returning(5))
    w.dp.np = numpy_with(unique=returning([label]))
    w.curve = returning(([], (0.0, 1.0)))
    w.dp.kdeplot([1.0, 2.0], label=np.array([0, 0]))


@case()
def line_series_returning_none(w):
    w.dp.LineSeries = returning(None)
    assert w.dp.kdeplot([1.0, 2.0], label=[0, 1]).added == [None, None]


# ---- Keyword dicts ----------------------------------------------------------------------------

def bound(w, args, kwargs):
    """The x, y and label that check_input saw, called through the C API."""
    return bind(w.dp, args, kwargs, raw=True)


@case()
def key_equal_to_every_str(w):
    assert bound(w, (1.0,), {OddKey("zzz", "label", returning(True)): 2.0}) == [1.0, None, 2.0]


@case(TypeError, DEFINITION_LINE, "kdeplot() got an unexpected keyword argument 'zzz'")
def key_equal_to_every_str_with_its_own_hash(w):
    # Only a key of the same hash is compared; the walk compares the text, not __eq__.
    raw_call(w.dp.kdeplot, (1.0,), {OddKey("zzz", None, returning(True)): 2.0})


@case(Boom, DEFINITION_LINE)
def key_whose_eq_raises(w):
    raw_call(w.dp.kdeplot, (1.0,), {OddKey("zzz", "y", boom): 2.0})


@case(TypeError, DEFINITION_LINE, "kdeplot() got an unexpected keyword argument 'zzz'")
def key_that_grows_the_dict_while_it_is_searched(w):
    kwargs = {}

    def grow(self, other):
        if len(kwargs) < 100:
            kwargs.update((f"k{i}", i) for i in range(100))
        return False
    kwargs["label"] = 2.0
    kwargs[OddKey("zzz", "y", grow)] = 1.0
    raw_call(w.dp.kdeplot, (1.0,), kwargs)


@case()
def key_that_deletes_the_value_being_looked_up(w):
    kwargs, armed = {}, []

    def delete(self, other):
        if armed:
            armed.clear()
            del kwargs["y"]
        return False
    kwargs[OddKey("zzz", "y", delete)] = 5.0
    kwargs["y"] = [2.0]
    armed.append(True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'zzz'"):
        raw_call(w.dp.kdeplot, (1.0,), kwargs)


@case()
def key_that_empties_the_dict_and_claims_a_match(w):
    kwargs = {}

    def empty(self, other):
        kwargs.clear()
        return True
    kwargs[OddKey("zzz", "y", empty)] = 5.0
    kwargs["label"] = [2.0]
    assert bound(w, (1.0,), kwargs) == [1.0, None, None]


@case()
def key_that_empties_the_dict_and_denies_a_match(w):
    kwargs = {}

    def empty(self, other):
        kwargs.clear()
        return False
    kwargs["label"] = [3]
    kwargs[OddKey("zzz", "y", empty)] = 1
    assert bound(w, (1,), kwargs) == [1, None, None]


@case()
def key_with_a_parameters_text_and_another_hash(w):
    # A hashed lookup misses it; the walk over the dict compares the text and binds it.
    assert bound(w, (1,), {OddKey("label", hash_of="other"): 3}) == [1, None, 3]


@case()
def keys_of_every_odd_text(w):
    for key in ("", "\ud800", "x\x00", "\U0010ffff", "y" * 10000, "label".upper()):
        with pytest.raises(TypeError) as excinfo:
            raw_call(w.dp.kdeplot, (1.0,), {key: 1})
        assert str(excinfo.value) == f"kdeplot() got an unexpected keyword argument '{key}'"


@case()
def dict_subclass_is_read_as_a_dict(w):
    kwargs = type("Shy", (dict,), {"__getitem__": boom, "get": boom, "keys": boom,
                                   "__iter__": boom})(label=2.0)
    assert bound(w, (1.0,), kwargs) == [1.0, None, 2.0]


class Watched:
    """Records in `log` when it is truth-tested and when it is freed."""

    def __init__(self, log):
        self.log = log

    def __bool__(self):
        self.log.append("truth test")
        return True

    def __del__(self):
        self.log.append("freed")


@case()
def caller_empties_its_keyword_dict_during_the_call(w):
    events = []
    kwargs = {"color": "".join(["re", "d"]), "fill_area": Watched(events)}
    flag = weakref.ref(kwargs["fill_area"])
    original = w.dp.check_input

    def check_input(values):
        kwargs.clear()
        gc.collect()
        return original(values)
    w.dp.check_input = check_input
    fig = raw_call(w.dp.kdeplot, ([1.0, 2.0],), kwargs)
    assert fig.added[0]["color"] == "red" and fig.added[0]["areaStyle"] == {}
    del fig
    gc.collect()
    assert events == ["truth test", "freed"] and flag() is None


# ---- Module-level names changed while kdeplot runs --------------------------------------------

def rebinding(w, collaborator, action):
    """Makes `collaborator` run `action(namespace)` before doing its usual work."""
    original = w.dp.__dict__[collaborator]

    def run(*args, **kwargs):
        action(w.dp.__dict__)
        return original(*args, **kwargs)
    w.dp.__dict__[collaborator] = run


@case(NameError, LINE["axis_type"], "name 'np' is not defined")
def check_input_deletes_np(w):
    rebinding(w, "check_input", lambda ns: ns.pop("np"))
    w.dp.kdeplot([1.0, 2.0])


@case(NameError, LINE["bandwidth"], "name 'np' is not defined")
def estimator_deletes_np(w):
    rebinding(w, "gaussian_kde", lambda ns: ns.pop("np"))
    w.dp.kdeplot([1.0, 2.0])


@case(AttributeError, LINE["bandwidth"])
def estimator_sets_np_to_none(w):
    rebinding(w, "gaussian_kde", lambda ns: ns.update(np=None))
    w.dp.kdeplot([1.0, 2.0])


@case(NameError, LINE["figure"], "name 'Figure' is not defined")
def series_clears_the_namespace(w):
    rebinding(w, "LineSeries", lambda ns: ns.clear())
    w.dp.kdeplot([1.0, 2.0])


@case(NameError, LINE["class_curve"], "name 'calculate_density_curve' is not defined")
def first_class_deletes_the_curve_function(w):
    rebinding(w, "calculate_density_curve",
              lambda ns: ns.pop("calculate_density_curve", None))
    w.dp.kdeplot([1.0, 2.0], label=[0, 1])


@case()
def first_class_rebinds_the_series_class(w):
    rebinding(w, "calculate_density_curve", lambda ns: ns.update(LineSeries=returning("new")))
    assert w.dp.kdeplot([1.0, 2.0], label=[0, 1]).added == ["new", "new"]


@case()
def check_input_moves_np_to_the_builtins(w):
    import builtins
    rebinding(w, "check_input", lambda ns: setattr(builtins, "np", ns.pop("np")))
    try:
        assert len(w.dp.kdeplot([1.0, 2.0]).added) == 1
    finally:
        del builtins.np


@case()
def check_input_calls_kdeplot_again(w):
    inner = []

    def call_again(namespace):
        if not inner:
            inner.append(None)
            inner.append(w.dp.kdeplot([5.0, 6.0]))
    rebinding(w, "check_input", call_again)
    outer = w.dp.kdeplot([1.0, 2.0])
    assert outer.added[0]["xlim"] == (1.0 - 6.0, 2.0 + 6.0)
    assert inner[1].added[0]["xlim"] == (5.0 - 6.0, 6.0 + 6.0)


@case()
def check_input_recursing_without_end(w):
    def check_input(values):
        return w.dp.kdeplot(values[0])
    w.dp.check_input = check_input
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(150)
    try:
        with pytest.raises(RecursionError) as excinfo:
            w.dp.kdeplot([1.0, 2.0])
    finally:
        sys.setrecursionlimit(limit)
    entries = kdeplot_entries(excinfo)
    assert len(entries) > 10 and set(entries) == {(SOURCE, LINE["normalise"], ENTRY)}


@case(Boom, LINE["axis_type"])
def namespace_key_whose_eq_raises(w):
    np_value = w.dp.__dict__.pop("np")
    w.dp.__dict__[OddKey("np", equal=boom)] = np_value
    w.dp.kdeplot([1.0, 2.0])


@case(NameError, LINE["axis_type"], "name 'np' is not defined")
def namespace_key_that_deletes_np_while_searched(w):
    def delete(self, other):
        w.dp.__dict__.pop(self, None)
        return False
    np_value = w.dp.__dict__.pop("np")
    w.dp.__dict__[OddKey("np", equal=delete)] = np_value
    w.dp.kdeplot([1.0, 2.0])


# ---- The figure ------------------------------------------------------------------------------

@case(Boom, LINE["add"])
def add_raises(w):
    w.dp.Figure = returning(hostile(add=boom))
    w.dp.kdeplot([1.0, 2.0])


@case(TypeError, LINE["add"], "'int' object is not callable")
def add_not_callable(w):
    w.dp.Figure = returning(hostile(add=3))
    w.dp.kdeplot([1.0, 2.0])


@case(AttributeError, LINE["add"])
def figure_is_none(w):
    w.dp.Figure = returning(None)
    w.dp.kdeplot([1.0, 2.0])


# ---- Exceptions themselves --------------------------------------------------------------------

@case(KeyboardInterrupt, LINE["normalise"])
def check_input_interrupted(w):
    w.dp.check_input = lambda values: (_ for _ in ()).throw(KeyboardInterrupt)
    w.dp.kdeplot([1.0, 2.0])


class Unprintable(Exception):
    def __str__(self):
        raise Boom


@case(Unprintable, LINE["curve"])
def exception_that_cannot_be_printed(w):
    w.dp.calculate_density_curve = lambda *args: (_ for _ in ()).throw(Unprintable)
    w.dp.kdeplot([1.0, 2.0])


@case()
def traceback_frames_cleared_by_the_caller(w):
    w.dp.calculate_density_curve = boom
    for _ in range(3):
        with pytest.raises(Boom) as excinfo:
            w.dp.kdeplot([1.0, 2.0])
        assert kdeplot_entries(excinfo) == [(SOURCE, LINE["curve"], ENTRY)]
        tb = excinfo.value.__traceback__
        traceback.clear_frames(tb)
        while tb.tb_frame.f_code.co_filename != SOURCE:
            tb = tb.tb_next
        tb.tb_frame.f_globals.clear()
        tb.tb_frame.f_locals["planted"] = tb
        assert "Boom" in "".join(traceback.format_exception(*excinfo._excinfo))


# ---- The table ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_case(world, name):
    run, raises, line, message = CASES[name]
    if raises is None:
        run(world)
        return
    with pytest.raises(raises) as excinfo:
        run(world)
    if message is not None:
        assert str(excinfo.value) == message
    assert kdeplot_entries(excinfo) == ([] if line is None else [(SOURCE, line, ENTRY)])
