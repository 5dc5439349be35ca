import json
import math

import numpy as np
import pytest

from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries
from lumivex.utils import DEFAULT_PALETTE, calculate_density_curve

pytestmark = pytest.mark.layer

INF = math.inf


def line(name="s", data=((0.0, 0.5), (1.0, 0.5)), **options):
    """A series of these points: an array as it is, else lists."""
    if not isinstance(data, np.ndarray):
        data = [list(p) for p in data]
    return LineSeries(data=data, name_=name, **options)


def bounds(x_axis):
    """The x axis' kind and the bounds or categories it was given."""
    keys = ("type", "min", "max", "data")
    return {k: x_axis[k] for k in keys if k in x_axis}


def strict_loads(text):
    """json.loads that fails on the NaN and Infinity extensions."""
    def reject(token):
        raise AssertionError(f"non-standard JSON token {token}")
    return json.loads(text, parse_constant=reject)


class TestAdd:
    def test_one_series(self):
        fig = Figure()
        series = line()
        fig.add(series)
        assert fig.series == (series,)

    @pytest.mark.parametrize("container", [list, tuple])
    def test_many_in_order(self, container):
        first, second, third = line("a"), line("b"), line("c")
        fig = Figure()
        fig.add(container([first, second]))
        fig.add(third)
        assert fig.series == (first, second, third)
        assert len(fig) == 3

    def test_empty_list(self):
        fig = Figure()
        fig.add([])
        assert fig.series == ()

    def test_returns_the_figure(self):
        fig = Figure()
        assert fig.add([line()]) is fig

    def test_series_is_a_snapshot(self):
        fig = Figure().add(line("a"))
        snapshot = fig.series
        fig.add(line("b"))
        assert len(snapshot) == 1 and len(fig.series) == 2
        with pytest.raises(AttributeError):
            fig.series = ()

    def test_the_given_list_is_not_kept(self):
        given = [line("a")]
        fig = Figure().add(given)
        given.append(line("b"))
        assert len(fig.series) == 1

    @pytest.mark.parametrize(
        "bad, pattern",
        [
            (None, r"`series` must be a LineSeries or a list of them, got "
                   r"NoneType"),
            ({"type": "line"}, r"`series` .* got dict"),
            (iter([]), r"`series` .* got list_iterator"),
            ([line(), "b"], r"`series\[1\]` must be a LineSeries, got str"),
            ((line(), {}), r"`series\[1\]` .* got dict"),
        ],
    )
    def test_rejects_what_is_not_a_series(self, bad, pattern):
        fig = Figure().add(line("kept"))
        with pytest.raises(TypeError, match=pattern):
            fig.add(bad)
        assert [s.name_ for s in fig.series] == ["kept"]

    @pytest.mark.parametrize(
        "values, text",
        [
            ([(0.0, 0.5)], [("a", 1.0)]),
            (np.array([[0.0, 0.5]]), np.array([["a", "1.0"]])),
            (np.array([[0, 1]]), np.array([["a", 1.0]], dtype=object)),
        ],
        ids=["lists", "float and str arrays", "int and object arrays"],
    )
    def test_rejects_mixing_axis_kinds(self, values, text):
        fig = Figure().add(line("v", data=values))
        with pytest.raises(ValueError, match="`series` mixes category and"):
            fig.add(line("c", data=text))
        assert len(fig.series) == 1
        assert Figure().add(line("c", data=text)).to_dict()["xAxis"][
            "type"] == "category"


class TestValueAxis:
    @pytest.mark.parametrize(
        "limits, expected",
        [
            ([(0.0, 1.0)], {"min": 0.0, "max": 1.0}),
            ([(0.0, 1.0), (-2.0, 0.5), (0.5, 3.0)], {"min": -2.0, "max": 3.0}),
            ([(-INF, 2.0), (1.0, INF)], {"min": 1.0, "max": 2.0}),
            ([(-INF, INF)], {}),
            ([None], {}),
            ([None, (4.0, 5.0)], {"min": 4.0, "max": 5.0}),
            ([], {}),
        ],
    )
    def test_bounds_are_the_union_of_finite_limits(self, limits, expected):
        fig = Figure().add([line(f"s{i}", xlim=xl)
                            for i, xl in enumerate(limits)])
        assert bounds(fig.to_dict()["xAxis"]) == dict(
            {"type": "value"}, **expected
        )

    def test_bounds_are_python_floats(self):
        fig = Figure().add(line(xlim=(np.float64(-1.5), np.int64(2))))
        x_axis = fig.to_dict()["xAxis"]
        assert type(x_axis["min"]) is float and type(x_axis["max"]) is float


class TestCategoryAxis:
    def test_categories_of_all_series_sorted(self):
        fig = Figure().add([
            line("one", data=[("b", 0.5), ("c", 0.5)], xlim=(-INF, INF)),
            line("two", data=[("a", 0.2), ("c", 0.8)], xlim=(-INF, INF)),
        ])
        options = fig.to_dict()
        assert bounds(options["xAxis"]) == {"type": "category",
                                            "data": ["a", "b", "c"]}
        # A class drops to zero on the categories it has no observation in.
        assert [s["data"] for s in options["series"]] == [
            [["a", 0.0], ["b", 0.5], ["c", 0.5]],
            [["a", 0.2], ["b", 0.0], ["c", 0.8]],
        ]

    def test_a_series_without_points_does_not_decide(self):
        fig = Figure().add([line("empty", data=[]),
                            line("text", data=[("q", 1.0)])])
        assert fig.to_dict()["xAxis"]["type"] == "category"


class TestChartOptions:
    def test_whole_chart(self):
        first = line("a", color="#ff0000", xlim=(0.0, 1.0))
        second = line("b", areaStyle={"opacity": 0.8}, xlim=(0.5, 2.0))
        options = Figure().add([first, second]).to_dict()
        assert options["series"] == [
            dict(first.to_dict(), color="#ff0000"),
            dict(second.to_dict(), color=DEFAULT_PALETTE[1]),
        ]
        assert bounds(options["xAxis"]) == {"type": "value", "min": 0.0,
                                            "max": 2.0}
        assert options["yAxis"]["name"] == "density"
        assert options["legend"]["data"] == ["a", "b"]
        assert options["tooltip"]["trigger"] == "axis"
        assert set(options["toolbox"]["feature"]) == {
            "dataZoom", "restore", "saveAsImage"}
        assert options["color"] == list(DEFAULT_PALETTE)
        assert options["title"] == []

    def test_empty_figure(self):
        options = Figure().to_dict()
        assert options["series"] == [] and options["legend"]["data"] == []
        assert bounds(options["xAxis"]) == {"type": "value"}

    @pytest.mark.parametrize("form", [list, np.array])
    def test_options_are_fresh_each_time(self, form):
        fig = Figure().add(line(data=form([[0.0, 0.5], [1.0, 0.5]])))
        options = fig.to_dict()
        options["color"].append("#000000")
        options["series"][0]["data"][0][1] = 9.0
        options["series"][0]["data"].pop()
        assert fig.to_dict()["color"] == list(DEFAULT_PALETTE)
        assert fig.to_dict()["series"][0]["data"] == [[0.0, 0.5], [1.0, 0.5]]


class TestToJson:
    def test_round_trips_the_options(self):
        fig = Figure().add([line("a", xlim=(0.0, 1.0)),
                            line("b", data=[])])
        assert strict_loads(fig.to_json()) == fig.to_dict()

    def test_numpy_values_are_converted(self):
        data = np.array([[0.0, 0.25], [1.0, 0.75]])
        points = [[np.float32(0.5), np.int64(2)], [np.float64(1.5), 3]]
        fig = Figure().add([
            line("array", data=data, xlim=(np.float64(0), np.float64(1))),
            LineSeries(data=points, name_="scalars", smooth=np.bool_(True)),
        ])
        parsed = strict_loads(fig.to_json())
        assert parsed["series"][0]["data"] == [[0.0, 0.25], [1.0, 0.75]]
        assert parsed["series"][1]["data"] == [[0.5, 2], [1.5, 3]]
        assert bounds(parsed["xAxis"]) == {"type": "value", "min": 0.0,
                                           "max": 1.0}

    @pytest.mark.parametrize("form", [list, np.array])
    @pytest.mark.parametrize(
        "value", [math.nan, INF, -INF, np.float64("nan"), np.float32("inf")]
    )
    def test_non_finite_numbers_become_null(self, value, form):
        fig = Figure().add(line(data=form([(0.0, value), (1.0, 0.5)])))
        text = fig.to_json()
        assert "NaN" not in text and "Infinity" not in text
        assert strict_loads(text)["series"][0]["data"][0] == [0.0, None]

    def test_category_figure_has_no_infinities(self):
        curve, range_ = calculate_density_curve(["a", "b", "b"], "category")
        fig = Figure().add(line("text", data=curve, xlim=range_))
        parsed = strict_loads(fig.to_json())
        assert bounds(parsed["xAxis"]) == {"type": "category",
                                           "data": ["a", "b"]}

    def test_indent(self):
        fig = Figure().add(line())
        assert "\n  " in fig.to_json(indent=2)
        assert "\n" not in fig.to_json()

    def test_unserialisable_value_is_an_error(self):
        fig = Figure().add(line(data=[(object(), 1.0)]))
        with pytest.raises(TypeError, match="object"):
            fig.to_json()


class TestWithDensityCurves:
    def test_axis_spans_every_class_curve(self):
        rng = np.random.default_rng(5)
        classes = [rng.normal(0, 1, 80), rng.normal(6, 2, 40)]
        series, low, high = [], INF, -INF
        for i, subset in enumerate(classes):
            curve, (start, end) = calculate_density_curve(subset, "value")
            low, high = min(low, start), max(high, end)
            series.append(line(f"c{i}", data=curve, xlim=(low, high)))
        x_axis = Figure().add(series).to_dict()["xAxis"]
        for s in series:
            xs = [x for x, _ in s.data]
            assert x_axis["min"] <= min(xs) and max(xs) <= x_axis["max"]
        assert (x_axis["min"], x_axis["max"]) == (low, high)


class TestRepr:
    def test_lists_series_names(self):
        fig = Figure().add([line("a"), line("b")])
        assert repr(fig) == "Figure(series=['a', 'b'])"


class TestFigureOptions:
    """A figure's own labels and axis scales, which lumivex.kde gives its figures."""

    def test_a_plain_figure_adds_nothing(self):
        options = Figure().add(line("a")).to_dict()
        assert options["xAxis"]["type"] == "value" and "max" not in options["yAxis"]
        assert options["title"] == [] and "name" not in options["xAxis"]

    def test_own_labels_are_used_where_the_caller_gives_none(self):
        fig = Figure(title="own", xlabel="cm").add(line("a"))
        assert [t["text"] for t in fig.to_dict()["title"]] == ["own"]
        given = fig.to_dict(title="given", xlabel=None)
        assert ([t["text"] for t in given["title"]], given["xAxis"]["name"]) == (["given"], "cm")
        assert "<title>own</title>" in fig.to_html()

    def test_log_x_axis_and_y_max(self):
        options = Figure(x_log_base=2, y_max=1).add(line("a", ((1.0, 0.5), (4.0, 0.5)),
                                                         xlim=(1.0, 4.0))).to_dict()
        assert bounds(options["xAxis"]) == {"type": "log", "min": 1.0, "max": 4.0}
        assert (options["xAxis"]["logBase"], options["yAxis"]["max"]) == (2.0, 1.0)

    @pytest.mark.parametrize("options, error, message", [
        (dict(x_log_base=1), ValueError, "`x_log_base` must be a number above 1, got 1"),
        (dict(x_log_base=True), ValueError, "`x_log_base` must be a number above 1"),
        (dict(y_max=math.nan), ValueError, "`y_max` must be a finite number, got nan"),
        (dict(title=3), TypeError, "`title` must be a str or None, got int"),
    ])
    def test_bad_options(self, options, error, message):
        with pytest.raises(error, match=f"^{message.replace('(', '[(]')}"):
            Figure(**options)

class TestSaveFailures:
    """A save that fails keeps the old file; a save that works keeps what it was set up as."""

    OLD = b"the old page, 1 MB in real life\n"

    @pytest.fixture
    def old(self, tmp_path):
        target = tmp_path / "chart.html"
        target.write_bytes(self.OLD)
        return target

    def listing(self, folder):
        return sorted(p.name for p in folder.iterdir())

    @pytest.mark.parametrize("suffix", [".html", ".json"])
    def test_content_that_cannot_be_made_leaves_the_old_file(self, old, suffix):
        target = old.with_suffix(suffix)
        old.rename(target)
        with pytest.raises(ValueError, match="`title` holds a lone surrogate"):
            Figure().add(line()).save(target, title="\udcff")
        assert target.read_bytes() == self.OLD
        assert self.listing(target.parent) == [target.name]

    @pytest.mark.parametrize("suffix", [".html", ".json"])
    def test_a_class_named_from_undecodable_bytes_is_saved(self, tmp_path, suffix):
        target = Figure().add(line("\udcff")).save(tmp_path / ("chart" + suffix))
        text = target.read_text(encoding="utf-8")
        assert "\\udcff" in text and "\udcff" not in text

    def test_a_write_failing_part_way_leaves_the_old_file(self, old, monkeypatch):
        def partial(path, data):
            with open(path, "wb") as handle:
                handle.write(data[:100])
            raise OSError(28, "No space left on device")

        monkeypatch.setattr("pathlib.Path.write_bytes", partial)
        with pytest.raises(OSError, match="No space left"):
            Figure().add(line()).save(old)
        assert old.read_bytes() == self.OLD
        assert self.listing(old.parent) == [old.name]

    def test_the_permissions_are_kept(self, old):
        old.chmod(0o600)
        Figure().add(line()).save(old)
        assert old.read_bytes().startswith(b"<!DOCTYPE html>")
        assert old.stat().st_mode & 0o777 == 0o600

    def test_a_link_stays_a_link_to_the_file_written(self, old, tmp_path):
        link = tmp_path / "link.html"
        link.symlink_to(old)
        assert Figure().add(line()).save(link) == link
        assert link.is_symlink() and old.read_bytes().startswith(b"<!DOCTYPE html>")
        assert self.listing(tmp_path) == ["chart.html", "link.html"]

    @pytest.mark.parametrize("kind", ["fifo", "directory"])
    def test_what_is_not_a_regular_file_is_refused(self, tmp_path, kind):
        # In a child with a time limit: opening a FIFO to write waits for a reader.
        script = (
            "import os, sys\n"
            "from lumivex.plot.result import Figure\n"
            "from lumivex.plot.series import LineSeries\n"
            f"target = {str(tmp_path / 'out.json')!r}\n"
            f"os.mkfifo(target) if {kind!r} == 'fifo' else os.mkdir(target)\n"
            "try:\n"
            "    Figure().add(LineSeries(data=[[0.0, 1.0]], name_='a')).save(target)\n"
            "except OSError as exc:\n"
            "    print(exc)\n"
        )
        import subprocess
        import sys

        try:
            done = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                  text=True, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the save waited on the FIFO")
        expected = "a FIFO" if kind == "fifo" else "a directory"
        assert f"out.json is {expected}, not a regular file" in done.stdout, done.stderr
        assert self.listing(tmp_path) == ["out.json"]
