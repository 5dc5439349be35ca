"""The HTML renderers: a self-contained page, and a notebook's fragment.

The chart library's minified script is inlined, so a page works offline and
can be mailed as one file. Options reach the page only as JSON data inside a
``<script type="application/json">`` element that the page reads with
``JSON.parse``: text from the data (class names, say) is never parsed as
markup or code. The one thing JSON cannot carry, the tooltip's formatter, is
added by the page's start-up script.

The options pipeline these renderers draw from is `lumivex.plot.options`;
its public names are offered here too, where they were first.
"""

import base64
import functools
import gzip
import html
import json
import uuid

from .errors import ChartLibraryMissing
from .library import NUMBER_SCRIPT, chart_library
from .options import COLOR_NAMES as COLOR_NAMES
from .options import (
    DISPLAY_HEIGHT,
    LABELS,
    Chart,
    chart_options,
    check_color,
    check_int,
    check_labels,
    figure_settings,
    finish,
    options_json,
    page_media,
    without_surrogates,
)
from .options import FIGURE_DEFAULTS as FIGURE_DEFAULTS
from .options import FONT_SIZES as FONT_SIZES
from .options import LEGEND_PLACES as LEGEND_PLACES
from .options import MAX_SCALE as MAX_SCALE
from .options import MAX_SIDE as MAX_SIDE
from .options import MAX_TEXT as MAX_TEXT
from .options import THEMES as THEMES
from .options import setting as setting

__all__ = [
    "LABELS",
    "ChartLibraryMissing",
    "chart_library",
    "chart_options",
    "check_color",
    "check_int",
    "check_labels",
    "figure_settings",
    "html_fragment",
    "html_page",
    "page_media",
    "options_json",
    "render_page",
    "render_fragment",
]

# Sent by the library's script once it has run; outputs that came without
# the library wait for it.
_LIBRARY_EVENT = "lumivex-library"


def _new_id():
    return "lumivex-" + uuid.uuid4().hex


# Hiding define/module/exports makes the library's loader set the global
# `echarts` even where a module loader is present (classic notebooks).
_LIBRARY_WRAP = ("(function(define,module,exports){\n", "\n}).call(window);")


def _library_script():
    return (
        f"<script>{_FORMAT_SETUP}"
        'if(typeof window.echarts==="undefined"){'
        f"{_LIBRARY_WRAP[0]}{chart_library()}{_LIBRARY_WRAP[1]}"
        f"window.dispatchEvent(new Event({json.dumps(_LIBRARY_EVENT)}));"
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
        f"<script>{_FORMAT_SETUP}(function(){{"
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
        f"window.dispatchEvent(new Event({json.dumps(_LIBRARY_EVENT)}));"
        "});})();</script>"
    )


# The script comes with the chart library, once a page, and gives the
# charts on the page its functions as `_FORMAT_GLOBAL`.
_FORMAT_GLOBAL = "lumivexFormat"
_FORMAT_SETUP = (
    "(function(module){"
    f"{NUMBER_SCRIPT}\n"
    f"window.{_FORMAT_GLOBAL}={{lvxAxes:lvxAxes,lvxTooltip:lvxTooltip}};"
    "})();"
)


def _chart_elements(options, element_id, style, fallback=""):
    """Return the chart's container, options element and start-up script.

    ``fallback`` is markup shown inside the container until the script
    replaces it with the live chart, so viewers that run no scripts show it.
    """
    data_id = element_id + "-options"
    start = (
        "(function(){"
        "function draw(){"
        f"var format=window.{_FORMAT_GLOBAL};"
        f"var el=document.getElementById({json.dumps(element_id)});"
        "var option=JSON.parse("
        f"document.getElementById({json.dumps(data_id)}).textContent);"
        "var base=option.baseOption||option;"
        "format.lvxAxes(base);"
        "if(base.tooltip&&!base.tooltip.formatter){"
        "base.tooltip.formatter="
        "format.lvxTooltip(base,echarts.format.encodeHTML);}"
        'el.innerHTML="";'
        "var chart=echarts.init(el);"
        "chart.setOption(option);"
        "var resize=function(){chart.resize();};"
        'if(typeof ResizeObserver==="function"){'
        "new ResizeObserver(resize).observe(el);}"
        'window.addEventListener("resize",resize);}'
        'if(typeof window.echarts!=="undefined"'
        f"&&window.{_FORMAT_GLOBAL}){{draw();}}"
        f"else{{window.addEventListener({json.dumps(_LIBRARY_EVENT)},draw,"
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


def _background(full):
    colour = full.get("backgroundColor")
    try:
        check_color(colour)
    except ValueError:
        return ""
    return f"background:{colour}"


def render_page(options, *, animation=True, **settings):
    """Return a complete, self-contained HTML page showing the chart.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them.
    animation : bool, optional
        Whether the chart animates its first drawing.
    **settings
        The labels and figure options of :func:`chart_options`. The title
        also names the page; without one the page is named after the
        series. Without ``width`` and ``height`` the chart fills the window
        and follows its size.

    Returns
    -------
    str
        The page.

    Raises
    ------
    ChartLibraryMissing
        If the chart library was never copied into the package.
    """
    return html_page(finish(options, settings, animation=animation))


def html_page(chart: Chart) -> str:
    """The page renderer: `render_page`'s page of a finished chart."""
    full = chart.options
    shown_options, width = _shown(chart)
    shown = [t["text"] for t in full["title"] if t.get("id") == "title"]
    page_title = (
        shown[0]
        if shown
        else ", ".join(str(s["name"]) for s in full["series"]) or "figure"
    )
    heading = without_surrogates(html.escape(str(page_title)))
    library = _library_script()
    height = chart.given.get("height")
    height = "100%" if height is None else f"{height}px"
    elements = _chart_elements(
        shown_options, _new_id(), f"width:{width};height:{height}"
    )
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" '
        'content="width=device-width, initial-scale=1">\n'
        f"<title>{heading}</title>\n"
        f"<style>html,body{{height:100%;margin:0;{_background(full)}}}"
        ".lumivex-chart{min-height:300px}</style>\n"
        f"{library}\n</head>\n<body>\n{elements}\n</body>\n"
        "</html>\n"
    )


def _shown(chart):
    """The options the page shows and its container's CSS width.

    Without a width the chart takes its container's, and is laid out for
    the width it gets.
    """
    if "width" in chart.given:
        return chart.options, f"{chart.given['width']}px"
    return page_media(chart.options), "100%"


def render_fragment(
    options, *, animation=True, static_svg=None, library=True, **settings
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
    **settings
        The labels and figure options of :func:`chart_options`. Without a
        ``width`` the chart takes the output's full width; the height is
        `DISPLAY_HEIGHT` unless given.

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
    chart = finish(options, settings, animation=animation)
    return html_fragment(chart, static_svg=static_svg, library=library)


def html_fragment(chart, *, static_svg=None, library=True):
    """The fragment renderer: `render_fragment`'s fragment of a chart.

    ``static_svg`` and ``library`` are as for `render_fragment`; the
    chart's height is `DISPLAY_HEIGHT` unless one was given.
    """
    shown_options, width = _shown(chart)
    height = chart.given.get("height", DISPLAY_HEIGHT)
    if static_svg is not None:
        # As an image, the SVG's ids cannot clash with another output's.
        encoded = base64.b64encode(static_svg.encode("utf-8")).decode("ascii")
        fallback = (
            '<img alt="chart" style="max-width:100%" '
            f'src="data:image/svg+xml;base64,{encoded}">'
        )
    else:
        fallback = f"<pre>{html.escape(chart.summary())}</pre>"
    elements = _chart_elements(
        shown_options, _new_id(), f"width:{width};height:{height}px", fallback
    )
    if library == "compressed":
        return f"{_compressed_library_script()}\n{elements}"
    return f"{_library_script()}\n{elements}" if library else elements
