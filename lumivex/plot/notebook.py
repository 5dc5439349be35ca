"""The notebook output of a figure: the renderer's data and its fallbacks.

JupyterLab and Notebook 7 draw ``MIME_TYPE`` with the renderer the wheel
installs (``share/jupyter/labextensions/``, built from ``labextension/``),
which brings the chart library once for the whole application; the output
itself is only the chart options. Other front ends pick one of the
fallbacks: ``text/html`` (the chart library, gzipped, and the number
format come with the first chart a kernel shows, and later outputs on the
page reuse them) or ``image/svg+xml``.
"""

import re
from typing import List, Tuple

from . import image, page
from .errors import ChartLibraryMissing, ImageUnavailable
from .library import chart_library
from .options import DISPLAY_HEIGHT, finish, options_json, page_media

__all__ = ["MIME_TYPE", "mimebundle"]

MIME_TYPE = "application/vnd.lumivex.v1+json"
# Digits kept of every number in an output: a thousandth of a pixel on any
# chart a screen shows, and more than the tooltip's four.
_SIGNIFICANT_DIGITS = 5

# What the renderer writes for hovering, which an image never is: the hover
# rules, the classes they select and the pointer-event attributes.
_HOVER_ONLY = re.compile(
    r'<style\b[^>]*>.*?</style>\s*| class="zr\d+-cls-\d+"'
    r'| pointer-events="[a-z]+"',
    re.DOTALL,
)

# A path of straight segments only, and its commands and numbers.
_POLYLINE = re.compile(r"[MLZ0-9.eE+\- ]*")
_PATH_TOKEN = re.compile(r"[MLZ]|-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_PATH_DATA = re.compile(r' d="([^"]*)"')

# Whether this process has sent the chart library in an HTML output yet.
_library_sent = False


def _compact(value):
    """Return plain JSON ``value`` with every float cut to a few digits.

    The same function cuts an axis bound and the point at it, so the point
    stays on the axis.
    """
    if isinstance(value, float):
        return float(f"{value:.{_SIGNIFICANT_DIGITS}g}")
    if isinstance(value, list):
        return [_compact(item) for item in value]
    if isinstance(value, dict):
        return {key: _compact(item) for key, item in value.items()}
    return value


def _tenths(number):
    """A coordinate in tenths of a pixel as short text: 15 is "1.5"."""
    text = f"{abs(number) / 10:.1f}".rstrip("0").rstrip(".")
    if text.startswith("0."):
        text = text[1:]
    return ("-" if number < 0 else "") + (text or "0")


def _joined(numbers):
    """Numbers of a path command, a space only where no sign parts them."""
    text = ""
    for number in numbers:
        shown = _tenths(number)
        text += shown if not text or shown[0] == "-" else " " + shown
    return text


def _short_path(data):
    """A polyline's path data in relative steps of a tenth of a pixel.

    The steps are differences of the rounded points, so no error adds up
    along a curve; a curve's steps take half the text of its points. Path
    data with other commands comes back as it is.
    """
    if not _POLYLINE.fullmatch(data):
        return data
    commands: List[Tuple[str, List[int]]] = []
    here = start = (0, 0)
    for token in _PATH_TOKEN.findall(data):
        if token in "MLZ":
            commands.append((token, []))
        elif not commands:
            return data
        else:
            commands[-1][1].append(round(float(token) * 10))
    # The shortened path's commands: each letter with its numbers.
    parts: List[Tuple[str, List[int]]] = []
    for command, numbers in commands:
        if command == "Z":
            parts.append(("z", []))
            here = start
            continue
        if len(numbers) % 2:
            return data
        points = list(zip(numbers[0::2], numbers[1::2]))
        if command == "M" and points:
            here = start = points.pop(0)
            parts.append(("M", list(start)))
        for x, y in points:
            if not parts or parts[-1][0] != "l":
                parts.append(("l", []))
            parts[-1][1].extend((x - here[0], y - here[1]))
            here = (x, y)
    return "".join(letter + _joined(numbers) for letter, numbers in parts)


def _short_paths(svg):
    """``svg`` with every polyline's path data in `_short_path`'s form."""
    return _PATH_DATA.sub(
        lambda found: f' d="{_short_path(found.group(1))}"', svg
    )


def _preview(options):
    """Options for the image: straight segments between the points.

    At 200 points a curve, the polyline looks the same as the smoothed curve
    and takes a third of the bytes.
    """
    preview = dict(options)
    preview["series"] = [
        dict(series, smooth=False) for series in options["series"]
    ]
    return preview


def mimebundle(options, height=DISPLAY_HEIGHT, width=None):
    """Return the notebook output of finished chart options.

    Parameters
    ----------
    options : dict
        Options as ``Figure.to_dict()`` returns them, laid out for
        ``width``.
    height : int, optional
        The live chart's (and the image's) height in CSS pixels.
    width : int, optional
        The live chart's (and the image's) width in CSS pixels. Without
        one, the live chart takes the output's full width and is laid out
        for the width it gets; the image is
        `lumivex.plot.options.FIGURE_DEFAULTS`'s width wide.

    Returns
    -------
    dict
        ``text/plain`` (the summary, with why an image or the chart is
        missing), ``MIME_TYPE`` (``{"options": JSON text, "height": int}``,
        and ``"width": int`` where one is given), ``image/svg+xml`` where
        the image support is installed, and ``text/html`` where the chart
        library is.
    """
    global _library_sent
    size = {"height": height, "width": width}
    small = _compact(options)
    # Both sizes are checked here, before any output is made.
    live = finish(small, size)
    shown = small if width is not None else _compact(page_media(small))
    data = {"options": options_json(shown), "height": height}
    if width is not None:
        data["width"] = width
    bundle = {
        "text/plain": live.summary(),
        # As text, the options stay one line of the saved notebook, which
        # indents JSON data by its depth.
        MIME_TYPE: data,
    }
    try:
        svg = image.svg(finish(_preview(small), size, **image.STILL))
        bundle["image/svg+xml"] = _short_paths(_HOVER_ONLY.sub("", svg))
    except ImageUnavailable as exc:
        bundle["text/plain"] += f"\n(no image: {exc})"
    except ChartLibraryMissing:
        pass  # said once, below
    try:
        chart_library()  # also where this output would not carry it
        bundle["text/html"] = page.html_fragment(
            live, library=False if _library_sent else "compressed"
        )
    except ChartLibraryMissing as exc:
        bundle["text/plain"] += f"\n(no chart: {exc})"
    else:
        _library_sent = True
    return bundle
