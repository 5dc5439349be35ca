"""Kernel-density plots that render as interactive charts.

``lumivex.kde`` draws with every option; ``lumivex.kdeplot`` is the compact
form (the compiled ``lumivex.plot.plots.densityplot``). Both, and the
exceptions of ``kde``, are loaded on first use, so ``import lumivex`` stays
cheap and does not load the compiled extension.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # What __getattr__ hands out, for type checkers and editors.
    from lumivex._kde_figure import NoCurveError, NoCurveWarning, kde
    from lumivex.plot.plots.densityplot import kdeplot

__version__ = "0.1.0"

# Spelled out, not built from _LAZY: type checkers read a literal list as
# what the package exports (tests/test_utils.py ties the two).
__all__ = ["NoCurveError", "NoCurveWarning", "__version__", "kde", "kdeplot"]

_LAZY = {
    "NoCurveError": "lumivex._kde_figure",
    "NoCurveWarning": "lumivex._kde_figure",
    "kde": "lumivex._kde_figure",
    "kdeplot": "lumivex.plot.plots.densityplot",
}


def __getattr__(name: str) -> Any:
    module_name = _LAZY.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
