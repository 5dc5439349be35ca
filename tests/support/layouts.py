"""The table of chart layouts that must not collide, and the collision check.

The same table is drawn by Chromium (boxes measured on the live chart) and as
SVG (boxes parsed from the image); both are checked by `collisions`.
"""

import itertools
import re
import xml.etree.ElementTree as ET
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


# --------------------------------------------------------------------------
# Boxes of an SVG image, parsed from its elements

SVG = "{http://www.w3.org/2000/svg}"
_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_COMMAND = re.compile(r"[MmLlHhVvCcSsQqTtAaZz]|" + _NUMBER.pattern)
_ARGUMENTS = {"M": 2, "L": 2, "T": 2, "H": 1, "V": 1, "C": 6, "S": 4, "Q": 4, "A": 7, "Z": 0}


def path_points(d):
    """The end and control points of a path (a superset of its extent)."""
    tokens = _COMMAND.findall(d)
    points, x, y, start, i, command = [], 0.0, 0.0, (0.0, 0.0), 0, "M"
    while i < len(tokens):
        if tokens[i].isalpha():
            command, i = tokens[i], i + 1
            if command in "Zz":
                x, y = start
                continue
        count = _ARGUMENTS[command.upper()]
        args = [float(t) for t in tokens[i : i + count]]
        i += count
        relative = command.islower()
        upper = command.upper()
        if upper == "H":
            x = args[0] + (x if relative else 0)
        elif upper == "V":
            y = args[0] + (y if relative else 0)
        elif upper == "A":
            rx, ry = abs(args[0]), abs(args[1])
            end = (args[5] + x, args[6] + y) if relative else (args[5], args[6])
            # An arc stays within its radii of both ends.
            for px, py in ((x, y), end):
                points += [(px - rx, py - ry), (px + rx, py + ry)]
            x, y = end
        else:
            pairs = [(args[k], args[k + 1]) for k in range(0, count, 2)]
            if relative:
                pairs = [(px + x, py + y) for px, py in pairs]
            points += pairs[:-1]
            x, y = pairs[-1]
        if upper == "M":
            start = (x, y)
            command = "l" if relative else "L"
        points.append((x, y))
    return points


def _transform(text):
    """The affine matrix (a, b, c, d, e, f) of a transform attribute."""
    if not text:
        return (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)
    kind, numbers = text.split("(", 1)
    values = [float(v) for v in _NUMBER.findall(numbers)]
    if kind.strip() == "translate":
        return (1.0, 0.0, 0.0, 1.0, values[0], values[1] if len(values) > 1 else 0.0)
    if kind.strip() == "matrix":
        return tuple(values)
    raise ValueError(f"unexpected transform {text!r}")


def _extent(points, matrix):
    a, b, c, d, e, f = matrix
    moved = [(a * x + c * y + e, b * x + d * y + f) for x, y in points]
    xs, ys = zip(*moved)
    return [min(xs), min(ys), max(xs), max(ys)]


def _text_box(element, widths):
    style = dict(
        part.split(":", 1) for part in element.get("style", "").split(";") if ":" in part
    )
    # The size and weight from font-size and font-weight, or the font
    # shorthand ("normal bold 12px sans-serif").
    shorthand = style.get("font", "")
    size = float(
        re.search(r"([\d.]+)px", style.get("font-size", "") or shorthand).group(1)
    )
    bold = "bold" in style.get("font-weight", "") + shorthand
    table = widths["bold"] if bold else widths["regular"]
    text = element.text or ""
    width = size * sum(table.get(ord(ch), table["fallback"]) for ch in text)
    x, y = float(element.get("x", 0)), float(element.get("y", 0))
    anchor = element.get("text-anchor", "start")
    left = x - {"start": 0, "middle": width / 2, "end": width}[anchor]
    if element.get("dominant-baseline") == "central":
        top = y - size / 2
    else:
        top = y - 0.8 * size
    corners = [(left, top), (left + width, top + size)]
    return _extent(corners, _transform(element.get("transform")))


def _cut(box, clip):
    if clip is None:
        return box
    cut = [max(box[0], clip[0]), max(box[1], clip[1]), min(box[2], clip[2]),
           min(box[3], clip[3])]
    return cut if cut[0] < cut[2] and cut[1] < cut[3] else None


def _shown_as(text, names):
    """Which of ``names`` (key to full text) a drawn text is, cut or whole."""
    for key, full in names:
        if text == full or (text.endswith("...") and full.startswith(text[:-3])):
            return key
    return None


def svg_boxes(svg, texts, widths):
    """Return the boxes of an SVG image by the parts they belong to.

    ``texts`` lists (part, full text) for the texts of the title, legend
    heading, legend names and axis names; other texts are tick labels of the
    plot. Paths placed by a transform are legend symbols; other paths
    (axes, grid lines, curves) are the plot. Drawing cut by a clip path counts
    only within it; invisible hit areas are left out.
    """
    root = ET.fromstring(svg)
    clips = {}
    for clip in root.iter(SVG + "clipPath"):
        shape = next(iter(clip))
        clips[clip.get("id")] = _extent(
            path_points(shape.get("d")), _transform(shape.get("transform"))
        )
    boxes = {}

    def add(part, box):
        if box is None:
            return
        have = boxes.get(part)
        boxes[part] = box if have is None else [
            min(have[0], box[0]), min(have[1], box[1]),
            max(have[2], box[2]), max(have[3], box[3]),
        ]

    def walk(node, clip):
        for child in node:
            tag = child.tag[len(SVG):]
            if tag in ("defs", "clipPath", "style"):
                continue
            if tag == "g":
                found = re.match(r"url\(#(.+)\)", child.get("clip-path", ""))
                walk(child, clips[found.group(1)] if found else clip)
            elif tag == "text":
                text = child.text or ""
                part = _shown_as(text, texts)
                if part is None:
                    part = "legend" if re.fullmatch(r"\d+/\d+", text) else "plot"
                add(part, _cut(_text_box(child, widths), clip))
            elif tag == "path":
                hit_area = child.get("fill") == "none" and not child.get("stroke")
                blank = child.get("fill-opacity") == "0" and child.get("stroke-width") == "0"
                if hit_area or blank:
                    continue
                part = "legend" if child.get("transform") else "plot"
                box = _extent(path_points(child.get("d")), _transform(child.get("transform")))
                add(part, _cut(box, clip))

    walk(root, None)
    return boxes


def layout_texts(layout):
    """(part, full text) of the texts an image of ``layout`` names."""
    settings = layout_settings(layout)
    texts = [("xname", settings["xlabel"]), ("yname", "density")]
    if "title" in settings:
        texts.append(("title", settings["title"]))
    if "legend_title" in settings:
        texts.append(("legend-title", settings["legend_title"]))
    texts += [("legend", name) for name in class_names(layout[2])]
    return texts
