"""The command line: its one-line errors, a plot of a CSV, and the demo."""

import csv
import gzip
import io
import json
import lzma
import math
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import lumivex
from lumivex import cli
from lumivex import data as sample_data
from lumivex.cli import messages, tables
from lumivex.plot import page
from support.page_figures import skip_or_fail

pytestmark = pytest.mark.layer

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def ready():
    """The extension and the chart library, both needed to write a plot."""
    try:
        import lumivex.plot.plots.densityplot  # noqa: F401
    except ImportError as exc:
        skip_or_fail(f"the densityplot extension is not built: {exc}")
    try:
        page.chart_library()
    except page.ChartLibraryMissing as exc:
        skip_or_fail(str(exc))


@pytest.fixture
def arrow():
    """pyarrow, which reads every file but the demo's (the cli extra)."""
    try:
        import pyarrow  # noqa: F401
    except ImportError as exc:
        skip_or_fail(f"pyarrow is not installed: {exc}")


@pytest.fixture
def table(tmp_path, arrow):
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
        # A directory is read as one table of its files: the first bad one is named
        (["kde", "{dir}", "--column", "value"], "bad.csv"),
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


def test_data_that_cannot_be_plotted_is_one_line_too(
    ready, arrow, tmp_path, capsys
):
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
    assert out == f"wrote {target.resolve()}\n"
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
    assert out == f"wrote {target.resolve()}\n"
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
    assert done.stdout == f"wrote {target.resolve()}\n"
    text = target.read_text(encoding="utf-8")
    for species in ("setosa", "versicolor", "virginica"):
        assert f'"name":"{species}"' in text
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


# --------------------------------------------------------------------------
# File shapes: what each reads as, through read_columns and the command

# Values and labels every shape below holds: missing cells (empty, NA, #N/A)
# and a row without a label all become NaN, the classes are numbered in
# their sorted order.
ROWS = [
    ("1.5", "b"),
    ("2", "a"),
    ("NA", "a"),
    ("", "b"),
    ("#N/A", "a"),
    ("4", ""),
    ("2.5", "b"),
    ("-3e-1", "a"),
]
VALUES = [1.5, 2.0, None, None, None, None, 2.5, -0.3]
CODES = [1, 0, 0, 1, 0, -1, 1, 0]


def csv_text(sep=",", newline="\n", header=("v", "g")):
    lines = [sep.join(header)] + [sep.join(row) for row in ROWS]
    return newline.join(lines) + newline


def compressed(write):
    def make(path, text):
        write(path, text.encode("utf-8"))

    return make


def arrow_codec(codec):
    def write(path, data):
        import pyarrow as pa

        with pa.CompressedOutputStream(str(path), codec) as stream:
            stream.write(data)

    return write


def write_parquet(path, text):
    import pyarrow as pa
    import pyarrow.parquet as pq

    def cell(text):
        return None if text in ("", "NA", "#N/A") else text

    pq.write_table(
        pa.table(
            {
                "v": [None if cell(v) is None else float(v) for v, _ in ROWS],
                "g": [cell(g) for _, g in ROWS],
            }
        ),
        str(path),
    )


def plain(encoding="utf-8"):
    def make(path, text):
        path.write_bytes(text.encode(encoding))

    return make


SHAPES = [
    # name, file, its content, options
    ("comma", "t.csv", csv_text(), plain(), {}),
    ("semicolon, guessed", "t.csv", csv_text(";"), plain(), {}),
    ("tab, guessed", "t.tsv", csv_text("\t"), plain(), {}),
    ("pipe, given", "t.txt", csv_text("|"), plain(), {"sep": "|"}),
    ("CRLF line ends", "t.csv", csv_text(newline="\r\n"), plain(), {}),
    ("byte order mark", "t.csv", "\ufeff" + csv_text(), plain(), {}),
    (
        "blank lines",
        "t.csv",
        "\n" + csv_text().replace("\n", "\n\n"),
        plain(),
        {},
    ),
    (
        "quoted separators and line breaks",
        "t.csv",
        'v,"note, long",g\n'
        + "".join(f'{a},"x,\n""y""",{b}\n' for a, b in ROWS),
        plain(),
        {},
    ),
    (
        "latin-1, given",
        "t.csv",
        csv_text().replace(",b", ",\xe9t\xe9"),
        plain("latin-1"),
        {"encoding": "latin-1"},
    ),
    (".gz", "t.csv.gz", csv_text(), compressed(arrow_codec("gzip")), {}),
    (".bz2", "t.csv.bz2", csv_text(), compressed(arrow_codec("bz2")), {}),
    (".zst", "t.csv.zst", csv_text(), compressed(arrow_codec("zstd")), {}),
    (".lz4", "t.csv.lz4", csv_text(), compressed(arrow_codec("lz4")), {}),
    (
        ".xz",
        "t.csv.xz",
        csv_text(),
        compressed(lambda path, data: path.write_bytes(lzma.compress(data))),
        {},
    ),
    ("parquet", "t.parquet", "", write_parquet, {}),
]


def expected_names(text):
    return ["a", "\xe9t\xe9"] if "\xe9" in text else ["a", "b"]


@pytest.mark.parametrize(
    "name, content, make, options",
    [shape[1:] for shape in SHAPES],
    ids=[shape[0] for shape in SHAPES],
)
def test_file_shapes_read_as_the_same_columns(
    arrow, tmp_path, name, content, make, options
):
    path = tmp_path / name
    make(path, content)
    got = tables.read_columns(path, "v", "g", **options)
    assert [None if math.isnan(v) else v for v in got.values] == VALUES
    assert got.codes.tolist() == CODES
    assert got.names == sorted(expected_names(content))


def test_classes_first_seen_in_later_blocks_keep_their_names(arrow, tmp_path):
    # Past the reader's first block (1 MiB) each block has a dictionary of
    # its own, in the order its classes first appear.
    path = tmp_path / "big.csv"
    rows = [f"{i},zeta" for i in range(100000)]
    rows += [
        f"{i},{'alpha' if i % 2 else 'zeta'}" for i in range(100000)
    ]
    path.write_text("v,g\n" + "\n".join(rows) + "\n")
    got = tables.read_columns(path, "v", "g")
    assert got.names == ["alpha", "zeta"]
    assert got.codes[:100000].tolist() == [1] * 100000
    assert got.codes[100000:].tolist() == [1, 0] * 50000
    assert got.values[-3:].tolist() == [99997.0, 99998.0, 99999.0]


def test_standard_input_is_read_for_a_dash(arrow, monkeypatch):
    monkeypatch.setattr(
        sys, "stdin", io.TextIOWrapper(io.BytesIO(csv_text(";").encode()))
    )
    got = tables.read_columns("-", "v", "g")
    assert got.codes.tolist() == CODES and got.names == ["a", "b"]


# Each malformed or unusable file, and the one line the command prints.
FAILURES = [
    (
        "long.csv",
        b"v,g\n\n1,a\n\n3,b,5\n",
        [],
        "long.csv, line 5: 3 fields where the header has 2",
    ),
    (
        "short.csv",
        b"v,g\n1,a\n3\n4,b\n",
        [],
        "short.csv, line 3: 1 field where the header has 2",
    ),
    (
        "first.csv",
        b"v,g\n1,a,x\n2,b\n",
        [],
        "first.csv, line 2: 3 fields where the header has 2",
    ),
    (
        "multiline.csv",
        b'v,g\n1,"a\nb"\n2,"c\n\nd"\n3,b,5\n',
        [],
        "multiline.csv, line 7: 3 fields where the header has 2",
    ),
    (
        "late.csv",
        b"\n\nv,g\n1,a\n2,b\nx,a\n",
        [],
        "column 'v' of late.csv, line 6: 'x' is not a number",
    ),
    (
        "open.csv",
        b'v,g\n1,a\n2,"b\n3,a\n4,b\n',
        [],
        "open.csv, line 3: a quoted field is not closed",
    ),
    (
        "open.csv.gz",
        gzip.compress(b'v,g\n1,"a\n2,b\n'),
        [],
        "open.csv.gz, line 2: a quoted field is not closed",
    ),
    (
        "word.csv",
        b'v,g\n1,"a\nb"\n2,a\nabc,b\n',
        [],
        "column 'v' of word.csv, line 5: 'abc' is not a number",
    ),
    (
        "huge.csv",
        b'v,g\n1,"a\nb"\n\n2,a\n1e400,b\n',
        [],
        "column 'v' of huge.csv, line 6: '1e400' is not a finite number",
    ),
    (
        "text.csv",
        b"v,g\nx,a\ny,b\n",
        [],
        "column 'v' of text.csv has no numbers",
    ),
    (
        "blank.csv",
        b"v,g\nNA,a\n,b\n",
        [],
        "column 'v' of blank.csv has no numbers",
    ),
    (
        "latin.csv",
        "v,g\n1,\xe9\n2,b\n".encode("latin-1"),
        [],
        "latin.csv is not UTF-8 text; name its encoding with --encoding",
    ),
    (
        "t.csv",
        b"v,g\n1,a\n",
        ["--encoding", "klingon"],
        "unknown encoding 'klingon'",
    ),
    (
        "t.csv",
        b"v,g\n1,a\n",
        ["--label", "v"],
        "--label must name a column other than --column",
    ),
    (
        "single.csv",
        b"v,g\n1,a\n2,b\n3,c\n3,c\n",
        ["--label", "g"],
        "no class of 'g' gets a curve: each has a single observation or a "
        "single distinct value ('a', 'b', 'c')",
    ),
    ("bad.bz2", b"not bzip2", [], "cannot read bad.bz2: "),
    # Located by a reader that agrees with pyarrow: any line end, cells of any size.
    ("cr.csv", b"v,g\r1,a\r2,b\rzz,a\r4,a\r", [],
     "column 'v' of cr.csv, line 4: 'zz' is not a number"),
    ("bigcell.csv", b"v,g\n1," + b"y" * 140_000 + b"\n2,a\nzz,b\n4,a\n", [],
     "column 'v' of bigcell.csv, line 4: 'zz' is not a number"),
    ("biginf.csv", b"v,g\n1," + b"y" * 140_000 + b"\n2,a\ninf,b\n4,a\n", [],
     "column 'v' of biginf.csv, line 4: 'inf' is not a finite number"),
    ("wide.csv", b",".join(b"c%05d" % i for i in range(14_000)) + b",v\n" + b"1,2\n", [],
     "wide.csv, line 2: 2 fields where the header has 14001"),
    ("wide2.csv", b",".join(b"c%05d" % i for i in range(14_000)) + b"\n1\n", [],
     "wide2.csv has no column 'v'; its columns are: 'c00000', 'c00001', 'c00002', 'c00003', "
     "'c00004', 'c00005', 'c00006', 'c00007', 'c00008', 'c00009', 'c00010', 'c00011', "
     "'c00012', 'c00013', 'c00014', 'c00015', 'c00016', 'c00017', 'c00018', 'c00019', "
     "... (14000 in all)\n"),
] + [
    ("t.csv", b"v,g\n1,a\n2,b\n", ["--encoding", codec], f"'{codec}' is not a text encoding")
    for codec in ("base64", "rot13", "hex", "zlib", "bz2", "uu", "quopri")
] + [
    ("t.csv", b"v,g\n1,a\n2,b\n", ["--encoding", codec], f"t.csv is not {codec} text")
    for codec in ("punycode", "undefined", "utf-16")
]


@pytest.mark.parametrize(
    "name, content, extra, message", FAILURES,
    ids=[f"{f[0]}-{'-'.join(f[2])}".strip("-") for f in FAILURES]
)
def test_malformed_files_are_one_line_naming_file_and_line(
    ready, arrow, tmp_path, capsys, name, content, extra, message
):
    path = tmp_path / name
    path.write_bytes(content)
    argv = ["kde", str(path), "--column", "v", "-o", str(tmp_path / "p.html")]
    status, out, err = run(argv + extra, capsys)
    assert (status, out) == (1, "")
    assert (
        err.startswith("lumivex: error: " + message) and err.count("\n") == 1
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_a_missing_reader_names_the_extra_to_install(
    table, tmp_path, capsys, monkeypatch
):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    status, out, err = run(["kde", str(table), "--column", "value"], capsys)
    assert (status, out) == (1, "")
    assert err == (
        "lumivex: error: reading files needs pyarrow: "
        "pip install 'lumivex[cli]'\n"
    )


def test_classes_without_a_curve_are_one_warning(
    ready, arrow, tmp_path, capsys
):
    path = tmp_path / "many.csv"
    lines = ["v,g"] + [f"{i},c{i:03d}" for i in range(300)]
    lines += ["1,wide", "2,wide", "5,wide"]
    path.write_text("\n".join(lines) + "\n")
    target = tmp_path / "many.json"
    status, out, err = run(
        ["kde", str(path), "--column", "v", "--label", "g", "-o", str(target)],
        capsys,
    )
    assert status == 0 and out == f"wrote {target}\n"
    assert err == (
        "lumivex: warning: 300 of 301 classes of 'g' get no curve (a single "
        "observation or a single distinct value): 'c000', 'c001', 'c002', "
        "'c003', 'c004', ...\n"
    )
    series = json.loads(target.read_text())["series"]
    assert [s["name"] for s in series if s["data"]] == ["wide"]


# --------------------------------------------------------------------------
# Nothing lost: the input is never the output, a failed write keeps the page


@pytest.mark.parametrize(
    "output",
    ["data.json", "./data.json", "link.json", "hard.json", "{dir}/data.json"],
)
def test_an_output_that_is_the_input_is_refused(
    arrow, tmp_path, capsys, monkeypatch, output
):
    monkeypatch.chdir(tmp_path)
    data = tmp_path / "data.json"
    data.write_text("v\n1\n2\n3\n")
    (tmp_path / "link.json").symlink_to(data)
    os.link(str(data), str(tmp_path / "hard.json"))
    for source in ("data.json", "link.json"):
        status, out, err = run(
            [
                "kde",
                source,
                "--column",
                "v",
                "-o",
                output.format(dir=tmp_path),
            ],
            capsys,
        )
        assert (status, out) == (1, "")
        assert err == (
            f"lumivex: error: output {Path(output.format(dir=tmp_path))} is "
            "the input file; choose another name with -o\n"
        )
    assert data.read_text() == "v\n1\n2\n3\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "data.json",
        "hard.json",
        "link.json",
    ]


FILE_SIZE_LIMIT = """
import resource, signal, sys
from lumivex import cli
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_write_that_fails_part_way_keeps_the_old_page(
    ready, table, tmp_path
):
    target = tmp_path / "page.html"
    target.write_text("the old page\n")
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            FILE_SIZE_LIMIT,
            "kde",
            str(table),
            "--column",
            "value",
            "-o",
            str(target),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env=child_env(),
    )
    assert done.returncode == 1 and done.stdout == ""
    assert (
        done.stderr
        == f"lumivex: error: cannot write {target}: File too large\n"
    )
    assert target.read_text() == "the old page\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "obs.csv",
        "page.html",
    ]


def test_a_write_replaces_the_page_with_the_usual_permissions(
    ready, table, tmp_path, capsys
):
    # A new page gets the umask's permissions; a page written again keeps its own.
    target = tmp_path / "page.html"
    mask = os.umask(0o027)
    try:
        status, _, _ = run(
            ["kde", str(table), "--column", "value", "-o", str(target)], capsys
        )
        assert target.stat().st_mode & 0o777 == 0o640
        target.write_text("the old page\n")
        target.chmod(0o604)
        status, _, _ = run(
            ["kde", str(table), "--column", "value", "-o", str(target)], capsys
        )
    finally:
        os.umask(mask)
    assert status == 0
    assert target.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert target.stat().st_mode & 0o777 == 0o604
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "obs.csv",
        "page.html",
    ]


def test_a_file_name_that_is_not_utf8_is_shown_escaped(
    ready, arrow, tmp_path, capsys, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    name = os.fsdecode(b"donn\xe9es.csv")
    (tmp_path / name).write_text("v\n1\n2\n4\n")
    status, out, err = run(["kde", name, "--column", "v"], capsys)
    written = tmp_path / os.fsdecode(b"donn\xe9es_v_kde.html")
    assert (status, err) == (0, "")
    assert out == f"wrote {messages.shown(written)}\n"
    assert "<title>v of donn\\xe9es.csv</title>" in written.read_text("utf-8")
    status, out, err = run(
        ["kde", name, "--column", os.fsdecode(b"\xff")], capsys
    )
    assert (status, out) == (1, "")
    assert err == (
        "lumivex: error: donn\\xe9es.csv has no column '\\xff'; its columns "
        "are: 'v'\n"
    )


# --------------------------------------------------------------------------
# Usage


def child_env():
    return dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [str(ROOT)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
        ),
    )


@pytest.mark.parametrize(
    "argv, stream, expected",
    [
        (["--version"], "out", f"lumivex {lumivex.__version__}\n"),
        (["kde"], "err", "usage: {prog} kde [-h] --column NAME"),
        (["--help"], "out", "example:\n  {prog} kde measurements.csv"),
        (["kde", "--help"], "out", "examples:\n  {prog} kde data.csv"),
        (
            ["kde", "f.csv", "--column", "v", "--sep", ";;"],
            "err",
            "the separator must be one character",
        ),
    ],
)
@pytest.mark.parametrize("prog", ["lumivex", "python -m lumivex"])
def test_usage_names_the_command_as_started(argv, stream, expected, prog, capsys):
    # In-process, by the name each way of starting passes (checked once
    # per way by the test below).
    try:
        status = cli.main(argv, prog=prog)
    except SystemExit as exc:
        status = exc.code
    out, err = capsys.readouterr()
    assert status == (0 if stream == "out" else 2)
    assert expected.format(prog=prog) in (out if stream == "out" else err)


def started_as(prog):
    """The command that starts the command line as `prog` does: the
    console script where it is installed beside the interpreter."""
    script = Path(sys.executable).with_name("lumivex")
    if prog == "python -m lumivex":
        return [sys.executable, "-m", "lumivex"]
    if script.is_file():
        return [str(script)]
    return [
        sys.executable,
        "-c",
        "import sys; from lumivex.cli import main; sys.exit(main())",
    ]


@pytest.mark.parametrize("prog", ["lumivex", "python -m lumivex"])
def test_each_way_of_starting_names_itself(prog):
    done = subprocess.run(
        started_as(prog) + ["kde"],
        capture_output=True,
        text=True,
        timeout=60,
        env=child_env(),
    )
    assert done.returncode == 2 and done.stdout == ""
    assert f"usage: {prog} kde [-h] --column NAME" in done.stderr


# --------------------------------------------------------------------------
# The estimate's options: the same curves as lumivex.kde with the keywords


class TestDensityOptions:
    @pytest.fixture
    def sample(self, tmp_path, arrow):
        path = tmp_path / "w.csv"
        rows = ["v,g,w,unused"] + [
            f"{1 + (i * 37 % 23) / 4},{'ab'[i % 2]},{1 + i % 3},{'u' * (i % 2)}"
            for i in range(40)
        ]
        rows.append("7,a,,x")  # no weight: left out
        path.write_text("\n".join(rows) + "\n")
        return path

    def _options(self, sample, tmp_path, capsys, *flags):
        target = tmp_path / "out.json"
        status, out, err = run(
            ["kde", str(sample), "--column", "v", *flags, "-o", str(target)], capsys
        )
        assert (status, err) == (0, ""), err
        return json.loads(target.read_text())

    @pytest.mark.parametrize("flags, keywords", [
        (["--bw-adjust", "0.5", "--cut", "1", "--gridsize", "30"],
         dict(bw_adjust=0.5, cut=1.0, gridsize=30)),
        (["--bw-method", "silverman", "--clip", "1.5,", "--cumulative"],
         dict(bw_method="silverman", clip=(1.5, None), cumulative=True)),
        (["--bw-method", "0.3", "--log-x", "--weights", "w"],
         dict(bw_method=0.3, log_scale=True, weights="w")),
        (["--label", "g", "--multiple", "fill", "--hue-order", "b,a", "--weights", "w"],
         dict(hue="g", multiple="fill", hue_order=["b", "a"], weights="w")),
    ])
    def test_flags_give_the_curves_of_the_keywords(
        self, ready, sample, tmp_path, capsys, flags, keywords
    ):
        import pyarrow.csv

        import lumivex

        options = self._options(sample, tmp_path, capsys, *flags)
        frame = pyarrow.csv.read_csv(sample)
        expected = lumivex.kde(frame, x="v", **keywords).to_dict()
        assert [s["name"] for s in options["series"]] == [
            s["name"] for s in expected["series"]]
        for ours, theirs in zip(options["series"], expected["series"]):
            np.testing.assert_allclose(ours["data"], theirs["data"], rtol=1e-12, atol=1e-15)
        assert options["xAxis"]["type"] == expected["xAxis"]["type"]

    def test_only_the_columns_named_are_read(self, ready, sample, tmp_path, capsys, monkeypatch):
        import pyarrow.csv

        seen = []
        original = pyarrow.csv.ConvertOptions

        def recording(*args, **kwargs):
            seen.append(kwargs.get("include_columns"))
            return original(*args, **kwargs)

        monkeypatch.setattr(pyarrow.csv, "ConvertOptions", recording)
        self._options(sample, tmp_path, capsys, "--label", "g", "--weights", "w")
        assert ["v", "g", "w"] in seen

    @pytest.mark.parametrize("flags, message", [
        (["--bw-adjust", "x"], "--bw-adjust must be a number, got 'x'"),
        (["--bw-adjust", "0"], "--bw-adjust must be a finite positive number, got 0.0"),
        (["--bw-method", "wide"], "--bw-method must be scott, silverman or a positive number"),
        (["--clip", "5"], "--clip must be LOW,HIGH (either may be empty), got '5'"),
        (["--clip", "5,1"], "--clip must have low < high, got (5.0, 1.0)"),
        (["--gridsize", "1"], "--gridsize must be at least 2, got 1"),
        (["--gridsize", "2.5"], "--gridsize must be a whole number, got '2.5'"),
        (["--gridsize", str(10 ** 15)], "needs more moments than the kernel takes (2**40 a "
         "class, 2**48 in all); choose a smaller --gridsize"),
        pytest.param(["--gridsize", str(10 ** 14)], "GiB for its moments, more than can be "
                     "allocated; choose a smaller --gridsize", marks=pytest.mark.skipif(
                         "libasan" in os.environ.get("LD_PRELOAD", ""),
                         reason="the sanitizer's allocator aborts on a request it cannot serve")),
        (["--multiple", "dodge"], "--multiple must be one of 'layer', 'stack', 'fill'"),
        (["--weights", "g"], "column 'g' of w.csv has no numbers"),
        (["--weights", "v"], "--weights must name a column other than --column"),
        (["--weights", "nope"], "w.csv has no column 'nope'"),
        (["--hue-order", "a"], "--hue-order orders the classes of --label"),
        (["--label", "g", "--hue-order", "zz"], "--hue-order names none of the classes of 'g'"),
    ])
    def test_bad_values_are_one_line_naming_the_flag(
        self, ready, sample, tmp_path, capsys, flags, message
    ):
        status, out, err = run(["kde", str(sample), "--column", "v", *flags,
                                "-o", str(tmp_path / "o.json")], capsys)
        assert (status, out) == (1, "")
        assert err.startswith("lumivex: error: ") and err.count("\n") == 1
        assert message in err

    def test_log_x_refuses_values_that_are_not_positive(self, ready, tmp_path, capsys):
        path = tmp_path / "neg.csv"
        path.write_text("v\n-1\n0\n2\n3\n")
        status, _, err = run(["kde", str(path), "--column", "v", "--log-x"], capsys)
        assert status == 1
        assert err == ("lumivex: error: cannot plot column 'v' of neg.csv: --log-x needs "
                       "positive data, but --column has 2 values <= 0\n")

    def test_hue_order_naming_absent_classes_warns_and_draws_the_rest(
        self, ready, sample, tmp_path, capsys
    ):
        target = tmp_path / "o.json"
        status, _, err = run(["kde", str(sample), "--column", "v", "--label", "g",
                              "--hue-order", "zz,b", "-o", str(target)], capsys)
        assert status == 0
        assert err == "lumivex: warning: --hue-order names classes that 'g' does not have: 'zz'\n"
        assert [s["name"] for s in json.loads(target.read_text())["series"]] == ["b"]

# Inputs and outputs the command used to meet with a traceback or a wrong result

NOT_UTF8 = os.fsdecode(b"\xff")


def parquet_case(name, columns):
    """A Parquet file of these pyarrow arrays (made when the case runs)."""
    def write(path):
        import pyarrow as pa
        import pyarrow.parquet as pq

        pq.write_table(pa.table({k: make(pa) for k, make in columns.items()}), str(path))
    return name, write


FOUR_VALUES = lambda pa: pa.array([1.0, 2.0, 3.0, 4.0])  # noqa: E731
# case: (file name and writer, extra arguments, status, text in stderr or the output)
CLI_CASES = {
    "title-not-utf8": (("t.csv", b"v\n1\n2\n4\n"), ["--title", NOT_UTF8, "-o", "out.json"],
                       0, "\\\\xff"),
    "legend-title-not-utf8": (("t.csv", b"v,g\n1,a\n2,a\n4,b\n5,b\n"),
                              ["--label", "g", "--legend-title", NOT_UTF8, "-o", "out.html"],
                              0, "\\\\xff"),
    "colour-not-utf8": (("t.csv", b"v\n1\n2\n4\n"), ["--color", NOT_UTF8, "-o", "out.html"],
                        1, "--color must be a CSS colour"),
    "colour-closing-the-attribute": (("t.csv", b"v\n1\n2\n4\n"),
                                     ["--color", 'red"/><script>', "-o", "out.svg"],
                                     1, "--color must be a CSS colour"),
    "label-of-bytes-not-utf8": (parquet_case("b.parquet", {
        "v": FOUR_VALUES, "g": lambda pa: pa.array([b"\xff", b"a", b"\xfe", b"a"])}),
        ["--label", "g", "-o", "out.html"], 1, "column 'g' holds binary that is not UTF-8 text"),
    "label-of-lists": (parquet_case("l.parquet", {
        "v": FOUR_VALUES, "g": lambda pa: pa.array([[1], [2], [1], [2]])}),
        ["--label", "g", "-o", "out.html"], 1, "holds list<element: int64>: labels must be"),
    "label-of-structs": (parquet_case("s.parquet", {
        "v": FOUR_VALUES, "g": lambda pa: pa.array([{"a": 1}] * 4)}),
        ["--label", "g", "-o", "out.html"], 1, "holds struct<a: int64>: labels must be"),
    "int64-beyond-float64": (parquet_case("i.parquet", {
        "v": lambda pa: pa.array([1, 2, 2**60 + 1, 4], pa.int64())}), ["-o", "out.html"],
        1, "column 'v' holds 1152921504606846977 (int64), beyond 2**53"),
    "uint64-beyond-float64": (parquet_case("u.parquet", {
        "v": lambda pa: pa.array([2**64 - 1, 2, 4], pa.uint64())}), ["-o", "out.html"],
        1, "column 'v' holds 18446744073709551615 (uint64), beyond 2**53"),
    "big-cell-and-a-stray-quote-pyarrow-reads": (
        ("t.csv", b"v,g,w\n1,a," + b"y" * 140_000 + b'"\n2,a,x\n3,b,x\n5,b,x\n'),
        ["--label", "g", "-o", "out.json"], 0, '"name":"a"'),
    "output-name-too-long": (("t.csv", b"v\n1\n2\n4\n"), ["-o", "n" * 300 + ".html"],
                             1, "File name too long"),
}


@pytest.mark.parametrize("case", CLI_CASES)
def test_cli_inputs(ready, arrow, tmp_path, capsys, monkeypatch, case):
    (name, content), extra, expected_status, expected = CLI_CASES[case]
    monkeypatch.chdir(tmp_path)
    if callable(content):
        content(tmp_path / name)
    else:
        (tmp_path / name).write_bytes(content)
    status, out, err = run(["kde", name, "--column", "v"] + extra, capsys)
    assert status == expected_status, err
    if status:
        assert err.startswith("lumivex: error: ") and err.count("\n") == 1, err
        assert expected in err
        assert sorted(p.name for p in tmp_path.iterdir()) == [name]
    else:
        assert err == "" and expected in (tmp_path / extra[-1]).read_text(encoding="utf-8")


class TestOutputs:
    """What the output was set up as is kept; what it must not be is refused."""

    @pytest.fixture
    def data(self, tmp_path, monkeypatch, ready, arrow):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "d.csv").write_text("v\n1\n2\n4\n")
        return tmp_path

    def kde(self, capsys, output="out.html", source="d.csv"):
        return run(["kde", source, "--column", "v", "-o", output], capsys)

    def test_the_permissions_are_kept(self, data, capsys):
        (data / "out.html").write_text("old")
        (data / "out.html").chmod(0o600)
        assert self.kde(capsys)[0] == 0
        assert (data / "out.html").stat().st_mode & 0o777 == 0o600

    def test_a_link_is_written_through(self, data, capsys):
        (data / "real.html").write_text("old")
        (data / "out.html").symlink_to("real.html")
        assert self.kde(capsys)[0] == 0
        assert (data / "out.html").is_symlink()
        assert (data / "real.html").read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
        assert sorted(p.name for p in data.iterdir()) == ["d.csv", "out.html", "real.html"]

    def test_a_fifo_is_refused(self, data, capsys):
        os.mkfifo(data / "out.html")
        status, _, err = self.kde(capsys)
        assert status == 1 and "out.html is not a regular file" in err
        assert (data / "out.html").is_fifo()

    def test_standard_input_from_the_output_is_refused(self, data, capsys, monkeypatch):
        (data / "out.html").write_text("v\n1\n2\n4\n")
        with open(data / "out.html", "rb") as handle:
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(handle))
            status, _, err = self.kde(capsys, source="-")
        assert (status, err) == (1, "lumivex: error: output out.html is the input file; "
                                    "choose another name with -o\n")
        assert (data / "out.html").read_text() == "v\n1\n2\n4\n"

    def test_standard_input_closed(self, data, capsys, monkeypatch):
        monkeypatch.setattr(sys, "stdin", None)
        status, _, err = self.kde(capsys, source="-")
        assert (status, err) == (1, "lumivex: error: standard input is closed: nothing to "
                                    "read\n")


def test_a_terminated_write_leaves_no_temporary_file(ready, tmp_path):
    # SIGTERM while the output is being written: the old page stays, nothing else is left.
    table = tmp_path / "d.csv"
    table.write_text("v\n" + "\n".join(str(i % 97) for i in range(20000)) + "\n")
    target = tmp_path / "out.html"
    target.write_text("the old page\n")
    script = (
        "import os, signal, sys\n"
        "from lumivex import cli\n"
        "replace = os.replace\n"
        "def stopped(temporary, target):\n"
        "    os.kill(os.getpid(), signal.SIGTERM)\n"
        "    replace(temporary, target)\n"
        "os.replace = stopped  # the page is written, not yet renamed into place\n"
        "sys.exit(cli.main(sys.argv[1:]))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, "kde", str(table), "--column", "v", "-o", str(target)],
        capture_output=True, text=True, timeout=120, env=child_env(),
    )
    assert done.returncode == 128 + 15, done.stderr
    assert target.read_text() == "the old page\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.csv", "out.html"]
