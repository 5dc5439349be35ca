#!/usr/bin/env python3
"""Build the extension modules in place for development.

Each variant and interpreter configures its own CMake tree under ``build/<variant>-<X.Y>`` and
then installs the modules into the package folders of the source tree (or, with ``--out``, flat
into a folder). Rebuilding an unchanged tree only re-runs CMake's up-to-date checks. Compiler
warnings are errors here (``LUMIVEX_WERROR``), as in CI; users' ``pip install .`` keeps them
warnings.

``--python`` chooses the interpreter, as a path or as ``X.Y`` (found by tools/find-python); by
default it is the one running this script, or ``.venv``'s when that is a debug interpreter.
Modules carry the interpreter's suffix (``.cpython-311-x86_64-linux-gnu.so``), so builds for
several interpreters live side by side in the tree.

Variants:

``release`` (default)
    Against the chosen interpreter.
``debug``
    Against the headers of the debug interpreter of the same X.Y in ``.debug-python/X.Y`` (see
    tools/provision.sh), with its suffix (``.cpython-39d-...``), so that ``tools/pydbg X.Y``
    loads this build and the release interpreter keeps loading the release one.
``asan``
    Like release, instrumented with AddressSanitizer and UndefinedBehaviorSanitizer. It shares
    the release suffix, so in place it replaces the release module until the next release build.
    Loading it needs the sanitizer runtime preloaded; ``--print-env`` prints the settings.

``--built-for X.Y --out DIR`` builds a copy of densityplot that claims to be built for another
interpreter version, for the version-check tests.
"""

import argparse
import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEBUG_PYTHONS = ROOT / ".debug-python"
VARIANTS = ("release", "debug", "asan")
# build.py may itself run under tools/pydbg or the sanitizer settings (the tests build variants);
# the tools it starts must see the plain environment.
TOOL_ENV = {key: value for key, value in os.environ.items()
            if key not in ("PYTHONHOME", "PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC")}


class BuildError(Exception):
    """The build cannot go on; the message says why."""


def run(command, verbose, **kwargs):
    """Run ``command``; its output is shown when it fails or ``verbose`` is set."""
    kwargs.setdefault("env", TOOL_ENV)
    if verbose:
        print("+ " + " ".join(str(part) for part in command), flush=True)
        result = subprocess.run(command, **kwargs)
        output = ""
    else:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, **kwargs)
        output = result.stdout
    if result.returncode != 0:
        raise BuildError(f"{command[0]} failed (exit {result.returncode})\n{output}")
    return output


def interpreter_version(executable):
    """``(X.Y, is_debug)`` of the CPython ``executable``."""
    try:
        out = subprocess.run(
            [executable, "-c", "import sys; print('.'.join(map(str, sys.version_info[:2])), "
             "hasattr(sys, 'gettotalrefcount'))"],
            check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            universal_newlines=True, env=TOOL_ENV).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        raise BuildError(f"{executable} is not a working Python interpreter") from None
    return out[0], out[1] == "True"


def find_python(wanted):
    """The release interpreter to build against: a path, an X.Y, or (None) the default."""
    if wanted and re.fullmatch(r"\d+\.\d+", wanted):
        found = subprocess.run([str(ROOT / "tools" / "find-python"), wanted],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, env=TOOL_ENV)
        if found.returncode != 0:
            raise BuildError(found.stderr.strip())
        return found.stdout.strip()
    if wanted:
        if interpreter_version(wanted)[1]:
            raise BuildError(f"--python {wanted} is a debug interpreter; use --variant debug")
        return wanted
    if not hasattr(sys, "gettotalrefcount"):
        return sys.executable
    dev = ROOT / ".venv" / "bin" / "python"
    if not dev.is_file():
        raise BuildError("no release interpreter: give --python or run tools/provision.sh")
    return str(dev)


def debug_version(wanted):
    """The X.Y of the debug interpreter that a debug build is for."""
    if wanted and re.fullmatch(r"\d+\.\d+", wanted):
        return wanted
    if wanted:
        return interpreter_version(wanted)[0]
    return f"{sys.version_info.major}.{sys.version_info.minor}"


def debug_python_settings(version):
    """CMake cache settings that build against the unpacked debug interpreter's headers."""
    usr = DEBUG_PYTHONS / version / "root" / "usr"
    headers = usr / "include" / (f"python{version}d")
    if not (headers / "Python.h").is_file():
        raise BuildError(f"no CPython {version} debug interpreter in "
                         f"{usr.parent.relative_to(ROOT)}: run tools/provision.sh test")
    suffix = subprocess.run(
        [str(ROOT / "tools" / "pydbg"), version, "-c",
         "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        check=True, stdout=subprocess.PIPE, universal_newlines=True, env=TOOL_ENV).stdout.strip()
    # Debian keeps pyconfig.h under a multiarch folder, <ARCH/pythonX.Yd/pyconfig.h>, reached
    # from include/; a root unpacked with its own C library (sid's) has a link to it beside the
    # headers instead, so that include/ and its C headers stay out of the search.
    include_dirs = [str(headers)]
    if not list(headers.glob(f"*/{headers.name}/pyconfig.h")):
        include_dirs.append(str(usr / "include"))
    return {"LUMIVEX_PYTHON_INCLUDE_DIRS": ";".join(include_dirs), "LUMIVEX_EXT_SUFFIX": suffix}


def cache_settings(args):
    """The CMake cache variables of the requested variant."""
    settings = {
        "CMAKE_BUILD_TYPE": "RelWithDebInfo" if args.variant == "asan" else "Release",
        "LUMIVEX_SANITIZE": "ON" if args.variant == "asan" else "OFF",
        "LUMIVEX_WERROR": "ON",
        "DENSITYPLOT_BUILT_FOR": args.built_for or "",
    }
    if args.variant == "debug":
        settings.update(debug_python_settings(debug_version(args.python)))
        # Keep assert() live next to the interpreter's own checks.
        settings["CMAKE_BUILD_TYPE"] = "Debug"
    else:
        settings["Python_EXECUTABLE"] = find_python(args.python)
    return settings


def target_version(settings):
    """The X.Y the configured tree builds for."""
    if "Python_EXECUTABLE" in settings:
        return interpreter_version(settings["Python_EXECUTABLE"])[0]
    headers = settings["LUMIVEX_PYTHON_INCLUDE_DIRS"]
    return re.search(r"include/python(\d+\.\d+)d", headers).group(1)


def build_dir(args, settings):
    name = f"{args.variant}-{target_version(settings)}"
    if args.built_for:
        name += "-for-" + args.built_for
    return ROOT / "build" / name


def find_tool(name):
    """``name`` beside this interpreter or in .venv (requirements/test.txt pins it), else PATH."""
    for folder in (Path(sys.executable).parent, ROOT / ".venv" / "bin"):
        tool = folder / name
        if tool.is_file() and os.access(str(tool), os.X_OK):
            return str(tool)
    return shutil.which(name)


def cmake():
    tool = find_tool("cmake")
    if tool is None:
        raise BuildError("no cmake found: run tools/provision.sh (or install CMake 3.18+)")
    return tool


def configure(bdir, settings, verbose):
    """Configure ``bdir`` unless it already holds exactly these settings."""
    ninja = find_tool("ninja")
    generator = ["-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja] if ninja else []
    fingerprint = hashlib.sha256(
        repr((cmake(), generator, sorted(settings.items()))).encode()).hexdigest()
    stamp = bdir / "lumivex-configure.stamp"
    if (bdir / "CMakeCache.txt").is_file() and stamp.is_file() \
            and stamp.read_text() == fingerprint:
        return
    if (bdir / "CMakeCache.txt").is_file():
        shutil.rmtree(bdir)
    bdir.mkdir(parents=True, exist_ok=True)
    command = [cmake(), "-S", str(ROOT), "-B", str(bdir)] + generator
    command += [f"-D{key}={value}" for key, value in sorted(settings.items())]
    run(command, verbose)
    stamp.write_text(fingerprint)


def install(bdir, out, verbose):
    """Install the built modules in place, or flat into ``out``; return their paths."""
    if out is None:
        output = run([cmake(), "--install", str(bdir), "--prefix", str(ROOT)], verbose=False)
        if verbose:
            print(output, end="")
        return [Path(p) for p in re.findall(r"^-- (?:Installing|Up-to-date): (.*)$", output,
                                            re.MULTILINE)]
    stage = bdir / "stage"
    run([cmake(), "--install", str(bdir), "--prefix", str(stage)], verbose)
    out.mkdir(parents=True, exist_ok=True)
    installed = []
    for module in sorted(stage.rglob("*.so")):
        target = out / module.name
        shutil.copy2(str(module), str(target))
        installed.append(target)
    return installed


def build_densityplot_alone(bdir, args):
    """Build only densityplot (the kernel module does not claim a version) and copy it into
    ``args.out``; return its path."""
    run([cmake(), "--build", str(bdir), "--parallel", str(args.jobs), "--target", "densityplot"],
        args.verbose)
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    installed = []
    for module in sorted((bdir / "modules").glob("densityplot*.so")):
        target = out / module.name
        shutil.copy2(str(module), str(target))
        installed.append(target)
    return installed


def sanitizer_env():
    """Environment settings that let a stock interpreter load the ``asan`` variant."""
    def library(name):
        return subprocess.run(["c++", f"-print-file-name={name}"], check=True,
                              stdout=subprocess.PIPE, universal_newlines=True,
                              env=TOOL_ENV).stdout.strip()

    return {
        # The C++ runtime beside the sanitizer's: an interpreter links none, and the
        # sanitizer's interception of C++ throws needs it loaded when the sanitizer starts
        # (else an exception thrown by a library loaded later, pyarrow's, aborts the process).
        "LD_PRELOAD": f"{library('libasan.so')}:{library('libstdc++.so')}",
        # The interpreter's own allocations are not the subject; its pymalloc hides
        # use-after-free inside Python objects from the sanitizer.
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=0",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--variant", choices=VARIANTS, default="release",
                        help="what to build (default: release)")
    parser.add_argument("--built-for", metavar="X.Y",
                        help="interpreter version densityplot claims to be built for")
    parser.add_argument("--out", metavar="DIR", type=Path,
                        help="put the modules flat into DIR instead of the package tree")
    parser.add_argument("--python", metavar="PATH|X.Y",
                        help="interpreter to build for, as a path or X.Y (default: this one)")
    parser.add_argument("--clean", action="store_true", help="reconfigure from scratch")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2,
                        help="parallel compile jobs")
    parser.add_argument("-v", "--verbose", action="store_true", help="show CMake's output")
    parser.add_argument("--print-env", action="store_true",
                        help="only print the environment the asan variant needs, as shell")
    args = parser.parse_args(argv)
    if args.built_for and not re.fullmatch(r"\d+\.\d+", args.built_for):
        parser.error("--built-for takes MAJOR.MINOR, e.g. 3.10")
    if args.built_for and args.out is None:
        parser.error("--built-for needs --out: such a module must not replace the real one")
    return args


@contextlib.contextmanager
def locked(bdir):
    """Hold ``bdir``'s lock: test processes running side by side may build the same tree."""
    bdir.parent.mkdir(parents=True, exist_ok=True)
    with open(str(bdir) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def main(argv=None):
    args = parse_args(argv)
    if args.print_env:
        for key, value in sanitizer_env().items():
            print(f"export {key}={value}")
        return 0
    try:
        settings = cache_settings(args)
        bdir = build_dir(args, settings)
        with locked(bdir):
            if args.clean and bdir.exists():
                shutil.rmtree(bdir)
            configure(bdir, settings, args.verbose)
            if args.built_for:
                modules = build_densityplot_alone(bdir, args)
            else:
                run([cmake(), "--build", str(bdir), "--parallel", str(args.jobs)],
                    args.verbose)
                modules = install(bdir, args.out.resolve() if args.out else None,
                                  args.verbose)
    except BuildError as exc:
        print(f"build.py: {exc}", file=sys.stderr)
        return 1
    if not modules:
        print(f"build.py: {args.variant} built no module (no sources?)", file=sys.stderr)
        return 1
    for module in modules:
        shown = module.relative_to(ROOT) if ROOT in module.parents else module
        print(f"build.py: {args.variant}: {shown}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
