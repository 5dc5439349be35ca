"""The density layer (lumivex._density) against scipy's gaussian_kde and exact sums."""
import numpy as np
import pytest
from scipy.special import ndtr
from scipy.stats import gaussian_kde

from lumivex import _density, _kde
from support.races import call_while_scribbled

BOUND = _kde.ERROR_BOUND
RNG = np.random.default_rng(20261226)


def normal(n, scale=1.0, shift=0.0):
    return RNG.normal(size=n) * scale + shift


def scipy_curve(x, w, grid, bw_method, bw_adjust, cumulative):
    kde = gaussian_kde(x, bw_method=bw_method, weights=w)
    kde.set_bandwidth(kde.factor * bw_adjust)
    if cumulative:
        return np.array([kde.integrate_box_1d(-np.inf, g) for g in grid])
    return kde(grid)


def exact_curve(x, w, grid, h, cumulative):
    """Direct sums with each difference taken between the doubles themselves."""
    w = np.ones_like(x) if w is None else w
    w = w / w.max()
    out = np.empty(len(grid))
    for j, g in enumerate(grid):
        z = (g - x) / h
        terms = ndtr(z) if cumulative else np.exp(-0.5 * z * z)
        out[j] = np.sum(w * terms) / np.sum(w)
    return out if cumulative else out / (h * np.sqrt(2 * np.pi))


def split(x, w, codes, k):
    chosen = codes == k if codes is not None else slice(None)
    return x[chosen], None if w is None else w[chosen]


def largest_error(curve, reference):
    return np.max(np.abs(curve - reference)) / np.max(reference)


# name: (x, weights, codes, n_classes); scipy's own evaluation is exact enough only near zero on
# the scale of the bandwidth, so far-from-zero and extreme scales are checked by direct sums.
SAMPLES = {
    "normal": lambda: (normal(5000), None, None, 1),
    "weighted": lambda: (normal(5000), RNG.uniform(0, 5, 5000), None, 1),
    "classes": lambda: (
        normal(6000) * np.repeat([1.0, 3.0, 0.2], 2000) + np.repeat([0.0, 5.0, -2.0], 2000),
        RNG.exponential(size=6000), np.repeat(np.arange(3, dtype=np.int16), 2000)[::-1].copy(),
        3),
    "tied integers": lambda: (RNG.integers(0, 8, 20000).astype(float), None, None, 1),
    "lognormal": lambda: (RNG.lognormal(sigma=1.5, size=8000), None, None, 1),
    "two points": lambda: (np.array([1.0, 2.0]), None, None, 1),
    "uint8 codes": lambda: (normal(3000), None, RNG.integers(0, 2, 3000).astype(np.uint8), 2),
}
EXACT_SAMPLES = {
    "far from zero": lambda: (normal(3000, 1e-3, 5e8), None, None, 1),
    "near 1e12": lambda: (normal(3000, 1.0, 1e12), RNG.uniform(0.5, 1, 3000), None, 1),
    "tiny scale": lambda: (normal(3000, 1e-150), None, None, 1),
    "huge scale": lambda: (normal(3000, 1e150), None, None, 1),
    # one outlier of negligible weight: a grid of ~1e300 bandwidths
    "outlier at 1e300": lambda: (
        np.append(normal(2000), 1e300), np.append(np.ones(2000), 1e-300), None, 1),
}
SETTINGS = [
    dict(),
    dict(bw_method="silverman", bw_adjust=0.5),
    dict(bw_method=0.05, cut=1.0, clip=(-1.0, None)),
    dict(bw_method=0.3, bw_adjust=2.0, gridsize=57, common_grid=True),
    dict(bw_method=0.01, gridsize=2000),
    # grid steps far below the bandwidth, much of the sample beyond both ends
    dict(bw_adjust=3.0, clip=(-0.5, 0.5)),
]


@pytest.mark.parametrize("cumulative", [False, True], ids=["density", "cdf"])
@pytest.mark.parametrize("settings", SETTINGS, ids=lambda s: ",".join(map(str, s.values())))
@pytest.mark.parametrize("name", SAMPLES)
def test_against_scipy(name, settings, cumulative):
    x, w, codes, n_classes = SAMPLES[name]()
    plan, curves, stats = _density.estimate(x, w, codes, n_classes, cumulative=cumulative,
                                            **settings)
    assert curves.shape == (n_classes, plan.gridsize)
    for k in range(n_classes):
        if not plan.grid_start[k] < plan.grid_stop[k]:  # clipped away: no curve
            assert np.isnan(curves[k]).all()
            continue
        xs, ws = split(x, w, codes, k)
        reference = scipy_curve(xs, ws, plan.grid(k), settings.get("bw_method", "scott"),
                                settings.get("bw_adjust", 1.0), cumulative)
        assert largest_error(curves[k], reference) <= BOUND


@pytest.mark.parametrize("cumulative", [False, True], ids=["density", "cdf"])
@pytest.mark.parametrize("name", EXACT_SAMPLES)
def test_against_direct_sums(name, cumulative):
    x, w, codes, n_classes = EXACT_SAMPLES[name]()
    plan, curves, _ = _density.estimate(x, w, codes, n_classes, cumulative=cumulative)
    reference = exact_curve(x, w, plan.grid(0), plan.bandwidth[0], cumulative)
    assert np.all(np.isfinite(curves))
    assert largest_error(curves[0], reference) <= BOUND


def test_bandwidth_is_gaussian_kde_s():
    x, w = normal(500, 2.0, 3.0), RNG.uniform(0, 1, 500)
    stats = _density.summarize(x, w)
    for method in ("scott", "silverman", 0.7):
        kde = gaussian_kde(x, bw_method=method, weights=w)
        h = _density.bandwidths(stats, method, bw_adjust=1.5)
        assert h[0] == pytest.approx(np.sqrt(kde.covariance[0, 0]) * 1.5, rel=1e-12)


class TestAdditivity:
    x = normal(50000) * 2.0
    w = RNG.uniform(0, 2, 50000)
    codes = RNG.integers(0, 4, 50000).astype(np.int32)

    def whole(self, **kwargs):
        return _density.estimate(self.x, self.w, self.codes, 4, **kwargs)

    def test_merged_statistics_equal_the_whole(self):
        parts = [_density.summarize(self.x[i:i + 7000], self.w[i:i + 7000],
                                    self.codes[i:i + 7000], 4) for i in range(0, 50000, 7000)]
        merged = parts[0]
        for part in parts[1:]:
            merged = merged.merge(part)
        whole = _density.summarize(self.x, self.w, self.codes, 4)
        for field in ("count", "low", "high"):
            np.testing.assert_array_equal(getattr(merged, field), getattr(whole, field))
        for field in ("weight", "weight_sq", "mean", "m2"):
            np.testing.assert_allclose(getattr(merged, field), getattr(whole, field),
                                       rtol=1e-12)
        pooled = whole.pooled()
        assert pooled.count[0] == 50000
        assert pooled.mean[0] == pytest.approx(np.average(self.x, weights=self.w), rel=1e-12)
        assert pooled.m2[0] == pytest.approx(
            np.sum(self.w * (self.x - pooled.mean[0]) ** 2), rel=1e-12)

    @pytest.mark.parametrize("cumulative", [False, True])
    def test_chunked_moments_equal_the_whole(self, cumulative):
        plan, curves, stats = self.whole(cumulative=cumulative)
        moments = plan.new_moments()
        for i in range(0, 50000, 9000):
            _density.accumulate(plan, moments, self.x[i:i + 9000], self.w[i:i + 9000],
                                self.codes[i:i + 9000])
        chunked = _density.evaluate(plan, moments, stats, cumulative=cumulative)
        assert np.max(np.abs(chunked - curves)) <= BOUND * np.max(curves)

    @pytest.mark.parametrize("cumulative", [False, True])
    def test_threads_agree(self, cumulative):
        x = np.tile(self.x, 6)
        one = _density.estimate(x, cumulative=cumulative, threads=1)[1]
        many = _density.estimate(x, cumulative=cumulative, threads=4)[1]
        assert np.max(np.abs(one - many)) <= BOUND * np.max(one)


@pytest.fixture
def vectors_capped_at():
    """Runs the body with the vector loops capped (then lifts the cap again)."""
    previous = _kde._use_vectors("best")
    yield _kde._use_vectors
    _kde._use_vectors(previous)


def moments_under(cap, x, w, codes, n_classes, **options):
    """The plan and the accumulated moments with the vector loops capped at `cap`."""
    previous = _kde._use_vectors(cap)
    try:
        plan = _density.estimate(x, w, codes, n_classes, **options)[0]
        moments = plan.new_moments()
        _density.accumulate(plan, moments, x, w, codes, threads=3)
    finally:
        _kde._use_vectors(previous)
    return plan, moments


class TestVectorPaths:
    """The widest loops (up to 8 classes picked lane by lane), the AVX2 ones (split by class)
    and the SSE2 ones place every observation alike."""

    N = 20003  # a tail for every vector width

    def sample(self, code_type, weighted, classes=5):
        x = normal(self.N) * 2.0
        codes = RNG.integers(0, classes, self.N).astype(code_type)
        w = RNG.uniform(0.0, 2.0, self.N) if weighted else None
        # classes without cells among the rest: one of a single value, one without weight
        x[codes == 3] = 1.5
        if weighted:
            w[codes == 1] = 0.0
        return x, w, codes

    @pytest.mark.parametrize("code_type", [np.int8, np.uint16, np.int32, np.uint64])
    @pytest.mark.parametrize("weighted", [True, False])
    # 50 points: cells split each grid step; 2000: a cell spans several steps
    @pytest.mark.parametrize("gridsize", [50, 2000])
    def test_lanes_and_the_split_give_the_same_moments(self, code_type, weighted, gridsize):
        x, w, codes = self.sample(code_type, weighted)
        _, by_lane = moments_under("best", x, w, codes, 5, gridsize=gridsize)
        _, split = moments_under("avx2", x, w, codes, 5, gridsize=gridsize)
        # the same terms added in the same order: the same doubles
        np.testing.assert_array_equal(by_lane, split)

    @pytest.mark.parametrize("weighted", [True, False])
    @pytest.mark.parametrize("gridsize", [50, 2000])
    def test_one_class_on_eight_lanes_and_on_four(self, weighted, gridsize):
        x, w, _ = self.sample(np.int8, weighted)
        _, eight = moments_under("best", x, w, None, 1, gridsize=gridsize)
        _, four = moments_under("avx2", x, w, None, 1, gridsize=gridsize)
        np.testing.assert_array_equal(eight, four)

    def test_lattices_of_both_kinds_fall_back_to_the_split(self):
        # a wide class, whose cells split grid steps, beside a narrow one, whose do not
        x = np.concatenate([normal(10000, 50.0), normal(10003, 0.5)])
        codes = np.repeat(np.arange(2, dtype=np.int8), [10000, 10003])
        order = RNG.permutation(len(x))
        x, codes = x[order], codes[order]
        _, by_lane = moments_under("best", x, None, codes, 2, gridsize=2000, common_grid=True)
        _, split = moments_under("avx2", x, None, codes, 2, gridsize=2000, common_grid=True)
        np.testing.assert_array_equal(by_lane, split)

    @pytest.mark.parametrize("cumulative", [False, True])
    def test_sse2_curves_within_the_bound(self, cumulative):
        x, w, codes = self.sample(np.int64, True, classes=3)
        vector = _density.estimate(x, w, codes, 3, cumulative=cumulative)[1]
        previous = _kde._use_vectors("sse2")
        try:
            baseline = _density.estimate(x, w, codes, 3, cumulative=cumulative)[1]
        finally:
            _kde._use_vectors(previous)
        np.testing.assert_array_equal(np.isnan(vector), np.isnan(baseline))
        assert np.nanmax(np.abs(vector - baseline)) <= BOUND * np.nanmax(vector)

    @pytest.mark.parametrize("cap", ["best", "avx2"])
    def test_data_changed_during_a_call_never_crash_it(self, cap, vectors_capped_at):
        # The lock is released while the kernel reads the data, so another thread may write
        # NaN, infinities, huge values and codes of no class between its checks and its sums:
        # the moments are then meaningless, but every index stays in bounds.
        vectors_capped_at(cap)
        x, w, codes = self.sample(np.int8, True)
        plan = _density.estimate(x, w, codes, 5)[0]
        values = np.array([np.nan, np.inf, -np.inf, 1e300, -1e300, -1.0])
        bad_codes = np.array([5, 7, 8, 100, -1, -128], np.int8)

        def scribble(rng):
            where = rng.integers(0, self.N, 50)
            saved = x[where].copy(), w[where].copy(), codes[where].copy()
            x[where], w[where] = rng.choice(values, 50), rng.choice(values, 50)
            codes[where] = rng.choice(bad_codes, 50)
            x[where], w[where], codes[where] = saved

        call_while_scribbled(
            scribble,
            lambda: _density.accumulate(plan, plan.new_moments(), x, w, codes, threads=3),
            refusals=(ValueError, RuntimeError))  # a refusal, or data found changed

    @pytest.mark.parametrize("cap", ["best", "avx2", "sse2"])
    def test_the_cap_is_reported_and_checked(self, vectors_capped_at, cap):
        assert vectors_capped_at(cap) == "best"
        assert vectors_capped_at("best") == cap
        with pytest.raises(ValueError, match="'best', 'avx2' or 'sse2', got 'avx512'"):
            vectors_capped_at("avx512")


class TestClassSplit:
    """Every way of splitting classes gives each class what it gets alone: lanes picked by class
    (up to 8 classes, with AVX-512), fills kept in a vector register (up to 8 classes, with
    AVX2), in memory (up to 256), a counting sort per block (more);
    codes in random order, in long runs (blocks of one class, read in place), in short ones,
    and random for the first half, then of one class."""

    N = 40000

    def sample(self, n_classes, order):
        x, w = normal(self.N) * 2.0 + 1.0, RNG.uniform(0.0, 2.0, self.N)
        if order == "random":
            codes = RNG.integers(0, n_classes, self.N)
        elif order == "long runs":
            codes = np.sort(RNG.integers(0, n_classes, self.N))
        elif order == "short runs":
            codes = np.repeat(RNG.integers(0, n_classes, self.N // 8 + 1), 8)[:self.N]
        else:
            codes = RNG.integers(0, n_classes, self.N) * (np.arange(self.N) < self.N // 2)
        return x, w, codes.astype(np.int16)

    @pytest.mark.parametrize("order", ["random", "long runs", "short runs", "half random"])
    @pytest.mark.parametrize("n_classes", [2, 5, 20, 300])
    # up to 8 classes, the widest loops pick lanes by class; AVX2's split them
    @pytest.mark.parametrize("cap", ["best", "avx2"])
    def test_each_class_as_if_alone(self, n_classes, order, cap, vectors_capped_at):
        vectors_capped_at(cap)
        x, w, codes = self.sample(n_classes, order)
        plan, curves, stats = _density.estimate(x, w, codes, n_classes, threads=3)
        present = np.flatnonzero(np.bincount(codes, minlength=n_classes) >= 2)
        for k in present[np.linspace(0, len(present) - 1, 6).astype(int)]:
            xs, ws = split(x, w, codes, k)
            alone_plan, alone, alone_stats = _density.estimate(xs, ws)
            for field in ("count", "low", "high"):
                assert getattr(stats, field)[k] == getattr(alone_stats, field)[0]
            for field in ("weight", "weight_sq", "mean", "m2"):
                assert getattr(stats, field)[k] == pytest.approx(getattr(alone_stats, field)[0],
                                                                rel=1e-12)
            for field in ("grid_start", "grid_stop", "bandwidth"):
                assert getattr(plan, field)[k] == pytest.approx(getattr(alone_plan, field)[0],
                                                               rel=1e-12)
            assert largest_error(curves[k], alone[0]) <= BOUND

    @pytest.mark.parametrize("order", ["random", "long runs", "half random"])
    @pytest.mark.parametrize("n_classes", [5, 20, 300])
    @pytest.mark.parametrize("cap", ["best", "avx2"])
    def test_first_bad_observation_named(self, n_classes, order, cap, vectors_capped_at):
        vectors_capped_at(cap)
        x, w, codes = self.sample(n_classes, order)
        plan, _, _ = _density.estimate(x, w, codes, n_classes)
        x[30001], w[12345], codes[20000] = np.nan, -2.0, n_classes
        for threads in (1, 4):
            with pytest.raises(ValueError, match="`weights` .* got -2.0 at index 12345"):
                _density.summarize(x, w, codes, n_classes, threads=threads)
            with pytest.raises(ValueError, match="`weights` .* got -2.0 at index 12345"):
                _density.accumulate(plan, plan.new_moments(), x, w, codes, threads=threads)
        w[12345] = 1.0
        with pytest.raises(ValueError, match=rf"`codes` .* got {n_classes} at index 20000"):
            _density.summarize(x, w, codes, n_classes, threads=2)
        codes[20000] = 0
        with pytest.raises(ValueError, match="`x` must be finite, got nan at index 30001"):
            _density.accumulate(plan, plan.new_moments(), x, w, codes, threads=2)


def test_classes_without_a_curve_are_nan():
    x = np.array([1.0, 5.0, 5.0, 2.0, 3.0, 0.0, 1.0, 2.0])
    codes = np.array([0, 1, 1, 2, 2, 3, 3, 3])
    w = np.array([1.0, 1.0, 2.0, 0.0, 0.0, 1.0, 1.0, 1.0])
    plan, curves, stats = _density.estimate(x, w, codes, 5)
    assert list(stats.count) == [1, 2, 2, 3, 0]
    assert np.isnan(plan.bandwidth[:3]).all() and np.isnan(plan.bandwidth[4])
    assert np.isnan(curves[[0, 1, 2, 4]]).all()
    assert np.isfinite(curves[3]).all()
    assert list(plan.has_curve()) == [False, False, False, True, False]


def test_lattice_stays_small_for_any_spread():
    # a narrow class on a common grid 1e12 of its bandwidths wide
    x = np.concatenate([normal(1000, 1e-6), normal(1000, 1e6)])
    codes = np.repeat(np.arange(2), 1000)
    plan, curves, _ = _density.estimate(x, codes=codes, n_classes=2, common_grid=True,
                                        bw_method=0.2, gridsize=300)
    assert plan.new_moments().size < 2_000_000
    reference = exact_curve(x[:1000], None, plan.grid(0), plan.bandwidth[0], True)
    assert largest_error(_density.estimate(x, codes=codes, n_classes=2, common_grid=True,
                                           bw_method=0.2, gridsize=300,
                                           cumulative=True)[1][0], reference) <= BOUND
    assert np.all(np.isfinite(curves))


class TestErrors:
    x = normal(100)

    @pytest.mark.parametrize("change, error, message", [
        (dict(x=np.arange(5)), TypeError, "`x` must be float64, got int64"),
        (dict(x=[1.0, 2.0]), TypeError, "`x` must be a float64 numpy array"),
        (dict(x=np.ones((3, 2))), ValueError, r"`x` must be one-dimensional"),
        (dict(x=np.array([1.0, np.inf, 2.0])), ValueError,
         r"`x` must be finite, got inf at index 1"),
        (dict(weights=np.ones(99)), ValueError, "`weights` has 99 entries but `x` has 100"),
        (dict(weights=-np.ones(100)), ValueError,
         r"`weights` must be finite and non-negative, got -1.0 at index 0"),
        (dict(weights=np.full(100, np.nan)), ValueError, "got nan at index 0"),
        (dict(codes=np.full(100, 2), n_classes=2), ValueError,
         r"`codes` must lie in range\(2\), got 2 at index 0"),
        (dict(codes=np.full(100, -1, dtype=np.int8), n_classes=2), ValueError, "got -1 at"),
        (dict(codes=np.full(100, -3, dtype=np.int16), n_classes=2), ValueError, "got -3 at"),
        (dict(codes=np.full(100, -3, dtype=np.int32), n_classes=2), ValueError, "got -3 at"),
        (dict(codes=np.full(100, -3, dtype=np.int64), n_classes=2), ValueError, "got -3 at"),
        (dict(codes=np.full(100, 2**32 - 1, dtype=np.uint32), n_classes=2), ValueError,
         "got 4294967295 at"),
        (dict(codes=np.zeros(100, dtype=bool), n_classes=2), TypeError,
         "`codes` must be an integer numpy array"),
        (dict(codes=np.zeros(50, dtype=np.int64), n_classes=2), ValueError,
         "`codes` has 50 entries"),
        (dict(n_classes=3), ValueError, "`codes` is needed"),
        (dict(threads=0), ValueError, "`threads` must be at least 1"),
        (dict(bw_adjust=0.0), ValueError, "`bw_adjust` must be positive"),
        (dict(bw_method="bogus"), ValueError, "`bw_method` must be 'scott'"),
        (dict(bw_method=-1.0), ValueError, "`bw_method` must be a positive"),
        (dict(bw_method=len), TypeError, "callable `bw_method`"),
        (dict(gridsize=1), ValueError, "`gridsize` must be at least 2"),
        (dict(clip=(1.0, 0.0)), ValueError, "`clip` must have low < high"),
    ])
    def test_message(self, change, error, message):
        arguments = dict(x=self.x, weights=None, codes=None, n_classes=1)
        arguments.update(change)
        with pytest.raises(error, match=message):
            _density.estimate(**arguments)

    # Both passes check x and the weights inside the loops that read them, by class: each case
    # spoils a valid sample of 3 classes (class 2 has one observation, so no curve) and both
    # passes must name the same observation as the plain checks would.
    @pytest.mark.parametrize("spoil, message", [
        (dict(x={1500: np.nan}), "`x` must be finite, got nan at index 1500"),
        (dict(x={4000: -np.inf}), "`x` must be finite, got -inf at index 4000"),
        (dict(weights={2000: -1.0}), "`weights` must be finite and non-negative, got -1.0 at "
         "index 2000"),
        (dict(weights={7: np.inf}), "got inf at index 7"),
        (dict(weights={7: np.nan}), "got nan at index 7"),
        # x first within a block of observations, as the checks ran before they were fused
        (dict(x={10: np.nan}, weights={3: -1.0}), "`x` must be finite, got nan at index 10"),
        (dict(x={2999: np.nan}), "`x` must be finite, got nan at index 2999"),
        (dict(codes={5: 3}), r"`codes` must lie in range\(3\), got 3 at index 5"),
    ], ids=["nan x", "-inf x", "negative weight", "inf weight", "nan weight", "x before w",
            "no-curve class", "code"])
    @pytest.mark.parametrize("threads", [1, 3])
    def test_passes_name_the_first_bad_observation(self, spoil, message, threads):
        x, w = normal(5000), RNG.uniform(0.5, 2.0, 5000)
        codes = (np.arange(5000) % 2).astype(np.int8)
        codes[2999] = 2
        plan, _, _ = _density.estimate(x, w, codes, 3)
        inputs = dict(x=x.copy(), weights=w.copy(), codes=codes.copy())
        for name, changes in spoil.items():
            for index, value in changes.items():
                inputs[name][index] = value
        moments = plan.new_moments()
        with pytest.raises(ValueError, match=message):
            _density.summarize(n_classes=3, threads=threads, **inputs)
        with pytest.raises(ValueError, match=message):
            _density.accumulate(plan, moments, threads=threads, **inputs)
        assert not moments.any()

    def test_sums_that_overflow_are_not_errors(self):
        # finite data whose sums overflow float64: looked at again and found valid
        x = np.tile([-1.5e308, 1.5e308, 0.0], 700)
        stats = _density.summarize(x, np.full(len(x), 1e300))
        assert stats.count[0] == len(x) and stats.low[0] == -1.5e308

    def test_moments_unchanged_by_a_failed_pass(self):
        plan, _, stats = _density.estimate(self.x)
        moments = plan.new_moments()
        _density.accumulate(plan, moments, self.x)
        before = moments.copy()
        bad = self.x.copy()
        bad[-1] = np.nan
        with pytest.raises(ValueError, match="index 99"):
            _density.accumulate(plan, moments, bad)
        np.testing.assert_array_equal(moments, before)
        with pytest.raises(ValueError, match="plan.new_moments"):
            _density.accumulate(plan, moments[:-1], self.x)
