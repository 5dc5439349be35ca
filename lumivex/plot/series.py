"""Line series: one curve of a figure with its styling options."""

from __future__ import annotations

import itertools
import numbers
from collections.abc import Mapping, Sequence
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import NDArray

from ..utils import _describe

__all__ = ["LineSeries"]

# Types of coordinates that are scalars by themselves: no nested sequence,
# nothing numpy would read as an array.
_SCALAR_TYPES = frozenset(
    {float, int, bool, str, np.float64, np.float32, np.int64, np.int32,
     np.bool_, np.str_}
)

# Types of limits that are real numbers at a glance (the plot function's).
_PLAIN_REALS = frozenset({float, int, np.float64})

# Array dtype kinds whose elements a chart takes as coordinates: bool, int,
# unsigned, float, str and objects (these checked as JSON when rendered).
_POINT_KINDS = frozenset("biufUO")


class LineSeries:
    """One smoothed line of a chart, such as a density curve.

    All options are keyword-only; an unknown option is a TypeError.

    Parameters
    ----------
    data : list of [x, y] pairs, or numpy.ndarray of shape (n, 2)
        The points, in drawing order. ``x`` is a number on a value axis or
        a str on a category axis; a non-finite number is a gap in the line.
        A sequence is stored as given, not copied. An array (of numbers,
        str or objects) is checked by its shape and dtype alone and stored
        as a read-only view: not copied, and not writable through the
        series, which thus never changes the curve it was given.
    name_ : str
        The name shown in the legend and tooltip.
    smooth : bool, default True
        Whether the line is drawn as a smooth curve through the points.
    symbol : str, default "none"
        Marker drawn at each point; ``"none"`` draws none.
    color : str or None, default None
        CSS colour of the line and its area; None takes the figure's
        palette colour for the series' position.
    areaStyle : dict or None, default None
        Options of the filled area under the line (e.g. ``{"opacity": 0.8}``);
        None draws no area.
    xlim : tuple of two numbers or None, default None
        The x range ``(low, high)`` the series needs visible. Infinite ends
        mean no bound on that side (a category axis has none). Stored as
        given.
    stack : str or None, default None
        The name of a stack this series belongs to: the series of one stack
        are drawn on top of each other, each starting where the one below
        ends, the first added on top (the order the legend lists them in).
        Their points must share their x values. None stacks nothing.

    Attributes
    ----------
    data, name_, smooth, symbol, color, areaStyle, xlim, stack
        The options as given (``data`` as described above).
    """

    def __init__(
        self,
        *,
        data: Union[Sequence[Sequence[Any]], NDArray[Any]],
        name_: str,
        smooth: bool = True,
        symbol: str = "none",
        color: Optional[str] = None,
        areaStyle: Optional[Mapping[str, Any]] = None,
        xlim: Optional[tuple[float, float]] = None,
        stack: Optional[str] = None,
    ) -> None:
        if not _plain_options(data, name_, symbol, color, areaStyle, xlim,
                              stack):
            _check_options(data, name_, symbol, color, areaStyle, xlim,
                           stack)
        if isinstance(data, np.ndarray):
            # A read-only view (O(1)): the series never changes the curve.
            data = data.view()
            data.setflags(write=False)
        self.data = data
        self.name_ = name_
        self.smooth = smooth
        self.symbol = symbol
        self.color = color
        self.areaStyle = areaStyle
        self.xlim = xlim
        self.stack = stack

    def to_dict(self) -> dict[str, Any]:
        """Return the series' chart options.

        Returns
        -------
        dict
            ``type``, ``name``, ``data`` (a copy of the points as lists;
            those of an array as Python numbers or str),
            ``smooth`` and ``symbol``; with a colour, ``itemStyle`` and
            ``lineStyle`` carrying it; with an area style, ``areaStyle``
            (taking the colour too when one is given); with a stack,
            ``stack`` and ``stackOrder``.
        """
        options = {
            "type": "line",
            "name": self.name_,
            "data": _point_lists(self.data),
            "smooth": bool(self.smooth),
            "symbol": self.symbol,
        }
        if self.color is not None:
            options["itemStyle"] = {"color": self.color}
            options["lineStyle"] = {"color": self.color}
        if self.areaStyle is not None:
            area = dict(self.areaStyle)
            if self.color is not None:
                area.setdefault("color", self.color)
            options["areaStyle"] = area
        if self.stack is not None:
            options["stack"] = self.stack
            # The first series added goes on top, where the legend lists it.
            options["stackOrder"] = "seriesDesc"
        return options

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(name_={self.name_!r}, "
            f"points={len(self.data)}, smooth={self.smooth!r}, "
            f"symbol={self.symbol!r}, color={self.color!r}, "
            f"areaStyle={self.areaStyle!r}, xlim={self.xlim!r}"
            + ("" if self.stack is None else f", stack={self.stack!r}")
            + ")"
        )


def _plain_options(data, name_, symbol, color, areaStyle, xlim, stack):
    """Whether the options are certainly valid at a glance: the exact types
    the plot function passes (an array of float pairs, str names, a dict or
    no area style, two ordered plain numbers as the x range, no stack).
    False means "check each one", not "invalid"."""
    return (
        type(data) is np.ndarray
        and data.ndim == 2
        and data.shape[1] == 2
        and data.dtype.kind == "f"
        and type(name_) is str
        and type(symbol) is str
        and (color is None or type(color) is str)
        and (areaStyle is None or type(areaStyle) is dict)
        and type(xlim) is tuple
        and len(xlim) == 2
        and type(xlim[0]) in _PLAIN_REALS
        and type(xlim[1]) in _PLAIN_REALS
        and xlim[0] <= xlim[1]
        and stack is None
    )


def _check_options(data, name_, symbol, color, areaStyle, xlim, stack):
    _check_points(data)
    if not isinstance(name_, str):
        raise TypeError(f"`name_` must be a str, got {_describe(name_)}")
    if not isinstance(symbol, str):
        raise TypeError(f"`symbol` must be a str, got {_describe(symbol)}")
    if color is not None and not isinstance(color, str):
        raise TypeError(
            f"`color` must be a str or None, got {_describe(color)}"
        )
    if areaStyle is not None and type(areaStyle) is not dict and \
            not isinstance(areaStyle, Mapping):
        raise TypeError(
            "`areaStyle` must be a dict or None, got "
            f"{_describe(areaStyle)}"
        )
    if xlim is not None:
        _check_xlim(xlim)
    if stack is not None and not isinstance(stack, str):
        raise TypeError(
            f"`stack` must be a str or None, got {_describe(stack)}"
        )


def _check_points(data):
    if isinstance(data, np.ndarray):
        _check_point_array(data)
        return
    if isinstance(data, (str, bytes, Mapping)) or not hasattr(
        data, "__len__"
    ):
        raise TypeError(
            f"`data` must be a sequence of [x, y] pairs, got {_describe(data)}"
        )
    if not _plainly_pairs(data):
        _find_bad_point(data)


def _check_point_array(data):
    """An array holds pairs by its shape; its dtype says what they are."""
    if data.ndim != 2 or data.shape[1] != 2:
        raise ValueError(
            "`data` must hold [x, y] pairs: an array of shape (n, 2), got "
            f"shape {data.shape}"
        )
    if data.dtype.kind not in _POINT_KINDS:
        raise TypeError(
            f"`data` must hold numbers or str, got an array of dtype "
            f"{data.dtype}"
        )


def _point_lists(data):
    if isinstance(data, np.ndarray):
        return data.tolist()
    return [list(point) for point in data]


def _plainly_pairs(data):
    """Whether a sequence is certainly one of [x, y] pairs.

    A whole-sequence test, a few C-level passes over the points, that
    accepts the common form: a list or tuple of two-item lists or tuples of
    plain numbers or str. False means "look point by point", not "invalid".
    """
    if not isinstance(data, (list, tuple)) or not data:
        return False
    return _all_two_items(data) and (
        _plain_numbers(data)
        or set(map(type, itertools.chain.from_iterable(data))) <= _SCALAR_TYPES
    )


def _all_two_items(points):
    """Whether the points are all lists, or all tuples, of two items.

    ``list.__len__`` mapped over the points tests type and length in one
    pass: it raises TypeError for anything that is not a list.
    """
    for size in (list.__len__, tuple.__len__):
        try:
            return set(map(size, points)) == {2}
        except TypeError:
            pass
    return False


def _plain_numbers(points):
    """Whether the coordinates of two-item lists or tuples are all numbers.

    Their sum is then a number; an array among them makes it an array, and
    text or anything else that does not add up raises.
    """
    try:
        total = sum(itertools.chain.from_iterable(points))
    except Exception:  # whatever does not add up is checked point by point
        return False
    return isinstance(total, (int, float))


def _find_bad_point(data):
    """Raise for the first point that is not an [x, y] pair."""
    for position, point in enumerate(data):
        if isinstance(point, (str, bytes)) or np.ndim(point) != 1 \
                or len(point) != 2:
            raise ValueError(
                f"`data` must hold [x, y] pairs, got {point!r} at position "
                f"{position}"
            )


def _check_xlim(xlim):
    if not isinstance(xlim, (tuple, list)) or len(xlim) != 2:
        raise TypeError(
            "`xlim` must be a pair (low, high) or None, got "
            f"{_describe(xlim)}"
        )
    low, high = xlim
    for end in (low, high):
        if type(end) not in _PLAIN_REALS and (
            isinstance(end, (bool, np.bool_))
            or not isinstance(end, numbers.Real)
        ):
            raise TypeError(
                f"`xlim` must hold two real numbers, got {_describe(end)}"
            )
    if not low <= high:
        raise ValueError(
            f"`xlim` must satisfy low <= high (no NaN), got {tuple(xlim)!r}"
        )
