"""The linter's verdict on the repository, with the rules pyproject.toml sets."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.lint


def ruff(*args, stdin=None):
    """Run the linter from the repository root; return the finished process."""
    if importlib.util.find_spec("ruff") is None:
        pytest.fail(
            f"ruff is not installed in {sys.prefix}: install requirements/test.txt",
            pytrace=False,
        )
    return subprocess.run(
        [sys.executable, "-m", "ruff", *args], cwd=ROOT, input=stdin,
        capture_output=True, text=True, timeout=120,
    )


def test_repository_passes_the_linter():
    done = ruff("check", "--no-cache", ".")
    assert done.returncode == 0, done.stdout + done.stderr


# One fault per configured rule family, each named by the rule that reports it.
PLANTED = {
    "UP031": 'message = "got %s" % value\n',
    "UP032": 'message = "got {}".format(value)\n',
    "F401": "import os\n",
    "I001": "import sys\nimport os\n\nprint(os, sys)\n",
    "E501": f'text = "{"x" * 100}"\n',
}


@pytest.mark.parametrize("rule, source", PLANTED.items(), ids=list(PLANTED))
def test_configured_rules_catch_their_fault(source, rule):
    # Checked as if it were a module of the package, so the file's place in
    # the tree chooses the configuration and ignores as for the real files.
    done = ruff("check", "--no-cache", "--output-format", "concise",
                "--stdin-filename", "lumivex/planted.py", "-", stdin=source)
    assert done.returncode == 1 and f" {rule} " in done.stdout, done.stdout + done.stderr
