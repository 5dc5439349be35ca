"""lumivex.kde: each control against scipy's and seaborn's numbers, data in, errors."""

import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.stats import gaussian_kde

import lumivex
from lumivex._kde_figure import NoCurveError, NoCurveWarning
from lumivex.plot.result import Figure

TOLERANCE = 1e-9  # of each curve's peak

RNG = np.random.default_rng(21)
SAMPLE = np.r_[RNG.normal(0.0, 1.0, 120), RNG.normal(4.0, 0.5, 60), RNG.normal(9.0, 2.0, 20)]
CLASSES = np.repeat(np.array(["a", "b", "c"]), [120, 60, 20])
WEIGHTS = RNG.uniform(0.0, 3.0, len(SAMPLE))
POSITIVE = np.exp(SAMPLE / 3.0)


def _factor_of_callable(kde):
    return kde.n ** -0.3


def _log(x, base):
    return np.log(x) / math.log(base)


def reference(x, hue=None, weights=None, *, bw_method="scott", bw_adjust=1.0, cut=3.0,
              clip=(None, None), gridsize=200, cumulative=False, common_norm=True,
              common_grid=False, log_scale=False, multiple="layer"):
    """The curves as seaborn defines them, computed with scipy's gaussian_kde.

    The cumulative curve is the distribution function from minus infinity.
    Returns {class: (x, y)} in the classes' order of first appearance.
    """
    base = 10.0 if log_scale is True else (log_scale or None)
    fit_x = x if base is None else _log(x, base)
    low = -np.inf if clip[0] is None else clip[0]
    high = np.inf if clip[1] is None else clip[1]
    if base is not None:
        low = -np.inf if low <= 0 else _log(low, base)
        high = _log(high, base) if np.isfinite(high) else high

    def fitted(values, w):
        kde = gaussian_kde(values, bw_method=bw_method, weights=w)
        kde.set_bandwidth(kde.factor * bw_adjust)
        return kde

    def grid_of(values, kde):
        bw = np.sqrt(kde.covariance.squeeze())
        return np.linspace(max(values.min() - bw * cut, low), min(values.max() + bw * cut, high),
                           gridsize)

    labels = [None] if hue is None else list(dict.fromkeys(hue.tolist()))
    common = common_grid or (hue is not None and multiple != "layer")
    shared = grid_of(fit_x, fitted(fit_x, weights)) if common else None
    total = len(x) if weights is None else weights.sum()
    curves = {}
    for label in labels:
        rows = slice(None) if label is None else hue == label
        w = None if weights is None else weights[rows]
        kde = fitted(fit_x[rows], w)
        grid = shared if common else grid_of(fit_x[rows], kde)
        if cumulative:
            y = np.array([kde.integrate_box_1d(-np.inf, g) for g in grid])
        else:
            y = kde(grid)
        if common_norm and hue is not None:
            y = y * ((rows.sum() if w is None else w.sum()) / total)
        curves[label] = (grid if base is None else base ** grid, y)
    if multiple == "fill":
        stack = sum(y for _, y in curves.values())
        curves = {k: (g, y / stack) for k, (g, y) in curves.items()}
    return curves


def seaborn_reference(x, hue=None, weights=None, *, bw_method="scott", bw_adjust=1.0, cut=3.0,
                      clip=(None, None), gridsize=200, cumulative=False, common_norm=True,
                      common_grid=False, log_scale=False, multiple="layer"):
    """The same curves from seaborn's own estimator (cumulative: from the grid's start).

    Its grid is given the weights, which seaborn's plot leaves out (its curves' grid is cut by
    the unweighted bandwidth; lumivex cuts it by the curve's own).
    """
    KDE = pytest.importorskip("seaborn._statistics").KDE
    base = 10.0 if log_scale is True else (log_scale or None)
    fit_x = x if base is None else _log(x, base)
    if base is not None:
        clip = tuple(None if c is None else (-np.inf if c <= 0 else _log(c, base)) for c in clip)
    estimator = KDE(bw_method=bw_method, bw_adjust=bw_adjust, cut=cut, clip=clip,
                    gridsize=gridsize, cumulative=cumulative)
    common = common_grid or (hue is not None and multiple != "layer")
    if common:
        estimator.define_support(fit_x, weights=weights)
    labels = [None] if hue is None else list(dict.fromkeys(hue.tolist()))
    total = len(x) if weights is None else weights.sum()
    curves = {}
    for label in labels:
        rows = slice(None) if label is None else hue == label
        w = None if weights is None else weights[rows]
        if not common:
            estimator.define_support(fit_x[rows], weights=w)
        y, grid = estimator(fit_x[rows], weights=w)
        if common_norm and hue is not None:
            y = y * ((rows.sum() if w is None else w.sum()) / total)
        curves[label] = (grid if base is None else base ** grid, y)
    return curves


# One row per combination of controls: (keywords of both, whether weights and classes are used).
CASES = {
    "defaults": dict(),
    "silverman": dict(bw_method="silverman"),
    "factor": dict(bw_method=0.4),
    "callable": dict(bw_method=_factor_of_callable),
    "bw_adjust": dict(bw_adjust=0.35),
    "cut 0": dict(cut=0.0),
    "cut 1.5 gridsize 57": dict(cut=1.5, gridsize=57),
    "clip both": dict(clip=(-1.0, 6.0)),
    "clip low only": dict(clip=(0.0, None)),
    "clip high inf": dict(clip=(-np.inf, 2.0), gridsize=2),
    "cumulative": dict(cumulative=True),
    "log": dict(log_scale=True),
    "log base 2 clipped": dict(log_scale=2, clip=(0.8, None), bw_adjust=2.0),
    "weights": dict(weights=True),
    "weights silverman cumulative": dict(weights=True, bw_method="silverman", cumulative=True),
    "hue": dict(hue=True),
    "hue no common norm": dict(hue=True, common_norm=False),
    "hue common grid": dict(hue=True, common_grid=True),
    "hue weights common grid": dict(hue=True, weights=True, common_grid=True),
    "hue weights callable log": dict(hue=True, weights=True, bw_method=_factor_of_callable,
                                     log_scale=True),
    "hue cumulative clip": dict(hue=True, cumulative=True, clip=(-2.0, 8.0)),
    "hue stack": dict(hue=True, multiple="stack"),
    "hue fill weights": dict(hue=True, weights=True, multiple="fill", bw_adjust=0.7),
}


def _arguments(case):
    keywords = dict(case)
    use_hue = keywords.pop("hue", False)
    use_weights = keywords.pop("weights", False)
    x = POSITIVE if keywords.get("log_scale") else SAMPLE
    return x, CLASSES if use_hue else None, WEIGHTS if use_weights else None, keywords


def _lumivex_curves(x, hue, weights, keywords):
    fig = lumivex.kde(x=x, hue=hue, weights=weights, **keywords)
    return {s.name_: np.asarray(s.data, dtype=float) for s in fig.series}


def _assert_close(curve, x_ref, y_ref, *, shift=False):
    assert curve.shape == (len(x_ref), 2)
    np.testing.assert_allclose(curve[:, 0], x_ref, rtol=1e-12, atol=1e-12)
    y = curve[:, 1] - (curve[0, 1] if shift else 0.0)
    error = np.max(np.abs(y - y_ref)) / np.max(np.abs(y_ref))
    assert error <= TOLERANCE


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_curves_match_scipy(case):
    x, hue, weights, keywords = _arguments(case)
    ours = _lumivex_curves(x, hue, weights, keywords)
    expected = reference(x, hue, weights, **keywords)
    assert list(ours) == [str(k) if k is not None else "density" for k in expected]
    if keywords.get("multiple") == "fill":
        # A share is as exact as the densities it divides: compare it times their total.
        total = reference(x, hue, weights, **dict(keywords, multiple="stack"))
        stack = sum(y for _, y in total.values())
        expected = {k: (g, y * stack) for k, (g, y) in expected.items()}
        ours = {k: np.column_stack([c[:, 0], c[:, 1] * stack]) for k, c in ours.items()}
    for (grid, y), curve in zip(expected.values(), ours.values()):
        _assert_close(curve, grid, y)


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_curves_match_seaborn(case):
    x, hue, weights, keywords = _arguments(case)
    if keywords.get("multiple") == "fill":
        pytest.skip("seaborn's KDE class computes no shares; its plot divides as reference() does")
    ours = _lumivex_curves(x, hue, weights, keywords)
    expected = seaborn_reference(x, hue, weights, **keywords)
    for (grid, y), curve in zip(expected.values(), ours.values()):
        # seaborn's cumulative curve starts at 0 at the grid's start.
        _assert_close(curve, grid, y, shift=keywords.get("cumulative", False))


class TestFigure:
    @pytest.fixture(scope="class")
    def stacked(self):
        return lumivex.kde(x=SAMPLE, hue=CLASSES, multiple="stack", gridsize=50)

    def test_stacked_series_share_one_grid_and_stack_top_down(self, stacked):
        options = stacked.to_dict()
        grids = {tuple(p[0] for p in s["data"]) for s in options["series"]}
        assert len(grids) == 1
        assert {(s["stack"], s["stackOrder"]) for s in options["series"]} == {
            ("classes", "seriesDesc")
        }
        assert options["legend"]["data"] == ["a", "b", "c"]

    def test_fill_gives_shares_that_sum_to_one(self):
        fig = lumivex.kde(x=SAMPLE, hue=CLASSES, multiple="fill", gridsize=40)
        total = sum(np.asarray(s.data)[:, 1] for s in fig.series)
        np.testing.assert_allclose(total, 1.0, rtol=1e-12)
        assert (fig.to_dict()["yAxis"]["name"], fig.to_dict()["yAxis"]["max"]) == (
            "proportion", 1.0)

    def test_log_scale_draws_a_log_axis_over_the_data(self):
        fig = lumivex.kde(x=POSITIVE, log_scale=2)
        axis = fig.to_dict()["xAxis"]
        assert (axis["type"], axis["logBase"]) == ("log", 2.0)
        assert axis["min"] > 0

    def test_default_labels_name_the_columns_and_give_way_to_the_callers(self):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame({"height": SAMPLE, "group": CLASSES})
        fig = lumivex.kde(frame, x="height", hue="group")
        options = fig.to_dict()
        assert options["xAxis"]["name"] == "height"
        assert [t["text"] for t in options["title"]] == ["group"]
        relabelled = fig.to_dict(xlabel="cm", legend_title=None)
        assert relabelled["xAxis"]["name"] == "cm"
        assert [t["text"] for t in relabelled["title"]] == ["group"]

    @pytest.mark.parametrize("palette, expected", [
        (["#111111", "#222222"], ["#111111", "#222222", "#111111"]),
        ({"a": "#aa0000", "b": "#00bb00", "c": "#0000cc"}, ["#aa0000", "#00bb00", "#0000cc"]),
    ])
    def test_palette(self, palette, expected):
        fig = lumivex.kde(x=SAMPLE, hue=CLASSES, palette=palette, gridsize=10)
        assert [s.color for s in fig.series] == expected

    def test_single_curve_colour_and_no_fill(self):
        fig = lumivex.kde(x=SAMPLE, color="#123456", fill=False, gridsize=10)
        assert (fig.series[0].color, fig.series[0].areaStyle) == ("#123456", None)

    def test_hue_order_chooses_and_orders_and_keeps_the_total(self):
        fig = lumivex.kde(x=SAMPLE, hue=CLASSES, hue_order=["c", "a"], gridsize=400)
        assert [s.name_ for s in fig.series] == ["c", "a"]
        points = np.asarray(fig.series[1].data)
        area = np.sum(np.diff(points[:, 0]) * (points[1:, 1] + points[:-1, 1]) / 2)
        assert area == pytest.approx(120 / 200, rel=1e-3)  # a's share of all rows

    def test_text_gives_the_category_share_chart(self):
        fig = lumivex.kde(x=["x", "y", "x", "z"], hue=["u", "u", "v", "v"],
                          weights=[1.0, 3.0, 1.0, 1.0])
        assert [s.data for s in fig.series] == [
            [["x", 1 / 6], ["y", 3 / 6], ["z", 0.0]],
            [["x", 1 / 6], ["y", 0.0], ["z", 1 / 6]],
        ]

    def test_cumulative_tends_to_the_class_share(self):
        fig = lumivex.kde(x=SAMPLE, hue=CLASSES, cumulative=True, cut=8.0)
        ends = [float(np.asarray(s.data)[-1, 1]) for s in fig.series]
        np.testing.assert_allclose(ends, [0.6, 0.3, 0.1], rtol=1e-9)

    def test_returns_the_figure_class(self):
        assert isinstance(lumivex.kde(x=[1.0, 2.0, 4.0]), Figure)


class TestData:
    """Frames, Series, arrays and lists give the same curves; missing rows go."""

    X = [1.0, 2.5, None, 4.0, 3.0, 7.0, 2.0]
    H = ["p", "q", "p", None, "q", "p", "q"]
    W = [1.0, 2.0, 1.0, 1.0, None, 0.5, 1.0]
    KEPT = [0, 1, 5, 6]

    @pytest.fixture(scope="class")
    def expected(self):
        x = np.array([self.X[i] for i in self.KEPT])
        h = np.array([self.H[i] for i in self.KEPT])
        w = np.array([self.W[i] for i in self.KEPT])
        return _lumivex_curves(x, h, w, {})

    def _frames():
        def pandas_frame(columns):
            return pytest.importorskip("pandas").DataFrame(columns)

        def pandas_nullable(columns):
            pd = pytest.importorskip("pandas")
            return pd.DataFrame({
                "x": pd.array(columns["x"], dtype="Float64"),
                "h": pd.Series(columns["h"], dtype="category"),
                "w": pd.array(columns["w"], dtype="Float64"),
            })

        def polars_frame(columns):
            return pytest.importorskip("polars").DataFrame(columns)

        def arrow_table(columns):
            return pytest.importorskip("pyarrow").table(columns)

        return [pandas_frame, pandas_nullable, polars_frame, arrow_table]

    @pytest.mark.parametrize("make", _frames(), ids=lambda f: f.__name__)
    def test_frames_by_column_name(self, make, expected):
        frame = make({"x": self.X, "h": self.H, "w": self.W})
        fig = lumivex.kde(frame, x="x", hue="h", weights="w")
        _assert_same(fig, expected)
        assert fig.labels == {"xlabel": "x", "legend_title": "h"}

    def _vectors():
        def lists(v):
            return v

        def numpy_arrays(v):
            return np.array([np.nan if e is None else e for e in v]) if isinstance(v[0], float) \
                else np.array(v, dtype=object)

        def masked(v):
            if isinstance(v[0], str):
                return np.array(v, dtype=object)
            return np.ma.masked_invalid(np.array([np.nan if e is None else e for e in v]))

        def pandas_series(v):
            return pytest.importorskip("pandas").Series(v)

        def polars_series(v):
            return pytest.importorskip("polars").Series(v)

        def arrow_arrays(v):
            return pytest.importorskip("pyarrow").array(v)

        return [lists, numpy_arrays, masked, pandas_series, polars_series, arrow_arrays]

    @pytest.mark.parametrize("make", _vectors(), ids=lambda f: f.__name__)
    def test_vectors(self, make, expected):
        _assert_same(lumivex.kde(x=make(self.X), hue=make(self.H), weights=make(self.W)),
                     expected)

    def test_series_name_names_the_axis(self):
        pd = pytest.importorskip("pandas")
        fig = lumivex.kde(x=pd.Series(SAMPLE, name="reaction_ms"))
        assert fig.labels == {"xlabel": "reaction_ms"}

    def test_pandas_na_and_categories_order_the_classes(self):
        pd = pytest.importorskip("pandas")
        hue = pd.Series(["q", "p", pd.NA, "q", "p", "p"], dtype="category").cat.reorder_categories(
            ["q", "p"])
        x = pd.array([1.0, 2.0, 3.0, pd.NA, 5.0, 2.5], dtype="Float64")
        with pytest.warns(NoCurveWarning, match="'q'"):  # q has one value left
            fig = lumivex.kde(x=x, hue=hue)
        assert [s.name_ for s in fig.series] == ["p"]

    def test_text_classes_in_order_of_appearance_numbers_sorted(self):
        assert [s.name_ for s in lumivex.kde(x=SAMPLE[:6], hue=list("zzyyxx")).series] == [
            "z", "y", "x"]
        assert [s.name_ for s in lumivex.kde(x=SAMPLE[:6], hue=[3, 3, 1, 1, 2, 2]).series] == [
            "1", "2", "3"]

    @pytest.mark.parametrize("library", ["pandas", "polars"])
    def test_integer_and_boolean_classes_keep_their_names(self, library):
        module = pytest.importorskip(library)
        frame = module.DataFrame({"x": SAMPLE[:8], "n": [3, 3, 3, 3, 1, 1, 1, 1],
                                  "b": [True, False] * 4})
        assert [s.name_ for s in lumivex.kde(frame, x="x", hue="n").series] == ["1", "3"]
        assert [s.name_ for s in lumivex.kde(frame, x="x", hue="b").series] == ["False", "True"]

    def test_frame_libraries_are_imported_only_for_their_objects(self):
        code = (
            "import sys, lumivex\n"
            "lumivex.kde(x=[1.0, 2.0, 4.0], hue=['a', 'a', 'a']).to_dict()\n"
            "import numpy as np\n"
            "lumivex.kde(x=np.arange(5.0))\n"
            "libraries = ('pandas', 'polars', 'pyarrow', 'narwhals')\n"
            "print(sorted(m for m in libraries if m in sys.modules))\n"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True)
        assert out.stdout.strip() == "[]"

    def test_a_frame_without_narwhals_says_what_to_install(self):
        pytest.importorskip("pandas")
        code = (
            "import sys\n"
            "sys.modules['narwhals'] = None\n"
            "import pandas, lumivex\n"
            "try:\n"
            "    lumivex.kde(pandas.DataFrame({'x': [1.0, 2.0]}), x='x')\n"
            "except ImportError as exc:\n"
            "    print(exc)\n"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True)
        assert out.stdout.strip() == (
            "data frames and Series need narwhals 2 or newer: pip install 'lumivex[frames]'")


def _assert_same(fig, expected):
    ours = {s.name_: np.asarray(s.data, dtype=float) for s in fig.series}
    assert list(ours) == list(expected)
    for name, curve in expected.items():
        np.testing.assert_allclose(ours[name], curve, rtol=1e-12, atol=1e-15)


BAD = [
    (dict(x="height"), TypeError, "`x` is the str 'height', which names a column, but no `data`"),
    (dict(data={"a": [1.0, 2.0]}, x="b"), ValueError,
     "`x` names no column of `data`: 'b'; its columns are: 'a'"),
    (dict(x=[1.0, 2.0], weights=[1.0, -2.0]), ValueError,
     "`weights` must be non-negative, got -2.0 at position 1"),
    (dict(x=[1.0, 2.0], weights=[1.0, np.inf]), ValueError,
     "`weights` must not contain infinite values, found one at position 1"),
    (dict(x=[1.0, 2.0], weights=[0.0, 0.0]), ValueError, "`weights` are all zero"),
    (dict(x=[1.0, 2.0], weights=[1.0]), ValueError, "`weights` has 1 entries but `x` has 2"),
    (dict(x=[1.0, 2.0], bw_adjust=0), ValueError,
     "`bw_adjust` must be a finite positive number, got 0.0"),
    (dict(x=[1.0, 2.0], bw_method="scot"), ValueError, "`bw_method` must be 'scott', 'silverman'"),
    (dict(x=[1.0, 2.0], bw_method=-1.0), ValueError, "`bw_method` must be a finite positive"),
    (dict(x=[1.0, 2.0], bw_method=lambda kde: -1.0), ValueError,
     "`bw_method` must return a positive number, got -1.0"),
    (dict(x=[1.0, 2.0], bw_method=lambda kde: "wide"), ValueError,
     "`bw_method` must return a positive number, got 'wide'"),
    (dict(x=[1.0, 2.0], cut=-1), ValueError, "`cut` must be a finite non-negative number"),
    (dict(x=[1.0, 2.0], clip=(3.0, 3.0)), ValueError,
     "`clip` must have low < high, got (3.0, 3.0)"),
    (dict(x=[1.0, 2.0], clip=(None, "a")), TypeError, "`clip` must hold two numbers or None"),
    (dict(x=[1.0, 2.0], clip=(10.0, 20.0)), ValueError, "`clip` (10.0, 20.0) leaves no room"),
    (dict(x=[1.0, 2.0], gridsize=1), ValueError, "`gridsize` must be at least 2, got 1"),
    (dict(x=[1.0, 2.0], gridsize=2.5), TypeError, "`gridsize` must be an int, got float"),
    (dict(x=[-1.0, 0.0, 2.0], log_scale=True), ValueError,
     "`log_scale` needs positive data, but `x` has 2 values <= 0"),
    (dict(x=[1.0, 2.0], log_scale=1), ValueError, "`log_scale` must be a base above 1"),
    (dict(x=[1.0, 2.0], multiple="dodge"), ValueError,
     "`multiple` must be one of 'layer', 'stack', 'fill', got 'dodge'"),
    (dict(x=[1.0, 2.0], cumulative="yes"), TypeError, "`cumulative` must be True or False"),
    (dict(x=[1.0, 2.0], hue=np.array(["2020-01-01", "NaT"], "datetime64[D]")), TypeError,
     "`hue` must hold str or numbers, got dtype datetime64[D]"),  # kdeplot's label takes them
    (dict(x=[1.0, 2.0], hue=np.array([b"a", b"b"])), TypeError,
     "`hue` must hold str or numbers, got dtype |S1"),
    (dict(x=[1.0, 2.0], hue_order=["a"]), ValueError, "`hue_order` orders the classes of `hue`"),
    (dict(x=[1.0, 2.0], hue=["a", "a"], hue_order=["z"]), ValueError,
     "`hue_order` names none of the classes of `hue` ('a')"),
    (dict(x=[1.0, 2.0], hue=["a", "a"], color="red"), ValueError,
     "`color` colours the single curve; with `hue`, use `palette`"),
    (dict(x=[1.0, 2.0], hue=["a", "a"], palette={"b": "red"}), ValueError,
     "`palette` has no colour for the classes 'a'"),
    (dict(x=[1.0, 2.0], palette="deep"), TypeError, "`palette` must be a non-empty list"),
    # Colours are refused at the call, naming the argument, not when the figure is saved.
    (dict(x=[1.0, 2.0], hue=["a", "b"], palette=["red", "<b>"]), ValueError,
     "each colour of `palette` must be a CSS colour"),
    (dict(x=[1.0, 2.0], hue=["a", "b"], palette={"a": "red", "b": "url(x)"}), ValueError,
     "`palette`'s colour for 'b' must be a CSS colour"),
    (dict(x=[1.0, 2.0], color="red;x"), ValueError, "`color` must be a CSS colour"),
    (dict(x=[1.0, 1.0]), NoCurveError, "`x` needs at least two distinct values"),
    (dict(x=[1.0, 1.0, 2.0, 2.0], hue=["a", "a", "b", "b"]), NoCurveError,
     "no class of `hue` gets a curve: each has a single distinct value or zero weight ('a', 'b')"),
    (dict(x=[1.0, np.inf]), ValueError, "`x` must not contain infinite values, found one at"),
    # Distinct values whose variance float64 cannot hold: not "a single distinct value".
    (dict(x=[-1e308, 0.0, 1e308]), ValueError,
     "`x` spans -1e+308 to 1e+308: too wide for its variance to be computed in float64"),
    (dict(x=[1.0, 2.0, -1e200, 1e200], hue=["a", "a", "b", "b"]), ValueError,
     "class 'b' of `hue` spans -1e+200 to 1e+200: too wide"),
    (dict(x=[0.0, 1e-160, 2e-160]), ValueError, "`x` spans 0.0 to 2e-160: too narrow"),
    (dict(x=["a", "b"], log_scale=True), ValueError, "`log_scale` needs numeric `x`, got text"),
    (dict(x=[1.0, 2.0], threads=0), ValueError, "`threads` must be at least 1, got 0"),
    (dict(data=[1.0, 2.0], x="a"), TypeError, "`data` must be a data frame"),
    (dict(x=[None, float("nan")]), ValueError, "`x` has no observations left after dropping"),
]


@pytest.mark.parametrize("keywords, error, message", BAD, ids=[m[:40] for _, _, m in BAD])
def test_bad_input_names_the_parameter(keywords, error, message):
    with pytest.raises(error) as caught:
        lumivex.kde(**keywords)
    assert str(caught.value).startswith(message)


class TestGridBeyondMemory:
    """A grid too large to hold is an error naming `gridsize`, not numpy's."""

    @pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                        reason="the sanitizer's allocator aborts on a request it cannot serve")
    def test_more_than_can_be_allocated(self):
        # 800 TB: beyond the address space, whatever the system's overcommit policy.
        with pytest.raises(MemoryError, match=r"^the estimate on 10{14} grid points needs "
                           r"7\.45e\+05 GiB for its moments.* choose a smaller `gridsize`$"):
            lumivex.kde(x=[1.0, 2.0, 4.0], gridsize=10 ** 14)

    def test_more_than_the_kernel_takes(self):
        with pytest.raises(ValueError, match=r"^a grid of 10{15} points needs more moments than "
                           r"the kernel takes \(2\*\*40 a class, 2\*\*48 in all\); choose a "
                           "smaller `gridsize`$"):
            lumivex.kde(x=[1.0, 2.0, 4.0], gridsize=10 ** 15)


class TestWarnings:
    def test_classes_without_a_curve_are_listed_once(self):
        x = np.r_[SAMPLE[:20], 5.0, 5.0, 7.0, 3.0]
        hue = ["a"] * 20 + ["one", "one", "single", "weightless"]
        weights = np.r_[np.ones(23), 0.0]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig = lumivex.kde(x=x, hue=hue, weights=weights)
        assert [s.name_ for s in fig.series] == ["a"]
        assert [type(w.message) for w in caught] == [NoCurveWarning]
        assert caught[0].message.classes == ["one", "single", "weightless"]
        assert str(caught[0].message) == (
            "3 of 4 classes of `hue` get no curve (a single distinct value or zero weight): "
            "'one', 'single', 'weightless'")
        assert caught[0].filename == __file__

    def test_hue_order_naming_absent_classes_warns(self):
        with pytest.warns(UserWarning,
                          match=r"names classes that `hue` does not have: 'zz'") as caught:
            fig = lumivex.kde(x=SAMPLE, hue=CLASSES, hue_order=["b", "zz"])
        assert [s.name_ for s in fig.series] == ["b"]
        assert caught[0].filename == __file__

    @pytest.mark.parametrize("x, warned", [
        (["1", "2.5", "2.5", "1e3"], True),
        (["1", "two", "3"], False),
    ])
    def test_numbers_stored_as_text_warn_once(self, x, warned):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig = lumivex.kde(x=x)
        texts = [str(w.message) for w in caught if "written as text" in str(w.message)]
        assert len(texts) == int(warned)
        if warned:
            assert "astype(float)" in texts[0]
            assert [w.filename for w in caught] == [__file__]
        assert fig.to_dict()["xAxis"]["type"] == "category"
