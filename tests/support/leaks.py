"""Reference and block growth of a path repeated in rounds, as CPython's leak hunting measures.

Used in-process and copied as ``leaks.py`` into throwaway packages, whose scripts import it; it
needs nothing beyond the standard library.
"""
import contextlib
import gc
import sys

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


def totals(clear_type_cache=False):
    """The interpreter's reference total (0 without a debug build) and its allocated blocks,
    after a collection of cycles.

    `clear_type_cache` empties the attribute cache first. From 3.12 it keeps the names it last
    looked up by their address, among them names that the interpreter makes for a single lookup
    (its import system reads a spec's attributes so), which would be counted. Only for a process
    of its own: emptying the cache fills every entry with None, whose count then falls as the
    cache fills again, under the feet of whatever counts None's references next.
    """
    if clear_type_cache:
        # 3.13 deprecated the type cache's own call for the one that empties it with the rest.
        clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
        clear()
    gc.collect()
    refs = sys.gettotalrefcount() if DEBUG_INTERPRETER else 0
    return refs, sys.getallocatedblocks()


def grows(deltas):
    """A path leaks when every measured round grows, as CPython's leak hunting judges."""
    return bool(deltas) and all(delta > 0 for delta in deltas)


def measure(path, warmup=3, rounds=3, calls=10, clear_type_cache=False):
    """Reference and block deltas of `rounds` rounds of `calls` calls of `path`, after
    `warmup` rounds that are not counted (nor collected after: the first round's totals are);
    `clear_type_cache` as for `totals`."""
    for _ in range(warmup * calls):
        path()
    refs, blocks = [], []
    with only_new_objects_collected():
        for _ in range(rounds):
            before = totals(clear_type_cache)
            for _ in range(calls):
                path()
            after = totals(clear_type_cache)
            refs.append(after[0] - before[0])
            blocks.append(after[1] - before[1])
    return refs, blocks


@contextlib.contextmanager
def only_new_objects_collected():
    """Collections within look only at objects made within: what lived before is frozen. A
    collection in a process holding numpy, scipy and pyarrow otherwise walks every one of their
    objects (tens of milliseconds each time); what the measured calls leave behind is new."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()
