# Type information for the compiled density kernel (private to the package).
from typing import Optional

import numpy as np
from numpy.typing import NDArray

def density_on_grid(
    data: NDArray[np.float64],
    start: float,
    stop: float,
    bandwidth: float,
    out: NDArray[np.float64],
    weights: Optional[NDArray[np.float64]] = None,
    grid: Optional[NDArray[np.float64]] = None,
    scale: float = 1.0,
) -> None: ...

def describe(data: NDArray[np.float64], /) -> tuple[float, float, float]: ...

def finite_extent(
    data: NDArray[np.float64], /
) -> Optional[tuple[float, float]]: ...

def _use_baseline(on: object, /) -> bool: ...
