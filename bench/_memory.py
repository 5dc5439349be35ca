"""One side of a benchmark run in a process of its own: its wall time and its
peak resident memory (the child's maximum RSS, from wait4)."""

import os
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run_measured(argv, side, env=None):
    """Run `argv` to its end, the source tree first on its import path.

    Returns (wall seconds, peak RSS in MB, standard output); a child that fails ends the
    benchmark with `side`'s name and the end of the child's standard error. `env` adds
    variables to this process's environment.
    """
    path = [str(ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, **(env or {}), PYTHONPATH=os.pathsep.join(path))
    # Files rather than pipes: wait4 reaps the child (keeping its usage), so nothing reads a
    # pipe while it runs, and a full one would stall it.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        begun = time.perf_counter()
        child = subprocess.Popen(argv, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - begun
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = (f.read().decode(errors="replace") for f in (out, err))
    if child.returncode != 0:
        raise SystemExit(f"{side} failed: {' '.join(argv)}\n{stderr[-4000:]}")
    return seconds, usage.ru_maxrss / 1024, stdout
