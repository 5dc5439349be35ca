"""`lumivex.kde` on data that are not held in memory: a pyarrow Dataset, a
path, a list of paths or a glob of Parquet or CSV files, or Dask
collections.

Validation, classes and the figure are the in-memory route's own
(`lumivex._kde_figure`, which calls here); only "columns in memory, one
pass" is replaced by two passes over record batches or partitions
(`lumivex._stream`, `lumivex._dask`), which give the same statistics and
moments.
"""

from __future__ import annotations

import contextlib
import contextvars
import dataclasses
from collections.abc import Iterator
from typing import Any, Optional

from lumivex import _dask, _stream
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
