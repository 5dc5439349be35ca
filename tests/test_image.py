"""SVG and PNG images drawn without a browser, and what happens without them.

The comparison of a rasterised image with a browser's screenshot of the same
options is in test_browser.py.
"""

import json
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from lumivex import cli
from lumivex.plot import fonts, image
from support.layouts import (
    LAYOUTS,
    collisions,
    layout_figure,
    layout_id,
    layout_settings,
    layout_texts,
    svg_boxes,
)
from support.page_figures import HOSTILE_NAMES, build_case, skip_or_fail

pytestmark = pytest.mark.layer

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
    # A single curve named "density" has no legend, and so no heading.
    shown = options["legend"]["show"]
    names = [s["name"] for s in options["series"]] if shown else []
    labels = [v for k, v in LABELS.items() if shown or k != "legend_title"]
    for text in names + labels:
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
    monkeypatch.setattr(fonts, "_find_files", lambda: {})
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


@pytest.mark.parametrize("layout", LAYOUTS, ids=layout_id)
def test_layout_never_collides_in_the_svg(image_support, layout):
    """The layout table of test_browser.py, on the image's parsed extents."""
    width, height, classes, title, place = layout
    svg = layout_figure(classes).to_svg(**layout_settings(layout))
    boxes = svg_boxes(svg, layout_texts(layout), fonts.sans_serif().widths)
    shown = {"plot", "xname", "yname"} | ({"title"} if title else set())
    if classes > 1 and place != "none":
        shown |= {"legend", "legend-title"}
    assert set(boxes) == shown
    assert collisions(boxes, width, height) == []


# Renders figures in a loop and prints the resident memory after the 50th and
# the 250th, in MB. Each reading follows a full collection of the engine's heap
# and a trim of the C heap: without them, V8's heap and malloc's free lists
# swing by several MB between readings and hide a small leak or fake a large
# one.
LOOP = r"""
import ctypes
import numpy as np
from lumivex.plot import image
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries

libc = ctypes.CDLL("libc.so.6")

def resident():
    with image._engine_lock:
        image._engine().low_memory_notification()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20

xs = np.linspace(-3, 3, 200)
fig = Figure().add([
    LineSeries(data=np.column_stack([xs, np.exp(-(xs - i) ** 2)]), name_=str(i),
               areaStyle={"opacity": 0.8}, xlim=(-3, 3))
    for i in range(2)
])
marks = []
for i in range(250):
    fig.to_png(title=f"figure {i}", width=200, height=150, scale=1)
    if i + 1 in (50, 250):
        marks.append(resident())
print(*marks)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer holds freed memory in quarantine: resident size grows")
def test_rendering_in_a_loop_holds_memory_flat(image_support):
    done = subprocess.run(
        [sys.executable, "-c", LOOP], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    after_50, after_250 = map(float, done.stdout.split())
    # 1.5 MB over 200 renders: a leak of one 8 KB image per render shows.
    assert after_250 - after_50 < 1.5, (after_50, after_250)


# --------------------------------------------------------------------------
# Text and colour inputs. The calls run in one child process with a time
# limit: a fault here has hung the engine (and every later image call).

INJECTED = 'red"/><script>alert(1)</script><path fill="'
BAD_INPUTS = {
    # case: (series name, colour, labels, call, expected: error regex or "svg"/"png")
    "colour-closing-the-attribute": ("a", INJECTED, {}, "svg", "must be a CSS colour"),
    "colour-in-the-page-too": ("a", INJECTED, {}, "html", "must be a CSS colour"),
    "colour-lone-surrogate": ("a", "\ud800", {}, "svg", "must be a CSS colour"),
    "colour-unknown-name": ("a", "blu", {}, "png", "must be a CSS colour"),
    "title-lone-surrogate": ("a", None, {"title": "x\ud800"}, "svg", "`title` holds a lone"),
    "xlabel-lone-surrogate": ("a", None, {"xlabel": "\udcff"}, "png", "`xlabel` holds a lone"),
    "legend-title-lone-surrogate": ("a", None, {"legend_title": "\udfff"}, "display",
                                    "`legend_title` holds a lone"),
    "class-name-lone-surrogate": ("\ud800", None, {}, "svg", "svg"),
    "class-name-lone-surrogate-in-the-notebook": ("\udcff", None, {}, "display", "no error"),
    "control-characters-in-title": ("a", None, {"title": "a\x01b\x1b\x7f\ufffe\uffff"}, "svg",
                                    "svg"),
    "control-characters-in-name": ("\x00\x08\x0b", None, {}, "png", "png"),
    "title-of-a-mebibyte": ("a", None, {"title": "W" * (1 << 20)}, "svg", "svg"),
    "name-of-a-mebibyte": ("n" * (1 << 20), None, {}, "svg", "svg"),
    "pixmap-of-25-gigabytes": ("a", None, {}, "huge-png", "more than 100,000,000"),
    "display-taller-than-images": ("a", None, {}, "tall-display", "`height` must be an int"),
    "css-colours-accepted": ("a", "HSL(205, 71%, 41%)", {}, "svg", "svg"),
    "after-every-failure-the-engine-draws": ("a", "#1f77b4", {}, "png", "png"),
}
CHILD = r"""
import json, sys, xml.etree.ElementTree as ET
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries

def call(name, color, labels, how):
    fig = Figure().add(LineSeries(data=[[0.0, 0.1], [1.0, 0.3]], name_=name, color=color))
    if how == "svg":
        ET.fromstring(fig.to_svg(**labels))
        return "svg"
    if how == "png":
        return "png" if fig.to_png(**labels)[:4] == b"\x89PNG" else "not a PNG"
    if how == "html":
        fig.to_html(**labels)
    if how == "display":
        fig.display(**labels)._repr_mimebundle_()
    if how == "huge-png":
        fig.to_png(width=10000, height=10000, scale=8)
    if how == "tall-display":
        fig.display(height=20000)
    return "no error"

results = {}
for case, (name, color, labels, how) in json.loads(sys.stdin.read()).items():
    try:
        results[case] = call(name, color, labels, how)
    except Exception as exc:
        results[case] = f"{type(exc).__name__}: {exc}"[:300]
    print(json.dumps({case: results[case]}), flush=True)
"""


@pytest.fixture(scope="module")
def bad_input_results(image_support):
    cases = {case: entry[:4] for case, entry in BAD_INPUTS.items()}
    try:
        done = subprocess.run(
            [sys.executable, "-c", CHILD], input=json.dumps(cases),
            capture_output=True, text=True, timeout=120,
        )
        lines = done.stdout
    except subprocess.TimeoutExpired as exc:
        lines = (exc.stdout or b"").decode()
    results = {}
    for line in lines.splitlines():
        results.update(json.loads(line))
    return results


@pytest.mark.parametrize("case", BAD_INPUTS)
def test_image_text_and_colour_inputs(bad_input_results, case):
    expected = BAD_INPUTS[case][4]
    got = bad_input_results.get(case, "hung (no answer within the time limit)")
    if expected in ("svg", "png", "no error"):
        assert got == expected
    else:
        assert got.startswith("ValueError"), got
        assert re.search(re.escape(expected), got), got


class TestDamagedFonts:
    """A font file that cannot be read is passed over for the next one."""

    @pytest.fixture
    def folder(self, tmp_path, monkeypatch, image_support):
        real = fonts._font_dirs()
        monkeypatch.setattr(fonts, "_font_dirs", lambda: [tmp_path] + real)
        fonts.sans_serif.cache_clear()
        image._engine.cache_clear()
        yield tmp_path
        fonts.sans_serif.cache_clear()
        image._engine.cache_clear()

    @pytest.mark.parametrize("damage", ["truncated", "dangling-link", "not-a-font"])
    def test_the_next_font_is_used(self, folder, damage):
        name = fonts._FONT_FILES[0][0]
        if damage == "dangling-link":
            (folder / name).symlink_to(folder / "gone.ttf")
        elif damage == "truncated":
            good = fonts._find_files()
            source = next(p for p in good.get(name, []) if not p.startswith(str(folder)))
            (folder / name).write_bytes(open(source, "rb").read()[:2000])
        else:
            (folder / name).write_bytes(b"\0" * 4096)
        face = fonts.sans_serif()
        assert not face.files[0].startswith(str(folder))
        assert build_case("one-curve").to_png()[:4] == b"\x89PNG"

    def test_only_damaged_fonts_leave_the_notebook_its_live_chart(self, folder, monkeypatch):
        for regular, _ in fonts._FONT_FILES:
            (folder / regular).write_bytes(b"OTTO" + b"\0" * 100)
        monkeypatch.setattr(fonts, "_font_dirs", lambda: [folder])
        with pytest.raises(image.FontMissing, match="cannot be read"):
            fonts.sans_serif()
        bundle = build_case("one-curve")._repr_mimebundle_()
        assert "image/svg+xml" not in bundle and "no image" in bundle["text/plain"]


@pytest.mark.parametrize(
    "value, digits, shown",
    [
        (59110.0, 4, "59,110"),
        (59117.3, 4, "59,120"),
        (100000, None, "100,000"),
        (1234567.5, None, "1,234,567.5"),
        (-2500, None, "-2,500"),
        (0.25, None, "0.25"),
        (0.0001, None, "0.0001"),
        (0.000015, None, "1.5e-5"),
        (-0.0000123456, 4, "-1.235e-5"),
        (0.00002, None, "2e-5"),
        (0, None, "0"),
    ],
)
def test_axis_and_tooltip_numbers_are_written_alike(image_support, value, digits, shown):
    """The one number format of the axes (in images and pages) and the tooltip."""
    from lumivex.plot import page

    image.require()
    call = f"lvxNumber({value!r}, {'undefined' if digits is None else digits})"
    with image._engine_lock:
        assert image._engine().eval(call) == shown
    # Pages run the same function for both.
    assert page.NUMBER_SCRIPT in build_case("one-curve").to_html()


def test_image_axes_use_the_number_format(image_support):
    from lumivex.plot.result import Figure
    from lumivex.plot.series import LineSeries

    xs = [0.0, 100000.0, 200000.0]
    fig = Figure().add(LineSeries(data=[[x, 1e-6 * x / 2e5] for x in xs], name_="a",
                                  xlim=(0.0, 200000.0)))
    texts = svg_texts(fig.to_svg())
    assert "100,000" in texts
    assert any(re.fullmatch(r"\d(\.\d+)?e-\d", text) for text in texts), texts


@pytest.mark.parametrize("settings, clipped", [
    ({}, False),
    ({"xlim": (-1, 0.5)}, False),
    ({"ylim": (0, None)}, False),
    ({"ylim": (0, 0.2)}, True),
])
def test_curves_need_no_clip_layer(image_support, settings, clipped):
    """Curves are cut to the x range instead of clipped (a layer each)."""
    from lumivex.plot import page
    from support.layouts import path_points

    xs = [x / 10 for x in range(-30, 31)]
    fig = build_case("two-classes-common-norm")
    fig.add(fig.series[0].__class__(data=[[x, 0.3] for x in xs], name_="flat", xlim=(-3, 3)))
    svg = fig.to_svg(**settings)
    assert ("clip-path" in svg) is clipped
    if "xlim" in settings:
        grid = page.THEMES["light"]["grid"]
        lines = re.findall(rf'<path d="([^"]*)"[^>]*stroke="{grid}"', svg)
        # The curves' lines; the legend's line symbols are placed by a transform.
        curves = re.findall(r'<path d="([^"]*)" fill="none"[^>]*stroke-width="2"', svg)
        plot_xs = [x for d in lines for x, _ in path_points(d)]
        curve_xs = [x for d in curves for x, _ in path_points(d)]
        assert min(plot_xs) - 0.5 <= min(curve_xs) and max(curve_xs) <= max(plot_xs) + 0.5
