"""What the package carries and claims: the chart library, its pins, a clean import."""
import importlib.metadata
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from packaging.requirements import Requirement

import lumivex
from support.page_figures import skip_or_fail

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
OLDEST_PINS = sorted((ROOT / "requirements").glob("oldest-py3.*.txt"))


STATIC = "lumivex/plot/static"


def test_committed_library_is_the_pinned_npm_package(fetch_tool, capsys):
    if not (ROOT / "node_modules" / "echarts" / "package.json").is_file():
        pytest.skip("no node_modules (npm ci) to compare the committed chart library with")
    assert fetch_tool(ROOT).main(["--check"]) == 0
    assert "is byte for byte echarts" in capsys.readouterr().out


@pytest.fixture
def fake_project(tmp_path, fetch_tool):
    """A project whose node_modules holds a fake pinned library, nothing copied yet: (tool,
    project, put), where ``put(path, text)`` writes a file of the project."""

    def put(rel, text):
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    put("package.json", json.dumps({"dependencies": {"echarts": "9.1.2"}}))
    put("node_modules/echarts/package.json", json.dumps({"version": "9.1.2"}))
    put(
        "node_modules/echarts/dist/echarts.min.js",
        "/* licence */ var echarts={};",
    )
    put("node_modules/echarts/LICENSE", "Apache")
    put("node_modules/echarts/NOTICE", "notice")
    put("node_modules/echarts/licenses/LICENSE-d3", "d3")
    put("node_modules/zrender/LICENSE", "zr")
    put("node_modules/tslib/LICENSE.txt", "ts")
    return fetch_tool(tmp_path), tmp_path, put


def test_fetch_tool_copies_script_and_licences_idempotently(fake_project, capsys):
    tool, root, put = fake_project
    put(f"{STATIC}/licenses/LICENSE-old", "from an earlier version")
    assert tool.main() == 0
    static = root / STATIC
    assert sorted(
        p.relative_to(static).as_posix()
        for p in static.rglob("*")
        if p.is_file()
    ) == [
        "LICENSE",
        "NOTICE",
        "VERSION",
        "echarts.min.js",
        "licenses/LICENSE-d3",
        "licenses/LICENSE-tslib",
        "licenses/LICENSE-zrender",
    ]
    assert (static / "VERSION").read_text() == "9.1.2\n"
    assert "LICENSE-old (removed)" in capsys.readouterr().out
    stamp = (static / "echarts.min.js").stat().st_mtime_ns
    assert tool.main() == 0
    assert "already in" in capsys.readouterr().out
    assert (static / "echarts.min.js").stat().st_mtime_ns == stamp


@pytest.mark.parametrize(
    "change, message",
    [
        (
            ("node_modules/echarts/package.json", '{"version": "9.0.0"}'),
            "has echarts 9.0.0 but package.json pins 9.1.2; run `npm ci`",
        ),
        (
            ("package.json", '{"dependencies": {"echarts": "^9.1.2"}}'),
            "exact version",
        ),
        (
            ("node_modules/echarts/dist/echarts.min.js", "s='</Script>'"),
            "cannot be inlined",
        ),
    ],
)
def test_fetch_tool_refuses_with_a_hint(fake_project, capsys, change, message):
    tool, root, put = fake_project
    put(*change)
    assert tool.main() == 1
    err = capsys.readouterr().err
    assert err.startswith("fetch_echarts: error: ") and message in err
    assert not (root / STATIC / "echarts.min.js").exists()


def test_fetch_tool_without_node_modules_says_npm_ci(fake_project, capsys):
    tool, root, _ = fake_project
    shutil.rmtree(root / "node_modules")
    assert tool.main() == 1
    assert "run `npm ci`" in capsys.readouterr().err


@pytest.fixture
def copied_project(fake_project):
    """The fake project with its library copied: (tool, the package's static folder)."""
    tool, root, _ = fake_project
    assert tool.main() == 0
    return tool, root / STATIC


@pytest.mark.parametrize(
    "change, reported",
    [
        (lambda static: None, None),
        (lambda static: (static / "NOTICE").unlink(), "NOTICE (missing)"),
        (
            lambda static: (static / "echarts.min.js").write_text("var echarts={ };"),
            "echarts.min.js (differs)",
        ),
        (
            lambda static: (static / "licenses" / "LICENSE-old").write_text("x"),
            "licenses/LICENSE-old (not in the package)",
        ),
    ],
    ids=["same", "missing", "differs", "extra"],
)
def test_check_reports_every_difference_from_npm(copied_project, capsys, change, reported):
    tool, static = copied_project
    capsys.readouterr()
    change(static)
    status = tool.main(["--check"])
    out, err = capsys.readouterr()
    if reported is None:
        assert status == 0 and "byte for byte echarts 9.1.2" in out
    else:
        assert status == 1 and reported in err
        assert "run `python tools/fetch_echarts.py` and commit the result" in err


def find_cmake():
    """The pinned cmake beside the test interpreter, else one on PATH."""
    beside = Path(sys.executable).parent / "cmake"
    return str(beside) if beside.is_file() else shutil.which("cmake")


@pytest.mark.parametrize("missing", ["echarts.min.js", "LICENSE", "NOTICE"])
def test_package_build_without_the_chart_library_stops_with_a_clear_message(tmp_path, missing):
    cmake = find_cmake()
    if cmake is None:
        pytest.skip("no cmake")
    tree = tmp_path / "tree"
    (tree / "lumivex" / "plot").mkdir(parents=True)
    shutil.copy(str(ROOT / "CMakeLists.txt"), str(tree))
    # The copy the tests import: the source tree's, or the installed package's.
    shutil.copytree(str(Path(lumivex.__file__).parent / "plot" / "static"),
                    str(tree / "lumivex" / "plot" / "static"))
    (tree / "lumivex" / "plot" / "static" / missing).unlink()
    # As scikit-build-core configures the package build.
    done = subprocess.run(
        [cmake, "-S", str(tree), "-B", str(tmp_path / "build"), "-DSKBUILD=2"],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert (f"The chart library is missing from the package: lumivex/plot/static/{missing} "
            "not found") in message


def test_installed_metadata_states_the_package_version():
    # The build backend reads lumivex.__version__ into the wheel's metadata (pyproject.toml,
    # [tool.scikit-build.metadata.version]): what pip reports is what the package says.
    try:
        dist = importlib.metadata.distribution("lumivex")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("lumivex is imported from the source tree, not an installed wheel")
    installed = {Path(dist.locate_file(name)).resolve() for name in dist.files or ()}
    if Path(lumivex.__file__).resolve() not in installed:
        pytest.skip("the lumivex imported is not the installed distribution's")
    assert dist.version == lumivex.__version__


def lower_bounds(python_version):
    """{package: oldest version} that pyproject.toml's dependencies allow on X.Y."""
    environment = {"python_version": python_version, "python_full_version": python_version + ".0"}
    bounds = {}
    for line in PYPROJECT["project"]["dependencies"]:
        requirement = Requirement(line)
        if requirement.marker is None or requirement.marker.evaluate(environment):
            (spec,) = requirement.specifier
            assert spec.operator == ">=", line
            bounds[requirement.name] = spec.version
    return bounds


@pytest.mark.parametrize("pins", OLDEST_PINS, ids=lambda path: path.stem)
def test_oldest_pins_are_the_dependency_lower_bounds(pins):
    version = re.fullmatch(r"oldest-py(3\.\d+)", pins.stem).group(1)
    pinned = dict(
        line.split("==")
        for line in pins.read_text().splitlines()
        if line and not line.startswith("#")
    )
    assert pinned == lower_bounds(version)


def test_requires_python_names_the_tested_interpreters():
    tested = sorted(re.fullmatch(r"oldest-py(3\.\d+)", p.stem).group(1) for p in OLDEST_PINS)
    oldest = min(tested, key=lambda v: int(v[2:]))
    newest_minor = max(int(v[2:]) for v in tested)
    assert PYPROJECT["project"]["requires-python"] == f">={oldest},<3.{newest_minor + 1}"
    classifiers = PYPROJECT["project"]["classifiers"]
    for version in tested:
        assert f"Programming Language :: Python :: {version}" in classifiers


def run_outside_the_tree(tmp_path, script, *args):
    """Runs `script` from outside any source tree with every warning an error, as users of the
    package see it; returns the completed process."""
    path = [str(Path(lumivex.__file__).parent.parent)] + [
        entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry
    ]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    env.pop("PYTHONWARNINGS", None)
    return subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(script), *args],
        cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120,
    )


def test_package_draws_a_page_with_the_library_imported_warning_free(tmp_path):
    script = """
        import sys
        from lumivex.plot.plots.densityplot import kdeplot
        kdeplot([1.0, 2.0, 2.5, 4.0], label=["a", "b", "a", "b"]).save(sys.argv[1])
        """
    page = tmp_path / "page.html"
    done = run_outside_the_tree(tmp_path, script, str(page))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    text = page.read_text(encoding="utf-8")
    version = (Path(lumivex.__file__).parent / "plot" / "static" / "VERSION").read_text().strip()
    assert f'version="{version}"' in text
    assert '"name":"a"' in text and '"name":"b"' in text


def test_images_are_drawn_warning_free_with_the_filters_left_as_found(tmp_path):
    # From 3.14 ctypes warns of the engine's packed structures as its modules are imported:
    # ignored there alone, so that the same layout defined elsewhere still warns.
    script = """
        import ctypes
        import sys
        import warnings
        from lumivex.plot import image
        from lumivex.plot.plots.densityplot import kdeplot
        try:
            image.require()
        except image.ImageUnavailable as exc:
            print("unavailable:", exc)
            sys.exit()
        filters = list(warnings.filters)
        figure = kdeplot([1.0, 2.0, 2.5, 4.0], label=["a", "b", "a", "b"])
        figure.save(sys.argv[1] + ".svg")
        figure.save(sys.argv[1] + ".png")
        assert warnings.filters == filters, (warnings.filters, filters)
        if sys.version_info >= (3, 14):
            try:
                type("Packed", (ctypes.Structure,), dict(_pack_=1, _fields_=[("a", ctypes.c_int)]))
            except DeprecationWarning:
                pass
            else:
                raise AssertionError("the layout deprecation is ignored outside the engine")
        """
    done = run_outside_the_tree(tmp_path, script, str(tmp_path / "chart"))
    assert done.returncode == 0, done.stderr
    if done.stdout.startswith("unavailable:"):
        skip_or_fail(done.stdout.strip())
    assert done.stderr == ""
    assert (tmp_path / "chart.svg").read_text(encoding="utf-8").startswith("<svg")
    assert (tmp_path / "chart.png").read_bytes().startswith(b"\x89PNG")


LABEXTENSION = ROOT / "labextension"


def load_labextension_tool():
    spec = importlib.util.spec_from_file_location("labextension",
                                                  ROOT / "tools" / "labextension.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


@pytest.mark.skipif(not (LABEXTENSION / "package.json").is_file(),
                    reason="no labextension/ source folder (installed package)")
def test_notebook_renderer_pins_are_exact_and_shared():
    manifest = json.loads((LABEXTENSION / "package.json").read_text())
    lock = json.loads((LABEXTENSION / "package-lock.json").read_text())
    pins = {**manifest["dependencies"], **manifest["devDependencies"]}
    for name, version in pins.items():
        assert re.fullmatch(r"\d+\.\d+\.\d+", version), (name, version)
        assert lock["packages"][f"node_modules/{name}"]["version"] == version, name
    # The chart library of the pages, and the builder of the JupyterLab pinned for the build.
    root_pins = json.loads((ROOT / "package.json").read_text())["dependencies"]
    assert pins["echarts"] == root_pins["echarts"]
    assert pins["@jupyterlab/builder"] == load_labextension_tool().pinned_jupyterlab()
    built = json.loads((load_labextension_tool().built_dir() / "package.json").read_text())
    assert built["name"] == manifest["name"]
    assert (load_labextension_tool().built_dir() / built["jupyterlab"]["_build"]["load"]).is_file()


@pytest.mark.notebook
def test_committed_notebook_renderer_is_the_rebuild(capsys):
    if shutil.which("node") is None or not (LABEXTENSION / "node_modules").is_dir():
        pytest.skip("needs node and `npm ci` in labextension/")
    if importlib.util.find_spec("jupyterlab") is None:
        pytest.skip("jupyterlab is not installed (pip install -r requirements/notebook.txt)")
    status = load_labextension_tool().main(["--check"])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert "is byte for byte the rebuild" in out
