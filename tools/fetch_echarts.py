#!/usr/bin/env python3
"""Copy the pinned chart library from ``node_modules`` into the package.

``npm ci`` installs the version pinned in ``package.json`` and
``package-lock.json`` and verifies it against the lock file's integrity hash;
this script copies its one minified browser script and the licence files that
ship with it into ``lumivex/plot/static/``, where they are committed: the HTML
pages inline the script, and every sdist and wheel carries it, so neither
building nor using the package needs Node. Running it again changes nothing
unless the installed library changed.

Usage: ``npm ci && python tools/fetch_echarts.py`` after changing the pin;
``npm ci && python tools/fetch_echarts.py --check`` verifies that the
committed copy is byte for byte the pinned package's (tools/test.sh runs it
where npm is available).
"""

import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NODE_MODULES = ROOT / "node_modules"
STATIC = ROOT / "lumivex" / "plot" / "static"
SCRIPT_NAME = "echarts.min.js"
VERSION_NAME = "VERSION"

# Sequences that would end or confuse the inline <script> element the
# library is pasted into; upstream minified output has never had them, and a
# future upgrade that introduces one must be caught before it is shipped.
UNSAFE_INLINE = re.compile(r"</script|<!--", re.IGNORECASE)


class FetchError(Exception):
    """The library cannot be copied; the message says how to fix that."""


def pinned_version():
    """Return the exact version of the library that ``package.json`` pins."""
    manifest = json.loads((ROOT / "package.json").read_text(encoding="utf-8"))
    version = manifest.get("dependencies", {}).get("echarts")
    if not version or not re.fullmatch(r"\d+\.\d+\.\d+", version):
        raise FetchError(
            f"package.json must pin echarts to an exact version, got {version!r}"
        )
    return version


def installed_version(package_dir):
    """Return the version of the npm package installed in ``package_dir``."""
    manifest = package_dir / "package.json"
    if not manifest.is_file():
        raise FetchError(
            f"{package_dir.name} is not installed; run `npm ci` in the project "
            "root first"
        )
    return json.loads(manifest.read_text(encoding="utf-8"))["version"]


def wanted_files(version):
    """Map each file to copy (name under ``static/``) to its source path.

    The minified script bundles its renderer and a helper runtime, so their
    licences travel with it too, besides the library's own LICENSE, NOTICE and
    the third-party licences it ships in ``licenses/``.
    """
    echarts = NODE_MODULES / "echarts"
    got = installed_version(echarts)
    if got != version:
        raise FetchError(
            f"node_modules has echarts {got} but package.json pins {version}; "
            "run `npm ci`"
        )
    files = {
        SCRIPT_NAME: echarts / "dist" / SCRIPT_NAME,
        "LICENSE": echarts / "LICENSE",
        "NOTICE": echarts / "NOTICE",
    }
    for licence in sorted((echarts / "licenses").glob("*")):
        if licence.is_file():
            files["licenses/" + licence.name] = licence
    for bundled, name in (("zrender", "LICENSE"), ("tslib", "LICENSE.txt")):
        path = NODE_MODULES / bundled / name
        if not path.is_file():
            raise FetchError(
                f"{path.name} is missing; run `npm ci` in the project root"
            )
        files["licenses/LICENSE-" + bundled] = path
    return files


def check_script(data):
    """Refuse a script that could not be inlined into a page safely."""
    match = UNSAFE_INLINE.search(data.decode("utf-8"))
    if match:
        raise FetchError(
            f"{SCRIPT_NAME} contains {match.group(0)!r} at offset "
            f"{match.start()}; it cannot be inlined into a page"
        )


def write_if_changed(path, data):
    """Write ``data`` to ``path`` unless it already holds exactly that."""
    if path.is_file() and path.read_bytes() == data:
        return False
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    tmp.replace(path)
    return True


def pinned_contents():
    """Return the pinned version and the bytes each file under ``static/`` must hold."""
    version = pinned_version()
    sources = wanted_files(version)
    contents = {name: src.read_bytes() for name, src in sources.items()}
    check_script(contents[SCRIPT_NAME])
    contents[VERSION_NAME] = (version + "\n").encode("ascii")
    return version, contents


def committed_files():
    """Return the names of the files under ``static/``."""
    if not STATIC.is_dir():
        return []
    return sorted(
        path.relative_to(STATIC).as_posix()
        for path in STATIC.rglob("*")
        if path.is_file()
    )


def differences():
    """Return the pinned version and how ``static/`` differs from the npm package."""
    version, contents = pinned_contents()
    present = committed_files()
    found = [
        name + " (missing)" for name in sorted(contents) if name not in present
    ]
    found += [
        name + " (differs)"
        for name in present
        if name in contents and (STATIC / name).read_bytes() != contents[name]
    ]
    found += [name + " (not in the package)" for name in present if name not in contents]
    return version, found


def fetch():
    """Copy the library and its licences; return the names that changed."""
    version, contents = pinned_contents()
    changed = [
        name
        for name, data in sorted(contents.items())
        if write_if_changed(STATIC / name, data)
    ]
    # Files left from an earlier version would otherwise ship with the wheel.
    for path in sorted(STATIC.rglob("*"), reverse=True):
        name = path.relative_to(STATIC).as_posix()
        if path.is_file() and name not in contents:
            path.unlink()
            changed.append(name + " (removed)")
        elif path.is_dir() and not any(path.iterdir()):
            path.rmdir()
    return version, changed


def check():
    """Compare the committed copy with the npm package and report the outcome."""
    version, found = differences()
    where = STATIC.relative_to(ROOT).as_posix()
    if found:
        raise FetchError(
            f"{where}/ is not the pinned echarts {version}: {', '.join(found)}; "
            "run `python tools/fetch_echarts.py` and commit the result"
        )
    print(f"fetch_echarts: {where}/ is byte for byte echarts {version}")
    return 0


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--check",
        action="store_true",
        help="only compare the committed copy with node_modules; exit 1 if they differ",
    )
    return parser.parse_args(argv)


def main(argv=()):
    """Run the copy (or with ``--check`` the comparison) and report what it did."""
    args = parse_args(list(argv))
    try:
        if args.check:
            return check()
        version, changed = fetch()
    except (FetchError, OSError) as exc:
        print(f"fetch_echarts: error: {exc}", file=sys.stderr)
        return 1
    where = STATIC.relative_to(ROOT).as_posix()
    if changed:
        print(
            f"fetch_echarts: echarts {version} -> {where}/ "
            f"({', '.join(changed)})"
        )
    else:
        print(f"fetch_echarts: echarts {version} already in {where}/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
