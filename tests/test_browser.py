"""Saved pages in headless Chromium: the live chart and its screenshot."""

import html
import json
import os
import re
import shutil
import struct
import subprocess
import zlib

import pytest

from lumivex.plot import page

from page_figures import (
    FIGURE_CASES,
    HOSTILE_NAMES,
    build_case,
    expected_view,
    skip_or_fail,
)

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
# Writes what the live chart holds into the DOM once it has finished drawing.
REPORTER = """<script>(function(){
function put(out){var p=document.createElement('pre');p.id='chart-report';
p.textContent=JSON.stringify(out);document.body.appendChild(p);}
function report(chart){var o=chart.getOption();var x=o.xAxis[0];
put({errors:window.__errors,
 injected:window.__injected===undefined?null:String(window.__injected),
 scripts:document.getElementsByTagName('script').length,
 size:[chart.getWidth(),chart.getHeight(),window.innerWidth,window.innerHeight],
 series:o.series.map(function(s){return {name:s.name,color:s.color,
   filled:s.areaStyle!==undefined&&s.areaStyle!==null,points:s.data.length};}),
 legend:o.legend[0].data,
 x:{type:x.type,min:x.min===undefined?null:x.min,max:x.max===undefined?null:x.max}});}
try{var el=document.querySelector('.lumivex-chart');
 var chart=echarts.getInstanceByDom(el);var done=false;
 chart.on('finished',function(){if(!done){done=true;report(chart);}});}
catch(e){window.__errors.push(String(e));put({errors:window.__errors});}
})();</script>"""


@pytest.fixture(scope="module")
def browser():
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    skip_or_fail(
        "no headless Chromium on PATH (tried %s)" % ", ".join(BROWSERS)
    )


def browser_environment():
    """This process's environment without what a sanitizer test run adds.

    A preloaded sanitizer runtime makes the browser spin instead of start.
    """
    dropped = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    return {k: v for k, v in os.environ.items() if k not in dropped}


def run_browser(browser, tmp_path, url, *args):
    profile = tmp_path / ("profile-%d" % len(list(tmp_path.glob("profile-*"))))
    command = [
        browser,
        *FLAGS,
        "--user-data-dir=%s" % profile,
        "--window-size=%d,%d" % WINDOW,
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


def instrumented_page(fig):
    """Return the figure's page, animation off, with the hook and reporter."""
    text = page.render_page(fig.to_dict(), animation=False)
    head = text.index("<head>") + len("<head>")
    body = text.rindex("</body>")
    return (
        text[:head] + ERROR_HOOK + text[head:body] + REPORTER + text[body:],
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
    """Load one case's saved page.

    Returns the figure, the page, the report and the screenshot.
    """
    tmp_path = tmp_path_factory.mktemp(request.param)
    fig = build_case(request.param)
    text, plain = instrumented_page(fig)
    saved = tmp_path / "figure.html"
    saved.write_text(text, encoding="utf-8")
    url = saved.as_uri()
    dom = run_browser(browser, tmp_path, url, "--dump-dom")
    found = re.search(r'<pre id="chart-report">(.*?)</pre>', dom, re.S)
    assert (
        found
    ), "the chart never reported (script error or no 'finished' event)"
    report = json.loads(html.unescape(found.group(1)))
    shot = tmp_path / "shot.png"
    run_browser(
        browser, tmp_path, url, "--hide-scrollbars", "--screenshot=%s" % shot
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
    assert len(counts) > 50, "screenshot is nearly blank: %d colours" % len(
        counts
    )
    # Each curve's line is drawn in its own colour at full strength somewhere.
    for s in expected_view(fig)["series"]:
        target = hex_rgb(s["color"])
        near = sum(
            n
            for rgb, n in counts.items()
            if max(abs(p - q) for p, q in zip(rgb, target)) <= 12
        )
        assert near >= 30, "curve %r (%s) not visible: %d pixels" % (
            s["name"],
            s["color"],
            near,
        )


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
   names:c?c.getOption().series.map(function(s){return s.name;}):null});});
var p=document.createElement('pre');p.id='chart-report';
p.textContent=JSON.stringify(out);
document.body.appendChild(p);})();</script></body></html>"""


def test_notebook_outputs_render_side_by_side(browser, tmp_path):
    figs = [build_case("one-curve"), build_case("two-classes-common-norm")]
    cells = "".join(
        "<div class='output'>%s</div>"
        % page.render_fragment(f.to_dict(), animation=False)
        for f in figs
    )
    saved = tmp_path / "notebook.html"
    saved.write_text(
        NOTEBOOK_HEAD + cells + NOTEBOOK_REPORTER, encoding="utf-8"
    )
    dom = run_browser(browser, tmp_path, saved.as_uri(), "--dump-dom")
    report = json.loads(
        html.unescape(
            re.search(r'<pre id="chart-report">(.*?)</pre>', dom, re.S).group(
                1
            )
        )
    )
    assert report["errors"] == []
    assert report["global"] == "object" and report["defines"] == 0
    charts = report["charts"]
    assert [c["names"] for c in charts] == [["density"], ["a", "b"]]
    assert len({c["id"] for c in charts}) == 2
    # Each output takes the page's width.
    assert all(c["width"] >= WINDOW[0] - 40 for c in charts)
