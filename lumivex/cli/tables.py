"""Reading tables: the columns a plot needs, from a CSV file (its separator
guessed, its errors located at their line), a Parquet file, or standard
input; and the sample data the demo plots.

Files are read with pyarrow (the ``cli`` extra); the sample is read with the
standard library, so the demo needs nothing beyond the package.
"""

from __future__ import annotations

import codecs
import contextlib
import csv
import io
import itertools
import os
import re
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Optional

import numpy as np
from numpy.typing import NDArray

from lumivex import _stream
from lumivex import data as sample_data

from .messages import (
    CliError,
    PathLike,
    is_standard_stream,
    quoted,
    shown,
    source_name,
)

__all__ = ["Columns", "read_columns", "read_iris", "stem"]

# Separators tried when --sep is not given.
SEPARATORS = ",;\t"
# Decompressed by pyarrow; .xz by the standard library, which pyarrow lacks.
ARROW_CODECS = _stream.COMPRESSION_CODECS
# Enough of the file to hold its header and the lines the separator is
# guessed from.
SAMPLE_BYTES = 1 << 16
# The longest header line read.
HEADER_BYTES = 1 << 26
SAMPLE_LINES = 50
NUMBER = re.compile(
    r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)",
    re.IGNORECASE,
)
# Names of a header that a message shows.
COLUMNS_SHOWN = 20


class Columns:
    """The columns a plot needs, as read from a file.

    Attributes
    ----------
    values : numpy.ndarray
        float64, NaN where a cell is missing or its row has no label.
    codes : numpy.ndarray or None
        One class number per row, numbering `names` in order.
    names : list of str
        The classes, sorted.
    weights : numpy.ndarray or None
        float64 weight of each row, NaN where missing.
    """

    def __init__(
        self,
        values: NDArray[np.float64],
        codes: Optional[NDArray[np.integer]] = None,
        names: Sequence[str] = (),
        weights: Optional[NDArray[np.float64]] = None,
    ) -> None:
        self.values = values
        self.codes = codes
        self.names = list(names)
        self.weights = weights


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.csv
    except ImportError:
        raise CliError(
            f"reading files needs pyarrow: {_stream.INSTALL_HINT}"
        ) from None
    return pyarrow


def read_columns(
    path: PathLike,
    column: str,
    label: Optional[str] = None,
    *,
    sep: Optional[str] = None,
    encoding: Optional[str] = None,
    weights: Optional[str] = None,
) -> Columns:
    """Read a numeric column, and optionally label and weight columns.

    Parameters
    ----------
    path : str or os.PathLike
        A CSV file (compressed by suffix: ``.gz``, ``.bz2``, ``.xz``,
        ``.zst``, ``.lz4``), a Parquet file (``.parquet``, ``.pq``), or
        ``-`` for CSV on standard input.
    column : str
        The numeric column.
    label : str, optional
        A column of class labels.
    sep : str, optional
        The CSV field separator; guessed among ``,`` ``;`` and tab when
        not given.
    encoding : str, optional
        The CSV text encoding; UTF-8 (a byte order mark allowed) when not
        given.
    weights : str, optional
        A numeric column of weights.

    Returns
    -------
    Columns
        The values, the class of each row when ``label`` is given, and the
        weights when ``weights`` is.

    Raises
    ------
    CliError
        If pyarrow is missing, the file cannot be read, is malformed (with
        the line), lacks a column, or the column holds something other than
        numbers and missing cells.
    """
    pa = _pyarrow()
    name = source_name(path)
    wanted = [column] if label is None else [column, label]
    if label is not None and label == column:
        raise CliError("--label must name a column other than --column")
    if weights is not None:
        if weights in wanted:
            raise CliError(
                "--weights must name a column other than --column and "
                "--label"
            )
        wanted.append(weights)
    from_file = not is_standard_stream(path)
    if from_file:
        _check_readable(path)
    if from_file and _suffix(path) in _stream.PARQUET_SUFFIXES:
        table = _read_parquet(pa, path, name, wanted, label)
    else:
        table = _read_csv(
            pa, path, name, wanted, sep, encoding or "utf-8", label
        )
    columns = _to_columns(pa, table, name, column, label, weights)
    del table
    # The table's buffers are numpy arrays now; hand pyarrow's freed memory
    # back before the plot needs its own.
    pa.default_memory_pool().release_unused()
    return columns


def stem(path: PathLike) -> str:
    """The file's name without its table and compression suffixes, the
    stem of the output's default name; ``stdin`` for standard input."""
    if is_standard_stream(path):
        return "stdin"
    name = Path(path).name
    for suffix in list(ARROW_CODECS) + [".xz"]:
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
    return Path(name).stem


def _suffix(path):
    return Path(path).suffix.lower()


def _check_readable(path):
    try:
        os.stat(path)
    except FileNotFoundError:
        raise CliError(f"no such file: {shown(path)}") from None
    except OSError as exc:
        raise CliError(
            f"cannot read {shown(path)}: {exc.strerror or exc}"
        ) from None
    if os.path.isdir(path):
        raise CliError(f"{shown(path)} is a directory, not a file")


def _open_binary(path, stdin_bytes):
    """The file's bytes, decompressed, as a binary file object."""
    if is_standard_stream(path):
        return io.BytesIO(stdin_bytes)
    suffix = _suffix(path)
    try:
        if suffix == ".xz":
            import lzma

            return lzma.open(path)
        raw = open(path, "rb")
    except OSError as exc:
        raise CliError(
            f"cannot read {shown(path)}: {exc.strerror or exc}"
        ) from None
    codec = ARROW_CODECS.get(suffix)
    if codec is None:
        return raw
    import pyarrow

    return pyarrow.CompressedInputStream(pyarrow.PythonFile(raw, "r"), codec)


def _read_csv(pa, path, name, wanted, sep, encoding, label=None):
    _check_encoding(encoding)
    # Standard input can be read once only: keep it for the error report.
    stdin_bytes = _read_stdin() if is_standard_stream(path) else None

    def source():
        return _open_binary(path, stdin_bytes)

    sample = _sample_text(source, name, encoding)
    if sep is None:
        sep = _detect_separator(sample)
    header = _header(sample, sep, name)
    for column in wanted:
        _column_index(header, column, name)
    try:
        with source() as stream:
            counted = _QuoteCounter(stream)
            table = pa.csv.read_csv(
                counted,
                # One thread holds one block at a time: about a third of
                # the memory of the threaded reader, and still several times
                # faster than the plot's other work needs.
                read_options=pa.csv.ReadOptions(
                    encoding=_arrow_encoding(encoding), use_threads=False
                ),
                parse_options=pa.csv.ParseOptions(
                    delimiter=sep, newlines_in_values=True
                ),
                convert_options=_convert_options(pa, wanted, label),
            )
    except (pa.ArrowInvalid, UnicodeError, OSError, EOFError) as exc:
        numeric = [c for c in wanted if c != label]
        raise _csv_problem(
            source, name, encoding, sep, header, numeric, exc
        ) from None
    if counted.quotes % 2:
        # pyarrow ends a quoted field left open at the end of the file,
        # swallowing every line after its quote; a quote inside an unquoted
        # field, which it keeps as text, is the harmless way to get here.
        found = _find_problem(source, name, encoding, sep, header, wanted[0])
        if found is not None:
            raise found
    row = _first_infinite(table.column(wanted[0]))
    if row is not None:
        raise _not_finite(source, name, encoding, sep, wanted[0], header, row)
    return table


def _read_stdin():
    if sys.stdin is None:
        raise CliError("standard input is closed: nothing to read")
    try:
        return sys.stdin.buffer.read()
    except (OSError, ValueError) as exc:  # closed, or not readable
        raise CliError(f"cannot read standard input: {_reason(exc)}") from None


def _first_infinite(values):
    """The row of the first infinite value (or number beyond float64)."""
    import pyarrow.compute as compute

    row = compute.index(compute.is_inf(values), True).as_py()
    return None if row < 0 else row


def _not_finite(source, name, encoding, sep, column, header, row):
    """The CliError naming the line and cell of data row `row`."""
    index = header.index(column)
    with source() as stream, _any_field_size():
        text = io.TextIOWrapper(
            stream, encoding=_bom_aware(encoding), newline=""
        )
        records = _records_with_lines(csv.reader(text, delimiter=sep))
        try:
            next(records)  # the header
            for line, record in itertools.islice(records, row, row + 1):
                return CliError(
                    f"column {quoted(column)} of {name}, line {line}: "
                    f"{quoted(record[index])} is not a finite number"
                )
        except _BadQuote:
            pass  # pyarrow read it: fall back to the row number
    return CliError(
        f"column {quoted(column)} of {name}, row {row + 1}: "
        "not a finite number"
    )


class _QuoteCounter:
    """A binary reader that counts the quote characters passing through."""

    def __init__(self, stream):
        self._stream = stream
        self.quotes = 0
        self.closed = False

    def read(self, size=-1):
        data = self._stream.read(size)
        self.quotes += data.count(b'"')
        return data

    def readable(self):
        return True

    def seekable(self):
        return False

    def writable(self):
        return False

    def close(self):
        self.closed = True


def _check_encoding(encoding):
    try:
        info = codecs.lookup(encoding)
    except LookupError:
        raise CliError(f"unknown encoding {shown(encoding)!r}") from None
    # base64, rot13, zlib and their kind turn bytes into bytes (or text
    # into text): no way to read a CSV file.
    if not getattr(info, "_is_text_encoding", True):
        raise CliError(
            f"{shown(encoding)!r} is not a text encoding; name one such as "
            "utf-8, latin-1 or cp1252"
        )


def _arrow_encoding(encoding):
    # pyarrow reads UTF-8 itself (a byte order mark included) and passes
    # any other encoding through Python's codecs.
    return "utf8" if codecs.lookup(encoding).name == "utf-8" else encoding


def _convert_options(pa, wanted, label=None):
    types = {name: pa.float64() for name in wanted if name != label}
    if label is not None:
        types[label] = pa.dictionary(pa.int32(), pa.string())
    return pa.csv.ConvertOptions(
        include_columns=wanted,
        column_types=types,
        # An empty or NA label is a missing label, as an empty value is.
        strings_can_be_null=True,
    )


def _sample_text(source, name, encoding):
    try:
        with source() as stream:
            head, ended = _head(stream)
    except (OSError, EOFError) as exc:
        raise CliError(f"cannot read {name}: {_reason(exc)}") from None
    decoder = codecs.getincrementaldecoder(_bom_aware(encoding))()
    try:
        # A multi-byte character may be cut at the sample's end.
        text = decoder.decode(head, final=ended)
    except UnicodeError:
        raise CliError(_not_text(name, encoding)) from None
    if not text.strip():
        raise CliError(
            f"{name} is empty: expected a header line naming the columns"
        )
    return text


def _head(stream):
    """The file's first bytes, at least its whole first line; and whether
    they are all of it."""
    head = stream.read(SAMPLE_BYTES)
    ended = len(head) < SAMPLE_BYTES
    while not ended and not re.search(b"[\r\n]", head):
        if len(head) >= HEADER_BYTES:
            raise CliError(
                f"the header line is longer than {HEADER_BYTES >> 20} MiB"
            )
        more = stream.read(len(head))
        ended = len(more) < len(head)
        head += more
    return head, ended


@contextlib.contextmanager
def _any_field_size():
    """Let the csv module read cells of any size, as pyarrow does."""
    limit = csv.field_size_limit()
    csv.field_size_limit(sys.maxsize)
    try:
        yield
    finally:
        csv.field_size_limit(limit)


def _bom_aware(encoding):
    return "utf-8-sig" if codecs.lookup(encoding).name == "utf-8" else encoding


def _not_text(name, encoding):
    if codecs.lookup(encoding).name == "utf-8":
        return f"{name} is not UTF-8 text; name its encoding with --encoding"
    return f"{name} is not {encoding} text"


def _detect_separator(sample):
    lines = sample.splitlines()[:SAMPLE_LINES]
    try:
        return csv.Sniffer().sniff("\n".join(lines), SEPARATORS).delimiter
    except csv.Error:
        # One column, or no separator the lines agree on: the header tells.
        header = next((line for line in lines if line.strip()), "")
        counts = [(header.count(s), s) for s in SEPARATORS]
        count, sep = max(counts)
        return sep if count else ","


def _header(sample, sep, name):
    try:
        # Any line end pyarrow takes: \n, \r\n or \r.
        text = io.StringIO(sample, newline="")
        with _any_field_size():
            for record in csv.reader(text, delimiter=sep):
                if record:
                    return record
    except csv.Error as exc:
        raise CliError(f"{name}, line 1: {exc}") from None
    raise CliError(
        f"{name} is empty: expected a header line naming the columns"
    )


def _column_index(header, column, name):
    try:
        return header.index(column)
    except ValueError:
        listed = ", ".join(quoted(h) for h in header[:COLUMNS_SHOWN])
        if len(header) > COLUMNS_SHOWN:
            listed += f", ... ({len(header)} in all)"
        raise CliError(
            f"{name} has no column {quoted(column)}; its columns are: "
            f"{listed}"
        ) from None


def _reason(exc):
    return getattr(exc, "strerror", None) or str(exc).splitlines()[0]


def _csv_problem(source, name, encoding, sep, header, columns, exc):
    """The first malformed line, found again with the standard csv module.

    pyarrow's messages give no line (or a record number when reading in
    one thread), so the file is read again, record by record, up to the
    first problem; this only happens on the way to an error.
    """
    if isinstance(exc, UnicodeError):
        return CliError(_not_text(name, encoding))
    if isinstance(exc, (OSError, EOFError)):
        return CliError(f"cannot read {name}: {_reason(exc)}")
    for column in columns:
        found = _find_problem(source, name, encoding, sep, header, column)
        if found is not None:
            return found
    return CliError(f"{name}: malformed CSV: {_reason(exc)}")


def _find_problem(source, name, encoding, sep, header, column):
    """The CliError for the file's first problem, or None if none is found."""
    try:
        with source() as stream, _any_field_size():
            text = io.TextIOWrapper(
                stream, encoding=_bom_aware(encoding), newline=""
            )
            return _first_problem(text, sep, header, column, name)
    except UnicodeError:
        return CliError(_not_text(name, encoding))
    except (OSError, EOFError) as err:
        return CliError(f"cannot read {name}: {_reason(err)}")


def _first_problem(text, sep, header, column, name):
    """The CliError for the first bad record of `text`, or None.

    A cell that is not a number is reported at its line once the column is
    known to hold numbers at all; otherwise the column has none.
    """
    index = header.index(column)
    missing = frozenset(_pyarrow().csv.ConvertOptions().null_values)
    reader = csv.reader(text, delimiter=sep, strict=True)
    records = _records_with_lines(reader)
    not_a_number = None
    seen_number = False
    try:
        next(records, None)  # the header
        for line, record in records:
            if len(record) != len(header):
                return CliError(
                    f"{name}, line {line}: {_fields(len(record))} where the "
                    f"header has {len(header)}"
                )
            cell = record[index]
            if cell in missing:
                continue
            if NUMBER.fullmatch(cell):
                seen_number = True
            elif not_a_number is None:
                not_a_number = CliError(
                    f"column {quoted(column)} of {name}, line {line}: "
                    f"{quoted(cell)} is not a number"
                )
            if not_a_number is not None and seen_number:
                return not_a_number
    except _BadQuote as bad:
        return CliError(f"{name}, line {bad.line}: {bad.reason}")
    if not_a_number is not None:
        return CliError(
            f"column {quoted(column)} of {name} has no numbers"
        )
    return None


class _BadQuote(Exception):
    def __init__(self, line, reason):
        super().__init__(reason)
        self.line = line
        self.reason = reason


def _records_with_lines(reader):
    """(first line, record) of each record that is not a blank line."""
    start = 1
    while True:
        try:
            record = next(reader)
        except StopIteration:
            return
        except csv.Error as exc:
            reason = str(exc)
            if "unexpected end of data" in reason:
                reason = "a quoted field is not closed"
            raise _BadQuote(start, reason) from None
        line, start = start, reader.line_num + 1
        if record:
            yield line, record


def _fields(count):
    return f"{count} field{'s' * (count != 1)}"


def _read_parquet(pa, path, name, wanted, label=None):
    try:
        import pyarrow.parquet as pq

        with open(path, "rb") as handle:
            schema = pq.read_schema(handle)
            for column in wanted:
                _column_index(schema.names, column, name)
            handle.seek(0)
            table = pq.read_table(handle, columns=wanted)
    except (pa.ArrowException, OSError) as exc:
        raise CliError(f"cannot read {name}: {_reason(exc)}") from None
    values = _parquet_values(pa, table.column(wanted[0]), wanted[0], name)
    row = _first_infinite(values)
    if row is not None:
        raise CliError(
            f"column {quoted(wanted[0])} of {name}, row {row + 1}: "
            f"{values[row].as_py()} is not a finite number"
        )
    arrays = [values]
    for column in wanted[1:]:
        if column == label:
            arrays.append(
                _parquet_labels(pa, table.column(column), column, name)
            )
        else:
            arrays.append(
                _parquet_values(pa, table.column(column), column, name)
            )
    return pa.table(arrays, names=wanted)


def _parquet_values(pa, column, title, name):
    """The column as float64; integers only where float64 holds them."""
    kind = column.type
    try:
        return column.cast(pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        pass
    if pa.types.is_integer(kind):
        import pyarrow.compute as compute

        magnitude = compute.abs(column.cast(pa.float64(), safe=False))
        row = compute.index(compute.greater(magnitude, 2.0**53), True)
        row = max(row.as_py(), 0)
        raise CliError(
            f"column {quoted(title)} of {name}, row {row + 1}: "
            f"{column[row].as_py()} ({kind}) is beyond 2**53, where float64 "
            "cannot hold every integer exactly; convert the column to "
            "float first if nearby values may be merged"
        )
    raise CliError(
        f"column {quoted(title)} of {name} holds {kind}, not numbers"
    )


def _parquet_labels(pa, column, title, name):
    """The labels as dictionary-encoded text."""
    try:
        return column.cast(pa.string()).dictionary_encode()
    except pa.ArrowInvalid:  # bytes that are not UTF-8
        raise CliError(
            f"column {quoted(title)} of {name} holds {column.type} that "
            "is not UTF-8 text"
        ) from None
    except pa.ArrowNotImplementedError:  # lists, structs, maps
        raise CliError(
            f"column {quoted(title)} of {name} holds {column.type}: "
            "labels must be text, numbers, dates or booleans"
        ) from None


def _to_columns(pa, table, name, column, label, weights=None):
    values_arrow = table.column(column)
    if values_arrow.null_count == len(values_arrow) and len(values_arrow):
        raise CliError(
            f"column {quoted(column)} of {name} has no numbers"
        )
    values = values_arrow.to_numpy()  # missing cells become NaN
    weight_values = None
    if weights is not None:
        weight_values = table.column(weights).to_numpy()
    if label is None:
        return Columns(values, weights=weight_values)
    codes, names = _class_codes(pa, table.column(label))
    # A row without a label has no class to join: its value goes too, as
    # kdeplot drops a missing value.
    values = np.where(codes < 0, np.nan, values)
    return Columns(values, codes, names, weight_values)


def _class_codes(pa, labels):
    """Class numbers in the sorted order of the class names (-1: missing)."""
    labels = labels.unify_dictionaries()
    if labels.num_chunks == 0:
        return np.empty(0, np.int32), []
    names = labels.chunk(0).dictionary.to_pylist()
    indices = pa.chunked_array(
        [chunk.indices for chunk in labels.chunks], pa.int32()
    )
    import pyarrow.compute as compute

    indices = compute.fill_null(indices, -1).to_numpy()
    order = sorted(range(len(names)), key=names.__getitem__)
    rank = np.empty(len(names) + 1, _code_type(len(names)))
    rank[order] = np.arange(len(names))
    rank[-1] = -1  # index -1 (missing) picks the last entry
    return rank[indices], [names[i] for i in order]


def _code_type(count):
    return np.int16 if count < 2**15 else np.int32


def read_iris() -> Columns:
    """The sample's petal lengths by species (small and well-formed)."""
    with sample_data.IRIS.open(newline="", encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    names = sorted({row["species"] for row in rows})
    codes = np.array([names.index(row["species"]) for row in rows], np.int16)
    values = np.array([float(row["petal_length"]) for row in rows])
    return Columns(values, codes, names)
