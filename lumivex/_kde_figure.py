"""``lumivex.kde``: checked options, the classes' curves, and the figure."""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, Callable, Literal, Optional, Union

import numpy as np
from numpy.typing import NDArray

from . import _data
from .plot.options import check_color
from .plot.result import Figure
from .plot.series import LineSeries
from .utils import _TINY, _describe, _spread_error, warn_numbers_as_text

__all__ = ["NoCurveError", "NoCurveWarning", "kde"]

MULTIPLE = ("layer", "stack", "fill")
BANDWIDTH_RULES = ("scott", "silverman")
# Classes named in a warning or error before "...".
NO_CURVE_SHOWN = 5
# The opacity of filled areas: layered ones show each other through.
_LAYER_OPACITY = 0.25
_STACK_OPACITY = 0.8
_STACK_NAME = "classes"

BandwidthMethod = Union[str, float, Callable[[Any], float]]


class NoCurveWarning(UserWarning):
    """Some classes get no curve; ``classes`` lists them."""

    def __init__(self, message: str, classes: Sequence[Any] = ()) -> None:
        super().__init__(message)
        self.classes = list(classes)


class NoCurveError(ValueError):
    """No class gets a curve; ``classes`` lists them."""

    def __init__(self, message: str, classes: Sequence[Any] = ()) -> None:
        super().__init__(message)
        self.classes = list(classes)


def kde(
    data: Any = None,
    *,
    x: Any = None,
    hue: Any = None,
    weights: Any = None,
    bw_method: BandwidthMethod = "scott",
    bw_adjust: float = 1.0,
    cut: float = 3.0,
    clip: Optional[tuple[Optional[float], Optional[float]]] = None,
    gridsize: int = 200,
    log_scale: Union[bool, float] = False,
    cumulative: bool = False,
    common_norm: bool = True,
    common_grid: bool = False,
    multiple: Literal["layer", "stack", "fill"] = "layer",
    hue_order: Optional[Sequence[Any]] = None,
    palette: Union[Sequence[str], Mapping[Any, str], None] = None,
    fill: bool = True,
    color: Optional[str] = None,
    threads: Optional[int] = None,
) -> Figure:
    """Plot the kernel density of a sample, optionally one curve per class.

    Parameters
    ----------
    data : data frame or mapping, optional
        A frame of pandas, polars, pyarrow (Table) or any library narwhals
        supports, or a dict of vectors; ``x``, ``hue`` and ``weights`` then
        name its columns. Frames need ``pip install 'lumivex[frames]'``.
    x : str or vector
        The observations: a column name of ``data``, or a numpy array,
        list, or Series (pandas, polars, pyarrow arrays). Numbers give a
        density; text gives each category's share.
    hue : str or vector, optional
        One class per observation: one curve per class.
    weights : str or vector, optional
        Non-negative weight of each observation.
    bw_method : {"scott", "silverman"}, float or callable, default "scott"
        The bandwidth factor, as `scipy.stats.gaussian_kde` takes it: a rule,
        a positive number, or a callable given the class's fitted
        `scipy.stats.gaussian_kde` and returning the factor. The kernel's
        standard deviation is the factor times the (weighted) standard
        deviation of the class.
    bw_adjust : float, default 1.0
        Multiplies the bandwidth: above 1 smoother, below 1 rougher.
    cut : float, default 3.0
        How far, in bandwidths, the grid reaches beyond the extreme
        observations.
    clip : (low, high), optional
        The grid never reaches below ``low`` or above ``high``; either may
        be None or infinite for no limit. In the data's units, also with
        ``log_scale``.
    gridsize : int, default 200
        Points of each curve.
    log_scale : bool or float, default False
        True (base 10) or a base: fit the density to the logarithms of the
        data and draw it on a logarithmic x axis.
    cumulative : bool, default False
        Draw the distribution function instead of the density.
    common_norm : bool, default True
        Scale each class's curve by its share of the total weight, so the
        curves together integrate to 1; else each integrates to 1.
    common_grid : bool, default False
        Evaluate every class on one grid, fitted to all the data.
    multiple : {"layer", "stack", "fill"}, default "layer"
        Draw the classes' curves over each other, stacked, or stacked and
        divided by their total (each x's shares). Stacking implies a
        common grid.
    hue_order : sequence, optional
        The classes to draw, in this order. By default: a categorical's
        order, numbers sorted, text in order of first appearance.
    palette : sequence of str or mapping, optional
        CSS colours taken by the classes in order (repeated as needed), or
        a mapping of class to colour.
    fill : bool, default True
        Fill the area under each curve.
    color : str, optional
        The colour of the single curve (without ``hue``).
    threads : int, optional
        Threads of the density computation; by default the machine's usable
        cores.

    Returns
    -------
    lumivex.plot.result.Figure
        One `LineSeries` per class that has a curve, in the classes' order
        (a single one named "density" without ``hue``). The figure's
        default labels name the x axis after ``x``'s column or Series and
        the legend after ``hue``'s.

    Raises
    ------
    TypeError
        For an option of the wrong type, or data that is neither a frame
        nor a vector.
    ValueError
        For a bad value (an unknown column, listing the columns; negative
        or infinite weights, all weights zero; ``bw_adjust <= 0``; ``clip``
        with low >= high; ``gridsize < 2``; ``log_scale`` with data that
        are not positive; an unknown ``multiple``), or when no class gets a
        curve (`NoCurveError`).
    ImportError
        For a frame or Series when narwhals is not installed.

    Warns
    -----
    NoCurveWarning
        Once, listing the classes that get no curve: a single distinct
        value, or zero total weight.
    UserWarning
        If ``hue_order`` names classes that ``hue`` does not have.

    Notes
    -----
    The estimate is a Gaussian kernel density, evaluated exactly (every
    value within 1e-9 of the curve's peak) on ``gridsize`` evenly spaced
    points from ``max(low - cut*bw, clip_low)`` to ``min(high + cut*bw,
    clip_high)``.

    Bandwidth: the defaults suit one smooth bump. Several modes, or a long
    tail, usually need ``bw_adjust`` below 1 (or ``log_scale`` for data
    spread over orders of magnitude); a curve that looks noisy needs it
    above 1. Discrete data (counts, rounded values) give bumps at each
    value when the bandwidth is small.

    Cut and clip: a kernel density always spills beyond the data, so a
    quantity that cannot be negative shows some density below zero.
    ``clip=(0, None)`` stops the grid at zero, but only hides that part:
    the curve's area there is lost, not moved. ``cut=0`` ends each curve
    at its extremes.

    Where this differs from seaborn's ``kdeplot``: with ``weights``, the
    grid is cut by the weighted fit's bandwidth, the curve's own (seaborn
    cuts it by the unweighted fit's); the cumulative curve is the
    distribution function itself (from minus infinity, tending to 1 or the
    class's share), where seaborn integrates from the grid's start, so its
    curves start at 0; ``clip`` is in the data's units with ``log_scale``
    (seaborn takes it in log units); a class whose weights are all zero
    gets no curve; with ``multiple="fill"``, where every curve is within
    the densities' error (1e-9 of the peak) of zero, the shares are those
    of the nearest point where they mean something; ``color`` with
    ``hue`` is an error rather than ignored. As in seaborn, classes left
    out of ``hue_order`` still count in the total weight and the common
    grid, a short ``palette`` repeats, and text classes come in order of
    first appearance.

    Examples
    --------
    >>> import lumivex
    >>> fig = lumivex.kde(x=[1.0, 2.0, 2.5, 4.0], gridsize=50)
    >>> [s.name_ for s in fig.series]
    ['density']
    """
    options = _Options.check(
        bw_method=bw_method,
        bw_adjust=bw_adjust,
        cut=cut,
        clip=clip,
        gridsize=gridsize,
        log_scale=log_scale,
        cumulative=cumulative,
        common_norm=common_norm,
        common_grid=common_grid,
        multiple=multiple,
        fill=fill,
        threads=threads,
    )
    _check_colours(palette, color, hue)
    from . import _streamed

    streamed = _streamed.source_of(data, x, hue, weights, options.threads)
    if streamed is not None:
        return _streamed_figure(streamed, options, hue_order, palette,
                                color)
    sample = _data.gather(data, x, hue, weights)
    classes = _Classes.of(sample, hue_order)
    if sample.x.dtype.kind == "U":
        warn_numbers_as_text(sample.x, stacklevel=3)
        curves = _category_curves(sample, classes, options)
    else:
        curves = _density_curves(sample, classes, options)
    return _figure(curves, sample, classes, options, palette, color)


# ---------------------------------------------------------------------------
# Options


@dataclass(frozen=True)
class _Options:
    bw_method: BandwidthMethod
    bw_adjust: float
    cut: float
    clip: tuple[float, float]
    gridsize: int
    log_base: Optional[float]
    cumulative: bool
    common_norm: bool
    common_grid: bool
    multiple: str
    fill: bool
    threads: Optional[int]

    @classmethod
    def check(cls, **given: Any) -> _Options:
        for name in ("cumulative", "common_norm", "common_grid", "fill"):
            _check_flag(given[name], name)
        return cls(
            bw_method=_check_bw_method(given["bw_method"]),
            bw_adjust=_check_real(given["bw_adjust"], "bw_adjust",
                                  positive=True),
            cut=_check_real(given["cut"], "cut"),
            clip=_check_clip(given["clip"]),
            gridsize=_check_count(given["gridsize"], "gridsize", 2),
            log_base=_check_log_scale(given["log_scale"]),
            cumulative=bool(given["cumulative"]),
            common_norm=bool(given["common_norm"]),
            common_grid=bool(given["common_grid"]),
            multiple=_check_multiple(given["multiple"]),
            fill=bool(given["fill"]),
            threads=None if given["threads"] is None else _check_count(
                given["threads"], "threads", 1
            ),
        )


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(
        value, (bool, np.bool_)
    )


def _check_flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"`{name}` must be True or False, got {value!r}")


def _check_real(value, name, *, positive=False):
    if not _is_real(value):
        raise TypeError(f"`{name}` must be a number, got {_describe(value)}")
    value = float(value)
    if not math.isfinite(value) or value < 0 or (positive and value == 0):
        bound = "positive" if positive else "non-negative"
        raise ValueError(
            f"`{name}` must be a finite {bound} number, got {value!r}"
        )
    return value


def _check_count(value, name, least):
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, numbers.Integral
    ):
        raise TypeError(f"`{name}` must be an int, got {_describe(value)}")
    if value < least:
        raise ValueError(f"`{name}` must be at least {least}, got {value!r}")
    return int(value)


def _check_bw_method(value):
    if isinstance(value, str):
        if value not in BANDWIDTH_RULES:
            raise ValueError(
                f"`bw_method` must be 'scott', 'silverman', a positive "
                f"number or a callable, got {value!r}"
            )
        return value
    if callable(value):
        return value
    return _check_real(value, "bw_method", positive=True)


def _check_clip(value):
    if value is None:
        return (-math.inf, math.inf)
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) \
            or len(value) != 2:
        raise TypeError(
            f"`clip` must be a pair (low, high) or None, got {value!r}"
        )
    ends = []
    for end, unbounded in zip(value, (-math.inf, math.inf)):
        if end is None:
            ends.append(unbounded)
        elif _is_real(end) and not math.isnan(end):
            ends.append(float(end))
        else:
            raise TypeError(
                f"`clip` must hold two numbers or None, got {end!r}"
            )
    low, high = ends
    if not low < high:
        raise ValueError(
            f"`clip` must have low < high, got {tuple(value)!r}"
        )
    return low, high


def _check_log_scale(value):
    if isinstance(value, (bool, np.bool_)) or value is None:
        return 10.0 if value else None
    if not _is_real(value):
        raise TypeError(
            "`log_scale` must be True, False or a base, got "
            f"{_describe(value)}"
        )
    base = float(value)
    if not (math.isfinite(base) and base > 1):
        raise ValueError(
            f"`log_scale` must be a base above 1 (or True), got {value!r}"
        )
    return base


def _check_multiple(value):
    if not isinstance(value, str) or value not in MULTIPLE:
        raise ValueError(
            f"`multiple` must be one of {', '.join(map(repr, MULTIPLE))}, "
            f"got {value!r}"
        )
    return value


def _check_colours(palette, color, hue):
    if color is not None and not isinstance(color, str):
        raise TypeError(f"`color` must be a str, got {_describe(color)}")
    if color is not None and hue is not None:
        raise ValueError(
            "`color` colours the single curve; with `hue`, use `palette`"
        )
    # Checked here, so that the message names the argument (every output
    # checks the series' colours again).
    if color is not None:
        check_color(color)
    if palette is None:
        return
    if isinstance(palette, Mapping):
        for label, colour in palette.items():
            check_color(colour, f"`palette`'s colour for {label!r}")
        return
    if isinstance(palette, str) or not isinstance(palette, Sequence) or \
            not palette or not all(isinstance(c, str) for c in palette):
        raise TypeError(
            "`palette` must be a non-empty list of colour strings or a "
            f"mapping of class to colour, got {palette!r}"
        )
    for colour in palette:
        check_color(colour, "each colour of `palette`")


# ---------------------------------------------------------------------------
# Classes


@dataclass(frozen=True)
class _Classes:
    """The classes drawn, and each row's class code.

    ``codes`` number ``shown`` in order; rows of classes left out of
    ``hue_order`` get the code ``len(shown)`` (``n_codes`` then counts it),
    as they still count in the total weight and the common grid.
    """

    shown: list[Any]
    codes: Optional[NDArray[np.integer[Any]]]
    n_codes: int

    @classmethod
    def of(cls, sample: _data.Sample, hue_order: Any) -> _Classes:
        if sample.hue is None:
            if hue_order is not None:
                raise ValueError("`hue_order` orders the classes of `hue`, "
                                 "but no `hue` was given")
            return cls([], None, 1)
        levels, index = _data.classes_of(sample.hue, sample.hue_categories)
        if hue_order is None:
            return cls(levels, index, len(levels))
        shown = _ordered(levels, hue_order, stacklevel=4)
        position = {level: i for i, level in enumerate(shown)}
        rest = len(shown)
        table = np.array(
            [position.get(v, rest) for v in levels], dtype=np.intp
        )
        return cls(shown, table[index], rest + int((table == rest).any()))


def _ordered(levels, hue_order, stacklevel):
    """`hue_order`'s classes present in `levels`; a warning names the absent
    ones at the caller of `kde`, ``stacklevel`` frames up."""
    if isinstance(hue_order, (str, bytes)) or not isinstance(
        hue_order, (Sequence, np.ndarray)
    ):
        raise TypeError(
            f"`hue_order` must be a list of classes, got "
            f"{_describe(hue_order)}"
        )
    present = set(levels)
    wanted = list(dict.fromkeys(np.asarray(hue_order, dtype=object).tolist()))
    absent = [c for c in wanted if c not in present]
    shown = [c for c in wanted if c in present]
    if not shown:
        raise ValueError(
            f"`hue_order` names none of the classes of `hue` "
            f"({_listed(levels)})"
        )
    if absent:
        warnings.warn(
            f"`hue_order` names classes that `hue` does not have: "
            f"{_listed(absent)}",
            UserWarning,
            stacklevel=stacklevel,
        )
    return shown


def _listed(classes):
    first = ", ".join(repr(c) for c in classes[:NO_CURVE_SHOWN])
    return first + (", ..." if len(classes) > NO_CURVE_SHOWN else "")


# ---------------------------------------------------------------------------
# Curves


@dataclass(frozen=True)
class _Curves:
    """The classes' points: ``x`` per drawn class, ``y`` one row each."""

    drawn: list[int]
    x: list[NDArray[Any]]
    y: NDArray[np.float64]
    shared_x: bool


def _density_curves(sample, classes, options):
    from . import _density

    x = _fitted_x(sample.x, options.log_base)
    weights, codes = sample.weights, classes.codes
    stats = _density.summarize(
        x, weights, codes, classes.n_codes, threads=options.threads
    )

    def add_moments(plan):
        moments = plan.new_moments()
        _density.accumulate(
            plan, moments, x, weights, codes, threads=options.threads
        )
        return moments

    return _curves_of(stats, classes, options, add_moments,
                      weighted=weights is not None, sample=(x, weights, codes))


def _streamed_figure(streamed, options, hue_order, palette, color):
    """The in-memory route's figure, from two passes over the source."""
    from . import _stream

    if callable(options.bw_method):
        _stream.refuse_unstreamable(
            _stream.Settings(bw_method=options.bw_method)
        )
    fields = replace(streamed.fields, log_base=options.log_base)
    total = streamed.passes.census(fields)
    _stream.refuse_log_of_nonpositive(total, fields)
    if total.stats is None or not int(np.sum(total.stats.count)):
        raise ValueError(
            f"`x` has no observations left after dropping missing values "
            f"({fields.x!r})"
        )
    classes, code_of = _streamed_classes(total, hue_order)
    stats = (
        total.stats if code_of is None
        else _stream.grouped(total, code_of, classes.n_codes)
    )

    def add_moments(plan):
        return streamed.passes.moments(fields, _stream.Layout(plan, code_of))

    curves = _curves_of(stats, classes, options, add_moments,
                        weighted=fields.weights is not None)
    sample = _data.Sample(
        x=np.empty(0, np.float64), hue=None, weights=None,
        x_name=streamed.x_name, hue_name=streamed.hue_name,
        hue_categories=None,
    )
    return _figure(curves, sample, classes, options, palette, color)


def _streamed_classes(total, hue_order):
    """The classes drawn (as in memory: default order or `hue_order`), and
    each label's class code; labels left out share the last code."""
    from . import _stream

    if total.labels is None:
        if hue_order is not None:
            raise ValueError("`hue_order` orders the classes of `hue`, "
                             "but no `hue` was given")
        return _Classes([], None, 1), None
    levels = _stream.default_order(total.labels)
    shown = (
        levels
        if hue_order is None
        else _ordered(levels, hue_order, stacklevel=5)
    )
    code_of = {label: k for k, label in enumerate(shown)}
    rest = len(shown)
    for label in levels:
        code_of.setdefault(label, rest)
    n_codes = rest + int(len(levels) > len(shown))
    return _Classes(list(shown), None, n_codes), code_of


def _curves_of(stats, classes, options, add_moments, *, weighted,
               sample=(None, None, None)):
    """The curves from the classes' statistics (`_density.ClassStats` by
    class code); ``add_moments(plan)`` gives the moments summed over the
    data on that plan: one pass over the sample in memory, or the second
    pass over files or partitions (`lumivex._streamed`). `sample` (fitted
    x, weights, codes) only serves a callable `bw_method`."""
    from . import _density

    clip = _fitted_clip(options.clip, options.log_base)
    _check_total_weight(stats.weight.sum(), weighted)
    x, weights, codes = sample
    _check_spreads(stats, classes)
    bandwidth = _bandwidths(stats, x, weights, codes, options)
    if classes.n_codes > len(classes.shown) and classes.shown:
        bandwidth[len(classes.shown)] = np.nan  # never drawn
    drawn = _drawable(bandwidth, classes)
    common = options.common_grid or (
        bool(classes.shown) and options.multiple != "layer"
    )
    plan = _density.plan(
        stats,
        bandwidth,
        cut=options.cut,
        clip=clip,
        gridsize=options.gridsize,
        common_grid=common,
        common_bandwidth=(
            _grid_bandwidth(stats, x, weights, options) if common else None
        ),
    )
    _check_grids(plan, drawn, options.clip)
    moments = add_moments(plan)
    values = _density.evaluate(
        plan, moments, stats, cumulative=options.cumulative
    )
    y = values[drawn]
    if options.common_norm and classes.shown:
        y = y * (stats.weight[drawn] / stats.weight.sum())[:, None]
    grids = [_drawn_x(plan.grid(k), options.log_base) for k in drawn]
    return _Curves(drawn, grids, y, common)


def _fitted_x(x, base):
    if base is None:
        return x
    not_positive = int(np.count_nonzero(x <= 0))
    if not_positive:
        raise ValueError(
            f"`log_scale` needs positive data, but `x` has {not_positive} "
            f"value{'s' * (not_positive != 1)} <= 0"
        )
    return np.log(x) / math.log(base)


def _fitted_clip(clip, base):
    if base is None:
        return clip
    low, high = clip
    return (
        -math.inf if low <= 0 else math.log(low) / math.log(base),
        -math.inf if high <= 0 else math.log(high) / math.log(base),
    )


def _drawn_x(grid, base):
    return grid if base is None else np.power(base, grid)


def _check_total_weight(total, weighted):
    if weighted and not total > 0:
        raise ValueError(
            "`weights` are all zero (where x and hue are present): nothing "
            "to estimate"
        )


def _bandwidths(stats, x, weights, codes, options):
    from . import _density

    method = options.bw_method
    if not callable(method):
        return np.array(
            _density.bandwidths(stats, method, options.bw_adjust),
            dtype=np.float64,
        )
    spread = np.array(_density.bandwidths(stats, 1.0, 1.0), np.float64)
    for k in np.flatnonzero(np.isfinite(spread)):
        rows = slice(None) if codes is None else codes == k
        spread[k] *= _called_factor(
            method, x[rows], None if weights is None else weights[rows]
        )
    return spread * options.bw_adjust


def _called_factor(method, x, weights):
    """The factor a callable bw_method gives for this class's sample."""
    from scipy.stats import gaussian_kde

    def checked(kde):
        # Checked before scipy computes with it: scipy would square a text
        # and take the log of a negative number.
        factor = method(kde)
        if not (_is_real(factor) and math.isfinite(factor) and factor > 0):
            raise ValueError(
                f"`bw_method` must return a positive number, got {factor!r}"
            )
        return float(factor)

    return float(gaussian_kde(x, bw_method=checked, weights=weights).factor)


def _grid_bandwidth(stats, x, weights, options):
    """The bandwidth the common grid is cut by: that of all the data."""
    from . import _density

    pooled = stats.pooled()
    method = options.bw_method
    if callable(method):
        spread = _density.bandwidths(pooled, 1.0, 1.0)[0]
        return float(spread * _called_factor(method, x, weights)
                     * options.bw_adjust)
    return float(_density.bandwidths(pooled, method, options.bw_adjust)[0])


def _check_spreads(stats, classes):
    """Each class shown must have a spread whose variance float64 holds:
    such data have distinct values, so no curve would be wrongly blamed
    on a single one."""
    shown = slice(max(len(classes.shown), 1))
    low, high, m2 = stats.low[shown], stats.high[shown], stats.m2[shown]
    with np.errstate(over="ignore", invalid="ignore"):
        spread = high - low
        distinct = (low < high) & (stats.weight[shown] > 0)
        wide = distinct & ~(np.isfinite(m2) & np.isfinite(spread))
        narrow = distinct & ~wide & (spread * spread < _TINY)
    refused = np.flatnonzero(wide | narrow)
    if refused.size:
        k = refused[0]
        what = (f"class {classes.shown[k]!r} of `hue`" if classes.shown
                else "`x`")
        raise _spread_error(what, float(low[k]), float(high[k]),
                            wide=bool(wide[k]))


def _drawable(bandwidth, classes):
    """The classes with a curve; a warning (or error) for the others."""
    if not classes.shown:
        if not np.isfinite(bandwidth[0]):
            raise NoCurveError(
                "`x` needs at least two distinct values (of positive "
                "weight) for a density", []
            )
        return [0]
    flat = [
        k for k in range(len(classes.shown)) if not np.isfinite(bandwidth[k])
    ]
    names = [classes.shown[k] for k in flat]
    if len(flat) == len(classes.shown):
        raise NoCurveError(
            "no class of `hue` gets a curve: each has a single distinct "
            f"value or zero weight ({_listed(names)})",
            names,
        )
    if flat:
        warnings.warn(
            NoCurveWarning(
                f"{len(flat)} of {len(classes.shown)} classes of `hue` get "
                "no curve (a single distinct value or zero weight): "
                f"{_listed(names)}",
                names,
            ),
            stacklevel=5,  # kde, _density_curves or _streamed_figure, ...
        )
    return [k for k in range(len(classes.shown)) if k not in set(flat)]


def _check_grids(plan, drawn, clip):
    for k in drawn:
        if not plan.grid_start[k] < plan.grid_stop[k]:
            raise ValueError(
                f"`clip` {clip!r} leaves no room for a curve: the grid would "
                f"run from {plan.grid_start[k]!r} to {plan.grid_stop[k]!r}"
            )


def _category_curves(sample, classes, options):
    """Each category's share of each class (the share chart of text x)."""
    if options.log_base is not None or options.cumulative:
        option = "log_scale" if options.log_base is not None else "cumulative"
        raise ValueError(f"`{option}` needs numeric `x`, got text")
    categories, inverse = np.unique(sample.x, return_inverse=True)
    inverse = inverse.reshape(-1)
    weights = sample.weights
    n_codes = classes.n_codes
    codes = np.zeros(len(inverse), np.intp) if classes.codes is None \
        else classes.codes
    cells = np.bincount(
        codes * len(categories) + inverse,
        weights=weights,
        minlength=n_codes * len(categories),
    ).reshape(n_codes, len(categories)).astype(np.float64)
    totals = cells.sum(axis=1)
    n_shown = max(len(classes.shown), 1)
    _check_total_weight(totals.sum(), weights is not None)
    drawn = [k for k in range(n_shown) if totals[k] > 0]
    if len(drawn) < n_shown:
        _warn_weightless(classes, drawn, n_shown)
    y = cells[drawn] / totals[drawn][:, None]
    if options.common_norm and classes.shown:
        y = y * (totals[drawn] / totals.sum())[:, None]
    labels = np.asarray(categories)
    return _Curves(drawn, [labels] * len(drawn), y, True)


def _warn_weightless(classes, drawn, n_shown):
    names = [classes.shown[k] for k in range(n_shown) if k not in drawn]
    if not drawn:
        raise NoCurveError(
            f"no class of `hue` gets a curve: each has zero weight "
            f"({_listed(names)})",
            names,
        )
    warnings.warn(
        NoCurveWarning(
            f"{len(names)} of {n_shown} classes of `hue` get no curve "
            f"(zero weight): {_listed(names)}",
            names,
        ),
        stacklevel=4,
    )


def _stacked(curves, multiple):
    """Each x's shares for "fill"; stacking itself is the chart's."""
    if multiple != "fill":
        return curves.y
    from . import _kde

    total = curves.y.sum(axis=0)
    # Where every curve is within the densities' error of zero, their
    # shares are noise: the nearest shares that mean something stand in.
    known = total > _kde.ERROR_BOUND * total.max()
    with np.errstate(invalid="ignore", divide="ignore"):
        shares = curves.y / total
    if known.all():
        return shares
    points = np.arange(len(total))
    return np.array([
        np.interp(points, points[known], row[known]) for row in shares
    ])


# ---------------------------------------------------------------------------
# Figure


def _figure(curves, sample, classes, options, palette, color):
    stacked = bool(classes.shown) and options.multiple != "layer"
    y = _stacked(curves, options.multiple) if stacked else curves.y
    figure = Figure(
        x_log_base=options.log_base,
        y_max=1.0 if stacked and options.multiple == "fill" else None,
        xlabel=sample.x_name,
        ylabel=_y_label(sample, options, stacked),
        legend_title=sample.hue_name,
    )
    area = _area(options, classes, stacked)
    series = []
    for row, k in enumerate(curves.drawn):
        xs = curves.x[row]
        name = str(classes.shown[k]) if classes.shown else "density"
        text = xs.dtype.kind == "U"
        points = (
            [[c, float(v)] for c, v in zip(xs.tolist(), y[row])]
            if text else np.column_stack([xs, y[row]])
        )
        series.append(LineSeries(
            data=points,
            name_=name,
            color=_colour_of(classes, k, palette, color),
            areaStyle=area,
            xlim=None if text else (float(xs[0]), float(xs[-1])),
            stack=_STACK_NAME if stacked else None,
        ))
    return figure.add(series)


def _y_label(sample, options, stacked):
    if sample.x.dtype.kind == "U":
        return "share"
    if stacked and options.multiple == "fill":
        return "proportion"
    return "cumulative probability" if options.cumulative else None


def _area(options, classes, stacked):
    if not options.fill:
        return None
    if not classes.shown:
        return {}
    return {"opacity": _STACK_OPACITY if stacked else _LAYER_OPACITY}


def _colour_of(classes, k, palette, color):
    if not classes.shown:
        return color
    if palette is None:
        return None
    level = classes.shown[k]
    if isinstance(palette, Mapping):
        if level not in palette:
            missing = [c for c in classes.shown if c not in palette]
            raise ValueError(
                f"`palette` has no colour for the classes {_listed(missing)}"
            )
        chosen = palette[level]
        if not isinstance(chosen, str):
            raise TypeError(
                f"`palette` must map classes to colour strings, got "
                f"{chosen!r} for {level!r}"
            )
        return chosen
    return palette[k % len(palette)]
