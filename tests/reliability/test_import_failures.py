"""Failed and repeated loads leak nothing, and a failed load leaves nothing behind.

Each case runs in a subprocess with a throwaway package whose numpy, scipy and siblings are
pure Python (support.pure), so that references and allocated blocks count only the
extension and the import system. A builtins flag makes one import statement fail; the same
process then imports the module many times, measured as CPython's leak hunting does, and finally
clears the flag: the next import must run the whole top level again and succeed.
"""
import os
import textwrap

import pytest

from support.extension import MODULE, SOURCE
from support.kdeplot_source import IMPORT_LINE
from support.leaks import DEBUG_INTERPRETER
from support.packages import PURE_PACKAGE, PURE_TWIN, make_package, pure, run_script

pytestmark = [pytest.mark.stand_ins, pytest.mark.sweep]

FAIL_ON_IMPORT = """
    import builtins
    builtins.lumivex_attempts += 1
    if builtins.lumivex_fail:
        raise {error}("planted failure while importing")
"""

HIDING = """
    import builtins


    def __getattr__(attribute):
        if attribute == {name!r}:
            builtins.lumivex_attempts += 1
            if not builtins.lumivex_fail:
                return _{name}
            raise {error}(attribute)
        raise AttributeError(attribute)
"""


def module(*parts):
    """The source of a module made of `parts`, each dedented on its own."""
    return "\n\n".join(textwrap.dedent(part).strip("\n") for part in parts) + "\n"


def hiding(name, source, error="AttributeError"):
    """A module whose `name` is only there while the flag is clear (read through __getattr__)."""
    return module(source, HIDING.format(name=name, error=error))


def raising_module(error, rest):
    return module(FAIL_ON_IMPORT.format(error=error), rest)


RESULT = pure("result")
SERIES = pure("series").replace("class LineSeries", "class _LineSeries")
KDE = PURE_PACKAGE["scipy/stats/kde.py"].replace("class gaussian_kde", "class _gaussian_kde")
UTILS = PURE_PACKAGE["lumivex/utils.py"]

# name: (files replaced in the pure package, expected exception, message, source line)
FAILURES = {
    "numpy-raises": ({"numpy/__init__.py": raising_module("RuntimeError",
                                                          PURE_PACKAGE["numpy/__init__.py"])},
                     "RuntimeError", "planted failure while importing", IMPORT_LINE["numpy"]),
    "kde-lacks-its-name": ({"scipy/stats/kde.py": hiding("gaussian_kde", KDE)},
                           "ImportError", "cannot import name gaussian_kde",
                           IMPORT_LINE["scipy.stats.kde"]),
    "result-raises": ({"lumivex/plot/result.py": raising_module("ValueError", RESULT)},
                      "ValueError", "planted failure while importing", IMPORT_LINE["result"]),
    "sampler-attribute-error-other-than-attribute-error": (
        {"lumivex/plot/sampler.py": hiding("RosenblattSubsampler", "_RosenblattSubsampler = 1",
                                           "LookupError")},
        "LookupError", "RosenblattSubsampler", IMPORT_LINE["sampler"]),
    "series-lacks-its-name": ({"lumivex/plot/series.py": hiding("LineSeries", SERIES)},
                              "ImportError", "cannot import name LineSeries",
                              IMPORT_LINE["series"]),
    "utils-lacks-the-palette": (
        {"lumivex/utils.py": hiding("DEFAULT_PALETTE",
                                    UTILS.replace("DEFAULT_PALETTE =", "_DEFAULT_PALETTE ="))},
        "ImportError", "cannot import name DEFAULT_PALETTE", IMPORT_LINE["utils"]),
}

SCRIPT = '''
    from leaks import measure
    import builtins
    import importlib
    import json
    import sys
    import traceback

    NAME = {name!r}
    builtins.lumivex_fail = True
    builtins.lumivex_attempts = 0


    def attempt():
        try:
            importlib.import_module(NAME)
        except Exception:
            pass
        else:
            raise AssertionError("the planted failure did not fail the import")


    def attempt_twin():
        try:
            importlib.import_module(TWIN)
        except Exception:
            pass
        else:
            raise AssertionError("the planted failure did not fail the twin's import")


    TWIN = NAME.rpartition(".")[0] + ".twin" if "." in NAME else "twin"
    control = measure(attempt_twin, warmup={warmup}, clear_type_cache=True)
    builtins.lumivex_attempts = 0
    refs, blocks = measure(attempt, warmup={warmup}, clear_type_cache=True)
    try:
        importlib.import_module(NAME)
    except Exception as exc:
        error = [type(exc).__name__, str(exc),
                 [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)
                  if f.filename == {source!r}]]
        failed_in = traceback.extract_tb(exc.__traceback__)[-1].filename
    attempts = builtins.lumivex_attempts
    left_behind = sorted(n for n in sys.modules if n.endswith("densityplot"))
    builtins.lumivex_fail = False
    result = None
    if {afresh!r}:
        module = importlib.import_module(NAME)
        options = module.kdeplot([1.0, 2.0, 4.0]).series[0].options
        result = [options["name_"], options["xlim"]]
    print(json.dumps(dict(refs=refs, blocks=blocks, control=control, error=error,
                          failed_in=failed_in, attempts=attempts, left_behind=left_behind,
                          result=result)))
'''

# From 3.10 a failed import leaves some blocks behind in caches that take many imports to fill;
# shorter warm-ups see the same growth in the pure-Python twin.
WARMUP_ROUNDS = 40
CALLS = 10  # attempts per round (support.leaks.measure)
ROUNDS = (WARMUP_ROUNDS + 3) * CALLS + 1  # the measured attempts and the last one, examined


def check_no_growth(report):
    """Leaking means growing in every measured round beyond what the pure-Python twin grew in
    the same round (where the report has one): exactly for references (debug interpreter), by
    at least one block per attempt for allocated blocks, which the interpreter's own caches
    leave varying by a few either way."""
    nothing = [0] * len(report["refs"])
    control_refs, control_blocks = report.get("control") or (nothing, nothing)
    beyond = {"refs": [a - b for a, b in zip(report["refs"], control_refs)],
              "blocks": [a - b for a, b in zip(report["blocks"], control_blocks)]}
    grew = [kind for kind, least in (("refs", 1), ("blocks", CALLS))
            if beyond[kind] and all(delta >= least for delta in beyond[kind])]
    if not DEBUG_INTERPRETER:
        grew = [kind for kind in grew if kind == "blocks"]
    growth = {kind: (report[kind], report.get("control")) for kind in grew}
    assert not grew, f"grew beyond the pure-Python twin in every measured round: {growth}"


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_failed_load_leaks_nothing_and_the_next_load_starts_afresh(tmp_path, case):
    files, error, message, line = FAILURES[case]
    root = make_package(tmp_path, dict(PURE_PACKAGE, **files,
                                       **{"lumivex/plot/plots/twin.py": PURE_TWIN}))
    report = run_script(root, SCRIPT.format(warmup=WARMUP_ROUNDS, name=MODULE, source=SOURCE,
                                            afresh=True))
    assert report["error"] == [error, message,
                               [[SOURCE, line, "init lumivex.plot.plots.densityplot"]]]
    # The traceback goes on into the sibling where its own code raised.
    (planted,) = files
    assert report["failed_in"] == (SOURCE if error == "ImportError"
                                   else str(root.joinpath(*planted.split("/"))))
    # Every attempt ran the failing statement again: no half-built module was handed back.
    assert report["attempts"] == ROUNDS
    assert report["left_behind"] == []
    assert report["result"] == ["density", [-0.5, 5.5]]
    check_no_growth(report)


def test_load_without_a_parent_package_fails_alike_every_time(tmp_path):
    root = make_package(tmp_path, dict(PURE_PACKAGE, **{"twin.py": PURE_TWIN}))
    extension, = (root / "lumivex" / "plot" / "plots").glob("densityplot*")
    os.rename(str(extension), str(root / extension.name))
    report = run_script(root, SCRIPT.format(warmup=WARMUP_ROUNDS, name="densityplot",
                                            source=SOURCE, afresh=False))
    assert report["error"] == ["ImportError", "attempted relative import with no known parent "
                               "package", [[SOURCE, IMPORT_LINE["result"],
                                            "init lumivex.plot.plots.densityplot"]]]
    # Neither the module nor the entry the exec step added under the full name stays behind.
    assert report["left_behind"] == []
    check_no_growth(report)


REIMPORT = '''
    from leaks import measure
    import importlib
    import json
    import sys

    NAME = "lumivex.plot.plots.densityplot"
    first = importlib.import_module(NAME)


    def import_again():
        del sys.modules[NAME]
        assert importlib.import_module(NAME) is first


    def reload():
        assert importlib.reload(first) is first


    # As long a warm-up as failed imports get: the import system's caches settle as slowly.
    report = dict(zip(("again", "reload"),
                      (measure(import_again, warmup={warmup}, clear_type_cache=True),
                       measure(reload, warmup={warmup}, clear_type_cache=True))))
    print(json.dumps({{key: dict(refs=refs, blocks=blocks)
                       for key, (refs, blocks) in report.items()}}))
'''


def test_importing_again_and_reloading_leak_nothing(tmp_path):
    # The interpreter gives the module handed back by the create step a new state pointer.
    report = run_script(make_package(tmp_path, PURE_PACKAGE),
                        REIMPORT.format(warmup=WARMUP_ROUNDS))
    for path, deltas in report.items():
        try:
            check_no_growth(deltas)
        except AssertionError as exc:
            raise AssertionError(f"{path}: {exc}") from None


HOSTILE_SPEC = '''
    import _imp
    import importlib
    import importlib.util
    import json
    import sys
    import warnings

    NAME = "lumivex.plot.plots.densityplot"
    real = importlib.util.find_spec(NAME)


    class Spec:
        """The real spec, but `attribute` is read through `read(real_value, times_read)`."""

        def __init__(self, attribute, read):
            self.attribute, self.read, self.reads = attribute, read, 0

        def __getattr__(self, name):
            value = getattr(real, name)
            if name != self.attribute:
                return value
            self.reads += 1
            return self.read(value, self.reads)


    def raising(error):
        def read(value, reads):
            raise error
        return read


    def reimporting(value, reads):
        importlib.import_module(NAME)
        return value


    def create_step_reads():
        """Which read of the ModuleSpec's name and origin is the create step's own: the interpreter
        reads them before it, as often as its version does. A copy of the module file is
        created once with a spec that logs its reads; the create step reads the name and then
        the loader, which the interpreter does not read first."""
        import os, shutil
        os.makedirs("dry-run", exist_ok=True)
        copy = shutil.copy(real.origin, "dry-run")
        log = []

        class Logging:
            def __getattr__(self, name):
                log.append(name)
                return copy if name == "origin" else getattr(real, name)
        _imp.create_dynamic(Logging())
        own_name = max(i for i in range(log.index("loader")) if log[i] == "name")
        own_origin = log.index("origin", own_name)
        return log[:own_name + 1].count("name"), log[:own_origin + 1].count("origin")


    NAME_READ, ORIGIN_READ = create_step_reads()


    READS = {{
        # The interpreter reads the name and origin before the create step does.
        "name-turns-into-an-int": ("name", lambda value, reads: value if reads < NAME_READ else 5),
        "origin-raises": ("origin", lambda value, reads: value if reads < ORIGIN_READ else 1 / 0),
        "parent-missing": ("parent", raising(AttributeError("parent"))),
        "parent-raises": ("parent", raising(LookupError("parent"))),
        "loader-raises": ("loader", raising(KeyError("loader"))),
        "search-locations-a-list": ("submodule_search_locations", lambda value, reads: []),
        "parent-imports-the-module-meanwhile": ("parent", reimporting),
    }}
    spec = Spec(*READS[{case!r}])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            module = _imp.create_dynamic(spec)
            sys.modules.setdefault(NAME, module)
            _imp.exec_dynamic(module)
        outcome = ["loaded", sorted(k for k in vars(module) if k.startswith("__"))]
    except Exception as exc:
        outcome = [type(exc).__name__, str(exc)]
    # Whatever happened, the module can be imported and used afterwards.
    sys.modules.pop(NAME, None) if outcome[0] != "loaded" else None
    dp = importlib.import_module(NAME)
    xlim = list(dp.kdeplot([1.0, 2.0, 4.0]).series[0].options["xlim"])
    print(json.dumps(dict(outcome=outcome, xlim=xlim)))
'''

DUNDERS = ["__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
           "__spec__", "__test__"]
HOSTILE_SPECS = {
    "name-turns-into-an-int": ["TypeError", "spec.name must be a string"],
    "origin-raises": ["ZeroDivisionError", "division by zero"],
    # The relative imports fall back on __name__ and store the package they found.
    "parent-missing": ["loaded", DUNDERS],
    "parent-raises": ["LookupError", "parent"],
    "loader-raises": ["KeyError", "'loader'"],
    "search-locations-a-list": ["loaded", sorted(DUNDERS + ["__path__"])],
    "parent-imports-the-module-meanwhile": [
        "RuntimeError",
        "Module 'densityplot' has already been imported. Re-initialisation is not supported."],
}


@pytest.mark.parametrize("case", sorted(HOSTILE_SPECS))
def test_hostile_module_spec(tmp_path, case):
    root = make_package(tmp_path, PURE_PACKAGE)
    report = run_script(root, HOSTILE_SPEC.format(case=case))
    assert report == {"outcome": HOSTILE_SPECS[case], "xlim": [-0.5, 5.5]}
