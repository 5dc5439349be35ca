"""The options pipeline: a figure's series and settings to chart options.

This module owns the rules that turn a figure's series into the chart
library's options (axes, palette, legend, titles, toolbox, layout and JSON)
and checks every label and figure option, for every output and the command
line. `finish` runs them once and hands the renderers a `Chart`; pages,
fragments, notebook outputs, the JSON text and the images all draw one.
"""

import copy
import json
import math
import numbers
import re
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from lumivex.utils import DEFAULT_PALETTE

__all__ = [
    "LABELS",
    "Chart",
    "chart_options",
    "check_color",
    "check_int",
    "check_labels",
    "figure_settings",
    "finish",
    "options_json",
    "page_media",
    "render_json",
    "setting",
    "without_surrogates",
]

# Characters that must not appear raw inside an inline <script> element, and
# the two line separators that older JavaScript parsers reject in strings.
_JSON_ESCAPES = {
    "<": "\\u003c",
    ">": "\\u003e",
    "&": "\\u0026",
    "\u2028": "\\u2028",
    "\u2029": "\\u2029",
}
# Lone surrogates (text from undecodable bytes, say) as escapes too: JSON
# reads them back, and the text can be written as UTF-8.
_JSON_ESCAPE_RE = re.compile("[<>&\u2028\u2029\ud800-\udfff]")

# Layout in CSS pixels at the base font size; every text box scales with
# the font size given. Texts that do not fit their box are cut by the chart
# library, which shows the whole text when a legend name is hovered.
_EDGE = 16
_GAP = 8
_LEGEND_ICON = 25 + 5
# An upper bound of the advance of one character, in em, for sizing boxes:
# a box too wide only leaves space, a text too long for its box is cut.
_CHAR_EM = 0.62
_TOOLBOX_TITLES = {
    "zoom": "zoom on x",
    "back": "undo zoom",
    "restore": "restore",
    "save": "save as PNG",
}
_TOOLBOX_ICON = 15
_TOOLBOX_GAP = 10
_TOOLBOX_FEATURES = 4
_TOOLBOX_WIDTH = (
    _TOOLBOX_FEATURES * _TOOLBOX_ICON + (_TOOLBOX_FEATURES - 1) * _TOOLBOX_GAP
)
# Hovered, a toolbox icon shows its label under itself, centred: the band
# the toolbox heads, and the room the title leaves it, keep space for them.
_TOOLBOX_BAND = 8 + _TOOLBOX_ICON + 40
_TOOLBOX_REACH = _TOOLBOX_WIDTH + max(
    len(label) for label in _TOOLBOX_TITLES.values()
) * 8
_LEGEND = {
    "type": "scroll",
    "show": True,
    "padding": 0,
    "textStyle": {"overflow": "truncate"},
    # A cut name is shown whole when hovered.
    "tooltip": {"show": True},
}
_TITLE = {"id": "title", "left": _EDGE, "top": 8}
_LEGEND_TITLE = {"id": "legend-title", "padding": 0}
# The page's start-up script adds the formatter, which lists every series
# at the hovered x: the library's own axis tooltip lists only the series
# with a point nearest to it, and each class has its own grid of points.
_TOOLTIP = {
    "trigger": "axis",
    "confine": True,
    "axisPointer": {"type": "line", "snap": False},
}
LABELS = ("title", "xlabel", "ylabel", "legend_title")
# The largest chart side in CSS pixels, for every output.
MAX_SIDE = 10000
# Longer labels and series names are cut, ending in an ellipsis: laying
# out text costs the chart library more than linear time in its length.
MAX_TEXT = 1000
_ELLIPSIS = "\u2026"
_REPLACEMENT = "\ufffd"
# The colours the chart library parses (blanks removed, any case): the CSS
# names it knows, #rgb[a], #rrggbb[aa], and rgb(a)/hsl(a) of numbers.
COLOR_NAMES = frozenset(
    """
    transparent aliceblue antiquewhite aqua aquamarine azure beige bisque
    black blanchedalmond blue blueviolet brown burlywood cadetblue
    chartreuse chocolate coral cornflowerblue cornsilk crimson cyan
    darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey darkkhaki
    darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon
    darkseagreen darkslateblue darkslategray darkslategrey darkturquoise
    darkviolet deeppink deepskyblue dimgray dimgrey dodgerblue firebrick
    floralwhite forestgreen fuchsia gainsboro ghostwhite gold goldenrod
    gray green greenyellow grey honeydew hotpink indianred indigo ivory
    khaki lavender lavenderblush lawngreen lemonchiffon lightblue
    lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen
    lightgrey lightpink lightsalmon lightseagreen lightskyblue
    lightslategray lightslategrey lightsteelblue lightyellow lime limegreen
    linen magenta maroon mediumaquamarine mediumblue mediumorchid
    mediumpurple mediumseagreen mediumslateblue mediumspringgreen
    mediumturquoise mediumvioletred midnightblue mintcream mistyrose
    moccasin navajowhite navy oldlace olive olivedrab orange orangered
    orchid palegoldenrod palegreen paleturquoise palevioletred papayawhip
    peachpuff peru pink plum powderblue purple red rosybrown royalblue
    saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue
    slateblue slategray slategrey snow springgreen steelblue tan teal
    thistle tomato turquoise violet wheat white whitesmoke yellow
    yellowgreen
    """.split()
)
_COLOR_RE = re.compile(
    r"#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})"
    r"|(?:rgba?|hsla?)\([0-9a-z.,%+-]*\)"
)
# Option keys whose values the chart library writes as colours.
COLOR_KEYS = frozenset(
    ("color", "backgroundColor", "borderColor", "shadowColor")
)
# A lone surrogate cannot be written as UTF-8: labels holding one are
# refused; in the data's names it is escaped or replaced where written.
_SURROGATE = re.compile("[\ud800-\udfff]")

#: The figure options every output takes besides the labels, with their
#: defaults; ``legend`` None puts the legend at the right, except for a
#: single series named "density", which has none.
FIGURE_DEFAULTS = {
    "width": 800,
    "height": 480,
    "theme": "light",
    "font_size": 12,
    "palette": None,
    "xlim": None,
    "ylim": None,
    "legend": None,
    "scale": 2,
}
#: The height of a notebook output without a ``height``.
DISPLAY_HEIGHT = 400
#: The largest PNG scale.
MAX_SCALE = 8
FONT_SIZES = (6, 48)
LEGEND_PLACES = ("right", "top", "bottom", "none")
#: Colours of everything but the series, per theme.
THEMES = {
    "light": {
        "background": "#ffffff",
        "text": "#333333",
        "muted": "#54555a",
        "line": "#54555a",
        "grid": "#dbdee4",
        "tooltip": "#ffffff",
    },
    "dark": {
        "background": "#17191c",
        "text": "#e8e8e8",
        "muted": "#b9bcc2",
        "line": "#8a8f98",
        "grid": "#363a40",
        "tooltip": "#26292e",
    },
}
# Widths of the window a page without a width is laid out for: each range
# from one to the next gets the layout of its lower end.
_PAGE_WIDTHS = tuple(range(320, 1921, 80))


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


def _check_text(text, where):
    """Return ``text``, refused if it holds a lone surrogate."""
    found = _SURROGATE.search(text)
    if found is not None:
        raise ValueError(
            f"{where} holds a lone surrogate ({found.group()!r}) at "
            f"position {found.start()}, which cannot be written as UTF-8; "
            "decode bytes with errors='replace' or 'backslashreplace'"
        )
    return text


def _cut(text):
    """``text`` cut to `MAX_TEXT` characters, the last an ellipsis."""
    if len(text) <= MAX_TEXT:
        return text
    return text[: MAX_TEXT - 1] + _ELLIPSIS


def check_color(color, where="`color`"):
    """Raise ValueError unless ``color`` is a colour the chart parses.

    Parameters
    ----------
    color : str
        A CSS colour name (see `COLOR_NAMES`), ``#rgb``, ``#rgba``,
        ``#rrggbb``, ``#rrggbbaa``, or ``rgb()``, ``rgba()``, ``hsl()``,
        ``hsla()`` of numbers.
    where : str, optional
        What holds the colour, for the message.
    """
    if isinstance(color, str):
        plain = color.replace(" ", "").lower()
        if plain in COLOR_NAMES or _COLOR_RE.fullmatch(plain):
            return
    shown = repr(color)
    if len(shown) > 80:
        shown = shown[:76] + "...'"
    raise ValueError(
        f"{where} must be a CSS colour (a name such as 'steelblue', "
        f"'#1f77b4', 'rgb(31, 119, 180)' or 'hsl(205, 71%, 41%)'), "
        f"got {shown}"
    )


def _check_colors(value, where):
    """Check every colour in the options (written into markup as is)."""
    if isinstance(value, dict):
        for key, item in value.items():
            inner = f"{where}[{key!r}]"
            if key in COLOR_KEYS and isinstance(item, list):
                for i, entry in enumerate(item):
                    check_color(entry, f"{inner}[{i}]")
            elif key in COLOR_KEYS and not isinstance(item, dict):
                if item is not None:
                    check_color(item, inner)
            else:
                _check_colors(item, inner)
    elif isinstance(value, list):
        for i, item in enumerate(value):
            if isinstance(item, (dict, list)):
                _check_colors(item, f"{where}[{i}]")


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
        given[key] = _cut(_check_text(value, f"`{key}`"))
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
        "itemSize": _TOOLBOX_ICON,
        "itemGap": _TOOLBOX_GAP,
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


# --------------------------------------------------------------------------
# Figure options: checked once here, for every output and the command line


def _limits_option(name, value):
    if not isinstance(value, (list, tuple)) or len(value) != 2:
        raise ValueError(
            f"`{name}` must be a pair (low, high) of numbers or None, got "
            f"{value!r}"
        )
    ends: list[Optional[float]] = []
    for end in value:
        if end is not None and (
            isinstance(end, (bool, np.bool_))
            or not isinstance(end, numbers.Real)
            or not math.isfinite(float(end))
        ):
            raise ValueError(
                f"`{name}` ends must be finite numbers or None, got {end!r}"
            )
        ends.append(None if end is None else float(end))
    low, high = ends
    if low is not None and high is not None and not low < high:
        raise ValueError(
            f"`{name}` must have low < high, got {value!r}"
        )
    return tuple(ends)


def _palette_option(value):
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise ValueError(
            f"`palette` must be a list of colours, got {value!r}"
        )
    if not value:
        raise ValueError("`palette` must hold at least one colour")
    for i, colour in enumerate(value):
        check_color(colour, f"`palette[{i}]`")
    return tuple(value)


def _choice_option(name, value, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError(
            f"`{name}` must be one of {', '.join(map(repr, choices))}, got "
            f"{value!r}"
        )
    return value


def _font_option(value):
    low, high = FONT_SIZES
    if (
        isinstance(value, (bool, np.bool_))
        or not isinstance(value, numbers.Real)
        or not low <= float(value) <= high
    ):
        raise ValueError(
            f"`font_size` must be a number from {low} to {high} (CSS "
            f"pixels), got {value!r}"
        )
    return float(value) if float(value) % 1 else int(value)


_OPTION_CHECKS = {
    "width": lambda v: check_int("width", v, MAX_SIDE, " pixels") or v,
    "height": lambda v: check_int("height", v, MAX_SIDE, " pixels") or v,
    "theme": lambda v: _choice_option("theme", v, tuple(THEMES)),
    "font_size": _font_option,
    "palette": _palette_option,
    "xlim": lambda v: _limits_option("xlim", v),
    "ylim": lambda v: _limits_option("ylim", v),
    "legend": lambda v: _choice_option("legend", v, LEGEND_PLACES),
    "scale": lambda v: check_int("scale", v, MAX_SCALE) or v,
}


def figure_settings(settings):
    """Split keyword options into checked labels and figure options.

    Parameters
    ----------
    settings : dict
        Keywords given to an output: the labels (`LABELS`) and the figure
        options (`FIGURE_DEFAULTS`); a value of None is left out.

    Returns
    -------
    labels, options : dict
        The labels and the figure options that were given, checked.

    Raises
    ------
    TypeError
        If a keyword is neither a label nor a figure option, or a label is
        not a str.
    ValueError
        If a figure option's value is out of its range or not one of its
        choices, naming the option and the value.
    """
    unknown = sorted(set(settings) - set(LABELS) - set(FIGURE_DEFAULTS))
    if unknown:
        raise TypeError(
            f"unexpected keyword {unknown[0]!r}; the options are "
            f"{', '.join(LABELS + tuple(FIGURE_DEFAULTS))}"
        )
    labels = check_labels(
        {k: v for k, v in settings.items() if k in LABELS}
    )
    options = {
        key: _OPTION_CHECKS[key](value)
        for key, value in settings.items()
        if key in FIGURE_DEFAULTS and value is not None
    }
    return labels, options


def setting(options, key):
    """Return a checked figure option, or its default."""
    value = options.get(key)
    return FIGURE_DEFAULTS[key] if value is None else value


# --------------------------------------------------------------------------
# Layout: boxes that never overlap, from the chart's width


def _text_width(text, font):
    return math.ceil(len(str(text)) * _CHAR_EM * font)


def _row(font):
    """The height of one line of text."""
    return math.ceil(font * 1.4)


def _layout_parts(out, width, place, font, toolbox):
    """Return the positions and sizes of every box at one chart width.

    From the top: a band with the title at the left and the toolbox at the
    right; under it the legend (at the right, or a row at the top or the
    bottom) and the y axis name; the plot; the x axis name.
    """
    titles = {t["id"]: t for t in out["title"]}
    row = _row(font)
    band = _EDGE // 2
    # A title heads the same band with or without the toolbox, so that an
    # image is laid out as its page is.
    if toolbox or "title" in titles:
        band = _TOOLBOX_BAND
    parts: dict[str, Any] = {"title": [], "legend": {}, "grid": {}}
    if "title" in titles:
        size = font + 4
        band = max(band, 8 + _row(size) + 6)
        room = width - 2 * _EDGE
        if toolbox:
            room -= _TOOLBOX_REACH + _GAP
        parts["title"].append({
            "id": "title",
            "left": _EDGE,
            "top": 8,
            "textStyle": {
                "fontSize": size,
                "width": max(room, font),
                "overflow": "truncate",
            },
        })
    names = out["legend"]["data"]
    natural = max((_text_width(n, font) for n in names), default=0)
    heading = titles.get("legend-title")
    grid = {"left": _EDGE, "right": _EDGE, "top": band, "bottom": _EDGE}
    legend = {"show": place != "none", "textStyle": {"fontSize": font}}
    if place == "right":
        cap = max(4 * font, width // 4 - _LEGEND_ICON)
        text_width = min(max(natural, 3 * font), cap)
        legend_width = _LEGEND_ICON + text_width
        top = band
        if heading is not None:
            parts["title"].append(_heading(
                font, legend_width, right=_EDGE, top=band
            ))
            top += row + 6
        legend.update(
            orient="vertical", right=_EDGE, top=top, bottom=_EDGE,
        )
        legend["textStyle"]["width"] = text_width
        grid["right"] = 2 * _EDGE + legend_width
    elif place in ("top", "bottom"):
        # The library's default top of 0 would win over a bottom.
        at: dict[str, Optional[int]] = (
            {"top": band} if place == "top" else {"top": None, "bottom": _EDGE}
        )
        left = _EDGE
        if heading is not None:
            heading_width = min(
                _text_width(heading.get("text", ""), font), width // 4
            )
            parts["title"].append(_heading(
                font, heading_width, left=_EDGE, **at
            ))
            left += heading_width + _GAP
        legend.update(orient="horizontal", left=left, right=_EDGE, **at)
        legend["textStyle"]["width"] = min(
            max(natural, 3 * font), max(4 * font, width // 3)
        )
        grid[place] += row + _GAP
    else:
        legend["orient"] = "vertical"
        if heading is not None:
            parts["title"].append({"id": "legend-title", "show": False})
    parts["legend"] = legend
    # The y axis name sits above the plot, the x axis name under the tick
    # labels, which containLabel keeps inside the grid.
    grid["top"] += row + 20
    axis_room = max(width - grid["left"] - grid["right"] - 6 * font, font)
    parts["yAxis"] = {
        "nameGap": 15,
        "nameTextStyle": {"fontSize": font, "align": "left"},
        "nameTruncate": {"maxWidth": axis_room},
        "axisLabel": {"fontSize": font},
    }
    parts["xAxis"] = {"axisLabel": {"fontSize": font}}
    if out["xAxis"].get("name"):
        grid["bottom"] += row + 10
        parts["xAxis"].update(
            nameLocation="middle",
            nameGap=font + 14,
            nameTextStyle={"fontSize": font},
            nameTruncate={"maxWidth": axis_room},
        )
    grid["containLabel"] = True
    parts["grid"] = grid
    return parts


def _heading(font, width, **where):
    return {
        "id": "legend-title",
        "show": True,
        **where,
        "textStyle": {
            "fontSize": font,
            "width": max(width, font),
            "overflow": "truncate",
        },
    }


def _merge(target, parts):
    """Put layout parts into options, title entries matched by id."""
    for key, value in parts.items():
        if key == "title":
            by_id = {t["id"]: t for t in target["title"]}
            for entry in value:
                _deep_update(by_id[entry["id"]], entry)
        else:
            _deep_update(target.setdefault(key, {}), value)


def _deep_update(target, update):
    for key, value in update.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            _deep_update(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


def _legend_place(out, options):
    """The legend's place: given, kept from finished options, or default."""
    if "legend" in options:
        return options["legend"]
    legend = out.get("legend")
    if isinstance(legend, dict) and "orient" in legend:
        if legend.get("show") is False:
            return "none"
        if legend["orient"] == "vertical":
            return "right"
        return "bottom" if "bottom" in legend else "top"
    series = out["series"]
    if len(series) == 1 and series[0]["name"] == "density":
        return "none"
    return "right"


def _font_size(out, options):
    if "font_size" in options:
        return options["font_size"]
    style = out.get("textStyle")
    given = style.get("fontSize") if isinstance(style, dict) else None
    return given if _finite(given) else FIGURE_DEFAULTS["font_size"]


def chart_options(options, *, animation=True, toolbox=True, **settings):
    """Complete figure options into options the chart library renders.

    Completing options that this function made gives the same options again,
    with any label or figure option given here put in.

    Parameters
    ----------
    options : dict
        Options as ``Figure.to_dict()`` returns them: at least ``"series"``,
        a list of series dicts. Series may carry ``"xlim"`` (their x limits).
    animation : bool, optional
        Whether the chart animates its first drawing. Turning it off makes the
        chart finish rendering in one frame.
    toolbox : bool, optional
        Whether the chart has its toolbox (images have none).
    title : str, optional
        A title shown above the chart.
    xlabel : str, optional
        A name shown under the x axis.
    ylabel : str, optional
        A name shown above the y axis; "density" unless given here or in
        ``options``.
    legend_title : str, optional
        A heading shown above the legend.
    width : int, optional
        The chart's width in CSS pixels the boxes are laid out for: 800.
    height : int, optional
        Accepted for every output; the layout does not depend on it.
    theme : {"light", "dark"}, optional
        The colours of the background, texts and axes.
    font_size : int or float, optional
        The size of the texts in CSS pixels (the title's is 4 larger): 12.
    palette : list of str, optional
        CSS colours given to the series in order; a series with its own
        colour keeps it. By default 12 colours, the first 8 colour-blind
        safe; after the last colour the next round of series is dashed
        (and lighter, for colours given as hex).
    xlim, ylim : (low, high), optional
        The axis range, each end a number or None (from the data).
    legend : {"right", "top", "bottom", "none"}, optional
        Where the legend is: at the right, except for a single series named
        "density", which has none.
    scale : int, optional
        Image pixels per CSS pixel of a PNG (1 to 8); checked here.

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
        one of the labels or figure options.
    ValueError
        If ``options`` has no ``"series"`` list, a figure option is invalid,
        a colour is not one the chart library parses (see `check_color`),
        or a label holds a lone surrogate.

    Notes
    -----
    Labels and series names longer than `MAX_TEXT` characters are cut to
    that length, the last character an ellipsis.
    """
    return finish(
        options, settings, animation=animation, toolbox=toolbox
    ).options


@dataclass(frozen=True)
class Chart:
    """Finished chart options, what every renderer draws.

    Parameters
    ----------
    options : dict
        The chart library's options, of plain JSON types, laid out for the
        width given (`FIGURE_DEFAULTS`'s without one).
    given : dict
        The figure options that were given, checked: the size and scale a
        renderer draws at, where one is given.
    """

    options: dict[str, Any]
    given: dict[str, Any]

    def setting(self, key: str) -> Any:
        """A figure option as given, or its default."""
        return setting(self.given, key)

    def summary(self) -> str:
        """The series' count and names and the x axis' range or categories.

        Returns
        -------
        str
            One line, the text of outputs that draw no chart.
        """
        names = [series["name"] for series in self.options["series"]]
        axis = self.options["xAxis"]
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


def finish(options, settings, *, animation=True, toolbox=True):
    """Check the settings and complete the options: the pipeline, once.

    Parameters
    ----------
    options : dict
        Options as for `chart_options`.
    settings : dict
        The labels and figure options, as the keywords of `chart_options`.
    animation, toolbox : bool, optional
        As for `chart_options`: a live chart has both, an image neither.

    Returns
    -------
    Chart

    Raises
    ------
    TypeError, ValueError
        As for `chart_options`.
    """
    labels, given = figure_settings(settings)
    return Chart(_completed(options, labels, given, animation, toolbox), given)


def _completed(options, labels, given, animation, toolbox):
    """The options completed with checked labels and figure options."""
    out = _plain_options(options)
    _colour(out, given.get("palette"))
    _axes(out, labels, given)
    legend = copy.deepcopy(_LEGEND)
    legend.update(out.get("legend") or {})
    legend["data"] = [series["name"] for series in out["series"]]
    place = _legend_place(out, given)
    out["legend"] = legend
    out["title"] = _titles(out.get("title"), labels)
    out.setdefault("tooltip", copy.deepcopy(_TOOLTIP))
    if toolbox:
        out["toolbox"] = _toolbox(out["title"])
    else:
        out["toolbox"] = {"show": False}
    font = _font_size(out, given)
    out["textStyle"] = dict(out.get("textStyle") or {}, fontSize=font)
    width = given.get("width", FIGURE_DEFAULTS["width"])
    _merge(out, _layout_parts(out, width, place, font, toolbox))
    _theme(out, given.get("theme"))
    out["animation"] = bool(animation)
    _check_colors(out, "options")
    return out


def page_media(out):
    """Return options that lay the chart out for the width it is shown at.

    For a page or notebook output without a width: one layout per range of
    widths, as the library's media queries, which it applies on resizing.
    The library merges the matching layout into the options it shows, so
    every layout holds each value that some width changes; neighbouring
    ranges of the same layout are one.
    """
    font = _font_size(out, {})
    place = _legend_place(out, {})
    toolbox = out.get("toolbox", {}).get("show", True)
    layouts = [
        _layout_parts(out, width, place, font, toolbox)
        for width in _PAGE_WIDTHS
    ]
    varying: dict[str, Any] = {}
    for parts in layouts:
        _deep_update(varying, _changes(parts, out))
    ranges: list[tuple[int, dict[str, Any]]] = []
    for width, parts in zip(_PAGE_WIDTHS, layouts):
        chosen = _chosen(parts, varying)
        if not ranges or ranges[-1][1] != chosen:
            ranges.append((width, chosen))
    media = []
    for i, (width, parts) in enumerate(ranges):
        query = {}
        if i:
            query["minWidth"] = width
        if i + 1 < len(ranges):
            query["maxWidth"] = ranges[i + 1][0] - 1
        media.append({"query": query, "option": parts})
    return {"baseOption": out, "media": media}


def _changes(parts, base):
    """The parts whose values differ from ``base``; title entries by id."""
    changed = {}
    for key, value in parts.items():
        if key == "title":
            by_id = {t["id"]: t for t in base["title"]}
            entries = {
                entry["id"]: _changes(entry, by_id[entry["id"]])
                for entry in value
            }
            entries = {k: v for k, v in entries.items() if v}
            if entries:
                changed[key] = entries
        elif isinstance(value, dict) and isinstance(base.get(key), dict):
            inner = _changes(value, base[key])
            if inner:
                changed[key] = inner
        elif base.get(key) != value:
            changed[key] = value
    return changed


def _chosen(parts, keys):
    """The values of ``parts`` at the keys of ``keys``; titles by id."""
    chosen = {}
    for key, inner in keys.items():
        if key == "title":
            by_id = {t["id"]: t for t in parts["title"]}
            chosen[key] = [
                dict(_chosen(by_id[entry_id], fields), id=entry_id)
                for entry_id, fields in inner.items()
            ]
        elif isinstance(inner, dict) and isinstance(parts.get(key), dict):
            chosen[key] = _chosen(parts[key], inner)
        else:
            chosen[key] = parts[key]
    return chosen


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


# After the palette's colours, series take them again with these dashes
# (and lighter, then darker, where the colour is given as hex).
_ROUNDS = (("solid", 0.0), ("dashed", 0.45), ("dotted", -0.35))


def _colour(out, palette):
    """Give every series a type, a name, a colour and a line dash.

    The colour is its own where one was given, else the palette's by
    position: a colour equal to the one the palette gave keeps following the
    palette, so that finished options take another palette.
    """
    previous = out.get("color")
    if palette is None:
        palette = previous if isinstance(previous, list) and previous else (
            DEFAULT_PALETTE
        )
    for i, series in enumerate(out["series"]):
        series.setdefault("type", "line")
        series.setdefault("name", f"series {i + 1}")
        if isinstance(series["name"], str):
            series["name"] = _cut(series["name"])
        given = _given_color(series)
        if isinstance(previous, list) and previous and given is not None:
            if given == _nth_colour(previous, i)[0]:
                given = None
        colour, dash = _nth_colour(palette, i)
        if given is not None:
            check_color(given, f"`color` of series {series['name']!r}")
            series["color"] = given
            continue
        series["color"] = colour
        line = dict(series.get("lineStyle") or {})
        if dash == "solid":
            line.pop("type", None)
        else:
            line["type"] = dash
        if line:
            series["lineStyle"] = line
        else:
            series.pop("lineStyle", None)
    out["color"] = list(palette)


def _nth_colour(palette, i):
    """The colour and dash of the series at position ``i``."""
    base = palette[i % len(palette)]
    dash, mix = _ROUNDS[(i // len(palette)) % len(_ROUNDS)]
    return _mixed(base, mix), dash


def _mixed(colour, amount):
    """A hex colour moved towards white (amount > 0) or black (< 0)."""
    if not amount or not re.fullmatch(r"#[0-9a-fA-F]{6}", str(colour)):
        return colour
    target = 255 if amount > 0 else 0
    channels = [int(colour[i : i + 2], 16) for i in (1, 3, 5)]
    mixed = [round(c + (target - c) * abs(amount)) for c in channels]
    return "#" + "".join(f"{c:02X}" for c in mixed)


def _axes(out, labels, given):
    """Set the x axis from the series, the y axis, and their names."""
    out["xAxis"] = _x_axis(out["series"], out.get("xAxis"))
    if "xlabel" in labels:
        out["xAxis"]["name"] = labels["xlabel"]
    y_axis = out.get("yAxis")
    out["yAxis"] = (
        dict(y_axis) if isinstance(y_axis, dict) else {"type": "value"}
    )
    out["yAxis"].setdefault("name", "density")
    if "ylabel" in labels:
        out["yAxis"]["name"] = labels["ylabel"]
    for key, axis in (("xlim", out["xAxis"]), ("ylim", out["yAxis"])):
        if key not in given:
            continue
        if axis["type"] == "category":
            raise ValueError(
                f"`{key}` applies to a value axis; this x axis lists "
                "categories"
            )
        for end, value in zip(("min", "max"), given[key]):
            if value is not None:
                axis[end] = value
    # Axes cross at the plot's edge, not where the other axis is 0 (a vertical
    # line through the middle of the curves otherwise).
    for axis in (out["xAxis"], out["yAxis"]):
        line = dict(axis.get("axisLine") or {})
        line.setdefault("onZero", False)
        axis["axisLine"] = line


def _theme(out, theme):
    """Colour everything but the series: given, kept, or the light theme."""
    force = theme is not None
    colours = THEMES[theme or "light"]

    def put(holder, key, value):
        if force or key not in holder:
            holder[key] = value

    put(out, "backgroundColor", colours["background"])
    put(out["textStyle"], "color", colours["text"])
    for entry in out["title"]:
        put(entry.setdefault("textStyle", {}), "color", colours["text"])
    legend = out["legend"]
    put(legend.setdefault("textStyle", {}), "color", colours["text"])
    put(legend, "pageTextStyle", {"color": colours["muted"]})
    put(legend, "pageIconColor", colours["muted"])
    put(legend, "inactiveColor", colours["grid"])
    for axis in (out["xAxis"], out["yAxis"]):
        line = axis.setdefault("axisLine", {})
        put(line, "lineStyle", {"color": colours["line"]})
        put(axis.setdefault("axisTick", {}), "lineStyle",
            {"color": colours["line"]})
        put(axis.setdefault("axisLabel", {}), "color", colours["muted"])
        put(axis.setdefault("nameTextStyle", {}), "color", colours["muted"])
        put(axis.setdefault("splitLine", {}), "lineStyle",
            {"color": colours["grid"]})
    tooltip = out.get("tooltip")
    if isinstance(tooltip, dict):
        put(tooltip, "backgroundColor", colours["tooltip"])
        put(tooltip, "borderColor", colours["grid"])
        put(tooltip.setdefault("textStyle", {}), "color", colours["text"])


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
    return _JSON_ESCAPE_RE.sub(_json_escape, text)


def render_json(chart, *, indent=None):
    """The JSON renderer: a finished chart's options as `options_json`."""
    return options_json(chart.options, indent=indent)


def without_surrogates(text):
    """``text`` with each lone surrogate drawn as U+FFFD, writable as UTF-8."""
    return _SURROGATE.sub(_REPLACEMENT, text)


def _json_escape(match):
    char = match.group(0)
    return _JSON_ESCAPES.get(char) or f"\\u{ord(char):04x}"


def check_int(name, value, high, unit=""):
    """Refuse ``value`` unless it is an int from 1 to ``high`` (not a bool)."""
    if (
        isinstance(value, bool)
        or not isinstance(value, numbers.Integral)
        or not 1 <= int(value) <= high
    ):
        raise ValueError(
            f"`{name}` must be an int from 1 to {high}{unit}, got {value!r}"
        )
