"""Notebooks for real: JupyterLab and Notebook 7 with the package's renderer, and nbconvert's
page offline.

Marked `notebook` (pytest -m notebook): they need requirements/notebook.txt, Node with
`npm ci` run in labextension/ (the renderer's build and the browser driver, playwright-core)
and Chromium on PATH, and skip without them.
"""
import base64
import gzip
import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

import lumivex
from lumivex.plot import notebook

pytestmark = pytest.mark.notebook

ROOT = Path(__file__).resolve().parent.parent
PLAYWRIGHT = ROOT / "labextension" / "node_modules" / "playwright-core"
DRIVER = Path(__file__).resolve().parent / "support" / "notebook_driver.js"
PACKAGE_PARENT = Path(lumivex.__file__).resolve().parent.parent
# Where the renderer is when the tests run in the source tree; an installed wheel puts it in
# the environment's share/jupyter, which JupyterLab searches anyway.
SOURCE_DATA = ROOT / "share" / "jupyter"
OUTPUT_LIMIT = 60_000
CHARTS = 3
# A 3-class figure per chart cell, each left as the cell's last value.
CELLS = [
    "import numpy as np\n"
    "from lumivex.plot.plots.densityplot import kdeplot\n"
    "rng = np.random.default_rng(0)\n"
    "values = np.concatenate([rng.normal(i, 1.0, 300) for i in range(3)])\n"
    "labels = np.repeat(['a', 'b', 'c'], 300)",
] + [f"kdeplot(values + {shift}, label=labels)" for shift in range(CHARTS)] + [
    # An output as an untrusted notebook could hold it: options that would put markup into the
    # page through the chart library, which the renderer drops.
    "import json\n"
    "from IPython.display import display\n"
    "from lumivex.plot import notebook\n"
    "options = kdeplot(values, label=labels).to_dict()\n"
    "options['tooltip']['formatter'] = '<img src=x onerror=\"window.__injected=1\">'\n"
    "options['tooltip']['extraCssText'] = 'background:url(x)'\n"
    "options['legend']['formatter'] = '<b>{name}</b>'\n"
    "display({notebook.MIME_TYPE: {'options': json.dumps(options), 'height': 300},\n"
    "         'text/plain': 'hostile'}, raw=True)",
]
# The renderer draws every chart above; the HTML fallback (nbconvert's page) the kdeplot ones.
RENDERED = CHARTS + 1


def needed(module):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (pip install -r requirements/notebook.txt)")


@pytest.fixture(scope="module")
def driver():
    """Runs the browser driver: ``driver(mode, url)`` gives its JSON report."""
    for module in ("jupyterlab", "ipykernel", "nbconvert"):
        needed(module)
    node, chromium = shutil.which("node"), shutil.which("chromium")
    if node is None or chromium is None or not PLAYWRIGHT.is_dir():
        pytest.skip("needs node, chromium on PATH and `npm ci` in labextension/")

    def run(mode, url, count):
        done = subprocess.run(
            [node, str(DRIVER), str(PLAYWRIGHT), chromium, mode, url, str(count)],
            capture_output=True, text=True, timeout=300,
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])
    return run


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Each front end the renderer is for: its module, its application's configuration name, and
# the path that opens a notebook.
FRONT_ENDS = {
    "jupyterlab": ("jupyterlab", "LabApp", "lab/tree"),
    "notebook7": ("notebook", "JupyterNotebookApp", "notebooks"),
}


@pytest.fixture(scope="module", params=sorted(FRONT_ENDS))
def lab(request, tmp_path_factory, driver):
    """A JupyterLab or Notebook 7 server on localhost serving a folder: (url to open a notebook
    by its name, folder)."""
    module, app, notebook_path = FRONT_ENDS[request.param]
    needed(module)
    home = tmp_path_factory.mktemp(request.param)
    folder = home / "notebooks"
    folder.mkdir()
    data_path = [str(SOURCE_DATA)] if (SOURCE_DATA / "labextensions").is_dir() else []
    env = dict(
        os.environ,
        JUPYTER_CONFIG_DIR=str(home / "config"),
        JUPYTER_DATA_DIR=str(home / "data"),
        JUPYTER_RUNTIME_DIR=str(home / "runtime"),
        IPYTHONDIR=str(home / "ipython"),
        JUPYTER_PATH=os.pathsep.join(data_path),
        # The kernel imports the package under test.
        PYTHONPATH=os.pathsep.join(
            [str(PACKAGE_PARENT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                                     if p]),
    )
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", module, "--no-browser", f"--port={port}",
         "--ServerApp.ip=127.0.0.1", "--ServerApp.port_retries=0", "--IdentityProvider.token=",
         "--ServerApp.password=", f"--ServerApp.root_dir={folder}",
         "--ServerApp.allow_root=True", f"--{app}.expose_app_in_browser=True",
         # Nothing is fetched: no extension catalogue, no update check.
         "--LabApp.extension_manager=readonly",
         "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate"],
        cwd=str(folder), env=env, stdout=subprocess.DEVNULL,
        stderr=open(home / "server.log", "w"),
    )
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 90
        while True:
            try:
                with urllib.request.urlopen(url + "/api/status", timeout=5):
                    break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    pytest.fail(f"{request.param} did not start:\n"
                                + (home / "server.log").read_text())
                time.sleep(0.3)
        yield f"{url}/{notebook_path}", folder
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def output_sizes(saved):
    """The size of each kdeplot output as the .ipynb stores it, in cell order."""
    sizes = []
    for cell in saved["cells"]:
        for output in cell.get("outputs", []):
            if {notebook.MIME_TYPE, "text/html"} <= set(output.get("data", {})):
                sizes.append(len(json.dumps(output, indent=1)))
    return sizes


@pytest.fixture(scope="module")
def ran_notebook(lab, driver):
    """The notebook of CELLS run in JupyterLab and saved: (the driver's report, its path)."""
    import nbformat
    from nbformat.v4 import new_code_cell, new_notebook

    url, folder = lab
    path = folder / "charts.ipynb"
    nb = new_notebook(cells=[new_code_cell(source) for source in CELLS])
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3",
                                 "language": "python"}
    nbformat.write(nb, str(path))
    report = driver("lab", f"{url}/{path.name}", RENDERED)
    return report, path


def drawn_everywhere(charts, count):
    assert len(charts) == count, charts
    for chart in charts:
        assert chart["canvas"] and chart["width"] > 300 and chart["height"] > 200, chart
        # Axes, curves and their filled areas: well over a few stray pixels.
        assert chart["drawn"] > 0.03, chart


class TestJupyterLab:
    def test_every_chart_is_drawn_by_the_renderer(self, ran_notebook):
        report, _ = ran_notebook
        assert report["errors"] == []
        drawn_everywhere(report["charts"], RENDERED)
        # The renderer, not the HTML fallback, drew them.
        assert report["htmlCharts"] == 0

    def test_tooltips_list_every_class_and_hostile_options_inject_nothing(self, ran_notebook):
        report, _ = ran_notebook
        for chart in report["charts"]:
            # The renderer's own tooltip: the hovered x, then each class with its density.
            lines = (chart["tooltip"] or "").split("\n")
            assert [line.split("\t")[0].strip() for line in lines[1:]] == ["a", "b", "c"], chart
        assert report["injected"] is None

    def test_saved_notebook_is_small(self, ran_notebook):
        _, path = ran_notebook
        saved = json.loads(path.read_text(encoding="utf-8"))
        sizes = output_sizes(saved)
        assert len(sizes) == CHARTS
        packed = gzip.compress(lumivex.plot.page.chart_library().encode(), 9, mtime=0)
        library = len(base64.b64encode(packed))
        # The first chart of the kernel brings the library, gzipped, for the HTML fallback;
        # every other output is the options, the image and a fragment that reuses it.
        assert sizes[0] <= library + OUTPUT_LIMIT, sizes
        assert max(sizes[1:]) <= OUTPUT_LIMIT, sizes
        assert path.stat().st_size <= library + RENDERED * OUTPUT_LIMIT + 10_000

    def test_nbconvert_page_shows_every_chart_offline(self, ran_notebook, driver, tmp_path):
        _, path = ran_notebook
        page_path = tmp_path / "charts.html"
        done = subprocess.run(
            [sys.executable, "-m", "nbconvert", "--to", "html", "--output-dir", str(tmp_path),
             str(path)],
            capture_output=True, text=True, timeout=120,
        )
        assert done.returncode == 0, done.stderr
        report = driver("page", page_path.as_uri(), CHARTS)
        drawn_everywhere(report["charts"], CHARTS)
        assert report["errors"] == []
