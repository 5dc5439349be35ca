"""Samples split into pieces of very different sizes, the in-memory estimate that the
streaming and Dask routes must reproduce, and the same sample as files and as one table.
pyarrow and pandas are imported where a helper needs them."""
import dataclasses
import math

import numpy as np

from lumivex import _density
from lumivex._stream import Fields, Settings

CLASSES = ("beta", "alpha", "gamma")
# Every curve within this share of its peak of the in-memory one.
TOLERANCE = 1e-9


@dataclasses.dataclass(frozen=True)
class Case:
    """A sample cut into parts of the given sizes, and the estimate's options."""

    name: str
    sizes: tuple
    hue: bool = False
    weights: bool = False
    log_base: float = None
    settings: Settings = Settings()
    nan_parts: tuple = ()  # parts whose x are all missing
    lone_class: bool = False  # a class found in the last part only
    seed: int = 3

    def __str__(self):
        return self.name

    @property
    def fields(self):
        return Fields("x", "g" if self.hue else None, "w" if self.weights else None,
                      self.log_base)


CASES = [
    Case("one curve, parts of 1 to 3000 rows and empty ones", (3000, 1, 0, 17, 0, 1200)),
    Case("classes and weights, clipped", (800, 5, 2500, 0), hue=True, weights=True,
         settings=Settings(clip=(-1.0, 1.5))),
    Case("log scale, cumulative", (1500, 40, 900), hue=True, log_base=10.0,
         settings=Settings(cumulative=True)),
    Case("a class in one part only, common grid", (1000, 700, 60), hue=True, lone_class=True,
         settings=Settings(common_grid=True, bw_method="silverman", bw_adjust=0.7)),
    Case("parts of missing x only", (600, 300, 900, 250), hue=True, weights=True,
         nan_parts=(1, 3), settings=Settings(bw_method=0.3, gridsize=57, cut=1.0)),
]


def parts(case):
    """The sample as a list of dicts of numpy columns, one per part."""
    rng = np.random.default_rng(case.seed)
    pieces = []
    for index, size in enumerate(case.sizes):
        x = rng.lognormal(0.2, 0.6, size) if case.log_base else rng.normal(0.3, 1.1, size)
        x[rng.random(size) < 0.03] = np.nan
        if index in case.nan_parts:
            x[:] = np.nan
        columns = {"x": x}
        if case.hue:
            labels = rng.choice(CLASSES[:2], size).astype(object)
            labels[rng.random(size) < 0.02] = None
            if case.lone_class and index == len(case.sizes) - 1:
                labels[: size // 2] = CLASSES[2]
            columns["g"] = labels
        if case.weights:
            w = rng.uniform(0.0, 3.0, size)
            w[rng.random(size) < 0.02] = np.nan
            columns["w"] = w
        pieces.append(columns)
    return pieces


def in_memory(case):
    """(class names, densities) of the whole sample held at once."""
    columns = {name: np.concatenate([p[name] for p in parts(case)])
               for name in parts(case)[0]}
    x = columns["x"]
    keep = ~np.isnan(x)
    if case.weights:
        keep &= ~np.isnan(columns["w"])
    if case.hue:
        keep &= np.array([label is not None for label in columns["g"]])
    x = x[keep]
    if case.log_base:
        x = np.log(x) / math.log(case.log_base)
    weights = columns["w"][keep] if case.weights else None
    names = codes = None
    if case.hue:
        names = list(dict.fromkeys(columns["g"][keep]))  # text: in order of first appearance
        codes = np.array([names.index(label) for label in columns["g"][keep]], np.int32)
    s = case.settings
    _, densities, _ = _density.estimate(
        x, weights, codes, len(names) if names else 1, bw_method=s.bw_method,
        bw_adjust=s.bw_adjust, cut=s.cut, clip=s.clip, gridsize=s.gridsize,
        cumulative=s.cumulative, common_grid=s.common_grid)
    return names, densities


def write_parquet(folder, case):
    """The case's parts as Parquet files `part-NNN.parquet` of `folder` (made if missing), one
    per part, in order; returns `folder`."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder.mkdir(exist_ok=True)
    for index, columns in enumerate(parts(case)):
        pq.write_table(pa.table(columns), folder / f"part-{index:03d}.parquet")
    return folder


def whole_table(case, library="pyarrow"):
    """The case's parts as one table of `library` ("pyarrow" or "pandas"), as a caller holds
    the sample in memory."""
    if library == "pandas":
        import pandas as pd

        return pd.concat([pd.DataFrame(columns) for columns in parts(case)], ignore_index=True)
    import pyarrow as pa

    return pa.concat_tables([pa.table(columns) for columns in parts(case)],
                            promote_options="default")


def assert_same_curves(estimate, expected):
    names, densities = expected
    assert estimate.names == names
    assert estimate.densities.shape == densities.shape
    np.testing.assert_array_equal(np.isnan(estimate.densities), np.isnan(densities))
    for row, want in zip(estimate.densities, densities):
        if np.isnan(want).all():
            continue
        assert np.max(np.abs(row - want)) <= TOLERANCE * np.max(want)


def slow_frame(data, seconds=0.15):
    """A part that takes `seconds` to load, as from a slow store; a function of this importable
    module, so that worker processes can load it."""
    import time

    import pandas as pd

    time.sleep(seconds)
    return pd.DataFrame(data)


def assert_same_figure(figure, expected):
    """The same series, their points within TOLERANCE of each curve's peak."""
    assert [s.name_ for s in figure.series] == [s.name_ for s in expected.series]
    for got, want in zip(figure.series, expected.series):
        got, want = np.asarray(got.data, float), np.asarray(want.data, float)
        np.testing.assert_allclose(got[:, 0], want[:, 0], rtol=1e-12)
        assert np.max(np.abs(got[:, 1] - want[:, 1])) <= TOLERANCE * np.max(np.abs(want[:, 1]))
    assert figure.to_dict()["xAxis"]["name"] == expected.to_dict()["xAxis"]["name"]


# lumivex.kde's options, each through files or partitions against the same table in memory
KDE_OPTIONS = [
    {},
    {"hue": "g", "weights": "w", "log_scale": True, "cumulative": True},
    {"hue": "g", "hue_order": ["gamma", "alpha"], "multiple": "stack"},
    {"hue": "g", "clip": (0.5, 3.0), "common_norm": False, "bw_method": "silverman"},
    {"hue": "g", "common_grid": True, "bw_adjust": 0.5, "gridsize": 64, "multiple": "fill"},
]
KDE_CASE = Case("kde", (900, 0, 40, 1500, 7), hue=True, weights=True, log_base=10.0,
                lone_class=True)
