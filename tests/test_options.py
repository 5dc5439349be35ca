"""Figure options on every output of a figure and on the command line.

Each option is given to each output and looked for in what the output
carries: the chart options (dict, JSON, page, notebook output), the SVG
text, or the PNG's pixel size.
"""

import json
import re
import struct

import numpy as np
import pytest

from lumivex import cli
from lumivex.plot import fonts, image, page
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries
from lumivex.utils import DEFAULT_PALETTE

pytestmark = pytest.mark.layer


def two_curves():
    xs = np.linspace(-3.0, 3.0, 50)
    return Figure().add([
        LineSeries(
            data=np.column_stack([xs, np.exp(-(xs - shift) ** 2) / 2]),
            name_=name, xlim=(-3.0, 3.0), areaStyle={"opacity": 0.8},
        )
        for name, shift in (("a", -0.5), ("b", 0.5))
    ])


LABELS = {"title": "T", "legend_title": "class", "xlabel": "x"}


def options_in(text):
    """The chart options inside a page or notebook fragment."""
    (body,) = re.findall(
        r'<script type="application/json" id="[^"]+">(.*?)</script>', text, re.S
    )
    options = json.loads(body)
    return options.get("baseOption", options)


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def save_as(suffix):
    def save(fig, tmp_path, **settings):
        path = fig.save(tmp_path / f"figure{suffix}", **LABELS, **settings)
        return path.read_bytes() if suffix == ".png" else path.read_text("utf-8")
    return save


def display_html(fig, tmp_path, **settings):
    return fig.display(**LABELS, **settings)._repr_mimebundle_()["text/html"]


# Each output: how to call it, and what its result carries.
OUTPUTS = {
    "to_dict": ("options", lambda fig, tmp_path, **s: fig.to_dict(**LABELS, **s)),
    "to_json": ("options", lambda fig, tmp_path, **s: json.loads(fig.to_json(**LABELS, **s))),
    "to_html": ("page", lambda fig, tmp_path, **s: fig.to_html(**LABELS, **s)),
    "display": ("page", display_html),
    "save.html": ("page", save_as(".html")),
    "save.json": (
        "options", lambda fig, tmp_path, **s: json.loads(save_as(".json")(fig, tmp_path, **s))
    ),
    "to_svg": ("svg", lambda fig, tmp_path, **s: fig.to_svg(**LABELS, **s)),
    "save.svg": ("svg", save_as(".svg")),
    "to_png": ("png", lambda fig, tmp_path, **s: fig.to_png(**LABELS, **s)),
    "save.png": ("png", save_as(".png")),
}
IMAGE_OUTPUTS = {"to_svg", "save.svg", "to_png", "save.png", "display"}
DARK = page.THEMES["dark"]["background"]


def shows_option(option, kind, got, default):
    """Whether an output's result shows the option given in OPTIONS."""
    if kind == "page":
        style = re.search(r'class="lumivex-chart" style="([^"]*)"', got).group(1)
        if option == "width":
            return "width:640px" in style
        if option == "height":
            return "height:360px" in style
        got, default = options_in(got), options_in(default)
        kind = "options"
    if kind == "png":
        size = {"width": (1280, 960), "height": (1600, 720), "scale": (2400, 1440)}
        return png_size(got) == size.get(option, (1600, 960)) and (
            option in size or got != default
        )
    if kind == "svg":
        # Element ids count the engine's charts.
        got, default = (re.sub(r"zr\d+-[a-z]*-?\d*", "zr", svg) for svg in (got, default))
        return {
            "width": '<svg width="640" height="480"' in got,
            "height": '<svg width="800" height="360"' in got,
            "theme": f'fill="{DARK}"' in got,
            "font_size": "font-size:15px" in got and "font-size:12px" not in got,
            "palette": 'stroke="#123456"' in got and 'stroke="#ABCDEF"'.lower() in got.lower(),
            "scale": got == default,
        }.get(option, got != default)
    checks = {
        # Laid out for the width; the layout does not depend on the height.
        "width": lambda: got["title"][0]["textStyle"]["width"]
        < default["title"][0]["textStyle"]["width"],
        "height": lambda: got == default,
        "scale": lambda: got == default,
        "theme": lambda: got["backgroundColor"] == DARK,
        "font_size": lambda: got["textStyle"]["fontSize"] == 15
        and got["legend"]["textStyle"]["fontSize"] == 15,
        "palette": lambda: [s["color"] for s in got["series"]] == ["#123456", "#abcdef"],
        "xlim": lambda: (got["xAxis"]["min"], got["xAxis"]["max"]) == (-1.0, 1.0),
        "ylim": lambda: (got["yAxis"]["min"], got["yAxis"]["max"]) == (0.0, 1.0),
        "legend": lambda: got["legend"]["orient"] == "horizontal"
        and got["legend"]["bottom"] == 16,
    }
    return checks[option]()


OPTIONS = {
    "width": 640,
    "height": 360,
    "theme": "dark",
    "font_size": 15,
    "palette": ["#123456", "#abcdef"],
    "xlim": (-1, 1),
    "ylim": (0, 1),
    "legend": "bottom",
    "scale": 3,
}


@pytest.fixture(scope="module")
def images():
    try:
        image.require()
        fonts.sans_serif()
    except image.ImageUnavailable as exc:
        pytest.skip(f"image support unavailable: {exc}")


@pytest.fixture(scope="module")
def defaults(tmp_path_factory):
    """Each output's result without options, made once."""
    return {}


@pytest.mark.parametrize("option", sorted(OPTIONS))
@pytest.mark.parametrize("output", sorted(OUTPUTS))
def test_every_output_takes_every_option(
    output, option, defaults, tmp_path, request
):
    if output in IMAGE_OUTPUTS:
        request.getfixturevalue("images")
    kind, make = OUTPUTS[output]
    fig = two_curves()
    if output not in defaults:
        defaults[output] = make(fig, tmp_path)
    got = make(fig, tmp_path, **{option: OPTIONS[option]})
    assert shows_option(option, kind, got, defaults[output])


BAD_OPTIONS = [
    ("width", 0, "`width` must be an int from 1 to 10000 pixels, got 0"),
    ("width", 2.5, "`width` must be an int"),
    ("height", True, "`height` must be an int"),
    ("height", 10001, "`height` must be an int from 1 to 10000"),
    ("theme", "blue", "`theme` must be one of 'light', 'dark', got 'blue'"),
    ("font_size", 0, "`font_size` must be a number from 6 to 48"),
    ("font_size", "12px", "`font_size` must be a number"),
    ("palette", "#123456", "`palette` must be a list of colours"),
    ("palette", [], "`palette` must hold at least one colour"),
    ("palette", ["#123456", "tab:red"], r"`palette\[1\]` must be a CSS colour .* got 'tab:red'"),
    ("palette", ["notacolor"], r"`palette\[0\]` must be a CSS colour .* got 'notacolor'"),
    ("palette", ["#12345"], r"`palette\[0\]` must be a CSS colour"),
    ("xlim", (1, 0), r"`xlim` must have low < high, got \(1, 0\)"),
    ("xlim", (0, float("nan")), "`xlim` ends must be finite numbers or None"),
    ("ylim", 3, r"`ylim` must be a pair \(low, high\)"),
    ("legend", "left", "`legend` must be one of 'right', 'top', 'bottom', 'none'"),
    ("scale", 9, "`scale` must be an int from 1 to 8, got 9"),
]


@pytest.mark.parametrize("output", sorted(OUTPUTS))
@pytest.mark.parametrize(
    "option, value, message", BAD_OPTIONS, ids=[f"{o}={v!r}" for o, v, _ in BAD_OPTIONS]
)
def test_bad_options_are_refused_by_every_output(output, option, value, message, tmp_path):
    _, make = OUTPUTS[output]
    with pytest.raises(ValueError, match=message):
        make(two_curves(), tmp_path, **{option: value})
    assert list(tmp_path.iterdir()) == []


def test_unknown_keyword_names_the_options():
    with pytest.raises(TypeError, match="unexpected keyword 'colour'; the options are title"):
        two_curves().to_png(colour="red")


@pytest.mark.parametrize(
    "colour",
    ["#abc", "#abcd", "#AABBCC", "#aabbccdd", "rgb(1, 2, 3)", "rgba(1,2,3,0.5)",
     "hsl(120, 50%, 50%)", "hsla(120,50%,50%,.5)", "steelblue", "Red", "transparent"],
)
def test_css_colours_are_accepted_in_a_palette(colour):
    options = two_curves().to_dict(palette=[colour])
    assert options["series"][0]["color"] == colour


class TestDefaults:
    def test_single_density_curve_has_no_legend(self):
        xs = np.linspace(0.0, 1.0, 5)
        fig = Figure().add(LineSeries(data=np.column_stack([xs, xs]), name_="density"))
        assert fig.to_dict()["legend"]["show"] is False
        assert fig.to_dict(legend="right")["legend"]["show"] is True
        # A heading of a hidden legend is hidden with it.
        titles = fig.to_dict(legend_title="class")["title"]
        assert [t.get("show") for t in titles] == [False]

    def test_palette_never_repeats_below_24_series(self):
        xs = np.linspace(0.0, 1.0, 5)
        fig = Figure().add([
            LineSeries(data=np.column_stack([xs, xs]), name_=str(i)) for i in range(30)
        ])
        series = fig.to_dict()["series"]
        looks = [(s["color"].lower(), s.get("lineStyle", {}).get("type")) for s in series]
        assert len(set(looks[:24])) == 24
        assert len({colour for colour, _ in looks[:24]}) == 24
        assert [c for c, _ in looks[:12]] == [c.lower() for c in DEFAULT_PALETTE]
        assert {dash for _, dash in looks[12:24]} == {"dashed"}

    def test_own_colours_compose_with_a_palette(self):
        xs = np.linspace(0.0, 1.0, 5)
        fig = Figure().add([
            LineSeries(data=np.column_stack([xs, xs]), name_="a"),
            LineSeries(data=np.column_stack([xs, xs]), name_="b", color="#ff0000"),
            LineSeries(data=np.column_stack([xs, xs]), name_="c"),
        ])
        options = fig.to_dict(palette=["#111111", "#222222"])
        colours = [s["color"] for s in options["series"]]
        # After the palette's last colour, the next round is lighter and dashed.
        assert colours[:2] == ["#111111", "#ff0000"] and colours[2] not in colours[:2]
        assert options["series"][2]["lineStyle"]["type"] == "dashed"
        # Finished options take another palette; the own colour stays.
        again = page.chart_options(options, palette=["#333333", "#444444", "#555555"])
        assert [s["color"] for s in again["series"]] == ["#333333", "#ff0000", "#555555"]
        assert "lineStyle" not in again["series"][2]
        assert page.chart_options(options) == options

    def test_category_axis_takes_no_xlim(self):
        fig = Figure().add(LineSeries(data=[["a", 0.5], ["b", 0.5]], name_="share"))
        with pytest.raises(ValueError, match="`xlim` applies to a value axis"):
            fig.to_dict(xlim=(0, 1))


@pytest.fixture
def csv_table(tmp_path):
    path = tmp_path / "table.csv"
    rows = ["v,g"] + [f"{v},{'ab'[i % 2]}" for i, v in enumerate(np.linspace(0, 5, 40))]
    path.write_text("\n".join(rows) + "\n")
    return path


CLI_FLAGS = [
    (["--width", "640"], "width"),
    (["--height", "360"], "height"),
    (["--theme", "dark"], "theme"),
    (["--font-size", "15"], "font_size"),
    (["--palette", "#123456, #abcdef"], "palette"),
    (["--xlim=-1,1"], "xlim"),
    (["--ylim", "0,1"], "ylim"),
    (["--legend", "bottom"], "legend"),
    (["--scale", "3"], "scale"),
]


@pytest.mark.parametrize("flags, option", CLI_FLAGS, ids=[o for _, o in CLI_FLAGS])
def test_command_line_takes_every_option(flags, option, csv_table, tmp_path, capsys):
    pytest.importorskip("pyarrow")
    written = {}
    for name, extra in (("default", []), ("given", flags)):
        out = tmp_path / f"{name}.json"
        argv = ["kde", str(csv_table), "--column", "v", "--label", "g", "--title", "T",
                "-o", str(out), *extra]
        assert cli.main(argv) == 0, capsys.readouterr().err
        written[name] = json.loads(out.read_text())
    assert shows_option(option, "options", written["given"], written["default"])


@pytest.mark.parametrize(
    "flags, status, message",
    [
        (["--width", "0"], 1,
         "lumivex: error: `width` must be an int from 1 to 10000 pixels, got 0"),
        (["--width", "wide"], 2, "argument --width: invalid int value: 'wide'"),
        (["--theme", "blue"], 2, "argument --theme: invalid choice: 'blue'"),
        (["--font-size", "99"], 1, "lumivex: error: `font_size` must be a number from 6 to 48"),
        (["--palette", "#123456,notacolor"], 1,
         "lumivex: error: `palette[1]` must be a CSS colour"),
        (["--xlim", "3,1"], 1, "lumivex: error: `xlim` must have low < high"),
        (["--xlim", "1"], 2, "argument --xlim: expected LOW,HIGH, got '1'"),
        (["--ylim", "a,b"], 2, "argument --ylim: expected two numbers LOW,HIGH"),
        (["--legend", "left"], 2, "argument --legend: invalid choice: 'left'"),
        (["--scale", "0"], 1, "lumivex: error: `scale` must be an int from 1 to 8, got 0"),
    ],
)
def test_command_line_option_errors(flags, status, message, csv_table, tmp_path, capsys):
    out = tmp_path / "out.json"
    argv = ["kde", str(csv_table), "--column", "v", "-o", str(out), *flags]
    if status == 2:
        with pytest.raises(SystemExit) as stopped:
            cli.main(argv)
        assert stopped.value.code == 2
    else:
        assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert message in err
    if status == 1:
        assert err.count("\n") == 1
    assert not out.exists()
