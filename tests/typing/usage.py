"""Typed code that uses the package as its users do.

The type checker runs over this file with every call required to reach typed
code, and ``assert_type`` pins what each call returns; tests/test_typing.py
also runs it. ``rejected_calls`` is never run: each of its lines is a mistake
the types must refuse, and an ignore comment that no longer suppresses an
error fails the check.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import lumivex
from lumivex.cli import main
from lumivex.plot.plots.densityplot import kdeplot
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries
from lumivex.utils import calculate_density_curve, check_input


def plot_by_class(out_dir: Path) -> Path:
    """The README's example: one curve per class, saved as chart options."""
    values = np.random.default_rng(0).normal(size=500)
    labels = np.where(values > 0.5, "high", "low")
    fig = kdeplot(values, label=labels, fill_area=False)
    assert_type(fig, Figure)
    assert_type(fig.to_json(indent=2), str)
    assert_type(len(fig), int)
    return assert_type(fig.save(out_dir / "density.json", title="classes"), Path)


def plot_from_the_package_root(color: Optional[str]) -> Figure:
    """``lumivex.kdeplot`` is the same function, loaded on first use."""
    return assert_type(lumivex.kdeplot([1.0, 2.5, 4.0], color=color), Figure)


def build_by_hand() -> Figure:
    """The steps of a plot, from the checked input to a figure."""
    data, y, labels = check_input([[1.0, 2.0, 4.0, 4.5], None, None])
    assert_type(data, NDArray[Any])
    assert_type(labels, Optional[NDArray[Any]])
    curve, (low, high) = calculate_density_curve(data, "value", weight=0.5)
    assert_type(low, float)
    series = LineSeries(data=curve, name_="sample", color="#0072B2", xlim=(low, high))
    assert_type(series.to_dict(), dict[str, Any])
    figure = Figure().add([series])
    assert_type(figure.series, tuple[LineSeries, ...])
    return figure


def estimate_with_options(values: list[float], classes: list[str]) -> Figure:
    """``lumivex.kde`` with the estimate's keywords."""
    figure = lumivex.kde(
        x=np.asarray(values), hue=classes, bw_method="silverman", bw_adjust=0.8,
        clip=(0.0, None), gridsize=64, multiple="stack", palette={"a": "#0072B2", "b": "red"},
    )
    assert_type(figure.labels, dict[str, str])
    return assert_type(figure, Figure)


def run_command_line(out: Path) -> int:
    """The command line's entry point, called as a function."""
    return assert_type(main(["demo", "--output", str(out)]), int)


def rejected_calls(fig: Figure, series: LineSeries) -> None:
    """Mistakes the types refuse; the binding or the class refuses them at run time."""
    kdeplot([1.0, 2.0], color=5)  # type: ignore[arg-type]
    kdeplot([1.0, 2.0], colour="red")  # type: ignore[call-arg]
    kdeplot()  # type: ignore[call-arg]
    kdeplot([1.0, 2.0]).add(fig)  # type: ignore[arg-type]
    calculate_density_curve([1.0, 2.0], "values")  # type: ignore[arg-type]
    LineSeries([[0.0, 1.0]], "a")  # type: ignore[misc]
    LineSeries(data=[[0.0, 1.0]], name_="a", xlim=(0.0,))  # type: ignore[arg-type]
    fig.add([series, "b"])  # type: ignore[list-item]
    fig.save(series, title="t")  # type: ignore[arg-type]
    main(["demo"], "lumivex", "-o")  # type: ignore[call-arg]
    lumivex.kde(x=[1.0, 2.0], multiple="dodge")  # type: ignore[arg-type]
    lumivex.kde([1.0, 2.0], [3.0])  # type: ignore[misc]
    lumivex.kde(x=[1.0, 2.0], gridsize="many")  # type: ignore[arg-type]
