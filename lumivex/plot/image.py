"""Static images of a chart, drawn without a browser.

The chart library draws the options as SVG with its own server-side renderer,
run in an embedded V8 engine (``mini-racer``); ``resvg`` rasterises that SVG
into PNG. Both come with the optional extra ``lumivex[image]``.

No canvas measures text in the engine, so the library is given the advance
widths of the font the rasteriser draws with: legends and labels are laid out
for the glyphs that end up in the image.
"""

import atexit
import contextlib
import functools
import json
import numbers
import threading
import typing
import warnings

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
function lvxRender(text, width, height) {
  var chart = echarts.init(null, null,
    {renderer: "svg", ssr: true, width: width, height: height});
  try {
    chart.setOption(JSON.parse(text));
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

# What ctypes says from 3.14 of the engine's packed structures as its modules
# define them: a matter between the engine and ctypes, which users of the
# package can do nothing about.
_ENGINE_LAYOUT_DEPRECATION = (
    r"Due to '_pack_', the '\w+' Structure will use memory layout compatible "
    r"with MSVC \(Windows\)\."
)
_ENGINE_MODULES = r"py_mini_racer(\.|$)"


@contextlib.contextmanager
def _engine_layout_deprecation_ignored():
    """Ignore the engine's layout deprecation while inside.

    Its filter goes to the front of the warning filters and only that entry
    is taken out again, so the filters are as they were, plus any that the
    code in between added.
    """
    warnings.filterwarnings(
        "ignore",
        _ENGINE_LAYOUT_DEPRECATION,
        DeprecationWarning,
        _ENGINE_MODULES,
    )
    # A list at run time, whatever the stubs of some versions say.
    filters = typing.cast(list, warnings.filters)
    added = filters[0]
    try:
        yield
    finally:
        for index, entry in enumerate(filters):
            if entry is added:
                del filters[index]
                break
        # No warning needs looking up again: what this filter matched was
        # ignored, and an ignored warning is not recorded as seen.


@functools.lru_cache(maxsize=1)
def _engine():
    """Return the JavaScript engine with the chart library loaded."""
    with _engine_layout_deprecation_ignored():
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
    engine.eval(_ENGINE_SETUP % {"widths": json.dumps(face.widths)})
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


def render_svg(options, width=800, height=480):
    """Return the chart as SVG text, drawn by the chart library itself.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them. The image has
        no toolbox and no animation; without a background colour it gets a
        white one.
    width, height : int, optional
        The image's size in pixels.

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
        If a size is not a positive int.
    RuntimeError
        If the chart library fails to draw the options.
    """
    _check_int("width", width, 10000, " pixels")
    _check_int("height", height, 10000, " pixels")
    static = page.chart_options(options, animation=False)
    static["toolbox"] = {"show": False}
    static.setdefault("backgroundColor", "#ffffff")
    text = page.options_json(static)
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
    return svg


def render_png(options, width=800, height=480, scale=2):
    """Return the chart as PNG: `render_svg`'s image, rasterised.

    Parameters
    ----------
    options : dict
        Figure options, as for `render_svg`.
    width, height : int, optional
        The chart's size in CSS pixels.
    scale : int, optional
        Image pixels per CSS pixel.

    Returns
    -------
    bytes
        The PNG file's content.

    Raises
    ------
    ImageSupportMissing, FontMissing, ValueError, RuntimeError
        As for `render_svg` and `svg_to_png`.
    """
    _check_int("scale", scale, 8)
    return svg_to_png(render_svg(options, width, height), scale=scale)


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
    _check_int("scale", scale, 8)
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
