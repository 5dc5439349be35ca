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

def _use_vectors(widest: str, /) -> str: ...

def class_stats(
    x: NDArray[np.float64],
    weights: Optional[NDArray[np.float64]],
    codes: Optional[NDArray[np.integer]],
    n_classes: int,
    out: NDArray[np.float64],
    threads: int,
) -> None: ...

def plan_layout(table: NDArray[np.float64], gridsize: int, /) -> int: ...

def accumulate_moments(
    table: NDArray[np.float64],
    gridsize: int,
    moments: NDArray[np.float64],
    x: NDArray[np.float64],
    weights: Optional[NDArray[np.float64]],
    codes: Optional[NDArray[np.integer]],
    threads: int,
) -> None: ...

def evaluate_moments(
    table: NDArray[np.float64],
    gridsize: int,
    moments: NDArray[np.float64],
    out: NDArray[np.float64],
    cumulative: bool,
) -> None: ...

ERROR_BOUND: float
