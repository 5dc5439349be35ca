"""Exact kernel density estimates of unsorted, weighted, classed samples.

The estimate of each class is a weighted ``scipy.stats.gaussian_kde``
evaluated on ``numpy.linspace(gridmin, gridmax, gridsize)`` (seaborn's
support grid), every value within ``_kde.ERROR_BOUND`` of the curve's peak,
in two passes over the data and no sort: :func:`summarize` gathers each
class's statistics, :func:`plan` fixes the grids and cell lattices,
:func:`accumulate` adds the observations' cell moments and :func:`evaluate`
turns the moments into curves. Statistics and moments are additive: chunks
or partitions of a sample can be summarised and accumulated apart and merged
(:meth:`ClassStats.merge`, ``+`` on moment arrays).

Besides those steps: :attr:`ClassStats.n_classes`, :meth:`Plan.has_curve`
(which classes get a curve) and :func:`usable_cores` (the default thread
count). A class's grid emptied by ``clip`` gives it no curve (a NaN row).
"""
import dataclasses
import math
import numbers
import os
from typing import Any, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _kde

_STATS_FIELDS = ("count", "weight", "weight_sq", "mean", "m2", "low", "high")
# Columns of a plan's table: the caller's five, then what the kernel lays
# out (weight scale, offset and size of each class's moments).
_PLAN_COLUMNS = 8
# Observations per thread below which more threads cost more than they save.
_PER_THREAD = 1 << 16

Floats = NDArray[np.float64]
Codes = Optional[NDArray[Any]]
Clip = Optional[Tuple[Optional[float], Optional[float]]]


def usable_cores() -> int:
    """The number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # not Linux
        return os.cpu_count() or 1


def _threads_for(threads, n):
    if threads is None:
        threads = usable_cores()
    elif isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(
            f"`threads` must be an int or None, got {type(threads).__name__}")
    elif threads < 1:
        raise ValueError(f"`threads` must be at least 1, got {threads}")
    return int(max(1, min(int(threads), n // _PER_THREAD)))


def _float_vector(values, name):
    if not isinstance(values, np.ndarray):
        raise TypeError(
            f"`{name}` must be a float64 numpy array, got "
            f"{type(values).__name__}")
    if values.dtype != np.float64:
        raise TypeError(f"`{name}` must be float64, got {values.dtype}")
    if values.ndim != 1:
        raise ValueError(
            f"`{name}` must be one-dimensional, got shape {values.shape}")
    return np.ascontiguousarray(values)


def _observations(x, weights, codes, n_classes):
    x = _float_vector(x, "x")
    if weights is not None:
        weights = _float_vector(weights, "weights")
    if codes is not None:
        if not isinstance(codes, np.ndarray) or codes.dtype.kind not in "iu":
            kind = getattr(codes, "dtype", type(codes).__name__)
            raise TypeError(
                f"`codes` must be an integer numpy array, got {kind}")
        if codes.ndim != 1:
            raise ValueError(
                f"`codes` must be one-dimensional, got shape {codes.shape}")
        codes = np.ascontiguousarray(codes)
    elif n_classes != 1:
        raise ValueError(
            f"`codes` is needed for n_classes = {n_classes} (None means "
            f"one class)")
    return x, weights, codes


def _class_count(n_classes):
    if isinstance(n_classes, bool) or not isinstance(
            n_classes, numbers.Integral):
        raise TypeError(
            f"`n_classes` must be an int, got {type(n_classes).__name__}")
    if n_classes < 1:
        raise ValueError(f"`n_classes` must be at least 1, got {n_classes}")
    return int(n_classes)


@dataclasses.dataclass(frozen=True, eq=False)
class ClassStats:
    """Pass-1 statistics of ``n_classes`` classes (one entry per class).

    ``mean`` and ``m2`` are 0 for a class without weight; ``low`` and
    ``high`` are +inf and -inf for an empty class.
    """

    count: NDArray[np.int64]
    weight: NDArray[np.float64]
    weight_sq: NDArray[np.float64]
    mean: NDArray[np.float64]
    m2: NDArray[np.float64]
    low: NDArray[np.float64]
    high: NDArray[np.float64]

    @property
    def n_classes(self) -> int:
        """The number of classes."""
        return len(self.count)

    @classmethod
    def empty(cls, n_classes: int) -> "ClassStats":
        """The statistics of no observation."""
        n = _class_count(n_classes)
        zeros = np.zeros(n)
        return cls(np.zeros(n, dtype=np.int64), zeros, zeros.copy(),
                   zeros.copy(), zeros.copy(), np.full(n, np.inf),
                   np.full(n, -np.inf))

    @classmethod
    def _from_rows(cls, rows):
        columns = dict(zip(_STATS_FIELDS, rows.T.copy()))
        columns["count"] = columns["count"].astype(np.int64)
        return cls(**columns)

    def merge(self, other: "ClassStats") -> "ClassStats":
        """The statistics of both samples together (Chan et al.)."""
        if other.n_classes != self.n_classes:
            raise ValueError(
                f"cannot merge statistics of {self.n_classes} and "
                f"{other.n_classes} classes")
        total = self.weight + other.weight
        with np.errstate(invalid="ignore", divide="ignore"):
            share = np.where(other.weight > 0, other.weight / total, 0.0)
        delta = other.mean - self.mean
        mean = np.where(self.weight > 0, self.mean + delta * share,
                        other.mean)
        spread = np.where(
            (self.weight > 0) & (other.weight > 0),
            delta * delta * self.weight * share, 0.0)
        return ClassStats(
            self.count + other.count, total,
            self.weight_sq + other.weight_sq, mean,
            self.m2 + other.m2 + spread,
            np.minimum(self.low, other.low),
            np.maximum(self.high, other.high))

    def pooled(self) -> "ClassStats":
        """All classes merged into one class."""
        weight = self.weight.sum()
        heavy = self.weight > 0
        mean = 0.0
        m2 = 0.0
        if weight > 0:
            mean = float(np.sum(self.weight[heavy] / weight
                                * self.mean[heavy]))
            deviation = self.mean[heavy] - mean
            m2 = float(np.sum(self.m2[heavy])
                       + np.sum(self.weight[heavy] * deviation * deviation))
        return ClassStats(
            np.array([self.count.sum()], dtype=np.int64),
            np.array([weight]), np.array([self.weight_sq.sum()]),
            np.array([mean]), np.array([m2]),
            np.array([self.low.min()]), np.array([self.high.max()]))


def summarize(x: Floats, weights: Optional[Floats] = None,
              codes: Codes = None, n_classes: int = 1, *,
              threads: Optional[int] = None) -> ClassStats:
    """Per-class statistics of unsorted observations, in one pass.

    Parameters
    ----------
    x : numpy.ndarray
        float64 observations, finite.
    weights : numpy.ndarray, optional
        float64 weights as long as ``x``, finite and non-negative.
    codes : numpy.ndarray, optional
        Integer class indices in ``range(n_classes)``; None: one class.
    n_classes : int
        Number of classes.
    threads : int, optional
        Worker threads (default: the usable cores; small inputs use one).

    Returns
    -------
    ClassStats
    """
    n_classes = _class_count(n_classes)
    x, weights, codes = _observations(x, weights, codes, n_classes)
    rows = np.empty((n_classes, len(_STATS_FIELDS)))
    _kde.class_stats(x, weights, codes, n_classes, rows.reshape(-1),
                     _threads_for(threads, len(x)))
    return ClassStats._from_rows(rows)


def _factor(bw_method, neff):
    if isinstance(bw_method, str):
        if bw_method == "scott":
            return neff ** -0.2
        if bw_method == "silverman":
            return (neff * 0.75) ** -0.2
        raise ValueError(
            f"`bw_method` must be 'scott', 'silverman' or a positive "
            f"number, got {bw_method!r}")
    if callable(bw_method):
        raise TypeError(
            "a callable `bw_method` needs the sample: evaluate it and pass "
            "the factor it gives")
    if isinstance(bw_method, bool) or not isinstance(bw_method, numbers.Real):
        raise TypeError(
            f"`bw_method` must be 'scott', 'silverman' or a positive "
            f"number, got {type(bw_method).__name__}")
    if not (math.isfinite(bw_method) and bw_method > 0):
        raise ValueError(
            f"`bw_method` must be a positive finite number, got {bw_method}")
    return np.full(np.shape(neff), float(bw_method))


def bandwidths(stats: ClassStats, bw_method: Union[str, float] = "scott",
               bw_adjust: float = 1.0) -> Floats:
    """Each class's kernel standard deviation, as gaussian_kde sets it.

    The factor (Scott's ``neff**-0.2``, Silverman's ``(neff*3/4)**-0.2``
    or the number given) times ``bw_adjust`` times the square root of the
    weighted covariance as ``numpy.cov(aweights=...)`` computes it, with
    ``neff = weight**2 / weight_sq``. NaN for a class that cannot have a
    curve (fewer than two observations, no spread or no weight).
    """
    if isinstance(bw_adjust, bool) or not isinstance(bw_adjust,
                                                     numbers.Real):
        raise TypeError(
            f"`bw_adjust` must be a number, got {type(bw_adjust).__name__}")
    if not (math.isfinite(bw_adjust) and bw_adjust > 0):
        raise ValueError(
            f"`bw_adjust` must be positive and finite, got {bw_adjust}")
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        weight = stats.weight
        neff = weight * weight / stats.weight_sq
        # numpy.cov's normalisation with aweights: sum a (x - m)^2 over
        # 1 - sum a^2, a the weights divided by their sum.
        variance = (stats.m2 / weight) / (1.0 - stats.weight_sq
                                          / (weight * weight))
        h = np.sqrt(variance) * _factor(bw_method, neff) * float(bw_adjust)
    usable = ((stats.count >= 2) & (weight > 0) & (stats.m2 > 0)
              & np.isfinite(h) & (h > 0))
    return np.where(usable, h, np.nan)


@dataclasses.dataclass(frozen=True, eq=False)
class Plan:
    """The fixed grids and cell lattices of one estimate."""

    n_classes: int
    gridsize: int
    bandwidth: NDArray[np.float64]
    grid_start: NDArray[np.float64]
    grid_stop: NDArray[np.float64]
    # The kernel's per-class table (grid, bandwidth, count, weight and the
    # lattice laid out from them) and the length of the moments array.
    _table: NDArray[np.float64] = dataclasses.field(repr=False)
    _size: int = dataclasses.field(repr=False)

    def grid(self, k: int) -> NDArray[np.float64]:
        """Class ``k``'s evaluation points."""
        return np.linspace(self.grid_start[k], self.grid_stop[k],
                           self.gridsize)

    def new_moments(self) -> NDArray[np.float64]:
        """Zero moments: the additive pass-2 partial of this plan."""
        try:
            return np.zeros(self._size)
        except MemoryError:
            raise MemoryError(
                f"the estimate on {self.gridsize} grid points needs "
                f"{self._size * 8 / 2**30:.3g} GiB for its moments, more "
                "than can be allocated; choose a smaller `gridsize`"
            ) from None

    def has_curve(self) -> NDArray[np.bool_]:
        """Which classes get a curve."""
        return self._table[:, 7] > 0


def _clip_bounds(clip):
    if clip is None:
        return -np.inf, np.inf
    try:
        low, high = clip
    except (TypeError, ValueError):
        raise TypeError(
            f"`clip` must be a pair (low, high), got {clip!r}") from None
    low = -np.inf if low is None else float(low)
    high = np.inf if high is None else float(high)
    if not low < high:
        raise ValueError(f"`clip` must have low < high, got {clip!r}")
    return low, high


def _gridsize(gridsize):
    if isinstance(gridsize, bool) or not isinstance(gridsize,
                                                    numbers.Integral):
        raise TypeError(
            f"`gridsize` must be an int, got {type(gridsize).__name__}")
    if gridsize < 2:
        raise ValueError(f"`gridsize` must be at least 2, got {gridsize}")
    return int(gridsize)


def plan(stats: ClassStats, bandwidth: ArrayLike, *, cut: float = 3.0,
         clip: Clip = (-np.inf, np.inf), gridsize: int = 200,
         common_grid: bool = False,
         common_bandwidth: Optional[float] = None) -> Plan:
    """Grids and lattices: seaborn's support grid of each class.

    ``gridmin = max(low - h * cut, clip_low)`` and
    ``gridmax = min(high + h * cut, clip_high)`` with each class's own
    bandwidth and extremes, or with ``common_grid`` one grid from the
    pooled statistics and ``common_bandwidth`` (the bandwidth of all the
    data together). A class whose bandwidth is NaN, or whose grid is empty
    after clipping, gets no curve.
    """
    n = stats.n_classes
    gridsize = _gridsize(gridsize)
    clip_low, clip_high = _clip_bounds(clip)
    cut = float(cut)
    if not (math.isfinite(cut) and cut >= 0):
        raise ValueError(f"`cut` must be finite and non-negative, got {cut}")
    h = np.broadcast_to(np.asarray(bandwidth, dtype=float), (n,)).copy()
    if common_grid:
        if common_bandwidth is None:
            raise ValueError(
                "`common_bandwidth` is needed with common_grid=True")
        pooled = stats.pooled()
        start = np.full(n, pooled.low[0] - float(common_bandwidth) * cut)
        stop = np.full(n, pooled.high[0] + float(common_bandwidth) * cut)
    else:
        start, stop = stats.low - h * cut, stats.high + h * cut
    start = np.maximum(start, clip_low)
    stop = np.minimum(stop, clip_high)
    with np.errstate(invalid="ignore"):
        curve = np.isfinite(h) & (start < stop) & np.isfinite(stop - start)
    table = np.zeros((n, _PLAN_COLUMNS))
    table[:, 0] = np.where(curve, start, 0.0)
    table[:, 1] = np.where(curve, stop, 1.0)
    table[:, 2] = np.where(curve, h, np.nan)
    table[:, 3] = stats.count
    table[:, 4] = stats.weight
    size = _kde.plan_layout(table.reshape(-1), gridsize)
    return Plan(n, gridsize, h, start, stop, table, size)


def _moments_of(plan, moments):
    if (not isinstance(moments, np.ndarray) or moments.dtype != np.float64
            or moments.shape != (plan._size,)):
        raise ValueError(
            f"`moments` must be the float64 array of {plan._size} values "
            f"that plan.new_moments() gives")
    return moments


def accumulate(plan: Plan, moments: Floats, x: Floats,
               weights: Optional[Floats] = None, codes: Codes = None, *,
               threads: Optional[int] = None) -> None:
    """Add a chunk's cell moments into ``moments``, in place.

    One pass over unsorted data, classes split in the same pass, without
    the interpreter lock; ``moments`` is left unchanged if any input is
    invalid. Parameters as for :func:`summarize`.
    """
    moments = _moments_of(plan, moments)
    x, weights, codes = _observations(x, weights, codes, plan.n_classes)
    _kde.accumulate_moments(plan._table.reshape(-1), plan.gridsize, moments,
                            x, weights, codes, _threads_for(threads, len(x)))


def evaluate(plan: Plan, moments: Floats, stats: ClassStats, *,
             cumulative: bool = False) -> Floats:
    """Curves ``(n_classes, gridsize)`` from accumulated moments.

    Each class's density, its weights normalised by ``stats.weight``, or
    with ``cumulative`` its distribution function
    ``F(g) = sum_i a_i Phi((g - x_i) / h)`` from -inf; NaN rows for classes
    without a curve.
    """
    moments = _moments_of(plan, moments)
    out = np.empty((plan.n_classes, plan.gridsize))
    _kde.evaluate_moments(plan._table.reshape(-1), plan.gridsize, moments,
                          out.reshape(-1), bool(cumulative))
    planned = plan._table[:, 4]
    if not np.array_equal(planned, stats.weight):
        with np.errstate(invalid="ignore", divide="ignore"):
            out *= (planned / stats.weight)[:, None]
    return out


def estimate(x: Floats, weights: Optional[Floats] = None,
             codes: Codes = None, n_classes: int = 1, *,
             bw_method: Union[str, float] = "scott", bw_adjust: float = 1.0,
             cut: float = 3.0, clip: Clip = (-np.inf, np.inf),
             gridsize: int = 200, cumulative: bool = False,
             common_grid: bool = False, threads: Optional[int] = None
             ) -> Tuple[Plan, Floats, ClassStats]:
    """The whole in-memory estimate: summarize, plan, accumulate, evaluate.

    Returns
    -------
    (Plan, numpy.ndarray, ClassStats)
        The plan (grids), the curves ``(n_classes, gridsize)`` and the
        statistics.
    """
    stats = summarize(x, weights, codes, n_classes, threads=threads)
    h = bandwidths(stats, bw_method, bw_adjust)
    common: Optional[float] = None
    if common_grid:
        common = float(bandwidths(stats.pooled(), bw_method, bw_adjust)[0])
    layout = plan(stats, h, cut=cut, clip=clip, gridsize=gridsize,
                  common_grid=common_grid, common_bandwidth=common)
    moments = layout.new_moments()
    accumulate(layout, moments, x, weights, codes, threads=threads)
    return layout, evaluate(layout, moments, stats,
                            cumulative=cumulative), stats
