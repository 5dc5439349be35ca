"""Input normalisation and density curves shared by the plotting functions."""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Sequence
from decimal import Decimal
from typing import Any, Literal, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _kde

__all__ = [
    "DEFAULT_PALETTE",
    "GRID_POINTS",
    "calculate_density_curve",
    "check_input",
    "scott_bandwidth",
    "warn_numbers_as_text",
]

#: Series colours, in the order series take them: the first 8 a
#: colour-blind-safe set whose neighbours differ in hue and lightness, then
#: 4 darker hues. The chart takes them again dashed and lighter after the
#: 12th series, so no colour repeats below 24 series.
DEFAULT_PALETTE = (
    "#0072B2",
    "#E69F00",
    "#009E73",
    "#D55E00",
    "#CC79A7",
    "#56B4E9",
    "#F0E442",
    "#999999",
    "#882255",
    "#117733",
    "#332288",
    "#8C564B",
)

#: Number of evenly spaced points on which a density curve is evaluated.
GRID_POINTS = 200

# Grid ends lie this many kernel standard deviations beyond the data.
_GRID_WIDENING = 3.0

_AXIS_TYPES = ("value", "category")

_REAL_TYPES = (numbers.Real, np.bool_, Decimal)

_TINY = float(np.finfo(np.float64).tiny)

# The dtype of native float64 arrays, which the kernel reads in place.
_FLOAT64 = np.dtype(np.float64)


def check_input(
    values: Union[list[Any], tuple[Any, ...]],
) -> tuple[NDArray[Any], Optional[NDArray[Any]], Optional[NDArray[Any]]]:
    """Normalise the data, second variable and labels of a plotting call.

    Parameters
    ----------
    values : list or tuple
        The three inputs ``[x, y, label]``. ``x`` is required; ``y`` and
        ``label`` may be None.

        * ``x`` and ``y``: one-dimensional array-likes (lists, tuples,
          ranges, numpy arrays, objects with ``__array__`` such as pandas
          Series) holding either numbers or text. Booleans count as numbers
          (``True`` is 1.0), as in numpy arithmetic. Arrays of more than
          one dimension are rejected, columns ``(n, 1)`` and rows ``(1, n)``
          included: ravel them first, so that a table is never flattened by
          accident. Bytes are rejected; decode them to str first.
        * ``label``: one class label per observation, as a one-dimensional
          array-like of str or numbers (not mixed). Arrays of other dtypes
          numpy can sort, such as datetime64, are kept as they are.

    Returns
    -------
    data : numpy.ndarray
        One-dimensional: float64 for numeric ``x``, an array whose
        ``dtype.type`` is ``np.str_`` for text.
    y : numpy.ndarray or None
        ``y`` normalised like ``x`` and aligned with ``data``.
    labels : numpy.ndarray or None
        The labels aligned with ``data``. Arrays keep their dtype; lists
        and object arrays become str arrays for text and int, float or bool
        arrays for numbers.

    Raises
    ------
    TypeError
        If ``values`` is not a sequence of three, or an input is None
        (``x`` only), a scalar, not a sequence, of an unsupported dtype or
        element type, or mixes text and numbers.
    ValueError
        If an input has more than one dimension, ``x`` is empty or has no
        observations left, numeric ``x`` or ``y`` holds infinities, the
        lengths differ, or numeric ``x`` has fewer than two distinct values.

    Notes
    -----
    An observation is missing when ``x``, ``y`` or ``label`` holds None or
    NaN at its position: float or numpy NaN, ``Decimal("NaN")`` (quiet or
    signalling), any other number whose float value is NaN, pandas' ``NA``
    or ``NaT``, or an entry hidden by a numpy masked array's mask. Missing
    observations are dropped from all three together, so the outputs stay
    aligned. For text, only None, float NaN and pandas' ``NA`` are
    missing; the string
    ``"nan"`` is an ordinary category.
    """
    checked = _checked_plainly(values)
    if checked is not None:
        return checked
    if not isinstance(values, (list, tuple)) or len(values) != 3:
        size = ""
        if isinstance(values, (list, tuple)):
            size = f" of length {len(values)}"
        raise TypeError(
            "`values` must be a list [x, y, label] of three items, got "
            f"{_describe(values)}{size}"
        )
    x, y, label = values
    if x is None:
        raise TypeError("`x` must be array-like, got None")

    data, missing, extent = _as_variable(x, "x")
    if len(data) == 0:
        raise ValueError("`x` is empty: a plot needs at least one observation")
    if y is not None:
        y, y_missing, _ = _as_variable(y, "y")
        _check_length(y, "y", len(data))
        missing = _either(missing, y_missing)
    if label is not None:
        label, label_missing = _as_labels(label)
        _check_length(label, "label", len(data))
        missing = _either(missing, label_missing)

    if missing is not None and missing.any():
        keep = ~missing
        if not keep.any():
            raise ValueError(
                "`x` has no observations left after dropping missing values "
                "(None or NaN in x, y or label)"
            )
        data, extent = data[keep], None
        y = None if y is None else y[keep]
        label = None if label is None else label[keep]

    if data.dtype.kind == "f":
        _check_spread(data, extent)
    warn_numbers_as_text(data, stacklevel=3)
    return data, y, label


def _checked_plainly(values):
    """The outputs of check_input for the plot function's common call, or
    None to take the general route.

    That call is a list of a contiguous float64 vector, None and None or a
    vector of integers, booleans or str (exact types): such inputs are used
    as they are, with no missing entries possible but NaN in ``x``, which
    the one pass for the extremes rules out.
    """
    if type(values) is not list or len(values) != 3:
        return None
    x, y, label = values
    if (
        type(x) is not np.ndarray
        or x.dtype is not _FLOAT64
        or x.ndim != 1
        or not x.flags.c_contiguous
        or not len(x)
        or y is not None
    ):
        return None
    if label is not None and (
        type(label) is not np.ndarray
        or label.ndim != 1
        or label.dtype.kind not in "biuU"
        or len(label) != len(x)
    ):
        return None
    extent = _kde.finite_extent(x)
    if extent is None:
        return None
    _check_spread(x, extent)
    return x, None, label


def warn_numbers_as_text(data: NDArray[Any], stacklevel: int = 2) -> None:
    """Warn once if every category of text data reads as a finite number.

    Numbers stored as text (a CSV column read without conversion) make a
    category chart with one category per distinct number; the chart is
    drawn as asked, and the warning says how to get a density instead.

    Parameters
    ----------
    data : numpy.ndarray
        The observations; only text (dtype kind ``"U"``) is looked at.
    stacklevel : int, optional
        Passed to `warnings.warn`: the frame the warning names.
    """
    if data.dtype.kind != "U" or not len(data) or not _is_number(data[0]):
        return
    categories = np.unique(data)
    if all(_is_number(text) for text in categories.tolist()):
        warnings.warn(
            f"every one of the {len(categories)} categories of `x` is a "
            "number written as text, so the chart shows them as categories; "
            "for a density of the numbers convert them first, e.g. "
            "`x.astype(float)`",
            UserWarning,
            stacklevel=stacklevel,
        )


def _is_number(text):
    try:
        return math.isfinite(float(text))
    except ValueError:
        return False


def _either(missing, other):
    """Union of two missing masks, None standing for "nothing missing"."""
    if other is None:
        return missing
    return other if missing is None else missing | other


def _check_spread(data, extent):
    """Finite float data, of extremes ``extent`` when known, must have a
    width whose variance float64 can hold."""
    low, high = extent or _finite_extent(data)
    if low == high:
        raise ValueError(
            "`x` needs at least two distinct values for a density, got only "
            f"{low!r} ({len(data)} observation{'s' * (len(data) != 1)})"
        )
    spread = high - low
    # The variance sums up to n squared deviations of up to `spread` each.
    squares = spread * spread * len(data)
    if not math.isfinite(squares):
        raise _spread_error("`x`", low, high, wide=True)
    if spread * spread < _TINY:
        raise _spread_error("`x`", low, high, wide=False)


def _spread_error(what, low, high, *, wide):
    """The error of distinct values whose variance float64 cannot hold."""
    return ValueError(
        f"{what} spans {low!r} to {high!r}: too {'wide' if wide else 'narrow'} "
        "for its variance to be computed in float64; rescale the data"
    )


def calculate_density_curve(
    data: ArrayLike,
    x_axis_type: Literal["value", "category"],
    weight: float = 1.0,
) -> tuple[Union[NDArray[np.float64], list[list[Any]]], tuple[float, float]]:
    """Compute the points of one density curve.

    Parameters
    ----------
    data : array-like
        One-dimensional observations, in any order. Numbers for ``"value"``;
        any sortable values (usually str) for ``"category"``.
    x_axis_type : {"value", "category"}
        ``"value"`` for a Gaussian kernel density estimate, ``"category"``
        for the share of each category.
    weight : float, default 1.0
        Non-negative factor applied to every density or share, e.g. the
        class's share of all observations, so that the curves of several
        classes together integrate to 1.

    Returns
    -------
    curve : numpy.ndarray or list of [category, share] lists
        ``"value"``: a new, writable float64 array of shape
        ``(GRID_POINTS, 2)``, one row ``[x, density]`` per point: the
        `GRID_POINTS` evenly spaced points from ``min - 3*bw`` to
        ``max + 3*bw``, ``bw`` being the kernel's standard deviation, with
        the estimated density times ``weight``. Each column is contiguous
        (the array is the transpose of a ``(2, GRID_POINTS)`` one).
        ``"category"``: a list of one ``[category, share * weight]`` list
        per distinct value, in sorted order, the shares as Python floats.
    range : tuple of float
        ``"value"``: the grid's ends. ``"category"``: ``(-inf, inf)``, as a
        category axis has no numeric bounds.

    Raises
    ------
    TypeError
        If ``weight`` is not a real number, or ``data`` is not numeric for
        ``"value"``.
    ValueError
        If ``x_axis_type`` is unknown, ``weight`` is negative or not finite,
        or ``data`` is not one-dimensional, empty or not finite.

    Warns
    -----
    UserWarning
        If numeric data have a single distinct value ``v``: no width can be
        estimated, and the result is an empty curve of shape ``(0, 2)`` with
        the range ``(v, v)``.

    Notes
    -----
    The bandwidth follows Scott's rule: the kernel's standard deviation is
    the sample standard deviation (``ddof=1``) times ``n ** (-1/5)``, the
    same kernel as ``scipy.stats.gaussian_kde`` fits by default.
    """
    if (
        type(data) is np.ndarray
        and data.dtype is _FLOAT64
        and type(x_axis_type) is str
        and x_axis_type == "value"
        and type(weight) is float
        and 0.0 <= weight <= 1.0
        and data.ndim == 1
        and data.flags.c_contiguous
        and len(data)
    ):
        # The plot function's own call: nothing to convert or check.
        return _density_curve(data, weight)
    if not isinstance(x_axis_type, str) or x_axis_type not in _AXIS_TYPES:
        raise ValueError(
            f"`x_axis_type` must be 'value' or 'category', got {x_axis_type!r}"
        )
    weight = _check_weight(weight)
    data = np.asarray(data)
    if data.ndim != 1:
        raise ValueError(
            f"`data` must be one-dimensional, got shape {data.shape}"
        )
    if len(data) == 0:
        raise ValueError("`data` is empty")
    if x_axis_type == "category":
        return _category_shares(data, weight)
    return _density_curve(_contiguous_float64(data), weight)


def _contiguous_float64(data):
    if data.dtype is not _FLOAT64 or not data.flags.c_contiguous:
        if data.dtype.kind not in "biuf":
            raise TypeError(
                "`data` must be numeric for x_axis_type 'value', got dtype "
                f"{data.dtype}"
            )
        # The compiled kernel reads contiguous float64 in place: no copy of
        # such data, and one pass for the extremes, finiteness and the mean.
        data = np.ascontiguousarray(data, dtype=np.float64)
    return data


def _density_curve(data, weight):
    """The curve of a non-empty contiguous float64 vector."""
    low, high, std = _kde.describe(data)
    if low == high:
        warnings.warn(
            f"`data` has the single distinct value {low!r}: no density can "
            "be estimated, so the curve is empty",
            UserWarning,
            stacklevel=3,
        )
        return np.empty((0, 2)), (low, high)
    bandwidth = _scott(std, len(data))
    widening = _GRID_WIDENING * bandwidth
    start, stop = low - widening, high + widening
    if not math.isfinite(stop - start):
        raise ValueError(
            f"`data` spans {low!r} to {high!r}: too wide for its density's "
            "grid to be represented in float64; rescale the data"
        )
    # Rows x and density, both filled by the kernel (the grid as the very
    # doubles np.linspace gives, the densities times the weight) and handed
    # out transposed: no copy and no further pass. The kernel reads sorted
    # data in place (the plot function passes them sorted) and sorts a copy
    # otherwise; every value is within _kde.ERROR_BOUND of the density's
    # peak of the exact value.
    points = np.empty((2, GRID_POINTS))
    try:
        _kde.density_on_grid(
            data, start, stop, bandwidth, points[1], None, points[0], weight
        )
    except ValueError:
        # The data and grid are valid here: only a density beyond float64
        # (a bandwidth near the smallest doubles) is left to refuse.
        raise ValueError(
            f"`data` spans {low!r} to {high!r}: too narrow for its density "
            f"(bandwidth {bandwidth!r}) to be represented in float64; rescale "
            "the data"
        ) from None
    return points.T, (start, stop)


def scott_bandwidth(data: ArrayLike) -> float:
    """Return the Gaussian kernel's standard deviation by Scott's rule.

    Parameters
    ----------
    data : numpy.ndarray
        One-dimensional float observations, at least two of them distinct.

    Returns
    -------
    float
        ``data.std(ddof=1) * len(data) ** (-1/5)``.
    """
    data = np.ascontiguousarray(data, dtype=np.float64)
    return _scott(_kde.describe(data)[2], len(data))


def _scott(std, n):
    return std * n ** (-0.2)


def _category_shares(data, weight):
    categories, counts = np.unique(data, return_counts=True)
    shares = counts / len(data) * weight
    curve = [[c, float(s)] for c, s in zip(categories.tolist(), shares)]
    return curve, (float("-inf"), float("inf"))


def _check_weight(weight):
    # The plot function passes floats in [0, 1]: no type test needed.
    if type(weight) is float and 0.0 <= weight <= 1.0:
        return weight
    if isinstance(weight, (bool, np.bool_)) or not isinstance(
        weight, numbers.Real
    ):
        raise TypeError(
            f"`weight` must be a real number, got {_describe(weight)}"
        )
    weight = float(weight)
    if not math.isfinite(weight) or weight < 0:
        raise ValueError(
            f"`weight` must be finite and non-negative, got {weight!r}"
        )
    return weight


def _as_array(obj, name):
    """``obj`` as an array of at most one dimension, or a clear error."""
    obj = _missing_marked(obj)
    if isinstance(obj, np.ndarray) or hasattr(obj, "__array__"):
        arr = np.asarray(obj)
    elif isinstance(obj, Sequence) and not isinstance(obj, (str, bytes)):
        # Python's own element types decide text or numbers: letting numpy
        # guess would turn [1, "a"] into the strings "1" and "a".
        try:
            arr = np.array(obj, dtype=object)
        except ValueError:
            raise ValueError(
                f"`{name}` must be one-dimensional, got nested sequences"
            ) from None
    else:
        scalar = isinstance(obj, (numbers.Number, str, bytes, np.generic))
        kind = "a scalar " if scalar else ""
        raise TypeError(
            f"`{name}` must be a one-dimensional sequence or array, got "
            f"{kind}{_describe(obj)}"
        )
    if arr.ndim == 0:
        raise TypeError(
            f"`{name}` must be a one-dimensional sequence or array, got a "
            f"scalar {_describe(obj)}"
        )
    if arr.ndim > 1:
        raise ValueError(
            f"`{name}` must be one-dimensional, got shape {arr.shape}; "
            "ravel a single row or column first"
        )
    return arr


def _missing_marked(obj):
    """``obj`` with masked entries and pandas' NA turned into NaN or None.

    numpy would read a masked array's hidden values as data, and a pandas
    nullable integer as float (its classes named "1.0").
    """
    if isinstance(obj, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(obj)
        data = np.asarray(obj.data)
        if not mask.any():
            return data
        if data.dtype.kind == "f":
            marked = data.copy()
            marked[mask] = np.nan
        else:
            marked = data.astype(object)
            marked[mask] = None
        return marked
    dtype = getattr(obj, "dtype", None)
    # pandas' own dtypes (nullable numbers, "string", categories) have a
    # missing-value marker; numpy's have none.
    if hasattr(dtype, "na_value") and hasattr(obj, "to_numpy"):
        return obj.to_numpy(dtype=object, na_value=None)
    return obj


def _as_variable(obj, name):
    """Data-like input as (float64 or str array, missing mask or None,
    ``(min, max)`` when all of it is known to be finite, else None)."""
    arr = _as_array(obj, name)
    kind = arr.dtype.kind
    if kind == "O":
        arr, missing = _from_objects(arr, name, labels=False)
        kind = arr.dtype.kind
    elif kind == "U":
        missing = None
    elif kind in "biuf":
        # float64 input is used as it is (nothing downstream writes to it);
        # one pass finds the extremes or rules out NaN and infinities, with
        # no temporary array.
        arr = arr.astype(np.float64, copy=False)
        extent = _finite_extent(arr) if len(arr) else None
        if extent is not None:
            return arr, None, extent
        missing = np.isnan(arr)
    else:
        raise TypeError(
            f"`{name}` must hold numbers or str, got dtype {arr.dtype}"
            + ("; decode bytes to str first" if kind == "S" else "")
        )
    if kind == "f":
        infinite = np.isinf(arr)
        if infinite.any():
            raise ValueError(
                f"`{name}` must not contain infinite values, found one at "
                f"position {int(np.argmax(infinite))}"
            )
    return arr, missing, None


def _finite_extent(arr):
    """``(min, max)`` of a non-empty float64 vector, or None if it holds NaN
    or an infinity."""
    if arr.flags.c_contiguous:
        return _kde.finite_extent(arr)
    # A finite sum rules out NaN and infinities without a temporary array;
    # only a sum that overflows needs the closer look.
    with np.errstate(over="ignore"):
        total = np.add.reduce(arr)
    if not np.isfinite(total) and not np.isfinite(arr).all():
        return None
    return float(arr.min()), float(arr.max())


def _as_labels(obj, name="label", any_sortable=True):
    """Labels as (array keeping its dtype, missing mask or None).

    kdeplot's labels (``any_sortable``) may have any dtype numpy sorts,
    datetimes among them (NaT missing); ``lumivex.kde``'s hue holds text or
    numbers only.
    """
    arr = _as_array(obj, name)
    kind = arr.dtype.kind
    if kind == "O":
        return _from_objects(arr, name, labels=True)
    if kind == "f":
        return arr, np.isnan(arr)
    if not any_sortable:
        if kind not in "biuU":
            raise TypeError(
                f"`{name}` must hold str or numbers, got dtype {arr.dtype}"
            )
        return arr, None
    if kind in "mM":
        return arr, np.isnat(arr)
    if kind in "V":
        raise TypeError(
            f"`{name}` must hold sortable values, got dtype {arr.dtype}"
        )
    return arr, None


def _from_objects(arr, name, labels):
    """Convert an object array to numbers or text, noting missing entries.

    Numbers become float64 (labels: the dtype numpy infers from the Python
    values); text becomes a str array. Missing entries are filled with a
    present value so that they never influence the dtype.
    """
    missing = np.fromiter(map(_is_missing, arr), dtype=bool, count=len(arr))
    present = arr[~missing]
    types = set(map(type, present))
    if any(issubclass(t, Decimal) for t in types):
        missing |= np.fromiter(
            map(_is_decimal_nan, arr), dtype=bool, count=len(arr)
        )
        present = arr[~missing]
        types = set(map(type, present))
    if not present.size:
        return np.full(len(arr), np.nan), missing
    text = {t for t in types if issubclass(t, str)}
    other = types - text
    if text and other:
        position = _first(arr, missing, lambda v: not isinstance(v, str))
        raise TypeError(
            f"`{name}` mixes text and numbers: position "
            f"{_first(arr, missing, lambda v: isinstance(v, str))} holds str, "
            f"position {position} holds {type(arr[position]).__name__}; "
            "convert it to one type"
        )
    for t in other:
        if not issubclass(t, _REAL_TYPES):
            position = _first(arr, missing, lambda v: type(v) is t)
            if issubclass(t, (Sequence, np.ndarray)) and not issubclass(
                t, bytes
            ):
                raise ValueError(
                    f"`{name}` must be one-dimensional, got a nested "
                    f"{t.__name__} at position {position}"
                )
            hint = ""
            if issubclass(t, bytes):
                hint = "; decode bytes to str first"
            raise TypeError(
                f"`{name}` must hold numbers or str, got {t.__name__} at "
                f"position {position}{hint}"
            )
    filled = arr.copy()
    filled[missing] = present[0]
    if text:
        return filled.astype(str), missing
    if labels:
        return np.array(filled.tolist()), missing
    try:
        numbers_ = filled.astype(np.float64)
    except OverflowError:
        position = _first(arr, missing, _beyond_float)
        raise ValueError(
            f"`{name}` holds a number too large for float64 at position "
            f"{position}"
        ) from None
    # Other numbers whose float value is NaN are missing too. Missing entries
    # go back to NaN, so that positions reported later are those of the
    # caller's data.
    missing |= np.isnan(numbers_)
    numbers_[missing] = np.nan
    return numbers_, missing


def _beyond_float(value):
    try:
        float(value)
    except OverflowError:
        return True
    return False


def _is_missing(value):
    return (
        value is None
        or (isinstance(value, (float, np.floating)) and value != value)
        or _is_pandas_na(value)
    )


def _is_pandas_na(value):
    # pandas.NA and pandas.NaT, recognised without importing pandas.
    kind = type(value)
    return kind.__name__ in ("NAType", "NaTType") and (
        kind.__module__.startswith("pandas")
    )


def _is_decimal_nan(value):
    # A signalling Decimal NaN raises when compared, so ask it instead.
    return isinstance(value, Decimal) and value.is_nan()


def _first(arr, missing, predicate):
    return next(
        i for i, v in enumerate(arr) if not missing[i] and predicate(v)
    )


def _check_length(arr, name, expected):
    if len(arr) != expected:
        raise ValueError(
            f"`{name}` has {len(arr)} entries but `x` has {expected}; they "
            "must match one to one"
        )


def _describe(obj):
    """Name the type of `obj` for an error message ("None" for None)."""
    return "None" if obj is None else type(obj).__name__
