"""The figure: an ordered collection of series and its chart options."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np

from .._files import write_atomically
from . import options
from .series import LineSeries

__all__ = ["Figure", "FigureDisplay"]


class Figure:
    """A chart made of line series sharing one x axis.

    The x axis is a value axis spanning the series' finite ``xlim`` ends,
    or a category axis when the series' points have str x values.

    Parameters
    ----------
    x_log_base : float or None, default None
        Draw the value x axis on a logarithmic scale of this base (> 1).
    y_max : float or None, default None
        The top of the y axis (e.g. 1 for shares); None lets the chart
        choose.
    title, xlabel, ylabel, legend_title : str or None, default None
        The labels the output methods use where their caller gives none.

    Examples
    --------
    >>> fig = Figure()
    >>> fig.add(LineSeries(data=[[0.0, 0.1], [1.0, 0.3]], name_="a"))
    Figure(series=['a'])
    >>> fig.to_dict()["xAxis"]["type"]
    'value'
    """

    _series: list[LineSeries]
    #: The labels the output methods use where their caller gives none.
    labels: dict[str, str]
    x_log_base: Optional[float]
    y_max: Optional[float]

    def __init__(
        self,
        *,
        x_log_base: Optional[float] = None,
        y_max: Optional[float] = None,
        title: Optional[str] = None,
        xlabel: Optional[str] = None,
        ylabel: Optional[str] = None,
        legend_title: Optional[str] = None,
    ) -> None:
        if x_log_base is not None and not (
            isinstance(x_log_base, (int, float))
            and not isinstance(x_log_base, bool)
            and 1.0 < x_log_base < float("inf")
        ):
            raise ValueError(
                f"`x_log_base` must be a number above 1, got {x_log_base!r}"
            )
        if y_max is not None and not (
            isinstance(y_max, (int, float)) and not isinstance(y_max, bool)
            and math.isfinite(y_max)
        ):
            raise ValueError(f"`y_max` must be a finite number, got {y_max!r}")
        self._series = []
        self.x_log_base = x_log_base
        self.y_max = y_max
        if title is None and xlabel is None and ylabel is None and \
                legend_title is None:
            # No label given: nothing to check.
            self.labels = {}
            return
        # Checked as the output methods check their own labels.
        self.labels = options.check_labels(
            dict(title=title, xlabel=xlabel, ylabel=ylabel,
                 legend_title=legend_title)
        )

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
        _axis_type(self._series + new if self._series else new)
        self._series.extend(new)
        return self

    def to_dict(self, **settings: Any) -> dict[str, Any]:
        """Return the options of the whole chart.

        Parameters
        ----------
        **settings
            The labels ``title``, ``xlabel``, ``ylabel`` and
            ``legend_title`` (str) and the figure options ``width``,
            ``height``, ``theme``, ``font_size``, ``palette``, ``xlim``,
            ``ylim``, ``legend`` and ``scale``, which every output takes;
            see `lumivex.plot.options.chart_options`. The options are laid
            out for ``width``.

        Returns
        -------
        dict
            The chart library's options, of plain JSON types (non-finite
            numbers as None): ``series`` (each series' `LineSeries.to_dict`
            with its colour), ``xAxis``, ``yAxis``, ``legend``, ``tooltip``,
            ``toolbox``, ``title``, ``grid``, ``color`` (the palette),
            ``textStyle``, ``backgroundColor`` and ``animation``. A value x
            axis gets ``min``/``max`` from ``xlim``, else from the lowest
            and highest finite ``xlim`` ends of the series, each left out
            when no series has one; a category x axis lists the categories
            of all series, sorted, and every series gets a point on each of
            them (0 where it has none).

        Raises
        ------
        TypeError
            If a label is not a str, a keyword is unknown, or a point cannot
            be written as JSON.
        ValueError
            If a figure option is invalid.
        """
        return self._finished(settings, live=True).options

    def to_json(self, indent: Optional[int] = None, **settings: Any) -> str:
        """Return the chart options as JSON text.

        numpy numbers and arrays become JSON numbers and lists; NaN and
        infinities become ``null``, so the text is strict JSON. ``<``, ``>``
        and ``&`` are written as ``\\u`` escapes, so the text can also sit
        inside an HTML page.

        Parameters
        ----------
        indent : int or None, default None
            Passed to `json.dumps`; None gives the most compact text.
        **settings
            As for `to_dict`.

        Returns
        -------
        str
        """
        return self._render(".json", settings, indent=indent)

    def to_html(self, **settings: Any) -> str:
        """Return the chart as a complete, self-contained HTML page.

        The chart library is inlined, so the page works offline. Without
        ``width`` and ``height`` the chart fills the window, follows its
        size and is laid out for it.

        Parameters
        ----------
        **settings
            As for `to_dict`. The title is also the page's; the page is
            named after the series without one.

        Returns
        -------
        str

        Raises
        ------
        lumivex.plot.page.ChartLibraryMissing
            If the chart library was never copied into the package.
        """
        return self._render(".html", settings)

    def to_svg(self, **settings: Any) -> str:
        """Return the chart as an SVG image, drawn without a browser.

        Parameters
        ----------
        **settings
            As for `to_dict`; ``width`` and ``height`` are the image's size
            in pixels, 800 by 480 unless given.

        Returns
        -------
        str

        Raises
        ------
        lumivex.plot.image.ImageSupportMissing
            If the optional image support is not installed.
        """
        return self._render(".svg", settings)

    def to_png(self, **settings: Any) -> bytes:
        """Return the chart as a PNG image, drawn without a browser.

        Parameters
        ----------
        **settings
            As for `to_dict`; ``width`` and ``height`` are the chart's size
            in CSS pixels (800 by 480), ``scale`` the image pixels per CSS
            pixel (2).

        Returns
        -------
        bytes

        Raises
        ------
        lumivex.plot.image.ImageSupportMissing
            If the optional image support is not installed.
        lumivex.plot.image.FontMissing
            If no font for the text is found.
        """
        return self._render(".png", settings)

    def save(
        self, path: Union[str, os.PathLike[str]], **settings: Any
    ) -> Path:
        """Write the chart to a file whose suffix (any case) says the format.

        ``.html`` is the page of `to_html`, ``.json`` exactly the text of
        `to_json`, ``.svg`` and ``.png`` the images of `to_svg` and `to_png`.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        **settings
            As for `to_dict`; ``scale`` applies to PNG files.

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        ValueError
            If the suffix is none of the four, or a figure option is
            invalid.
        lumivex.plot.image.ImageSupportMissing
            For an image, if the optional image support is not installed.
        OSError
            If the file cannot be written, or ``path`` is not a regular
            file (a folder, a FIFO). The content is made first and written
            to a temporary file renamed into place: a failed save leaves an
            existing file as it was, its permissions kept; a symbolic link
            is followed, and stays a link.
        """
        path = Path(path)
        suffix = path.suffix.lower()
        if suffix not in _outputs():
            *others, last = _outputs()
            raise ValueError(
                f"cannot save a figure as {path.name!r}: the name must end "
                f"in {', '.join(others)} or {last}"
            )
        content = self._render(suffix, settings)
        data = (
            content if isinstance(content, bytes)
            else content.encode("utf-8")
        )
        write_atomically(path, lambda temporary: temporary.write_bytes(data))
        return path

    def display(self, **settings: Any) -> FigureDisplay:
        """Return the notebook output of the chart with these settings.

        Parameters
        ----------
        **settings
            As for `to_dict`; the live chart takes the output's width unless
            ``width`` is given, and is `lumivex.plot.options.DISPLAY_HEIGHT`
            (400) CSS pixels high unless ``height`` is.

        Returns
        -------
        FigureDisplay
            Shown by a notebook as the live chart, with an SVG image of it
            for viewers that run no scripts.

        Raises
        ------
        TypeError
            If a label is not a str, or a keyword is not one of the settings.
        ValueError
            If a figure option is invalid.
        """
        options.figure_settings(settings)
        return FigureDisplay(self, self._labels(settings))

    def _repr_mimebundle_(
        self, include: Any = None, exclude: Any = None
    ) -> dict[str, Any]:
        """Notebook display: the live chart, an image and a text summary."""
        return self.display()._repr_mimebundle_(include, exclude)

    def _render(self, suffix, settings, **extra):
        """The output of a file suffix: its renderer's drawing of the chart
        that the options pipeline makes, once, of these settings."""
        render, live = _outputs()[suffix]
        return render(self._finished(settings, live=live), **extra)

    def _finished(self, settings, *, live):
        """The chart of the series with these settings: a live one is
        animated and has its toolbox, an image neither."""
        return options.finish(
            self._series_options(),
            self._labels(settings),
            animation=live,
            toolbox=live,
        )

    def _series_options(self):
        """The series' options, each with its ``xlim`` for the x axis."""
        options = []
        for s in self._series:
            series = s.to_dict()
            if s.xlim is not None:
                series["xlim"] = list(s.xlim)
            options.append(series)
        figure: dict[str, Any] = {"series": options}
        if self.x_log_base is not None:
            base = float(self.x_log_base)
            figure["xAxis"] = {"type": "log", "logBase": base}
        if self.y_max is not None:
            figure["yAxis"] = {"type": "value", "max": float(self.y_max)}
        return figure

    def _labels(self, given):
        """The labels given, the figure's own where none is given."""
        merged = dict(self.labels)
        merged.update(
            (key, value) for key, value in given.items() if value is not None
        )
        return merged

    def __len__(self) -> int:
        return len(self._series)

    def __repr__(self) -> str:
        names = [s.name_ for s in self._series]
        return f"{type(self).__name__}(series={names!r})"


def _outputs():
    """{file suffix: its renderer, which takes a finished chart, and whether
    the chart is live}: every output of a figure but the notebook's.

    The renderers are imported when a figure is first drawn, not with it.
    """
    from . import image, page

    return {
        ".html": (page.html_page, True),
        ".json": (options.render_json, True),
        ".svg": (image.svg, False),
        ".png": (image.png, False),
    }


def _axis_type(series):
    """'category' if the series' x values are str, else 'value'.

    A series without points says nothing; series of both kinds are an
    error, as one x axis cannot show both.
    """
    kinds = {
        "category" if _text_x(s.data) else "value"
        for s in series if len(s.data)
    }
    if len(kinds) > 1:
        raise ValueError(
            "`series` mixes category and value data; one figure has one "
            "x axis"
        )
    return kinds.pop() if kinds else "value"


def _text_x(points):
    """Whether the first point's x is a str (points an array or sequence)."""
    if isinstance(points, np.ndarray) and points.dtype.kind != "O":
        return points.dtype.kind == "U"
    return isinstance(points[0][0], str)


class FigureDisplay:
    """A figure as a notebook shows it, with its settings.

    Parameters
    ----------
    figure : Figure
    settings : dict
        The labels and figure options, as for `Figure.to_dict`.
    """

    def __init__(self, figure: Figure, settings: dict[str, Any]) -> None:
        self.figure = figure
        self.settings = dict(settings)

    def _repr_mimebundle_(
        self, include: Any = None, exclude: Any = None
    ) -> dict[str, Any]:
        """The chart's options, an SVG image, a page fragment and a summary.

        JupyterLab and Notebook 7 draw the options with the renderer the
        package installs; other front ends pick the fragment (the live
        chart; the first one a process shows carries the chart library, the
        later ones reuse it) or the image. The SVG needs the optional image
        support; without it, or without a font, the output has no image and
        its text says why.
        """
        from . import notebook

        return notebook.mimebundle(
            self.figure.to_dict(**self.settings),
            self.settings.get("height") or options.DISPLAY_HEIGHT,
            self.settings.get("width"),
        )

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}({self.figure!r}, "
            f"settings={self.settings!r})"
        )
