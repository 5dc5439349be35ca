"""Render the gallery: charts drawn by the package's own image output.

    python tools/gallery.py [OUT_DIR] [--large N] [--scale S]

Writes into OUT_DIR (default docs/gallery/): the iris demo, a two-class CSV
plotted through the command line with its labels, a category (text) chart and
a large sample with the time kdeplot took, each as PNG; the CSV; and a
README.md that shows the images with captions. The data are made here with
fixed seeds, so only the timing differs between runs. Needs the image support
(``pip install lumivex[image]``) and pyarrow for the command line's reader
(``pip install lumivex[cli]``).
"""

import argparse
import csv
import statistics
import struct
import sys
import tempfile
import time
import warnings
import zlib
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
# The package from this source tree, where tools/build.py puts the extension.
sys.path.insert(0, str(ROOT))

from lumivex import cli  # noqa: E402
from lumivex.plot import image, page  # noqa: E402

LARGE_SAMPLE = 10**6
GRADES = ("A", "B", "C", "D", "F")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _kdeplot():
    with warnings.catch_warnings():
        # scipy's namespace deprecation, news for developers only.
        warnings.simplefilter("ignore", DeprecationWarning)
        from lumivex.plot.plots.densityplot import kdeplot
    return kdeplot


def iris(workdir):
    """The shipped demo: iris petal length by species."""
    svg = cli.demo(workdir / "iris.svg").read_text(encoding="utf-8")
    return svg, (
        "The demo, `python -m lumivex demo -o iris.png`: petal length of the "
        "iris sample shipped with the package, one curve per species, each "
        "weighted by its share."
    )


def two_classes(workdir, out_dir):
    """A two-class CSV, kept beside the images, plotted by the command line."""
    rng = np.random.default_rng(16)
    times = {
        "control": rng.lognormal(np.log(420), 0.25, 600),
        "caffeine": rng.lognormal(np.log(360), 0.2, 400),
    }
    table = out_dir / "reaction_times.csv"
    with table.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["reaction_ms", "group"])
        for group, values in times.items():
            writer.writerows((round(v, 1), group) for v in values)
    written = cli.kde(
        table,
        "reaction_ms",
        label="group",
        output=workdir / "two_classes.svg",
        title="Reaction time by group",
        xlabel="reaction time (ms)",
        ylabel="density per ms",
        legend_title="group",
    )
    svg = written.read_text(encoding="utf-8")
    return svg, (
        "A CSV of two classes (600 and 400 rows, [reaction_times.csv]"
        "(reaction_times.csv)) through the command line, with its labels: "
        "`lumivex kde reaction_times.csv --column reaction_ms --label group "
        "--title 'Reaction time by group' --xlabel 'reaction time (ms)' "
        "--ylabel 'density per ms' --legend-title group "
        "-o reaction_times.png`."
    )


def grades():
    """A category chart: letter grades of two courses."""
    rng = np.random.default_rng(5)
    shares = {
        "algebra": [0.15, 0.3, 0.3, 0.15, 0.1],
        "statistics": [0.3, 0.35, 0.2, 0.1, 0.05],
    }
    values = np.concatenate(
        [rng.choice(GRADES, 250, p=share) for share in shares.values()]
    )
    courses = np.repeat(list(shares), 250)
    figure = _kdeplot()(values, label=courses)
    svg = figure.to_svg(
        title="Grades by course", xlabel="grade", legend_title="course"
    )
    return svg, (
        "Text values make a category chart: the letter grades of 250 students "
        "in each of two courses."
    )


def large_sample(size):
    """A mixture of three normals; the title says how long kdeplot took."""
    rng = np.random.default_rng(6)
    parts = rng.multinomial(size, [0.5, 0.3, 0.2])
    values = np.concatenate([
        rng.normal(loc, spread, count)
        for loc, spread, count in zip((0.0, 3.5, 7.0), (1.0, 0.6, 1.5), parts)
    ])
    kdeplot = _kdeplot()
    timings = []
    for _ in range(3):
        start = time.perf_counter()
        figure = kdeplot(values)
        timings.append(time.perf_counter() - start)
    seconds = statistics.median(timings)
    title = f"{size:,} points: kdeplot took {seconds:.2f} s"
    svg = figure.to_svg(title=title, xlabel="value")
    return svg, (
        f"A large sample: {size:,} draws from a mixture of three normals; "
        f"kdeplot took {seconds:.2f} s (median of three calls) on the machine "
        "that made this image."
    )


def _chunks(png):
    """Yield the PNG's chunks as (type, data) pairs."""
    if not png.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG image")
    pos = len(PNG_SIGNATURE)
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        yield kind, png[pos + 8:pos + 8 + length]
        pos += 12 + length


def _chunk(kind, data):
    crc = zlib.crc32(kind + data)
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def recompressed(png):
    """Return the PNG with its pixel data compressed at zlib's best level.

    The rasteriser compresses for speed; the same pixels stored at level 9
    take about a third of the space, which matters for committed images.
    """
    chunks = list(_chunks(png))
    pixels = zlib.decompress(b"".join(d for k, d in chunks if k == b"IDAT"))
    out = [PNG_SIGNATURE]
    previous = b""
    for kind, data in chunks:
        if kind != b"IDAT":
            out.append(_chunk(kind, data))
        elif previous != b"IDAT":
            # IDAT chunks are consecutive: all the pixels go in the first.
            out.append(_chunk(b"IDAT", zlib.compress(pixels, 9)))
        previous = kind
    return b"".join(out)


def write_index(out_dir, captions):
    """Write the folder's README.md: every image with its caption."""
    lines = [
        "# Gallery",
        "",
        "Drawn by the package itself (`Figure.to_svg`, rasterised by "
        "`lumivex[image]`); made by `python tools/gallery.py`.",
        "",
    ]
    for name, caption in captions:
        lines += [f"![{Path(name).stem}]({name})", "", caption, ""]
    (out_dir / "README.md").write_text("\n".join(lines), encoding="utf-8")


def render(out_dir, large=LARGE_SAMPLE, scale=1):
    """Render every chart of the gallery into ``out_dir``.

    Parameters
    ----------
    out_dir : pathlib.Path
        The folder to write to; made if missing.
    large : int, optional
        The size of the large sample.
    scale : int, optional
        Image pixels per chart pixel.

    Returns
    -------
    list of pathlib.Path
        The images written, in gallery order.

    Raises
    ------
    lumivex.plot.image.ImageUnavailable
        If the image support is not installed or no font is found.
    lumivex.plot.page.ChartLibraryMissing
        If the chart library was never copied into the package.
    lumivex.cli.CliError
        If the command line cannot plot (no pyarrow, or no extension).
    """
    image.require()
    out_dir.mkdir(parents=True, exist_ok=True)
    written, captions = [], []
    with tempfile.TemporaryDirectory() as work:
        # The command line writes files: its SVGs go to a scratch folder.
        workdir = Path(work)
        charts = [
            ("iris.png", lambda: iris(workdir)),
            ("two_classes.png", lambda: two_classes(workdir, out_dir)),
            ("grades.png", grades),
            ("large_sample.png", lambda: large_sample(large)),
        ]
        for name, chart in charts:
            svg, caption = chart()
            path = out_dir / name
            path.write_bytes(recompressed(image.svg_to_png(svg, scale=scale)))
            written.append(path)
            captions.append((name, caption))
    write_index(out_dir, captions)
    return written


def sample_size(text):
    """An argparse type: a sample size of 2 or more."""
    value = int(text)
    if value < 2:
        raise argparse.ArgumentTypeError("must be an int of 2 or more")
    return value


def main(argv=None):
    """Render the gallery; print each image's path and size."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "out_dir", nargs="?", type=Path, default=ROOT / "docs" / "gallery",
        help="folder for the images (default: docs/gallery/)",
    )
    parser.add_argument(
        "--large", type=sample_size, default=LARGE_SAMPLE,
        help="points in the large sample (default: %(default)s)",
    )
    parser.add_argument(
        "--scale", type=int, choices=range(1, 5), default=1,
        help="image pixels per chart pixel (default: 1)",
    )
    args = parser.parse_args(argv)
    try:
        written = render(args.out_dir, args.large, args.scale)
    except (
        image.ImageUnavailable, page.ChartLibraryMissing, cli.CliError
    ) as exc:
        raise SystemExit(f"gallery: {exc}") from None
    for path in written:
        print(f"{path}  {(path.stat().st_size + 512) // 1024} kB")


if __name__ == "__main__":
    main()
