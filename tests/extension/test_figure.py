"""kdeplot end to end with the package's own modules: what the figure shows."""
import warnings

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries

pytestmark = pytest.mark.native


def area(series):
    points = np.asarray(series.data, dtype=float)
    x, density = points[:, 0], points[:, 1]
    return float(np.sum((density[1:] + density[:-1]) * np.diff(x)) / 2)


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(7)
    x = np.concatenate([rng.normal(0, 1, 300), rng.normal(5, 0.5, 100), rng.normal(-4, 2, 200)])
    labels = np.repeat([2, 0, 1], [300, 100, 200])
    order = rng.permutation(len(x))
    return x[order], labels[order]


class TestSingleCurve:
    def test_density_figure(self, dp):
        x = np.random.default_rng(1).normal(size=500)
        fig = dp.kdeplot(x, color="#ff0000")
        assert isinstance(fig, Figure)
        (series,) = fig.series
        assert isinstance(series, LineSeries) and series.name_ == "density"
        assert series.color == "#ff0000" and series.areaStyle == {}
        bw = 3 * np.sqrt(gaussian_kde(np.sort(x)).covariance.squeeze())
        assert series.xlim == pytest.approx((x.min() - bw, x.max() + bw), rel=1e-12)
        assert area(series) == pytest.approx(1.0, abs=1e-3)
        axis = fig.to_dict()["xAxis"]
        assert (axis["min"], axis["max"]) == pytest.approx(series.xlim)

    def test_lists_and_unsorted_input(self, dp):
        values = [3.0, 1.0, 2.0, 2.5, 0.5]
        by_list = dp.kdeplot(values).series[0].data
        np.testing.assert_array_equal(
            by_list, dp.kdeplot(np.array(sorted(values))).series[0].data)

    def test_input_errors_name_the_argument(self, dp):
        with pytest.raises((TypeError, ValueError), match="`x`"):
            dp.kdeplot(None)
        with pytest.raises(ValueError, match="`label`"):
            dp.kdeplot([1.0, 2.0, 3.0], label=[1, 2])


class TestClassCurves:
    @pytest.mark.parametrize("common_norm", [True, False])
    def test_curves_integrate_to_the_shares(self, dp, samples, common_norm):
        x, labels = samples
        fig = dp.kdeplot(x, label=labels, common_norm=common_norm)
        names = [s.name_ for s in fig.series]
        assert names == ["0", "1", "2"]
        shares = [100 / 600, 200 / 600, 300 / 600] if common_norm else [1.0, 1.0, 1.0]
        assert [area(s) for s in fig.series] == pytest.approx(shares, abs=2e-3)

    def test_limits_cover_the_curves_and_grow(self, dp, samples):
        x, labels = samples
        fig = dp.kdeplot(x, label=labels)
        low, high = np.inf, -np.inf
        for series in fig.series:
            xs = [point[0] for point in series.data]
            low, high = min(low, xs[0]), max(high, xs[-1])
            assert series.xlim[0] <= xs[0] and xs[-1] <= series.xlim[1]
            assert series.areaStyle == {"opacity": 0.8}
        last = fig.series[-1].xlim
        assert last[0] <= low and high <= last[1]
        axis = fig.to_dict()["xAxis"]
        assert (axis["min"], axis["max"]) == pytest.approx(last)

    def test_each_curve_is_its_class_alone(self, dp, samples):
        x, labels = samples
        fig = dp.kdeplot(x, label=labels, common_norm=False)
        subset = np.sort(x[labels == 1])
        points = np.asarray(fig.series[1].data)
        expected = gaussian_kde(subset).evaluate(points[:, 0])
        assert np.max(np.abs(points[:, 1] - expected)) <= 1e-6 * expected.max()

    @pytest.mark.parametrize("labels, names", [
        (["b", "a", "b", "a", "c", "c"], ["a", "b", "c"]),
        ([10, 2, 10, 2, 2, 10], ["2", "10"]),
        ([True, False, True, False, True, False], ["False", "True"]),
    ])
    def test_names_are_str_in_unique_order(self, dp, labels, names):
        fig = dp.kdeplot([0.1, 1.2, 2.0, 3.5, 4.1, 5.3], label=labels, color="red")
        assert [s.name_ for s in fig.series] == names
        assert all(type(s.name_) is str and s.color is None for s in fig.series)

    def test_single_observation_class_warns(self, dp):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig = dp.kdeplot([0.1, 1.2, 2.0, 3.5, 9.0], label=["a", "a", "a", "a", "lone"],
                             fill_area=False)
        assert any("single" in str(w.message) for w in caught)
        lone = fig.series[1]
        assert lone.name_ == "lone" and lone.data.shape == (0, 2) and lone.areaStyle is None
        assert fig.series[0].data.shape == (200, 2)


class TestTextData:
    def test_without_labels(self, dp):
        fig = dp.kdeplot(["b", "a", "b", "c"])
        (series,) = fig.series
        assert series.data == [["a", 0.25], ["b", 0.5], ["c", 0.25]]
        assert series.xlim == (-np.inf, np.inf)
        options = fig.to_dict()
        assert options["xAxis"]["type"] == "category"
        assert options["xAxis"]["data"] == ["a", "b", "c"]
        assert "Infinity" not in fig.to_json() and "NaN" not in fig.to_json()

    def test_with_labels(self, dp):
        fig = dp.kdeplot(["b", "a", "b", "c"], label=[1, 1, 2, 2])
        assert [s.name_ for s in fig.series] == ["1", "2"]
        assert fig.series[0].data == [["a", 0.25], ["b", 0.25]]
        assert fig.series[1].data == [["b", 0.25], ["c", 0.25]]
        assert all(s.xlim == (-np.inf, np.inf) for s in fig.series)
        assert fig.to_dict()["xAxis"]["data"] == ["a", "b", "c"]
