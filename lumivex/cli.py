"""Command line: density plots of CSV columns without writing Python.

``python -m lumivex kde FILE.csv --column NAME`` writes an HTML page (or the
chart options as JSON) and prints where; ``python -m lumivex demo`` does the
same for the sample iris data that ships with the package.
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Optional, Union

import numpy as np
from numpy.typing import NDArray

from lumivex import data as sample_data

__all__ = [
    "CliError",
    "read_csv",
    "numeric_column",
    "text_column",
    "kde",
    "main",
]

# Cells read as a missing observation rather than as bad input.
MISSING = frozenset({"", "na", "n/a", "nan", "null", "none"})
OUTPUT_SUFFIXES = (".html", ".json")


class CliError(Exception):
    """A problem with the command's input, reported as one line."""


def read_csv(
    path: Union[str, os.PathLike[str]],
) -> tuple[list[str], list[list[str]]]:
    """Read a CSV file with a header line.

    Parameters
    ----------
    path : str or os.PathLike
        The file to read (UTF-8, a byte order mark allowed).

    Returns
    -------
    header : list of str
        The column names.
    rows : list of list of str
        The data rows, each padded or cut to the header's length.

    Raises
    ------
    CliError
        If the file is missing, unreadable, not text, or has no header.
    """
    path = Path(path)
    if not path.exists():
        raise CliError("no such file: %s" % path)
    if path.is_dir():
        raise CliError("%s is a directory, not a CSV file" % path)
    try:
        with path.open(newline="", encoding="utf-8-sig") as handle:
            records = list(csv.reader(handle))
    except UnicodeDecodeError:
        raise CliError("%s is not UTF-8 text" % path) from None
    except csv.Error as exc:
        raise CliError("%s: bad CSV: %s" % (path, exc)) from None
    except OSError as exc:
        raise CliError(
            "cannot read %s: %s" % (path, exc.strerror or exc)
        ) from None
    records = [
        record for record in records if any(cell.strip() for cell in record)
    ]
    if not records:
        raise CliError(
            "%s is empty: expected a header line naming the columns" % path
        )
    header = [name.strip() for name in records[0]]
    width = len(header)
    rows = [(record + [""] * width)[:width] for record in records[1:]]
    return header, rows


def _column_index(header, name, path):
    try:
        return header.index(name)
    except ValueError:
        raise CliError(
            "%s has no column %r; its columns are: %s"
            % (path, name, ", ".join(repr(h) for h in header))
        ) from None


def numeric_column(
    header: list[str], rows: list[list[str]], name: str, path: str = "the file"
) -> NDArray[np.float64]:
    """Return a column's numbers, NaN where a cell is missing.

    Parameters
    ----------
    header : list of str
        Column names, as :func:`read_csv` returns them.
    rows : list of list of str
        Data rows.
    name : str
        The column to read.
    path : str, optional
        The file's name, for messages.

    Returns
    -------
    numpy.ndarray
        float64 values, one per row.

    Raises
    ------
    CliError
        If there is no such column, it holds no numbers, or a cell that is
        neither a number nor empty/NA.
    """
    index = _column_index(header, name, path)
    values = np.full(len(rows), np.nan)
    bad = None
    for row_number, row in enumerate(rows):
        cell = row[index].strip()
        if cell.lower() in MISSING:
            continue
        try:
            values[row_number] = float(cell)
        except ValueError:
            if bad is None:
                bad = (row_number + 2, cell)
    if np.isnan(values).all():
        raise CliError("column %r of %s has no numbers" % (name, path))
    if bad is not None:
        raise CliError(
            "column %r of %s, line %d: %r is not a number"
            % ((name, path) + bad)
        )
    return values


def text_column(
    header: list[str], rows: list[list[str]], name: str, path: str = "the file"
) -> list[Optional[str]]:
    """Return a column's cells as text, None where a cell is empty.

    Parameters
    ----------
    header : list of str
        Column names, as :func:`read_csv` returns them.
    rows : list of list of str
        Data rows.
    name : str
        The column to read.
    path : str, optional
        The file's name, for messages.

    Returns
    -------
    list
        One str (stripped) or None per row.

    Raises
    ------
    CliError
        If there is no such column.
    """
    index = _column_index(header, name, path)
    return [row[index].strip() or None for row in rows]


def _kdeplot():
    try:
        from lumivex.plot.plots.densityplot import kdeplot
    except ImportError as exc:
        raise CliError(
            "the density extension is not built (%s); "
            "run `python tools/build.py`"
            % exc
        ) from None
    return kdeplot


def _output_path(output, default):
    path = Path(output) if output is not None else Path(default)
    if path.suffix.lower() not in OUTPUT_SUFFIXES:
        raise CliError("output %s must end in .html or .json" % path)
    return path


def kde(
    path: Union[str, os.PathLike[str]],
    column: str,
    *,
    label: Optional[str] = None,
    color: Optional[str] = None,
    fill: bool = True,
    common_norm: bool = True,
    output: Union[str, os.PathLike[str], None] = None,
) -> Path:
    """Plot the density of a CSV column and write it to a file.

    Parameters
    ----------
    path : str or os.PathLike
        The CSV file.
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
        ``.html`` for a page, ``.json`` for the chart options. Defaults to
        ``<file stem>_<column>_kde.html`` in the current directory.

    Returns
    -------
    pathlib.Path
        Where the result was written.

    Raises
    ------
    CliError
        For unreadable input, unknown columns, data that cannot be plotted, or
        an output that cannot be written.
    """
    src = Path(path)
    target = _output_path(
        output, "%s_%s_kde.html" % (src.stem, _safe_stem(column))
    )
    header, rows = read_csv(src)
    x = numeric_column(header, rows, column, src.name)
    labels = None
    if label is not None:
        labels = text_column(header, rows, label, src.name)
        # check_input drops a row whose value is missing; a row whose label is
        # missing has no class to join, so its value goes too.
        x = np.where([lab is None for lab in labels], np.nan, x)
        labels = ["" if lab is None else lab for lab in labels]
    kdeplot = _kdeplot()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            figure = kdeplot(
                x,
                label=labels,
                color=color,
                common_norm=common_norm,
                fill_area=fill,
            )
    except (TypeError, ValueError) as exc:
        raise CliError(
            "cannot plot column %r of %s: %s" % (column, src.name, exc)
        ) from None
    for warning in caught:
        # Deprecations speak to developers, not to someone plotting a file.
        if not issubclass(
            warning.category, (DeprecationWarning, PendingDeprecationWarning)
        ):
            print("lumivex: warning: %s" % warning.message, file=sys.stderr)
    title = (
        "%s of %s" % (column, src.name)
        if label is None
        else ("%s by %s (%s)" % (column, label, src.name))
    )
    try:
        figure.save(target, title=title, xlabel=column)
    except OSError as exc:
        raise CliError(
            "cannot write %s: %s" % (target, exc.strerror or exc)
        ) from None
    return target


def _safe_stem(name):
    return (
        "".join(ch if ch.isalnum() or ch in "-_" else "_" for ch in name)
        or "column"
    )


def demo(output: Union[str, os.PathLike[str], None] = None) -> Path:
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
    return kde(
        sample_data.IRIS,
        "petal_length",
        label="species",
        output=output if output is not None else "iris_petal_length_kde.html",
    )


def build_parser() -> argparse.ArgumentParser:
    """Return the argument parser of ``python -m lumivex``."""
    parser = argparse.ArgumentParser(
        prog="python -m lumivex",
        description=(
            "Kernel density plots of CSV columns, written as offline HTML "
            "pages."
        ),
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    plot = commands.add_parser(
        "kde",
        help="plot the density of a CSV column",
        description="Plot the kernel density of a numeric CSV column.",
    )
    plot.add_argument(
        "file", metavar="FILE.csv", help="CSV file with a header line"
    )
    plot.add_argument(
        "--column",
        required=True,
        metavar="NAME",
        help="numeric column to plot",
    )
    plot.add_argument(
        "--label",
        metavar="NAME",
        help="column of class labels: one curve per class",
    )
    plot.add_argument(
        "--color",
        metavar="C",
        help="curve colour, e.g. '#1f77b4' (single curve only)",
    )
    plot.add_argument(
        "--no-fill",
        dest="fill",
        action="store_false",
        help="do not fill the area under the curves",
    )
    plot.add_argument(
        "--no-common-norm",
        dest="common_norm",
        action="store_false",
        help="scale each class's curve to area 1 instead of its share",
    )
    plot.add_argument(
        "-o",
        "--output",
        metavar="OUT.html|OUT.json",
        help="where to write (default: FILE_COLUMN_kde.html here)",
    )

    sample = commands.add_parser(
        "demo",
        help="plot the sample iris data",
        description="Write the density of iris petal length by species.",
    )
    sample.add_argument(
        "-o",
        "--output",
        metavar="OUT.html|OUT.json",
        help="where to write (default: iris_petal_length_kde.html here)",
    )
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line.

    Parameters
    ----------
    argv : list of str, optional
        Arguments without the program name; defaults to ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 on success, 1 for bad input (one line on stderr),
        2 for bad usage (from argparse).
    """
    args = build_parser().parse_args(argv)
    try:
        if args.command == "demo":
            written = demo(args.output)
        else:
            if args.color is not None and args.label is not None:
                print(
                    "lumivex: note: --color applies to a single curve and is "
                    "ignored with --label",
                    file=sys.stderr,
                )
            written = kde(
                args.file,
                args.column,
                label=args.label,
                color=args.color,
                fill=args.fill,
                common_norm=args.common_norm,
                output=args.output,
            )
    except CliError as exc:
        print("lumivex: error: %s" % exc, file=sys.stderr)
        return 1
    except FileNotFoundError as exc:
        # The chart library is missing; its message says how to get it.
        print("lumivex: error: %s" % exc, file=sys.stderr)
        return 1
    print("wrote %s" % written.resolve())
    return 0
