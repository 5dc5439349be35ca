"""Estimates from a sample read in pieces: record batches of files on disk,
or the partitions of a Dask collection (`lumivex._dask`).

The density's partials add. Pass 1 gathers each class's statistics (merged
with Chan's formulas), which fix the bandwidths and grids exactly as for a
sample held in memory; pass 2 adds each piece's cell moments on those grids;
one evaluation gives the curves. Memory is bounded by one piece, never by
the sample.
"""

from __future__ import annotations

import dataclasses
import glob
import math
import os
import queue
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import NDArray

from lumivex import _density

# Rows per record batch: large enough that the kernel's threads have work,
# small enough that a batch of three float64 columns stays near 25 MB.
BATCH_ROWS = 1 << 20
PARQUET_SUFFIXES = (".parquet", ".pq")
CSV_SUFFIXES = (".csv", ".tsv", ".txt")
# Decompressed by pyarrow (its dataset reader and its streams), recognised by
# suffix: the suffix and pyarrow's name of the codec.
COMPRESSION_CODECS = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd",
                      ".lz4": "lz4"}
COMPRESSED_SUFFIXES = tuple(COMPRESSION_CODECS)
INSTALL_HINT = "pip install 'lumivex[cli]'"

PathLike = Union[str, "os.PathLike[str]"]


# --------------------------------------------------------------------------
# What one estimate asks for


@dataclasses.dataclass(frozen=True)
class Fields:
    """Where a piece's values come from and how x is transformed.

    ``x``, ``hue`` and ``weights`` name columns of a table (or stand for
    the arrays given); ``log_base`` is None for a linear axis.
    """

    x: str
    hue: Optional[str] = None
    weights: Optional[str] = None
    log_base: Optional[float] = None

    @property
    def columns(self) -> list[str]:
        named = (self.x, self.hue, self.weights)
        return list(dict.fromkeys(c for c in named if c is not None))


@dataclasses.dataclass(frozen=True)
class Settings:
    """The estimate's controls, already validated by `lumivex.kde`."""

    bw_method: Any = "scott"
    bw_adjust: float = 1.0
    cut: float = 3.0
    clip: tuple[float, float] = (-math.inf, math.inf)
    gridsize: int = 200
    cumulative: bool = False
    common_grid: bool = False


@dataclasses.dataclass(frozen=True)
class Estimate:
    """The same result as the in-memory estimate, and the class names."""

    plan: _density.Plan
    densities: NDArray[np.float64]
    stats: _density.ClassStats
    names: Optional[list[Any]]
    rows: int


def refuse_unstreamable(settings: Settings) -> None:
    """Raise for options that need the whole sample at once."""
    if callable(settings.bw_method):
        raise ValueError(
            "bw_method: a callable needs the whole sample in memory and "
            "cannot be used with files or Dask collections; give 'scott', "
            "'silverman' or a number"
        )


# --------------------------------------------------------------------------
# One piece of the sample


@dataclasses.dataclass(frozen=True)
class Piece:
    """A piece's usable rows: missing values dropped, x transformed."""

    x: NDArray[np.float64]
    weights: Optional[NDArray[np.float64]]
    indices: Optional[NDArray[np.int64]]  # into labels
    labels: Optional[list[Any]]
    rows: int  # before dropping
    nonpositive: int  # values <= 0 left out on a log axis


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.compute
    except ImportError:
        raise ImportError(
            f"reading files and Dask collections needs pyarrow: "
            f"{INSTALL_HINT}"
        ) from None
    return pyarrow


def _arrow_array(values, name):
    pa = _pyarrow()
    if isinstance(values, pa.ChunkedArray):
        values = values.combine_chunks()
    if isinstance(values, pa.Array):
        return values
    try:
        return pa.array(values, from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError) as exc:
        raise ValueError(
            f"{name}: cannot be read as one column ({exc})"
        ) from None


def _is_number_type(pa, kind):
    types = pa.types
    return (
        types.is_integer(kind)
        or types.is_floating(kind)
        or types.is_decimal(kind)
        or types.is_null(kind)
    )


def check_numeric(pa: Any, kind: Any, name: str) -> None:
    """Raise naming the column when its type holds no numbers."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if not _is_number_type(pa, kind):
        raise ValueError(
            f"column {name!r} holds {kind}, not numbers: streaming "
            "estimates need a numeric column"
        )


def check_labels_type(pa: Any, kind: Any, name: str) -> None:
    """Raise naming the column when its type cannot name classes."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if pa.types.is_nested(kind):
        raise ValueError(
            f"column {name!r} holds {kind}: labels must be text, numbers, "
            "dates or booleans"
        )


def _numbers(values, name):
    """float64 values, NaN where missing."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "iuf":
        return values.astype(np.float64, copy=False)
    pa = _pyarrow()
    array = _arrow_array(values, name)
    check_numeric(pa, array.type, name)
    try:
        array = pa.compute.cast(array, pa.float64())
    except pa.ArrowInvalid:
        raise _beyond_float64(pa, array, name) from None
    return np.asarray(array.to_numpy(zero_copy_only=False), np.float64)


def _beyond_float64(pa, array, name):
    """The error for integers float64 cannot hold exactly (beyond 2**53)."""
    magnitude = pa.compute.abs(pa.compute.cast(array, pa.float64(),
                                               safe=False))
    row = max(pa.compute.index(
        pa.compute.greater(magnitude, 2.0**53), True).as_py(), 0)
    return ValueError(
        f"column {name!r} holds {array[row].as_py()} ({array.type}), "
        "beyond 2**53, where float64 cannot hold every integer exactly; "
        "convert the column to float first if nearby values may be merged"
    )


def _classes(values, name):
    """Indices into a list of labels, -1 where a label is missing."""
    pa = _pyarrow()
    array = _arrow_array(values, name)
    check_labels_type(pa, array.type, name)
    if pa.types.is_binary(array.type) or pa.types.is_large_binary(array.type):
        try:
            array = array.cast(pa.string())
        except pa.ArrowInvalid:
            raise ValueError(
                f"column {name!r} holds {array.type} that is not UTF-8 text"
            ) from None
    if not pa.types.is_dictionary(array.type):
        array = array.dictionary_encode()
    labels = array.dictionary.to_pylist()
    indices = pa.compute.fill_null(array.indices, -1)
    indices = np.asarray(indices.to_numpy(zero_copy_only=False), np.int64)
    missing = [k for k, label in enumerate(labels) if _is_missing(label)]
    if missing:
        indices[np.isin(indices, missing)] = -1
    return indices, labels


def _first_seen(indices, labels):
    """Labels renumbered in order of first appearance among the rows kept
    (a dictionary's order counts the rows left out too)."""
    pa = _pyarrow()
    order = pa.compute.unique(pa.array(indices)).to_numpy()
    renumber = np.full(len(labels), -1, np.int64)
    renumber[order] = np.arange(len(order))
    return renumber[indices], [labels[k] for k in order]


def _is_missing(label):
    return label is None or (isinstance(label, float) and math.isnan(label))


def piece(x: Any, hue: Any, weights: Any, fields: Fields) -> Piece:
    """Turn a piece's columns into its usable rows.

    Rows missing any of x, hue or weights are left out, as in memory;
    infinite values and negative weights are errors naming the column.
    """
    values = _numbers(x, fields.x)
    rows = len(values)
    keep = ~np.isnan(values)
    weight = None
    if weights is not None:
        weight = _numbers(weights, fields.weights)
        keep &= ~np.isnan(weight)
    indices = labels = None
    if hue is not None:
        indices, labels = _classes(hue, fields.hue)
        keep &= indices >= 0
    if not keep.all():
        values = values[keep]
        weight = None if weight is None else weight[keep]
        if indices is not None:
            indices, labels = _first_seen(indices[keep], labels)
    _check_finite(values, fields.x)
    if weight is not None:
        _check_weights(weight, fields.weights)
    nonpositive = 0
    if fields.log_base is not None:
        values, weight, indices, nonpositive = _to_log(
            values, weight, indices, fields.log_base
        )
    return Piece(values, weight, indices, labels, rows, nonpositive)


def _check_finite(values, name):
    if not np.isfinite(values).all():
        raise ValueError(
            f"{name}: {int(np.isinf(values).sum())} infinite values in one "
            "piece of the data"
        )


def _check_weights(weight, name):
    if not np.isfinite(weight).all():
        raise ValueError(f"weights ({name}): infinite values")
    negative = int((weight < 0).sum())
    if negative:
        raise ValueError(
            f"weights ({name}): {negative} negative values in one piece of "
            "the data; weights must be >= 0"
        )


def _to_log(values, weight, indices, base):
    positive = values > 0
    nonpositive = len(values) - int(positive.sum())
    if nonpositive:
        values = values[positive]
        weight = None if weight is None else weight[positive]
        indices = None if indices is None else indices[positive]
    logs = np.log(values)
    if base != math.e:
        logs /= math.log(base)
    return logs, weight, indices, nonpositive


# --------------------------------------------------------------------------
# Pass 1: the classes and their statistics


@dataclasses.dataclass(frozen=True)
class Census:
    """The additive pass-1 partial, with the classes found so far.

    ``labels[k]`` is the label of class ``k`` of ``stats``, in the order
    first seen; None without a hue. With a hue and no class seen yet,
    ``labels`` is empty and ``stats`` None.
    """

    labels: Optional[tuple[Any, ...]]
    stats: Optional[_density.ClassStats]
    rows: int
    nonpositive: int

    @classmethod
    def empty(cls, with_hue: bool) -> Census:
        if with_hue:
            return cls((), None, 0, 0)
        return cls(None, _density.ClassStats.empty(1), 0, 0)

    def merge(self, other: Census) -> Census:
        rows = self.rows + other.rows
        nonpositive = self.nonpositive + other.nonpositive
        if self.labels is None or other.labels is None:
            assert self.stats is not None and other.stats is not None
            stats = self.stats.merge(other.stats)
            return Census(None, stats, rows, nonpositive)
        if other.stats is None or self.stats is None:
            kept = self if other.stats is None else other
            return Census(kept.labels, kept.stats, rows, nonpositive)
        known = set(self.labels)
        labels = self.labels + tuple(
            label for label in other.labels if label not in known
        )
        mine = _reindexed(self.stats, self.labels, labels)
        theirs = _reindexed(other.stats, other.labels, labels)
        return Census(labels, mine.merge(theirs), rows, nonpositive)


def _reindexed(stats, labels, order):
    """The statistics of `labels` placed at their positions in `order`."""
    if tuple(labels) == tuple(order):
        return stats
    where = {label: k for k, label in enumerate(order)}
    positions = np.array([where[label] for label in labels], np.intp)
    return _scattered(stats, positions, len(order))


def _scattered(stats, positions, size):
    blank = _density.ClassStats.empty(size)
    fields = {}
    for field in dataclasses.fields(stats):
        column = np.array(getattr(blank, field.name), copy=True)
        column[positions] = getattr(stats, field.name)
        fields[field.name] = column
    return type(stats)(**fields)


def _taken(stats, positions):
    """The statistics of the classes at `positions`, in that order."""
    fields = {
        field.name: np.asarray(getattr(stats, field.name))[positions]
        for field in dataclasses.fields(stats)
    }
    return type(stats)(**fields)


def census(part: Piece, threads: Optional[int] = None) -> Census:
    """The pass-1 partial of one piece."""
    if part.labels is None:
        stats = _density.summarize(part.x, part.weights, threads=threads)
        return Census(None, stats, part.rows, part.nonpositive)
    if not len(part.x):
        return Census((), None, part.rows, part.nonpositive)
    stats = _density.summarize(
        part.x, part.weights, part.indices, len(part.labels),
        threads=threads,
    )
    labels = tuple(part.labels)
    seen = np.asarray(stats.count) > 0
    if not seen.all():
        # A dictionary may hold labels of rows that were left out.
        positions = np.flatnonzero(seen)
        stats = _taken(stats, positions)
        labels = tuple(labels[k] for k in positions)
    return Census(labels, stats, part.rows, part.nonpositive)


def merged(partials: Sequence[Census]) -> Census:
    """Partials merged into one, in order (a node of `lumivex._dask`'s
    reduction tree)."""
    total = partials[0]
    for partial in partials[1:]:
        total = total.merge(partial)
    return total


# --------------------------------------------------------------------------
# Between the passes: the classes and the plan


@dataclasses.dataclass(frozen=True)
class Layout:
    """What pass 2 needs: the plan, and each label's class number (labels
    not in `code_of` are left out)."""

    plan: _density.Plan
    code_of: Optional[dict[Any, int]]


def default_order(labels: Sequence[Any]) -> list[Any]:
    """The classes in the order a plot lists them when not told: numbers
    sorted, text in order of first appearance (as in memory)."""
    if all(isinstance(label, (int, float)) for label in labels):
        return sorted(labels)
    return list(labels)


def refuse_log_of_nonpositive(total: Census, fields: Fields) -> None:
    """The in-memory error, with the count over all pieces."""
    count = total.nonpositive
    if count:
        raise ValueError(
            f"`log_scale` needs positive data, but `{fields.x}` has {count} "
            f"value{'s' * (count != 1)} <= 0"
        )


def grouped(
    total: Census, code_of: dict[Any, int], n_codes: int
) -> _density.ClassStats:
    """Statistics per class number: each label's merged into its class's
    (several labels may share one, e.g. those a plot leaves out)."""
    stats = _density.ClassStats.empty(n_codes)
    for k, label in enumerate(total.labels or ()):
        code = code_of.get(label)
        if code is not None:
            one = _taken(total.stats, np.array([k], np.intp))
            stats = stats.merge(
                _scattered(one, np.array([code], np.intp), n_codes)
            )
    return stats


def no_data(fields: Fields) -> ValueError:
    return ValueError(f"`{fields.x}` has no observations")


def _settle(total, fields, settings):
    """The classes (default order), their statistics and the plan."""
    refuse_log_of_nonpositive(total, fields)
    if total.stats is None or not int(np.sum(total.stats.count)):
        raise no_data(fields)
    if total.labels is None:
        return None, total.stats, Layout(_plan(total.stats, settings), None)
    names = default_order(total.labels)
    code_of = {label: k for k, label in enumerate(names)}
    stats = grouped(total, code_of, len(names))
    return names, stats, Layout(_plan(stats, settings), code_of)


def _plan(stats, settings):
    bandwidth = _density.bandwidths(
        stats, settings.bw_method, settings.bw_adjust
    )
    common = None
    if settings.common_grid:
        common = float(
            _density.bandwidths(
                stats.pooled(), settings.bw_method, settings.bw_adjust
            )[0]
        )
    return _density.plan(
        stats,
        bandwidth,
        cut=settings.cut,
        clip=settings.clip,
        gridsize=settings.gridsize,
        common_grid=settings.common_grid,
        common_bandwidth=common,
    )


def estimate(passes: Any, fields: Fields, settings: Settings) -> Estimate:
    """Both passes of `passes` (`DatasetPasses`, `lumivex._dask` ones) and
    the one evaluation: the in-memory estimate of the same sample."""
    refuse_unstreamable(settings)
    total = passes.census(fields)
    names, stats, layout = _settle(total, fields, settings)
    summed = passes.moments(fields, layout)
    densities = _density.evaluate(
        layout.plan, summed, stats, cumulative=settings.cumulative
    )
    return Estimate(layout.plan, densities, stats, names, total.rows)


# --------------------------------------------------------------------------
# Pass 2: the moments


def moments(
    part: Piece, layout: Layout, threads: Optional[int] = None
) -> NDArray[np.float64]:
    """The pass-2 partial of one piece on the fixed plan."""
    total = layout.plan.new_moments()
    x, weights, codes = part.x, part.weights, None
    if layout.code_of is not None:
        codes = _codes(part, layout.code_of)
        keep = codes >= 0
        if not keep.all():
            x, codes = x[keep], codes[keep]
            weights = None if weights is None else weights[keep]
    if len(x):
        _density.accumulate(
            layout.plan, total, x, weights, codes, threads=threads
        )
    return total


def _codes(part, code_of):
    """Class numbers of the piece's rows; -1 for labels left out."""
    lookup = np.array(
        [code_of.get(label, -1) for label in part.labels] + [-1], np.int32
    )
    return lookup[part.indices]


# --------------------------------------------------------------------------
# Files: a pyarrow dataset read in record batches


class Progress:
    """Told of each batch read; the default says nothing."""

    def start(self, pass_number: int, total_rows: Optional[int]) -> None:
        """A pass begins (1 or 2); the row count when known."""

    def advance(self, rows: int) -> None:
        """`rows` more rows were read."""

    def finish(self) -> None:
        """The passes are over."""


@dataclasses.dataclass(frozen=True)
class FileSource:
    """Files of one format, as a picklable description of their dataset.

    ``csv`` holds pyarrow's CSV parse options as keywords (e.g.
    ``delimiter``); ``encoding`` is the text encoding of CSV files.
    """

    paths: tuple[str, ...]
    format: str  # "parquet" or "csv"
    csv: tuple[tuple[str, Any], ...] = ()
    encoding: Optional[str] = None

    def dataset(self, fields: Optional[Fields] = None) -> Any:
        import pyarrow.dataset as ds

        return ds.dataset(list(self.paths), format=self._format(fields))

    def _format(self, fields):
        import pyarrow.dataset as ds

        if self.format == "parquet":
            return ds.ParquetFileFormat()
        pa = _pyarrow()
        import pyarrow.csv

        types = {}
        if fields is not None:
            # Fixed types, so that a later block or file cannot be guessed
            # differently from the first.
            types = {c: pa.float64() for c in (fields.x, fields.weights) if c}
            if fields.hue is not None:
                types[fields.hue] = pa.string()
        read: dict[str, Any] = {"block_size": 1 << 22}
        if self.encoding is not None:
            read["encoding"] = self.encoding
        return ds.CsvFileFormat(
            parse_options=pyarrow.csv.ParseOptions(**dict(self.csv)),
            convert_options=pyarrow.csv.ConvertOptions(
                column_types=types, strings_can_be_null=True
            ),
            read_options=pyarrow.csv.ReadOptions(**read),
        )


def file_source(
    source: Any, *, csv: Optional[dict[str, Any]] = None,
    encoding: Optional[str] = None,
) -> FileSource:
    """Resolve a path, a list of paths, a directory or a glob to files.

    Raises
    ------
    FileNotFoundError
        For a path or glob that names no file.
    ValueError
        For files of an unknown or mixed format.
    """
    paths = _expand(source)
    formats = {path: _format_of(path) for path in paths}
    kinds = set(formats.values())
    if len(kinds) > 1:
        parquet = next(p for p, f in formats.items() if f == "parquet")
        other = next(p for p, f in formats.items() if f == "csv")
        raise ValueError(
            f"data: files of two formats, e.g. {parquet!r} (Parquet) and "
            f"{other!r} (CSV); give files of one format"
        )
    options = tuple(sorted((csv or {}).items()))
    return FileSource(tuple(paths), kinds.pop(), options, encoding)


def is_path_source(data: object) -> bool:
    """True for what `file_source` resolves: a path or a list of paths."""
    if isinstance(data, (str, os.PathLike)):
        return True
    return (
        isinstance(data, (list, tuple))
        and len(data) > 0
        and all(isinstance(item, (str, os.PathLike)) for item in data)
    )


def _expand(source):
    items = [source] if isinstance(source, (str, os.PathLike)) else source
    paths = []
    for item in items:
        text = os.fspath(item)
        if os.path.isdir(text):
            found = sorted(
                str(path) for path in Path(text).rglob("*")
                if path.is_file() and not _hidden(path.relative_to(text))
            )
            if not found:
                raise FileNotFoundError(f"data: no files in {text!r}")
            paths.extend(found)
        elif os.path.exists(text):
            paths.append(text)
        elif glob.has_magic(text):
            found = sorted(p for p in glob.glob(text, recursive=True)
                           if os.path.isfile(p))
            if not found:
                raise FileNotFoundError(f"data: no file matches {text!r}")
            paths.extend(found)
        else:
            raise FileNotFoundError(f"data: no such file {text!r}")
    return paths


def _hidden(relative):
    # As pyarrow's dataset discovery: names starting with . or _ are
    # metadata or in-progress files.
    return any(part.startswith((".", "_")) for part in relative.parts)


def _format_of(path):
    name = path.lower()
    for suffix in COMPRESSED_SUFFIXES:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    if name.endswith(PARQUET_SUFFIXES):
        return "parquet"
    if name.endswith(CSV_SUFFIXES):
        return "csv"
    raise ValueError(
        f"data: {path!r} is neither Parquet (.parquet, .pq) nor CSV (.csv, "
        ".tsv, .txt, optionally compressed)"
    )


def check_schema(schema: Any, fields: Fields, where: str) -> None:
    """Raise for an unknown column (listing the columns) or a non-numeric
    x or weights column, naming the file."""
    pa = _pyarrow()
    for column in fields.columns:
        if schema.get_field_index(column) < 0:
            raise ValueError(
                f"{where}: no column {column!r}; the columns are "
                f"{', '.join(map(repr, schema.names))}"
            )
    if fields.hue is not None:
        try:
            check_labels_type(pa, schema.field(fields.hue).type, fields.hue)
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}") from None
    for numeric in (fields.x, fields.weights):
        if numeric is not None:
            try:
                check_numeric(pa, schema.field(numeric).type, numeric)
            except ValueError as exc:
                raise ValueError(f"{where}: {exc}") from None


def fragment_batches(
    fragment: Any, fields: Fields, batch_rows: int = BATCH_ROWS
) -> Iterator[Any]:
    """Record batches of one file, only the named columns; errors name it."""
    pa = _pyarrow()
    where = getattr(fragment, "path", "a fragment")
    try:
        check_schema(fragment.physical_schema, fields, where)
        for part in _bounded_parts(fragment):
            yield from part.to_batches(
                columns=fields.columns,
                batch_size=batch_rows,
                batch_readahead=1,
                fragment_readahead=1,
                fragment_scan_options=_scan_options(part),
                memory_pool=_read_pool(pa),
            )
    except (pa.ArrowException, OSError) as exc:
        raise ValueError(f"cannot read {where}: {_reason(exc)}") from None


def _read_pool(pa):
    """The allocator of the batches read: jemalloc (else the C library's)
    hands back what the reading threads allocated and this one freed; the
    default pool kept it (600 MB resident at 2 * 10^7 rows, where 40 MB
    were ever live)."""
    try:
        return pa.jemalloc_memory_pool()
    except NotImplementedError:  # a build without it
        return pa.system_memory_pool()


def _bounded_parts(fragment):
    """A Parquet file row group by row group: its scanner decodes ahead of
    a slow reader without bound within one fragment."""
    import pyarrow.dataset as ds

    if isinstance(fragment, ds.ParquetFileFragment):
        return fragment.split_by_row_group()
    return [fragment]


def _scan_options(fragment):
    import pyarrow.dataset as ds

    if isinstance(fragment, ds.ParquetFileFragment):
        # Buffering ahead reads whole column chunks at once: memory of the
        # file, not of a batch.
        return ds.ParquetFragmentScanOptions(pre_buffer=False)
    return None


def _reason(exc):
    return str(exc).strip().splitlines()[0] if str(exc).strip() else (
        type(exc).__name__
    )


def batch_piece(batch: Any, fields: Fields) -> Piece:
    """The usable rows of one record batch."""
    column = batch.column
    hue = None if fields.hue is None else column(fields.hue)
    weights = None if fields.weights is None else column(fields.weights)
    return piece(column(fields.x), hue, weights, fields)


def as_dataset(data: Any, fields: Fields) -> Any:
    """A pyarrow Dataset given, or the files a path source names."""
    import pyarrow.dataset as ds

    if isinstance(data, ds.Dataset):
        return data
    return file_source(data).dataset(fields)


class DatasetPasses:
    """The two passes over a pyarrow Dataset's record batches, in this
    process, file after file."""

    def __init__(
        self,
        dataset: Any,
        *,
        batch_rows: int = BATCH_ROWS,
        progress: Optional[Progress] = None,
        threads: Optional[int] = None,
    ) -> None:
        self.dataset = dataset
        self.batch_rows = batch_rows
        self.progress = progress or Progress()
        self.threads = threads
        self._fragments = list(dataset.get_fragments())
        self._rows = _known_rows(dataset, self._fragments)

    def census(self, fields: Fields) -> Census:
        check_schema(self.dataset.schema, fields, "data")
        total = Census.empty(fields.hue is not None)
        for part in self._pieces(1, fields):
            total = total.merge(census(part, self.threads))
        return total

    def moments(self, fields: Fields, layout: Layout) -> NDArray[np.float64]:
        summed = layout.plan.new_moments()
        for part in self._pieces(2, fields):
            summed += moments(part, layout, self.threads)
        self.progress.finish()
        return summed

    def _pieces(self, pass_number, fields):
        self.progress.start(pass_number, self._rows)
        for part in dataset_pieces(self._fragments, fields, self.batch_rows):
            self.progress.advance(part.rows)
            yield part


def dataset_pieces(
    fragments: Any, fields: Fields, batch_rows: int = BATCH_ROWS
) -> Iterator[Piece]:
    """The usable rows of each record batch of the fragments, in order; the
    batches are read ahead by a thread, the rows made usable here."""

    def batches():
        for fragment in fragments:
            yield from fragment_batches(fragment, fields, batch_rows)

    for batch in prefetched(batches()):
        yield batch_piece(batch, fields)


# Batches read ahead of the one being estimated: reading overlaps the
# kernel's work (both release the interpreter lock) for two more batches'
# memory.
READ_AHEAD = 2
_DONE = object()


def prefetched(
    pieces: Iterator[Any], depth: int = READ_AHEAD
) -> Iterator[Any]:
    """`pieces`, produced by a thread of their own up to `depth` ahead;
    the producer's exception is raised here, in order."""
    slots: queue.Queue = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def produce():
        try:
            for part in pieces:
                if stop.is_set():
                    return
                slots.put((part, None))
        except BaseException as exc:  # handed to the consumer
            slots.put((None, exc))
            return
        slots.put((_DONE, None))

    reader = threading.Thread(target=produce, name="lumivex-read",
                              daemon=True)
    reader.start()
    try:
        while True:
            part, error = slots.get()
            if error is not None:
                raise error
            if part is _DONE:
                return
            yield part
    finally:
        stop.set()
        while reader.is_alive():  # unblock a producer waiting on a slot
            try:
                slots.get(timeout=0.05)
            except queue.Empty:
                pass
        reader.join()


def estimate_dataset(
    dataset: Any, fields: Fields, settings: Settings, **options: Any
) -> Estimate:
    """Both passes over a pyarrow Dataset's record batches, one process."""
    return estimate(DatasetPasses(dataset, **options), fields, settings)


def _known_rows(dataset, fragments):
    """The row count where the files' metadata hold it (Parquet)."""
    import pyarrow.dataset as ds

    if not isinstance(getattr(dataset, "format", None), ds.ParquetFileFormat):
        return None
    try:
        return sum(fragment.count_rows() for fragment in fragments)
    except (OSError, _pyarrow().ArrowException):
        return None  # the pass itself reports the unreadable file


def estimate_files(
    source: Any,
    fields: Fields,
    settings: Settings,
    **options: Any,
) -> Estimate:
    """`estimate_dataset` on a Dataset, a path, a list of paths or a glob."""
    return estimate_dataset(as_dataset(source, fields), fields, settings,
                            **options)

