"""Fixtures for the densityplot extension: recorders in its namespace and throwaway packages."""
import ctypes
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from lumivex.plot.plots import densityplot

MODULE = "lumivex.plot.plots.densityplot"
ENTRY = "lumivex.plot.plots.densityplot.kdeplot"
SOURCE = "lumivex\\plot\\plots\\densityplot"
COLLABORATORS = ("np", "check_input", "calculate_density_curve", "LineSeries", "Figure",
                 "gaussian_kde")


@pytest.fixture
def dp():
    """The extension module, with its namespace restored after the test."""
    saved = dict(densityplot.__dict__)
    yield densityplot
    densityplot.__dict__.clear()
    densityplot.__dict__.update(saved)


def kdeplot_entries(excinfo):
    """The traceback entries that the extension added: (file, line, function)."""
    return [(e.filename, e.lineno, e.name)
            for e in __import__("traceback").extract_tb(excinfo.value.__traceback__)
            if e.filename == SOURCE]


def raw_call(function, args, kwargs):
    """Calls through the C API, which lets a keyword dict hold keys of any type."""
    api = ctypes.pythonapi
    api.PyObject_Call.restype = ctypes.py_object
    api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return api.PyObject_Call(function, args, kwargs)


class Log(list):
    """The calls that the fakes saw, in order: (who, args, kwargs)."""

    def fake(self, who, result=None, effect=None):
        def call(*args, **kwargs):
            self.append((who, args, kwargs))
            if effect is not None:
                return effect(*args, **kwargs)
            return result
        return call

    def names(self):
        return [who for who, _, _ in self]

    def of(self, who):
        return [(args, kwargs) for name, args, kwargs in self if name == who]


class FakeKDE:
    """Stands in for the estimator: records its data, holds a fixed covariance."""

    def __init__(self, log, covariance):
        self.log = log
        self.covariance_value = covariance

    def __call__(self, data):
        self.log.append(("gaussian_kde", (data,), {}))
        estimator = type("Estimator", (), {})()
        estimator.covariance = np.array([[self.covariance_value]])
        return estimator


class FakeFigure:
    def __init__(self, log):
        self.log = log
        log.append(("Figure", (), {}))

    def add(self, series):
        self.log.append(("add", (series,), {}))
        self.added = series
        return "ignored"


@pytest.fixture
def world(dp):
    """Recording fakes bound in the module's namespace for every collaborator but numpy.

    `world.check_result`, `world.curve_result` and `world.covariance` set what the fakes hand
    back; series are dicts of the keywords they were made with, keeping their order.
    """
    log = Log()

    class World:
        pass

    w = World()
    w.log = log
    w.check_result = None
    w.covariance = 4.0

    def default_curve(data, axis, **kwargs):
        if axis == "category":
            return [["curve", len(data)]], (-np.inf, np.inf)
        return [["curve", len(data)]], (float(np.min(data)) - 1.0, float(np.max(data)) + 1.0)
    w.curve = default_curve

    def check_input(values):
        log.append(("check_input", (values,), {}))
        if w.check_result is not None:
            return w.check_result
        x, y, label = values
        x = np.asarray(x)
        return (x if x.dtype.type is np.str_ else x.astype(float)), y, (
            None if label is None else np.asarray(label))

    def curve(*args, **kwargs):
        log.append(("calculate_density_curve", args, kwargs))
        return w.curve(*args, **kwargs)

    def line_series(*args, **kwargs):
        log.append(("LineSeries", args, kwargs))
        assert not args
        return dict(kwargs)

    dp.check_input = check_input
    dp.calculate_density_curve = curve
    dp.LineSeries = line_series
    dp.Figure = lambda: FakeFigure(log)
    dp.gaussian_kde = FakeKDE(log, 4.0)
    w.kde = dp.gaussian_kde
    w.dp = dp
    return w


# ---- Throwaway packages, run in subprocesses ------------------------------------------------

FAKE_SIBLINGS = {
    "lumivex/__init__.py": "",
    "lumivex/plot/__init__.py": "",
    "lumivex/plot/plots/__init__.py": "",
    "lumivex/utils.py": """
        import builtins
        builtins.sibling_runs = getattr(builtins, "sibling_runs", 0) + 1
        DEFAULT_PALETTE = ["#123456"]
        def check_input(values):
            return values[0], values[1], values[2]
        def calculate_density_curve(data, x_axis_type, weight=1.0):
            return [[1.0, weight]], (0.0, 1.0)
    """,
    "lumivex/plot/result.py": """
        class Figure:
            def add(self, series):
                self.series = series
    """,
    "lumivex/plot/series.py": """
        class LineSeries:
            def __init__(self, **options):
                self.options = options
    """,
    "lumivex/plot/sampler.py": "class RosenblattSubsampler:\n    pass\n",
}


def make_package(root, overrides=None, extension=None):
    """Writes the fake siblings (with `overrides` by path) and a copy of the extension."""
    files = dict(FAKE_SIBLINGS, **(overrides or {}))
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text))
    extension = extension or densityplot.__file__
    shutil.copy(extension, root / "lumivex" / "plot" / "plots" / os.path.basename(extension))
    return root


def run_python(root, script, *flags, extra_path=None):
    """Runs `script` with the test interpreter in `root` (then `extra_path`) on the module search
    path; returns the completed process."""
    path = [str(root)] + ([str(extra_path)] if extra_path else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        path + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(script)], cwd=root,
                          env=env, capture_output=True, text=True, timeout=120)


class MismatchedBuild:
    """A module file and the interpreter version it claims to be built for."""

    def __init__(self, path, version):
        self.path, self.version = path, version


@pytest.fixture(scope="session")
def mismatched_build(tmp_path_factory):
    """A build of the extension that claims to be for another interpreter version: 3.10, or 3.9
    when the tests run on 3.10."""
    version = "3.9" if sys.version_info[:2] == (3, 10) else "3.10"
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = tmp_path_factory.mktemp("built-for-" + version)
    variant = "debug" if hasattr(sys, "gettotalrefcount") else "release"
    subprocess.run([sys.executable, os.path.join(root, "tools", "build.py"), "--variant", variant,
                    "--built-for", version, "--out", str(out)], check=True, cwd=root,
                   capture_output=True, timeout=600)
    (built,) = out.glob("densityplot*")
    return MismatchedBuild(str(built), version)
