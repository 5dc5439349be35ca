"""Estimates from Dask collections: both passes run as Dask tasks.

Each partition's pass-1 and pass-2 partials (`lumivex._stream`) are
computed where the partition lives; only these small partials, of size
classes x cells, travel, merged up a tree. The columns are never collected
to the client, and the scheduler is whichever is active (threads,
processes, a ``distributed.Client``).
"""

from __future__ import annotations

import functools
import sys
from collections.abc import Sequence
from typing import Any, Callable, Optional

from lumivex import _stream
from lumivex._stream import Census, Estimate, Fields, Layout, Settings

INSTALL_HINT = "pip install 'lumivex[dask]'"
# Partials merged by one task of the reduction tree.
FAN_IN = 8
# Each task is one partition; the workers' own threads run tasks side by
# side, so a task's kernel uses one thread.
TASK_THREADS = 1


def is_dask(value: object) -> bool:
    """True for a Dask collection; imports nothing when Dask is not in use."""
    if "dask" not in sys.modules:
        return False
    import dask

    return dask.is_dask_collection(value)


def _dask():
    try:
        import dask
        import dask.delayed  # noqa: F401
    except ImportError:
        raise ImportError(
            f"Dask collections need Dask: {INSTALL_HINT}"
        ) from None
    return dask


# --------------------------------------------------------------------------
# Partitions as delayed pieces


def frame_partitions(frame: Any, fields: Fields) -> list[Any]:
    """Delayed pandas frames of the named columns, one per partition."""
    missing = [c for c in fields.columns if c not in frame.columns]
    if missing:
        raise ValueError(
            f"no column {missing[0]!r}; the columns are "
            f"{', '.join(map(repr, frame.columns))}"
        )
    _check_numeric_dtypes(frame, fields)
    return list(frame[fields.columns].to_delayed())


def _check_numeric_dtypes(frame, fields):
    for column in (fields.x, fields.weights):
        if column is None:
            continue
        dtype = frame[column].dtype
        kind = getattr(dtype, "kind", "O")
        if kind not in "iuf":
            raise ValueError(
                f"column {column!r} holds {dtype}, not numbers: streaming "
                "estimates need a numeric column"
            )


def array_partitions(x: Any, hue: Any, weights: Any) -> list[Any]:
    """Aligned delayed chunks of Dask Series or Arrays given for x, hue and
    weights."""
    given = [(name, value) for name, value in
             (("hue", hue), ("weights", weights)) if value is not None]
    for name, value in given:
        if not is_dask(value):
            raise TypeError(
                f"{name}: x is a Dask collection, so {name} must be one too "
                f"(got {type(value).__name__})"
            )
    columns = [_chunks(x, None, "x")]
    for name, value in (("hue", hue), ("weights", weights)):
        columns.append(
            None if value is None else _chunks(value, x, name)
        )
    count = len(columns[0])
    return [
        tuple(None if c is None else c[k] for c in columns)
        for k in range(count)
    ]


def _chunks(value, like, name):
    import dask.array as da

    if isinstance(value, da.Array):
        if value.ndim != 1:
            raise ValueError(
                f"{name}: a Dask array of {value.ndim} dimensions; give a "
                "1-D array"
            )
        if like is not None and isinstance(like, da.Array):
            value = value.rechunk(like.chunks)
        elif like is not None:
            raise TypeError(
                f"{name}: a Dask array beside a Dask Series x; give both as "
                "one kind, or a Dask DataFrame"
            )
        return list(value.to_delayed().ravel())
    if like is not None and not hasattr(like, "npartitions"):
        raise TypeError(
            f"{name}: a Dask Series beside a Dask array x; give both as one "
            "kind, or a Dask DataFrame"
        )
    if like is not None and value.npartitions != like.npartitions:
        raise ValueError(
            f"{name}: {value.npartitions} partitions where x has "
            f"{like.npartitions}; give Series of one DataFrame, or the "
            "DataFrame itself"
        )
    _check_series(value, name)
    return list(value.to_delayed())


def _check_series(series, name):
    if name in ("x", "weights"):
        kind = getattr(series.dtype, "kind", "O")
        if kind not in "iuf":
            raise ValueError(
                f"{name} holds {series.dtype}, not numbers: streaming "
                "estimates need a numeric column"
            )


# --------------------------------------------------------------------------
# Task functions (run on the workers)


def _frame_piece(part, fields):
    hue = None if fields.hue is None else part[fields.hue]
    weights = None if fields.weights is None else part[fields.weights]
    return _stream.piece(part[fields.x], hue, weights, fields)


def _as_piece(part, fields):
    if isinstance(part, tuple):  # chunks of arrays or Series
        x, hue, weights = part
        return _stream.piece(x, hue, weights, fields)
    return _frame_piece(part, fields)


def census_task(part: Any, fields: Fields) -> Census:
    """Pass 1 of one partition."""
    return _stream.census(_as_piece(part, fields), TASK_THREADS)


def moments_task(part: Any, fields: Fields, layout: Layout) -> Any:
    """Pass 2 of one partition."""
    return _stream.moments(_as_piece(part, fields), layout, TASK_THREADS)


def file_census_task(source, path, fields):
    """Pass 1 of one file of a `lumivex._stream.FileSource`."""
    total = Census.empty(fields.hue is not None)
    for part in _file_pieces(source, path, fields):
        total = total.merge(_stream.census(part, TASK_THREADS))
    return total


def file_moments_task(source, path, fields, layout):
    """Pass 2 of one file."""
    total = layout.plan.new_moments()
    for part in _file_pieces(source, path, fields):
        total += _stream.moments(part, layout, TASK_THREADS)
    return total


def _file_pieces(source, path, fields):
    import dataclasses

    one = dataclasses.replace(source, paths=(path,))
    fragments = one.dataset(fields).get_fragments()
    yield from _stream.dataset_pieces(fragments, fields)


def merge_censuses(*partials: Census) -> Census:
    """One node of the pass-1 reduction tree."""
    return _stream.merged(partials)


def add_moments(*partials):
    """One node of the pass-2 reduction tree."""
    total = partials[0].copy()
    for partial in partials[1:]:
        total += partial
    return total


# --------------------------------------------------------------------------
# The graph


def _tree(dask: Any, leaves: Sequence[Any], combine: Any) -> Any:
    """A reduction tree of `FAN_IN`-way nodes over delayed leaves."""
    node = dask.delayed(combine, pure=True)
    level = list(leaves)
    while len(level) > 1:
        level = [
            node(*level[k: k + FAN_IN]) for k in range(0, len(level), FAN_IN)
        ]
    return level[0]


class DaskPasses:
    """The two passes over delayed partitions as Dask tasks, computed on the
    active scheduler; only the partials come back."""

    def __init__(
        self,
        parts: Sequence[Any],
        *,
        census_of: Callable[..., Census] = census_task,
        moments_of: Callable[..., Any] = moments_task,
        progress: Optional[_stream.Progress] = None,
    ) -> None:
        if not parts:
            raise ValueError("the Dask collection has no partitions")
        self.parts = list(parts)
        self.census_of = census_of
        self.moments_of = moments_of
        self.progress = progress or _stream.Progress()
        self._dask = _dask()

    def census(self, fields: Fields) -> Census:
        dask = self._dask
        self.progress.start(1, None)
        task = dask.delayed(self.census_of, pure=True)
        leaves = [task(part, fields) for part in self.parts]
        return dask.compute(_tree(dask, leaves, merge_censuses))[0]

    def moments(self, fields: Fields, layout: Layout) -> Any:
        dask = self._dask
        self.progress.start(2, None)
        # One key for the plan, not a copy of it in every task.
        shared = dask.delayed(layout, pure=True)
        task = dask.delayed(self.moments_of, pure=True)
        leaves = [task(part, fields, shared) for part in self.parts]
        summed = dask.compute(_tree(dask, leaves, add_moments))[0]
        self.progress.finish()
        return summed


def frame_passes(frame: Any, fields: Fields, **options: Any) -> DaskPasses:
    """The passes over a Dask DataFrame's partitions."""
    return DaskPasses(frame_partitions(frame, fields), **options)


def array_passes(x: Any, hue: Any, weights: Any,
                 **options: Any) -> DaskPasses:
    """The passes over Dask Series or Arrays given as x, hue and weights."""
    _dask()
    return DaskPasses(array_partitions(x, hue, weights), **options)


def file_passes(source: _stream.FileSource, fields: Fields,
                **options: Any) -> DaskPasses:
    """The passes over files, one task per file: the workers read them, so
    they must be where every worker sees them."""
    _dask()
    _stream.check_schema(source.dataset(fields).schema, fields, "data")
    return DaskPasses(
        list(source.paths),
        census_of=functools.partial(file_census_task, source),
        moments_of=functools.partial(file_moments_task, source),
        **options,
    )


def estimate_frame(frame: Any, fields: Fields, settings: Settings,
                   **options: Any) -> Estimate:
    """The estimate of a Dask DataFrame's columns."""
    _stream.refuse_unstreamable(settings)
    return _stream.estimate(frame_passes(frame, fields, **options), fields,
                            settings)


def estimate_arrays(x: Any, hue: Any, weights: Any, fields: Fields,
                    settings: Settings,
                    **options: Any) -> Estimate:
    """The estimate of Dask Series or Arrays."""
    _stream.refuse_unstreamable(settings)
    return _stream.estimate(array_passes(x, hue, weights, **options), fields,
                            settings)


def estimate_files(source: _stream.FileSource, fields: Fields,
                   settings: Settings, **options: Any) -> Estimate:
    """The estimate of files read by the workers."""
    _stream.refuse_unstreamable(settings)
    return _stream.estimate(file_passes(source, fields, **options), fields,
                            settings)
