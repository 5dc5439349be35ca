"""The table of chart layouts that must not collide, and the collision check.

The same table is drawn by Chromium (boxes measured on the live chart) and as
SVG (boxes parsed from the image); both are checked by `collisions`.
"""

import itertools
from pathlib import Path

import numpy as np

from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries

SIZES = ((420, 300), (800, 480), (1920, 1080))
CLASS_COUNTS = (1, 8, 30)
LONGEST_NAME = 80

# (width, height, classes, title, legend place or None for the default)
LAYOUTS = [
    (width, height, classes, title, None)
    for (width, height), classes, title in itertools.product(
        SIZES, CLASS_COUNTS, (False, True)
    )
] + [
    (420, 300, 30, True, place) for place in ("top", "bottom", "none")
] + [(1920, 1080, 8, True, "top")]

# Measures a live chart's boxes (the union of what each part draws, cut to
# its clip), as BOX_NAMES to [left, top, right, bottom].
BOXES_SCRIPT = (Path(__file__).parent / "layout_boxes.js").read_text()

# Charts that fill their window, shown in frames of these sizes: laid out for
# the width they get.
WINDOW_FILLING = [(w, h, 30, True, None) for w, h in SIZES]

# The boxes that must keep apart; "plot" is the grid with its ticks, tick
# labels and curves.
BOX_NAMES = (
    "title", "legend-title", "legend", "toolbox", "xname", "yname", "plot",
)


def layout_id(layout):
    width, height, classes, title, place = layout
    return (
        f"{width}x{height}-{classes}-{'title' if title else 'untitled'}"
        f"{'-' + place if place else ''}"
    )


def class_names(classes):
    """Short names for a few classes; long ones, up to 80 characters, for
    many."""
    if classes == 1:
        return ["density"]
    if classes <= 8:
        return [f"class {i}" for i in range(classes)]
    return [
        (f"class {i} " + "with a long descriptive name " * 3)[
            : 20 + (LONGEST_NAME - 20) * i // (classes - 1)
        ].rstrip()
        for i in range(classes)
    ]


def layout_figure(classes):
    """A figure of ``classes`` bumps spread over one x range."""
    xs = np.linspace(-4.0, 4.0 + classes / 10, 200)
    series = []
    for i, name in enumerate(class_names(classes)):
        ys = np.exp(-0.5 * (xs - i / 10) ** 2) / np.sqrt(2 * np.pi) / classes
        series.append(LineSeries(
            data=np.column_stack([xs, ys]), name_=name,
            areaStyle={"opacity": 0.8} if classes < 30 else None,
            xlim=(float(xs[0]), float(xs[-1])),
        ))
    return Figure().add(series)


def layout_settings(layout):
    width, height, classes, title, place = layout
    settings = {"width": width, "height": height, "xlabel": "value (units)"}
    if title:
        settings["title"] = "Density of the value by class, " * 3
    if classes > 1:
        settings["legend_title"] = "class of the observation"
    if place:
        settings["legend"] = place
    return settings


def collisions(boxes, width, height, slack=0.5):
    """Return the pairs of boxes that overlap, and boxes outside the chart.

    ``boxes`` maps names to ``[left, top, right, bottom]``; boxes closer than
    ``slack`` pixels to touching count as apart.
    """
    found = []
    for name, (left, top, right, bottom) in boxes.items():
        if (
            left < -slack or top < -slack
            or right > width + slack or bottom > height + slack
        ):
            found.append((name, "outside", [left, top, right, bottom]))
    for (a, first), (b, second) in itertools.combinations(boxes.items(), 2):
        overlap_x = min(first[2], second[2]) - max(first[0], second[0])
        overlap_y = min(first[3], second[3]) - max(first[1], second[1])
        if overlap_x > slack and overlap_y > slack:
            found.append((a, b, first, second))
    return found
