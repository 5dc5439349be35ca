"""The interpreter lists of tools/versions against every file that names interpreters."""
import re
from pathlib import Path

import pytest
from packaging.requirements import Requirement

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
REQUIREMENTS = ROOT / "requirements"
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def read_versions():
    """KEY -> words of each KEY=words line of tools/versions, as tools/lib.sh reads them."""
    lists = {}
    for line in (ROOT / "tools" / "versions").read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            key, _, words = line.partition("=")
            lists[key] = words.split()
    return lists


LISTS = read_versions()
VERSIONS = LISTS["VERSIONS"]
(DEV_VERSION,) = LISTS["DEV_VERSION"]
(DOCS_VERSION,) = LISTS["DOCS_VERSION"]


def minor(version):
    return int(version.split(".")[1])


def pinned_versions(prefix):
    """The X.Y of every requirements/{prefix}3.X.txt."""
    names = (re.fullmatch(re.escape(prefix) + r"(3\.\d+)\.txt", p.name)
             for p in REQUIREMENTS.iterdir())
    return sorted((name.group(1) for name in names if name), key=minor)


def includes(path):
    """The files a requirements file includes with -r."""
    return [line.split(None, 1)[1] for line in path.read_text(encoding="utf-8").splitlines()
            if line.startswith("-r ")]


def test_the_lists_are_consecutive_interpreters_and_their_subsets():
    assert [minor(v) for v in VERSIONS] == list(range(minor(VERSIONS[0]),
                                                      minor(VERSIONS[-1]) + 1))
    for key in ("OLDEST_VERSIONS", "DEBUG_VERSIONS", "SID_VERSIONS"):
        assert set(LISTS[key]) <= set(VERSIONS), key
        assert LISTS[key] == sorted(LISTS[key], key=minor), key
    assert {DEV_VERSION, DOCS_VERSION} <= set(VERSIONS)
    assert VERSIONS[0] in LISTS["OLDEST_VERSIONS"], "the oldest role's stage"


class TestRequirementFiles:
    def test_each_interpreter_has_its_newest_and_oldest_numpy_and_scipy(self):
        assert pinned_versions("py") == VERSIONS
        assert pinned_versions("oldest-py") == VERSIONS

    @pytest.mark.parametrize("prefix", ["py", "oldest-py"])
    def test_each_pins_exactly_numpy_and_scipy(self, prefix):
        for version in VERSIONS:
            lines = (REQUIREMENTS / f"{prefix}{version}.txt").read_text().splitlines()
            pins = [Requirement(line).name for line in lines if line and line[0] != "#"]
            assert sorted(pins) == ["numpy", "scipy"], f"{prefix}{version}.txt"

    def test_each_debug_interpreter_but_the_dev_one_has_its_environment(self):
        assert pinned_versions("debug-py") == [v for v in LISTS["DEBUG_VERSIONS"]
                                               if v != DEV_VERSION]
        for version in pinned_versions("debug-py"):
            assert includes(REQUIREMENTS / f"debug-py{version}.txt") == [
                f"py{version}.txt", "test.txt"]

    def test_the_dev_environment_is_the_dev_interpreter(self):
        assert includes(REQUIREMENTS / "dev.txt") == [f"py{DEV_VERSION}.txt", "test.txt"]


class TestPyproject:
    def test_requires_python_is_the_range(self):
        assert PYPROJECT["project"]["requires-python"] == (
            f">={VERSIONS[0]},<3.{minor(VERSIONS[-1]) + 1}")

    def test_classifiers_name_every_interpreter(self):
        prefix = "Programming Language :: Python :: 3."
        named = [c.rsplit(" ", 1)[1] for c in PYPROJECT["project"]["classifiers"]
                 if c.startswith(prefix)]
        assert named == VERSIONS

    @pytest.mark.parametrize("name", ["numpy", "scipy"])
    def test_one_lower_bound_of_numpy_and_scipy_per_interpreter(self, name):
        requirements = [Requirement(r) for r in PYPROJECT["project"]["dependencies"]]
        for version in VERSIONS:
            applying = [r for r in requirements if r.name == name
                        and r.marker.evaluate({"python_version": version})]
            assert len(applying) == 1, (version, applying)
            (spec,) = applying[0].specifier
            pinned = (REQUIREMENTS / f"oldest-py{version}.txt").read_text()
            assert f"{name}=={spec.version}\n" in pinned, (version, spec)

    def test_the_checkers_read_the_code_as_the_oldest_interpreter(self):
        assert PYPROJECT["tool"]["mypy"]["python_version"] == VERSIONS[0]
        assert PYPROJECT["tool"]["ruff"]["target-version"] == "py" + VERSIONS[0].replace(".", "")


@pytest.mark.parametrize("page", ["README.md", "docs/getting-started.md"])
def test_install_text_names_the_range(page):
    text = " ".join((ROOT / page).read_text(encoding="utf-8").split())
    assert f"needs CPython {VERSIONS[0]} to {VERSIONS[-1]} on Linux" in text


def test_readme_names_each_interpreters_oldest_numpy_and_scipy():
    """The Install section's sentence, made from pyproject.toml's lower bounds: interpreters in
    a row with the same bounds are named together."""
    requirements = [Requirement(r) for r in PYPROJECT["project"]["dependencies"]]

    def bounds(version):
        return tuple(next(iter(r.specifier)).version for name in ("numpy", "scipy")
                     for r in requirements
                     if r.name == name and r.marker.evaluate({"python_version": version}))

    groups = []
    for version in VERSIONS:
        if groups and groups[-1][1] == bounds(version):
            groups[-1][0].append(version)
        else:
            groups.append(([version], bounds(version)))
    parts = [f"{numpy} and {scipy} on {' and '.join(versions)}"
             for versions, (numpy, scipy) in groups]
    sentence = "numpy " + parts[0].replace(" and ", " and scipy ", 1) + ", " + ", ".join(
        parts[1:])
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    assert sentence in readme
