"""No call path leaks a reference: each is repeated under the debug interpreter."""
import sys
import warnings
from pathlib import Path

import pytest

from support import paths, real_paths
from support.leaks import grows, measure
from support.packages import PURE_PACKAGE, make_package, run_script

pytestmark = [pytest.mark.leaks,
              pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                 reason="needs a debug interpreter (sys.gettotalrefcount)")]

CALLS_PER_ROUND = 40
# Warm-up rounds of each of the alternating measurements of a path with the package's modules.
PACKAGE_WARMUP_ROUNDS = 3
PACKAGE_MEASUREMENTS = 2
TESTS = Path(__file__).resolve().parent.parent

# Every pure path measured in one process of pure stand-ins: a collection there walks the
# objects of a few small modules, not those of numpy, scipy and pyarrow (about 1 ms against 39).
PURE_PATHS = '''
    import json
    import os
    import sys

    sys.path.append({tests!r})
    import lumivex.plot.plots.densityplot as dp
    from support import paths
    from support.leaks import measure

    # The stand-ins of this folder, not the real modules, are what the extension imported.
    assert all(sys.modules[name].__file__.startswith(os.getcwd())
               for name in ("numpy", "scipy.stats.kde", "lumivex.utils")), sys.modules
    assert "pyarrow" not in sys.modules
    saved = dict(dp.__dict__)
    deltas = {{}}
    for name, overrides, path in paths.build_paths(dp):
        paths.install(dp, overrides)
        deltas[name] = measure(path, calls={calls})
        dp.__dict__.clear()
        dp.__dict__.update(saved)
    print(json.dumps(deltas))
'''


@pytest.fixture(scope="module")
def pure_deltas(tmp_path_factory):
    """name -> (reference deltas, block deltas) of each pure path's measured rounds."""
    root = make_package(tmp_path_factory.mktemp("pure-paths"), PURE_PACKAGE)
    return run_script(root, PURE_PATHS.format(tests=str(TESTS), calls=CALLS_PER_ROUND))


@pytest.mark.stand_ins
@pytest.mark.parametrize("name", paths.PATH_NAMES)
def test_path_does_not_leak(pure_deltas, name):
    refs, blocks = pure_deltas[name]
    assert not grows(refs), f"references grew every round: {refs}"
    assert not grows(blocks), f"memory blocks grew every round: {blocks}"


@pytest.mark.parametrize("name", sorted(real_paths.REAL_PATHS))
def test_path_with_the_package_modules_does_not_leak(dp, name):
    # numpy's reference changes escape the debug total, but a leaked object stays allocated.
    # numpy's and scipy's own caches grow for a while under a debug interpreter (3.11's by a few
    # blocks a round over many rounds of plain gaussian_kde calls): the same path written in
    # Python, measured alternately in the same run, is what the extension is held to.
    path = real_paths.REAL_PATHS[name]
    twin = real_paths.python_twin(dp)
    extension_blocks, control_blocks = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(PACKAGE_MEASUREMENTS):
            extension_blocks += measure(lambda: path(dp.kdeplot), PACKAGE_WARMUP_ROUNDS,
                                        calls=CALLS_PER_ROUND)[1]
            control_blocks += measure(lambda: path(twin), PACKAGE_WARMUP_ROUNDS,
                                      calls=CALLS_PER_ROUND)[1]
    settled = max(control_blocks + [0])
    assert not all(delta > settled for delta in extension_blocks), (
        f"memory blocks grew every round: {extension_blocks}, the Python twin's at most by "
        f"{settled}: {control_blocks}")
