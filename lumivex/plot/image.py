"""Static images of a chart, drawn without a browser.

The chart library draws the options as SVG with its own server-side renderer,
run in an embedded V8 engine (``mini-racer``); ``resvg`` rasterises that SVG
into PNG. Both come with the optional extra ``lumivex[image]``.

No canvas measures text in the engine, so the library is given the advance
widths of the font the rasteriser draws with: legends and labels are laid out
for the glyphs that end up in the image.
"""

import atexit
import functools
import json
import math
import numbers
import threading

from . import fonts, page

__all__ = [
    "ImageUnavailable",
    "require",
    "ImageSupportMissing",
    "FontMissing",
    "render_svg",
    "render_png",
    "svg_to_png",
]

INSTALL_HINT = "pip install lumivex[image]"

# Runs once per engine, after the library: a text measure from the font's
# widths, and the function that draws one chart.
_ENGINE_SETUP = """
var lvxWidths = %(widths)s;
echarts.setPlatformAPI({measureText: function (text, font) {
  font = font || "12px sans-serif";
  var size = /(\\d*\\.?\\d+)px/.exec(font);
  size = size ? +size[1] : 12;
  var table = /bold|[6-9]00/.test(font) ? lvxWidths.bold : lvxWidths.regular;
  var width = 0;
  for (var ch of String(text || "")) {
    var advance = table[ch.codePointAt(0)];
    width += advance === undefined ? table.fallback : advance;
  }
  return {width: width * size};
}});
%(numbers)s
function lvxRender(text, width, height) {
  var chart = echarts.init(null, null,
    {renderer: "svg", ssr: true, width: width, height: height});
  try {
    var option = JSON.parse(text);
    lvxAxes(option);
    chart.setOption(option);
    // A line series' view clips its group even when the series says clip
    // false (widening the clip for the animation); the rasteriser draws
    // each clipped group as a layer of the whole image.
    chart.getModel().eachSeries(function (series) {
      var view = chart.getViewOfSeriesModel(series);
      if (series.get("clip") === false && view && view.group) {
        view.group.traverse(function (element) {
          element.removeClipPath();
        });
      }
    });
    return chart.renderToSVGString();
  } finally {
    chart.dispose();
  }
}
"""


class ImageUnavailable(RuntimeError):
    """An image cannot be made on this machine."""


class ImageSupportMissing(ImageUnavailable):
    """The optional image support (``lumivex[image]``) is not installed."""


class FontMissing(ImageUnavailable):
    """No font was found to draw the image's text with."""


# One engine per process; V8 runs one script at a time in it.
_engine_lock = threading.Lock()
# V8 grows its heap rather than collect it fully, so that rendering in a loop
# kept growing; a full collection every so many renders holds it flat.
_RENDERS_PER_COLLECTION = 16
_renders = 0


@functools.lru_cache(maxsize=1)
def _engine():
    """Return the JavaScript engine with the chart library loaded."""
    try:
        from py_mini_racer import MiniRacer
    except ImportError:
        raise ImageSupportMissing(
            f"images need the optional image support: {INSTALL_HINT}"
        ) from None
    face = fonts.sans_serif()
    engine = MiniRacer()
    # An engine left open keeps some interpreter and engine versions from
    # exiting (3.13 with mini-racer 0.14).
    atexit.register(engine.close)
    engine.eval(page.chart_library())
    engine.eval(
        _ENGINE_SETUP
        % {"widths": json.dumps(face.widths), "numbers": page.NUMBER_SCRIPT}
    )
    return engine


def require():
    """Check that images can be drawn here.

    Raises
    ------
    ImageUnavailable
        If the image support is not installed or no font is found.
    """
    _engine()


def _check_int(name, value, high, unit=""):
    """Refuse ``value`` unless it is an int from 1 to ``high`` (not a bool)."""
    if (
        isinstance(value, bool)
        or not isinstance(value, numbers.Integral)
        or not 1 <= int(value) <= high
    ):
        raise ValueError(
            f"`{name}` must be an int from 1 to {high}{unit}, got {value!r}"
        )


def render_svg(options, width=None, height=None, **settings):
    """Return the chart as SVG text, drawn by the chart library itself.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them. The image has
        no toolbox and no animation.
    width, height : int, optional
        The image's size in pixels (``page.FIGURE_DEFAULTS``).
    **settings
        The labels and figure options of `lumivex.plot.page.chart_options`.

    Returns
    -------
    str
        A standalone SVG document.

    Raises
    ------
    ImageSupportMissing
        If the optional image support is not installed.
    FontMissing
        If no font for the text is found (the text would not be laid out for
        the font it is drawn with).
    ValueError
        If a size or another figure option is invalid.
    RuntimeError
        If the chart library fails to draw the options.
    """
    settings.update(width=width, height=height)
    _, given = page.figure_settings(settings)
    width = page.setting(given, "width")
    height = page.setting(given, "height")
    static = page.chart_options(
        options, animation=False, toolbox=False, **settings
    )
    _without_clipping(static)
    text = page.options_json(static)
    global _renders
    with _engine_lock:
        engine = _engine()
        try:
            svg = engine.eval(
                f"lvxRender({json.dumps(text)}, {width}, {height})"
            )
        except Exception as exc:  # the engine's own error classes
            raise RuntimeError(
                f"the chart library could not draw the figure: {exc}"
            ) from None
        finally:
            _renders += 1
            if _renders % _RENDERS_PER_COLLECTION == 0:
                engine.low_memory_notification()
    return svg


def _without_clipping(options):
    """Cut the curves to the x axis' range, so no series needs a clip path.

    The library clips each series to the plot with a group of its own, and
    the rasteriser draws every such group as a layer of the whole image: a
    figure of ten classes took ten times as long. A curve inside the plot
    needs none; only a y range (which may cut a curve's peak) keeps it.
    """
    axis = options["xAxis"]
    if "max" in options["yAxis"] or "min" in options["yAxis"]:
        return
    low, high = axis.get("min"), axis.get("max")
    for series in options["series"]:
        if axis["type"] == "value" and (low is not None or high is not None):
            series["data"] = _cut(series.get("data") or [], low, high)
        series["clip"] = False


def _cut(points, low, high):
    """The points within [low, high], ends interpolated at the bounds."""
    low = -math.inf if low is None else low
    high = math.inf if high is None else high
    kept = []
    for before, point in zip([None, *points], points):
        x = point[0]
        if x is None or point[1] is None:
            kept.append(point)
            continue
        inside = low <= x <= high
        if before is not None and before[0] is not None and (
            before[1] is not None
        ):
            for bound in (low, high):
                if min(before[0], x) < bound < max(before[0], x):
                    share = (bound - before[0]) / (x - before[0])
                    y = before[1] + share * (point[1] - before[1])
                    kept.append([bound, y])
        if inside:
            kept.append(point)
    return kept


def render_png(options, width=None, height=None, scale=None, **settings):
    """Return the chart as PNG: `render_svg`'s image, rasterised.

    Parameters
    ----------
    options : dict
        Figure options, as for `render_svg`.
    width, height : int, optional
        The chart's size in CSS pixels.
    scale : int, optional
        Image pixels per CSS pixel (``page.FIGURE_DEFAULTS``).
    **settings
        As for `render_svg`.

    Returns
    -------
    bytes
        The PNG file's content.

    Raises
    ------
    ImageSupportMissing, FontMissing, ValueError, RuntimeError
        As for `render_svg` and `svg_to_png`.
    """
    _, given = page.figure_settings({"scale": scale})
    svg = render_svg(options, width, height, **settings)
    return svg_to_png(svg, scale=page.setting(given, "scale"))


def svg_to_png(svg, *, scale=2):
    """Rasterise SVG text into PNG with the font the SVG was laid out for.

    Parameters
    ----------
    svg : str
        An SVG document, as `render_svg` returns it.
    scale : int, optional
        Image pixels per SVG pixel.

    Returns
    -------
    bytes
        The PNG file's content.

    Raises
    ------
    ImageSupportMissing
        If the optional image support is not installed.
    FontMissing
        If no font for the text is found.
    ValueError
        If ``scale`` is not an int from 1 to 8.
    """
    _check_int("scale", scale, page.MAX_SCALE)
    try:
        import resvg_py
    except ImportError:
        raise ImageSupportMissing(
            f"PNG images need the optional image support: {INSTALL_HINT}"
        ) from None
    face = fonts.sans_serif()
    png = resvg_py.svg_to_bytes(
        svg_string=svg,
        zoom=int(scale),
        skip_system_fonts=True,
        font_files=list(face.files),
        font_family=face.family,
        sans_serif_family=face.family,
    )
    return bytes(png)
