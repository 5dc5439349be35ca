"""Saved pages in headless Chromium: the live chart and its screenshot."""

import base64
import html
import json
import os
import re
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

from lumivex.plot import page
from support.layouts import (
    BOXES_SCRIPT,
    LAYOUTS,
    SIZES,
    WINDOW_FILLING,
    collisions,
    layout_figure,
    layout_id,
    layout_settings,
)
from support.page_figures import (
    FIGURE_CASES,
    HOSTILE_NAMES,
    build_case,
    expected_view,
    skip_or_fail,
)

pytestmark = pytest.mark.browser

BROWSERS = ("chromium-headless-shell", "chrome-headless-shell", "chromium")
FLAGS = (
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
)
WINDOW = (800, 480)
TIMEOUT = 120

# Collects script errors from the very start, before the library runs.
ERROR_HOOK = (
    "<script>window.__errors=[];"
    "window.addEventListener('error',function(e){"
    "window.__errors.push(String(e.message));});"
    "</script>"
)
# Writes what the live chart holds into the DOM once it has finished drawing,
# then moves the mouse to window.__hoverX (in data units) and adds the
# tooltip's lines once it shows.
REPORTER = """<script>(function(){
function put(out){var p=document.createElement('pre');p.id='chart-report';
p.textContent=JSON.stringify(out);document.body.appendChild(p);}
function tooltipLines(el){var found=null;
 el.querySelectorAll('div').forEach(function(d){
  if(d.style.zIndex==='9999999'&&d.style.display!=='none'&&d.innerText.trim())
   found=d;});
 return found&&found.innerText.split('\\n').map(function(l){return l.trim();})
  .filter(function(l){return l;});}
function hover(el,chart,out){
 var at=chart.convertToPixel({gridIndex:0},[window.__hoverX,0]);
 var box=el.getBoundingClientRect();var y=box.top+chart.getHeight()/2;
 var target=el.querySelector('canvas')||el.firstChild;
 target.dispatchEvent(new MouseEvent('mousemove',{bubbles:true,
   clientX:box.left+at[0],clientY:y}));
 var tries=0;(function wait(){var lines=tooltipLines(el);
  if(lines||tries++>40){out.tooltip=lines;
   out.injected=window.__injected===undefined?null:String(window.__injected);
   put(out);}else setTimeout(wait,50);})();}
function report(el,chart){var o=chart.getOption();var x=o.xAxis[0];
var out={errors:window.__errors,
 injected:window.__injected===undefined?null:String(window.__injected),
 scripts:document.getElementsByTagName('script').length,
 size:[chart.getWidth(),chart.getHeight(),window.innerWidth,window.innerHeight],
 series:o.series.map(function(s){return {name:s.name,color:s.color,
   filled:s.areaStyle!==undefined&&s.areaStyle!==null,points:s.data.length};}),
 legend:o.legend[0].data,
 titles:o.title.map(function(t){return {id:t.id,text:t.text};}),
 toolbox:Object.keys(o.toolbox[0].feature),
 png:chart.getDataURL({type:'png'}).slice(0,22),
 x:{type:x.type,min:x.min===undefined?null:x.min,max:x.max===undefined?null:x.max}};
 if(window.__hoverX===undefined)put(out);else hover(el,chart,out);}
try{var el=document.querySelector('.lumivex-chart');
 var chart=echarts.getInstanceByDom(el);var done=false;
 chart.on('finished',function(){if(!done){done=true;report(el,chart);}});}
catch(e){window.__errors.push(String(e));put({errors:window.__errors});}
})();</script>"""
# The labels each case's page is made with.
LABELS = {"title": "Density by class", "legend_title": "class", "xlabel": "x"}
HOSTILE_LABELS = {"title": HOSTILE_NAMES[0], "legend_title": HOSTILE_NAMES[2]}


@pytest.fixture(scope="module")
def browser():
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    skip_or_fail(
        f"no headless Chromium on PATH (tried {', '.join(BROWSERS)})"
    )


def browser_environment():
    """This process's environment without what a sanitizer test run adds.

    A preloaded sanitizer runtime makes the browser spin instead of start.
    """
    dropped = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    return {k: v for k, v in os.environ.items() if k not in dropped}


def run_browser(browser, tmp_path, url, *args):
    profile = tmp_path / f"profile-{len(list(tmp_path.glob('profile-*')))}"
    command = [
        browser,
        *FLAGS,
        f"--user-data-dir={profile}",
        f"--window-size={WINDOW[0]},{WINDOW[1]}",
        *args,
        url,
    ]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    done = subprocess.run(
        command,
        capture_output=True,
        timeout=TIMEOUT,
        stdin=subprocess.DEVNULL,
        env=browser_environment(),
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    return done.stdout.decode("utf-8")


def dumped_report(browser, tmp_path, url, *args):
    """The JSON a page put in its report element, from Chromium's dump of the DOM, or None.

    A loaded machine has made Chromium dump a page before its scripts ran, once in many runs:
    a page without a report is loaded a second time. A script error fails both.
    """
    for _ in range(2):
        dom = run_browser(browser, tmp_path, url, *args, "--dump-dom")
        found = re.search(r'<pre id="chart-report">(.*?)</pre>', dom, re.S)
        if found:
            return json.loads(html.unescape(found.group(1)))
    return None


def case_labels(case):
    return HOSTILE_LABELS if case == "hostile-names" else LABELS


def overlap_x(fig):
    """Return an x where the first two curves both have density, or the peak.

    The x where the lower of the two curves is highest.
    """
    curves = [np.asarray(s.data, dtype=float) for s in fig.series[:2]]
    if len(curves) == 1:
        return float(curves[0][np.argmax(curves[0][:, 1]), 0])
    grid = np.linspace(curves[0][0, 0], curves[0][-1, 0], 2001)
    lower = np.minimum(
        *(np.interp(grid, c[:, 0], c[:, 1], left=0, right=0) for c in curves)
    )
    return float(grid[np.argmax(lower)])


def instrumented_page(fig, labels, hover_x=None):
    """Return the figure's page, animation off, with the hook and reporter.

    With ``hover_x`` the reporter also hovers there and reads the tooltip.
    """
    text = page.render_page(fig.to_dict(), animation=False, **labels)
    head = text.index("<head>") + len("<head>")
    body = text.rindex("</body>")
    hook = ERROR_HOOK
    if hover_x is not None:
        hook = hook.replace(
            "<script>", f"<script>window.__hoverX={hover_x!r};"
        )
    return (
        text[:head] + hook + text[head:body] + REPORTER + text[body:],
        text,
    )


def png_pixels(data):
    """Decode an 8-bit RGB(A) PNG; return (width, height, RGB tuples)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and colour_type in (2, 6) and interlace == 0, header
    bpp = 3 if colour_type == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    prev = bytearray(stride)
    pixels = []
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        pixels.extend(tuple(line[i : i + 3]) for i in range(0, stride, bpp))
        prev = line
    return width, height, pixels


def hex_rgb(colour):
    colour = colour.lstrip("#")
    return tuple(int(colour[i : i + 2], 16) for i in (0, 2, 4))


@pytest.fixture(scope="module", params=sorted(FIGURE_CASES))
def rendered(request, browser, tmp_path_factory):
    """Load one case's saved page, hovered once and shot once.

    Returns the figure, the page, the report and the screenshot.
    """
    tmp_path = tmp_path_factory.mktemp(request.param)
    fig = build_case(request.param)
    labels = case_labels(request.param)
    text, _ = instrumented_page(fig, labels, overlap_x(fig))
    hovered = tmp_path / "hovered.html"
    hovered.write_text(text, encoding="utf-8")
    report = dumped_report(
        browser, tmp_path, hovered.as_uri(), "--virtual-time-budget=20000"
    )
    assert (
        report is not None
    ), "the chart never reported (script error or no 'finished' event)"
    report["labels"] = labels
    # The screenshot's page does not hover, so no tooltip covers the curves.
    text, plain = instrumented_page(fig, labels)
    saved = tmp_path / "figure.html"
    saved.write_text(text, encoding="utf-8")
    url = saved.as_uri()
    shot = tmp_path / "shot.png"
    run_browser(
        browser, tmp_path, url, "--hide-scrollbars", f"--screenshot={shot}"
    )
    return fig, plain, report, shot.read_bytes()


def test_live_chart_holds_the_figure(rendered):
    fig, plain, report, _ = rendered
    assert report["errors"] == []
    want = expected_view(fig)
    got = report["series"]
    assert [s["name"] for s in got] == [s["name"] for s in want["series"]]
    assert report["legend"] == [s["name"] for s in want["series"]]
    assert [s["color"].lower() for s in got] == [
        s["color"].lower() for s in want["series"]
    ]
    assert [s["filled"] for s in got] == [s["filled"] for s in want["series"]]
    assert [s["points"] for s in got] == [s["points"] for s in want["series"]]
    assert report["x"]["type"] == "value"
    assert report["x"]["min"] == pytest.approx(want["xmin"], rel=1e-12)
    assert report["x"]["max"] == pytest.approx(want["xmax"], rel=1e-12)
    # The chart fills the window it was opened in.
    width, height, window_width, window_height = report["size"]
    assert (width, height) == (window_width, window_height)


def test_names_stay_text(rendered):
    """No name became markup or code: no extra script was made or ran."""
    _, plain, report, _ = rendered
    assert report["injected"] is None
    # The page's own three, plus the test's error hook and reporter.
    assert plain.count("<script") == 3
    assert report["scripts"] == 5


@pytest.mark.parametrize("rendered", ["hostile-names"], indirect=True)
def test_hostile_names_come_back_equal(rendered):
    _, _, report, _ = rendered
    assert sorted(s["name"] for s in report["series"]) == sorted(HOSTILE_NAMES)


def test_screenshot_shows_the_curves(rendered):
    fig, _, _, png = rendered
    width, height, pixels = png_pixels(png)
    assert (width, height) == WINDOW
    counts = {}
    for pixel in pixels:
        counts[pixel] = counts.get(pixel, 0) + 1
    assert len(counts) > 50, f"screenshot is nearly blank: {len(counts)} colours"
    # Each curve's line is drawn in its own colour at full strength somewhere.
    for s in expected_view(fig)["series"]:
        target = hex_rgb(s["color"])
        near = sum(
            n
            for rgb, n in counts.items()
            if max(abs(p - q) for p, q in zip(rgb, target)) <= 12
        )
        assert near >= 30, (
            f"curve {s['name']!r} ({s['color']}) not visible: {near} pixels"
        )
    # The title's dark text at the top left, the legend's heading at the
    # right above the legend (a single "density" curve has neither); nothing
    # else is drawn there.
    regions = {"title": (0, 0, WINDOW[0] // 3, 40)}
    if fig.to_dict()["legend"]["show"]:
        regions["legend title"] = (WINDOW[0] - 180, 60, WINDOW[0], 82)
    for name, (left, top, right, bottom) in regions.items():
        dark = sum(
            1
            for y in range(top, bottom)
            for x in range(left, right)
            if max(pixels[y * width + x]) < 120
        )
        assert dark >= 20, f"{name} not visible: {dark} dark pixels"


def shown_value(text):
    """Parse a tooltip number, checking it has at most 4 significant digits."""
    digits = re.sub(r"e.*$|[^0-9]", "", text).lstrip("0")
    assert len(digits) <= 4, f"long number in the tooltip: {text!r}"
    return float(text)


def test_tooltip_lists_every_curve_with_short_numbers(rendered):
    fig, _, report, _ = rendered
    lines = report["tooltip"]
    assert lines, "no tooltip after hovering"
    x = shown_value(lines[0])
    assert x == pytest.approx(overlap_x(fig), rel=0.01, abs=0.05)
    rows = lines[1:]
    assert len(rows) == len(fig.series)
    values = []
    for row, series in zip(rows, fig.series):
        name, _, number = row.rpartition("\t")
        assert name.strip() == series.name_
        curve = np.asarray(series.data, dtype=float)
        want = np.interp(x, curve[:, 0], curve[:, 1], left=0, right=0)
        # The shown x is rounded, and the curve is steep where they overlap.
        slope = np.abs(np.gradient(curve[:, 1], curve[:, 0])).max()
        values.append(shown_value(number))
        assert values[-1] == pytest.approx(want, rel=0.01, abs=slope * 0.01)
    # Hovered where the first two overlap: both are listed as non-zero.
    assert all(v > 0 for v in values[:2])


def test_titles_toolbox_and_saving(rendered):
    fig, _, report, _ = rendered
    labels = report["labels"]
    assert report["titles"] == [
        {"id": "title", "text": labels["title"]},
        {"id": "legend-title", "text": labels["legend_title"]},
    ]
    assert report["toolbox"] == ["dataZoom", "restore", "saveAsImage"]
    # What the toolbox's save button writes.
    assert report["png"] == "data:image/png;base64,"


# A notebook page: a module loader is present (as in classic notebooks), and
# two outputs, each with its own copy of the library and its own chart.
NOTEBOOK_HEAD = (
    "<!DOCTYPE html><html><head><meta charset='utf-8'>"
    + ERROR_HOOK
    + "<script>window.__defines=0;"
    "window.define=function(){window.__defines++;};"
    "window.define.amd={};</script></head><body>"
)
NOTEBOOK_REPORTER = """<script>(function(){var out={errors:window.__errors,
 defines:window.__defines,global:typeof window.echarts,charts:[]};
document.querySelectorAll('.lumivex-chart').forEach(function(el){
 var c=window.echarts?echarts.getInstanceByDom(el):null;
 out.charts.push({id:el.id,width:el.clientWidth,
   fallbacks:el.getElementsByTagName('img').length,
   names:c?c.getOption().series.map(function(s){return s.name;}):null});});
var p=document.createElement('pre');p.id='chart-report';
p.textContent=JSON.stringify(out);
document.body.appendChild(p);})();</script></body></html>"""


def test_notebook_outputs_render_side_by_side(browser, tmp_path):
    figs = [build_case("one-curve"), build_case("two-classes-common-norm"),
            build_case("one-curve")]
    # The second carries an image for viewers that run no scripts, and the library: the first
    # output waits for it, the third finds it.
    static = [None, '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>', None]
    cells = "".join(
        "<div class='output'>"
        + page.render_fragment(f.to_dict(), animation=False, static_svg=svg,
                               library=svg is not None)
        + "</div>"
        for f, svg in zip(figs, static)
    )
    saved = tmp_path / "notebook.html"
    saved.write_text(
        NOTEBOOK_HEAD + cells + NOTEBOOK_REPORTER, encoding="utf-8"
    )
    report = dumped_report(browser, tmp_path, saved.as_uri())
    assert report is not None, "the notebook page never reported"
    assert report["errors"] == []
    assert report["global"] == "object" and report["defines"] == 0
    charts = report["charts"]
    assert [c["names"] for c in charts] == [["density"], ["a", "b"], ["density"]]
    # The live chart took the image's and the summary's place.
    assert [c["fallbacks"] for c in charts] == [0, 0, 0]
    assert len({c["id"] for c in charts}) == 3
    # Each output takes the page's width.
    assert all(c["width"] >= WINDOW[0] - 40 for c in charts)


# Blocks of the window compared by their mean colour: a series, filled or
# not, covers many blocks, while the two renderers' differences (antialiasing,
# glyph shapes, the toolbox that images leave out) change few.
# Measured on these cases: the same options leave no block beyond the
# tolerance (the largest difference is 22, where the page's toolbox is);
# leaving one unfilled curve out changes 3% of the blocks, a blank image 4%.
BLOCK = 16
BLOCK_TOLERANCE = 24
MOST_DIFFERING = 0.01


def block_means(png):
    width, height, pixels = png_pixels(png)
    means = []
    for top in range(0, height - BLOCK + 1, BLOCK):
        for left in range(0, width - BLOCK + 1, BLOCK):
            block = [
                pixels[y * width + x]
                for y in range(top, top + BLOCK)
                for x in range(left, left + BLOCK)
            ]
            means.append(tuple(sum(c) / len(block) for c in zip(*block)))
    return means


def differing_share(first, second):
    """The share of blocks whose mean colours differ in some channel."""
    differ = sum(
        1
        for a, b in zip(first, second)
        if max(abs(p - q) for p, q in zip(a, b)) > BLOCK_TOLERANCE
    )
    return differ / len(first)


@pytest.fixture(scope="module")
def image_support():
    from lumivex.plot import image

    try:
        image.svg_to_png(image.render_svg({"series": []}, 10, 10), scale=1)
    except image.ImageUnavailable as exc:
        skip_or_fail(f"image support unavailable: {exc}")
    return image


@pytest.mark.parametrize(
    "rendered",
    ["three-classes-common-norm", "one-curve-colour-no-fill"],
    indirect=True,
)
def test_image_matches_the_browser(rendered, image_support):
    """An image of the page's options looks like the page's screenshot."""
    fig, _, report, shot = rendered
    options = fig.to_dict(**report["labels"])

    def raster(options):
        svg = image_support.render_svg(options, *WINDOW)
        return block_means(image_support.svg_to_png(svg, scale=1))

    seen = block_means(shot)
    same = differing_share(seen, raster(options))
    fewer = differing_share(
        seen, raster(dict(options, series=options["series"][1:]))
    )
    blank = differing_share(seen, [(255.0, 255.0, 255.0)] * len(seen))
    assert same <= MOST_DIFFERING, same
    # The same measure notices a missing series and a blank image.
    assert fewer > MOST_DIFFERING and blank > MOST_DIFFERING, (fewer, blank)


def test_notebook_output_shows_its_image_without_scripts(
    browser, tmp_path, image_support
):
    fig = build_case("two-classes-common-norm")
    bundle = fig.display(height=400)._repr_mimebundle_()
    # What a viewer that sanitises outputs keeps of the fragment: the summary; viewers that
    # show images show the image.
    sanitised = re.sub(r"<script.*?</script>", "", bundle["text/html"],
                       flags=re.S)
    assert "<script" not in sanitised
    assert html.escape(bundle["text/plain"].splitlines()[0]) in sanitised
    encoded = base64.b64encode(bundle["image/svg+xml"].encode()).decode()
    sanitised = f'<img alt="chart" src="data:image/svg+xml;base64,{encoded}">'
    saved = tmp_path / "static.html"
    saved.write_text(
        "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>"
        + sanitised
        + "</body></html>",
        encoding="utf-8",
    )
    shot = tmp_path / "static.png"
    run_browser(
        browser, tmp_path, saved.as_uri(), "--hide-scrollbars",
        f"--screenshot={shot}",
    )
    counts = {}
    for pixel in png_pixels(shot.read_bytes())[2]:
        counts[pixel] = counts.get(pixel, 0) + 1
    for s in expected_view(fig)["series"]:
        target = hex_rgb(s["color"])
        near = sum(
            n
            for rgb, n in counts.items()
            if max(abs(p - q) for p, q in zip(rgb, target)) <= 12
        )
        assert near >= 30, f"curve {s['name']!r} not in the image"


# All layouts on one page (the library once), and pages that fill their
# window in frames of several sizes; each chart's boxes measured once drawn.
LAYOUT_REPORTER = """<script>
%(boxes)s
window.addEventListener('load',function(){
document.querySelectorAll('iframe[data-resize]').forEach(function(f){
 var size=f.getAttribute('data-resize').split('x');f.width=size[0];f.height=size[1];});
setTimeout(function(){
var out=[];function measure(win,el){try{var c=win.echarts.getInstanceByDom(el);
 out.push({width:c.getWidth(),height:c.getHeight(),boxes:lvxBoxes(c)});}
 catch(e){out.push({error:String(e)});}}
document.querySelectorAll('.lumivex-chart').forEach(function(el){measure(window,el);});
document.querySelectorAll('iframe').forEach(function(f){var w=f.contentWindow;
 measure(w,w.document.querySelector('.lumivex-chart'));});
var p=document.createElement('pre');p.id='chart-report';p.textContent=JSON.stringify(out);
document.body.appendChild(p);},400);});</script>"""


@pytest.fixture(scope="module")
def measured_layouts(browser, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("layouts")
    library = page._library_script()
    charts = []
    for layout in LAYOUTS:
        fig = layout_figure(layout[2])
        fragment = page.render_fragment(
            fig.to_dict(), animation=False, **layout_settings(layout)
        )
        assert fragment.startswith(library)
        charts.append(fragment[len(library):])
    frames = []
    for kind, layout in MEASURED[len(LAYOUTS):]:
        settings = layout_settings(layout)
        width, height = settings.pop("width"), settings.pop("height")
        text = layout_figure(layout[2]).to_html(**settings)
        # A resized frame opens at the largest size and is laid out again at
        # its smaller one.
        resize = f' data-resize="{width}x{height}"' if kind == "resized" else ""
        if resize:
            width, height = SIZES[-1]
        frames.append(
            f'<iframe width="{width}" height="{height}"{resize} '
            'style="border:0;display:block" '
            f'srcdoc="{html.escape(text.replace("<head>", "<head>" + ERROR_HOOK))}"></iframe>'
        )
    saved = tmp_path / "layouts.html"
    saved.write_text(
        "<!DOCTYPE html><html><head><meta charset='utf-8'>" + ERROR_HOOK
        + "</head><body style='margin:0'>" + library + "".join(charts)
        + "".join(frames) + LAYOUT_REPORTER % {"boxes": BOXES_SCRIPT}
        + "</body></html>",
        encoding="utf-8",
    )
    report = dumped_report(browser, tmp_path, saved.as_uri(), "--virtual-time-budget=20000")
    assert report is not None, "the layout page never reported"
    assert len(report) == len(MEASURED)
    return report


# Charts of a fixed size, then charts filling their frame, at its size from
# the start or after shrinking from the largest size.
MEASURED = (
    [("fixed", layout) for layout in LAYOUTS]
    + [("window", layout) for layout in WINDOW_FILLING]
    + [("resized", layout) for layout in WINDOW_FILLING[:-1]]
)


def test_layout_never_collides_in_the_browser(measured_layouts):
    """One test over the whole table, so that one browser measures it all."""
    faults = {}
    for (kind, layout), measured in zip(MEASURED, measured_layouts):
        fault = layout_fault(layout, measured)
        if fault:
            faults[f"{kind}-{layout_id(layout)}"] = fault
    assert faults == {}


def layout_fault(layout, measured):
    """What is wrong with one measured layout, or None."""
    if "error" in measured:
        return measured["error"]
    width, height, classes, title, place = layout
    if (measured["width"], measured["height"]) != (width, height):
        return f"drawn at {measured['width']} x {measured['height']}"
    boxes = measured["boxes"]
    shown = {"plot", "yname", "xname", "toolbox"}
    if title:
        shown.add("title")
    if classes > 1 and place != "none":
        shown |= {"legend", "legend-title"}
    if set(boxes) != shown:
        return f"parts drawn: {sorted(boxes)}"
    return collisions(boxes, width, height) or None
