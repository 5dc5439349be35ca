#!/usr/bin/env python3
"""Speed, accuracy and memory of the density layer (lumivex._density), side by side.

Ratios come from calls interleaved round by round (bench/run.py's sample_costs), so that a
change in machine load shifts both sides alike:

A. the estimate at default settings (Scott's bandwidth, cut 3, 200 points) against KDEpy's
   FFTKDE and statsmodels' FFT KDE on 200 points, with the same kernel, on normal, lognormal
   and tied-integer data: wall and CPU time, and each one's largest error against exact
   evaluation, / the exact peak;
B. with 5 classes and weights / the unweighted single curve of the same data (the median of
   the rounds' ratios, with its quartiles);
C. the estimate, with a figure of its curve, / kdeplot of the same data;
D. peak memory at the largest n: the process's resident peak above the input, in a fresh
   interpreter.

The estimate runs `--threads` worker threads (default 4, the machine being shared); the peers
run single-threaded, as they are. OpenBLAS gets one thread (unless OPENBLAS_NUM_THREADS says
otherwise): none of the methods timed uses it, but the threads that scipy's reference evaluation
wakes spin after it and would take cores from whichever method runs next.

Errors: scipy's gaussian_kde evaluated exactly up to 1e7 points
(at 40 of the 200 points at 1e7), beyond that the package's sorted-data kernel
(_kde.density_on_grid, within 1e-9 of the peak by its own proof) on a sorted copy, on the
method's own (even) grid.

Usage: python bench/kde.py [--sizes 1e4,1e5,1e6,1e7,1e8] [--threads 4] [--sections A,B,C,D]
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy loads OpenBLAS

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

import run  # noqa: E402  (bench/run.py: timing, data and reference machinery)

from lumivex import _density, _kde  # noqa: E402
from lumivex.plot.result import Figure  # noqa: E402
from lumivex.plot.series import LineSeries  # noqa: E402

GRIDSIZE = 200
CLASSES = 5
# Above this many observations scipy's exact evaluation is too slow for a reference.
SCIPY_REFERENCE_LIMIT = 10 ** 7


def rounds_for(n):
    return 7 if n <= 10 ** 5 else 5 if n <= 10 ** 6 else 3 if n <= 10 ** 7 else 1


def methods(threads):
    """(name, fit and evaluate returning (grid, density)) of the estimate and the peers."""
    from KDEpy import FFTKDE
    from statsmodels.nonparametric.kde import KDEUnivariate

    def lumivex_estimate(x):
        plan, curves, _ = _density.estimate(x, threads=threads)
        return plan.grid(0), curves[0]

    def kdepy_fft(x):
        return FFTKDE(kernel="gaussian", bw=run.scott_sigma(x)).fit(x).evaluate(GRIDSIZE)

    def statsmodels_fft(x):
        kde = KDEUnivariate(x)
        kde.fit(kernel="gau", bw=run.scott_sigma(x), fft=True, gridsize=GRIDSIZE)
        return kde.support, kde.density

    return [("lumivex", lumivex_estimate), ("KDEpy FFTKDE", kdepy_fft),
            ("statsmodels FFT", statsmodels_fft)]


class Reference:
    """Exact densities of one sample at any points, with scipy's Scott kernel."""

    def __init__(self, x):
        self.x = x
        self.h = run.scott_sigma(x)
        self.sorted = None if len(x) <= SCIPY_REFERENCE_LIMIT else np.sort(x)

    def error(self, grid, density):
        grid, density = np.asarray(grid, dtype=float), np.asarray(density, dtype=float)
        if self.sorted is None:
            points = run.REFERENCE_POINTS.get(len(self.x), len(grid))
            return run.peak_error(self.x, grid, density, points)
        # Every method's grid is even: the kernel's own, to within rounding of its points.
        exact = np.empty(len(grid))
        _kde.density_on_grid(self.sorted, grid[0], grid[-1], self.h, exact)
        return float(np.max(np.abs(density - exact)) / np.max(exact))


def timed_rows(funcs, n):
    costs = run.sample_costs(funcs, rounds_for(n))
    return [(float(np.median(wall)), float(np.median(cpu))) for wall, cpu, _ in costs]


def peers(sizes, threads):
    print(f"\nA. Estimate ({threads} threads) against the FFT estimators on {GRIDSIZE} points, "
          "same kernel; interleaved, medians")
    named = methods(threads)
    print("| data | n | " + " | ".join(f"{name} ms (CPU ms) | error" for name, _ in named)
          + " | KDEpy / lumivex |")
    print("|---|---:|" + "---:|---:|" * len(named) + "---:|")
    rng = np.random.default_rng(run.SEED)
    for data_name, make in run.PEER_DATA.items():
        for n in sizes:
            x = make(rng, n)
            times = timed_rows([run.quiet(lambda f=f: f(x)) for _, f in named], n)
            reference = Reference(x)
            errors = [reference.error(*run.quiet(lambda f=f: f(x))()) for _, f in named]
            cells = [f"{w * 1e3:.1f} ({c * 1e3:.0f}) | {e:.0e}" for (w, c), e in zip(times, errors)]
            print(f"| {data_name} | {run.sizes_label(n)} | {' | '.join(cells)} | "
                  f"{times[1][0] / times[0][0]:.1f} |", flush=True)


def classes_and_weights(sizes, threads):
    print(f"\nB. {CLASSES} classes with weights / the unweighted single curve, same data "
          f"({threads} threads)")
    rng = np.random.default_rng(run.SEED)
    for n in sizes:
        x = rng.standard_normal(n)
        w = rng.uniform(0.0, 2.0, n)
        codes = rng.integers(0, CLASSES, n).astype(np.int8)
        # Each round's two calls run back to back: the median of the rounds' ratios cancels
        # load that changes between rounds, which medians of each side alone would not.
        (single, _, _), (classed, _, _) = run.sample_costs([
            lambda: _density.estimate(x, threads=threads),
            lambda: _density.estimate(x, w, codes, CLASSES, threads=threads)],
            max(5, 2 * rounds_for(n)))
        ratio, (q1, q3) = run.round_ratios(classed, single)
        print(f"   n={run.sizes_label(n):>4}: single {np.median(single) * 1e3:8.1f} ms, "
              f"{CLASSES} classes weighted {np.median(classed) * 1e3:8.1f} ms, ratio "
              f"{ratio:.2f} [{q1:.2f}, {q3:.2f}] {run.mark(ratio <= 1.5)} (goal <= 1.5)",
              flush=True)


def figure_of(x, threads):
    plan, curves, _ = _density.estimate(x, threads=threads)
    curve = np.column_stack((plan.grid(0), curves[0]))
    return Figure().add([LineSeries(data=curve, name_="density", smooth=True, symbol="none",
                                    color=None, areaStyle={}, xlim=(0.0, 1.0))])


def against_kdeplot(sizes, threads):
    print(f"\nC. Estimate with its figure ({threads} threads) / kdeplot, same data "
          "(goal: <= 1 at every n, <= 1/3 from 1e6)")
    rng = np.random.default_rng(run.SEED)
    for n in sizes:
        x = rng.standard_normal(n)
        (ours, our_cpu), (theirs, their_cpu) = timed_rows([
            lambda: figure_of(x, threads),
            run.quiet(lambda: run.densityplot.kdeplot(x))], n)
        goal = 1 / 3 if n >= 10 ** 6 else 1.0
        ratio = ours / theirs
        print(f"   n={run.sizes_label(n):>4}: estimate {ours * 1e3:9.2f} ms ({our_cpu * 1e3:.0f} "
              f"CPU), kdeplot {theirs * 1e3:9.2f} ms ({their_cpu * 1e3:.0f} CPU), ratio "
              f"{ratio:.2f} {run.mark(ratio <= goal)}", flush=True)


MEMORY_PROBE = """
import resource, sys
import numpy as np
sys.path.insert(0, {root!r})
from lumivex import _density
x = np.random.default_rng(0).standard_normal({n})
codes = np.random.default_rng(1).integers(0, {classes}, {n}).astype(np.int8)
w = np.ones({n})
_density.estimate(x[:1000], threads={threads})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
_density.estimate(x, threads={threads})
single = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
_density.estimate(x, w, codes, {classes}, threads={threads})
classed = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, single, classed)
"""


def memory(n, threads):
    print(f"\nD. Peak memory at n={run.sizes_label(n)} ({threads} threads): resident peak above "
          "the inputs, fresh interpreter")
    code = MEMORY_PROBE.format(root=str(ROOT), n=n, classes=CLASSES, threads=threads)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout.split()
    before, single, classed = (int(v) * 1024 for v in out)
    mb = 2 ** 20
    print(f"   input x: {n * 8 / mb:.0f} MB (with codes and weights {n * 17 / mb:.0f} MB)")
    print(f"   single curve: +{(single - before) / mb:.1f} MB above the inputs")
    print(f"   {CLASSES} classes, weights: +{(classed - before) / mb:.1f} MB above the inputs "
          "(the peak so far; no copy of the sample per class)")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e4,1e5,1e6,1e7,1e8")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--sections", default="A,B,C,D")
    args = parser.parse_args(argv)
    args.sizes = [int(float(s)) for s in args.sizes.split(",")]
    args.sections = set(args.sections.upper().split(","))
    return args


def main(argv=None):
    args = parse_args(argv)
    print(f"Machine: {run.cpu_model()}; estimate threads: {args.threads}; "
          f"{time.strftime('%Y-%m-%d %H:%M')}")
    if "A" in args.sections:
        peers(args.sizes, args.threads)
    if "B" in args.sections:
        classes_and_weights([n for n in args.sizes if n >= 10 ** 5], args.threads)
    if "C" in args.sections:
        against_kdeplot([n for n in args.sizes if n <= 10 ** 7], args.threads)
    if "D" in args.sections:
        memory(min(max(args.sizes), 10 ** 7), args.threads)


if __name__ == "__main__":
    main()
