#!/usr/bin/env python3
"""PNG images: lumivex against seaborn + matplotlib's savefig, side by side.

Both sides draw the same data (normal values, 1 to 10 classes) as filled
density curves into a PNG of the same pixel size (800 x 480 CSS pixels at
scale 2, 1600 x 960 pixels; matplotlib at figsize 8 x 4.8 and dpi 200):

- lumivex:  ``kdeplot(x, label=...)`` then ``Figure.to_png()``;
- seaborn:  ``seaborn.kdeplot(x=..., hue=..., fill=True)`` then
  ``Figure.savefig(BytesIO, format="png")``.

Each figure is the median over repeats whose calls alternate between the two
sides, of the whole call (curves and image) and of the image alone
(``to_png`` against ``savefig`` of the drawn axes). Goal: ``to_png`` takes at
most what seaborn + ``savefig`` take for the same picture (the ratio marked
"goal"); the other two ratios are beside it. Needs the peers' venv
(requirements/bench.txt) with the image extra.

Usage: python bench/png.py [--sizes 1e3,1e4,1e5,1e6] [--classes 1,5,10]
       [--repeats N]
"""

import argparse
import io
import platform
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

SEED = 20240601
GOAL = 1.0
WIDTH, HEIGHT, SCALE = 800, 480, 2


def data(n, classes):
    rng = np.random.default_rng(SEED)
    x = rng.normal(size=n)
    labels = None
    if classes > 1:
        labels = np.array([f"class {i}" for i in range(classes)])[
            rng.integers(0, classes, n)
        ]
        x = x + (labels == "class 0")
    return x, labels


def lumivex_side(x, labels):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        from lumivex.plot.plots.densityplot import kdeplot

    start = time.perf_counter()
    fig = kdeplot(x) if labels is None else kdeplot(x, label=labels)
    drawn = time.perf_counter()
    png = fig.to_png(width=WIDTH, height=HEIGHT, scale=SCALE)
    end = time.perf_counter()
    return end - start, end - drawn, png


def seaborn_side(x, labels):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import seaborn as sns

    start = time.perf_counter()
    figure, axes = plt.subplots(figsize=(WIDTH / 100, HEIGHT / 100))
    sns.kdeplot(x=x, hue=labels, fill=True, ax=axes)
    drawn = time.perf_counter()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=100 * SCALE)
    end = time.perf_counter()
    plt.close(figure)
    return end - start, end - drawn, buffer.getvalue()


def png_size(data):
    return tuple(int.from_bytes(data[i : i + 4], "big") for i in (16, 20))


def measure(n, classes, repeats):
    x, labels = data(n, classes)
    lumivex_side(x, labels)  # warm: the engine, fonts, imports
    seaborn_side(x, labels)
    times = {"lumivex": [], "seaborn": []}
    for _ in range(repeats):
        for name, side in (("lumivex", lumivex_side), ("seaborn", seaborn_side)):
            whole, image, png = side(x, labels)
            times[name].append((whole, image))
    sizes = {png_size(lumivex_side(x, labels)[2]), png_size(seaborn_side(x, labels)[2])}
    medians = {
        name: tuple(statistics.median(t[k] for t in runs) for k in (0, 1))
        for name, runs in times.items()
    }
    return medians, sizes


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e3,1e4,1e5,1e6")
    parser.add_argument("--classes", default="1,5,10")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args(argv)
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    counts = [int(c) for c in args.classes.split(",")]
    import matplotlib
    import seaborn

    print(
        f"PNG {WIDTH * SCALE} x {HEIGHT * SCALE} px; Python {platform.python_version()}, "
        f"seaborn {seaborn.__version__}, matplotlib {matplotlib.__version__}; "
        f"medians of {args.repeats}; goal: lumivex / seaborn <= {GOAL}\n"
    )
    print(
        "| n | classes | kdeplot + to_png (s) | to_png (s) | seaborn + savefig (s) | "
        "savefig (s) | to_png / seaborn + savefig (goal) | whole / whole | "
        "to_png / savefig |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    worst = 0.0
    for n in sizes:
        for classes in counts:
            medians, pixels = measure(n, classes, args.repeats)
            (lw, li), (sw, si) = medians["lumivex"], medians["seaborn"]
            assert len(pixels) == 1, f"the images differ in size: {pixels}"
            worst = max(worst, li / sw)
            print(
                f"| {n:.0e} | {classes} | {lw:.3f} | {li:.3f} | {sw:.3f} | {si:.3f} | "
                f"{li / sw:.2f} | {lw / sw:.2f} | {li / si:.2f} |",
                flush=True,
            )
    print(f"\nworst ratio {worst:.2f}: goal {'met' if worst <= GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
