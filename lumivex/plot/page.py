"""Render figure options as a self-contained HTML page or notebook output.

The chart library's minified script is inlined, so a page works offline and
can be mailed as one file. Options reach the page only as JSON data inside a
``<script type="application/json">`` element that the page reads with
``JSON.parse``: text from the data (class names, say) is never parsed as
markup or code.

This module owns the rules that turn a figure's series into the chart
library's options (axes, palette, legend, titles, toolbox, layout and JSON):
pages, notebook outputs, the JSON text and the images all start from
:func:`chart_options`. The one thing JSON cannot carry, the tooltip's
formatter, is added by the page's start-up script.
"""

import base64
import copy
import functools
import gzip
import html
import json
import math
import numbers
import re
import uuid
from pathlib import Path

import numpy as np

from lumivex.utils import DEFAULT_PALETTE

__all__ = [
    "LABELS",
    "ChartLibraryMissing",
    "chart_library",
    "chart_options",
    "check_height",
    "check_labels",
    "options_json",
    "render_page",
    "render_fragment",
    "summary",
]

STATIC_DIR = Path(__file__).resolve().parent / "static"
LIBRARY_FILE = STATIC_DIR / "echarts.min.js"
TOOLTIP_FILE = Path(__file__).resolve().parent / "tooltip.js"
# Sent by the library's script once it has run; outputs that came without
# the library wait for it.
LIBRARY_EVENT = "lumivex-library"
FETCH_HINT = "run `npm ci && python tools/fetch_echarts.py` in the source tree"

# Characters that must not appear raw inside an inline <script> element, and
# the two line separators that older JavaScript parsers reject in strings.
_JSON_ESCAPES = {
    "<": "\\u003c",
    ">": "\\u003e",
    "&": "\\u0026",
    "\u2028": "\\u2028",
    "\u2029": "\\u2029",
}
_JSON_ESCAPE_RE = re.compile("[<>&\u2028\u2029]")
_UNSAFE_INLINE = re.compile(r"</script|<!--", re.IGNORECASE)

# Layout in CSS pixels. The legend is a column at the right, under its
# heading; its names are cut at a fixed width so the grid can leave room.
_EDGE = 16
_LEGEND_TEXT_WIDTH = 110
_LEGEND_WIDTH = 25 + 5 + _LEGEND_TEXT_WIDTH
_LEGEND = {
    "type": "scroll",
    "show": True,
    "orient": "vertical",
    "right": _EDGE,
    "padding": 0,
    "textStyle": {"width": _LEGEND_TEXT_WIDTH, "overflow": "truncate"},
    # A cut name is shown whole when hovered.
    "tooltip": {"show": True},
}
_TITLE = {
    "id": "title",
    "left": "center",
    "top": 8,
    "textStyle": {"fontSize": 16},
}
_LEGEND_TITLE = {
    "id": "legend-title",
    "right": _EDGE,
    "padding": 0,
    "textStyle": {
        "fontSize": 12,
        "width": _LEGEND_WIDTH,
        "overflow": "truncate",
    },
}
# The page's start-up script adds the formatter, which lists every series
# at the hovered x: the library's own axis tooltip lists only the series
# with a point nearest to it, and each class has its own grid of points.
_TOOLTIP = {
    "trigger": "axis",
    "confine": True,
    "axisPointer": {"type": "line", "snap": False},
}
_TOOLBOX_TITLES = {
    "zoom": "zoom on x",
    "back": "undo zoom",
    "restore": "restore",
    "save": "save as PNG",
}
LABELS = ("title", "xlabel", "ylabel", "legend_title")


class ChartLibraryMissing(FileNotFoundError):
    """The chart library's script is not in the package's static folder."""


@functools.lru_cache(maxsize=1)
def chart_library():
    """Return the chart library's minified script.

    Returns
    -------
    str
        The script's source, as copied into the package by
        ``tools/fetch_echarts.py``.

    Raises
    ------
    ChartLibraryMissing
        If the script was never copied into the package.
    RuntimeError
        If the script holds a sequence that would break out of an inline
        ``<script>`` element.
    """
    try:
        source = LIBRARY_FILE.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ChartLibraryMissing(
            f"the chart library is missing ({LIBRARY_FILE.name} not found); "
            f"{FETCH_HINT}, then rebuild or reinstall the package"
        ) from None
    match = _UNSAFE_INLINE.search(source)
    if match:
        raise RuntimeError(
            f"{LIBRARY_FILE.name} contains {match.group(0)!r} and cannot be "
            "inlined into a page"
        )
    return source


def _plain(value, where="options"):
    """Return ``value`` as plain JSON types, non-finite numbers as None."""
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, np.ndarray):
        return [_plain(item, where) for item in value.tolist()]
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        number = float(value)
        return number if math.isfinite(number) else None
    if isinstance(value, dict):
        plain = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError(
                    f"{where}: option keys must be str, got {key!r}"
                )
            plain[key] = _plain(item, f"{where}[{key!r}]")
        return plain
    if isinstance(value, (list, tuple)):
        return [
            _plain(item, f"{where}[{i}]") for i, item in enumerate(value)
        ]
    raise TypeError(
        f"{where}: cannot be written as JSON: {type(value).__name__} object"
    )


def _given_color(series):
    """Return the colour a series was given, or None."""
    for holder in (series, series.get("lineStyle"), series.get("itemStyle")):
        if isinstance(holder, dict) and holder.get("color") is not None:
            return holder["color"]
    return None


def _finite(value):
    return (
        isinstance(value, (int, float))
        and not isinstance(value, bool)
        and math.isfinite(value)
    )


def _x_axis(series_list, given):
    """Return the x axis: value bounds from the series' limits, or categories.

    A numeric axis left to itself rounds its ends outwards, so its min and max
    are set to the union of the finite ``xlim`` of all series. Series whose
    points have text x values put the axis in category mode, listing the
    categories in sorted order.
    """
    axis = dict(given) if isinstance(given, dict) else {}
    categories, lows, highs = set(), [], []
    for series in series_list:
        for point in series.get("data") or ():
            if (
                isinstance(point, (list, tuple))
                and point
                and isinstance(point[0], str)
            ):
                categories.add(point[0])
        # Not a series option of the chart library: only the axis uses it.
        xlim = series.pop("xlim", None)
        if isinstance(xlim, (list, tuple)) and len(xlim) == 2:
            if _finite(xlim[0]):
                lows.append(xlim[0])
            if _finite(xlim[1]):
                highs.append(xlim[1])
    if axis.get("type") == "category" or categories:
        axis["type"] = "category"
        if "data" not in axis:
            axis["data"] = sorted(categories)
        for series in series_list:
            series["data"] = _on_categories(series.get("data"), axis["data"])
        return axis
    axis.setdefault("type", "value")
    if lows and "min" not in axis:
        axis["min"] = float(min(lows))
    if highs and "max" not in axis:
        axis["max"] = float(max(highs))
    # The bounds are exact data limits, not round numbers: labelling them
    # would print long decimals at both ends of the axis.
    labels = dict(axis.get("axisLabel") or {})
    labels.setdefault("showMinLabel", False)
    labels.setdefault("showMaxLabel", False)
    axis["axisLabel"] = labels
    return axis


def _on_categories(points, categories):
    """Return the points on every category, a category the series lacks at 0.

    A line drawn only through a class's own categories would pass over the
    ones it has no observation in instead of dropping to zero there.
    """
    shares = {}
    for point in points or ():
        if isinstance(point, (list, tuple)) and len(point) == 2:
            shares[point[0]] = point[1]
    return [[category, shares.get(category, 0.0)] for category in categories]


def check_labels(labels):
    """Return the labels that were given, each checked to be a str.

    Parameters
    ----------
    labels : dict
        Keywords among `LABELS`; None values count as not given.

    Returns
    -------
    dict
        The labels given, without the None ones.

    Raises
    ------
    TypeError
        If a key is not a label or a value is not a str or None.
    """
    unknown = sorted(set(labels) - set(LABELS))
    if unknown:
        raise TypeError(
            f"unexpected keyword {unknown[0]!r}; the labels are "
            f"{', '.join(LABELS)}"
        )
    given = {}
    for key in LABELS:
        value = labels.get(key)
        if value is None:
            continue
        if not isinstance(value, str):
            raise TypeError(
                f"`{key}` must be a str or None, got {type(value).__name__}"
            )
        given[key] = value
    return given


def _titles(given, labels):
    """Return the title entries: the chart's title and the legend's heading.

    Each keeps its id, so completing finished options again finds them.
    """
    if isinstance(given, dict):
        given = [given]
    entries = {}
    for entry in given if isinstance(given, list) else ():
        if isinstance(entry, dict):
            entries[entry.get("id", "title")] = dict(entry)
    for entry_id, key, base in (
        ("title", "title", _TITLE),
        ("legend-title", "legend_title", _LEGEND_TITLE),
    ):
        if key in labels:
            entry = copy.deepcopy(base)
            entry.update(entries.get(entry_id, {}))
            entry["text"] = labels[key]
            entries[entry_id] = entry
    order = ("title", "legend-title")
    return [entries[key] for key in order if key in entries]


def _toolbox(titles):
    """Return the toolbox: zoom on x, restore, and save as PNG."""
    main = [t["text"] for t in titles if t.get("id") == "title"]
    name = re.sub(r"[^\w-]+", "_", main[0]).strip("_") if main else ""
    return {
        "show": True,
        "right": _EDGE,
        "top": 8,
        "feature": {
            "dataZoom": {
                "yAxisIndex": "none",
                "title": {
                    "zoom": _TOOLBOX_TITLES["zoom"],
                    "back": _TOOLBOX_TITLES["back"],
                },
            },
            "restore": {"title": _TOOLBOX_TITLES["restore"]},
            "saveAsImage": {
                "title": _TOOLBOX_TITLES["save"],
                "name": name[:80] or "lumivex-chart",
                "pixelRatio": 2,
            },
        },
    }


def _layout(out):
    """Place the legend and the grid around the titles and axis names."""
    has_title = any(t.get("id") == "title" for t in out["title"])
    legend_top = 56 if has_title else 36
    for entry in out["title"]:
        if entry.get("id") == "legend-title":
            entry["top"] = legend_top
            legend_top += 20
    out["legend"]["top"] = legend_top
    out["grid"] = {
        "left": _EDGE,
        "right": 2 * _EDGE + _LEGEND_WIDTH,
        # The y axis name sits above the plot, the x axis name below it;
        # containLabel leaves room for tick labels only.
        "top": 64 if has_title else 40,
        "bottom": 40 if out["xAxis"].get("name") else _EDGE,
        "containLabel": True,
    }


def chart_options(options, *, animation=True, **labels):
    """Complete figure options into options the chart library renders.

    Completing options that this function made gives the same options again,
    with any label given here put in.

    Parameters
    ----------
    options : dict
        Options as ``Figure.to_dict()`` returns them: at least ``"series"``,
        a list of series dicts. Series may carry ``"xlim"`` (their x limits).
    animation : bool, optional
        Whether the chart animates its first drawing. Turning it off makes the
        chart finish rendering in one frame.
    title : str, optional
        A title shown above the chart.
    xlabel : str, optional
        A name shown under the x axis.
    ylabel : str, optional
        A name shown above the y axis; "density" unless given here or in
        ``options``.
    legend_title : str, optional
        A heading shown above the legend.

    Returns
    -------
    dict
        A new dict of plain JSON types (non-finite numbers become None) with
        the x axis bounds or categories (every series given a point on each
        category, 0 where it has none), a value y axis, a legend with one
        entry per series, an axis tooltip, a toolbox, the titles, and a colour
        for every series: its own where one was given, else the palette's, in
        series order.

    Raises
    ------
    TypeError
        If ``options`` is not a dict, its series are not dicts, a value
        cannot be written as JSON, a label is not a str, or a keyword is not
        one of the labels.
    ValueError
        If ``options`` has no ``"series"`` list.
    """
    labels = check_labels(labels)
    out = _plain_options(options)
    _colour(out["series"])
    _axes(out, labels)
    legend = copy.deepcopy(_LEGEND)
    legend.update(out.get("legend") or {})
    legend["data"] = [series["name"] for series in out["series"]]
    out["legend"] = legend
    out["title"] = _titles(out.get("title"), labels)
    out.setdefault("tooltip", copy.deepcopy(_TOOLTIP))
    out["toolbox"] = _toolbox(out["title"])
    _layout(out)
    out.setdefault("color", list(DEFAULT_PALETTE))
    out["animation"] = bool(animation)
    return out


def _plain_options(options):
    """Return a plain copy of the options, checked to hold a series list."""
    if not isinstance(options, dict):
        raise TypeError(
            f"options must be a dict, got {type(options).__name__}"
        )
    if not isinstance(options.get("series"), (list, tuple)):
        raise ValueError("options must hold a 'series' list")
    # An infinite limit (text data has them) becomes None here and is left out
    # of the union of limits.
    out = _plain(options)
    for i, series in enumerate(out["series"]):
        if not isinstance(series, dict):
            raise TypeError(f"options['series'][{i}] must be a dict")
    return out


def _colour(series_list):
    """Give every series a type, a name and a colour.

    The colour is its own where one was given, else the palette's by
    position.
    """
    palette = DEFAULT_PALETTE
    for i, series in enumerate(series_list):
        series.setdefault("type", "line")
        series.setdefault("name", f"series {i + 1}")
        given = _given_color(series)
        series["color"] = (
            given if given is not None else palette[i % len(palette)]
        )


def _axes(out, labels):
    """Set the x axis from the series, the y axis, and their names."""
    out["xAxis"] = _x_axis(out["series"], out.get("xAxis"))
    if "xlabel" in labels:
        out["xAxis"].update(
            name=labels["xlabel"], nameLocation="middle", nameGap=28
        )
    y_axis = out.get("yAxis")
    out["yAxis"] = (
        dict(y_axis) if isinstance(y_axis, dict) else {"type": "value"}
    )
    out["yAxis"].setdefault("name", "density")
    if "ylabel" in labels:
        out["yAxis"]["name"] = labels["ylabel"]
    # Axes cross at the plot's edge, not where the other axis is 0 (a vertical
    # line through the middle of the curves otherwise).
    for axis in (out["xAxis"], out["yAxis"]):
        line = dict(axis.get("axisLine") or {})
        line.setdefault("onZero", False)
        axis["axisLine"] = line


def options_json(options, *, indent=None):
    """Return options as JSON text that is safe inside an HTML script element.

    Non-finite numbers become ``null``; then ``<``, ``>``, ``&``, U+2028 and
    U+2029 are written as ``\\uXXXX`` escapes, so no text in the data can close
    the element, open a comment, or end a JavaScript line.

    Parameters
    ----------
    options : dict
        Any options of plain JSON types, numpy scalars and arrays.
    indent : int, optional
        Passed to :func:`json.dumps`.

    Returns
    -------
    str
        The JSON text.
    """
    separators = (",", ":") if indent is None else (",", ": ")
    text = json.dumps(
        _plain(options),
        ensure_ascii=False,
        allow_nan=False,
        indent=indent,
        separators=separators,
    )
    return _JSON_ESCAPE_RE.sub(lambda m: _JSON_ESCAPES[m.group(0)], text)


def _new_id():
    return "lumivex-" + uuid.uuid4().hex


# Hiding define/module/exports makes the library's loader set the global
# `echarts` even where a module loader is present (classic notebooks).
_LIBRARY_WRAP = ("(function(define,module,exports){\n", "\n}).call(window);")


def _library_script():
    return (
        '<script>if(typeof window.echarts==="undefined"){'
        f"{_LIBRARY_WRAP[0]}{chart_library()}{_LIBRARY_WRAP[1]}"
        f"window.dispatchEvent(new Event({json.dumps(LIBRARY_EVENT)}));"
        "}</script>"
    )


@functools.lru_cache(maxsize=1)
def _compressed_library():
    packed = gzip.compress(chart_library().encode("utf-8"), 9, mtime=0)
    return base64.b64encode(packed).decode("ascii")


def _compressed_library_script():
    """The library gzipped, unpacked by the browser and run once per page.

    A third of the inline script's size; the charts wait for its event, as
    unpacking finishes after the page's other scripts have run.
    """
    return (
        "<script>(function(){"
        'if(typeof window.echarts!=="undefined"||window.lumivexLoading)return;'
        "window.lumivexLoading=true;"
        f'var packed=atob("{_compressed_library()}");'
        "var bytes=new Uint8Array(packed.length);"
        "for(var i=0;i<packed.length;i++)bytes[i]=packed.charCodeAt(i);"
        "new Response(new Blob([bytes]).stream()"
        '.pipeThrough(new DecompressionStream("gzip"))).text()'
        ".then(function(source){"
        'var script=document.createElement("script");'
        f"script.textContent={json.dumps(_LIBRARY_WRAP[0])}+source+"
        f"{json.dumps(_LIBRARY_WRAP[1])};"
        "document.head.appendChild(script);"
        f"window.dispatchEvent(new Event({json.dumps(LIBRARY_EVENT)}));"
        "});})();</script>"
    )


@functools.lru_cache(maxsize=1)
def tooltip_script():
    """Return the tooltip's script, shared with the notebook renderer.

    It defines ``lvxTooltip(option, escape)``, which returns the formatter
    of the chart's axis tooltip.
    """
    source = TOOLTIP_FILE.read_text(encoding="utf-8")
    # Every output carries it: without its comments and indents.
    lines = (line.strip() for line in source.splitlines())
    return "\n".join(
        line for line in lines if line and not line.startswith("//")
    )


def _chart_elements(options, element_id, style, fallback=""):
    """Return the chart's container, options element and start-up script.

    ``fallback`` is markup shown inside the container until the script
    replaces it with the live chart, so viewers that run no scripts show it.
    """
    data_id = element_id + "-options"
    start = (
        "(function(module){"
        f"{tooltip_script()}"
        "function draw(){"
        f"var el=document.getElementById({json.dumps(element_id)});"
        "var option=JSON.parse("
        f"document.getElementById({json.dumps(data_id)}).textContent);"
        "if(option.tooltip&&!option.tooltip.formatter){"
        "option.tooltip.formatter="
        "lvxTooltip(option,echarts.format.encodeHTML);}"
        'el.innerHTML="";'
        "var chart=echarts.init(el);"
        "chart.setOption(option);"
        "var resize=function(){chart.resize();};"
        'if(typeof ResizeObserver==="function"){'
        "new ResizeObserver(resize).observe(el);}"
        'window.addEventListener("resize",resize);}'
        'if(typeof window.echarts!=="undefined"){draw();}'
        f"else{{window.addEventListener({json.dumps(LIBRARY_EVENT)},draw,"
        "{once:true});}"
        "})();"
    )
    return (
        f'<div id="{element_id}" class="lumivex-chart" style="{style}">'
        f"{fallback}</div>\n"
        f'<script type="application/json" id="{data_id}">'
        f"{options_json(options)}</script>\n"
        f"<script>{start}</script>"
    )


def render_page(options, *, animation=True, **labels):
    """Return a complete, self-contained HTML page showing the chart.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them.
    animation : bool, optional
        Whether the chart animates its first drawing.
    **labels
        ``title``, ``xlabel``, ``ylabel`` and ``legend_title``, as for
        :func:`chart_options`. The title also names the page; without one the
        page is named after the series.

    Returns
    -------
    str
        The page. The chart fills the window and follows its size.

    Raises
    ------
    ChartLibraryMissing
        If the chart library was never copied into the package.
    """
    full = chart_options(options, animation=animation, **labels)
    shown = [t["text"] for t in full["title"] if t.get("id") == "title"]
    page_title = (
        shown[0]
        if shown
        else ", ".join(str(s["name"]) for s in full["series"]) or "figure"
    )
    library = _library_script()
    elements = _chart_elements(full, _new_id(), "width:100%;height:100%")
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" '
        'content="width=device-width, initial-scale=1">\n'
        f"<title>{html.escape(str(page_title))}</title>\n"
        "<style>html,body{height:100%;margin:0}"
        ".lumivex-chart{width:100%;height:100%;min-height:320px}</style>\n"
        f"{library}\n</head>\n<body>\n{elements}\n</body>\n"
        "</html>\n"
    )


def check_height(height):
    """Raise ValueError unless ``height`` is a positive int (CSS pixels)."""
    if (
        isinstance(height, bool)
        or not isinstance(height, numbers.Integral)
        or height <= 0
    ):
        raise ValueError(f"height must be a positive int, got {height!r}")


def render_fragment(
    options,
    *,
    height=400,
    animation=True,
    static_svg=None,
    library=True,
    **labels,
):
    """Return an HTML fragment for a notebook output.

    Each call gives the chart a new element id, so several outputs on one page
    do not clash. With ``library``, the chart library is inlined (and run
    only where the page does not have it yet), so the output also works in a
    saved notebook opened offline; without it, the chart is drawn once an
    earlier output on the page has brought the library.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them.
    height : int, optional
        The chart's height in CSS pixels; it takes the output's full width.
    animation : bool, optional
        Whether the chart animates its first drawing.
    static_svg : str, optional
        An SVG image of the chart, shown where scripts do not run; the live
        chart replaces it. Without one, the figure's one-line summary is
        shown there.
    library : bool or "compressed", optional
        Whether the fragment carries the chart library; "compressed" carries
        it gzipped (a third of the size), unpacked by browsers that have
        ``DecompressionStream`` (all current ones).
    **labels
        ``title``, ``xlabel``, ``ylabel`` and ``legend_title``, as for
        :func:`chart_options`.

    Returns
    -------
    str
        The fragment.

    Raises
    ------
    ChartLibraryMissing
        If ``library`` is true and the chart library was never copied into
        the package.
    """
    check_height(height)
    full = chart_options(options, animation=animation, **labels)
    if static_svg is not None:
        # As an image, the SVG's ids cannot clash with another output's.
        encoded = base64.b64encode(static_svg.encode("utf-8")).decode("ascii")
        fallback = (
            '<img alt="chart" style="max-width:100%" '
            f'src="data:image/svg+xml;base64,{encoded}">'
        )
    else:
        fallback = f"<pre>{html.escape(summary(full))}</pre>"
    elements = _chart_elements(
        full, _new_id(), f"width:100%;height:{height}px", fallback
    )
    if library == "compressed":
        return f"{_compressed_library_script()}\n{elements}"
    return f"{_library_script()}\n{elements}" if library else elements


def summary(options):
    """Return a one-line text description of a figure.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them.

    Returns
    -------
    str
        The series' count and names and the x axis' range or categories.
    """
    full = chart_options(options)
    names = [series["name"] for series in full["series"]]
    axis = full["xAxis"]
    if axis["type"] == "category":
        where = f"categories {', '.join(map(str, axis.get('data', [])))}"
    elif "min" in axis and "max" in axis:
        where = f"x from {axis['min']:.4g} to {axis['max']:.4g}"
    else:
        where = "x unbounded"
    return (
        f"Figure: {len(names)} series ({', '.join(map(repr, names))}); "
        f"{where}"
    )
