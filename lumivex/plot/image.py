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
import ctypes
import functools
import html
import json
import math
import os
import re
import threading
import typing
import warnings

from . import fonts, library
from .errors import INSTALL_HINT as INSTALL_HINT
from .errors import (
    FontMissing,
    ImageSupportMissing,
    ImageUnavailable,
    image_support_missing,
)
from .options import (
    COLOR_KEYS,
    MAX_SCALE,
    MAX_SIDE,
    Chart,
    check_color,
    check_int,
    finish,
    options_json,
)

__all__ = [
    "ImageUnavailable",
    "require",
    "ImageSupportMissing",
    "FontMissing",
    "render_svg",
    "render_png",
    "svg",
    "png",
    "svg_to_png",
]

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
// The answer is JSON, whose text escapes lone surrogates: a string holding
// one could not be handed back to Python.
%(numbers)s
function lvxRender(text, width, height) {
  var chart = null;
  try {
    chart = echarts.init(null, null,
      {renderer: "svg", ssr: true, width: width, height: height});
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
    return JSON.stringify({svg: chart.renderToSVGString()});
  } catch (error) {
    return JSON.stringify({error: String(error)});
  } finally {
    if (chart) chart.dispose();
  }
}
"""
# Seconds one engine call may take; a chart is drawn in well under one.
ENGINE_TIMEOUT = 60
# Seconds the interpreter's exit waits for a drawing in another thread.
_EXIT_WAIT = 5
# The largest PNG: as many pixels as the largest chart at scale 1.
MAX_PIXELS = MAX_SIDE**2
# Characters XML 1.0 does not allow; an image shows U+FFFD instead.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
_SVG_SIZE = re.compile(
    r'<svg\b[^>]*?\swidth="([\d.]+)"[^>]*?\sheight="([\d.]+)"'
)


# One engine per process; V8 runs one script at a time in it.
_engine_lock = threading.Lock()
# V8 grows its heap rather than collect it fully, so that rendering in a loop
# kept growing; a full collection every so many renders holds it flat.
_RENDERS_PER_COLLECTION = 16
_renders = 0
# The process that made the cached engine: a forked child has the parent's
# memory but none of its engine's threads.
_engine_pid = None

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
    global _engine_pid
    with _engine_layout_deprecation_ignored():
        try:
            from py_mini_racer import MiniRacer
        except ImportError:
            raise image_support_missing() from None
        face = fonts.sans_serif()
        engine = _make_on_own_thread(MiniRacer)
    script = library.chart_library()
    try:
        engine.eval(script, timeout_sec=ENGINE_TIMEOUT)
        engine.eval(
            _ENGINE_SETUP
            % {
                "widths": json.dumps(face.widths),
                "numbers": library.NUMBER_SCRIPT,
            },
            timeout_sec=ENGINE_TIMEOUT,
        )
    except Exception as exc:  # the engine's own error classes
        _close(engine)
        raise RuntimeError(
            f"the chart library could not be loaded: {exc}"
        ) from None
    _engine_pid = os.getpid()
    return engine


# V8 deletes an engine only on the thread that made it (another one crashes
# it): each engine is made on a thread of its own, which closes it on
# request.
_close_requests = {}


def _make_on_own_thread(make):
    """Return ``make()``, called on a new thread that closes it later."""
    made, ready, close = [], threading.Event(), threading.Event()

    def own():
        try:
            made.append(make())
        except BaseException as exc:
            made.append(exc)
            return
        finally:
            ready.set()
        close.wait()
        type(made[0]).close(made[0])

    owner = threading.Thread(target=own, name="lumivex-engine", daemon=True)
    owner.start()
    ready.wait()
    if isinstance(made[0], BaseException):
        raise made[0]
    _close_requests[id(made[0])] = (close, owner)
    return made[0]


def _close(engine):
    """Close ``engine`` on the thread that made it."""
    request = _close_requests.pop(id(engine), None)
    if request is not None:
        close, owner = request
        close.set()
        owner.join(_EXIT_WAIT)


def _cached_engine():
    """The engine made so far in this process image, or None."""
    return _engine() if _engine.cache_info().currsize else None


def _abandon(engine):
    """Keep ``engine`` alive for good: closing it would wait on threads
    that are gone (after fork) or busy (at exit)."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(engine))


_fork_held = []


def _before_fork():
    # No drawing is half done in the memory the child gets.
    if _engine_lock.acquire(timeout=ENGINE_TIMEOUT):
        _fork_held.append(True)


def _after_fork_in_parent():
    if _fork_held:
        _fork_held.clear()
        _engine_lock.release()


def _after_fork_in_child():
    global _engine_lock
    _fork_held.clear()
    _engine_lock = threading.Lock()
    engine = _cached_engine()
    if engine is not None:
        _abandon(engine)
        _engine.cache_clear()
    _close_requests.clear()  # their threads are not in this process


def _close_at_exit():
    """Close this process's engine, unless another thread is drawing.

    An engine left open keeps some interpreter and engine versions from
    exiting (3.13 with mini-racer 0.14); the lock stays held, so a daemon
    thread's next drawing waits instead of meeting a closed engine.
    """
    engine = _cached_engine()
    if engine is None or _engine_pid != os.getpid():
        return
    if _engine_lock.acquire(timeout=_EXIT_WAIT):
        _close(engine)
    else:
        _abandon(engine)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(
        before=_before_fork,
        after_in_parent=_after_fork_in_parent,
        after_in_child=_after_fork_in_child,
    )
atexit.register(_close_at_exit)


def require():
    """Check that images can be drawn here.

    Raises
    ------
    ImageUnavailable
        If the image support is not installed or no font is found.
    """
    with _engine_lock:
        _engine()


def _draw(text, width, height):
    """The SVG of the options' JSON ``text``, drawn in the engine."""
    global _renders
    call = f"lvxRender({json.dumps(text)}, {width}, {height})"
    with _engine_lock:
        engine = _engine()
        try:
            answer = engine.eval(call, timeout_sec=ENGINE_TIMEOUT)
        except Exception as exc:  # the engine's own error classes
            timed_out = type(exc).__name__ == "JSTimeoutException"
            reason = f"over {ENGINE_TIMEOUT} s" if timed_out else exc
            raise RuntimeError(
                f"the chart library could not draw the figure: {reason}"
            ) from None
        finally:
            _renders += 1
            if _renders % _RENDERS_PER_COLLECTION == 0:
                engine.low_memory_notification()
    answer = json.loads(answer)
    if "error" in answer:
        raise RuntimeError(
            "the chart library could not draw the figure: "
            f"{answer['error']}"
        )
    return _NOT_XML.sub("\ufffd", answer["svg"])


# Option values the chart library writes into SVG attributes as they are.
_ATTRIBUTE_KEYS = COLOR_KEYS | {"symbol"}


def _for_markup(value, key=None):
    """The options with text fit for XML and colours escaped.

    Colours and symbols reach the SVG's attributes as they are; colours,
    checked already, hold nothing to escape, and escaping keeps it so.
    """
    if isinstance(value, dict):
        return {k: _for_markup(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [_for_markup(v, key) for v in value]
    if isinstance(value, str):
        value = _NOT_XML.sub("\ufffd", value)
        if key in _ATTRIBUTE_KEYS:
            value = html.escape(value, quote=True)
    return value


#: How `finish` makes a chart for an image: no animation, no toolbox.
STILL = {"animation": False, "toolbox": False}


def render_svg(options, width=None, height=None, **settings):
    """Return the chart as SVG text, drawn by the chart library itself.

    Parameters
    ----------
    options : dict
        Figure options, as ``Figure.to_dict()`` returns them. The image has
        no toolbox and no animation.
    width, height : int, optional
        The image's size in pixels (`lumivex.plot.options.FIGURE_DEFAULTS`).
    **settings
        The labels and figure options of `lumivex.plot.options.chart_options`.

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
        If a size is not an int from 1 to `lumivex.plot.options.MAX_SIDE`, or
        the options or another figure option are refused by
        `lumivex.plot.options.chart_options`.
    RuntimeError
        If the chart library fails to draw the options, or takes longer
        than `ENGINE_TIMEOUT` seconds.

    Notes
    -----
    Characters XML does not allow (control characters other than tab and
    line ends, U+FFFE, U+FFFF) are drawn as U+FFFD.
    """
    settings.update(width=width, height=height)
    return svg(finish(options, settings, **STILL))


def svg(chart: Chart) -> str:
    """The SVG renderer: `render_svg`'s image of a chart finished `STILL`."""
    check_color(chart.options["backgroundColor"], "`backgroundColor`")
    # A copy, so the chart's own options stay as they were.
    static = _for_markup(chart.options)
    _without_clipping(static)
    return _draw(
        options_json(static),
        int(chart.setting("width")),
        int(chart.setting("height")),
    )


def _without_clipping(options):
    """Cut the curves to the x axis' range, so no series needs a clip path.

    The library clips each series to the plot with a group of its own, and
    the rasteriser draws every such group as a layer of the whole image: a
    figure of ten classes took ten times as long. A curve inside the plot
    needs none; only a y range that may cut a curve (a top, or a bottom
    above 0) keeps it.
    """
    axis, y_axis = options["xAxis"], options["yAxis"]
    if y_axis.get("max") is not None or (y_axis.get("min") or 0) > 0:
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
        Image pixels per CSS pixel (`lumivex.plot.options.FIGURE_DEFAULTS`).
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
    settings.update(width=width, height=height, scale=scale)
    return png(finish(options, settings, **STILL))


def png(chart: Chart) -> bytes:
    """The PNG renderer: `render_png`'s image of a chart finished `STILL`."""
    scale = chart.setting("scale")
    _check_pixels(chart.setting("width"), chart.setting("height"), scale)
    return svg_to_png(svg(chart), scale=scale)


def _check_pixels(width, height, scale):
    """Refuse an image of more than `MAX_PIXELS` pixels."""
    pixels = width * height * scale**2
    if pixels > MAX_PIXELS:
        raise ValueError(
            f"the image would have {width * scale:g} x {height * scale:g} "
            f"pixels, more than {MAX_PIXELS:,}; lower `width`, `height` "
            "or `scale`"
        )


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
        If ``scale`` is not an int from 1 to 8, the image would have more
        than `MAX_PIXELS` pixels, or the SVG is not well-formed.
    """
    check_int("scale", scale, MAX_SCALE)
    size = _SVG_SIZE.search(svg[:2000])
    if size is not None:
        _check_pixels(float(size.group(1)), float(size.group(2)), scale)
    try:
        import resvg_py
    except ImportError:
        raise image_support_missing("PNG images") from None
    face = fonts.sans_serif()
    try:
        png = resvg_py.svg_to_bytes(
            svg_string=svg,
            zoom=int(scale),
            skip_system_fonts=True,
            font_files=list(face.files),
            font_family=face.family,
            sans_serif_family=face.family,
        )
    except ValueError as exc:
        raise ValueError(f"`svg` cannot be rasterised: {exc}") from None
    return bytes(png)
