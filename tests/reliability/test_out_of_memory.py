"""Every allocation failure ends in MemoryError (or a correct result), never SystemError, a crash
or a leak.

`_testcapi.set_nomemory(k, k + 1)` makes the k-th allocation after it fail; the hooks are removed
right after each call. The sweeps run in subprocesses over the pure-Python package of
support.pure, so that every k is cheap and repeatable: each k of a call runs three times,
and the call leaks at k when the second and third runs both grow the reference total (debug
interpreter) or the allocated blocks. A sweep ends once many k in a row no longer fail. Loading
is swept over the create and exec steps, with a fresh copy of the module file after each load
that succeeds, since a loaded module stays loaded.
"""
import re
import shutil
import textwrap

import pytest

from support.kdeplot_source import FUNCTION_SOURCE
from support.packages import (
    PURE_PACKAGE,
    PURE_TWIN,
    make_package,
    run_process,
    script_result,
)

pytest.importorskip("_testcapi")
pytestmark = [pytest.mark.stand_ins, pytest.mark.sweep]

SWEEP = '''
    from leaks import grows, totals
    import json
    import os
    import _testcapi


    def outcome(path, k):
        """What path() does when the k-th allocation fails. Its result is summarised once the
        hooks are gone: the interpreter itself does not survive every allocation failure (an
        items iterator of a dict, for one, is freed untracked when its result tuple fails).
        Each step is written to stderr first, so that a crash shows the step it died in."""
        step = getattr(path, "__qualname__", path)
        os.write(2, f"step: {step}, k = {k}\\n".encode())
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = path()
        except MemoryError:
            return "MemoryError"
        except BaseException as exc:
            result = exc
        finally:
            _testcapi.remove_mem_hooks()
        result = summarise(result)
        lost_message = bool(result) and isinstance(result[0], str) and result == expected[:1]
        return "result" if result == expected or lost_message else f"wrong result: {result!r}"


    def measured_outcome(path, k):
        """outcome(path, k), and how much the try grew the reference total and the blocks."""
        before = totals(clear_type_cache=True)
        result = outcome(path, k)
        after = totals(clear_type_cache=True)
        return result, [a - b for a, b in zip(after, before)]


    def growth(leaks):
        """How much a leak grew per failing try at most, in references and blocks: the least
        that each judged try at one k grew by, the largest over the leaks."""
        return [max([min(run[kind] for run in judged) for _, judged in leaks], default=0)
                for kind in (0, 1)]


    def sweep(path, enough=25, limit=20000):
        """Outcomes by k, and the k at which a repeated failure grew every time."""
        outcomes, leaks, clean = {}, [], 0
        for k in range(1, limit):
            deltas = []
            for run in range(3):
                result, delta = measured_outcome(path, k)
                deltas.append(delta)
            if any(grows([d[kind] for d in deltas[1:]]) for kind in (0, 1)):
                leaks.append([k, deltas[1:]])
            outcomes.setdefault(result, []).append(k)
            clean = clean + 1 if result == "result" else 0
            if clean >= enough:
                return outcomes, leaks
        raise AssertionError(f"allocations still failing at k = {limit}")
'''

CALLS = '''
    import lumivex.plot.plots.densityplot as dp


    def summarise(result):
        """A figure's series options; an exception's type, and its message unless the message
        was lost (formatting a message that runs out of memory leaves the exception empty)."""
        if isinstance(result, BaseException):
            return [type(result).__name__] + ([str(result)] if str(result) else [])
        return [sorted(series.options.items()) for series in result.series]


    def failing_series(**options):
        raise LookupError("planted")


    def failing_second_curve(data, axis, weight=1.0):
        if data.items[0] > 2.0:
            raise LookupError("planted")
        return [], (0.0, 1.0)


    X = [4.0, 1.0, 3.0, 2.0]
    PATHS = {{
        "single": lambda: dp.kdeplot(X, color="red"),
        "labels": lambda: dp.kdeplot(X, label=[1, 0, 1, 0], fill_area=False),
        "text-labels": lambda: dp.kdeplot(["a", "b", "a"], label=[2, 1, 1]),
        "binding-error": lambda: dp.kdeplot(X, colour="red"),
        "color-type-error": lambda: dp.kdeplot(X, color=5),
        "keywords-error": lambda: dp.kdeplot(X, y=None, **{{"x": X}}),
        "unpacking-error": lambda: dp.kdeplot(X),
        "series-error": lambda: dp.kdeplot(X),
        "class-curve-error": lambda: dp.kdeplot(X, label=[1, 0, 1, 0]),
        "name-error": lambda: dp.kdeplot(X),
    }}
    SETUP = {{
        "unpacking-error": lambda ns: ns.update(check_input=lambda values: (1, 2)),
        "series-error": lambda ns: ns.update(LineSeries=failing_series),
        "class-curve-error": lambda ns: ns.update(calculate_density_curve=failing_second_curve),
        "name-error": lambda ns: ns.pop("Figure"),
    }}
    def make_twin():
        """kdeplot's Python equivalent over a copy of the module's namespace as set up: what
        the interpreter does on its own under the same allocation failures."""
        namespace = dict(dp.__dict__)
        exec(compile({twin!r}, "densityplot.py", "exec"), namespace)
        python_kdeplot = namespace["kdeplot"]

        def twin(x, y=None, label=None, color=None, common_norm=True, fill_area=True):
            # The extension's binding checks the color's type; the Python function's does not.
            if color is not None and type(color) is not str:
                raise TypeError("Argument 'color' has incorrect type")
            return python_kdeplot(x, y, label, color, common_norm, fill_area)
        return twin


    def sweep_path(path):
        global expected
        try:
            expected = summarise(path())
        except Exception as exc:
            expected = summarise(exc)
        for _ in range(5):
            outcome(path, 10 ** 9)
        outcomes, leaks = sweep(path)
        return dict(outcomes={{k: len(v) for k, v in outcomes.items()}},
                    examples={{k: v[:5] for k, v in outcomes.items()}}, leaks=leaks[:5],
                    growth=growth(leaks))


    name = {name!r}
    SETUP.get(name, lambda ns: None)(dp.__dict__)
    call = PATHS[name]
    # The same call of the twin: the lambda's own global `dp.kdeplot` is read through `Twin`.
    Twin = type("Twin", (), {{"kdeplot": staticmethod(make_twin())}})
    twin_call = type(call)(call.__code__, dict(call.__globals__, dp=Twin))
    report = sweep_path(call)
    report["control"] = sweep_path(twin_call)
    print(json.dumps(report))
'''


def limit(control):
    """What the extension is held to: the controls' growth where they leaked, and for loads
    their steadiest growth at any failing k, judged a leak there or not (a block either way is
    within what the interpreter's own caches do)."""
    return [max(a, b) for a, b in zip(control["growth"], control.get("steady", [0, 0]))]


# A Python function that returned failure without an exception: the interpreter reports it as
# "error return without exception set" where Python code called it, and as "<function ...>
# returned NULL without setting an exception" where C code did.
LOST_EXCEPTION = re.compile(r"wrong result: \['SystemError', '(error return without exception set"
                            r"|<function \w+ at 0x[0-9a-f]+> returned NULL without setting an "
                            r"exception)'\]$")


def kind(outcome):
    return "SystemError: an exception lost" if LOST_EXCEPTION.match(outcome) else outcome


def check_sweep(report):
    """The extension fails only as the pure-Python twin fails in the same run: where the
    interpreter itself loses an exception (3.11+: SystemError "error return without exception
    set") or keeps a few blocks (3.10 to 3.12), the extension may too, never worse."""
    control = report["control"]
    outcomes = report["outcomes"]
    allowed = {"MemoryError", "result"} | {kind(outcome) for outcome in control["outcomes"]}
    assert {kind(outcome) for outcome in outcomes} <= allowed, (report["examples"],
                                                                control["examples"])
    assert outcomes.get("MemoryError", 0) > 0, "no allocation failure was ever reported"
    if report["leaks"]:
        assert control["leaks"] or any(control.get("steady", [])), (
            "the controls leak nowhere", report["leaks"])
        grown, allowed = report["growth"], limit(control)
        assert all(g <= m for g, m in zip(grown, allowed)), (grown, allowed, report["leaks"],
                                                             control)


CALL_PATHS = ["single", "labels", "text-labels", "binding-error", "color-type-error",
              "keywords-error", "unpacking-error", "series-error", "class-curve-error",
              "name-error"]


BOTH_SWEEPS = 'report = sweep_path(call)\nreport["control"] = sweep_path(twin_call)\n'
CONTROL_SWEEP = 'report = dict(control=sweep_path(twin_call))\n'


def run_judged_sweep(root, script, sweep, controls_alone):
    """The report of `script`, whose lines `sweep` sweep the extension beside its pure-Python
    controls. Should the script crash the interpreter, it runs again with `controls_alone` in
    place of `sweep`: where the controls crash it on their own too (the 3.11 debug build asserts
    where a release build raises SystemError "error return without exception set"; the 3.14 and
    3.15 debug builds abort in their own eval loop running the twin's top level), this
    interpreter cannot be judged by the sweep, and the test is skipped, saying where the control
    died; otherwise the crash fails the test with the step it died in."""
    script = textwrap.dedent(script)
    assert sweep in script
    done = run_process(root, script)
    if done.returncode < 0:
        alone = run_process(root, script.replace(sweep, controls_alone))
        if alone.returncode < 0:
            died = [line for line in alone.stderr.splitlines() if not line.startswith("step")]
            steps = [line for line in alone.stderr.splitlines() if line.startswith("step")]
            pytest.skip(f"the pure-Python control crashes this interpreter on its own (exit "
                        f"{alone.returncode} at {steps[-1:]}): {' | '.join(died[:2])}")
    return script_result(done)


def run_call_sweep(root, name):
    """The report of the call's sweep and its control's (run_judged_sweep)."""
    script = SWEEP + CALLS.format(name=name, twin=FUNCTION_SOURCE)
    return run_judged_sweep(root, script, BOTH_SWEEPS, CONTROL_SWEEP)


@pytest.mark.parametrize("name", CALL_PATHS)
def test_calls_under_allocation_failures(tmp_path, name):
    root = make_package(tmp_path, PURE_PACKAGE)
    check_sweep(run_call_sweep(root, name))


LOAD = '''
    import _imp
    import textwrap
    import importlib.util
    import os
    import sys

    import lumivex.plot.result
    import lumivex.plot.sampler
    import lumivex.plot.series
    import lumivex.utils
    import numpy
    import scipy.stats.kde

    NAME = "lumivex.plot.plots.densityplot"
    COPIES = sorted(os.listdir("copies"), key=int)
    expected = ["loaded"]


    def summarise(result):
        if isinstance(result, BaseException):
            return [type(result).__name__, str(result)]
        return expected


    def loader(copy, name=NAME, folders="copies"):
        """The create and exec steps alone, as the import system runs them, for one copy of the
        module: each file is a library of its own, with a module record of its own."""
        folder = os.path.join(folders, copy)
        spec = importlib.util.spec_from_file_location(
            name, os.path.join(folder, os.listdir(folder)[0]))

        def load():
            module = _imp.create_dynamic(spec)
            sys.modules[name] = module
            try:
                _imp.exec_dynamic(module)
            except BaseException:
                del sys.modules[name]
                raise
        return load


    def sweep_loads(load, fresh):
        """Outcomes by k and the k at which failed loads kept growing; after each load that
        succeeds, `fresh(module)` checks it and gives the next load (None: stop)."""
        outcomes, leaks, clean, steady = {{}}, [], 0, [0, 0]
        for k in range(1, 20000):
            # Whatever a failed load leaves for the next try to reuse (interned names, imported
            # modules' caches) settles over the first tries: only the last three are judged.
            deltas = []
            for run in range(15):
                result, delta = measured_outcome(load, k)
                deltas.append(delta)
                if result == "result":
                    break
            outcomes.setdefault(result, []).append(k)
            if result != "result":
                clean = 0
                judged = deltas[12:]
                if any(grows([d[kind] for d in judged]) for kind in (0, 1)):
                    leaks.append([k, judged])
                # The most that every judged try grew by at one k, leak or not.
                steady = [max(steady[kind], min(d[kind] for d in judged)) for kind in (0, 1)]
                continue
            clean += 1
            load = fresh()
            if clean >= {enough} or load is None:
                break
        return dict(outcomes={{k: len(v) for k, v in outcomes.items()}},
                    examples={{k: v[:5] for k, v in outcomes.items()}}, leaks=leaks[:5],
                    clean=clean, steady=steady, growth=growth(leaks))


    checks = []


    def next_copy():
        # A load can succeed although an allocation failed (the interpreter ignores some, such
        # as a failure to intern a str), and a loaded module stays loaded: go on with a new copy.
        options = sys.modules.pop(NAME).kdeplot([1.0, 2.0, 4.0]).series[0].options
        checks.append(options["xlim"] == (-0.5, 5.5))
        return loader(COPIES.pop(0)) if COPIES else None


    # The same top level in Python, compiled beforehand: what the interpreter keeps or loses on
    # its own when the same imports fail.
    # Its definition of kdeplot is left out: 3.12 and 3.13 crash on their own making a function
    # under some allocation failures.
    TWIN_CODE = compile(textwrap.dedent({twin!r}).split("\\ndef kdeplot")[0], "twin", "exec")


    def twin_load():
        exec(TWIN_CODE, {{"__name__": "lumivex.plot.plots.twin",
                          "__package__": "lumivex.plot.plots"}})


    # And an extension module of the interpreter's own, loaded the same way: what its loading of
    # extension modules keeps or loses on its own.
    # Each load is of a file of its own, as the module's are.
    import shutil
    multiphase = importlib.util.find_spec("_testmultiphase").origin
    multiphase_copies = [str(copy) for copy in range(len(COPIES) + 1)]
    for copy in multiphase_copies:
        os.makedirs(os.path.join("multiphase", copy), exist_ok=True)
        shutil.copy(multiphase, os.path.join("multiphase", copy))


    def multiphase_loader():
        return loader(multiphase_copies.pop(), "_testmultiphase", "multiphase")


    # And plain Python calls of the package's pure siblings, as a call of kdeplot makes them:
    # 3.10 to 3.12 keep two blocks under some allocation failures there too.
    def sibling_calls():
        x, y, label = lumivex.utils.check_input([[4.0, 1.0, 3.0, 2.0], None, [1, 0, 1, 0]])
        for value in numpy.unique(label):
            data, range_ = lumivex.utils.calculate_density_curve(x[label == value], "value",
                                                                 weight=0.5)
            lumivex.plot.series.LineSeries(data=data, name_=str(value), smooth=True,
                                           symbol="none", areaStyle=None, xlim=range_)


    # The controls go first and last, so that neither side gets the warmer start.
    controls = [sweep_loads(multiphase_loader(),
                            lambda: multiphase_loader() if len(multiphase_copies) > 1 else None)]
    report = sweep_loads(loader(COPIES.pop(0)), next_copy)
    report["works"] = all(checks)
    controls.append(sweep_loads(twin_load, lambda: twin_load))
    controls.append(sweep_loads(sibling_calls, lambda: sibling_calls))
    controls.append(sweep_loads(multiphase_loader(),
                                lambda: multiphase_loader() if multiphase_copies else None))
    report["control"] = dict(
        outcomes={{k: sum(c["outcomes"].get(k, 0) for c in controls)
                   for c in controls for k in c["outcomes"]}},
        examples=[c["examples"] for c in controls], leaks=sum((c["leaks"] for c in controls), []),
        steady=[max(c["steady"][kind] for c in controls) for kind in (0, 1)],
        growth=[max(c["growth"][kind] for c in controls) for kind in (0, 1)])
    print(json.dumps(report))
'''


LOAD_SWEEP = ('report = sweep_loads(loader(COPIES.pop(0)), next_copy)\n'
              'report["works"] = all(checks)\n')
LOAD_CONTROLS = 'report = {}\n'


def test_loading_under_allocation_failures(tmp_path):
    root = make_package(tmp_path, PURE_PACKAGE)
    extension, = (root / "lumivex" / "plot" / "plots").glob("densityplot*")
    for copy in range(COPIES):
        folder = root / "copies" / str(copy)
        folder.mkdir(parents=True)
        shutil.copy(str(extension), str(folder))
    report = run_judged_sweep(root, SWEEP + LOAD.format(enough=ENOUGH, twin=PURE_TWIN),
                              LOAD_SWEEP, LOAD_CONTROLS)
    assert report["clean"] >= ENOUGH, f"ran out of copies: {report['outcomes']}"
    check_sweep(report)
    assert report["works"]
    assert report["outcomes"]["MemoryError"] > 50


# Loads that succeed in a row before the sweep ends, and copies of the module to load.
ENOUGH = 25
COPIES = 150
