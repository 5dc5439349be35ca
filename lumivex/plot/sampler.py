"""Stratified subsampling of large samples before density estimation.

`RosenblattSubsampler` thins a sample of observations (not a curve) to at
most ``n`` by a random draw, repeatable with a seed: with labels, each class
keeps its share of the sample, and observations keep their order. It is for
a caller whose sample is too large to plot whole with ``kdeplot``, which
always uses every observation: ``fit_resample(x, labels)`` gives the ``x``
and ``label`` to pass it. (``lumivex.kde`` needs none: it takes large
samples whole, in memory or streamed.)

The densityplot extension imports it when it loads, as line 5 of the module
it stands for (``src/densityplot/densityplot.py``) does, and binds it as
``densityplot.RosenblattSubsampler``; ``kdeplot`` never calls it. So this
module and the class's name are part of the extension's load: without them,
or with an error raised here, the extension fails to import, its traceback
naming line 5.
"""

import numbers

import numpy as np

__all__ = ["RosenblattSubsampler"]


class RosenblattSubsampler:
    """Reduce a sample to at most ``n`` observations, keeping class shares.

    A kernel density estimate costs time in proportion to the sample size,
    while its shape settles long before a million points. This draws a
    random subsample without replacement. With labels the draw is
    stratified: each class gets ``n`` times its share of the sample,
    rounded by the largest-remainder method so the quotas add up to ``n``
    exactly, and a class whose quota rounds to zero is left out.
    Observations keep their original order.

    Parameters
    ----------
    n : int
        Largest number of observations to keep, at least 1.
    seed : None, int or numpy.random.SeedSequence, optional
        Seed of the random draws. The same seed gives the same subsample
        on every call; None draws fresh entropy on each call.

    Examples
    --------
    >>> sampler = RosenblattSubsampler(4, seed=0)
    >>> x, labels = sampler.fit_resample(range(10), ["a"] * 5 + ["b"] * 5)
    >>> labels.tolist()
    ['a', 'a', 'b', 'b']
    """

    def __init__(self, n, seed=None):
        if isinstance(n, (bool, np.bool_)) or not isinstance(
            n, numbers.Integral
        ):
            raise TypeError(f"`n` must be an int, got {type(n).__name__}")
        if n < 1:
            raise ValueError(f"`n` must be at least 1, got {n}")
        if isinstance(seed, np.random.Generator):
            raise TypeError(
                "`seed` must be None, an int or a SeedSequence, not a "
                "Generator, whose state would change between calls"
            )
        try:
            np.random.default_rng(seed)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"`seed` is not a valid seed: {exc}") from None
        self.n = int(n)
        self.seed = seed

    def sample_indices(self, size, labels=None):
        """Choose the positions to keep out of ``size`` observations.

        Parameters
        ----------
        size : int
            Number of observations in the full sample.
        labels : array-like, optional
            One class label per observation, for a stratified draw.

        Returns
        -------
        numpy.ndarray
            Sorted int64 positions, at most ``n`` of them; all positions
            when ``size <= n``.

        Raises
        ------
        TypeError
            If ``size`` is not an int.
        ValueError
            If ``size`` is negative, or ``labels`` is not one-dimensional,
            has another length or holds NaN.
        """
        if isinstance(size, (bool, np.bool_)) or not isinstance(
            size, numbers.Integral
        ):
            raise TypeError(
                f"`size` must be an int, got {type(size).__name__}"
            )
        if size < 0:
            raise ValueError(f"`size` must be non-negative, got {size}")
        if labels is not None:
            labels = _as_1d(labels, "labels")
            if len(labels) != size:
                raise ValueError(
                    f"`labels` has {len(labels)} entries but the sample has "
                    f"{size}"
                )
            if labels.dtype.kind == "f" and np.isnan(labels).any():
                raise ValueError("`labels` must not contain NaN")
        if size <= self.n:
            return np.arange(size, dtype=np.int64)
        rng = np.random.default_rng(self.seed)
        if labels is None:
            chosen = rng.choice(size, self.n, replace=False)
        else:
            chosen = self._stratified(rng, labels)
        return np.sort(chosen).astype(np.int64)

    def fit_resample(self, x, labels=None):
        """Return the subsample of ``x`` and of its labels.

        Parameters
        ----------
        x : array-like
            One-dimensional observations of any dtype.
        labels : array-like, optional
            One class label per observation.

        Returns
        -------
        x : numpy.ndarray
            At most ``n`` observations, in their original order.
        labels : numpy.ndarray or None
            The labels of the kept observations, or None without labels.

        Raises
        ------
        ValueError
            If ``x`` is not one-dimensional, or ``labels`` does not match it
            (see `sample_indices`).
        """
        x = _as_1d(x, "x")
        if labels is not None:
            labels = _as_1d(labels, "labels")
        keep = self.sample_indices(len(x), labels)
        return x[keep], None if labels is None else labels[keep]

    def _stratified(self, rng, labels):
        _, inverse, counts = np.unique(
            labels, return_inverse=True, return_counts=True
        )
        inverse = inverse.reshape(-1)
        quotas = _largest_remainder(counts, self.n)
        parts = [
            rng.choice(np.flatnonzero(inverse == k), quota, replace=False)
            for k, quota in enumerate(quotas) if quota
        ]
        return np.concatenate(parts)

    def __repr__(self):
        return f"{type(self).__name__}(n={self.n!r}, seed={self.seed!r})"


def _largest_remainder(counts, total):
    """Split ``total`` in proportion to ``counts``, summing exactly.

    Each part is the floor of its exact share; the units left over go to the
    largest fractional remainders, ties to the larger class, then the
    earlier one.
    """
    counts = np.asarray(counts, dtype=np.int64)
    scaled = counts * total
    quotas, remainders = np.divmod(scaled, counts.sum())
    left = total - int(quotas.sum())
    order = np.lexsort((np.arange(len(counts)), -counts, -remainders))
    quotas[order[:left]] += 1
    return quotas


def _as_1d(values, name):
    arr = np.asarray(values)
    if arr.ndim != 1:
        raise ValueError(
            f"`{name}` must be one-dimensional, got shape {arr.shape}"
        )
    return arr
