"""The gallery script's images, and the README that shows them.

Images are checked for being well-formed and drawn on, never against pixels
of a reference.
"""

import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

from lumivex.plot import fonts, image, page
from support.page_figures import skip_or_fail

pytestmark = pytest.mark.layer

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
GALLERY = ROOT / "tools" / "gallery.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}  # by PNG colour type
# Relative link targets of Markdown images and links.
LINK = re.compile(r"\]\(([^)#:]+)\)")
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```", re.MULTILINE | re.DOTALL)


@pytest.fixture(scope="module")
def gallery_support():
    """Everything the script needs: extension, chart library, extras."""
    try:
        import pyarrow  # noqa: F401

        import lumivex.plot.plots.densityplot  # noqa: F401

        page.chart_library()
        image.require()
        fonts.sans_serif()
    except (ImportError, page.ChartLibraryMissing,
            image.ImageUnavailable) as exc:
        skip_or_fail(f"the gallery cannot be drawn here: {exc}")


def png_chunks(data):
    """Split a PNG into (type, data) chunks, checking each one's CRC."""
    assert data[:8] == PNG_SIGNATURE
    chunks, pos = [], 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks.append((kind, body))
        pos += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b"")
    return chunks


def unfilter(kind, line, above, step):
    """Undo one scanline's PNG filter; ``step`` is the bytes per pixel."""
    if kind == 0:
        return line
    if kind == 1:
        return line.reshape(-1, step).cumsum(axis=0, dtype=np.uint8).ravel()
    if kind == 2:
        return line + above
    # Average and Paeth need a byte-by-byte loop; the rasteriser uses Sub.
    raise AssertionError(f"filter type {kind} is not decoded here")


def png_pixels(data):
    """Decode an 8-bit, non-interlaced PNG: array (height, width, channels)."""
    chunks = png_chunks(data)
    width, height, depth, colour, _, _, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1]
    )
    assert (depth, interlace) == (8, 0) and colour in CHANNELS
    step = CHANNELS[colour]
    raw = zlib.decompress(b"".join(d for k, d in chunks if k == b"IDAT"))
    rows = np.frombuffer(raw, np.uint8).reshape(height, 1 + width * step)
    pixels = np.zeros((height + 1, width * step), np.uint8)
    for y, row in enumerate(rows, start=1):
        pixels[y] = unfilter(row[0], row[1:], pixels[y - 1], step)
    return pixels[1:].reshape(height, width, step)


def drawn_share(pixels):
    """The share of pixels that differ from the top-left (background) one."""
    return float(np.any(pixels != pixels[0, 0], axis=2).mean())


@pytest.fixture(scope="module")
def gallery(gallery_support, tmp_path_factory):
    """Run the script as a user would, with a smaller large sample."""
    out = tmp_path_factory.mktemp("gallery")
    done = subprocess.run(
        [sys.executable, str(GALLERY), str(out), "--large", "20000"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return out, done.stdout


def test_gallery_writes_its_four_images(gallery):
    out, stdout = gallery
    names = sorted(path.name for path in out.glob("*.png"))
    assert names == ["grades.png", "iris.png", "large_sample.png",
                     "two_classes.png"]
    assert stdout.count(".png") == 4


@pytest.mark.parametrize(
    "name", ["iris.png", "two_classes.png", "grades.png", "large_sample.png"]
)
def test_every_image_is_valid_and_drawn_on(gallery, name):
    pixels = png_pixels((gallery[0] / name).read_bytes())
    # Axes, labels and filled curves: far more than a blank canvas, far
    # less than a flood of one colour.
    assert 0.05 < drawn_share(pixels) < 0.8


def test_the_large_sample_title_says_its_size_and_time(gallery):
    index = (gallery[0] / "README.md").read_text(encoding="utf-8")
    assert re.search(r"20,000 draws .* kdeplot took \d+\.\d\d s", index)


@pytest.mark.parametrize("markdown", ["README.md", "docs/gallery/README.md"])
def test_committed_pages_link_only_to_files_that_exist(markdown):
    path = ROOT / markdown
    links = LINK.findall(path.read_text(encoding="utf-8"))
    assert links
    missing = [t for t in links if not (path.parent / t).is_file()]
    assert not missing


def test_gallery_index_links_every_file_it_writes(gallery):
    out = gallery[0]
    links = set(LINK.findall((out / "README.md").read_text("utf-8")))
    assert links == {p.name for p in out.iterdir()} - {"README.md"}


def test_readme_python_runs(gallery_support, tmp_path, monkeypatch):
    """The README's Python blocks, in order, as a reader would paste them."""
    blocks = PYTHON_BLOCK.findall(README.read_text("utf-8"))
    assert blocks
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    assert (tmp_path / "density.html").is_file()


def readme_commands():
    """The README's shell lines that run the package from a clone."""
    blocks = SHELL_BLOCK.findall(README.read_text("utf-8"))
    return [line for block in blocks for line in block.splitlines()
            if line.startswith("python -m lumivex ")]


@pytest.mark.parametrize("command", readme_commands())
def test_readme_commands_run_in_a_clone(gallery_support, tmp_path, command):
    # The files the commands read, where a clone has them.
    shutil.copytree(str(ROOT / "docs"), str(tmp_path / "docs"))
    argv = shlex.split(command)
    done = subprocess.run(
        [sys.executable] + argv[1:],
        capture_output=True,
        text=True,
        cwd=str(tmp_path),
        timeout=120,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(
            [str(ROOT)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
        )),
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / argv[-1]).stat().st_size > 0
