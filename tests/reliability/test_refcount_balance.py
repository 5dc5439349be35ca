"""Shared objects keep their reference counts across calls, on any build of the interpreter.

The debug interpreter's total (tests/extension/test_leaks.py) misses an extra reference that one
object gains while another loses one, and it is not available on the release build. Here every
path of support.paths runs many times and `sys.getrefcount` of None, True, False, the call's
arguments, keyword names and values, and every collaborator in the module's namespace must come
back exactly where it was.
"""
import gc
import sys
import types
import warnings

import numpy as np
import pytest

from support import paths, real_paths
from support.extension import raw_call
from support.leaks import only_new_objects_collected

pytestmark = pytest.mark.refcounts

WARMUP = 5
CALLS = 200
# How far a shared count moves within one measurement on its own (a cache of numpy's or scipy's
# letting go of an entry, the test runner's thread touching an interned name); an imbalance of
# the extension's own shows on every call, CALLS times over.
CACHE_NOISE = 2


def referenced(function, seen=None):
    """The objects a path function reaches: its constants, closure and global names, through
    nested functions, tuples and lists."""
    seen = {} if seen is None else seen
    pending = [function]
    while pending:
        obj = pending.pop()
        if id(obj) in seen or obj is None:
            continue
        seen[id(obj)] = obj
        if isinstance(obj, types.FunctionType):
            code = obj.__code__
            pending += list(code.co_consts)
            pending += [cell.cell_contents for cell in obj.__closure__ or ()]
            pending += [obj.__globals__[name] for name in code.co_names
                        if name in obj.__globals__]
            pending += obj.__defaults__ or ()
        elif isinstance(obj, (tuple, list)) and len(obj) <= 100:
            pending += list(obj)
    # Small ints are left out: the counts recorded here are such ints themselves. So are
    # one-character strs, which the interpreter shares as singletons with all other code (from
    # 3.11 statically, so that whatever else runs moves their counts).
    return [obj for obj in seen.values()
            if not isinstance(obj, (types.ModuleType, types.CodeType)) and type(obj) is not int
            and not (type(obj) is str and len(obj) == 1)]


def unbalanced(call, tracked):
    """The tracked objects whose reference count moved by more than CACHE_NOISE over CALLS
    calls, after a warm-up."""
    for _ in range(WARMUP):
        call()
    with only_new_objects_collected():
        before = [sys.getrefcount(obj) for obj in tracked]
        for _ in range(CALLS):
            call()
        gc.collect()
        after = [sys.getrefcount(obj) for obj in tracked]
    return [(obj, a - b) for obj, b, a in zip(tracked, before, after)
            if abs(a - b) > CACHE_NOISE]


def shared_objects(dp, path):
    namespace = [dp.__dict__[name] for name in ("np", "gaussian_kde", "check_input",
                                               "calculate_density_curve", "LineSeries", "Figure")
                 if name in dp.__dict__]
    return [None, True, False, dp.kdeplot, dp.__dict__] + namespace + referenced(path)


@pytest.mark.stand_ins
@pytest.mark.parametrize("name", paths.PATH_NAMES)
def test_path_keeps_shared_objects_balanced(dp, name):
    (overrides, path), = [(o, p) for n, o, p in paths.build_paths(dp) if n == name]
    paths.install(dp, overrides)
    assert unbalanced(path, shared_objects(dp, path)) == []


@pytest.mark.parametrize("name", sorted(real_paths.REAL_PATHS))
def test_path_with_the_package_modules_keeps_shared_objects_balanced(dp, name):
    # numpy's and scipy's caches take and give back references to shared objects on their own
    # (under 3.11, where None is not immortal, None's count moves by one now and then, as a
    # cache lets go of an entry): a count is unbalanced when it moves the same way in two
    # measurements in a row, by more than it moves for the same path written in Python.
    path = real_paths.REAL_PATHS[name]
    tracked = shared_objects(dp, path)
    twin = real_paths.python_twin(dp)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        first, second = (dict((id(obj), (obj, delta))
                              for obj, delta in unbalanced(lambda: path(dp.kdeplot), tracked))
                         for _ in range(2))
        drift = {}
        for _ in range(2):
            for obj, delta in unbalanced(lambda: path(twin), tracked):
                drift[id(obj)] = max(abs(delta), drift.get(id(obj), 0))
    moved = [(obj, delta) for key, (obj, delta) in first.items()
             if key in second and (second[key][1] > 0) == (delta > 0)
             and min(abs(delta), abs(second[key][1])) > max(drift.get(key, 0), CACHE_NOISE)]
    assert moved == []


class Key:
    """A keyword key that is not a str."""


KEYWORD_CALLS = {
    "non-str-key": ((paths.X,), {Key(): 1}, TypeError),
    "non-str-key-first": ((), {Key(): 1, "x": paths.X}, TypeError),
    "bytes-key-hashing-as-y": ((paths.X,), {b"y": 1}, TypeError),
    "non-interned-keys": ((), {"".join(["x"]): paths.X, "".join(["co", "lor"]): "red"},
                          None),
    "keywords-only": ((), dict(x=paths.X, label=paths.LABELS, common_norm=0,
                               fill_area=np.bool_(True)), None),
    "empty-dict": ((paths.X,), {}, None),
    "empty-dict-no-arguments": ((), {}, TypeError),
}


@pytest.mark.stand_ins
@pytest.mark.parametrize("name", sorted(KEYWORD_CALLS))
def test_keyword_dicts_through_the_c_api_keep_shared_objects_balanced(dp, name):
    args, kwargs, error = KEYWORD_CALLS[name]
    paths.install(dp, {})

    def call():
        try:
            raw_call(dp.kdeplot, args, kwargs)
        except TypeError:
            if error is None:
                raise
        else:
            assert error is None
    tracked = [None, True, False, dp.kdeplot, args, kwargs] + list(args)
    tracked += list(kwargs) + list(kwargs.values()) + list(paths.PURE.values())
    tracked = [obj for obj in tracked if type(obj) is not int]
    assert unbalanced(call, tracked) == []
