"""The image engine across fork(), a time limit and interpreter exit.

Each case is a small script in a process of its own with a time limit: the faults these
cases catch hang the process (a forked child waiting on the parent's engine threads, an exit
closing an engine that another thread is drawing with) or print tracebacks at exit.
"""
import subprocess
import sys
import textwrap

import pytest

from support.page_figures import skip_or_fail

# The engine keeps a thread of its own, so from 3.12 fork() warns that the process is
# multi-threaded: the interpreter's caution to whoever forks, which these scripts do on purpose.

pytestmark = pytest.mark.engine
FIGURE = """
import warnings
warnings.filterwarnings("ignore", r"This process \\(pid=\\d+\\) is multi-threaded",
                        DeprecationWarning)
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries
fig = Figure().add(LineSeries(data=[[0.0, 0.1], [1.0, 0.3]], name_="a"))
"""
SCRIPTS = {
    "child-draws-after-the-parent-drew": """
        import os
        fig.to_svg()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if fig.to_png()[:4] == b"\\x89PNG" else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert fig.to_svg().startswith("<svg")
    """,
    "child-that-draws-nothing-exits": """
        import os, sys
        fig.to_svg()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # through atexit, which must leave the parent's engine alone
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
    """,
    "pool-of-forked-workers": """
        import multiprocessing
        fig.to_svg()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            sizes = pool.map(len, [fig.to_svg()] * 2)
            svgs = pool.starmap(type(fig).to_svg, [(fig,)] * 2)
        assert all(s.startswith("<svg") for s in svgs) and sizes[0] > 0
    """,
    "a-drawing-over-its-time-limit-frees-the-engine": """
        from lumivex.plot import image
        fig.to_svg()
        image.ENGINE_TIMEOUT = 1e-4
        try:
            fig.to_svg(width=4000, height=4000)
        except RuntimeError as exc:
            assert str(exc).endswith("could not draw the figure: over 0.0001 s"), exc
        else:
            raise AssertionError("no time limit")
        image.ENGINE_TIMEOUT = 60
        assert fig.to_svg().startswith("<svg")
    """,
    "exit-after-a-thread-made-the-engine": """
        import threading
        worker = threading.Thread(target=fig.to_svg)
        worker.start()
        worker.join()
    """,
    "exit-while-a-daemon-thread-draws": """
        import threading, time
        started = threading.Event()
        def draw():
            while True:
                fig.to_png()
                started.set()
        threading.Thread(target=draw, daemon=True).start()
        started.wait(60)
        time.sleep(0.05)
    """,
}


@pytest.fixture(scope="module")
def image_support():
    try:
        from lumivex.plot import image

        image.require()
    except (ImportError, RuntimeError) as exc:
        skip_or_fail(f"image support unavailable: {exc}")


@pytest.mark.parametrize("case", SCRIPTS)
def test_fork_and_exit(image_support, case):
    script = FIGURE + textwrap.dedent(SCRIPTS[case])
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case}: hung")
    assert (done.returncode, done.stderr) == (0, "")
