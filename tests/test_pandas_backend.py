"""pandas' plotting backend "lumivex": pandas' kde methods return lumivex figures."""

import importlib.metadata

import numpy as np
import pytest

import lumivex
from lumivex.plot.result import Figure

pytestmark = pytest.mark.layer

pd = pytest.importorskip("pandas")

MODULE = "lumivex._pandas_backend"


def _registered():
    """Whether the installed distribution's entry point is visible (not in a bare source tree)."""
    points = importlib.metadata.entry_points()
    group = (points.select(group="pandas_plotting_backends") if hasattr(points, "select")
             else points.get("pandas_plotting_backends", ()))
    return any(p.name == "lumivex" and p.value == MODULE for p in group)


BACKENDS = [
    pytest.param("lumivex", marks=pytest.mark.skipif(
        not _registered(), reason="lumivex is not installed here: its entry point is not visible "
                                  "(the wheel stages test it)")),
    pytest.param(MODULE, id="module name"),
]


@pytest.fixture(params=BACKENDS)
def backend(request):
    with pd.option_context("plotting.backend", request.param):
        yield request.param


RNG = np.random.default_rng(5)
FRAME = pd.DataFrame({
    "height": RNG.normal(170, 8, 300),
    "weight": pd.array(np.r_[RNG.normal(70, 9, 299), np.nan], dtype="Float64"),
    "team": RNG.choice(["a", "b"], 300),
})


class TestThroughPandas:
    def test_series_kde_takes_pandas_keywords(self, backend):
        fig = FRAME["height"].plot.kde(bw_method=0.3, ind=60, title="t", color="#123456")
        expected = lumivex.kde(x=FRAME["height"].to_numpy(), bw_method=0.3, gridsize=60)
        assert isinstance(fig, Figure)
        np.testing.assert_array_equal(np.asarray(fig.series[0].data), expected.series[0].data)
        assert fig.series[0].color == "#123456"
        assert fig.labels == {"xlabel": "height", "title": "t"}

    @pytest.mark.parametrize("call", [
        lambda frame: frame.plot.density(),
        lambda frame: frame.plot(kind="kde"),
        lambda frame: frame.plot.kde(),
    ], ids=["plot.density", "plot(kind=kde)", "plot.kde"])
    def test_frame_gives_one_curve_per_numeric_column(self, backend, call):
        fig = call(FRAME)
        assert [s.name_ for s in fig.series] == ["height", "weight"]
        for series, column in zip(fig.series, ["height", "weight"]):
            values = FRAME[column].dropna().to_numpy(dtype=float)
            expected = lumivex.kde(x=values).series[0].data
            np.testing.assert_allclose(np.asarray(series.data), expected, rtol=1e-12)

    def test_weights_as_pandas_3_passes_them(self, backend):
        weights = np.linspace(1.0, 2.0, len(FRAME))
        fig = FRAME["height"].plot.kde(weights=weights)
        expected = lumivex.kde(x=FRAME["height"].to_numpy(), weights=weights)
        np.testing.assert_array_equal(np.asarray(fig.series[0].data), expected.series[0].data)
        both = FRAME.plot.kde(weights=weights)
        for series, column in zip(both.series, ["height", "weight"]):
            alone = lumivex.kde(x=FRAME[column].to_numpy(dtype=float), weights=weights)
            np.testing.assert_allclose(np.asarray(series.data), alone.series[0].data,
                                       rtol=1e-12)

    def test_frame_colours_by_column_and_columns_by_y(self, backend):
        fig = FRAME.plot.kde(y=["weight"], color={"weight": "#aa0000"})
        assert [(s.name_, s.color) for s in fig.series] == [("weight", "#aa0000")]

    @pytest.mark.parametrize("call, error, message", [
        (lambda: FRAME.plot.hist(), ValueError,
         "the lumivex plotting backend draws kind 'kde' (or 'density') only, got 'hist'"),
        (lambda: FRAME["height"].plot(), ValueError,
         "the lumivex plotting backend draws kind 'kde' (or 'density') only, got 'line'"),
        (lambda: FRAME.plot.kde(figsize=(3, 4)), TypeError,
         "the lumivex plotting backend does not take 'figsize'; its keywords are: x, y, "
         "bw_method, ind, weights, color, title, xlabel, ylabel"),
        (lambda: FRAME["height"].plot.kde(ind=np.linspace(0, 1, 5)), TypeError,
         "`ind` must be an int"),
        (lambda: FRAME[["team"]].plot.kde(), ValueError,
         "a density needs numbers; the frame has no numeric column"),
        (lambda: FRAME["height"].plot.kde(bw_method=-1.0), ValueError,
         "`bw_method` must be a finite positive number"),
    ])
    def test_errors_are_one_line(self, backend, call, error, message):
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value).startswith(message)
        assert "\n" not in str(caught.value)
