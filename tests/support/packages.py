"""Throwaway packages holding a copy of the extension, and the subprocesses that import it.

A package is a folder of files by relative path: the extension is copied into
``lumivex/plot/plots``, beside whatever siblings (and numpy or scipy) the test writes. Texts are
dedented before they are written.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

from lumivex.plot.plots import densityplot

from . import kdeplot_source, leaks

SUPPORT = Path(__file__).resolve().parent


def pure(name):
    """The text of the stand-in module ``support.pure.<name>``."""
    return (SUPPORT / "pure" / f"{name}.py").read_text(encoding="utf-8")


# Siblings that run with the real numpy and scipy: the extension's load, its calls and its
# imports' side effects (utils counts how often it runs) are what is tested.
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
    "lumivex/plot/result.py": pure("result"),
    "lumivex/plot/series.py": pure("series"),
    "lumivex/plot/sampler.py": pure("sampler"),
}

# A package without numpy and scipy, for the subprocesses that count references or allocations
# (see support.pure), with the leak measurement beside it as ``leaks``.
PURE_PACKAGE = {
    "numpy/__init__.py": pure("numpy"),
    "scipy/__init__.py": "",
    "scipy/stats/__init__.py": "",
    "scipy/stats/kde.py": pure("kde"),
    "lumivex/utils.py": pure("utils"),
    "leaks.py": Path(leaks.__file__).read_text(encoding="utf-8"),
}

# The Python module the extension stands for, as a module of its own: what the interpreter's
# import system does on its own when the same imports fail. The extension's namespace also
# holds __test__.
PURE_TWIN = kdeplot_source.TEXT + "\n__test__ = {}\n"


def make_package(root, overrides=None, extension=None):
    """Writes the fake siblings (with `overrides` by path) and a copy of the extension (or of
    the module file `extension`) under `root`; returns `root`."""
    files = dict(FAKE_SIBLINGS, **(overrides or {}))
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text))
    extension = extension or densityplot.__file__
    shutil.copy(extension, root / "lumivex" / "plot" / "plots" / os.path.basename(extension))
    return root


def _environment(path):
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(p) for p in path] + inherited))


def run_python(root, script, *flags, extra_path=None):
    """Runs `script` with the test interpreter in `root` (then `extra_path`) on the module search
    path; returns the completed process."""
    path = [root] + ([extra_path] if extra_path else [])
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(script)], cwd=root,
                          env=_environment(path), capture_output=True, text=True, timeout=120)


def run_process(root, script, timeout=600):
    """Runs `script` in `root` with the interpreter running the tests (faulthandler on); returns
    the completed process."""
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(script)],
                          cwd=str(root), env=_environment([root]), capture_output=True,
                          text=True, timeout=timeout)


def script_result(done):
    """The JSON of the last line of output of a script run by run_process; fails the test with
    the output when the run failed."""
    lines = done.stdout.strip().splitlines()
    assert done.returncode == 0 and lines, (
        f"subprocess failed (exit {done.returncode})\nstdout:\n{done.stdout[-4000:]}\n"
        f"stderr:\n{done.stderr[-4000:]}")
    return json.loads(lines[-1])


def run_script(root, script, timeout=600):
    """Runs `script` in `root` with the interpreter running the tests; the script's last line of
    output is JSON, which is returned. Fails the test with the output when the run fails."""
    return script_result(run_process(root, script, timeout))
