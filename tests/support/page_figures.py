"""Figures for the page and browser tests, and what they must show.

Figures come from the extension's ``kdeplot`` when it is built; otherwise from
the Python source that the extension stands for (src/densityplot/densityplot.py)
over the sibling modules, so the page tests do not depend on the extension
being built.
"""

import math
import os

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries
from lumivex.utils import DEFAULT_PALETTE, calculate_density_curve, check_input
from support import kdeplot_source

HOSTILE_NAMES = (
    "</script><script>window.__injected='script'</script>",
    "<!-- <script>window.__injected='comment'</script>",
    "&amp; &lt;b&gt; <img src=x onerror=\"window.__injected='img'\">",
    "line\u2028sep\u2029para 'single' \"double\" \U0001f337",
)


def in_ci():
    """Whether the tests run in CI, where no tool may be missing."""
    return bool(os.environ.get("CI"))


def skip_or_fail(reason):
    """Skip locally; fail in CI, which installs everything the tests need."""
    if in_ci():
        pytest.fail(reason + " (CI must provide it)", pytrace=False)
    pytest.skip(reason)


# The extension's Python source, with the package's real modules as its imports.
_python_kdeplot = kdeplot_source.python_kdeplot({
    "np": np, "gaussian_kde": gaussian_kde, "Figure": Figure, "LineSeries": LineSeries,
    "check_input": check_input, "calculate_density_curve": calculate_density_curve,
})


def kdeplot(*args, **kwargs):
    """Call the extension's ``kdeplot``, or its Python equivalent."""
    try:
        from lumivex.plot.plots.densityplot import kdeplot as native
    except ImportError:
        native = _python_kdeplot
    return native(*args, **kwargs)


def sample(classes, size=120, seed=7):
    """Return (x, labels): well separated normal classes of unequal size."""
    rng = np.random.default_rng(seed)
    xs, labels = [], []
    for i, name in enumerate(classes):
        n = size * (i + 1) // len(classes)
        xs.append(rng.normal(loc=3.0 * i, scale=0.6 + 0.2 * i, size=n))
        labels += [name] * n
    return np.concatenate(xs), labels


# One table of figures for the page and browser tests.
FIGURE_CASES = {
    "one-curve": dict(classes=None),
    "one-curve-colour-no-fill": dict(
        classes=None, color="#d62728", fill_area=False
    ),
    "two-classes-common-norm": dict(classes=("a", "b")),
    "two-classes-own-norm": dict(classes=("a", "b"), common_norm=False),
    "three-classes-common-norm": dict(
        classes=("setosa", "versicolor", "virginica")
    ),
    "three-classes-own-norm-no-fill": dict(
        classes=("setosa", "versicolor", "virginica"),
        common_norm=False,
        fill_area=False,
    ),
    "hostile-names": dict(classes=HOSTILE_NAMES),
}


def build_case(name):
    """Return the figure of one case of :data:`FIGURE_CASES`."""
    case = dict(FIGURE_CASES[name])
    classes = case.pop("classes")
    if classes is None:
        x, _ = sample(("only",), size=200)
        return kdeplot(x, **case)
    x, labels = sample(classes)
    return kdeplot(x, label=labels, **case)


def expected_view(fig):
    """Return what a chart of ``fig`` must hold, worked out from the series.

    Names, colours (the given one, else the palette's by position), whether the
    area is filled, and the x axis bounds: the union of the finite limits.
    """
    lows, highs, series = [], [], []
    for i, s in enumerate(fig.series):
        lo, hi = s.xlim
        if math.isfinite(lo):
            lows.append(float(lo))
        if math.isfinite(hi):
            highs.append(float(hi))
        series.append(
            {
                "name": s.name_,
                "color": (
                    s.color
                    if s.color is not None
                    else DEFAULT_PALETTE[i % len(DEFAULT_PALETTE)]
                ),
                "filled": s.areaStyle is not None,
                "points": len(s.data),
            }
        )
    return {
        "series": series,
        "xmin": min(lows) if lows else None,
        "xmax": max(highs) if highs else None,
    }
