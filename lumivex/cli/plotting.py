"""Plotting the columns read into memory: `lumivex.kde` over them, with its
refusals as one-line errors and its warnings told to the user.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any, Optional

from lumivex.plot.result import Figure

from . import density
from .messages import CliError, quoted, warn
from .tables import Columns

__all__ = ["plot", "report_flat"]

# Classes without a curve that a message names.
NO_CURVE_SHOWN = 5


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
        The values, classes and weights, as `tables.read_columns` returns them.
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
                f"cannot plot column {quoted(column)} of {name}: "
                f"{density.flags_named(str(exc))}"
            ) from None
        flat = [columns.names[int(code)] for code in exc.classes]
        report_flat(flat, len(flat), label)
        raise  # not reached: every class is flat
    except (TypeError, ValueError, MemoryError) as exc:
        raise CliError(
            f"cannot plot column {quoted(column)} of {name}: "
            f"{density.flags_named(str(exc))}"
        ) from None
    if columns.codes is not None:
        for series in figure.series:
            series.name_ = columns.names[int(series.name_)]
    for warning in caught:
        # Deprecations speak to developers, not to someone plotting a file;
        # classes without a curve are summed up below.
        if isinstance(warning.message, no_curve_warning):
            flat = [columns.names[int(c)] for c in warning.message.classes]
            report_flat(flat, len(flat) + len(figure.series), label)
        elif not issubclass(
            warning.category, (DeprecationWarning, PendingDeprecationWarning)
        ):
            warn(str(warning.message))
    return figure


def _hue_codes(hue_order, columns, label):
    """The class codes --hue-order names."""
    codes, unknown = density.class_codes(hue_order, columns.names)
    if not codes:
        raise CliError(
            f"--hue-order names none of the classes of {quoted(label)}"
        )
    if unknown:
        warn(
            f"--hue-order names classes that {quoted(label)} does not "
            f"have: {', '.join(quoted(n) for n in unknown)}"
        )
    return codes


def report_flat(
    flat: Sequence[str], total: int, label: Optional[str]
) -> None:
    """Warn of the classes of `label` that get no curve; fail when `flat`
    holds all `total` of them."""
    first = ", ".join(quoted(n) for n in flat[:NO_CURVE_SHOWN])
    more = ", ..." if len(flat) > NO_CURVE_SHOWN else ""
    if len(flat) == total:
        raise CliError(
            f"no class of {quoted(label)} gets a curve: each has a single "
            f"observation or a single distinct value ({first}{more})"
        )
    warn(
        f"{len(flat)} of {total} classes of {quoted(label)} get no curve "
        f"(a single observation or a single distinct value): {first}{more}"
    )
