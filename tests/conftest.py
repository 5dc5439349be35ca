"""Fixtures shared by every test folder; what they are made of lives in the support package."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from support.fakes import World

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def dp():
    """The extension module, with its namespace restored after the test."""
    from lumivex.plot.plots import densityplot

    saved = dict(densityplot.__dict__)
    yield densityplot
    densityplot.__dict__.clear()
    densityplot.__dict__.update(saved)


@pytest.fixture
def world(dp):
    """Recording fakes bound in the module's namespace for every collaborator but numpy
    (support.fakes.World)."""
    return World(dp)


class MismatchedBuild:
    """A module file and the interpreter version it claims to be built for."""

    def __init__(self, path, version):
        self.path, self.version = path, version


@pytest.fixture(scope="session")
def mismatched_build(tmp_path_factory):
    """A build of the extension that claims to be for another interpreter version: 3.10, or 3.9
    when the tests run on 3.10."""
    version = "3.9" if sys.version_info[:2] == (3, 10) else "3.10"
    out = tmp_path_factory.mktemp("built-for-" + version)
    variant = "debug" if hasattr(sys, "gettotalrefcount") else "release"
    subprocess.run([sys.executable, str(ROOT / "tools" / "build.py"), "--variant", variant,
                    "--built-for", version, "--out", str(out)], check=True, cwd=ROOT,
                   capture_output=True, timeout=600)
    (built,) = out.glob("densityplot*")
    return MismatchedBuild(str(built), version)


@pytest.fixture
def fetch_tool(monkeypatch):
    """tools/fetch_echarts.py, loaded afresh by ``fetch_tool(project)`` and pointed at the
    project folder `project`."""

    def load(project):
        spec = importlib.util.spec_from_file_location("fetch_echarts",
                                                      ROOT / "tools" / "fetch_echarts.py")
        tool = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tool)
        monkeypatch.setattr(tool, "ROOT", project)
        monkeypatch.setattr(tool, "NODE_MODULES", project / "node_modules")
        monkeypatch.setattr(tool, "STATIC", project / "lumivex" / "plot" / "static")
        return tool
    return load
