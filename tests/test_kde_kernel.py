"""The compiled density kernel against exact evaluation, and its seam in utils."""
import math
import re
import sys
import threading
import warnings
from fractions import Fraction

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from lumivex import _kde
from lumivex.utils import GRID_POINTS, calculate_density_curve, scott_bandwidth
from support.leaks import grows, measure
from support.races import call_while_scribbled

SQRT_2PI = np.sqrt(2.0 * np.pi)
LONG_SQRT_2PI = np.sqrt(2 * np.longdouble(np.pi))
# The kernel's stated error bound, in units of the estimate's peak.
BOUND = _kde.ERROR_BOUND


def exact(x, start, stop, count, h, w=None):
    """Direct O(n m) kernel sum at numpy's grid points, in centred coordinates.

    Each difference is taken between a grid point and an observation as the
    doubles they are (exact by Sterbenz's lemma for data far from zero), the
    weights are divided by the largest so that no sum under- or overflows,
    and the sums and the normalisation run in long double.
    """
    grid = np.linspace(start, stop, count)
    w = np.ones(len(x)) if w is None else np.asarray(w, dtype=float)
    w = w / w.max()
    total = np.zeros(count, dtype=np.longdouble)
    for i in range(0, len(x), 4096):
        with np.errstate(over="ignore"):  # distances of many bandwidths
            z = (grid[:, None] - x[None, i:i + 4096]) / h
            kernels = np.exp(-0.5 * z * z) * w[i:i + 4096]
        total += kernels.astype(np.longdouble).sum(axis=1)
    share = total / w.astype(np.longdouble).sum()
    return (share / np.longdouble(h) / LONG_SQRT_2PI).astype(float)


def kernel(x, start, stop, count, h, w=None):
    out = np.empty(count)
    _kde.density_on_grid(x, start, stop, h, out, weights=w)
    return out


def scott(x):
    """Scott's width, the deviations scaled by a power of two near the span."""
    scale = 2.0 ** -math.frexp(float(np.ptp(x)))[1]
    return float(np.std(x * scale, ddof=1)) / scale * len(x) ** -0.2


def curve_grid(x, h, widening=3.0):
    return x.min() - widening * h, x.max() + widening * h


rng = np.random.default_rng(2024)
_weights = rng.uniform(0.0, 3.0, 3000)
_weights[::7] = 0.0


def _case(x, grid=None, w=None, h=None, count=GRID_POINTS):
    """(data, start, stop, count, bandwidth, weights), the plot's grid by default."""
    x = np.asarray(x, dtype=float)
    h = scott(x) if h is None else h
    start, stop = curve_grid(x, h) if grid is None else grid
    return x, start, stop, count, h, w


# Each case stresses one part of the kernel: the dense cell lattice (normal,
# bimodal), long sparse tails where most cells reach no grid point (lognormal,
# Cauchy), runs of one repeated value (tied integers), a kernel far wider than
# the grid step (n = 2), weights, grids that leave data beyond their ends,
# unsorted data (sorted in a copy) and the directly summed degenerate grids.
CASES = {
    "normal": _case(np.sort(rng.standard_normal(20000))),
    "bimodal": _case(np.sort(np.concatenate(
        [rng.normal(-3, 1, 6000), rng.normal(4, 0.3, 4000)]))),
    "lognormal": _case(np.sort(rng.lognormal(0, 1.5, 20000))),
    "cauchy": _case(np.sort(rng.standard_cauchy(20000))),
    "tied integers": _case(np.sort(rng.poisson(3, 30000).astype(float))),
    "tied wide integers": _case(np.sort(rng.integers(0, 40, 30000) * 1.0)),
    "two points": _case([0.0, 1.0]),
    # small samples, whose kernels are swept across the grid one by one (restarting their
    # recurrence every 256 points on the long grid)
    "ten weighted points": _case(np.sort(rng.standard_normal(10)), w=rng.uniform(0.1, 2.0, 10)),
    "ten points on 2000 grid points": _case(np.sort(rng.standard_normal(10)), count=2000),
    "two far points": _case([-1e3, 1e3]),
    "weights": _case(np.sort(rng.gamma(2.0, size=3000)), w=_weights),
    "grid inside the data": _case(np.sort(rng.standard_normal(5000)),
                                  grid=(-0.5, 0.7)),
    "grid beyond the data": _case(np.sort(rng.standard_normal(5000)),
                                  grid=(2.5, 9.0), h=0.5),
    "grid steps of many bandwidths": _case(
        np.sort(rng.uniform(0, 100, 5000)), h=0.05),
    "grid steps of tiny fractions of a bandwidth": _case(
        np.sort(rng.standard_normal(2000)), grid=(0.0, 0.01), h=1.0),
    "unsorted": _case(rng.standard_normal(5000)),
    "unsorted with weights": _case(rng.standard_normal(3000), w=_weights),
    "offset far from zero": _case(np.sort(1e6 + rng.standard_normal(5000))),
    "one grid point": _case(rng.standard_normal(500), grid=(0.3, 0.3),
                            count=1),
    "equal grid ends": _case(rng.standard_normal(500), grid=(0.3, 0.3),
                             count=5),
    "kernel far narrower than the grid step": _case(
        np.arange(0.0, 10.0, 0.5), grid=(0.0, 10.0), h=1e-13, count=3),
    # Far from zero on the scale of the bandwidth: grid points and data lie
    # on a lattice much coarser than the kernel's own rounding.
    "Unix seconds with millisecond jitter": _case(
        np.sort(1.7e9 + rng.normal(0.0, 1e-3, 5000))),
    "microsecond timestamps with microsecond jitter": _case(
        np.sort(1.7e15 + rng.normal(0.0, 1.0, 5000))),
    "even integers near 2**53": _case(
        np.sort(2.0 ** 53 + 2.0 * rng.integers(0, 500, 5000))),
    # Spreads, weights and bandwidths at the ends of the float64 range.
    "spread of 1e-170": _case(np.sort(rng.normal(0.0, 1e-170, 3000))),
    "spread of 1e-170 far from zero": _case(
        np.sort(1e-160 + rng.normal(0.0, 1e-170, 3000))),
    "values near 1e300": _case(np.sort(rng.normal(1e300, 3e299, 3000))),
    "weights of 1e-310": _case(np.sort(rng.gamma(2.0, size=20)),
                               w=rng.uniform(0.5, 1.0, 20) * 1e-310),
    "weights of 1e300 with a bandwidth of 1e10": _case(
        np.sort(rng.normal(0.0, 1e10, 3000)), w=_weights * 1e300, h=1e10),
    "weights near the largest double": _case(
        np.sort(rng.standard_normal(3000)), w=np.full(3000, 1.7e308)),
    "bandwidth below the smallest normal double": _case(
        np.sort(rng.normal(0.0, 2e-308, 500)), h=4e-309),
    "bandwidth near the largest double": _case(
        np.sort(rng.uniform(-8e307, 8e307, 1000)), grid=(-8e307, 8e307),
        h=1.5e308),
}


@pytest.fixture(params=["best", "avx2", "sse2"])
def vector_path(request):
    """Each case runs with the widest loops the machine has, with AVX2's and with SSE2's."""
    previous = _kde._use_vectors(request.param)
    yield request.param
    _kde._use_vectors(previous)


def worst_error(got, ref):
    """Largest error in units of the peak (the grid's largest exact value)."""
    peak = ref.max()
    assert np.isfinite(peak) and peak > 0
    return float(np.abs(got - ref).max() / peak)


# A leak grows the totals in every round. After the rest of the suite, 3.9 and 3.10 hold on to
# about one block a call once, in one round of the first hundred calls (+20 in the third of
# eight rounds, then none): a longer warm-up takes most of it, and six rounds show it as the
# one-off it is.
LEAK_WARMUP, LEAK_ROUNDS = 3, 6


class TestAgainstExactEvaluation:
    @pytest.mark.parametrize("name", CASES)
    def test_every_point_within_the_bound(self, name, vector_path):
        x, start, stop, count, h, w = CASES[name]
        got = kernel(x, start, stop, count, h, w)
        ref = exact(x, start, stop, count, h, w)
        assert worst_error(got, ref) <= BOUND

    def test_the_bound_is_the_one_documented(self):
        assert BOUND <= 1e-9
        stated = re.search(r"ERROR_BOUND = (\S+)", _kde.density_on_grid.__doc__)
        assert float(stated.group(1)) == BOUND

    @pytest.mark.native
    @pytest.mark.parametrize("seed", range(40))
    def test_fuzz(self, seed):
        # Random locations, spreads, sizes, bandwidths and grids across the
        # float64 range, with and without weights.
        local = np.random.default_rng([11, seed])
        n = int(local.integers(2, 3000))
        spread = 10.0 ** local.uniform(-150, 150)
        centre = local.choice([0.0, 1.0, -1.0]) * spread * 10.0 ** local.uniform(0, 12)
        x = np.sort(centre + spread * local.standard_t(local.uniform(1, 30), n))
        h = scott(x) * 10.0 ** local.uniform(-2, 1)
        low, high = x.min() - 3 * h, x.max() + 3 * h
        start, stop = np.sort(local.uniform(low, high, 2))
        if local.uniform() < 0.5:
            start, stop = low, high
        count = int(local.choice([1, 2, 7, GRID_POINTS, 1000]))
        w = local.uniform(0, 1, n) * 10.0 ** local.uniform(-300, 300) \
            if local.uniform() < 0.3 else None
        got = kernel(x, start, stop, count, h, w)
        ref = exact(x, start, stop, count, h, w)
        if ref.max() > 0:
            assert worst_error(got, ref) <= BOUND
        else:
            assert np.all(got <= BOUND * exact(x, x[0], x[0], 1, h, w))

    @pytest.mark.parametrize("h", [5e-324, 1e-310, 2.3e-308, 1e-170, 1.0, 1e170,
                                   2.4e307, 1e308, sys.float_info.max])
    @pytest.mark.parametrize("span", [1e-300, 1.0, 1e300, 1.7e308])
    @pytest.mark.parametrize("count", [2, GRID_POINTS, 20000])
    def test_sweep_of_bandwidths_and_spans(self, h, span, count):
        # Every combination either gives finite densities within the bound of
        # exact evaluation or a clear error; the sanitizer build checks that
        # no size or index computation overflows on the way.
        x = np.sort(np.concatenate([rng.uniform(-span / 2, span / 2, 300),
                                    [-span / 2, span / 2]]))
        out = np.empty(count)
        try:
            _kde.density_on_grid(x, -span / 2, span / 2, h, out)
        except ValueError as exc:
            assert "is too small: the density exceeds the largest float64" in str(exc)
            return
        assert np.all(np.isfinite(out)) and np.all(out >= 0)
        ref = exact(x, -span / 2, span / 2, count, h)
        assert np.abs(out - ref).max() <= BOUND * max(ref.max(), 1e-300)

    def test_the_grids_ends_match_scipy(self):
        x = np.sort(rng.normal(5.0, 2.0, 4000))
        kde = gaussian_kde(x)
        h = float(np.sqrt(kde.covariance).squeeze())
        start, stop = curve_grid(x, h)
        got = kernel(x, start, stop, GRID_POINTS, h)
        ref = kde.evaluate(np.linspace(start, stop, GRID_POINTS))
        np.testing.assert_allclose(got[[0, -1]], ref[[0, -1]], rtol=1e-12)
        np.testing.assert_allclose(got, ref, rtol=1e-12)

    @pytest.mark.parametrize("start, stop, count", [
        (-4.0, 4.0, GRID_POINTS), (1e6 - 1e-3, 1e6 + 2e-3, GRID_POINTS),
        (-1e-300, 1e-300, 7), (0.0, 5e-324, 200), (2.5, 2.5, 1),
    ], ids=["plain", "far from zero", "tiny", "step underflows", "one point"])
    def test_grid_is_linspace_and_scale_a_last_product(self, start, stop, count):
        x = np.sort(rng.standard_normal(300)) * (stop - start) + start
        out, grid = np.empty(count), np.empty(count)
        _kde.density_on_grid(x, start, stop, 0.1 * (stop - start) or 1.0, out,
                             grid=grid, scale=0.3)
        assert grid.tolist() == np.linspace(start, stop, count).tolist()
        plain = kernel(x, start, stop, count, 0.1 * (stop - start) or 1.0)
        assert (out == plain * 0.3).all()

    def test_unsorted_data_give_the_sorted_result(self):
        x = rng.standard_normal(4000)
        args = (-4.0, 4.0, GRID_POINTS, 0.2)
        assert np.array_equal(kernel(x, *args), kernel(np.sort(x), *args))

    def test_integer_weights_act_as_repeats(self):
        x = np.sort(rng.standard_normal(500))
        counts = rng.integers(0, 4, 500)
        args = (-4.0, 4.0, GRID_POINTS, 0.3)
        np.testing.assert_allclose(
            kernel(x, *args, w=counts.astype(float)),
            kernel(np.repeat(x, counts), *args), rtol=1e-12, atol=1e-15)

    def test_the_input_is_not_modified(self):
        x = rng.standard_normal(1000)
        w = rng.uniform(size=1000)
        before = x.copy(), w.copy()
        kernel(x, -3.0, 3.0, 50, 0.3, w)
        assert np.array_equal(x, before[0]) and np.array_equal(w, before[1])

    @pytest.mark.native
    def test_concurrent_calls_agree(self):
        x = np.sort(rng.standard_normal(200_000))
        expected = kernel(x, -5.0, 5.0, GRID_POINTS, 0.05)
        results = [None] * 8

        def work(slot):
            results[slot] = kernel(x, -5.0, 5.0, GRID_POINTS, 0.05)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(np.array_equal(r, expected) for r in results)

    @pytest.mark.native
    def test_data_changed_during_a_call_never_crash_it(self):
        # The lock is released while the kernel reads the data, so another
        # thread may write NaN, infinities or huge values between its checks
        # and its sums: the result is then meaningless, but every index stays
        # in bounds.
        x = np.sort(rng.standard_normal(100_000))
        out = np.empty(GRID_POINTS)
        values = np.array([np.nan, np.inf, -np.inf, 1e300, -1e300, 0.0])

        def scribble(rng):
            where = rng.integers(0, len(x), 50)
            saved = x[where].copy()
            x[where] = rng.choice(values, 50)
            x[where] = saved

        def call():
            _kde.density_on_grid(x, -4.0, 4.0, 0.05, out)
            _kde.describe(x)

        call_while_scribbled(scribble, call)


class TestDensityCurveSeam:
    """calculate_density_curve on top of the kernel."""

    @pytest.mark.parametrize("name", ["normal", "lognormal", "tied integers",
                                      "two points", "cauchy"])
    def test_curve_matches_exact_evaluation(self, name):
        x = CASES[name][0]
        curve, (start, stop) = calculate_density_curve(x, "value", weight=0.4)
        grid, density = np.asarray(curve).T
        h = float(np.sqrt(gaussian_kde(x).covariance).squeeze())
        ref = exact(x, start, stop, GRID_POINTS, h) * 0.4
        assert np.abs(density - ref).max() <= BOUND * ref.max()
        np.testing.assert_allclose(grid, np.linspace(start, stop, GRID_POINTS))

    def test_per_class_curves_equal_curves_on_each_subset(self):
        kdeplot = pytest.importorskip("lumivex.plot.plots.densityplot").kdeplot
        x = np.concatenate([rng.normal(0, 1, 3000), rng.lognormal(1, 0.5, 1000),
                            rng.poisson(6, 2000).astype(float)])
        label = np.repeat(np.array(["a", "b", "c"]), [3000, 1000, 2000])
        order = rng.permutation(len(x))
        x, label = x[order], label[order]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            fig = kdeplot(x, label=label)
        assert [s.name_ for s in fig.series] == ["a", "b", "c"]
        for series, cls in zip(fig.series, "abc"):
            subset = x[label == cls]
            share = len(subset) / len(x)
            curve, _ = calculate_density_curve(subset, "value", weight=share)
            np.testing.assert_allclose(series.data, curve, rtol=1e-12,
                                       atol=1e-15)
            grid, density = np.asarray(series.data).T
            ref = exact(subset, grid[0], grid[-1], GRID_POINTS,
                        scott(subset)) * share
            assert np.abs(density - ref).max() <= BOUND * ref.max()

    def test_non_contiguous_and_other_dtypes_are_accepted(self):
        x = rng.standard_normal(2001)
        reference, _ = calculate_density_curve(x[::2].copy(), "value")
        strided, _ = calculate_density_curve(x[::2], "value")
        np.testing.assert_array_equal(strided, reference)
        ints = rng.integers(0, 9, 500)
        as_int, _ = calculate_density_curve(ints.astype(np.int32), "value")
        as_float, _ = calculate_density_curve(ints.astype(float), "value")
        np.testing.assert_array_equal(as_int, as_float)


class TestBandwidth:
    @pytest.mark.parametrize("data", [
        [0.0, 1.0],
        np.arange(7.0),
        rng.poisson(2, 5000).astype(float),
        rng.standard_normal(100_001),
        1e8 + rng.standard_normal(3000),
        rng.lognormal(0, 2, 20000),
        *(rng.gamma(2.0, size=n) for n in (3, 10, 257)),
    ], ids=["n=2", "n=7", "tied", "normal", "far offset", "heavy tail", "gamma n=3", "gamma n=10",
            "gamma n=257"])
    def test_equals_scipys_kernel_deviation(self, data):
        data = np.asarray(data)
        expected = float(np.sqrt(gaussian_kde(data).covariance).squeeze())
        assert scott_bandwidth(data) == pytest.approx(expected, rel=1e-12)

    def test_describe_gives_extremes_and_sample_deviation(self):
        x = rng.gamma(3.0, size=12345)
        low, high, std = _kde.describe(x)
        assert (low, high) == (x.min(), x.max())
        assert std == pytest.approx(np.std(x, ddof=1), rel=1e-13)
        assert np.isnan(_kde.describe(np.array([2.0]))[2])

    @pytest.mark.parametrize("data, expected", [
        (rng.gamma(3.0, size=12345), None),
        ([-0.0, 2.5], (-0.0, 2.5)),
        ([1.5e308, 1.5e308, -1.7e308], (-1.7e308, 1.5e308)),
        ([7.0], (7.0, 7.0)),
        (np.r_[np.ones(1000), np.nan], "non-finite"),
        ([np.inf, 1.0], "non-finite"),
        ([1.0, -np.inf], "non-finite"),
    ], ids=["gamma", "signed zero", "sum beyond float64", "one value",
            "NaN last", "inf first", "-inf"])
    def test_finite_extent(self, data, expected):
        data = np.asarray(data, dtype=np.float64)
        if expected is None:
            expected = (data.min(), data.max())
        if expected == "non-finite":
            expected = None
        assert _kde.finite_extent(data) == expected

    @pytest.mark.parametrize("data", [
        [0.0, 1e-170],
        [0.0, 5e-324, 1e-323],
        1e-160 + rng.normal(0.0, 1e-170, 1000),
        [1e300, 2e300],
        rng.normal(1e300, 3e299, 1000),
        [-1.7e308, 1.7e308, 1.7e308],
        np.full(3000, 1.5e308) - rng.uniform(0, 1e307, 3000),
    ], ids=["1e-170 apart", "denormals", "spread of 1e-170 off zero",
            "values near 1e300", "spread of 3e299", "span beyond float64",
            "sum beyond float64"])
    def test_describe_across_the_float_range(self, data):
        low, high, std = _kde.describe(np.asarray(data))
        assert (low, high) == (min(data), max(data))
        assert std == pytest.approx(exact_std(data), rel=1e-13)


def exact_std(data):
    """The sample deviation in rational arithmetic (inf beyond float64)."""
    values = [Fraction(v) for v in data]
    mean = sum(values) / len(values)
    var = sum((v - mean) ** 2 for v in values) / (len(values) - 1)
    half_bits = (var.numerator.bit_length() - var.denominator.bit_length()) // 2
    try:
        return math.ldexp(math.sqrt(var / Fraction(2) ** (2 * half_bits)), half_bits)
    except OverflowError:
        return math.inf


_out = np.empty(5)
_x = np.array([3.0, 1.0, 2.0])
_readonly = np.empty(5)
_readonly.flags.writeable = False

BAD_ARGUMENTS = [
    (([1.0, 2.0], 0, 1, 1, _out), TypeError,
     r"`data` must be a float64 array, got list"),
    ((_x.astype(np.float32), 0, 1, 1, _out), TypeError,
     r"`data` must hold native float64 values, got format 'f'"),
    ((_x.astype(">f8"), 0, 1, 1, _out), TypeError, r"`data` must hold native"),
    ((np.ones((2, 2)), 0, 1, 1, _out), ValueError,
     r"`data` must be one-dimensional, got 2 dimensions"),
    ((np.arange(6.0)[::2], 0, 1, 1, _out), ValueError,
     r"`data` must be contiguous"),
    ((np.empty(0), 0, 1, 1, _out), ValueError, r"`data` is empty"),
    ((np.array([1.0, np.nan]), 0, 1, 1, _out), ValueError,
     r"`data` must be finite"),
    ((np.array([2.0, np.inf]), 0, 1, 1, _out), ValueError,
     r"`data` must be finite"),
    ((np.array([np.nan, 2.0, 1.0]), 0, 1, 1, _out), ValueError,
     r"`data` must be finite"),
    ((np.array([np.nan]), 0, 1, 1, _out), ValueError, r"`data` must be finite"),
    ((_x, "0", 1, 1, _out), TypeError, r"`start` must be a real number, got str"),
    ((_x, 0, None, 1, _out), TypeError, r"`stop` must be a real number"),
    ((_x, 0, 1, True, _out), TypeError, r"`bandwidth` must be a real number, got bool"),
    ((_x, 0, float("nan"), 1, _out), ValueError, r"`stop` must be finite, got nan"),
    ((_x, -float("inf"), 1, 1, _out), ValueError, r"`start` must be finite"),
    ((_x, 1, 0, 1, _out), ValueError,
     r"`stop` \(0\) must not be less than `start` \(1\)"),
    ((_x, 0, 1, 0.0, _out), ValueError, r"`bandwidth` must be positive, got 0\.0"),
    ((_x, 0, 1, -2, _out), ValueError, r"`bandwidth` must be positive"),
    ((_x, 0, 1, 1, np.empty(0)), ValueError, r"`out` is empty"),
    ((_x, 0, 1, 1, _readonly), ValueError, r"`out` must be writable"),
    ((_x, 0, 1, 1, b"abcdefgh"), TypeError, r"`out` must hold native float64"),
    ((_x, 0, 1, 1, np.empty(10)[::2]), ValueError, r"`out` must be contiguous"),
    ((_x, 0, 1, 1, _out, None, np.empty(4)), ValueError,
     r"`grid` has 4 entries but `out` has 5"),
    ((_x, 0, 1, 1, _out, None, _readonly), ValueError, r"`grid` must be writable"),
    ((_x, 0, 1, 1, _out, None, [0.0] * 5), TypeError,
     r"`grid` must be a float64 array, got list"),
    ((_x, 0, 1, 1, _out, None, None, -0.5), ValueError,
     r"`scale` must not be negative, got -0\.5"),
    ((_x, 0, 1, 1, _out, None, None, float("inf")), ValueError,
     r"`scale` must be finite"),
    ((_x, 0, 1, 1, _out, None, None, True), TypeError,
     r"`scale` must be a real number, got bool"),
    ((_x, 0, 1, 1, _out, np.ones(2)), ValueError,
     r"`weights` has 2 entries but `data` has 3"),
    ((_x, 0, 1, 1, _out, np.array([1.0, -1.0, 1.0])), ValueError,
     r"`weights` must be finite and non-negative"),
    ((_x, 0, 1, 1, _out, np.array([1.0, np.nan, 1.0])), ValueError,
     r"`weights` must be finite and non-negative"),
    ((_x, 0, 1, 1, _out, np.zeros(3)), ValueError,
     r"`weights` must have a positive sum, got all zero"),
    ((_x, -1e308, 1e308, 1, _out), ValueError,
     r"`stop` \(1e\+308\) minus `start` \(-1e\+308\) must be finite"),
    ((_x, 0, 1, 1e-320, _out), ValueError,
     r"`bandwidth` \(1e-320\) is too small: the density exceeds the largest"),
    ((_x, 0, 1, 1, _out, [1.0, 1.0, 1.0]), TypeError,
     r"`weights` must be a float64 array, got list"),
    ((_x, 0, 1, 1), TypeError, r"density_on_grid\(\) missing required argument"),
]


@pytest.mark.native
class TestBadArguments:
    @pytest.mark.parametrize("args, exc, pattern", BAD_ARGUMENTS)
    def test_clear_error(self, args, exc, pattern):
        with pytest.raises(exc, match=pattern):
            _kde.density_on_grid(*args)

    def test_unknown_keyword(self):
        # The interpreter's argument parser words this error (3.13 says "got an unexpected
        # keyword argument" and suggests a name): the kernel's must be the parser's own text.
        testcapi = pytest.importorskip("_testcapi")
        with pytest.raises(TypeError) as parser_error:
            testcapi.parse_tuple_and_keywords(
                (1, 2, 3, 4, 5), {"weight": None}, "OOOOO|O:density_on_grid",
                ["data", "start", "stop", "bandwidth", "out", "weights"])
        assert "'weight'" in str(parser_error.value)
        with pytest.raises(TypeError) as kernel_error:
            _kde.density_on_grid(_x, 0, 1, 1, _out, weight=None)
        assert str(kernel_error.value) == str(parser_error.value)

    @pytest.mark.parametrize("arg, exc, pattern", [
        (np.empty(0), ValueError, r"`data` is empty"),
        (np.array([1.0, np.inf]), ValueError, r"`data` must be finite"),
        ([1.0, 2.0], TypeError, r"`data` must be a float64 array"),
    ])
    def test_describe_errors(self, arg, exc, pattern):
        with pytest.raises(exc, match=pattern):
            _kde.describe(arg)

    @pytest.mark.parametrize("arg, exc, pattern", [
        (np.empty(0), ValueError, r"`data` is empty"),
        ([1.0, 2.0], TypeError, r"`data` must be a float64 array, got list"),
        (np.arange(3), TypeError, r"`data` must hold native float64"),
        (np.zeros(6)[::2], ValueError, r"`data` must be contiguous"),
        (np.zeros((2, 2)), ValueError, r"`data` must be one-dimensional"),
    ])
    def test_finite_extent_errors(self, arg, exc, pattern):
        with pytest.raises(exc, match=pattern):
            _kde.finite_extent(arg)

    def test_no_reference_leaks(self):
        # Every argument object keeps its count across many calls, failing
        # or not; the allocated blocks and, under the debug interpreter, the
        # reference total do not grow round after round.
        objects = [_x, _out, _readonly]
        counts = [sys.getrefcount(o) for o in objects]

        def calls():
            for args, exc, _ in BAD_ARGUMENTS:
                try:
                    _kde.density_on_grid(*args)
                except exc:
                    pass
            _kde.density_on_grid(_x, 0.0, 4.0, 0.5, _out, weights=np.ones(3))
            _kde.density_on_grid(_x, 0.0, 4.0, 0.5, _out, None, np.empty(5), 2.0)
            _kde.describe(_x)
            _kde.finite_extent(_x)

        refs, blocks = measure(calls, warmup=LEAK_WARMUP, rounds=LEAK_ROUNDS, calls=20)
        assert [sys.getrefcount(o) for o in objects] == counts
        assert not grows(refs), f"references grew every round: {refs}"
        assert not grows(blocks), f"memory blocks grew every round: {blocks}"

    def test_moment_layer_leaks_nothing(self):
        # The passes' failures each make the object their message shows (a value, a code, a
        # bandwidth); none of them, nor an argument, may keep a reference.
        x = np.array([0.0, 1.0, 2.0])
        row = np.array([0.0, 1.0, 0.5, 3.0, 3.0, 0.0, 0.0, 0.0])
        tiny_bandwidth = row.copy()
        tiny_bandwidth[2] = 1e-320
        failing = [
            (_kde.class_stats, (np.array([0.0, np.inf, 1.0]), None, None, 1, np.empty(7), 1)),
            (_kde.class_stats, (x, -np.ones(3), None, 1, np.empty(7), 1)),
            (_kde.class_stats, (x, None, np.array([0, 5, 1], np.int8), 2, np.empty(14), 1)),
            (_kde.class_stats, (x, None, np.array([0, 2**63, 1], np.uint64), 2, np.empty(14), 1)),
            (_kde.class_stats, (x, np.ones(2), None, 1, np.empty(7), 1)),
            (_kde.class_stats, (x, None, None, 1, np.empty(6), 1)),
            (_kde.plan_layout, (tiny_bandwidth, 10)),
            (_kde.plan_layout, (np.ones(5), 10)),
            (_kde.evaluate_moments, (row, 10, np.empty(0), np.empty(3), False)),
            (_kde.accumulate_moments, (row, 10, np.empty(0), x, None, None, "1")),
        ]
        objects = [x, row, tiny_bandwidth]
        counts = [sys.getrefcount(o) for o in objects]

        def calls():
            for function, args in failing:
                with pytest.raises((TypeError, ValueError)):
                    function(*args)
            _kde.class_stats(x, None, None, 1, np.empty(7), 2)
            _kde.plan_layout(row.copy(), 10)

        refs, blocks = measure(calls, warmup=LEAK_WARMUP, rounds=LEAK_ROUNDS, calls=20)
        assert [sys.getrefcount(o) for o in objects] == counts
        assert not grows(refs), f"references grew every round: {refs}"
        assert not grows(blocks), f"memory blocks grew every round: {blocks}"
