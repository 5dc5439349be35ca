"""The notebook output of a figure: the renderer's data and its fallbacks.

JupyterLab and Notebook 7 draw ``MIME_TYPE`` with the renderer the wheel
installs (``share/jupyter/labextensions/``, built from ``labextension/``),
which brings the chart library once for the whole application; the output
itself is only the chart options. Other front ends pick one of the
fallbacks: ``text/html`` (the chart library, gzipped, comes with the first
chart a kernel shows, and later outputs on the page reuse it) or
``image/svg+xml``.
"""

import re

from . import image, page

__all__ = ["MIME_TYPE", "mimebundle"]

MIME_TYPE = "application/vnd.lumivex.v1+json"
# Digits kept of every number in an output: a thousandth of a pixel on any
# chart a screen shows, and more than the tooltip's four.
SIGNIFICANT_DIGITS = 5

# What the renderer writes for hovering, which an image never is: the hover
# rules, the classes they select and the pointer-event attributes.
_HOVER_ONLY = re.compile(
    r'<style\b[^>]*>.*?</style>\s*| class="zr\d+-cls-\d+"'
    r'| pointer-events="[a-z]+"',
    re.DOTALL,
)

# Whether this process has sent the chart library in an HTML output yet.
_library_sent = False


def compact(value):
    """Return plain JSON ``value`` with every float cut to a few digits.

    The same function cuts an axis bound and the point at it, so the point
    stays on the axis.
    """
    if isinstance(value, float):
        return float(f"{value:.{SIGNIFICANT_DIGITS}g}")
    if isinstance(value, list):
        return [compact(item) for item in value]
    if isinstance(value, dict):
        return {key: compact(item) for key, item in value.items()}
    return value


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


def mimebundle(options, height=page.DISPLAY_HEIGHT, width=None):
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
        ``page.FIGURE_DEFAULTS["width"]`` wide.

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
    page.figure_settings(size)  # both checked before any output is made
    small = compact(options)
    shown = small if width is not None else compact(page.page_media(small))
    data = {"options": page.options_json(shown), "height": height}
    if width is not None:
        data["width"] = width
    bundle = {
        "text/plain": page.summary(small),
        # As text, the options stay one line of the saved notebook, which
        # indents JSON data by its depth.
        MIME_TYPE: data,
    }
    try:
        svg = image.render_svg(_preview(small), **size)
        bundle["image/svg+xml"] = _HOVER_ONLY.sub("", svg)
    except image.ImageUnavailable as exc:
        bundle["text/plain"] += f"\n(no image: {exc})"
    except page.ChartLibraryMissing:
        pass  # said once, below
    try:
        page.chart_library()  # also where this output would not carry it
        bundle["text/html"] = page.render_fragment(
            small,
            library=False if _library_sent else "compressed",
            **size,
        )
    except page.ChartLibraryMissing as exc:
        bundle["text/plain"] += f"\n(no chart: {exc})"
    else:
        _library_sent = True
    return bundle
