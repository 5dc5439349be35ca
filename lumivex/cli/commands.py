"""The commands and their flags: ``lumivex kde`` plots a column of a table,
``lumivex demo`` the sample iris data that ships with the package.

``lumivex kde FILE.csv --column NAME`` (or ``python -m lumivex ...``) writes
an HTML page (or the chart options as JSON, or an image) and prints where.
This module sits above the readers (`tables`, `stream`), the plotting and
the writers (`outputs`); none of them imports it.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Optional

from lumivex import __version__

from . import density as density_flags
from . import outputs, stream, tables
from .messages import CliError, PathLike, say, shown, source_name
from .plotting import plot

__all__ = ["kde", "demo", "main"]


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
    scheduler: Optional[str] = None,
    **settings: Any,
) -> Path:
    """Plot the density of a table's column and write it to a file.

    Parameters
    ----------
    path : str or os.PathLike
        The table: CSV (compressed by suffix), Parquet, or ``-`` for CSV on
        standard input; see `tables.read_columns`.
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
        The CSV separator and text encoding; see `tables.read_columns`.
    title, xlabel, ylabel, legend_title : str, optional
        The chart's labels. By default the title names the columns and the
        file, the x axis the column, and the legend the label column.
    weights : str, optional
        A numeric column of row weights.
    density : dict, optional
        Further keywords of lumivex.kde: ``bw_method``, ``bw_adjust``,
        ``cut``, ``clip``, ``gridsize``, ``log_scale``, ``cumulative``,
        ``multiple``, and ``hue_order`` (names of classes).
    scheduler : str, optional
        The address of a running Dask scheduler whose workers read the
        files (which they must see at the same path).
    **settings
        The figure options of `lumivex.plot.result.Figure.to_dict`
        (``width``, ``height``, ``theme``, ``font_size``, ``palette``,
        ``xlim``, ``ylim``, ``legend``, ``scale``), checked before the
        table is read.

    Returns
    -------
    pathlib.Path
        Where the result was written.

    Raises
    ------
    CliError
        For unreadable input, unknown columns, data that cannot be plotted,
        an invalid figure option, an output that is the input, or an output
        that cannot be written.
    """
    settings = _figure_options(settings)
    streamed = stream.streams(path, scheduler)
    stem = stream.stem(path) if streamed else tables.stem(path)
    target = outputs.output_path(
        output, f"{stem}_{outputs.safe_stem(column)}_kde.html"
    )
    outputs.refuse_same_file(path, target)
    _check_color(color)
    name = source_name(path)
    if streamed:
        figure = stream.figure(
            path, column, label=label, weights=weights, color=color,
            fill=fill, common_norm=common_norm, sep=sep, encoding=encoding,
            scheduler=scheduler, density=dict(density or {}),
        )
    else:
        figure = _in_memory_plot(
            path, column, label, weights, color, fill, common_norm, sep,
            encoding, density, name,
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
    # Bytes that are not UTF-8 are shown escaped, as in file names.
    labels = {
        key: None if text is None else shown(text)
        for key, text in labels.items()
    }
    outputs.save(figure, target, {**labels, **settings})
    return target


def _check_color(color):
    """Refuse a colour the chart cannot draw before any input is read."""
    if color is None:
        return
    from lumivex.plot import page

    try:
        page.check_color(color, "--color")
    except ValueError as exc:
        raise CliError(shown(exc)) from None


def _figure_options(settings):
    """The figure options, checked: a bad one is a one-line error."""
    from lumivex.plot import page

    unknown = sorted(set(settings) - set(page.FIGURE_DEFAULTS))
    if unknown:
        raise TypeError(f"kde() got an unexpected keyword {unknown[0]!r}")
    try:
        page.figure_settings(settings)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    return {k: v for k, v in settings.items() if v is not None}


def _in_memory_plot(path, column, label, weights, color, fill, common_norm,
                    sep, encoding, density, name):
    columns = tables.read_columns(
        path, column, label, sep=sep, encoding=encoding, weights=weights
    )
    return plot(
        columns,
        column,
        name,
        label=label,
        color=color,
        fill=fill,
        common_norm=common_norm,
        **(density or {}),
    )


def _title(column, label, name):
    if label is None:
        return f"{shown(column)} of {name}"
    return f"{shown(column)} by {shown(label)} ({name})"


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
    target = outputs.output_path(output, "iris_petal_length_kde.html")
    figure = plot(
        tables.read_iris(), "petal_length", "iris.csv", label="species"
    )
    labels = {
        "title": _title("petal_length", "species", "iris.csv"),
        "xlabel": "petal_length",
        "legend_title": "species",
    }
    outputs.save(figure, target, labels)
    return target


def _build_parser(prog):
    """The argument parser; `prog` is the command as it was started, for the
    usage line."""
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
            f"where to write: {outputs.SUFFIXES_SHOWN} "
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
        "file",
        metavar="FILE",
        help="CSV or Parquet file with named columns; a directory or glob "
        "of such files is read in two streamed passes",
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
            f"where to write: {outputs.SUFFIXES_SHOWN} "
            "(default: FILE_COLUMN_kde.html here)"
        ),
    )
    density_flags.add_options(plot_)
    plot_.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="a running Dask scheduler (e.g. tcp://host:8786) whose workers "
        "read the files (the dask extra)",
    )
    for flag, shown_as in (
        ("--title", "chart title (default: 'COLUMN by LABEL (FILE)')"),
        ("--xlabel", "x axis name (default: the column's name)"),
        ("--ylabel", "y axis name (default: 'density')"),
        ("--legend-title", "legend heading (default: the label column's)"),
    ):
        plot_.add_argument(flag, metavar="TEXT", help=shown_as)
    _add_figure_options(plot_)


def _add_figure_options(parser):
    """The figure options every output takes, as flags."""
    from lumivex.plot import page

    defaults = page.FIGURE_DEFAULTS
    looks = parser.add_argument_group("figure options")
    looks.add_argument(
        "--width", type=int, metavar="PX",
        help=f"chart width in CSS pixels (default: {defaults['width']}; a "
        "page without it fills the window)",
    )
    looks.add_argument(
        "--height", type=int, metavar="PX",
        help=f"chart height in CSS pixels (default: {defaults['height']})",
    )
    looks.add_argument(
        "--theme", choices=tuple(page.THEMES),
        help=f"colours (default: {defaults['theme']})",
    )
    looks.add_argument(
        "--font-size", type=float, metavar="PX",
        help=f"text size (default: {defaults['font_size']})",
    )
    looks.add_argument(
        "--palette", type=_colours, metavar="C,C,...",
        help="series colours in order, e.g. '#1b9e77,#d95f02,#7570b3'",
    )
    for axis in ("x", "y"):
        looks.add_argument(
            f"--{axis}lim", type=_limits, metavar="LOW,HIGH",
            help=f"{axis} axis range; an end left empty is the data's "
            f"(write --{axis}lim=-1,1 for a negative LOW)",
        )
    looks.add_argument(
        "--legend", choices=page.LEGEND_PLACES,
        help="legend place (default: right; none for a single curve)",
    )
    looks.add_argument(
        "--scale", type=int, metavar="N",
        help=f"PNG pixels per CSS pixel (default: {defaults['scale']})",
    )


def _figure_flags(args):
    from lumivex.plot import page

    return {key: getattr(args, key) for key in page.FIGURE_DEFAULTS}


def _colours(text):
    return [part.strip() for part in text.split(",")]


def _limits(text):
    parts = text.split(",")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(
            f"expected LOW,HIGH, got {shown(text)!r}"
        )
    try:
        return tuple(float(p) if p.strip() else None for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected two numbers LOW,HIGH, got {shown(text)!r}"
        ) from None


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
    args = _build_parser(prog).parse_args(argv)
    outputs.exit_on_terminate()
    try:
        if args.command == "demo":
            written = demo(args.output)
        else:
            if args.color is not None and args.label is not None:
                say(
                    sys.stderr,
                    "lumivex: note: --color applies to a single curve and is "
                    "ignored with --label",
                )
            written = kde(
                args.file,
                args.column,
                weights=args.weights,
                density=_density_options(args),
                scheduler=args.scheduler,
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
                **_figure_flags(args),
            )
    except CliError as exc:
        say(sys.stderr, f"lumivex: error: {exc}")
        return 1
    except FileNotFoundError as exc:
        # The chart library is missing; its message says how to get it.
        say(sys.stderr, f"lumivex: error: {shown(exc)}")
        return 1
    say(sys.stdout, f"wrote {shown(written.resolve())}")
    return 0


def _density_options(args):
    try:
        return density_flags.keywords(args)
    except density_flags.OptionError as exc:
        raise CliError(str(exc)) from None