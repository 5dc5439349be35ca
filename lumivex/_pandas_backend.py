"""pandas' plotting backend ``"lumivex"``: ``Series.plot.kde`` and
``DataFrame.plot.density`` return a lumivex figure.

Registered as the entry point ``lumivex`` of the group
``pandas_plotting_backends``, so ``pd.options.plotting.backend = "lumivex"``
selects it. pandas calls `plot` with its own object, so pandas' methods
turn it into vectors here; narwhals is not needed.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ._kde_figure import kde
from .plot.options import check_labels
from .plot.result import Figure

__all__ = ["plot", "KINDS"]

#: The kinds this backend draws (pandas names the second an alias).
KINDS = ("kde", "density")

# pandas' keywords of a density plot that mean what lumivex's labels mean.
_LABELS = ("title", "xlabel", "ylabel")
_KEYWORDS = ("x", "y", "bw_method", "ind", "weights", "color") + _LABELS


def plot(data: Any, kind: str = "line", **kwargs: Any) -> Figure:
    """Draw a pandas object's density as pandas' ``plot.kde`` would.

    Parameters
    ----------
    data : pandas.Series or pandas.DataFrame
        A Series gives one curve; a frame one curve per numeric column
        (each of area 1), named after the column.
    kind : str
        "kde" or "density"; any other kind is a ValueError.
    **kwargs
        pandas' keywords: ``bw_method`` (as for `lumivex.kde`), ``ind``
        (an int: the number of points, `lumivex.kde`'s ``gridsize``),
        ``weights`` (one per row, as pandas 3 passes them; a frame's columns
        share them),
        ``color`` (a colour; for a frame also a list, or a mapping of
        column to colour), ``y`` (a frame's column or columns), ``title``,
        ``xlabel`` and ``ylabel``.

    Returns
    -------
    lumivex.plot.result.Figure

    Raises
    ------
    ValueError
        For a kind other than "kde", or a frame without numeric columns.
    TypeError
        For a keyword this backend does not take, or an ``ind`` that is
        not an int.
    """
    if kind not in KINDS:
        raise ValueError(
            f"the lumivex plotting backend draws kind 'kde' (or 'density') "
            f"only, got {kind!r}"
        )
    unknown = sorted(set(kwargs) - set(_KEYWORDS))
    if unknown:
        raise TypeError(
            f"the lumivex plotting backend does not take {unknown[0]!r}; its "
            f"keywords are: {', '.join(_KEYWORDS)}"
        )
    if kwargs.get("x") is not None:
        raise TypeError("a density plot takes no `x` (use `y` for columns)")
    options = _options(kwargs)
    labels = check_labels({key: kwargs.get(key) for key in _LABELS})
    weights = kwargs.get("weights")
    if _is_frame(data):
        figure = _frame_figure(data, kwargs.get("y"), kwargs.get("color"),
                               weights, options)
    else:
        figure = kde(x=_numbers(data, "data"), weights=weights,
                     color=kwargs.get("color"), **options)
        if isinstance(data.name, str):
            figure.labels["xlabel"] = data.name
    figure.labels.update(labels)
    return figure


def _options(kwargs):
    options = {}
    if kwargs.get("bw_method") is not None:
        options["bw_method"] = kwargs["bw_method"]
    ind = kwargs.get("ind")
    if ind is not None:
        if isinstance(ind, bool) or not isinstance(ind, numbers.Integral):
            raise TypeError(
                "`ind` must be an int (the number of points); lumivex chooses "
                "the points itself"
            )
        options["gridsize"] = int(ind)
    return options


def _is_frame(data):
    return hasattr(data, "columns") and hasattr(data, "select_dtypes")


def _numbers(series, name):
    if not (series.dtype.kind in "iuf" or _numeric_extension(series)):
        raise TypeError(
            f"a density needs numbers; `{name}` holds {series.dtype}"
        )
    return series.to_numpy(dtype=np.float64, na_value=np.nan)


def _numeric_extension(series):
    import pandas

    return pandas.api.types.is_numeric_dtype(series.dtype) and \
        not pandas.api.types.is_bool_dtype(series.dtype)


def _frame_figure(frame, y, color, weights, options):
    if y is not None:
        frame = frame[[y] if isinstance(y, (str, numbers.Number)) else y]
    columns = [
        c for c in frame.columns
        if not _is_bool(frame[c]) and _numeric_extension(frame[c])
    ]
    if not columns:
        raise ValueError("a density needs numbers; the frame has no numeric "
                         "column")
    names = [str(c) for c in columns]
    values = np.concatenate([_numbers(frame[c], str(c)) for c in columns])
    hue = np.repeat(np.array(names), len(frame))
    if weights is not None:
        weights = np.tile(np.asarray(weights, dtype=np.float64), len(columns))
    return kde(x=values, hue=hue, weights=weights, hue_order=names,
               common_norm=False, palette=_palette(color), **options)


def _is_bool(series):
    return series.dtype.kind == "b"


def _palette(color):
    if color is None:
        return None
    if isinstance(color, str):
        return [color]
    if isinstance(color, Mapping):
        return {str(k): v for k, v in color.items()}
    if isinstance(color, Sequence):
        return list(color)
    raise TypeError(
        f"`color` must be a colour, a list of them or a mapping of column "
        f"to colour, got {type(color).__name__}"
    )
