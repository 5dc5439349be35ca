#!/usr/bin/env python3
"""Speed and memory of kdeplot, as ratios measured side by side in one run.

Every figure is a ratio of medians over repeats whose measurements are
interleaved, so that a change in machine load shifts both sides alike:

1. end to end: kdeplot / (np.argsort + the gaussian_kde fit), the work that
   kdeplot cannot avoid, without labels and with CLASSES classes;
2. kdeplot / the exact route (scipy's gaussian_kde(...).evaluate on the
   200-point grid, of the whole data or of each class);
3. call overhead: kdeplot with trivial collaborators / the same algorithm as
   a plain Python function, and / the collaborators' own cost;
4. peak memory of kdeplot (tracemalloc) / the input array's size;
5. where the time outside the fixed work goes, step by step;
0. the density kernel itself / np.argsort of the same data.

Usage: python bench/run.py [--sizes 1e4,1e5,1e6,1e7] [--repeats N] [--quick]
"""

import argparse
import collections
import functools
import gc
import itertools
import operator
import os
import platform
import sys
import time
import tracemalloc
import types
import warnings
from pathlib import Path

import numpy as np
import scipy
from scipy.stats import gaussian_kde

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from lumivex import _kde  # noqa: E402
from lumivex.utils import (  # noqa: E402
    GRID_POINTS, calculate_density_curve, check_input,
)

with warnings.catch_warnings():
    # The extension imports the estimator from the module newer scipy
    # deprecates as a namespace.
    warnings.simplefilter("ignore", DeprecationWarning)
    from lumivex.plot.plots import densityplot  # noqa: E402

CLASSES = 5
SEED = 20240601

TARGETS = {
    "end to end": "n = 1e6, 1e7: <= 1.25 without labels, <= 1.5 with classes",
    "exact route": "n = 1e6: <= 1/20 (at least 20 times faster)",
    "overhead": "<= 1.15 of the floor, <= 0.65 of plain Python",
    "memory": "no n x m temporaries",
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
    return "1e%d" % round(np.log10(n)) if n >= 10 and 10 ** round(np.log10(n)) == n else str(n)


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


# --------------------------------------------------------------------------
# 1. End to end and 2. the exact route

def end_to_end(sizes, repeats, rng, exact_limit):
    print("\n1. End to end: kdeplot / (np.argsort + gaussian_kde fit), same data")
    print("2. kdeplot / exact route (gaussian_kde(...).evaluate on the %d-point grid)"
          % GRID_POINTS)
    print("   data: standard normal, float64; classes: %d integer labels, equal shares"
          % CLASSES)
    print("   e2e: median of the rounds' ratios, [quartiles]")
    header = ("%6s %-9s %10s %10s %7s %15s %12s %9s" %
              ("n", "labels", "fixed ms", "kdeplot ms", "e2e", "", "exact ms", "k/exact"))
    print(header)
    results = {}
    for n in sizes:
        x, label = make_data(n, rng)
        argsort, fit = fixed_work(x)
        plain = quiet(lambda: densityplot.kdeplot(x))
        classes = quiet(lambda: densityplot.kdeplot(x, label=label))
        s_sort, s_fit, s_plain, s_classes = sample_times([argsort, fit, plain, classes], repeats)
        s_fixed = s_sort + s_fit
        fixed = float(np.median(s_fixed))
        exact_whole, exact_classes, note = exact_route(x, label, n, exact_limit, repeats)
        for kind, s_t, t_exact in (("none", s_plain, exact_whole),
                                   ("%d classes" % CLASSES, s_classes, exact_classes)):
            t = float(np.median(s_t))
            ratio, (q1, q3) = round_ratios(s_t, s_fixed)
            results[(n, kind)] = (ratio, t / t_exact if t_exact else None)
            exact_text = "%12.1f" % (t_exact * 1e3) if t_exact else "%12s" % "-"
            speed = "%9.4f" % (t / t_exact) if t_exact else "%9s" % "-"
            print("%6s %-9s %10.2f %10.2f %7.3f %15s %s %s%s" % (
                sizes_label(n), kind, fixed * 1e3, t * 1e3, ratio, "[%.3f, %.3f]" % (q1, q3),
                exact_text, speed, note))
    print("   targets: end to end %s; exact route %s" % (
        TARGETS["end to end"], TARGETS["exact route"]))
    for n in sizes:
        if n < 10 ** 6:
            continue
        e2e_none = results[(n, "none")][0]
        e2e_cls = results[(n, "%d classes" % CLASSES)][0]
        print("   n=%s: without labels %.3f %s; with classes %.3f %s" % (
            sizes_label(n), e2e_none, mark(e2e_none <= 1.25), e2e_cls, mark(e2e_cls <= 1.5)))
        if n == 10 ** 6:
            for kind in ("none", "%d classes" % CLASSES):
                speed = results[(n, kind)][1]
                if speed is not None:
                    print("   n=1e6 %s: %.1f times faster than the exact route %s" % (
                        kind, 1 / speed, mark(speed <= 1 / 20)))
    return results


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
        note = "  (exact: %s subsample x %g)" % (sizes_label(limit), scale)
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

PLAIN_SOURCE = '''
def kdeplot(x, y=None, label=None, color=None, common_norm=True, fill_area=True):
    x, y, label = check_input([x, y, label])
    if x.dtype.type is np.str_:
        x_axis_type = "category"
        lower, upper = -float("inf"), float("inf")
    else:
        sort_ind = np.argsort(x)
        x = x[sort_ind]
        if label is not None:
            label = label[sort_ind]
        x_axis_type = "value"
        guassian = gaussian_kde(x)
        bw = np.sqrt(guassian.covariance.squeeze()) * 3
        lower = x.min() - bw
        upper = x.max() + bw
    if label is not None:
        unique_label = np.unique(label)
        series = []
        lowest, uppest = lower, upper
        for uni_label in unique_label:
            if common_norm:
                weight = len(x[label == uni_label]) / len(x)
            else:
                weight = 1.0
            tmp, range_ = calculate_density_curve(
                x[label == uni_label], x_axis_type, weight=float(weight))
            if range_[0] < lowest:
                lowest = range_[0]
            if range_[1] > uppest:
                uppest = range_[1]
            area_style = {"opacity": 0.8} if fill_area else None
            series.append(LineSeries(data=tmp, name_=str(uni_label), smooth=True,
                                     symbol="none", areaStyle=area_style,
                                     xlim=(lowest, uppest)))
    else:
        tmp, _ = calculate_density_curve(x, x_axis_type)
        area_style = {} if fill_area else None
        series = [LineSeries(data=tmp, name_="density", smooth=True, symbol="none",
                             color=color, areaStyle=area_style, xlim=(lower, upper))]
    fig = Figure()
    fig.add(series)
    return fig
'''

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
    plain_ns = dict(trivial)
    exec(PLAIN_SOURCE, plain_ns)
    namespace = densityplot.__dict__
    saved = {name: namespace[name] for name in trivial}
    namespace.update(trivial)
    try:
        ext, plain = namespace["kdeplot"], plain_ns["kdeplot"]
        cases = [
            ("none", ext, plain, collaborator_calls(trivial, False)),
            ("%d classes" % CLASSES, functools.partial(ext, label=VEC),
             functools.partial(plain, label=VEC), collaborator_calls(trivial, True)),
        ]
        print("%-10s %12s %12s %12s %9s %9s" % (
            "labels", "kdeplot us", "python us", "floor us", "/floor", "/python"))
        for kind, ext_call, plain_call, plan in cases:
            times = median_times([loop(ext_call, calls), loop(plain_call, calls),
                                  floor_driver(plan, calls)], repeats)
            t_ext, t_plain, t_floor = (t / calls for t in times)
            print("%-10s %12.3f %12.3f %12.3f %9.3f %9.3f   %s, %s" % (
                kind, t_ext * 1e6, t_plain * 1e6, t_floor * 1e6, t_ext / t_floor,
                t_ext / t_plain, mark(t_ext / t_floor <= 1.15), mark(t_ext / t_plain <= 0.65)))
    finally:
        namespace.update(saved)
    print("   targets: %s" % TARGETS["overhead"])


def loop(func, calls):
    """Calls func(VEC) `calls` times from C, as the floor's driver does."""
    def run():
        collections.deque(itertools.starmap(func, itertools.repeat((VEC,), calls)), 0)
    return run


# --------------------------------------------------------------------------
# 4. Memory

def memory(n, rng):
    print("\n4. Peak memory (tracemalloc, numpy reports its buffers) / input array size,")
    print("   n = %s, input %.0f MB" % (sizes_label(n), n * 8 / 2 ** 20))
    x, label = make_data(n, rng)
    order = np.argsort(x)
    xs = x[order]
    del order

    def fixed():
        order = np.argsort(x)
        sorted_x = x[order]
        return gaussian_kde(sorted_x)

    cases = [
        ("fixed work (argsort, sorted copy, fit)", fixed),
        ("kdeplot, no labels", quiet(lambda: densityplot.kdeplot(x))),
        ("kdeplot, %d classes" % CLASSES, quiet(lambda: densityplot.kdeplot(x, label=label))),
        ("calculate_density_curve, sorted data", lambda: calculate_density_curve(xs, "value")),
    ]
    for name, func in cases:
        gc.collect()
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            func()
            peak = tracemalloc.get_traced_memory()[1] - base
        finally:
            tracemalloc.stop()
        print("   %-40s %8.1f MB  %6.2f x input" % (name, peak / 2 ** 20, peak / x.nbytes))
    print("   an n x m temporary would be %d x input; the density kernel itself allocates"
          % GRID_POINTS)
    print("   O(m) outside tracemalloc's view (none of it per observation for sorted data)")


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
        print("   n = %s: fixed work %.1f ms (argsort %.1f, fit %.1f)" % (
            sizes_label(n), fixed * 1e3, times[0] * 1e3, times[1] * 1e3))
        for (name, _), t in zip(steps, times[2:]):
            print("      %-36s %9.2f ms %7.3f" % (name, t * 1e3, t / fixed))
        per_class_masks = times[2 + 8]
        print("      (with classes, the masked copies alone: %.3f of the fixed work)"
              % (per_class_masks / fixed))


# --------------------------------------------------------------------------
# 0. The kernel against a sort

def kernel_vs_sort(sizes, repeats, rng):
    print("\n0. Density kernel on sorted data / np.argsort of the same (shuffled) data")
    print("   kernel: lumivex._kde.density_on_grid; curve: calculate_density_curve")
    print("%6s %-16s %11s %10s %8s %10s %8s" % (
        "n", "data", "argsort ms", "kernel ms", "ratio", "curve ms", "ratio"))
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
            print("%6s %-16s %11.2f %10.3f %8.4f %10.3f %8.4f" % (
                sizes_label(n), name, t_sort * 1e3, t_kernel * 1e3, t_kernel / t_sort,
                t_curve * 1e3, t_curve / t_sort))
    print("   target: %s; worst: %s" % (TARGETS["kernel"], ", ".join(
        "n=%s %.4f %s" % (sizes_label(n), r, mark(r <= 0.25)) for n, r in worst.items())))


# --------------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e4,1e5,1e6,1e7",
                        help="comma-separated sample sizes (default: 1e4,1e5,1e6,1e7)")
    parser.add_argument("--repeats", type=int, default=5, help="rounds per measurement")
    parser.add_argument("--exact-limit", type=float, default=1e6,
                        help="beyond this n the exact route is timed on a subsample")
    parser.add_argument("--overhead-calls", type=int, default=20000,
                        help="calls per overhead measurement")
    parser.add_argument("--sections", default="0,1,3,4,5",
                        help="which parts to run (1 includes 2; default: all)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few repeats, to check that it runs")
    args = parser.parse_args(argv)
    args.sizes = [int(float(s)) for s in args.sizes.split(",")]
    args.sections = set(args.sections.replace("2", "1").split(","))
    if args.quick:
        args.sizes = [10 ** 4, 10 ** 5]
        args.repeats = 2
        args.exact_limit = 1e4
        args.overhead_calls = 2000
    return args


def main(argv=None):
    args = parse_args(argv)
    rng = np.random.default_rng(SEED)
    print("lumivex benchmark: Python %s, numpy %s, scipy %s, %s, %d CPUs" % (
        platform.python_version(), np.__version__, scipy.__version__, platform.machine(),
        os.cpu_count() or 0))
    blas = {k: v for k, v in os.environ.items() if k.startswith("OPENBLAS")}
    if blas:
        print("note: %s set; numpy's speed may depend on it" % ", ".join(
            "%s=%s" % item for item in sorted(blas.items())))
    big = [n for n in args.sizes if n >= 10 ** 6] or args.sizes[-1:]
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
