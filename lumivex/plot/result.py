"""The figure: an ordered collection of series and its chart options."""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np

from ..utils import DEFAULT_PALETTE
from .series import LineSeries

__all__ = ["Figure"]


class Figure:
    """A chart made of line series sharing one x axis.

    The x axis is a value axis spanning the series' finite ``xlim`` ends,
    or a category axis when the series' points have str x values.

    Examples
    --------
    >>> fig = Figure()
    >>> fig.add(LineSeries(data=[[0.0, 0.1], [1.0, 0.3]], name_="a"))
    Figure(series=['a'])
    >>> fig.to_dict()["xAxis"]
    {'type': 'value'}
    """

    _series: list[LineSeries]

    def __init__(self) -> None:
        self._series = []

    @property
    def series(self) -> tuple[LineSeries, ...]:
        """The series in the order they were added, as a tuple."""
        return tuple(self._series)

    def add(
        self,
        series: Union[LineSeries, list[LineSeries], tuple[LineSeries, ...]],
    ) -> Figure:
        """Append one series or a list of them.

        Parameters
        ----------
        series : LineSeries or list or tuple of LineSeries
            Added in order. Nothing is added if any item is not a series.

        Returns
        -------
        Figure
            This figure, so that calls can be chained.

        Raises
        ------
        TypeError
            If ``series`` or one of its items is not a `LineSeries`.
        ValueError
            If the result would mix category and value series.
        """
        if isinstance(series, LineSeries):
            new = [series]
        elif isinstance(series, (list, tuple)):
            new = list(series)
            for position, item in enumerate(new):
                if not isinstance(item, LineSeries):
                    raise TypeError(
                        f"`series[{position}]` must be a LineSeries, got "
                        f"{type(item).__name__}"
                    )
        else:
            raise TypeError(
                "`series` must be a LineSeries or a list of them, got "
                f"{type(series).__name__}"
            )
        _axis_type(self._series + new)
        self._series.extend(new)
        return self

    def to_dict(self) -> dict[str, Any]:
        """Return the options of the whole chart.

        Returns
        -------
        dict
            ``xAxis``, ``yAxis``, ``legend``, ``tooltip``, ``color`` (the
            palette) and ``series`` (each series' `LineSeries.to_dict`).
            A value x axis gets ``min``/``max`` from the lowest and highest
            finite ``xlim`` ends, each left out when no series has one; a
            category x axis lists the categories of all series, sorted, and
            every series gets a point on each of them (0 where it has none).
        """
        series = self._series
        series_options = [s.to_dict() for s in series]
        if _axis_type(series) == "category":
            categories = _categories(series)
            x_axis = {"type": "category", "data": categories}
            for options in series_options:
                options["data"] = _on_categories(options["data"], categories)
        else:
            x_axis = {"type": "value"}
            x_axis.update(_finite_limits(series))
        return {
            "xAxis": x_axis,
            "yAxis": {"type": "value"},
            "legend": {
                "data": [s.name_ for s in series],
                "top": "top",
                "left": "center",
            },
            "tooltip": {"trigger": "axis"},
            "color": list(DEFAULT_PALETTE),
            "series": series_options,
        }

    def to_json(self, indent: Optional[int] = None) -> str:
        """Return the chart options as JSON text.

        numpy numbers and arrays become JSON numbers and lists; NaN and
        infinities become ``null``, so the text is strict JSON.

        Parameters
        ----------
        indent : int or None, default None
            Passed to `json.dumps`; None gives the most compact text.

        Returns
        -------
        str
        """
        return json.dumps(
            _jsonable(self.to_dict()), indent=indent, allow_nan=False
        )

    def to_html(
        self, *, title: Optional[str] = None, xlabel: Optional[str] = None
    ) -> str:
        """Return the chart as a complete, self-contained HTML page.

        The chart library is inlined, so the page works offline; the chart
        fills the window and follows its size.

        Parameters
        ----------
        title : str, optional
            The page title; defaults to the series names.
        xlabel : str, optional
            A name shown under the x axis.

        Returns
        -------
        str

        Raises
        ------
        lumivex.plot.page.ChartLibraryMissing
            If the chart library was never copied into the package.
        """
        from . import page

        return page.render_page(self.to_dict(), title=title, xlabel=xlabel)

    def save(
        self,
        path: Union[str, os.PathLike[str]],
        *,
        title: Optional[str] = None,
        xlabel: Optional[str] = None,
    ) -> Path:
        """Write the chart to a page (``.html``) or its options (``.json``).

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; its suffix (any case) picks the format.
        title, xlabel : str, optional
            As for `to_html`; ``xlabel`` also goes into the JSON options.

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        ValueError
            If the suffix is neither ``.html`` nor ``.json``.
        """
        from pathlib import Path

        from . import page

        path = Path(path)
        suffix = path.suffix.lower()
        if suffix == ".html":
            text = self.to_html(title=title, xlabel=xlabel)
        elif suffix == ".json":
            options = page.chart_options(self.to_dict(), xlabel=xlabel)
            text = page.options_json(options, indent=2) + "\n"
        else:
            raise ValueError(
                f"cannot save a figure as {path.name!r}: the name must end "
                "in .html or .json"
            )
        path.write_text(text, encoding="utf-8")
        return path

    def _repr_mimebundle_(
        self, include: Any = None, exclude: Any = None
    ) -> dict[str, str]:
        """Notebook display: the live chart, with a one-line text summary."""
        from . import page

        options = self.to_dict()
        bundle = {"text/plain": page.summary(options)}
        try:
            bundle["text/html"] = page.render_fragment(options)
        except page.ChartLibraryMissing as exc:
            bundle["text/plain"] += f"\n(no chart: {exc})"
        return bundle

    def __len__(self) -> int:
        return len(self._series)

    def __repr__(self) -> str:
        names = [s.name_ for s in self._series]
        return f"{type(self).__name__}(series={names!r})"


def _axis_type(series):
    """'category' if the series' x values are str, else 'value'.

    A series without points says nothing; series of both kinds are an
    error, as one x axis cannot show both.
    """
    kinds = {
        "category" if isinstance(s.data[0][0], str) else "value"
        for s in series if len(s.data)
    }
    if len(kinds) > 1:
        raise ValueError(
            "`series` mixes category and value data; one figure has one "
            "x axis"
        )
    return kinds.pop() if kinds else "value"


def _categories(series):
    found = {point[0] for s in series for point in s.data}
    return sorted(found)


def _on_categories(points, categories):
    """The points on every category, a category the series lacks at 0.

    A line drawn only through a class's own categories would pass over the
    ones it has no observation in instead of dropping to zero there.
    """
    shares = {point[0]: point[1] for point in points}
    return [[category, shares.get(category, 0.0)] for category in categories]


def _finite_limits(series):
    lows, highs = [], []
    for s in series:
        if s.xlim is None:
            continue
        low, high = (float(end) for end in s.xlim)
        if math.isfinite(low):
            lows.append(low)
        if math.isfinite(high):
            highs.append(high)
    limits = {}
    if lows:
        limits["min"] = min(lows)
    if highs:
        limits["max"] = max(highs)
    return limits


def _jsonable(obj):
    """Plain JSON types for ``obj``, with non-finite floats as None."""
    if isinstance(obj, dict):
        return {key: _jsonable(value) for key, value in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_jsonable(item) for item in obj]
    if isinstance(obj, np.ndarray):
        return _jsonable(obj.tolist())
    if isinstance(obj, np.generic):
        obj = obj.item()
    if isinstance(obj, float) and not math.isfinite(obj):
        return None
    return obj
