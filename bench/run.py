#!/usr/bin/env python3
"""Speed and memory of kdeplot, as ratios measured side by side in one run.

Every figure is a ratio of medians over repeats whose measurements are
interleaved, so that a change in machine load shifts both sides alike:

1. end to end: kdeplot / the prescribed work replayed in plain Python (the
   argsort, the gathers, the gaussian_kde fit, and with labels np.unique and
   the two masks and subsets per class), without labels and with CLASSES
   classes, from n = 10 up; wall time, CPU time (all threads) and page
   faults per call beside it;
2. kdeplot / the exact route (scipy's gaussian_kde(...).evaluate on the
   200-point grid, of the whole data or of each class);
3. call overhead: kdeplot with trivial collaborators / the same algorithm as
   a plain Python function (the extension's Python source,
   src/densityplot/densityplot.py), and / the collaborators' own cost;
4. peak memory of kdeplot (tracemalloc) / the input array's size;
5. where the time outside the fixed work goes, step by step;
6. threads: whether kdeplot's own steps add CPU time beyond their wall time
   (the BLAS threads that the fit wakes spin for a while after it);
0. the density kernel itself / np.argsort of the same data;
P. the peers (requirements/bench.txt): time and largest error against exact
   evaluation of kdeplot, lumivex.kde, scipy's exact evaluation, statsmodels'
   FFT KDE, KDEpy's FFTKDE and seaborn's kdeplot computation, as a Markdown
   table.

Usage: python bench/run.py [--sizes 1e4,1e5,1e6,1e7] [--repeats N] [--quick]
       python bench/run.py --sections P      (the peer table alone)
"""

import argparse
import collections
import datetime
import functools
import gc
import itertools
import operator
import os
import platform
import resource
import sys
import time
import tracemalloc
import types
import warnings
from pathlib import Path

import numpy as np
import scipy
from scipy.stats import gaussian_kde

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
# The Python module that the extension stands for, read by the tests' helper: the plain-Python
# kdeplot of section 3.
sys.path.insert(0, str(ROOT / "tests"))

import lumivex  # noqa: E402
from lumivex import _kde  # noqa: E402
from lumivex.plot.result import Figure  # noqa: E402
from lumivex.plot.series import LineSeries  # noqa: E402
from lumivex.utils import (  # noqa: E402
    GRID_POINTS,
    calculate_density_curve,
    check_input,
)
from support import kdeplot_source  # noqa: E402

with warnings.catch_warnings():
    # The extension imports the estimator from the module newer scipy
    # deprecates as a namespace.
    warnings.simplefilter("ignore", DeprecationWarning)
    from lumivex.plot.plots import densityplot  # noqa: E402

CLASSES = 5
SEED = 20240601

TARGETS = {
    "small data": "n = 10, 100, 1000: <= 1.3 of the replay, with and without classes",
    "large data": "n = 1e6, 1e7: <= 1.15 of the replay, with and without classes",
    "exact route": "n = 1e6: <= 1/20 (at least 20 times faster)",
    "overhead": "<= 1.15 of the floor, <= 0.65 of plain Python",
    "memory": "no n x m temporaries; peak no higher than the replay's",
    "kernel": "n = 1e6, 1e7: <= 0.25 of an argsort",
}


# --------------------------------------------------------------------------
# Timing

def sample_times(funcs, repeats):
    """Seconds of each callable per round, the calls interleaved round by round."""
    samples = [[] for _ in funcs]
    for _ in range(repeats):
        for slot, func in enumerate(funcs):
            gc.collect()
            t0 = time.perf_counter()
            func()
            samples[slot].append(time.perf_counter() - t0)
    return [np.array(s) for s in samples]


def median_times(funcs, repeats):
    """Median seconds of each callable, the calls interleaved round by round."""
    return [float(np.median(s)) for s in sample_times(funcs, repeats)]


def round_ratios(numerator, denominator):
    """Median and quartiles of the per-round ratios (a round's calls ran back to
    back, so load that changes between rounds cancels)."""
    ratios = numerator / denominator
    return float(np.median(ratios)), np.percentile(ratios, [25, 75])


def mark(ok):
    return "ok" if ok else "MISSED"


def sizes_label(n):
    power = int(round(np.log10(n)))
    return f"1e{power}" if n >= 10 and 10 ** power == n else str(n)


def make_data(n, rng):
    x = rng.standard_normal(n)
    label = rng.integers(0, CLASSES, n)
    return x, label


def quiet(func):
    def call():
        with warnings.catch_warnings():
            # kdeplot reaches the estimator through the module newer scipy
            # deprecates as a namespace.
            warnings.simplefilter("ignore", DeprecationWarning)
            return func()
    return call


def fixed_work(x):
    """The work kdeplot must do: the argsort and the fit (on sorted data)."""
    order = np.argsort(x)
    xs = x[order]

    def argsort():
        np.argsort(x)

    def fit():
        gaussian_kde(xs)

    return argsort, fit


def replay(x, label=None):
    """The numpy and scipy work that kdeplot must do, in plain Python: the sort,
    the gathers, the fit and the bounds, and with labels np.unique and the two
    masks and subsets per class. What kdeplot costs beyond this is its own."""
    sort_ind = np.argsort(x)
    x = x[sort_ind]
    if label is not None:
        label = label[sort_ind]
    guassian = gaussian_kde(x)
    bw = np.sqrt(guassian.covariance.squeeze()) * 3
    lower, upper = x.min() - bw, x.max() + bw
    if label is not None:
        for uni_label in np.unique(label):
            len(x[label == uni_label]) / len(x)
            x[label == uni_label]
    return lower, upper


def faults():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt


def sample_costs(funcs, repeats, calls=1):
    """Per call: wall seconds, CPU seconds (all threads) and page faults of each
    callable, one sample of `calls` calls per round, the callables interleaved,
    in reverse order every other round (what one call leaves behind, such as
    memory to reuse or threads still spinning, favours each neighbour alike)."""
    wall, cpu, flt = ([[] for _ in funcs] for _ in range(3))
    for round_ in range(repeats):
        order = list(enumerate(funcs))
        for slot, func in (order[::-1] if round_ % 2 else order):
            gc.collect()
            f0, c0, t0 = faults(), time.process_time(), time.perf_counter()
            for _ in range(calls):
                func()
            wall[slot].append((time.perf_counter() - t0) / calls)
            cpu[slot].append((time.process_time() - c0) / calls)
            flt[slot].append((faults() - f0) / calls)
    return [tuple(np.array(m[slot]) for m in (wall, cpu, flt)) for slot in range(len(funcs))]


def calls_per_sample(funcs, seconds=0.02):
    """Calls per sample so that the slowest callable's sample takes `seconds`."""
    worst = 0.0
    for func in funcs:
        t0 = time.perf_counter()
        func()
        worst = max(worst, time.perf_counter() - t0)
    return max(1, int(seconds / max(worst, 1e-9)))


def class_labels(n):
    """CLASSES equal classes in shuffled order, each with two observations at least."""
    return np.random.default_rng(n).permutation(np.arange(n) % CLASSES)


# --------------------------------------------------------------------------
# 1. End to end and 2. the exact route

def end_to_end(sizes, repeats, rng, exact_limit):
    print("\n1. End to end: kdeplot / the prescribed work replayed in plain Python, same data")
    print(f"2. kdeplot / exact route (gaussian_kde(...).evaluate on the {GRID_POINTS}-point grid)")
    print(f"   data: standard normal, float64; classes: {CLASSES} integer labels, equal shares")
    print("   ratio: median of the rounds' ratios [quartiles]; cpu: CPU time of all threads /")
    print("   wall time, kdeplot and replay; faults: page faults per call, kdeplot / replay")
    print(f"{'n':>6} {'labels':<9} {'replay ms':>10} {'kdeplot ms':>10} {'ratio':>7} {'':>15} "
          f"{'cpu/wall':>11} {'faults':>13} {'exact ms':>10} {'k/exact':>9}")
    results = {}
    for n in sizes:
        x = rng.standard_normal(n)
        label = class_labels(n)
        cases = [("none", quiet(lambda: densityplot.kdeplot(x)), lambda: replay(x)),
                 (f"{CLASSES} classes", quiet(lambda: densityplot.kdeplot(x, label=label)),
                  lambda: replay(x, label))]
        funcs = [f for _, k, r in cases for f in (k, r)]
        calls = calls_per_sample(funcs)
        costs = sample_costs(funcs, repeats if n < 10 ** 7 else max(3, repeats // 2), calls)
        exact_whole, exact_classes, note = exact_route(x, label, n, exact_limit, repeats)
        for slot, ((kind, _, _), t_exact) in enumerate(zip(cases, (exact_whole, exact_classes))):
            (k_wall, k_cpu, k_flt), (r_wall, r_cpu, r_flt) = costs[2 * slot:2 * slot + 2]
            t = float(np.median(k_wall))
            ratio, (q1, q3) = round_ratios(k_wall, r_wall)
            results[(n, kind)] = (ratio, t / t_exact)
            quartiles = f"[{q1:.3f}, {q3:.3f}]"
            print(f"{sizes_label(n):>6} {kind:<9} {np.median(r_wall) * 1e3:10.3f} {t * 1e3:10.3f} "
                  f"{ratio:7.3f} {quartiles:>15} {np.median(k_cpu / k_wall):5.1f} "
                  f"{np.median(r_cpu / r_wall):5.1f} {np.median(k_flt):6.0f} "
                  f"{np.median(r_flt):6.0f} {t_exact * 1e3:10.2f} {t / t_exact:9.4f}{note}")
    print(f"   targets: small data {TARGETS['small data']}; "
          f"large data {TARGETS['large data']};")
    print(f"   exact route {TARGETS['exact route']}")
    small_missed = False
    for n in sizes:
        goal = 1.3 if n <= 1000 else 1.15 if n >= 10 ** 6 else None
        if goal is None:
            continue
        none, cls = (results[(n, kind)][0] for kind in ("none", f"{CLASSES} classes"))
        print(f"   n={sizes_label(n)}: without labels {none:.3f} {mark(none <= goal)}; "
              f"with classes {cls:.3f} {mark(cls <= goal)}  (goal <= {goal:.2f})")
        small_missed |= n <= 1000 and max(none, cls) > goal
        if n == 10 ** 6:
            for kind in ("none", f"{CLASSES} classes"):
                speed = results[(n, kind)][1]
                print(f"   n=1e6 {kind}: {1 / speed:.1f} times faster than the exact route "
                      f"{mark(speed <= 1 / 20)}")
    if small_missed:
        small_data_profile(repeats)
    return results


def small_data_profile(repeats, n=10):
    """What kdeplot spends beyond the replay on small data, step by step."""
    x = np.random.default_rng(n).standard_normal(n)
    label = class_labels(n)
    xs = np.sort(x)
    curve, (start, stop) = calculate_density_curve(xs, "value")
    grid, density = np.empty(GRID_POINTS), np.empty(GRID_POINTS)
    h = _kde.describe(xs)[2] * n ** -0.2
    steps = [
        ("check_input", lambda: check_input([x, None, None])),
        ("calculate_density_curve", lambda: calculate_density_curve(xs, "value")),
        ("  of which the compiled kernel",
         lambda: _kde.density_on_grid(xs, start, stop, h, density, None, grid, 1.0)),
        ("LineSeries (its points checked)",
         lambda: LineSeries(data=curve, name_="density", smooth=True, symbol="none",
                            color=None, areaStyle={}, xlim=(0.0, 1.0))),
        ("Figure and add", lambda: Figure().add([])),
        ("replay", lambda: replay(x)),
        (f"replay, {CLASSES} classes", lambda: replay(x, label)),
        (f"kdeplot, {CLASSES} classes", quiet(lambda: densityplot.kdeplot(x, label=label))),
        ("  the same with the garbage collector off", without_gc(
            quiet(lambda: densityplot.kdeplot(x, label=label)))),
        ("  the same with every curve made beforehand", with_curves_made(
            curve, quiet(lambda: densityplot.kdeplot(x, label=label)))),
        ("  the same with bare collaborators", with_bare_collaborators(
            quiet(lambda: densityplot.kdeplot(x, label=label)))),
    ]
    funcs = [func for _, func in steps]
    costs = sample_costs(funcs, repeats, calls_per_sample(funcs))
    print(f"   what stands in the way at n = {n}: each step's cost, us per call")
    for (name, _), (wall, _, _) in zip(steps, costs):
        print(f"      {name:<44} {np.median(wall) * 1e6:8.1f}")
    print("   (each step timed alone, hot; within a call, after the fit, the same code")
    print("   runs slower: compare kdeplot with the replay above)")


def with_collaborators(overrides, func):
    """func with kdeplot's module namespace holding `overrides` during each call."""
    def call():
        namespace = densityplot.__dict__
        saved = {name: namespace[name] for name in overrides}
        namespace.update(overrides)
        try:
            return func()
        finally:
            namespace.update(saved)
    return call


def with_curves_made(curve, func):
    """func with kdeplot's curve utility handing out `curve`, made beforehand: what kdeplot
    costs beyond the replay that no curve utility can save."""
    made = (curve, (float(curve[0, 0]), float(curve[-1, 0])))
    return with_collaborators(
        {"calculate_density_curve": lambda data, x_axis_type, weight=1.0: made}, func)


def kernel_curve(data, x_axis_type, weight=1.0):
    """The curve utility's work without its checks: the kernel on a new array."""
    low, high, std = _kde.describe(data)
    h = std * len(data) ** -0.2
    start, stop = low - 3 * h, high + 3 * h
    points = np.empty((2, GRID_POINTS))
    _kde.density_on_grid(data, start, stop, h, points[1], None, points[0], weight)
    return points.T, (start, stop)


def with_bare_collaborators(func):
    """func with kdeplot's input check, series and figure storing their arguments only and
    its curves made by the kernel alone: what kdeplot costs beyond the replay that no
    Python collaborator can save."""
    return with_collaborators(
        {"check_input": trivial_check_input, "calculate_density_curve": kernel_curve,
         "LineSeries": trivial_series, "Figure": TrivialFigure}, func)


def without_gc(func):
    def call():
        gc.disable()
        try:
            return func()
        finally:
            gc.enable()
    return call


def exact_route(x, label, n, limit, repeats):
    """Seconds of the exact route, whole data and per class; beyond `limit`
    observations it is timed on a random subsample of `limit` and scaled by
    n / limit (its cost is linear in n)."""
    note = ""
    scale = 1.0
    if n > limit:
        pick = np.random.default_rng(n).choice(n, limit, replace=False)
        x, label = x[pick], label[pick]
        scale = n / limit
        note = f"  (exact: {sizes_label(limit)} subsample x {scale:g})"
        repeats = 1
    elif n >= 10 ** 6:
        repeats = min(repeats, 2)

    def whole():
        exact_curve(x)

    def classes():
        for cls in np.unique(label):
            exact_curve(x[label == cls])

    t_whole, t_classes = median_times([whole, classes], repeats)
    return t_whole * scale, t_classes * scale, note


def exact_curve(data):
    kde = gaussian_kde(data)
    bw = 3 * float(np.sqrt(kde.covariance).squeeze())
    return kde.evaluate(np.linspace(data.min() - bw, data.max() + bw, GRID_POINTS))


# --------------------------------------------------------------------------
# 3. Call overhead

class TrivialArray:
    """Stands in for the arrays: each operation kdeplot applies costs O(1)."""

    __slots__ = ()
    dtype = types.SimpleNamespace(type=float)

    def __getitem__(self, key):
        return self

    def __eq__(self, other):
        return self

    __hash__ = object.__hash__

    def __len__(self):
        return 5

    def min(self):
        return 0.0

    def max(self):
        return 1.0

    def squeeze(self):
        return 1.0


VEC = TrivialArray()
UNIQUE = tuple(range(CLASSES))
CURVE = ([], (0.0, 1.0))


class TrivialFit:
    __slots__ = ("covariance",)

    def __init__(self, data):
        self.covariance = VEC


class TrivialFigure:
    __slots__ = ()

    def add(self, series):
        pass


def trivial_check_input(values):
    return values[0], values[1], values[2]


def trivial_curve(data, x_axis_type, weight=1.0):
    return CURVE


def trivial_series(**options):
    return options


def trivial_namespace():
    fake_np = types.SimpleNamespace(
        str_=np.str_, argsort=lambda a: a, sqrt=lambda v: v, unique=lambda a: UNIQUE)
    return {
        "check_input": trivial_check_input,
        "calculate_density_curve": trivial_curve,
        "LineSeries": trivial_series,
        "Figure": TrivialFigure,
        "gaussian_kde": TrivialFit,
        "np": fake_np,
    }


def collaborator_calls(ns, classes):
    """What kdeplot asks of its collaborators, as (count, callable, args): each
    call, attribute read and protocol operation (subscript, ==, len) on their
    objects, made through operator's functions, so through the same slots and
    attribute lookups that kdeplot's own use reaches. Name lookups in the
    module namespace and the lists, tuples and dicts kdeplot builds are its
    own work, not the collaborators'."""
    fake_np = ns["np"]
    fig = ns["Figure"]()
    fit = ns["gaussian_kde"](VEC)
    get, call = operator.attrgetter, operator.methodcaller
    plan = [
        (1, ns["check_input"], ([VEC, None, VEC if classes else None],)),
        (1, get("dtype.type"), (VEC,)),
        (1, get("str_"), (fake_np,)),
        (1, call("argsort", VEC), (fake_np,)),
        (2 if classes else 1, operator.getitem, (VEC, VEC)),
        (1, ns["gaussian_kde"], (VEC,)),
        (1, get("covariance"), (fit,)),
        (1, call("squeeze"), (VEC,)),
        (1, call("sqrt", 1.0), (fake_np,)),
        (1, call("min"), (VEC,)),
        (1, call("max"), (VEC,)),
        (1, ns["Figure"], ()),
        (1, call("add", [None]), (fig,)),
    ]
    if not classes:
        options = dict(data=[], name_="density", smooth=True, symbol="none", color=None,
                       areaStyle={}, xlim=(0.0, 1.0))
        return plan + [
            (1, ns["calculate_density_curve"], (VEC, "value")),
            (1, functools.partial(ns["LineSeries"], **options), ()),
        ]
    options = dict(data=[], name_="0", smooth=True, symbol="none", areaStyle={"opacity": 0.8},
                   xlim=(0.0, 1.0))
    return plan + [
        (1, call("unique", VEC), (fake_np,)),
        (2 * CLASSES, operator.eq, (VEC, 3)),
        (2 * CLASSES, operator.getitem, (VEC, VEC)),
        (2 * CLASSES, len, (VEC,)),
        (CLASSES, functools.partial(ns["calculate_density_curve"], weight=0.2),
         (VEC, "value")),
        (CLASSES, str, (3,)),
        (CLASSES, functools.partial(ns["LineSeries"], **options), ()),
    ]


def floor_driver(plan, calls):
    """Runs each collaborator call `calls` times from C (itertools.starmap into a
    zero-length deque): what the calls cost with no caller overhead of its own."""
    def run():
        for count, func, args in plan:
            for _ in range(count):
                collections.deque(itertools.starmap(func, itertools.repeat(args, calls)), 0)
    return run


def overhead(repeats, calls):
    print("\n3. Call overhead: kdeplot with trivial collaborators in its namespace")
    print("   (check_input, calculate_density_curve, LineSeries, Figure, gaussian_kde, np),")
    print("   / the same algorithm as a plain Python function with the same collaborators,")
    print("   / the floor: the collaborators' own cost (each call, attribute read and")
    print("   operation on their objects, made from C in a loop)")
    trivial = trivial_namespace()
    plain = kdeplot_source.python_kdeplot(dict(trivial))
    namespace = densityplot.__dict__
    saved = {name: namespace[name] for name in trivial}
    namespace.update(trivial)
    try:
        ext = namespace["kdeplot"]
        cases = [
            ("none", ext, plain, collaborator_calls(trivial, False)),
            (f"{CLASSES} classes", functools.partial(ext, label=VEC),
             functools.partial(plain, label=VEC), collaborator_calls(trivial, True)),
        ]
        print(f"{'labels':<10} {'kdeplot us':>12} {'python us':>12} {'floor us':>12} "
              f"{'/floor':>9} {'/python':>9}")
        for kind, ext_call, plain_call, plan in cases:
            times = median_times([loop(ext_call, calls), loop(plain_call, calls),
                                  floor_driver(plan, calls)], repeats)
            t_ext, t_plain, t_floor = (t / calls for t in times)
            print(f"{kind:<10} {t_ext * 1e6:12.3f} {t_plain * 1e6:12.3f} {t_floor * 1e6:12.3f} "
                  f"{t_ext / t_floor:9.3f} {t_ext / t_plain:9.3f}   "
                  f"{mark(t_ext / t_floor <= 1.15)}, {mark(t_ext / t_plain <= 0.65)}")
    finally:
        namespace.update(saved)
    print(f"   targets: {TARGETS['overhead']}")


def loop(func, calls):
    """Calls func(VEC) `calls` times from C, as the floor's driver does."""
    def run():
        collections.deque(itertools.starmap(func, itertools.repeat((VEC,), calls)), 0)
    return run


# --------------------------------------------------------------------------
# 4. Memory

def memory(n, rng):
    print("\n4. Peak memory (tracemalloc, numpy reports its buffers) / input array size,")
    print(f"   n = {sizes_label(n)}, input {n * 8 / 2 ** 20:.0f} MB; kdeplot / the replay of the "
          "prescribed work beside it")
    x, label = make_data(n, rng)
    xs = np.sort(x)
    cases = [
        ("replay, no labels", lambda: replay(x)),
        ("kdeplot, no labels", quiet(lambda: densityplot.kdeplot(x))),
        (f"replay, {CLASSES} classes", lambda: replay(x, label)),
        (f"kdeplot, {CLASSES} classes", quiet(lambda: densityplot.kdeplot(x, label=label))),
        ("calculate_density_curve, sorted data", lambda: calculate_density_curve(xs, "value")),
    ]
    peaks = [peak_memory(func) for _, func in cases]
    for (name, _), peak in zip(cases, peaks):
        print(f"   {name:<40} {peak / 2 ** 20:8.1f} MB  {peak / x.nbytes:6.2f} x input")
    for kind, k_peak, r_peak in (("no labels", peaks[1], peaks[0]),
                                 (f"{CLASSES} classes", peaks[3], peaks[2])):
        print(f"   kdeplot / replay, {kind}: {k_peak / r_peak:.2f} {mark(k_peak <= r_peak)}")
    print(f"   an n x m temporary would be {GRID_POINTS} x input; the density kernel itself "
          "allocates")
    print("   O(m) outside tracemalloc's view (none of it per observation for sorted data)")


def peak_memory(func):
    """Bytes that func allocates at most above what was allocated before it."""
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        func()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


# --------------------------------------------------------------------------
# 5. Where the time outside the fixed work goes

def profile(sizes, repeats, rng):
    print("\n5. Steps of kdeplot outside the fixed work, each / the fixed work")
    for n in sizes:
        x, label = make_data(n, rng)
        xc, _, lc = check_input([x, None, label])
        order = np.argsort(xc)
        xs, ls = xc[order], lc[order]
        kde = gaussian_kde(xs)
        uniq = np.unique(ls)
        subsets = [xs[ls == c] for c in uniq]
        steps = [
            ("check_input (no labels)", lambda: check_input([x, None, None])),
            ("check_input (labels)", lambda: check_input([x, None, label])),
            ("x[sort_ind]", lambda: xc[order]),
            ("label[sort_ind]", lambda: lc[order]),
            ("covariance, min, max", lambda: (np.sqrt(kde.covariance.squeeze()) * 3,
                                              xs.min(), xs.max())),
            ("calculate_density_curve (all)", lambda: calculate_density_curve(xs, "value")),
            ("np.unique(label)", lambda: np.unique(ls)),
            ("label == c, 2 per class", lambda: [ls == c for c in uniq for _ in "ab"]),
            ("x[mask], 2 per class", lambda: [xs[ls == c] for c in uniq for _ in "ab"]),
            ("calculate_density_curve per class",
             lambda: [calculate_density_curve(s, "value", weight=0.2) for s in subsets]),
        ]
        argsort, fit = fixed_work(x)
        times = median_times([argsort, fit] + [f for _, f in steps], repeats)
        fixed = times[0] + times[1]
        print(f"   n = {sizes_label(n)}: fixed work {fixed * 1e3:.1f} ms "
              f"(argsort {times[0] * 1e3:.1f}, fit {times[1] * 1e3:.1f})")
        for (name, _), t in zip(steps, times[2:]):
            print(f"      {name:<36} {t * 1e3:9.2f} ms {t / fixed:7.3f}")
        per_class_masks = times[2 + 8]
        print(f"      (with classes, the masked copies alone: {per_class_masks / fixed:.3f} of "
              "the fixed work)")


# --------------------------------------------------------------------------
# 6. Threads

# Seconds after a call in which the BLAS threads that the fit woke stop spinning.
SPIN_TAIL = 0.25


def threads(sizes, repeats, rng):
    print("\n6. Threads: CPU time of all threads, counted from the call's start to "
          f"{SPIN_TAIL:.2f} s after")
    print("   its end (when the BLAS threads that the fit woke have stopped spinning)")
    print("   own steps: check_input, calculate_density_curve, LineSeries and Figure on the")
    print("   same data, run with the BLAS threads asleep")
    print(f"{'n':>6} {'':<22} {'wall ms':>10} {'CPU ms':>10} {'CPU/wall':>9}")
    for n in sizes:
        x = rng.standard_normal(n)
        xs = np.sort(x)
        funcs = [("kdeplot", quiet(lambda: densityplot.kdeplot(x))),
                 ("replay", lambda: replay(x)),
                 ("own steps", lambda: own_steps(x, xs))]
        wall, cpu = [[] for _ in funcs], [[] for _ in funcs]
        for _ in range(repeats):
            for slot, (_, func) in enumerate(funcs):
                gc.collect()
                time.sleep(SPIN_TAIL)
                c0, t0 = time.process_time(), time.perf_counter()
                func()
                wall[slot].append(time.perf_counter() - t0)
                time.sleep(SPIN_TAIL)
                cpu[slot].append(time.process_time() - c0)
        med = [(float(np.median(w)), float(np.median(c))) for w, c in zip(wall, cpu)]
        for (name, _), (w, c) in zip(funcs, med):
            print(f"{sizes_label(n):>6} {name:<22} {w * 1e3:10.2f} {c * 1e3:10.2f} {c / w:9.2f}")
        (kw, kc), (rw, rc), (ow, oc) = med
        extra = "no" if oc / ow < 1.2 else f"{oc / ow:.1f}x"
        print(f"{'':>6} {'kdeplot - replay':<22} {(kw - rw) * 1e3:10.2f} {(kc - rc) * 1e3:10.2f}   "
              f"own steps add {extra} CPU beyond their wall time")


def own_steps(x, xs):
    """What kdeplot does besides the prescribed work, on data sorted beforehand."""
    check_input([x, None, None])
    curve, _ = calculate_density_curve(xs, "value")
    Figure().add([LineSeries(data=curve, name_="density", smooth=True, symbol="none",
                             color=None, areaStyle={}, xlim=(0.0, 1.0))])


# --------------------------------------------------------------------------
# P. The peers

PEER_SIZES = [10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7]
PEER_DATA = {
    "normal": lambda rng, n: rng.standard_normal(n),
    "lognormal": lambda rng, n: rng.lognormal(0.0, 1.0, n),
    "tied integers": lambda rng, n: rng.poisson(4.0, n).astype(float),
}
# Beyond this many observations an exact evaluation of all grid points is too slow for a
# reference: the error is taken at this many of the grid's points, evenly spread.
REFERENCE_POINTS = {10 ** 7: 40}


def scott_sigma(x):
    """The kernel standard deviation of scipy's default (Scott's) bandwidth."""
    return float(np.std(x, ddof=1)) * len(x) ** -0.2


def peer_methods():
    """(name, fit-and-evaluate, exact by construction) of kdeplot and each peer. Every method
    gets scipy's kernel, so that the error is the method's approximation, not its choice of
    bandwidth. Raises ImportError when a peer is missing."""
    from KDEpy import FFTKDE
    from seaborn._statistics import KDE as SeabornKDE
    from statsmodels.nonparametric.kde import KDEUnivariate

    def kdeplot_curve(x):
        return densityplot.kdeplot(x)

    def kde_curve(x):
        # Its defaults are scipy's Scott kernel, cut 3 and 200 points; threads: the usable cores.
        return lumivex.kde(x=x)

    def scipy_exact(x):
        kde = gaussian_kde(x)
        bw = 3 * float(np.sqrt(kde.covariance).squeeze())
        grid = np.linspace(x.min() - bw, x.max() + bw, GRID_POINTS)
        return grid, kde.evaluate(grid)

    def statsmodels_fft(x):
        kde = KDEUnivariate(x)
        kde.fit(kernel="gau", bw=scott_sigma(x), fft=True)
        return kde.support, kde.density

    def kdepy_fft(x):
        return FFTKDE(kernel="gaussian", bw=scott_sigma(x)).fit(x).evaluate(GRID_POINTS)

    def seaborn_compute(x):
        density, support = SeabornKDE(bw_method="scott", gridsize=GRID_POINTS, cut=3)(x)
        return support, density

    return [("kdeplot", kdeplot_curve, False), ("lumivex.kde", kde_curve, False),
            ("scipy exact", scipy_exact, True),
            ("statsmodels FFT", statsmodels_fft, False), ("KDEpy FFTKDE", kdepy_fft, False),
            ("seaborn", seaborn_compute, True)]


def grid_and_density(result):
    if hasattr(result, "series"):
        return np.array(result.series[0].data, dtype=float).T
    return result


def peak_error(x, grid, density, points):
    """Largest |density - exact| over `points` of the grid, / the exact peak."""
    pick = np.unique(np.linspace(0, len(grid) - 1, min(points, len(grid))).round().astype(int))
    exact = gaussian_kde(x).evaluate(grid[pick])
    return float(np.max(np.abs(density[pick] - exact)) / np.max(exact))


def peers(sizes, repeats, exact_limit):
    print("\nP. Peers: time and largest error against exact evaluation (scipy's gaussian_kde,")
    print("   the same kernel for all), interleaved, medians")
    try:
        methods = peer_methods()
    except ImportError as exc:
        print(f"   skipped: {exc}; install the peers with: pip install -r requirements/bench.txt")
        return
    import KDEpy
    import seaborn
    import statsmodels
    rng = np.random.default_rng(SEED)
    rows = []
    for data_name, make in PEER_DATA.items():
        for n in sizes:
            x = make(rng, n)
            rows.append((data_name, n) + peer_row(x, methods, repeats, exact_limit))
            print(f"   {data_name} n={sizes_label(n)} done", file=sys.stderr)
    print()
    print(f"Machine: {cpu_model()}, {os.cpu_count() or 0} CPUs, {platform.system()}; "
          f"Python {platform.python_version()}, numpy {np.__version__}, "
          f"scipy {scipy.__version__}, statsmodels {statsmodels.__version__}, "
          f"KDEpy {KDEpy.__version__}, seaborn {seaborn.__version__}; "
          f"{datetime.date.today().isoformat()}.")
    print()
    names = [name for name, _, _ in methods]
    print("| data | n | " + " | ".join(f"{name} ms (CPU ms) | error" for name in names) + " |")
    print("|---|---:|" + "---:|---:|" * len(names))
    for data_name, n, cells in rows:
        print(f"| {data_name} | {sizes_label(n)} | {' | '.join(cells)} |")
    print()
    print("Wall time with the CPU time of all threads in brackets; error: the largest "
          "|density - exact| at the method's own grid points, / the exact peak "
          f"(at {', '.join(sizes_label(k) for k in REFERENCE_POINTS)}: "
          f"at {', '.join(str(v) for v in REFERENCE_POINTS.values())} points of each grid). "
          f"Times marked ~ are measured on a random {sizes_label(exact_limit)} subsample and "
          "scaled by n (the exact evaluation is linear in n).")


def peer_row(x, methods, repeats, exact_limit):
    """The table cells of one data set: time and error of each method."""
    n = len(x)
    subsample = x[np.random.default_rng(n).choice(n, exact_limit, replace=False)] \
        if n > exact_limit else x
    scale = n / len(subsample)

    def timed(func, exact):
        data = subsample if exact else x
        return quiet(lambda: func(data))

    funcs = [timed(func, exact) for _, func, exact in methods]
    costs = sample_costs(funcs, repeats if n < 10 ** 6 else max(2, repeats // 2))
    points = REFERENCE_POINTS.get(n, GRID_POINTS)
    cells = []
    for (_, func, exact), (wall, cpu, _) in zip(methods, costs):
        t, c = float(np.median(wall)), float(np.median(cpu))
        factor = scale if exact else 1.0
        approximate = "~" if factor > 1 else ""
        cells.append(f"{approximate}{t * factor * 1e3:.1f} ({c * factor * 1e3:.0f})")
        if exact:
            cells.append("exact")
            continue
        grid, density = grid_and_density(quiet(lambda: func(x))())
        cells.append(f"{peak_error(x, np.asarray(grid), np.asarray(density), points):.0e}")
    return (cells,)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


# --------------------------------------------------------------------------
# 0. The kernel against a sort

def kernel_vs_sort(sizes, repeats, rng):
    print("\n0. Density kernel on sorted data / np.argsort of the same (shuffled) data")
    print("   kernel: lumivex._kde.density_on_grid; curve: calculate_density_curve")
    print(f"{'n':>6} {'data':<16} {'argsort ms':>11} {'kernel ms':>10} {'ratio':>8} "
          f"{'curve ms':>10} {'ratio':>8}")
    worst = {}
    for n in sizes:
        cases = {
            "normal": rng.standard_normal(n),
            "bimodal": np.concatenate([rng.normal(-3, 1, n // 2),
                                       rng.normal(4, 0.3, n - n // 2)]),
            "lognormal": rng.lognormal(0, 1, n),
            "tied integers": rng.poisson(4, n).astype(float),
        }
        for name, data in cases.items():
            xs = np.sort(data)
            low, high, std = _kde.describe(xs)
            h = std * n ** -0.2
            out = np.empty(GRID_POINTS)
            t_sort, t_kernel, t_curve = median_times([
                lambda: np.argsort(data),
                lambda: _kde.density_on_grid(xs, low - 3 * h, high + 3 * h, h, out),
                lambda: calculate_density_curve(xs, "value"),
            ], repeats)
            worst[n] = max(worst.get(n, 0.0), t_kernel / t_sort)
            print(f"{sizes_label(n):>6} {name:<16} {t_sort * 1e3:11.2f} {t_kernel * 1e3:10.3f} "
                  f"{t_kernel / t_sort:8.4f} {t_curve * 1e3:10.3f} {t_curve / t_sort:8.4f}")
    worst_ratios = ", ".join(
        f"n={sizes_label(n)} {r:.4f} {mark(r <= 0.25)}" for n, r in worst.items())
    print(f"   target: {TARGETS['kernel']}; worst: {worst_ratios}")


# --------------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10,100,1000,1e4,1e5,1e6,1e7",
                        help="comma-separated sample sizes (default: 10,100,1000,1e4,1e5,1e6,1e7)")
    parser.add_argument("--peer-sizes", default=",".join(map(str, PEER_SIZES)),
                        help="sample sizes of the peer table (default: 1e3 to 1e7)")
    parser.add_argument("--repeats", type=int, default=5, help="rounds per measurement")
    parser.add_argument("--exact-limit", type=float, default=1e6,
                        help="beyond this n the exact route is timed on a subsample")
    parser.add_argument("--overhead-calls", type=int, default=20000,
                        help="calls per overhead measurement")
    parser.add_argument("--sections", default="0,1,3,4,5,6",
                        help="which parts to run (1 includes 2; default: all but P, the peers)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few repeats, to check that it runs")
    args = parser.parse_args(argv)
    args.sizes = [int(float(s)) for s in args.sizes.split(",")]
    args.peer_sizes = [int(float(s)) for s in args.peer_sizes.split(",")]
    args.sections = set(args.sections.replace("2", "1").split(","))
    if args.quick:
        args.sizes = [10, 10 ** 4, 10 ** 5]
        args.peer_sizes = [10 ** 3, 10 ** 4]
        args.repeats = 2
        args.exact_limit = 1e4
        args.overhead_calls = 2000
    return args


def main(argv=None):
    args = parse_args(argv)
    rng = np.random.default_rng(SEED)
    print(f"lumivex benchmark: Python {platform.python_version()}, numpy {np.__version__}, "
          f"scipy {scipy.__version__}, {platform.machine()}, {os.cpu_count() or 0} CPUs")
    blas = {k: v for k, v in os.environ.items() if k.startswith("OPENBLAS")}
    if blas:
        settings = ", ".join(f"{key}={value}" for key, value in sorted(blas.items()))
        print(f"note: {settings} set; numpy's speed may depend on it")
    big = [n for n in args.sizes if n >= 10 ** 6] or args.sizes[-1:]
    mid = [n for n in args.sizes if 10 ** 5 <= n <= 10 ** 6] or args.sizes[-1:]
    if "0" in args.sections:
        kernel_vs_sort(big, args.repeats, rng)
    if "1" in args.sections:
        end_to_end(args.sizes, args.repeats, rng, int(args.exact_limit))
    if "3" in args.sections:
        overhead(args.repeats, args.overhead_calls)
    if "4" in args.sections:
        memory(max(args.sizes), rng)
    if "5" in args.sections:
        profile(big, args.repeats, rng)
    if "6" in args.sections:
        threads(mid, args.repeats, rng)
    if "P" in args.sections:
        peers(args.peer_sizes, args.repeats, int(args.exact_limit))
    return 0


if __name__ == "__main__":
    sys.exit(main())
