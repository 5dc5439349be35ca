"""The command line: its one-line errors, a plot of a CSV, and the demo."""

import csv
import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from lumivex import cli
from lumivex import data as sample_data
from lumivex.plot import page

from page_figures import skip_or_fail

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def ready():
    """The extension and the chart library, both needed to write a plot."""
    try:
        import lumivex.plot.plots.densityplot  # noqa: F401
    except ImportError as exc:
        skip_or_fail("the densityplot extension is not built: %s" % exc)
    try:
        page.chart_library()
    except page.ChartLibraryMissing as exc:
        skip_or_fail(str(exc))


@pytest.fixture
def table(tmp_path):
    path = tmp_path / "obs.csv"
    path.write_text(
        "value,group,word,gappy\n"
        "1.0,a,x,1\n2.5,a,y,\n0.5,b,z,NA\n3.0,b,x,2\n2.0,a,x,n/a\n4.5,b,y,3\n"
        ",b,z,4\n1.5,,z,5\n",
        encoding="utf-8",
    )
    return path


def run(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["kde", "{missing}", "--column", "value"], "no such file: "),
        (["kde", "{dir}", "--column", "value"], "is a directory"),
        (
            ["kde", "{csv}", "--column", "nope"],
            "obs.csv has no column 'nope'; its columns are: "
            "'value', 'group', 'word', 'gappy'",
        ),
        (
            ["kde", "{csv}", "--column", "value", "--label", "nope"],
            "has no column 'nope'",
        ),
        (
            ["kde", "{csv}", "--column", "word"],
            "column 'word' of obs.csv has no numbers",
        ),
        (
            ["kde", "{csv}", "--column", "group"],
            "column 'group' of obs.csv has no numbers",
        ),
        (
            ["kde", "{bad}", "--column", "value"],
            "column 'value' of bad.csv, line 3: 'abc' is not a number",
        ),
        (["kde", "{empty}", "--column", "value"], "empty.csv is empty"),
        (["kde", "{binary}", "--column", "value"], "is not UTF-8 text"),
        (
            ["kde", "{csv}", "--column", "value", "-o", "{out}.pdf"],
            "must end in .html, .json, .svg or .png",
        ),
    ],
)
def test_errors_are_one_line_with_a_failing_status(
    argv, message, table, tmp_path, capsys
):
    (tmp_path / "bad.csv").write_text("value\n1\nabc\n2\n")
    (tmp_path / "empty.csv").write_text("\n\n")
    (tmp_path / "binary.csv").write_bytes(b"value\n\xff\xfe\x00\n")
    names = {
        "missing": tmp_path / "none.csv",
        "dir": tmp_path,
        "csv": table,
        "bad": tmp_path / "bad.csv",
        "empty": tmp_path / "empty.csv",
        "binary": tmp_path / "binary.csv",
        "out": tmp_path / "plot",
    }
    before = sorted(tmp_path.iterdir())
    status, out, err = run([arg.format(**names) for arg in argv], capsys)
    assert status == 1
    assert out == ""
    assert err.startswith("lumivex: error: ") and err.count("\n") == 1
    assert message in err
    assert sorted(tmp_path.iterdir()) == before


def test_data_that_cannot_be_plotted_is_one_line_too(ready, tmp_path, capsys):
    path = tmp_path / "flat.csv"
    path.write_text("v\n2\n2\n2\n")
    status, out, err = run(
        ["kde", str(path), "--column", "v", "-o", str(tmp_path / "f.html")],
        capsys,
    )
    assert (status, out) == (1, "")
    assert err.startswith(
        "lumivex: error: cannot plot column 'v' of flat.csv: "
    )
    assert err.count("\n") == 1 and "distinct" in err


@pytest.mark.parametrize(
    "argv", [["kde", "x.csv"], ["kde", "--column", "v"], [], ["plot"]]
)
def test_usage_errors_exit_with_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2
    assert "usage:" in capsys.readouterr().err


def test_plots_a_column_by_label_as_json(ready, table, tmp_path, capsys):
    target = tmp_path / "out" / "plot.json"
    target.parent.mkdir()
    status, out, err = run(
        [
            "kde",
            str(table),
            "--column",
            "value",
            "--label",
            "group",
            "--no-fill",
            "--no-common-norm",
            "-o",
            str(target),
        ],
        capsys,
    )
    assert (status, err) == (0, "")
    assert out == "wrote %s\n" % target.resolve()
    options = json.loads(target.read_text(encoding="utf-8"))
    series = options["series"]
    # The row without a value and the row without a label are left out.
    assert [s["name"] for s in series] == ["a", "b"]
    assert all("areaStyle" not in s for s in series)
    assert options["xAxis"]["name"] == "value"
    # Each class on its own scale: both curves integrate to about 1.
    for s in series:
        xs, ys = zip(*s["data"])
        area = sum(
            (x1 - x0) * (y0 + y1) / 2
            for x0, x1, y0, y1 in zip(xs, xs[1:], ys, ys[1:])
        )
        assert area == pytest.approx(1.0, abs=0.02)


def test_plots_one_curve_with_its_colour_to_the_default_page(
    ready, table, tmp_path, capsys, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    status, out, err = run(
        ["kde", str(table), "--column", "gappy", "--color", "#aa3377"], capsys
    )
    assert (status, err) == (0, "")
    target = tmp_path / "obs_gappy_kde.html"
    assert out == "wrote %s\n" % target.resolve()
    text = target.read_text(encoding="utf-8")
    assert (
        text.startswith("<!DOCTYPE html>")
        and "<title>gappy of obs.csv</title>" in text
    )
    assert '"name":"density"' in text and "#aa3377" in text


def test_demo_writes_the_iris_page_and_prints_its_path(ready, tmp_path):
    target = tmp_path / "demo.html"
    done = subprocess.run(
        [sys.executable, "-m", "lumivex", "demo", "-o", str(target)],
        capture_output=True,
        text=True,
        cwd=str(tmp_path),
        timeout=120,
        env=dict(
            os.environ,
            PYTHONPATH=os.pathsep.join(
                [str(ROOT)]
                + os.environ.get("PYTHONPATH", "").split(os.pathsep)
            ),
        ),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "wrote %s\n" % target.resolve()
    text = target.read_text(encoding="utf-8")
    for species in ("setosa", "versicolor", "virginica"):
        assert '"name":"%s"' % species in text
    assert "petal_length by species (iris.csv)" in text


def test_sample_data_is_fishers_iris():
    with sample_data.IRIS.open(newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 150
    assert Counter(r["species"] for r in rows) == {
        "setosa": 50,
        "versicolor": 50,
        "virginica": 50,
    }
    sums = {
        c: round(sum(float(r[c]) for r in rows), 1)
        for c in ("sepal_length", "sepal_width", "petal_length", "petal_width")
    }
    assert sums == {
        "sepal_length": 876.5,
        "sepal_width": 458.6,
        "petal_length": 563.7,
        "petal_width": 179.9,
    }
    # Rows 35 and 38, which some copies of the data got wrong.
    assert [rows[34]["sepal_width"], rows[37]["sepal_width"]] == ["3.1", "3.6"]
