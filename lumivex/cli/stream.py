"""The command line on data larger than memory: Parquet files, directories
and globs are streamed in two passes (`lumivex._streamed`), with a progress
line on a terminal, in this process or on a running Dask scheduler
(``--scheduler ADDRESS``).

A single CSV file (or standard input) keeps the in-memory reader of
`lumivex.cli.tables`, with its guessed separator and its errors naming the
line.
"""

from __future__ import annotations

import contextlib
import ctypes
import glob
import os
import sys
import warnings
from pathlib import Path
from typing import Any, Optional

from lumivex import _progress, _stream, _streamed
from lumivex.plot.result import Figure

from .density import flags_named
from .messages import CliError, is_standard_stream, shown, warn
from .plotting import report_flat

__all__ = ["streams", "stem", "figure"]

# How long to wait for a scheduler before saying it cannot be reached.
CONNECT_SECONDS = 10
# glibc's mallopt parameter, and the threshold it is set to (its initial
# default): above it, a buffer is its own mapping, returned when freed.
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD_BYTES = 128 * 1024


def _steady_heap():
    """Keep this process's heap from growing with the data: glibc raises its
    mmap threshold as large buffers are freed, after which batch-sized
    buffers freed on one thread and allocated on others pile up in its
    arenas (a streamed 10^9 rows reached 1.4 GB resident, against 250 MB
    with the threshold fixed). The command owns its process; a program
    using `lumivex.kde` sets ``MALLOC_MMAP_THRESHOLD_`` itself."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES)
    except (OSError, AttributeError):
        pass  # another C library: its own policy


def streams(path: Any, scheduler: Optional[str]) -> bool:
    """Whether `lumivex kde PATH` streams: a Parquet file, a directory, a
    glob, or any file when a scheduler is given."""
    if is_standard_stream(path):
        return False
    text = os.fspath(path)
    if scheduler is not None or os.path.isdir(text):
        return True
    if not os.path.exists(text) and glob.has_magic(text):
        return True
    return text.lower().endswith(_stream.PARQUET_SUFFIXES)


def stem(path: Any) -> str:
    """The default output's stem: the file's, a directory's name, or the
    name of the folder a glob searches."""
    text = os.fspath(path)
    if glob.has_magic(text) and not os.path.exists(text):
        text = os.path.dirname(text.rstrip("/")) or "data"
    return Path(os.path.abspath(text)).name.split(".")[0] or "data"


def figure(
    path: Any,
    column: str,
    *,
    label: Optional[str],
    weights: Optional[str],
    color: Optional[str],
    fill: bool,
    common_norm: bool,
    sep: Optional[str],
    encoding: Optional[str],
    scheduler: Optional[str],
    density: dict[str, Any],
) -> Figure:
    """`lumivex.kde` over the files, its refusals as a CliError and its
    warnings told to the user."""
    from lumivex._kde_figure import NoCurveError, NoCurveWarning, kde

    _steady_heap()
    try:
        source = _stream.file_source(
            path,
            csv={} if sep is None else {"delimiter": sep},
            encoding=encoding,
        )
        with _scheduler(scheduler), _streamed.streaming(
            _progress.for_stream(sys.stderr), files_on_dask=bool(scheduler)
        ), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = kde(
                source, x=column, hue=label, weights=weights,
                color=None if label is not None else color, fill=fill,
                common_norm=common_norm, **density,
            )
    except NoCurveError as exc:
        if label is None or not exc.classes:
            raise CliError(
                f"cannot plot column {column!r}: {flags_named(str(exc))}"
            ) from None
        flat = [str(c) for c in exc.classes]
        report_flat(flat, len(flat), label)
        raise  # not reached: report_flat fails when every class is flat
    except (TypeError, ValueError, OSError, MemoryError) as exc:
        raise CliError(
            f"cannot plot {shown(path)}: {flags_named(str(exc))}"
        ) from None
    for warning in caught:
        if isinstance(warning.message, NoCurveWarning):
            flat = [str(c) for c in warning.message.classes]
            report_flat(flat, len(flat) + len(result.series), label)
        elif not issubclass(
            warning.category, (DeprecationWarning, PendingDeprecationWarning)
        ):
            warn(str(warning.message))
    return result


@contextlib.contextmanager
def _scheduler(address):
    """A client of the running scheduler at `address`, as the active one."""
    if address is None:
        yield
        return
    try:
        import distributed
    except ImportError:
        from lumivex._dask import INSTALL_HINT

        raise CliError(
            f"--scheduler needs Dask's distributed: {INSTALL_HINT}"
        ) from None
    try:
        client = distributed.Client(address, timeout=CONNECT_SECONDS)
    except (OSError, TimeoutError, ValueError) as exc:
        raise CliError(
            f"cannot reach the scheduler at {address!r}: {exc}"
        ) from None
    with client:
        yield
