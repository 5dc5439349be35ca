"""SVG and PNG images drawn without a browser, and what happens without them.

The comparison of a rasterised image with a browser's screenshot of the same
options is in test_browser.py.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ET

import pytest

from lumivex import cli
from lumivex.plot import fonts, image
from support.page_figures import HOSTILE_NAMES, build_case, skip_or_fail

SVG = "{http://www.w3.org/2000/svg}"
LABELS = dict(
    title="Petal length by species",
    xlabel="petal length (cm)",
    ylabel="share per cm",
    legend_title="species",
)
ENGINE_MODULES = ("py_mini_racer", "resvg_py", "fontTools")


@pytest.fixture(scope="module")
def image_support():
    try:
        for name in ENGINE_MODULES:
            __import__(name)
        fonts.sans_serif()
    except (ImportError, image.ImageUnavailable) as exc:
        skip_or_fail(f"image support unavailable: {exc}")


@pytest.fixture
def without(monkeypatch):
    """Make one of the image support's modules impossible to import."""

    def hide(module):
        monkeypatch.setitem(sys.modules, module, None)
        image._engine.cache_clear()
        fonts.sans_serif.cache_clear()

    yield hide
    monkeypatch.undo()
    image._engine.cache_clear()
    fonts.sans_serif.cache_clear()


def svg_texts(svg):
    """Parse the SVG; return the text of its text elements, in order."""
    root = ET.fromstring(svg)
    assert root.tag == SVG + "svg"
    # Names are drawn as text, never turned into elements of their own.
    tags = {element.tag[len(SVG):] for element in root.iter()}
    assert tags <= {"svg", "g", "defs", "clipPath", "style", "rect", "path",
                    "text"}, tags
    return [element.text or "" for element in root.iter(SVG + "text")]


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize(
    "case", ["three-classes-common-norm", "one-curve-colour-no-fill"]
)
def test_svg_draws_every_series_and_label(image_support, case):
    fig = build_case(case)
    options = fig.to_dict(**LABELS)
    svg = fig.to_svg(width=640, height=400, **LABELS)
    assert re.match(r'<svg width="640" height="400"', svg)
    texts = svg_texts(svg)
    names = [s["name"] for s in options["series"]]
    for text in names + list(LABELS.values()):
        assert text in texts
    # Each curve's line is stroked in its colour.
    for series in options["series"]:
        assert f'stroke="{series["color"].lower()}"' in svg.lower()


def test_hostile_names_stay_text_in_the_svg(image_support):
    svg = build_case("hostile-names").to_svg(title=HOSTILE_NAMES[0])
    texts = svg_texts(svg)
    assert HOSTILE_NAMES[0] in texts
    # Legend entries are cut at a fixed width: each is the start of a name.
    entries = [t for t in texts if t.endswith("...")]
    assert len(entries) >= 3
    for entry in entries:
        assert any(name.startswith(entry[:-3]) for name in HOSTILE_NAMES)


@pytest.mark.parametrize(
    "size, scale, pixels",
    [((800, 480), 2, (1600, 960)), ((300, 200), 1, (300, 200))],
)
def test_png_has_the_size_asked_for(image_support, size, scale, pixels):
    png = build_case("two-classes-common-norm").to_png(
        width=size[0], height=size[1], scale=scale
    )
    assert png_size(png) == pixels


def test_save_writes_images_by_suffix(image_support, tmp_path):
    fig = build_case("two-classes-own-norm")
    svg = fig.save(tmp_path / "plot.SVG", title="T").read_text(
        encoding="utf-8"
    )
    assert "T" in svg_texts(svg)
    png = fig.save(tmp_path / "plot.png", title="T").read_bytes()
    assert png_size(png) == (1600, 960)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda f: f.to_svg(width=0), "`width` must be an int"),
        (lambda f: f.to_svg(height=2.5), "`height` must be an int"),
        (lambda f: f.to_png(scale=True), "`scale` must be an int"),
    ],
)
def test_bad_sizes_are_refused(call, error):
    with pytest.raises(ValueError, match=error):
        call(build_case("one-curve"))


def test_notebook_output_carries_the_svg(image_support):
    shown = build_case("two-classes-common-norm").display(
        height=300, title="shown"
    )
    bundle = shown._repr_mimebundle_()
    svg = bundle["image/svg+xml"]
    assert "shown" in svg_texts(svg) and 'height="300"' in svg
    # A still image: nothing of the renderer's hover styling is left.
    assert "<style" not in svg and "class=" not in svg and "pointer-events" not in svg
    for series in shown.figure.to_dict()["series"]:
        assert f'stroke="{series["color"]}"' in svg
    # Not repeated in the page fragment, which shows the summary until the chart is drawn.
    assert "<img alt=" not in bundle["text/html"]


@pytest.mark.parametrize(
    "module, suffix", [("py_mini_racer", ".svg"), ("resvg_py", ".png"),
                       ("fontTools.ttLib", ".svg")]
)
def test_without_the_extra_an_image_is_one_clear_error(
    without, tmp_path, module, suffix
):
    without(module)
    target = tmp_path / ("plot" + suffix)
    with pytest.raises(image.ImageSupportMissing,
                       match=r"pip install lumivex\[image\]"):
        build_case("one-curve").save(target)
    assert not target.exists()


def test_without_the_extra_notebooks_get_the_live_chart(without):
    without("py_mini_racer")
    bundle = build_case("one-curve")._repr_mimebundle_()
    assert "image/svg+xml" not in bundle
    assert "pip install lumivex[image]" in bundle["text/plain"]
    assert "<img alt=" not in bundle["text/html"]


def test_without_a_font_images_say_what_to_install(
    image_support, without, monkeypatch
):
    without("no-such-module")
    monkeypatch.setattr(fonts, "_find_files", lambda: None)
    with pytest.raises(image.FontMissing, match="DejaVu Sans"):
        build_case("one-curve").to_png()


@pytest.fixture
def table(tmp_path):
    path = tmp_path / "obs.csv"
    path.write_text(
        "value,group\n1.0,a\n2.5,a\n0.5,b\n3.0,b\n2.0,a\n4.5,b\n",
        encoding="utf-8",
    )
    return path


@pytest.fixture
def extension():
    try:
        import lumivex.plot.plots.densityplot  # noqa: F401
    except ImportError as exc:
        skip_or_fail(f"the densityplot extension is not built: {exc}")


def test_cli_writes_images_labelled_from_the_names(
    image_support, extension, table, tmp_path, capsys
):
    svg_path, png_path = tmp_path / "out.svg", tmp_path / "out.png"
    argv = ["kde", str(table), "--column", "value", "--label", "group"]
    assert cli.main(argv + ["-o", str(svg_path)]) == 0
    texts = svg_texts(svg_path.read_text(encoding="utf-8"))
    for text in ("value by group (obs.csv)", "value", "group", "a", "b"):
        assert text in texts
    assert cli.main(argv + ["-o", str(png_path), "--title", "mine"]) == 0
    assert png_size(png_path.read_bytes()) == (1600, 960)
    capsys.readouterr()


def test_cli_without_the_extra_says_what_to_install(
    extension, without, table, tmp_path, capsys
):
    without("py_mini_racer")
    status = cli.main(
        ["kde", str(table), "--column", "value", "-o",
         str(tmp_path / "x.svg")]
    )
    err = capsys.readouterr().err
    assert status == 1
    assert err == (
        "lumivex: error: images need the optional image support: "
        "pip install lumivex[image]\n"
    )
