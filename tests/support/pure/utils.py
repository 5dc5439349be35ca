"""check_input and calculate_density_curve over the stand-in numpy's vectors."""
import math

try:
    from . import numpy as np
except ImportError:
    # Copied into a throwaway package as lumivex/utils.py, where numpy is the stand-in itself.
    import numpy as np

DEFAULT_PALETTE = ["#123456"]


def check_input(values):
    x, y, label = values
    if label is not None and len(label) != len(x):
        raise ValueError("`label` must match `x`")
    kind = np.str_ if x and isinstance(x[0], str) else float
    return np.Vector(x, kind), y, None if label is None else np.Vector(label, type(label[0]))


def calculate_density_curve(data, axis, weight=1.0):
    values = sorted(set(data.items)) if axis == "category" else data.items[:3]
    curve = []
    for v in values:
        curve.append([v, weight])
    if axis == "category":
        return curve, (-math.inf, math.inf)
    return curve, (data.min() - 1.0, data.max() + 1.0)
