"""Data in: the variables of a density plot from frames, Series or arrays.

Frames and Series of any library narwhals knows (pandas, polars, pyarrow,
...) go through narwhals, imported only when such an object arrives; numpy
arrays and Python sequences never need it. Nothing here imports pandas,
polars or pyarrow itself.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

from .utils import _as_labels, _as_variable, _describe

INSTALL_HINT = "pip install 'lumivex[frames]'"

# Inputs read with numpy alone; anything else is a frame library's object.
_NUMPY_INPUTS = (np.ndarray, list, tuple, range)


@dataclass(frozen=True)
class Variable:
    """One variable's values, as numpy, before missing rows are dropped."""

    values: NDArray[Any]
    missing: Optional[NDArray[np.bool_]]
    name: Optional[str]
    # The order of a categorical's categories, where the data say one.
    levels: Optional[list[Any]] = None


@dataclass(frozen=True)
class Sample:
    """The observations of a plot, aligned, with missing rows dropped.

    ``x`` is float64 or str; ``hue`` keeps its values' dtype; ``weights`` is
    float64. ``hue_categories`` is a categorical's order of its classes.
    """

    x: NDArray[Any]
    hue: Optional[NDArray[Any]]
    weights: Optional[NDArray[np.float64]]
    x_name: Optional[str]
    hue_name: Optional[str]
    hue_categories: Optional[list[Any]]


def gather(data: Any, x: Any, hue: Any, weights: Any) -> Sample:
    """Read x, hue and weights (columns of ``data`` or vectors)."""
    columns = _columns_of(data)
    if x is None:
        raise TypeError("`x` is required: a column name of `data` or a vector")
    variables = {
        role: _variable(columns, given, role)
        for role, given in (("x", x), ("hue", hue), ("weights", weights))
        if given is not None
    }
    _check_lengths(variables)
    if "weights" in variables:
        variables["weights"] = _as_weights(variables["weights"])
    keep = _present(variables)
    picked = {
        role: variable.values if keep is None else variable.values[keep]
        for role, variable in variables.items()
    }
    if len(picked["x"]) == 0:
        raise ValueError(
            "`x` has no observations"
            + ("" if keep is None else " left after dropping missing values")
        )
    hue_var = variables.get("hue")
    return Sample(
        x=picked["x"],
        hue=picked.get("hue"),
        weights=picked.get("weights"),
        x_name=variables["x"].name,
        hue_name=None if hue_var is None else hue_var.name,
        hue_categories=None if hue_var is None else hue_var.levels,
    )


# ---------------------------------------------------------------------------
# Frames and columns


class _Frame:
    """Named columns: a narwhals frame, or a mapping of vectors."""

    def __init__(self, names: list[str], get: Any) -> None:
        self.names = names
        self.get = get


def _columns_of(data):
    if data is None:
        return None
    if isinstance(data, Mapping):
        return _Frame([str(k) for k in data], data.__getitem__)
    if isinstance(data, _NUMPY_INPUTS) or isinstance(data, str):
        raise TypeError(
            "`data` must be a data frame (or a mapping of names to "
            f"vectors), got {_describe(data)}; pass vectors as `x`, `hue` "
            "and `weights` instead"
        )
    nw = narwhals()
    try:
        frame = nw.from_native(data, eager_only=True)
    except TypeError:
        raise TypeError(
            "`data` must be a data frame of a library narwhals supports "
            f"(pandas, polars, pyarrow, ...), got {_describe(data)}"
        ) from None
    if not isinstance(frame, nw.DataFrame):
        raise TypeError(
            f"`data` must be a data frame, got a series ({_describe(data)}); "
            "pass it as `x`"
        )
    return _Frame([str(c) for c in frame.columns], frame.get_column)


def narwhals() -> Any:
    """The narwhals module, or an ImportError saying how to install it."""
    try:
        import narwhals.stable.v2 as nw
    except ImportError:
        raise ImportError(
            "data frames and Series need narwhals 2 or newer: " + INSTALL_HINT
        ) from None
    return nw


def _variable(columns, given, role):
    if isinstance(given, str):
        if columns is None:
            raise TypeError(
                f"`{role}` is the str {given!r}, which names a column, but "
                "no `data` was given"
            )
        if given not in columns.names:
            listed = ", ".join(repr(c) for c in columns.names)
            raise ValueError(
                f"`{role}` names no column of `data`: {given!r}; its columns "
                f"are: {listed}"
            )
        vector = columns.get(given)
        variable = _vector(vector, role)
        return Variable(variable.values, variable.missing, given,
                        variable.levels)
    return _vector(given, role)


def _vector(obj, role):
    if isinstance(obj, _NUMPY_INPUTS):
        return _numpy_vector(obj, role)
    return _series_vector(obj, role)


def _numpy_vector(obj, role):
    mask = None
    if isinstance(obj, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(obj)
        if mask.ndim == 1 and mask.any():
            present = obj.compressed()
            obj = obj.filled(present[0] if len(present) else 0)
        else:
            obj, mask = np.ma.getdata(obj), None
    if role == "hue":
        values, missing = _as_labels(obj, "hue", any_sortable=False)
    else:
        values, missing, _ = _as_variable(obj, role)
    if mask is not None:
        missing = mask if missing is None else missing | mask
    return Variable(values, missing, None)


def _series_vector(obj, role):
    nw = narwhals()
    obj = _chunked(obj)
    try:
        series = nw.from_native(obj, series_only=True)
    except TypeError:
        raise TypeError(
            f"`{role}` must be a vector (numpy array, list, or a Series of "
            f"a library narwhals supports), got {_describe(obj)}"
        ) from None
    name = series.name if isinstance(series.name, str) and series.name \
        else None
    missing = series.is_null().to_numpy().astype(bool)
    dtype = series.dtype
    if role == "hue" and (dtype.is_integer() or dtype == nw.Boolean):
        # Classes keep their type: 3 is named "3", not "3.0".
        kind = bool if dtype == nw.Boolean else np.int64
        filled = series.fill_null(kind(0)).to_numpy()
        return Variable(np.asarray(filled).astype(kind), missing, name)
    if dtype.is_numeric() or dtype == nw.Boolean:
        values = series.cast(nw.Float64).to_numpy()
        values = np.asarray(values, dtype=np.float64)
        missing = missing | np.isnan(values)
        return Variable(_finite(values, missing, role), missing, name)
    if dtype in (nw.String, nw.Categorical, nw.Enum):
        levels = None
        if dtype in (nw.Categorical, nw.Enum):
            levels = series.cat.get_categories().to_list()
        text = series.cast(nw.String).fill_null("").to_numpy()
        return Variable(np.asarray(text).astype(str), missing, name, levels)
    raise TypeError(
        f"`{role}` must hold numbers or text, got a column of type {dtype}"
    )


def _chunked(obj):
    """Arrays narwhals takes only as Series: a pyarrow Array as a chunked
    array, a pandas array (``pd.array``) as a Series. Their library is
    loaded already, as the object comes from it."""
    module = type(obj).__module__ or ""
    if module.startswith("pyarrow."):
        import pyarrow

        if isinstance(obj, pyarrow.Array):
            return pyarrow.chunked_array([obj])
    elif module.startswith("pandas."):
        import pandas

        if isinstance(obj, pandas.api.extensions.ExtensionArray):
            return pandas.Series(obj)
    return obj


def _finite(values, missing, role):
    infinite = np.isinf(values) & ~missing
    if infinite.any():
        raise ValueError(
            f"`{role}` must not contain infinite values, found one at "
            f"position {int(np.argmax(infinite))}"
        )
    return values


# ---------------------------------------------------------------------------
# Rows


def _check_lengths(variables):
    expected = len(variables["x"].values)
    for role, variable in variables.items():
        if len(variable.values) != expected:
            raise ValueError(
                f"`{role}` has {len(variable.values)} entries but `x` has "
                f"{expected}; they must match one to one"
            )


def _as_weights(variable):
    values = variable.values
    if values.dtype.kind != "f":
        raise TypeError("`weights` must hold numbers, got text")
    if variable.missing is None:
        if len(values) == 0 or values.min() >= 0:
            return variable
        present = values
    else:
        present = np.where(variable.missing, 0.0, values)
    negative = present < 0
    if negative.any():
        position = int(np.argmax(negative))
        raise ValueError(
            "`weights` must be non-negative, got "
            f"{float(values[position])!r} at position {position}"
        )
    return variable


def _present(variables):
    """Rows where no variable is missing (None: every row)."""
    missing = None
    for variable in variables.values():
        if variable.missing is not None and variable.missing.any():
            missing = variable.missing if missing is None else (
                missing | variable.missing
            )
    return None if missing is None else ~missing


def classes_of(
    hue: NDArray[Any], categories: Optional[list[Any]]
) -> tuple[list[Any], NDArray[np.integer[Any]]]:
    """The classes in the order a plot lists them by default, and each
    row's position among them.

    A categorical's own order; numbers sorted; text in order of first
    appearance (as seaborn orders them). Small integers are counted in one
    pass; anything else is sorted once.
    """
    found, inverse, first = _unique(hue)
    if categories is not None:
        rank = {level: i for i, level in enumerate(found.tolist())}
        order = [rank[c] for c in categories if c in rank]
    elif hue.dtype.kind in "biuf":
        return found.tolist(), inverse
    else:
        order = np.argsort(first, kind="stable").tolist()
    position = np.empty(len(found), np.intp)
    position[order] = np.arange(len(order))
    return found[order].tolist(), position[inverse]


def _code_type(count):
    return np.int8 if count < 2**7 else np.int32


def _unique(hue):
    """Sorted distinct values, each row's index among them, and each
    value's first row."""
    dtype = hue.dtype
    if hue.dtype.kind == "b":
        hue = hue.view(np.uint8)
    if hue.dtype.kind in "iu" and len(hue):
        low, high = int(hue.min()), int(hue.max())
        if high - low <= max(len(hue), 1 << 16):
            offset = hue if low == 0 else hue.astype(np.intp) - low
            counts = np.bincount(offset, minlength=high - low + 1)
            present = np.flatnonzero(counts)
            found = (present + low).astype(dtype)
            if low == 0 and len(present) == len(counts) and \
                    hue.dtype.kind == "i":
                # Already class numbers 0..k-1 (a reader's codes): as they are.
                return found, hue, None
            index = np.full(len(counts), -1, _code_type(len(present)))
            index[present] = np.arange(len(present))
            return found, index[offset], None
    found, first, inverse = np.unique(
        hue, return_index=True, return_inverse=True
    )
    return found, inverse.reshape(-1), first
