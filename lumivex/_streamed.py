"""`lumivex.kde` on data that are not held in memory: a pyarrow Dataset, a
path, a list of paths or a glob of Parquet or CSV files, or Dask
collections.

Validation, classes and the figure are the in-memory route's own
(`lumivex._kde_figure`); only "columns in memory, one pass" is replaced by
two passes over record batches or partitions (`lumivex._stream`,
`lumivex._dask`), which give the same statistics and moments.
"""

from __future__ import annotations

import contextlib
import contextvars
import dataclasses
from collections.abc import Iterator
from typing import Any, Optional

import numpy as np

from lumivex import _dask, _data, _stream
from lumivex._stream import Fields

# How the command line streams: its progress line, and whether files are
# read by the workers of the active Dask scheduler.
_PROGRESS: contextvars.ContextVar[Optional[_stream.Progress]] = (
    contextvars.ContextVar("lumivex_progress", default=None)
)
_FILES_ON_DASK: contextvars.ContextVar[bool] = contextvars.ContextVar(
    "lumivex_files_on_dask", default=False
)


@contextlib.contextmanager
def streaming(
    progress: Optional[_stream.Progress] = None, files_on_dask: bool = False
) -> Iterator[None]:
    """Within: streamed estimates report to `progress`, and files are read
    as Dask tasks on the active scheduler when `files_on_dask`."""
    tokens = (_PROGRESS.set(progress), _FILES_ON_DASK.set(files_on_dask))
    try:
        yield
    finally:
        _PROGRESS.reset(tokens[0])
        _FILES_ON_DASK.reset(tokens[1])


@dataclasses.dataclass(frozen=True)
class Streamed:
    """A sample read in two passes, and the names the figure shows."""

    passes: Any  # _stream.DatasetPasses or _dask.DaskPasses
    fields: Fields
    x_name: Optional[str]
    hue_name: Optional[str]


def _is_dataset(data):
    module = type(data).__module__ or ""
    if not module.startswith("pyarrow"):
        return False
    import pyarrow.dataset as ds

    return isinstance(data, ds.Dataset)


def source_of(
    data: Any, x: Any, hue: Any, weights: Any, threads: Optional[int]
) -> Optional[Streamed]:
    """The streamed source `kde` was given, or None for data in memory."""
    progress = _PROGRESS.get()
    files = isinstance(data, _stream.FileSource) or _stream.is_path_source(
        data
    )
    if files or _is_dataset(data):
        fields = _named_fields("the files", x, hue, weights)
        if files and not isinstance(data, _stream.FileSource):
            data = _stream.file_source(data)
        passes: Any
        if files and _FILES_ON_DASK.get():
            passes = _dask.file_passes(data, fields, progress=progress)
        else:
            dataset = data.dataset(fields) if files else data
            passes = _stream.DatasetPasses(
                dataset, progress=progress, threads=threads
            )
        return Streamed(passes, fields, x, hue)
    if _dask.is_dask(data):
        fields = _named_fields("the Dask DataFrame", x, hue, weights)
        passes = _dask.frame_passes(data, fields, progress=progress)
        return Streamed(passes, fields, x, hue)
    if data is None and _dask.is_dask(x):
        fields = Fields("x", None if hue is None else "hue",
                        None if weights is None else "weights")
        passes = _dask.array_passes(x, hue, weights, progress=progress)
        return Streamed(passes, fields, _name(x), _name(hue))
    return None


def _named_fields(what, x, hue, weights):
    for role, given in (("x", x), ("hue", hue), ("weights", weights)):
        if given is not None and not isinstance(given, str):
            raise TypeError(
                f"`{role}` must name a column of {what}, got "
                f"{type(given).__name__}"
            )
    if x is None:
        raise TypeError(f"`x` is required: a column name of {what}")
    return Fields(x, hue, weights)


def _name(values):
    name = getattr(values, "name", None)
    return name if isinstance(name, str) and name else None


def figure(streamed: Streamed, options: Any, hue_order: Any, palette: Any,
           color: Any) -> Any:
    """The in-memory route's figure, from two passes over the source."""
    from lumivex import _kde_figure as kf

    if callable(options.bw_method):
        _stream.refuse_unstreamable(
            _stream.Settings(bw_method=options.bw_method)
        )
    fields = dataclasses.replace(streamed.fields, log_base=options.log_base)
    total = streamed.passes.census(fields)
    _stream.refuse_log_of_nonpositive(total, fields)
    if total.stats is None or not int(np.sum(total.stats.count)):
        raise ValueError(
            f"`x` has no observations left after dropping missing values "
            f"({fields.x!r})"
        )
    classes, code_of = _classes(total, hue_order, kf)
    stats = (
        total.stats if code_of is None
        else _stream.grouped(total, code_of, classes.n_codes)
    )

    def add_moments(plan):
        return streamed.passes.moments(fields, _stream.Layout(plan, code_of))

    curves = kf._curves_of(stats, classes, options, add_moments,
                           weighted=fields.weights is not None)
    sample = _data.Sample(
        x=np.empty(0, np.float64), hue=None, weights=None,
        x_name=streamed.x_name, hue_name=streamed.hue_name,
        hue_categories=None,
    )
    return kf._figure(curves, sample, classes, options, palette, color)


def _classes(total, hue_order, kf):
    """The classes drawn (as in memory: default order or `hue_order`), and
    each label's class code; labels left out share the last code."""
    if total.labels is None:
        if hue_order is not None:
            raise ValueError("`hue_order` orders the classes of `hue`, "
                             "but no `hue` was given")
        return kf._Classes([], None, 1), None
    levels = _stream.default_order(total.labels)
    shown = levels if hue_order is None else kf._ordered(levels, hue_order)
    code_of = {label: k for k, label in enumerate(shown)}
    rest = len(shown)
    for label in levels:
        code_of.setdefault(label, rest)
    n_codes = rest + int(len(levels) > len(shown))
    return kf._Classes(list(shown), None, n_codes), code_of
