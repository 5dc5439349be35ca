"""Shared pieces of the reliability tests: the extension's fixtures, a pure-Python world, and
subprocess runs.

The extension tests' conftest is loaded under a name of its own, so that its fixtures and
throwaway-package helpers serve these tests too without a second copy.
"""
import importlib.util
import json
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def load_extension_test_module(filename, name):
    """A module of tests/extension loaded under `name` (once), for its fixtures and tables."""
    if name not in sys.modules:
        path = os.path.join(ROOT, "tests", "extension", filename)
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


extension_fixtures = load_extension_test_module("conftest.py", "extension_fixtures")
dp = extension_fixtures.dp
world = extension_fixtures.world
make_package = extension_fixtures.make_package
kdeplot_entries = extension_fixtures.kdeplot_entries
MODULE = extension_fixtures.MODULE
ENTRY = extension_fixtures.ENTRY
SOURCE = extension_fixtures.SOURCE
raw_call = extension_fixtures.raw_call

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


# ---- A world without numpy and scipy ---------------------------------------------------------
#
# Release-built numpy changes reference counts without updating the debug interpreter's total,
# and importing it makes every garbage collection slow. Subprocesses that count references or
# allocations therefore load the extension in a throwaway package whose numpy, scipy and
# siblings are small pure-Python modules.

PURE_NUMPY = '''
    """The parts of numpy that kdeplot uses, over plain lists."""
    import math


    class str_(str):
        pass


    class Dtype:
        def __init__(self, kind):
            self.type = kind


    class Mask:
        def __init__(self, flags):
            self.flags = flags


    class Vector:
        def __init__(self, items, kind=float):
            self.items, self.dtype = list(items), Dtype(kind)

        def __len__(self):
            return len(self.items)

        def __getitem__(self, index):
            # Loops rather than comprehensions: the 3.11 debug interpreter fails an assertion of
            # its own (STACK_LEVEL() == 0) when making a comprehension's function runs out of
            # memory, Python code calling Python code as much as the extension.
            kept = []
            if isinstance(index, Mask):
                for v, keep in zip(self.items, index.flags):
                    if keep:
                        kept.append(v)
            else:
                for i in index:
                    kept.append(self.items[i])
            return Vector(kept, self.dtype.type)

        def __eq__(self, other):
            flags = []
            for v in self.items:
                flags.append(v == other)
            return Mask(flags)

        def min(self):
            return min(self.items)

        def max(self):
            return max(self.items)


    def argsort(vector):
        return sorted(range(len(vector)), key=vector.items.__getitem__)


    sqrt = math.sqrt


    def unique(vector):
        return sorted(set(vector.items))
'''

PURE_KDE = '''
    class _Covariance:
        @staticmethod
        def squeeze():
            return 0.25


    class gaussian_kde:
        covariance = _Covariance()

        def __init__(self, data):
            self.data = data
'''

PURE_UTILS = '''
    import math

    import numpy as np

    DEFAULT_PALETTE = ["#123456"]


    def check_input(values):
        x, y, label = values
        if label is not None and len(label) != len(x):
            raise ValueError("`label` must match `x`")
        kind = np.str_ if x and isinstance(x[0], str) else float
        return np.Vector(x, kind), y, None if label is None else np.Vector(label, type(label[0]))


    def calculate_density_curve(data, axis, weight=1.0):
        values = sorted(set(data.items)) if axis == "category" else data.items[:3]
        curve = []
        for v in values:
            curve.append([v, weight])
        if axis == "category":
            return curve, (-math.inf, math.inf)
        return curve, (data.min() - 1.0, data.max() + 1.0)
'''

PURE_PACKAGE = {
    "numpy/__init__.py": PURE_NUMPY,
    "scipy/__init__.py": "",
    "scipy/stats/__init__.py": "",
    "scipy/stats/kde.py": PURE_KDE,
    "lumivex/utils.py": PURE_UTILS,
    "lumivex/plot/series.py": """
        class LineSeries:
            def __init__(self, **options):
                self.options = options
    """,
}


# A pure-Python module with the top level of densityplot: what the interpreter's import system
# does on its own when the same imports fail.
PURE_TWIN = """
    import numpy as np
    from scipy.stats.kde import gaussian_kde
    from ..result import Figure
    from ..sampler import RosenblattSubsampler
    from ..series import LineSeries
    from ...utils import check_input, calculate_density_curve, DEFAULT_PALETTE


    def kdeplot(x, y=None, label=None, color: "unicode" = None, common_norm=True,
                fill_area: bool = True):
        pass


    __test__ = {}
"""


def run_process(root, script, timeout=600):
    """Runs `script` in `root` with the interpreter running the tests (faulthandler on); returns
    the completed process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(root)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(script)],
                          cwd=str(root), env=env, capture_output=True, text=True,
                          timeout=timeout)


def script_result(done):
    """The JSON of the last line of output of a script run by run_process; fails the test with
    the output when the run failed."""
    lines = done.stdout.strip().splitlines()
    assert done.returncode == 0 and lines, (
        "subprocess failed (exit %d)\nstdout:\n%s\nstderr:\n%s"
        % (done.returncode, done.stdout[-4000:], done.stderr[-4000:]))
    return json.loads(lines[-1])


def run_script(root, script, timeout=600):
    """Runs `script` in `root` with the interpreter running the tests; the script's last line of
    output is JSON, which is returned. Fails the test with the output when the run fails."""
    return script_result(run_process(root, script, timeout))


# Counts references (debug interpreter) and allocated blocks, with cycles collected; used by the
# scripts run in subprocesses.
MEASURE = '''
    import gc
    import sys


    def totals():
        # From 3.12 the attribute cache keeps the names it last looked up by their address,
        # among them names that the interpreter makes for a single lookup (its import system
        # reads a spec's attributes so): emptied, so that what it holds is not counted.
        sys._clear_type_cache()
        gc.collect()
        refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
        return refs, sys.getallocatedblocks()


    def grows(deltas):
        """A path leaks when every measured round grows, as CPython's leak hunting judges."""
        return bool(deltas) and all(delta > 0 for delta in deltas)


    def measure(path, warmup=3, rounds=3, calls=10):
        refs, blocks = [], []
        for round_ in range(warmup + rounds):
            before = totals()
            for _ in range(calls):
                path()
            after = totals()
            if round_ >= warmup:
                refs.append(after[0] - before[0])
                blocks.append(after[1] - before[1])
        return refs, blocks
'''
