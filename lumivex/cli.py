"""Command line: density plots of table columns without writing Python.

``lumivex kde FILE.csv --column NAME`` (or ``python -m lumivex ...``) writes
an HTML page (or the chart options as JSON) and prints where; ``lumivex demo``
does the same for the sample iris data that ships with the package.

Files are read with pyarrow (the ``cli`` extra); the demo reads its own small
sample with the standard library, so it needs nothing beyond the package.
"""

from __future__ import annotations

import argparse
import codecs
import csv
import io
import itertools
import os
import re
import sys
import tempfile
import warnings
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import NDArray

from lumivex import __version__, _cli_density
from lumivex import data as sample_data
from lumivex.plot.result import Figure

PathLike = Union[str, "os.PathLike[str]"]

__all__ = [
    "CliError",
    "Columns",
    "read_columns",
    "plot",
    "kde",
    "demo",
    "write_atomically",
    "shown",
    "build_parser",
    "main",
]

OUTPUT_SUFFIXES = (".html", ".json", ".svg", ".png")
# Separators tried when --sep is not given.
SEPARATORS = ",;\t"
# Decompressed by pyarrow; .xz by the standard library, which pyarrow lacks.
ARROW_CODECS = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd", ".lz4": "lz4"}
PARQUET_SUFFIXES = (".parquet", ".pq")
# Enough of the file to hold its header and the lines the separator is
# guessed from.
SAMPLE_BYTES = 1 << 16
SAMPLE_LINES = 50
NUMBER = re.compile(
    r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)",
    re.IGNORECASE,
)
NO_CURVE_SHOWN = 5
INSTALL_HINT = "pip install 'lumivex[cli]'"


class CliError(Exception):
    """A problem with the command's input, reported as one line."""


# --------------------------------------------------------------------------
# Names shown to the user


def shown(name: object) -> str:
    """Return a file name or argument as printable text.

    Bytes that are not UTF-8 (kept by the interpreter as lone surrogates)
    become ``\\xNN`` escapes, so messages, titles and pages can always be
    written.
    """
    return os.fsencode(str(name)).decode("utf-8", "backslashreplace")


def _say(stream, text):
    try:
        print(text, file=stream)
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "ascii"
        print(
            text.encode(encoding, "backslashreplace").decode(encoding),
            file=stream,
        )


# --------------------------------------------------------------------------
# Reading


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
            f"reading files needs pyarrow: {INSTALL_HINT}"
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
    name = "standard input" if str(path) == "-" else shown(Path(path).name)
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
    if str(path) != "-":
        _check_readable(path)
    if str(path) != "-" and _suffix(path) in PARQUET_SUFFIXES:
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
    if str(path) == "-":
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
    stdin_bytes = sys.stdin.buffer.read() if str(path) == "-" else None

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
    except (pa.ArrowInvalid, UnicodeDecodeError, OSError, EOFError) as exc:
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


def _first_infinite(values):
    """The row of the first infinite value (or number beyond float64)."""
    import pyarrow.compute as compute

    row = compute.index(compute.is_inf(values), True).as_py()
    return None if row < 0 else row


def _not_finite(source, name, encoding, sep, column, header, row):
    """The CliError naming the line and cell of data row `row`."""
    index = header.index(column)
    with source() as stream:
        text = io.TextIOWrapper(
            stream, encoding=_bom_aware(encoding), newline=""
        )
        records = _records_with_lines(csv.reader(text, delimiter=sep))
        next(records)  # the header
        for line, record in itertools.islice(records, row, row + 1):
            return CliError(
                f"column {_quoted(column)} of {name}, line {line}: "
                f"{_quoted(record[index])} is not a finite number"
            )
    return CliError(
        f"column {_quoted(column)} of {name}, row {row + 1}: "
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
        codecs.lookup(encoding)
    except LookupError:
        raise CliError(f"unknown encoding {shown(encoding)!r}") from None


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
            head = stream.read(SAMPLE_BYTES)
    except (OSError, EOFError) as exc:
        raise CliError(f"cannot read {name}: {_reason(exc)}") from None
    decoder = codecs.getincrementaldecoder(_bom_aware(encoding))()
    try:
        # A multi-byte character may be cut at the sample's end.
        text = decoder.decode(head, final=len(head) < SAMPLE_BYTES)
    except UnicodeDecodeError:
        raise CliError(_not_text(name, encoding)) from None
    if not text.strip():
        raise CliError(
            f"{name} is empty: expected a header line naming the columns"
        )
    return text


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
        for record in csv.reader(io.StringIO(sample), delimiter=sep):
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
        raise CliError(
            f"{name} has no column {_quoted(column)}; its columns are: "
            f"{', '.join(_quoted(h) for h in header)}"
        ) from None


def _quoted(text):
    return f"'{shown(text)}'"


def _reason(exc):
    return getattr(exc, "strerror", None) or str(exc).splitlines()[0]


def _csv_problem(source, name, encoding, sep, header, columns, exc):
    """The first malformed line, found again with the standard csv module.

    pyarrow's messages give no line (or a record number when reading in
    one thread), so the file is read again, record by record, up to the
    first problem; this only happens on the way to an error.
    """
    if isinstance(exc, UnicodeDecodeError):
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
        with source() as stream:
            text = io.TextIOWrapper(
                stream, encoding=_bom_aware(encoding), newline=""
            )
            return _first_problem(text, sep, header, column, name)
    except UnicodeDecodeError:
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
                    f"column {_quoted(column)} of {name}, line {line}: "
                    f"{_quoted(cell)} is not a number"
                )
            if not_a_number is not None and seen_number:
                return not_a_number
    except _BadQuote as bad:
        return CliError(f"{name}, line {bad.line}: {bad.reason}")
    if not_a_number is not None:
        return CliError(
            f"column {_quoted(column)} of {name} has no numbers"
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
    try:
        values = table.column(wanted[0]).cast(pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        raise CliError(
            f"column {_quoted(wanted[0])} of {name} holds "
            f"{table.schema.field(wanted[0]).type}, not numbers"
        ) from None
    row = _first_infinite(values)
    if row is not None:
        raise CliError(
            f"column {_quoted(wanted[0])} of {name}, row {row + 1}: "
            f"{values[row].as_py()} is not a finite number"
        )
    arrays = [values]
    for column in wanted[1:]:
        if column == label:
            arrays.append(
                table.column(column).cast(pa.string()).dictionary_encode()
            )
        else:
            arrays.append(_parquet_numbers(pa, table, column, name))
    return pa.table(arrays, names=wanted)


def _parquet_numbers(pa, table, column, name):
    try:
        return table.column(column).cast(pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        raise CliError(
            f"column {_quoted(column)} of {name} holds "
            f"{table.schema.field(column).type}, not numbers"
        ) from None


def _to_columns(pa, table, name, column, label, weights=None):
    values_arrow = table.column(column)
    if values_arrow.null_count == len(values_arrow) and len(values_arrow):
        raise CliError(
            f"column {_quoted(column)} of {name} has no numbers"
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


def _iris():
    """The sample's petal lengths by species (small and well-formed)."""
    with sample_data.IRIS.open(newline="", encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    names = sorted({row["species"] for row in rows})
    codes = np.array([names.index(row["species"]) for row in rows], np.int16)
    values = np.array([float(row["petal_length"]) for row in rows])
    return Columns(values, codes, names)


# --------------------------------------------------------------------------
# Plotting


def _kde():
    try:
        with warnings.catch_warnings():
            # The extension's imports may warn of scipy's deprecations:
            # news for developers, not for someone plotting a file.
            warnings.simplefilter("ignore", DeprecationWarning)
            from lumivex import _density  # noqa: F401 (the compiled kernel)
            from lumivex._kde_figure import NoCurveError, NoCurveWarning, kde
    except ImportError as exc:
        raise CliError(
            f"the density extension is not built ({exc}); "
            "run `python tools/build.py`"
        ) from None
    return kde, NoCurveError, NoCurveWarning


def plot(
    columns: Columns,
    column: str,
    name: str,
    *,
    label: Optional[str] = None,
    color: Optional[str] = None,
    fill: bool = True,
    common_norm: bool = True,
    **options: Any,
) -> Figure:
    """Plot the columns' density, telling the user what lumivex.kde warns of.

    The classes reach lumivex.kde as small integers rather than as text: a
    text label costs four bytes a character per row, several times the
    values' own size. The series are named after their classes afterwards.

    Parameters
    ----------
    columns : Columns
        The values, classes and weights, as `read_columns` returns them.
    column, name : str
        The value column's and the file's names, for messages.
    label : str, optional
        The label column's name, for messages.
    color, fill, common_norm
        As for lumivex.kde.
    **options
        Further keywords of lumivex.kde (``hue_order`` naming classes).

    Returns
    -------
    lumivex.plot.result.Figure
        The figure, its series named after the classes.

    Raises
    ------
    CliError
        If lumivex.kde refuses the data or options, or no class gets a
        curve.
    """
    kde, no_curve_error, no_curve_warning = _kde()
    hue_order = options.pop("hue_order", None)
    if columns.codes is not None:
        color = None  # main says it applies to a single curve only
        if hue_order is not None:
            options["hue_order"] = _hue_codes(hue_order, columns, label)
    elif hue_order is not None:
        raise CliError("--hue-order orders the classes of --label, but no "
                       "--label was given")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            figure = kde(
                x=columns.values,
                hue=columns.codes,
                weights=columns.weights,
                color=color,
                common_norm=common_norm,
                fill=fill,
                **options,
            )
    except no_curve_error as exc:
        if columns.codes is None:
            raise CliError(
                f"cannot plot column {_quoted(column)} of {name}: "
                f"{_cli_density.flags_named(str(exc))}"
            ) from None
        flat = [columns.names[int(code)] for code in exc.classes]
        _report_flat(flat, len(flat), label)
        raise  # not reached: every class is flat
    except (TypeError, ValueError) as exc:
        raise CliError(
            f"cannot plot column {_quoted(column)} of {name}: "
            f"{_cli_density.flags_named(str(exc))}"
        ) from None
    if columns.codes is not None:
        for series in figure.series:
            series.name_ = columns.names[int(series.name_)]
    for warning in caught:
        # Deprecations speak to developers, not to someone plotting a file;
        # classes without a curve are summed up below.
        if isinstance(warning.message, no_curve_warning):
            flat = [columns.names[int(c)] for c in warning.message.classes]
            _report_flat(flat, len(flat) + len(figure.series), label)
        elif not issubclass(
            warning.category, (DeprecationWarning, PendingDeprecationWarning)
        ):
            _say(sys.stderr, f"lumivex: warning: {warning.message}")
    return figure


def _hue_codes(hue_order, columns, label):
    """The class codes --hue-order names."""
    codes, unknown = _cli_density.class_codes(hue_order, columns.names)
    if not codes:
        raise CliError(
            f"--hue-order names none of the classes of {_quoted(label)}"
        )
    if unknown:
        _say(
            sys.stderr,
            f"lumivex: warning: --hue-order names classes that "
            f"{_quoted(label)} does not have: "
            f"{', '.join(_quoted(n) for n in unknown)}",
        )
    return codes


def _report_flat(flat, total, label):
    first = ", ".join(_quoted(n) for n in flat[:NO_CURVE_SHOWN])
    more = ", ..." if len(flat) > NO_CURVE_SHOWN else ""
    if len(flat) == total:
        raise CliError(
            f"no class of {_quoted(label)} gets a curve: each has a single "
            f"observation or a single distinct value ({first}{more})"
        )
    _say(
        sys.stderr,
        f"lumivex: warning: {len(flat)} of {total} classes of "
        f"{_quoted(label)} get no curve (a single observation or a single "
        f"distinct value): {first}{more}",
    )


# --------------------------------------------------------------------------
# Writing


def write_atomically(target: Path, write: Callable[[Path], object]) -> None:
    """Write a file through a temporary one beside it, renamed into place.

    A write that fails part-way (a full disk, a size limit, an exception in
    ``write``) leaves whatever was at ``target`` untouched and no partial
    file behind.

    Parameters
    ----------
    target : pathlib.Path
        The file to write.
    write : callable
        Called with the temporary file's path (same suffix as ``target``);
        writes the whole content there.

    Raises
    ------
    CliError
        If the folder cannot take the file or the write fails.
    """
    try:
        handle, temporary = tempfile.mkstemp(
            prefix=f".{target.name}.",
            suffix=target.suffix,
            dir=str(target.parent),
        )
        os.close(handle)
    except OSError as exc:
        raise CliError(
            f"cannot write {shown(target)}: {exc.strerror or exc}"
        ) from None
    try:
        write(Path(temporary))
        _flush_to_disk(temporary)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, str(target))
    except OSError as exc:
        _remove(temporary)
        raise CliError(
            f"cannot write {shown(target)}: {exc.strerror or exc}"
        ) from None
    except BaseException:
        _remove(temporary)
        raise


def _flush_to_disk(path):
    # Without it a crash soon after the rename can leave an empty file
    # where the old page was.
    handle = os.open(path, os.O_RDONLY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _output_path(output, default):
    path = Path(output) if output is not None else Path(default)
    if path.suffix.lower() not in OUTPUT_SUFFIXES:
        raise CliError(
            f"output {shown(path)} must end in .html, .json, .svg or .png"
        )
    if path.is_dir():
        raise CliError(f"output {shown(path)} is a directory")
    return path


def _refuse_same_file(source, target):
    """The output must never replace the input, whatever links lead there."""
    if str(source) == "-":
        return
    try:
        same = os.path.samefile(source, target)
    except OSError:
        return  # the output does not exist yet (or the input: reported later)
    if same:
        raise CliError(
            f"output {shown(target)} is the input file; choose another name "
            "with -o"
        )


def _save(figure, target, labels):
    suffix = target.suffix.lower()
    if suffix == ".html":
        from lumivex.plot import page

        # Missing, it is a setup problem with its own message, not a failed
        # write.
        page.chart_library()
    elif suffix in (".svg", ".png"):
        from lumivex.plot import image

        # Checked before anything is written, so that a missing extra is
        # its own one-line message.
        try:
            image.require()
        except image.ImageUnavailable as exc:
            raise CliError(str(exc)) from None
    write_atomically(target, lambda path: figure.save(path, **labels))


# --------------------------------------------------------------------------
# The commands


def kde(
    path: PathLike,
    column: str,
    *,
    label: Optional[str] = None,
    color: Optional[str] = None,
    fill: bool = True,
    common_norm: bool = True,
    output: Optional[PathLike] = None,
    sep: Optional[str] = None,
    encoding: Optional[str] = None,
    title: Optional[str] = None,
    xlabel: Optional[str] = None,
    ylabel: Optional[str] = None,
    legend_title: Optional[str] = None,
    weights: Optional[str] = None,
    density: Optional[dict[str, Any]] = None,
) -> Path:
    """Plot the density of a table's column and write it to a file.

    Parameters
    ----------
    path : str or os.PathLike
        The table: CSV (compressed by suffix), Parquet, or ``-`` for CSV on
        standard input; see `read_columns`.
    column : str
        The numeric column to plot.
    label : str, optional
        A column of class labels: one curve per class. Rows without a label
        are left out.
    color : str, optional
        The curve's colour (without ``label``).
    fill : bool, optional
        Fill the area under the curves.
    common_norm : bool, optional
        Weight each class's curve by its share of the rows.
    output : str or os.PathLike, optional
        ``.html`` for a page, ``.json`` for the chart options, ``.svg`` or
        ``.png`` for an image. Defaults to ``<file stem>_<column>_kde.html``
        in the current directory.
    sep, encoding : str, optional
        The CSV separator and text encoding; see `read_columns`.
    title, xlabel, ylabel, legend_title : str, optional
        The chart's labels. By default the title names the columns and the
        file, the x axis the column, and the legend the label column.
    weights : str, optional
        A numeric column of row weights.
    density : dict, optional
        Further keywords of lumivex.kde: ``bw_method``, ``bw_adjust``,
        ``cut``, ``clip``, ``gridsize``, ``log_scale``, ``cumulative``,
        ``multiple``, and ``hue_order`` (names of classes).

    Returns
    -------
    pathlib.Path
        Where the result was written.

    Raises
    ------
    CliError
        For unreadable input, unknown columns, data that cannot be plotted,
        an output that is the input, or an output that cannot be written.
    """
    stem = "stdin" if str(path) == "-" else _stem(path)
    target = _output_path(
        output, f"{stem}_{_safe_stem(column)}_kde.html"
    )
    _refuse_same_file(path, target)
    name = "standard input" if str(path) == "-" else shown(Path(path).name)
    columns = read_columns(
        path, column, label, sep=sep, encoding=encoding, weights=weights
    )
    figure = plot(
        columns,
        column,
        name,
        label=label,
        color=color,
        fill=fill,
        common_norm=common_norm,
        **(density or {}),
    )
    labels = {
        "title": _title(column, label, name) if title is None else title,
        "xlabel": shown(column) if xlabel is None else xlabel,
        "ylabel": ylabel,
        "legend_title": (
            shown(label) if legend_title is None and label is not None
            else legend_title
        ),
    }
    _save(figure, target, labels)
    return target


def _stem(path):
    name = Path(path).name
    for suffix in list(ARROW_CODECS) + [".xz"]:
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
    return Path(name).stem


def _title(column, label, name):
    if label is None:
        return f"{shown(column)} of {name}"
    return f"{shown(column)} by {shown(label)} ({name})"


def _safe_stem(name):
    return (
        "".join(ch if ch.isalnum() or ch in "-_" else "_" for ch in name)
        or "column"
    )


def demo(output: Optional[PathLike] = None) -> Path:
    """Write the density of iris petal length by species.

    Parameters
    ----------
    output : str or os.PathLike, optional
        The page (or ``.json``) to write; defaults to
        ``iris_petal_length_kde.html`` in the current directory.

    Returns
    -------
    pathlib.Path
        Where the result was written.
    """
    target = _output_path(output, "iris_petal_length_kde.html")
    figure = plot(_iris(), "petal_length", "iris.csv", label="species")
    labels = {
        "title": _title("petal_length", "species", "iris.csv"),
        "xlabel": "petal_length",
        "legend_title": "species",
    }
    _save(figure, target, labels)
    return target


def build_parser(prog: str = "lumivex") -> argparse.ArgumentParser:
    """Return the argument parser of the command line.

    Parameters
    ----------
    prog : str, optional
        The command as it was started, for the usage line.
    """
    parser = argparse.ArgumentParser(
        prog=prog,
        description=(
            "Kernel density plots of table columns, written as offline HTML "
            "pages."
        ),
        epilog=f"example:\n  {prog} kde measurements.csv --column "
        "petal_length --label species -o petals.html",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version", action="version", version=f"lumivex {__version__}"
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    _add_kde(commands, prog)
    sample = commands.add_parser(
        "demo",
        help="plot the sample iris data",
        description="Write the density of iris petal length by species.",
    )
    sample.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help=(
            "where to write: .html, .json, .svg or .png "
            "(default: iris_petal_length_kde.html here)"
        ),
    )
    return parser


def _add_kde(commands, prog):
    plot_ = commands.add_parser(
        "kde",
        help="plot the density of a column",
        description=(
            "Plot the kernel density of a numeric column of a CSV file\n"
            "(compressed by suffix: .gz .bz2 .xz .zst .lz4), a Parquet file\n"
            "(.parquet, .pq), or CSV on standard input (-). Cells that are\n"
            "empty, NA, #N/A, NaN or null are missing and left out."
        ),
        epilog="examples:\n"
        f"  {prog} kde data.csv --column value -o value.html\n"
        f"  {prog} kde data.csv.gz --column value --label group\n"
        "  sqlite3 -csv -header db.sqlite 'select value from t' | "
        f"{prog} kde - --column value",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    plot_.add_argument(
        "file", metavar="FILE", help="CSV or Parquet file with named columns"
    )
    plot_.add_argument(
        "--column",
        required=True,
        metavar="NAME",
        help="numeric column to plot",
    )
    plot_.add_argument(
        "--label",
        metavar="NAME",
        help="column of class labels: one curve per class",
    )
    plot_.add_argument(
        "--sep",
        metavar="C",
        type=_separator,
        help="CSV field separator (default: guessed among , ; and tab); "
        "'\\t' for tab",
    )
    plot_.add_argument(
        "--encoding",
        metavar="NAME",
        help="CSV text encoding (default: UTF-8), e.g. latin-1",
    )
    plot_.add_argument(
        "--color",
        metavar="C",
        help="curve colour, e.g. '#1f77b4' (single curve only)",
    )
    plot_.add_argument(
        "--no-fill",
        dest="fill",
        action="store_false",
        help="do not fill the area under the curves",
    )
    plot_.add_argument(
        "--no-common-norm",
        dest="common_norm",
        action="store_false",
        help="scale each class's curve to area 1 instead of its share",
    )
    plot_.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help=(
            "where to write: .html, .json, .svg or .png "
            "(default: FILE_COLUMN_kde.html here)"
        ),
    )
    _cli_density.add_options(plot_)
    for flag, shown_as in (
        ("--title", "chart title (default: 'COLUMN by LABEL (FILE)')"),
        ("--xlabel", "x axis name (default: the column's name)"),
        ("--ylabel", "y axis name (default: 'density')"),
        ("--legend-title", "legend heading (default: the label column's)"),
    ):
        plot_.add_argument(flag, metavar="TEXT", help=shown_as)


def _separator(text):
    sep = "\t" if text in ("\\t", "tab") else text
    if len(sep) != 1 or sep in '"\r\n':
        raise argparse.ArgumentTypeError(
            "the separator must be one character other than a quote or a "
            f"line break, got {shown(text)!r}"
        )
    return sep


def main(
    argv: Optional[Sequence[str]] = None, prog: str = "lumivex"
) -> int:
    """Run the command line.

    Parameters
    ----------
    argv : list of str, optional
        Arguments without the program name; defaults to ``sys.argv[1:]``.
    prog : str, optional
        The command as it was started, for the usage line: ``lumivex``
        for the installed command, ``python -m lumivex`` from the module.

    Returns
    -------
    int
        The exit status: 0 on success, 1 for bad input (one line on stderr),
        2 for bad usage (from argparse).
    """
    args = build_parser(prog).parse_args(argv)
    try:
        if args.command == "demo":
            written = demo(args.output)
        else:
            if args.color is not None and args.label is not None:
                _say(
                    sys.stderr,
                    "lumivex: note: --color applies to a single curve and is "
                    "ignored with --label",
                )
            written = kde(
                args.file,
                args.column,
                weights=args.weights,
                density=_density_options(args),
                label=args.label,
                color=args.color,
                fill=args.fill,
                common_norm=args.common_norm,
                output=args.output,
                sep=args.sep,
                encoding=args.encoding,
                title=args.title,
                xlabel=args.xlabel,
                ylabel=args.ylabel,
                legend_title=args.legend_title,
            )
    except CliError as exc:
        _say(sys.stderr, f"lumivex: error: {exc}")
        return 1
    except FileNotFoundError as exc:
        # The chart library is missing; its message says how to get it.
        _say(sys.stderr, f"lumivex: error: {shown(exc)}")
        return 1
    _say(sys.stdout, f"wrote {shown(written.resolve())}")
    return 0


def _density_options(args):
    try:
        return _cli_density.keywords(args)
    except _cli_density.OptionError as exc:
        raise CliError(str(exc)) from None
