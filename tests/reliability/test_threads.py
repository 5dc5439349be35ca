"""Threads calling kdeplot at once get the figures that calls one after another get.

The density kernel lets go of the interpreter lock while it works, so the calls really overlap;
a short switch interval makes the interpreter hand the lock around often inside the Python
parts too. Run under the sanitizer build, the same tests look for races that touch freed memory.
"""
import json
import os
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

from support.extension import ENTRY, SOURCE
from support.kdeplot_source import DEFINITION_LINE, LINE
from support.packages import PURE_PACKAGE, make_package, run_script

pytestmark = pytest.mark.native

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

THREADS = 8
ROUNDS = 3


def datasets():
    """Eight different calls: sizes, shapes, labels, text, options."""
    rng = np.random.default_rng(7)
    return [
        ((rng.normal(size=20000),), {}),
        ((rng.gamma(2.0, size=5000),), {"color": "#123456", "fill_area": False}),
        ((rng.normal(size=3000),), {"label": rng.integers(0, 3, size=3000)}),
        ((rng.uniform(-5, 5, size=4000),),
         {"label": np.where(rng.uniform(size=4000) > 0.3, "a", "b"), "common_norm": False}),
        ((list(rng.normal(size=500)),), {}),
        ((rng.choice(["x", "y", "z"], size=1000),), {}),
        ((rng.choice(["x", "y"], size=800),), {"label": rng.integers(0, 2, size=800)}),
        ((rng.exponential(size=40000),), {"label": rng.integers(0, 5, size=40000)}),
    ]


def as_text(fig):
    return json.dumps(fig.to_dict(), sort_keys=True)


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(work):
    """Runs work(i) on THREADS threads started together; returns results and errors by thread."""
    barrier = threading.Barrier(THREADS)
    results, errors = [None] * THREADS, []

    def run(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as exc:  # reported by the test, not lost in the thread
            errors.append((i, exc))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    assert not any(thread.is_alive() for thread in threads)
    return results, errors


def test_concurrent_calls_give_the_serial_figures(dp, fast_switching):
    calls = datasets()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        serial = [as_text(dp.kdeplot(*args, **kwargs)) for args, kwargs in calls]

        def work(i):
            # Each thread runs every call, starting at its own, so that different data overlap.
            order = [(i + j) % THREADS for j in range(THREADS)] * ROUNDS
            return [(j, as_text(dp.kdeplot(*calls[j][0], **calls[j][1]))) for j in order]
        results, errors = run_threads(work)
    assert errors == []
    for got in results:
        for j, text in got:
            assert text == serial[j], f"call {j} differs when run concurrently"


ERRORS = '''
    import json
    import sys
    import threading
    import traceback

    import lumivex.plot.plots.densityplot as dp

    sys.setswitchinterval(1e-6)
    SOURCE = {source!r}
    X = [4.0, 1.0, 3.0, 2.0]
    CALLS = [
        (lambda: dp.kdeplot(), {definition_line}),
        (lambda: dp.kdeplot(X, colour=1), {definition_line}),
        (lambda: dp.kdeplot(X, label=[1]), {line[normalise]}),
        (lambda: dp.kdeplot(None), {line[normalise]}),
        (lambda: dp.kdeplot(X, fill_area=Truthless()), {line[fill_test]}),
        (lambda: dp.kdeplot(X, label=[0, 1, 0, 1], common_norm=Truthless()), {line[common_norm]}),
        (lambda: dp.kdeplot(X, label=[0, 1, 0, 1], fill_area=Truthless()), {line[class_fill_test]}),
        (lambda: dp.kdeplot(X), None),
    ]


    class Truthless:
        def __bool__(self):
            raise ArithmeticError("no truth")


    barrier = threading.Barrier(8)
    seen = []


    def run(i):
        barrier.wait()
        for j in [(i + k) % 8 for k in range(8)] * 50:
            call, line = CALLS[j]
            try:
                call()
                entries = None
            except (TypeError, ValueError, ArithmeticError) as exc:
                entries = [[f.filename, f.lineno, f.name]
                           for f in traceback.extract_tb(exc.__traceback__)
                           if f.filename == SOURCE]
            seen.append((j, entries))


    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wrong = [(j, entries) for j, entries in seen
             if entries != (None if CALLS[j][1] is None else [[SOURCE, CALLS[j][1], {entry!r}]])]
    print(json.dumps(dict(calls=len(seen), wrong=wrong[:5])))
'''


@pytest.mark.stand_ins
def test_first_failures_at_each_line_made_by_threads_at_once(tmp_path):
    # The frames of traceback entries are made on a line's first failure and kept; a fresh
    # process lets eight threads make them at the same time.
    root = make_package(tmp_path, PURE_PACKAGE)
    report = run_script(root, ERRORS.format(source=SOURCE, entry=ENTRY, line=LINE,
                                           definition_line=DEFINITION_LINE))
    assert report == {"calls": 8 * 8 * 50, "wrong": []}


EXIT_WHILE_IN_THE_KERNEL = '''
    import threading

    import numpy as np

    from lumivex import _kde
    from lumivex.utils import calculate_density_curve

    x = np.sort(np.random.default_rng(1).standard_normal(1_000_000))
    out = np.empty(200)


    def curves(looping):
        while True:
            calculate_density_curve(x, "value")
            looping.set()


    def kernel(looping):
        while True:
            _kde.density_on_grid(x, -5.0, 5.0, 0.01, out)
            _kde.describe(x)
            looping.set()


    # The interpreter exits as soon as every thread is on its second round: the threads are
    # in the kernel then, and spin no longer than that takes.
    looping = [threading.Event() for _ in range(4)]
    for work, event in zip((curves, curves, kernel, kernel), looping):
        threading.Thread(target=work, args=(event,), daemon=True).start()
    for event in looping:
        event.wait(60)
'''

SHUTDOWN_RUNS = 20


def test_exit_with_daemon_threads_in_the_kernel():
    # At exit the interpreter ends each daemon thread as it tries to take the lock back, by
    # unwinding its stack; the kernel's frames must let that unwind pass, every time.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [ROOT] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    script = textwrap.dedent(EXIT_WHILE_IN_THE_KERNEL)
    failures = []
    for batch in range(0, SHUTDOWN_RUNS, 4):
        runs = [subprocess.Popen([sys.executable, "-c", script], env=env, cwd=ROOT,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(batch, min(batch + 4, SHUTDOWN_RUNS))]
        for run in runs:
            _, err = run.communicate(timeout=300)
            if run.returncode != 0:
                failures.append((run.returncode, err[-500:]))
    assert failures == [], f"{len(failures)} of {SHUTDOWN_RUNS} runs failed: {failures[:3]!r}"
