import numpy as np
import pytest

from lumivex.plot.sampler import RosenblattSubsampler, _largest_remainder


def labels_of(counts):
    return np.repeat(np.arange(len(counts)), counts)


class TestConstruction:
    @pytest.mark.parametrize(
        "n, seed, exc, pattern",
        [
            (2.0, None, TypeError, r"`n` must be an int, got float"),
            ("5", None, TypeError, r"`n` must be an int, got str"),
            (True, None, TypeError, r"`n` must be an int, got bool"),
            (None, None, TypeError, r"`n` .* got NoneType"),
            (0, None, ValueError, r"`n` must be at least 1, got 0"),
            (-3, None, ValueError, r"`n` must be at least 1, got -3"),
            (5, "abc", TypeError, r"`seed` is not a valid seed"),
            (5, -1, ValueError, r"`seed` is not a valid seed"),
            (5, np.random.default_rng(0), TypeError,
             r"`seed` must be None, an int or a SeedSequence"),
        ],
    )
    def test_bad_arguments(self, n, seed, exc, pattern):
        with pytest.raises(exc, match=pattern):
            RosenblattSubsampler(n, seed=seed)

    @pytest.mark.parametrize(
        "seed", [None, 0, 2**40, np.random.SeedSequence(3)]
    )
    def test_accepted_seeds(self, seed):
        assert RosenblattSubsampler(np.int32(4), seed=seed).n == 4

    def test_repr(self):
        assert repr(RosenblattSubsampler(7, seed=1)) == (
            "RosenblattSubsampler(n=7, seed=1)"
        )


class TestLargestRemainder:
    @pytest.mark.parametrize(
        "counts, total, expected",
        [
            ([50, 50], 10, [5, 5]),
            ([1, 1, 1], 2, [1, 1, 0]),
            ([5, 3, 2], 5, [3, 1, 1]),
            ([60, 30, 10], 7, [4, 2, 1]),
            ([997, 2, 1], 10, [10, 0, 0]),
            ([2, 5], 3, [1, 2]),
            ([4, 4, 2], 5, [2, 2, 1]),
        ],
    )
    def test_quotas(self, counts, total, expected):
        assert _largest_remainder(counts, total).tolist() == expected

    @pytest.mark.parametrize("seed", range(20))
    def test_sums_exactly_and_stays_within_counts(self, seed):
        rng = np.random.default_rng(seed)
        counts = rng.integers(1, 1000, size=rng.integers(1, 12))
        total = int(rng.integers(1, counts.sum() + 1))
        quotas = _largest_remainder(counts, total)
        assert quotas.sum() == total
        assert (quotas <= counts).all()
        # No class is more than one unit away from its exact share.
        assert (np.abs(quotas - counts * total / counts.sum()) < 1).all()


class TestSampleIndices:
    def test_small_sample_is_kept_whole(self):
        sampler = RosenblattSubsampler(10, seed=0)
        assert sampler.sample_indices(10).tolist() == list(range(10))
        assert sampler.sample_indices(0).tolist() == []

    @pytest.mark.parametrize("labels", [None, labels_of([600, 300, 100])])
    def test_sorted_unique_and_exactly_n(self, labels):
        keep = RosenblattSubsampler(50, seed=1).sample_indices(1000, labels)
        assert len(keep) == 50 and keep.dtype == np.int64
        assert (np.diff(keep) > 0).all()
        assert keep.min() >= 0 and keep.max() < 1000

    def test_class_shares_are_kept(self):
        rng = np.random.default_rng(2)
        labels = rng.permutation(labels_of([700, 200, 100]))
        keep = RosenblattSubsampler(30, seed=4).sample_indices(1000, labels)
        assert np.bincount(labels[keep]).tolist() == [21, 6, 3]

    def test_reproducible_from_the_seed(self):
        labels = labels_of([500, 500])
        first = RosenblattSubsampler(20, seed=9).sample_indices(1000, labels)
        again = RosenblattSubsampler(20, seed=9).sample_indices(1000, labels)
        other = RosenblattSubsampler(20, seed=10).sample_indices(1000, labels)
        assert first.tolist() == again.tolist()
        assert first.tolist() != other.tolist()

    def test_repeated_calls_give_the_same_draw(self):
        sampler = RosenblattSubsampler(5, seed=3)
        assert sampler.sample_indices(100).tolist() == (
            sampler.sample_indices(100).tolist()
        )

    def test_draws_cover_the_sample(self):
        # Every position is reachable: the draw is not a fixed stride.
        seen = set()
        for seed in range(200):
            keep = RosenblattSubsampler(5, seed=seed).sample_indices(20)
            seen.update(keep.tolist())
        assert seen == set(range(20))

    @pytest.mark.parametrize(
        "size, labels, exc, pattern",
        [
            (5.0, None, TypeError, r"`size` must be an int, got float"),
            (-1, None, ValueError, r"`size` must be non-negative, got -1"),
            (3, [0, 1], ValueError,
             r"`labels` has 2 entries but the sample has 3"),
            (2, [[0], [1]], ValueError, r"`labels` must be one-dimensional"),
            (2, [0.5, np.nan], ValueError, r"`labels` must not contain NaN"),
        ],
    )
    def test_bad_arguments(self, size, labels, exc, pattern):
        with pytest.raises(exc, match=pattern):
            RosenblattSubsampler(1).sample_indices(size, labels)


class TestFitResample:
    def test_keeps_pairs_and_order(self):
        x = np.arange(100.0) * 10
        labels = np.where(np.arange(100) < 75, "big", "small")
        sub_x, sub_labels = RosenblattSubsampler(8, seed=0).fit_resample(
            x, labels
        )
        assert (np.diff(sub_x) > 0).all()
        assert sub_labels.tolist().count("big") == 6
        assert sub_labels.tolist().count("small") == 2
        np.testing.assert_array_equal(
            sub_labels, np.where(sub_x < 750, "big", "small")
        )

    def test_without_labels(self):
        sub_x, sub_labels = RosenblattSubsampler(3, seed=0).fit_resample(
            [5, 4, 3, 2, 1]
        )
        assert len(sub_x) == 3 and sub_labels is None
        assert (np.diff(sub_x) < 0).all()

    def test_text_data_and_lists(self):
        x = list("abcdefghij")
        sub_x, _ = RosenblattSubsampler(4, seed=5).fit_resample(x)
        assert sub_x.dtype.type is np.str_ and len(sub_x) == 4
        assert sub_x.tolist() == sorted(sub_x.tolist())

    def test_small_sample_is_returned_whole(self):
        sub_x, sub_labels = RosenblattSubsampler(10).fit_resample(
            [1.0, 2.0], ["a", "b"]
        )
        assert sub_x.tolist() == [1.0, 2.0]
        assert sub_labels.tolist() == ["a", "b"]

    @pytest.mark.parametrize(
        "x, labels, pattern",
        [
            (np.ones((4, 2)), None, r"`x` must be one-dimensional"),
            (5, None, r"`x` must be one-dimensional, got shape \(\)"),
            ([1, 2, 3], [1, 2], r"`labels` has 2 entries"),
        ],
    )
    def test_bad_input(self, x, labels, pattern):
        with pytest.raises(ValueError, match=pattern):
            RosenblattSubsampler(2).fit_resample(x, labels)
