#!/usr/bin/env python3
"""Build the extension modules in place for development.

Each variant configures its own CMake tree under ``build/<variant>`` and then installs the
modules into the package folders of the source tree (or, with ``--out``, flat into a folder).
Rebuilding an unchanged tree only re-runs CMake's up-to-date checks.

Variants:

``release`` (default)
    Against the release CPython running this script (3.9 to 3.13), else the CPython 3.9 of
    ``.venv``, ``$PYTHON`` or ``pyenv prefix 3.9``, with that interpreter's suffix
    (``.cpython-311-x86_64-linux-gnu.so``), so that builds for several interpreters sit side
    by side in place, each in a build folder of its own.
``debug``
    Against the debug interpreter's headers from ``.debug-python`` (see tools/provision.sh), with
    its suffix (``.cpython-39d-...``), so that ``tools/pydbg`` loads this build and the release
    interpreter keeps loading the release one.
``asan``
    Like release, instrumented with AddressSanitizer and UndefinedBehaviorSanitizer. It shares
    the release suffix, so in place it replaces the release module until the next release build.
    Loading it needs the sanitizer runtime preloaded; ``--print-env`` prints the settings.

``--built-for X.Y --out DIR`` builds a copy of densityplot that claims to be built for another
interpreter version, for the version-check tests.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEBUG_USR = ROOT / ".debug-python" / "root" / "usr"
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
        raise BuildError("%s failed (exit %d)\n%s" % (command[0], result.returncode, output))
    return output


SUPPORTED = [(3, minor) for minor in range(9, 14)]


def is_supported_python(executable, only=None):
    """Whether ``executable`` runs a release CPython the package supports (``only``: that one)."""
    wanted = [only] if only else SUPPORTED
    check = ("import sys; sys.exit(sys.implementation.name != 'cpython'"
             " or hasattr(sys, 'gettotalrefcount') or tuple(sys.version_info[:2]) not in %r)"
             % [tuple(version) for version in wanted])
    try:
        subprocess.run([executable, "-c", check], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=TOOL_ENV)
    except (OSError, subprocess.CalledProcessError):
        return False
    return True


def find_python(explicit):
    """The release CPython to build against: ``--python``, ``$PYTHON``, the one running this
    script, else a CPython 3.9 by the same search as tools/provision.sh."""
    if explicit:
        if not is_supported_python(explicit):
            raise BuildError("--python %s is not a release CPython 3.9 to 3.13" % explicit)
        return explicit
    if sys.implementation.name == "cpython" and sys.version_info[:2] in SUPPORTED \
            and not hasattr(sys, "gettotalrefcount"):
        return sys.executable
    candidates = [os.environ.get("PYTHON"), str(ROOT / ".venv" / "bin" / "python")]
    try:
        prefix = subprocess.run(["pyenv", "prefix", "3.9"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, universal_newlines=True,
                                env=TOOL_ENV)
        if prefix.returncode == 0:
            candidates.append(os.path.join(prefix.stdout.strip(), "bin", "python3.9"))
    except OSError:
        pass
    candidates.append(shutil.which("python3.9"))
    for candidate in candidates:
        if candidate and is_supported_python(candidate, only=(3, 9)):
            return candidate
    raise BuildError("no CPython 3.9 found: run tools/provision.sh or set PYTHON")


def debug_python_settings():
    """CMake cache settings that build against the unpacked debug interpreter's headers."""
    headers = DEBUG_USR / "include" / "python3.9d"
    if not (headers / "Python.h").is_file():
        raise BuildError("no debug interpreter in %s: run tools/provision.sh"
                         % DEBUG_USR.parent.relative_to(ROOT))
    suffix = subprocess.run(
        [str(ROOT / "tools" / "pydbg"), "-c",
         "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        check=True, stdout=subprocess.PIPE, universal_newlines=True, env=TOOL_ENV).stdout.strip()
    # Debian keeps pyconfig.h under a multiarch folder that Python.h reaches from include/.
    include_dirs = [str(headers), str(DEBUG_USR / "include")]
    return {"LUMIVEX_PYTHON_INCLUDE_DIRS": ";".join(include_dirs), "LUMIVEX_EXT_SUFFIX": suffix}


def cache_settings(args):
    """The CMake cache variables of the requested variant."""
    settings = {
        "CMAKE_BUILD_TYPE": "RelWithDebInfo" if args.variant == "asan" else "Release",
        "LUMIVEX_SANITIZE": "ON" if args.variant == "asan" else "OFF",
        "DENSITYPLOT_BUILT_FOR": args.built_for or "",
    }
    if args.variant == "debug":
        settings.update(debug_python_settings())
        # Keep assert() live next to the interpreter's own checks.
        settings["CMAKE_BUILD_TYPE"] = "Debug"
    else:
        settings["Python_EXECUTABLE"] = find_python(args.python)
    return settings


def python_version(executable):
    """The "MAJOR.MINOR" of the interpreter at ``executable``."""
    return subprocess.run([executable, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          check=True, stdout=subprocess.PIPE, universal_newlines=True,
                          env=TOOL_ENV).stdout.strip()


def build_dir(args, settings):
    name = args.variant
    if "Python_EXECUTABLE" in settings:
        # One folder per interpreter, so that switching between them does not reconfigure.
        name += "-py" + python_version(settings["Python_EXECUTABLE"])
    if args.built_for:
        name += "-for-" + args.built_for
    return ROOT / "build" / name


def find_tool(name):
    """``name`` from .venv (pinned in requirements/dev.txt), else from PATH."""
    pinned = ROOT / ".venv" / "bin" / name
    if pinned.is_file() and os.access(str(pinned), os.X_OK):
        return str(pinned)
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
    command += ["-D%s=%s" % item for item in sorted(settings.items())]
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


def sanitizer_env():
    """Environment settings that let a stock interpreter load the ``asan`` variant."""
    runtime = subprocess.run(["c++", "-print-file-name=libasan.so"], check=True,
                             stdout=subprocess.PIPE, universal_newlines=True,
                             env=TOOL_ENV).stdout.strip()
    return {
        "LD_PRELOAD": runtime,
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
    parser.add_argument("--python", metavar="PATH",
                        help="release CPython to build against (default: the one running this "
                             "script, else a CPython 3.9, searched)")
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


def main(argv=None):
    args = parse_args(argv)
    if args.print_env:
        for key, value in sanitizer_env().items():
            print("export %s=%s" % (key, value))
        return 0
    try:
        settings = cache_settings(args)
        bdir = build_dir(args, settings)
        if args.clean and bdir.exists():
            shutil.rmtree(bdir)
        configure(bdir, settings, args.verbose)
        run([cmake(), "--build", str(bdir), "--parallel", str(args.jobs)], args.verbose)
        modules = install(bdir, args.out.resolve() if args.out else None, args.verbose)
    except BuildError as exc:
        print("build.py: %s" % exc, file=sys.stderr)
        return 1
    if not modules:
        print("build.py: %s built no module (no sources?)" % args.variant, file=sys.stderr)
        return 1
    for module in modules:
        shown = module.relative_to(ROOT) if ROOT in module.parents else module
        print("build.py: %s: %s" % (args.variant, shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
