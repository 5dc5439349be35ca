#!/usr/bin/env python3
"""Build the notebook renderer (``labextension/``) into the package's data.

The renderer is a prebuilt JupyterLab extension: ``npm ci`` in
``labextension/`` installs the builder, JupyterLab's interfaces and the chart
library from the lock file, and the build (``labextension/build.js``, against
the shared-package list of the JupyterLab pinned in
``requirements/notebook.txt``) writes it to
``share/jupyter/labextensions/lumivex-jupyter/``, where it is committed: the
wheel installs that folder, so neither building nor using the package needs
Node. The build is deterministic: ``--check`` rebuilds into a temporary
folder and compares byte for byte (the notebook tests run it where Node and
``labextension/node_modules`` are present).

Usage: ``(cd labextension && npm ci) && python tools/labextension.py
[--check]``
"""

import argparse
import filecmp
import importlib.metadata
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "labextension"
PIN_FILE = ROOT / "requirements" / "notebook.txt"


class BuildError(Exception):
    """The renderer cannot be built; the message says how to fix that."""


def manifest():
    """Return ``labextension/package.json``."""
    return json.loads((SOURCE / "package.json").read_text(encoding="utf-8"))


def built_dir():
    """Return the committed build: package.json's ``outputDir``."""
    return (SOURCE / manifest()["jupyterlab"]["outputDir"]).resolve()


def pinned_jupyterlab():
    """Return the JupyterLab version pinned in requirements/notebook.txt."""
    for line in PIN_FILE.read_text(encoding="utf-8").splitlines():
        if line.startswith("jupyterlab=="):
            return line.split("==", 1)[1].strip()
    raise BuildError(f"{PIN_FILE.name} pins no jupyterlab")


def core_path():
    """Return the installed JupyterLab's staging folder, checked to be the pin."""
    try:
        version = importlib.metadata.version("jupyterlab")
    except importlib.metadata.PackageNotFoundError:
        raise BuildError(
            "jupyterlab is not installed; run "
            "`pip install -r requirements/notebook.txt`"
        ) from None
    if version != pinned_jupyterlab():
        raise BuildError(
            f"jupyterlab {version} is installed but {PIN_FILE.name} pins "
            f"{pinned_jupyterlab()}"
        )
    import jupyterlab

    return Path(jupyterlab.__file__).parent / "staging"


def tooltip_file():
    """Return the pages' tooltip script: the tree's, else the installed package's
    (the tests of an installed package run from a tree without lumivex/)."""
    in_tree = ROOT / "lumivex" / "plot" / "tooltip.js"
    if in_tree.is_file():
        return in_tree
    from lumivex.plot import library

    return library.TOOLTIP_FILE


def build(output_dir=None):
    """Run the build, into ``output_dir`` or the committed folder."""
    node = shutil.which("node")
    if node is None:
        raise BuildError("node is not on PATH")
    if not (SOURCE / "node_modules" / "@jupyterlab" / "builder").is_dir():
        raise BuildError("labextension/node_modules is missing; run `npm ci` in labextension/")
    # Module ids follow the paths the build sees, so the core and the pages'
    # tooltip script are copied to the same places beside the source wherever
    # the tree, the package and JupyterLab are.
    core, shared = SOURCE / ".core", SOURCE / ".shared"
    for scratch in (core, shared):
        shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(core_path(), core, symlinks=True)
    shared.mkdir()
    shutil.copy(tooltip_file(), shared / "tooltip.js")
    command = [node, str(SOURCE / "build.js"), str(core)]
    if output_dir is not None:
        command.append(str(output_dir))
    try:
        done = subprocess.run(command, cwd=SOURCE, capture_output=True,
                               text=True)
    finally:
        for scratch in (core, shared):
            shutil.rmtree(scratch, ignore_errors=True)
    if done.returncode != 0:
        raise BuildError(f"the build failed:\n{done.stdout}{done.stderr}")


def differences(left, right):
    """Return the relative paths that differ between two folders, each with why."""
    found = []
    names = {p.relative_to(left) for p in left.rglob("*") if p.is_file()}
    names |= {p.relative_to(right) for p in right.rglob("*") if p.is_file()}
    for name in sorted(names):
        a, b = left / name, right / name
        if not a.is_file():
            found.append(f"{name.as_posix()} (not in the rebuild)")
        elif not b.is_file():
            found.append(f"{name.as_posix()} (missing)")
        elif not filecmp.cmp(a, b, shallow=False):
            found.append(f"{name.as_posix()} (differs)")
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="rebuild into a temporary folder and compare with the committed build")
    args = parser.parse_args(argv)
    try:
        if not args.check:
            build()
            print(f"labextension: built {built_dir().relative_to(ROOT)}")
            return 0
        with tempfile.TemporaryDirectory() as scratch:
            rebuilt = Path(scratch) / "out"
            build(rebuilt)
            found = differences(built_dir(), rebuilt)
    except BuildError as exc:
        print(f"labextension: error: {exc}", file=sys.stderr)
        return 1
    if found:
        print("labextension: the committed build is not the rebuild: " + ", ".join(found)
              + "; run `python tools/labextension.py` and commit the result", file=sys.stderr)
        return 1
    print(f"labextension: {built_dir().relative_to(ROOT)} is byte for byte the rebuild")
    return 0


if __name__ == "__main__":
    sys.exit(main())
