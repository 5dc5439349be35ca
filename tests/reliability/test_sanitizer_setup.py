"""The sanitizer run can see faults: planted ones in a test-only extension must be reported.

Runs only when the sanitizer runtime is preloaded (tools/sanitize.sh), where the whole suite
runs against the extension built with AddressSanitizer and UndefinedBehaviorSanitizer. The
planted module is compiled here with the same instrumentation and loaded in a subprocess that
writes its reports to stderr.
"""
import os
import subprocess
import sys
import sysconfig

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("needs the sanitizer runtime preloaded (bash tools/sanitize.sh)",
                allow_module_level=True)

SANITIZER_FLAGS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                   "-fno-omit-frame-pointer", "-g", "-O1"]
# What the compiler and the planted module's process see: the tools run without the runtime.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    out = tmp_path_factory.mktemp("planted")
    target = out / ("planted" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["c++", "-std=c++17", "-shared", "-fPIC", *SANITIZER_FLAGS,
                    "-I", sysconfig.get_paths()["include"],
                    os.path.join(HERE, "planted", "planted.cpp"), "-o", str(target)],
                   check=True, env=PLAIN_ENV, capture_output=True, timeout=300)
    return out


def with_log_path(options, path):
    """Sanitizer options as this run has them, with the reports going to `path` (or stderr)."""
    kept = [o for o in options.split(":") if o and not o.startswith("log_path=")]
    return ":".join(kept + ([f"log_path={path}"] if path else []))


def run_planted(folder, function, log_path=None):
    """Calls planted.<function>() in a subprocess; returns it and the text of its reports."""
    env = dict(os.environ, PYTHONPATH=str(folder),
               ASAN_OPTIONS=with_log_path(os.environ.get("ASAN_OPTIONS", ""), log_path),
               UBSAN_OPTIONS=with_log_path(os.environ.get("UBSAN_OPTIONS", ""), log_path))
    done = subprocess.run([sys.executable, "-c", f"import planted; planted.{function}()"],
                          env=env, capture_output=True, text=True, timeout=120)
    if log_path is None:
        return done, done.stderr
    folder, prefix = os.path.split(log_path)
    return done, "".join(open(os.path.join(folder, name)).read()
                         for name in sorted(os.listdir(folder)) if name.startswith(prefix))


FAULTS = [("use_after_free", "ERROR: AddressSanitizer: heap-use-after-free"),
          ("signed_overflow", "runtime error: signed integer overflow")]


@pytest.mark.parametrize("function, report", FAULTS)
def test_planted_fault_is_reported(planted, function, report):
    done, text = run_planted(planted, function)
    assert done.returncode != 0
    assert report in text, text[-3000:]
    assert "planted.cpp" in text


@pytest.mark.parametrize("function, report", FAULTS[:1])
def test_planted_fault_lands_in_a_report_file(planted, tmp_path, function, report):
    # The way tools/sanitize.sh collects the reports of every process the suite starts. (Beside
    # AddressSanitizer, the undefined-behaviour checks print to stderr whatever log_path says,
    # and stop the process, which fails the test that started it.)
    done, text = run_planted(planted, function, str(tmp_path / "report"))
    assert done.returncode != 0
    assert report in text and "planted.cpp" in text, (text[-3000:], done.stderr[-3000:])


def test_the_run_uses_the_instrumented_modules():
    from lumivex import _kde
    from lumivex.plot.plots import densityplot
    for module in (densityplot, _kde):
        with open(module.__file__, "rb") as built:
            assert b"__asan_report_load" in built.read(), module.__file__


def test_the_interpreter_allocates_with_malloc():
    # pymalloc would keep a freed bytes object's memory, hiding a use after free.
    assert os.environ.get("PYTHONMALLOC") == "malloc"
