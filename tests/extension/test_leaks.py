"""No call path leaks a reference: each is repeated under the debug interpreter."""
import sys
import warnings

import pytest

from support import paths
from support.leaks import grows, measure

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug interpreter (sys.gettotalrefcount)")

CALLS_PER_ROUND = 40
# Warm-up rounds of each of the alternating measurements of a path with the package's modules.
PACKAGE_WARMUP_ROUNDS = 3
PACKAGE_MEASUREMENTS = 2


@pytest.mark.parametrize("name", paths.PATH_NAMES)
def test_path_does_not_leak(dp, name):
    (overrides, path), = [(o, p) for n, o, p in paths.build_paths(dp) if n == name]
    paths.install(dp, overrides)
    refs, blocks = measure(path, calls=CALLS_PER_ROUND)
    assert not grows(refs), f"references grew every round: {refs}"
    assert not grows(blocks), f"memory blocks grew every round: {blocks}"


@pytest.mark.parametrize("name", sorted(paths.REAL_PATHS))
def test_path_with_the_package_modules_does_not_leak(dp, name):
    # numpy's reference changes escape the debug total, but a leaked object stays allocated.
    # numpy's and scipy's own caches grow for a while under a debug interpreter (3.11's by a few
    # blocks a round over many rounds of plain gaussian_kde calls): the same path written in
    # Python, measured alternately in the same run, is what the extension is held to.
    path = paths.REAL_PATHS[name]
    twin = paths.python_twin(dp)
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
