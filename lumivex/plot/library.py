"""The scripts the package ships for its charts.

The chart library, copied into ``static/`` by ``tools/fetch_echarts.py``,
and the number format of axes and tooltips (``tooltip.js``), which pages,
images and the notebook renderer all run, so that all write numbers alike.
"""

import functools
import re
from pathlib import Path

from .errors import ChartLibraryMissing

__all__ = ["NUMBER_SCRIPT", "chart_library"]

_HERE = Path(__file__).resolve().parent
LIBRARY_FILE = _HERE / "static" / "echarts.min.js"
TOOLTIP_FILE = _HERE / "tooltip.js"
_FETCH_HINT = (
    "run `npm ci && python tools/fetch_echarts.py` in the source tree"
)
_UNSAFE_INLINE = re.compile(r"</script|<!--", re.IGNORECASE)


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
            f"{_FETCH_HINT}, then rebuild or reinstall the package"
        ) from None
    match = _UNSAFE_INLINE.search(source)
    if match:
        raise RuntimeError(
            f"{LIBRARY_FILE.name} contains {match.group(0)!r} and cannot be "
            "inlined into a page"
        )
    return source


def _script_file(path):
    """The script of ``path`` without its comments and indents.

    It comes with the chart library, to every page and to the first
    notebook output of a process.
    """
    lines = (line.strip() for line in path.read_text("utf-8").splitlines())
    return "\n".join(
        line for line in lines if line and not line.startswith("//")
    )


# The number format of the axes and the tooltip (``lvxNumber``, and
# ``lvxAxes`` giving it to an option's value axes), and the tooltip
# (``lvxTooltip(option, escape)``): one script for pages, images and the
# notebook renderer, so that all write numbers alike.
NUMBER_SCRIPT = _script_file(TOOLTIP_FILE)
