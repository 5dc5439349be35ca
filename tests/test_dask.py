"""Estimates from Dask collections, with both passes as Dask tasks: the in-memory curves on the
threaded scheduler and on a real distributed cluster of worker processes, through a worker's
death, and clear errors."""
import dataclasses
import json
import logging
import os
import signal
import threading
import time

import numpy as np
import pytest

from support.streams import (
    CASES,
    KDE_CASE,
    KDE_OPTIONS,
    assert_same_curves,
    assert_same_figure,
    in_memory,
    parts,
    slow_frame,
    whole_table,
    write_parquet,
)

pytestmark = pytest.mark.layer

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
da = pytest.importorskip("dask.array")
pd = pytest.importorskip("pandas")

import lumivex  # noqa: E402
from lumivex import _dask, _stream, cli  # noqa: E402
from lumivex._stream import Fields, Settings  # noqa: E402


@pytest.fixture(scope="module")
def client():
    """Two worker processes on localhost with a memory limit each, for this module's tests."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="1GiB", host="127.0.0.1",
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


def frame(case, load=pd.DataFrame):
    """The case's parts as the partitions of a Dask DataFrame, sizes kept."""
    pieces = parts(case)
    meta = pd.DataFrame({name: column[:0] for name, column in pieces[0].items()})
    return dd.from_map(load, pieces, meta=meta)


@pytest.mark.parametrize("case", CASES, ids=str)
class TestSameCurves:
    def test_dataframe_on_the_threaded_scheduler(self, case):
        estimate = _dask.estimate_frame(frame(case), case.fields, case.settings)
        assert_same_curves(estimate, in_memory(case))

    @pytest.mark.cluster
    def test_dataframe_on_a_cluster(self, case, client):
        estimate = _dask.estimate_frame(frame(case), case.fields, case.settings)
        assert_same_curves(estimate, in_memory(case))
        assert estimate.rows == sum(case.sizes)


class TestSeriesAndArrays:
    case = CASES[1]

    def columns(self):
        return frame(self.case)

    def test_series_of_one_frame(self):
        data = self.columns()
        estimate = _dask.estimate_arrays(data["x"], data["g"], data["w"], self.case.fields,
                                         self.case.settings)
        assert_same_curves(estimate, in_memory(self.case))

    @pytest.mark.parametrize("chunks", [(700, 1000, 300), (5000, 5000, 5000)])
    def test_arrays_of_other_chunks_are_aligned(self, chunks):
        data = self.columns().compute()
        arrays = [da.from_array(data[c].to_numpy(), chunks=size)
                  for c, size in zip("xgw", chunks)]
        estimate = _dask.estimate_arrays(*arrays, self.case.fields, self.case.settings)
        assert_same_curves(estimate, in_memory(self.case))

    @pytest.mark.cluster
    def test_arrays_on_a_cluster(self, client):
        data = self.columns().compute()
        arrays = [da.from_array(data[c].to_numpy(), chunks=900) for c in "xgw"]
        estimate = _dask.estimate_arrays(*arrays, self.case.fields, self.case.settings)
        assert_same_curves(estimate, in_memory(self.case))


class KillDuringPassTwo(_stream.Progress):
    """Kills one worker process (SIGKILL: no goodbye) a moment into pass 2."""

    def __init__(self, client, delay=0.3):
        self.client, self.delay = client, delay
        self.killed_at = self.finished_at = None

    def start(self, pass_number, total_rows):
        if pass_number == 2:
            threading.Timer(self.delay, self.kill).start()

    def kill(self):
        pids = self.client.run(os.getpid)
        os.kill(sorted(pids.values())[0], signal.SIGKILL)
        self.killed_at = time.monotonic()

    def finish(self):
        self.finished_at = time.monotonic()


@pytest.mark.cluster
def test_a_worker_killed_during_pass_two_changes_no_curve(client):
    case = dataclasses.replace(CASES[1], sizes=(300,) * 16)
    progress = KillDuringPassTwo(client)
    estimate = _dask.estimate_frame(frame(case, load=slow_frame), case.fields, case.settings,
                                    progress=progress)
    assert progress.killed_at is not None and progress.killed_at < progress.finished_at
    assert_same_curves(estimate, in_memory(case))
    client.wait_for_workers(2, timeout=60)


class TestErrors:
    case = CASES[1]

    def test_unknown_column_lists_the_columns(self):
        with pytest.raises(ValueError, match=r"no column 'height'; the columns are 'x', 'g', 'w'"):
            _dask.estimate_frame(frame(self.case), Fields("height"), Settings())

    def test_text_column(self):
        with pytest.raises(ValueError, match=r"column 'g' holds (object|string), not numbers"):
            _dask.estimate_frame(frame(self.case), Fields("g"), Settings())

    def test_a_task_error_reaches_the_caller(self):
        data = pd.DataFrame({"x": np.arange(10.0), "w": np.r_[np.ones(9), -1.0]})
        with pytest.raises(ValueError, match=r"weights \(w\): 1 negative"):
            _dask.estimate_frame(dd.from_pandas(data, npartitions=3), Fields("x", weights="w"),
                                 Settings())

    def test_series_of_other_partitions(self):
        x = dd.from_pandas(pd.Series(np.arange(10.0)), npartitions=2)
        hue = dd.from_pandas(pd.Series(list("ab") * 5), npartitions=3)
        with pytest.raises(ValueError, match="hue: 3 partitions where x has 2"):
            _dask.estimate_arrays(x, hue, None, Fields("x", "hue"), Settings())

    def test_hue_in_memory_beside_dask_x(self):
        x = da.from_array(np.arange(10.0), chunks=5)
        with pytest.raises(TypeError, match="hue: x is a Dask collection, so hue must be one"):
            _dask.estimate_arrays(x, np.zeros(10), None, Fields("x", "hue"), Settings())

    def test_callable_bandwidth_does_not_stream(self):
        with pytest.raises(ValueError, match="bw_method: a callable"):
            _dask.estimate_frame(frame(self.case), self.case.fields,
                                 Settings(bw_method=lambda kde: 0.2))


class TestKde:
    """lumivex.kde given Dask collections: the figure of the same frame in memory."""

    @pytest.mark.parametrize("options", KDE_OPTIONS[:3], ids=str)
    def test_dataframe_on_the_threaded_scheduler(self, options):
        pytest.importorskip("narwhals")
        expected = lumivex.kde(whole_table(KDE_CASE, "pandas"), x="x", **options)
        assert_same_figure(lumivex.kde(frame(KDE_CASE), x="x", **options), expected)

    @pytest.mark.cluster
    @pytest.mark.parametrize("options", KDE_OPTIONS[1:], ids=str)
    def test_dataframe_on_a_cluster(self, client, options):
        pytest.importorskip("narwhals")
        expected = lumivex.kde(whole_table(KDE_CASE, "pandas"), x="x", **options)
        assert_same_figure(lumivex.kde(frame(KDE_CASE), x="x", **options), expected)

    @pytest.mark.cluster
    def test_series_on_a_cluster(self, client):
        pytest.importorskip("narwhals")
        data = frame(KDE_CASE)
        expected = lumivex.kde(whole_table(KDE_CASE, "pandas"), x="x", hue="g", weights="w")
        figure = lumivex.kde(x=data["x"], hue=data["g"], weights=data["w"])
        assert_same_figure(figure, expected)

    @pytest.mark.cluster
    def test_command_line_on_a_running_scheduler(self, client, tmp_path, capsys):
        folder = write_parquet(tmp_path / "data", KDE_CASE)
        here, there = tmp_path / "here.json", tmp_path / "there.json"
        common = ["kde", str(folder), "--column", "x", "--label", "g", "--weights", "w"]
        assert cli.main(common + ["-o", str(here)]) == 0
        assert cli.main(common + ["-o", str(there), "--scheduler",
                                  client.scheduler.address]) == 0
        assert capsys.readouterr().err == ""
        ours, theirs = (json.loads(p.read_text())["series"] for p in (here, there))
        assert [s["name"] for s in ours] == [s["name"] for s in theirs]
        for a, b in zip(ours, theirs):
            a, b = np.asarray(a["data"], float), np.asarray(b["data"], float)
            assert np.max(np.abs(a - b)) <= 1e-9 * np.max(np.abs(a))
