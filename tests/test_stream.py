"""Estimates streamed from files in record batches: the in-memory curves, from any layout of
files, in memory bounded by a batch; clear errors naming the file or column."""
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from support.packages import script_result
from support.streams import (
    CASES,
    KDE_CASE,
    KDE_OPTIONS,
    assert_same_curves,
    assert_same_figure,
    in_memory,
    parts,
    whole_table,
    write_parquet,
)

pytestmark = pytest.mark.layer

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")

import lumivex  # noqa: E402
from lumivex import _progress, _stream, cli  # noqa: E402
from lumivex._stream import Fields, Settings  # noqa: E402
from lumivex.cli import stream as cli_stream  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_csv(folder, case):
    folder.mkdir(exist_ok=True)
    for index, columns in enumerate(parts(case)):
        table = pa.table(columns)
        pa.csv.write_csv(table, str(folder / f"part-{index:03d}.csv"))
    return folder


@pytest.mark.parametrize("case", CASES, ids=str)
class TestSameCurves:
    def test_parquet_directory_in_small_batches(self, case, tmp_path):
        folder = write_parquet(tmp_path / "data", case)
        estimate = _stream.estimate_files(folder, case.fields, case.settings, batch_rows=97)
        assert_same_curves(estimate, in_memory(case))
        assert estimate.rows == sum(case.sizes)

    def test_csv_glob(self, case, tmp_path):
        import pyarrow.csv  # noqa: F401

        write_csv(tmp_path / "data", case)
        source = str(tmp_path / "data" / "part-*.csv")
        estimate = _stream.estimate_files(source, case.fields, case.settings)
        assert_same_curves(estimate, in_memory(case))


class TestSources:
    case = CASES[1]

    @pytest.fixture
    def folder(self, tmp_path):
        return write_parquet(tmp_path / "data", self.case)

    @pytest.mark.parametrize("form", ["list", "dataset", "pathlib"])
    def test_each_form_of_source(self, folder, form):
        files = sorted(folder.glob("*.parquet"))
        source = {
            "list": [str(f) for f in files],
            "dataset": ds.dataset([str(f) for f in files]),
            "pathlib": folder,
        }[form]
        estimate = _stream.estimate_files(source, self.case.fields, self.case.settings)
        assert_same_curves(estimate, in_memory(self.case))

    def test_only_the_named_columns_are_read(self, folder, monkeypatch):
        seen = []
        original = _stream.fragment_batches

        def recording(fragment, fields, batch_rows=_stream.BATCH_ROWS):
            for batch in original(fragment, fields, batch_rows):
                seen.append(batch.schema.names)
                yield batch

        monkeypatch.setattr(_stream, "fragment_batches", recording)
        _stream.estimate_files(folder, Fields("x"), Settings())
        assert seen and all(names == ["x"] for names in seen)


class TestErrors:
    case = CASES[1]

    @pytest.fixture
    def folder(self, tmp_path):
        return write_parquet(tmp_path / "data", self.case)

    def run(self, source, fields=None, settings=Settings()):
        return _stream.estimate_files(source, fields or self.case.fields, settings)

    def test_unknown_column_lists_the_columns(self, folder):
        with pytest.raises(ValueError, match=r"no column 'height'; the columns are 'x', 'g', "):
            self.run(folder, Fields("height"))

    def test_text_column(self, folder):
        with pytest.raises(ValueError, match=r"column 'g' holds string, not numbers"):
            self.run(folder, Fields("g"))

    def test_an_unreadable_file_among_many_is_named(self, folder):
        (folder / "part-002.parquet").write_bytes(b"not a parquet file at all")
        with pytest.raises(ValueError, match=r"part-002\.parquet"):
            self.run(folder)

    def test_a_file_without_the_column_is_named(self, folder):
        pq.write_table(pa.table({"y": [1.0, 2.0]}), folder / "part-009.parquet")
        with pytest.raises(ValueError, match=r"part-009\.parquet: no column 'x'"):
            self.run(folder)

    def test_a_cell_that_is_not_a_number_names_its_file(self, tmp_path):
        folder = tmp_path / "csv"
        folder.mkdir()
        (folder / "a.csv").write_text("x\n1.5\n2.5\n")
        (folder / "b.csv").write_text("x\n1.0\noops\n")
        with pytest.raises(ValueError, match=r"b\.csv: .*oops"):
            self.run(folder, Fields("x"))

    def test_non_positive_values_on_a_log_axis_are_counted(self, tmp_path):
        folder = tmp_path / "data"
        folder.mkdir()
        pq.write_table(pa.table({"x": [1.0, -2.0, 0.0, 3.0]}), folder / "a.parquet")
        pq.write_table(pa.table({"x": [-1.0, 5.0]}), folder / "b.parquet")
        with pytest.raises(ValueError, match=r"`log_scale` needs positive data, but `x` has 3 "
                                             r"values <= 0"):
            self.run(folder, Fields("x", log_base=10.0))

    def test_negative_weight(self, tmp_path):
        path = tmp_path / "a.parquet"
        pq.write_table(pa.table({"x": [1.0, 2.0, 3.0], "w": [1.0, -0.5, 1.0]}), path)
        with pytest.raises(ValueError, match=r"weights \(w\): 1 negative"):
            self.run(path, Fields("x", weights="w"))

    def test_callable_bandwidth_does_not_stream(self, folder):
        with pytest.raises(ValueError, match="bw_method: a callable needs the whole sample"):
            self.run(folder, settings=Settings(bw_method=lambda kde: 0.3))

    @pytest.mark.parametrize("name, error, message", [
        ("missing.parquet", FileNotFoundError, "no such file"),
        ("nothing-*.parquet", FileNotFoundError, "no file matches"),
        ("table.xlsx", ValueError, "neither Parquet"),
    ])
    def test_paths_that_name_no_table(self, tmp_path, name, error, message):
        (tmp_path / "table.xlsx").write_bytes(b"")
        with pytest.raises(error, match=message):
            self.run(tmp_path / name)

    def test_files_of_two_formats(self, folder):
        (folder / "extra.csv").write_text("x\n1\n")
        with pytest.raises(ValueError, match="files of two formats"):
            self.run(folder)


PEAK_SCRIPT = """
import json, sys, tracemalloc
import pyarrow as pa
import pyarrow.compute, pyarrow.csv, pyarrow.dataset
from lumivex import _density, _stream
fields = _stream.Fields("x", "g", "w")
tracemalloc.start()  # after the imports, whose code objects are no data
est = _stream.estimate_files(sys.argv[1], fields, _stream.Settings(), batch_rows=int(sys.argv[2]))
# The batches are read into a pool of their own; what compute makes, into the default one.
pools = {pool.backend_name: pool for pool in (_stream._read_pool(pa), pa.default_memory_pool())}
print(json.dumps({"python": tracemalloc.get_traced_memory()[1],
                  "arrow": sum(pool.max_memory() for pool in pools.values()), "rows": est.rows}))
"""


def with_root_on_path():
    """The environment with the source tree first on the module search path, the paths a
    debug interpreter's packages come from kept after it."""
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + inherited))


def streaming_peak(tmp_path, batch, batches):
    """Peak bytes of the Python heap (numpy included) plus pyarrow's pools while a Parquet file
    of `batches` batches streams, in a process of its own; the sample's bytes; one batch's
    bytes in Arrow."""
    rng = np.random.default_rng(5)
    size = batch * batches
    path = tmp_path / f"sample-{batches}.parquet"
    table = pa.table({"x": rng.normal(size=size), "w": rng.uniform(size=size),
                      "g": rng.choice(["a", "b", "c"], size)})
    pq.write_table(table, path, row_group_size=batch)
    done = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path), str(batch)],
                          cwd=ROOT, env=with_root_on_path(),
                          capture_output=True, text=True, timeout=120)
    peak = script_result(done)
    assert peak["rows"] == size
    return peak["python"] + peak["arrow"], size * 8 * 2, table.slice(0, batch).nbytes


def test_memory_is_bounded_by_the_batch_not_the_sample(tmp_path):
    batch = 20_000
    peak, sample_bytes, batch_bytes = streaming_peak(tmp_path, batch, 50)
    four_times, _, _ = streaming_peak(tmp_path, batch, 200)
    assert peak < sample_bytes / 3
    # Four times the data (150 batches more), no more memory: what stays is a batch, the plan
    # and the partials. How many batches are in flight at the peak (queued, being decoded,
    # being estimated, decoded ahead by the scanner) depends on how the reading thread was
    # scheduled, so the two peaks may differ by that many batches, never by a share of the
    # sample (a planted list of the batches read adds 150 of them).
    in_flight = _stream.READ_AHEAD + 4
    assert four_times < peak + in_flight * batch_bytes


class TestProgressLine:
    class Clock:
        now = 100.0

        def __call__(self):
            return self.now

    def test_rows_rate_and_pass_with_a_known_total(self):
        clock, out = self.Clock(), io.StringIO()
        line = _progress.TerminalProgress(out, clock)
        line.start(2, 4_000_000)
        clock.now += 2.0
        line.advance(1_000_000)
        assert line.line() == (
            "pass 2/2 [######..................] 1,000,000 of 4,000,000 rows, 500.0 k rows/s")
        line.finish()
        assert out.getvalue().endswith("\r")
        assert "1,000,000 of 4,000,000" in out.getvalue()

    def test_unknown_total(self):
        clock = self.Clock()
        line = _progress.TerminalProgress(io.StringIO(), clock)
        line.start(1, None)
        clock.now += 0.5
        line.advance(3_000_000)
        assert line.line() == "pass 1/2: 3,000,000 rows, 6.0 M rows/s"

    def test_silent_unless_a_terminal(self):
        assert type(_progress.for_stream(io.StringIO())) is _stream.Progress

        class Terminal(io.StringIO):
            def isatty(self):
                return True

        assert isinstance(_progress.for_stream(Terminal()), _progress.TerminalProgress)


class TestKde:
    """lumivex.kde given files: the figure it draws of the same table in memory."""

    @pytest.fixture(scope="class")
    def folder(self, tmp_path_factory):
        return write_parquet(tmp_path_factory.mktemp("kde") / "data", KDE_CASE)

    @pytest.mark.parametrize("options", KDE_OPTIONS, ids=str)
    def test_same_figure_as_in_memory(self, folder, options):
        pytest.importorskip("narwhals")
        expected = lumivex.kde(whole_table(KDE_CASE), x="x", **options)
        assert_same_figure(lumivex.kde(folder, x="x", **options), expected)

    def test_a_dataset_and_a_glob(self, folder):
        pytest.importorskip("narwhals")
        expected = lumivex.kde(whole_table(KDE_CASE), x="x", hue="g")
        files = ds.dataset(sorted(str(p) for p in folder.glob("*.parquet")))
        assert_same_figure(lumivex.kde(files, x="x", hue="g"), expected)
        assert_same_figure(lumivex.kde(str(folder / "*.parquet"), x="x", hue="g"), expected)

    def test_hue_order_naming_absent_classes_warns_at_the_caller(self, folder):
        pytest.importorskip("narwhals")
        with pytest.warns(UserWarning, match="does not have: 'zz'") as caught:
            lumivex.kde(folder, x="x", hue="g", hue_order=["zz", "alpha"])
        assert caught[0].filename == __file__

    @pytest.mark.parametrize("options, error, message", [
        ({"x": "nope"}, ValueError, r"no column 'nope'; the columns are 'x', 'g', 'w'"),
        ({"x": np.zeros(3)}, TypeError, r"`x` must name a column of the files"),
        ({"x": "x", "bw_method": lambda kde: 0.5}, ValueError, "bw_method: a callable"),
        ({"x": "x", "log_scale": True, "clip": (5, 1)}, ValueError, "clip"),
    ])
    def test_errors_are_the_in_memory_ones_or_name_the_column(self, folder, options, error,
                                                              message):
        with pytest.raises(error, match=message):
            lumivex.kde(folder, **options)


class TestCommandLine:
    @pytest.fixture
    def folder(self, tmp_path):
        return write_parquet(tmp_path / "data", KDE_CASE)

    def test_a_directory_streams_quietly_off_a_terminal(self, folder, tmp_path, capsys):
        pytest.importorskip("narwhals")
        out = tmp_path / "out.json"
        assert cli.main(["kde", str(folder), "--column", "x", "--label", "g", "--log-x",
                         "-o", str(out)]) == 0
        captured = capsys.readouterr()
        assert captured.err == "" and captured.out.startswith("wrote ")
        names = [s["name"] for s in json.loads(out.read_text())["series"]]
        assert names == [s.name_ for s in lumivex.kde(whole_table(KDE_CASE), x="x", hue="g",
                                                      log_scale=True).series]

    def test_an_unreadable_file_among_many_is_one_line_naming_it(self, folder, capsys):
        (folder / "part-001.parquet").write_bytes(b"PAR1 broken")
        assert cli.main(["kde", str(folder), "--column", "x", "-o", "never.html"]) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "part-001.parquet" in err and err.startswith(
            "lumivex: error: ")

    @pytest.mark.parametrize("flags, message", [
        (["--log-x", "--clip", "5,1"], "--clip must have low < high"),
        (["--gridsize", str(10 ** 15)], "choose a smaller --gridsize"),
    ])
    def test_refusals_name_the_flags(self, folder, capsys, flags, message):
        assert cli.main(["kde", str(folder), "--column", "x", *flags, "-o", "never.html"]) == 1
        err = capsys.readouterr().err
        assert err.startswith("lumivex: error: cannot plot ") and err.count("\n") == 1
        assert message in err and "`" not in err

    def test_an_unreachable_scheduler(self, folder, capsys, monkeypatch):
        pytest.importorskip("distributed")
        monkeypatch.setattr(cli_stream, "CONNECT_SECONDS", 0.5)
        assert cli.main(["kde", str(folder), "--column", "x", "--scheduler",
                         "tcp://127.0.0.1:9"]) == 1
        assert "cannot reach the scheduler at 'tcp://127.0.0.1:9'" in capsys.readouterr().err

    def test_a_scheduler_without_distributed_says_what_to_install(self, folder, capsys,
                                                                  monkeypatch):
        monkeypatch.setitem(sys.modules, "distributed", None)  # its import fails
        assert cli.main(["kde", str(folder), "--column", "x", "--scheduler",
                         "tcp://127.0.0.1:9"]) == 1
        assert capsys.readouterr().err == ("lumivex: error: --scheduler needs Dask's "
                                           "distributed: pip install 'lumivex[dask]'\n")
