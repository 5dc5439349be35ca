# Type information for the compiled module. The signature is the one the compiled function
# reports to inspect.signature: the same parameters, defaults and annotations (x, y, label and
# common_norm have none), plus the return type.
from typing import Optional

from lumivex.plot.result import Figure

__all__ = ["kdeplot"]

# The compiled function annotates `color` with the string "unicode" (text); here that name
# stands for the values its binding accepts: a str, or None for the palette's colour.
unicode = Optional[str]

def kdeplot(
    x,
    y=None,
    label=None,
    color: "unicode" = None,
    common_norm=True,
    fill_area: bool = True,
) -> Figure:
    """Draw density plot"""
