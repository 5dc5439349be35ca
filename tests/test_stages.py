"""The test command's stages (tools/lib.sh) choose their tests by the markers of pyproject.toml."""
import subprocess
from pathlib import Path

import pytest

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
PYTEST = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["pytest"]
MARKERS = [line.split(":")[0] for line in PYTEST["ini_options"]["markers"]]


def stage_selections():
    """stage -> (role, pytest -m expression) of every stage, as tools/test.sh runs them."""
    script = ('unset LUMIVEX_TESTS; for s in $(all_stages); do '
              'printf "%s|%s|%s\\n" "$s" "$(stage_role "$s")" "$(stage_tests "$s")"; done')
    done = subprocess.run(["bash", "-c", f'ROOT=$1 && source "$1/tools/lib.sh" && {script}',
                           "lib", str(ROOT)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return {stage: (role, tests) for stage, role, tests in
            (line.split("|") for line in done.stdout.splitlines())}


def selects(tests, markers):
    """Whether the -m expression `tests` selects a test with `markers` (and no other of
    MARKERS). pytest's expressions of names, not, and, or and brackets read the same in Python:
    a name that is not a registered marker raises NameError."""
    return not tests or eval(tests, {"__builtins__": {}}, {m: m in markers for m in MARKERS})


SELECTIONS = stage_selections()


@pytest.mark.parametrize("stage", sorted(SELECTIONS))
def test_each_stage_has_a_role_over_the_registered_markers(stage):
    role, tests = SELECTIONS[stage]
    assert role, f"{stage} has no role"
    selects(tests, ())


# The roles that run only what is marked for them: what needs an environment of its own
# (JupyterLab, the docs site), and what needs a debug interpreter's totals and assertions.
ONLY_MARKED = {"docs", "debug"}


def test_unmarked_tests_run_everywhere_and_each_marker_somewhere():
    assert all(selects(tests, ()) for role, tests in SELECTIONS.values()
               if role not in ONLY_MARKED)
    assert all(not selects(tests, ()) for role, tests in SELECTIONS.values()
               if role in ONLY_MARKED)
    for marker in MARKERS:
        assert any(selects(tests, (marker,)) for _, tests in SELECTIONS.values()), marker
