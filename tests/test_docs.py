"""The documentation site (mkdocs.yml, docs/): built strictly, and every code block in it run.

The build is marked `docs` (pytest -m docs) and skips without the docs extra or without
mkdocs.yml; it runs once per session, and every page's blocks are checked against that build.
"""
import doctest
import html
import importlib.util
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
CONFIG = ROOT / "mkdocs.yml"
DOCS = ROOT / "docs"
PAGES = sorted(p.relative_to(DOCS).as_posix() for p in DOCS.rglob("*.md")) if DOCS.is_dir() else []
# The pages with blocks of a language, from their sources (a snippet of the README brings its
# shell blocks).
def _pages_with(*markers):
    return [page for page in PAGES
            if any(m in (DOCS / page).read_text(encoding="utf-8") for m in markers)]


BLOCK = re.compile(r'<div class="language-(\w+) highlight"><pre>(.*?)</pre></div>', re.S)
# What the site may load from elsewhere: nothing (its footer's link to the theme is no load).
EXTERNAL_LOAD = re.compile(r'<(?:script|img|link|iframe)\b[^>]*(?:src|href)="(?:https?:)?//', re.I)
LINK = re.compile(r"\]\((docs/[^)#]+\.md)\)")


def built_name(page):
    """The page's file in the built site (use_directory_urls is off)."""
    stem = page[: -len(".md")]
    if stem.endswith("README"):
        stem = stem[: -len("README")] + "index"
    return stem + ".html"


@pytest.fixture(scope="session")
def site(tmp_path_factory):
    """The site built with --strict into a temporary folder."""
    # The API pages read the package where mkdocstrings finds it: the tree's lumivex/, or the
    # installed one where the tests run from a tree without it.
    if not CONFIG.is_file():
        pytest.skip("the site is built from a tree with mkdocs.yml")
    for module in ("mkdocs", "material", "mkdocstrings_handlers.python"):
        if importlib.util.find_spec(module.split(".")[0]) is None:
            pytest.skip(f"{module} is not installed (pip install '.[docs]')")
    out = tmp_path_factory.mktemp("site")
    env = dict(os.environ, NO_MKDOCS_2_WARNING="1", PYTHONPATH=os.pathsep.join(
        [str(ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    done = subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "-f", str(CONFIG), "-d", str(out)],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    return out


def blocks(site, page, language):
    """The page's code blocks in the given language, as text, in order."""
    text = (site / built_name(page)).read_text(encoding="utf-8")
    return [html.unescape(re.sub(r"<[^>]+>", "", body))
            for lang, body in BLOCK.findall(text) if lang == language]


@pytest.fixture
def workdir(tmp_path):
    """An empty folder to run examples in, where docs/ is the repository's (for its data)."""
    (tmp_path / "docs").symlink_to(DOCS)
    return tmp_path


def run_python(source, cwd, name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    done = subprocess.run([sys.executable, "-c", source], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{name}:\n{done.stderr[-3000:]}"
    return done


@pytest.mark.docs
def test_every_page_is_built_and_loads_nothing_from_elsewhere(site):
    assert PAGES
    for page in PAGES:
        text = (site / built_name(page)).read_text(encoding="utf-8")
        assert not EXTERNAL_LOAD.search(text), (page, EXTERNAL_LOAD.search(text).group(0))
    reference = (site / "reference.html").read_text(encoding="utf-8")
    # Generated from the docstrings, each parameter of lumivex.kde among them.
    for name in ("bw_method", "multiple", "hue_order", "threads", "to_png", "render_fragment"):
        assert name in reference, name


@pytest.mark.docs
@pytest.mark.parametrize("page", _pages_with("```python"))
def test_python_blocks_of_the_page_run_in_order(site, workdir, page):
    found = blocks(site, page, "python")
    assert found
    # One reader pasting the page's blocks into one session.
    run_python("\n\n".join(found), workdir, page)


def pip_line_names_what_exists(words):
    extras = set(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
                 ["optional-dependencies"])
    for at, word in enumerate(words):
        found = re.fullmatch(r"(?:lumivex|\.)\[([\w,]+)\]", word)
        if found:
            assert set(found.group(1).split(",")) <= extras, words
        if at and words[at - 1] == "-r":
            assert (ROOT / word).is_file(), words


@pytest.mark.docs
@pytest.mark.parametrize("page", _pages_with("```sh", "README.md:command-line", "README.md:peers"))
def test_shell_blocks_of_the_page_run_or_name_what_exists(site, workdir, page):
    """The package's own commands run; installs name extras and files that exist; other
    commands (provisioning a benchmark environment) name scripts that exist."""
    found = blocks(site, page, "sh")
    assert found
    for block in found:
        for line in block.strip().splitlines():
            words = shlex.split(line, comments=True)
            if "pip" in words[0] and words[1:2] == ["install"]:
                pip_line_names_what_exists(words[2:])
            elif words[0] == "lumivex" or words[:3] == ["python", "-m", "lumivex"]:
                arguments = words[3:] if words[0] == "python" else words[1:]
                done = subprocess.run(
                    [sys.executable, "-m", "lumivex", *arguments], cwd=str(workdir),
                    env=dict(os.environ, PYTHONPATH=str(ROOT)), capture_output=True, text=True,
                    timeout=300)
                assert done.returncode == 0, (line, done.stderr)
            else:
                named = [w for w in re.findall(r"[\w.-]+/[\w./-]+", line)
                         if not w.startswith(".venv")]
                assert named and all((ROOT / w).exists() for w in named), line


@pytest.mark.docs
def test_docstring_examples_in_the_reference_hold(site):
    from lumivex import _kde_figure
    from lumivex.plot import notebook, page, result, series

    namespace = {}
    for module in (_kde_figure, notebook, page, result, series):
        namespace.update(vars(module))
    examples = blocks(site, "reference.md", "pycon")
    assert examples
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner()
    for at, text in enumerate(examples):
        test = parser.get_doctest(text, dict(namespace), f"reference-{at}", "reference.md", 0)
        runner.run(test)
    assert runner.failures == 0


def test_readme_links_every_page_of_the_site():
    if not DOCS.is_dir():
        pytest.skip("no docs/ (installed package's tests)")
    linked = set(LINK.findall((ROOT / "README.md").read_text(encoding="utf-8")))
    assert {f"docs/{page}" for page in PAGES} <= linked
    assert all((ROOT / link).is_file() for link in linked)
