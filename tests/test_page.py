"""Chart options, their JSON, and the page and notebook output made of them."""

import json
import math
import re
from pathlib import Path

import numpy as np
import pytest

from lumivex.plot import image, page
from lumivex.plot import library as shipped
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries
from lumivex.utils import DEFAULT_PALETTE
from support.page_figures import (
    FIGURE_CASES,
    HOSTILE_NAMES,
    build_case,
    expected_view,
    kdeplot,
    skip_or_fail,
)

pytestmark = pytest.mark.layer

ROOT = Path(__file__).resolve().parent.parent
RAW_UNSAFE = "<>&\u2028\u2029"


@pytest.fixture
def library():
    try:
        return page.chart_library()
    except page.ChartLibraryMissing as exc:
        skip_or_fail(str(exc))


@pytest.fixture
def fresh_library(monkeypatch):
    """Point the page at another library file; restore the cached one."""

    def use(path):
        monkeypatch.setattr(shipped, "LIBRARY_FILE", path)
        page.chart_library.cache_clear()
        image._engine.cache_clear()

    yield use
    monkeypatch.undo()
    page.chart_library.cache_clear()
    image._engine.cache_clear()


def line(name, xlim, color=None, area=None, xs=(0.0, 1.0, 2.0)):
    return LineSeries(
        data=[[x, 0.5] for x in xs],
        name_=name,
        smooth=True,
        symbol="none",
        color=color,
        areaStyle=area,
        xlim=xlim,
    )


def figure(*series):
    fig = Figure()
    fig.add(list(series))
    return fig


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"non-standard JSON constant {constant}")

    return json.loads(text, parse_constant=refuse)


def json_element(text):
    """Return the ids and parsed content of the page's options elements.

    A chart without a width carries its options as the base of one layout
    per range of widths; the base is returned.
    """
    found = re.findall(
        r'<script type="application/json" id="([^"]+)">(.*?)</script>',
        text,
        re.S,
    )
    parsed = [(element_id, strict_json(body)) for element_id, body in found]
    return [
        (element_id, body.get("baseOption", body))
        for element_id, body in parsed
    ]


def shown_labels(options):
    """The labels that the options show, by their keyword names."""
    titles = {t["id"]: t["text"] for t in options["title"]}
    shown = {
        "title": titles.get("title"),
        "xlabel": options["xAxis"].get("name"),
        "ylabel": options["yAxis"].get("name"),
        "legend_title": titles.get("legend-title"),
    }
    return {key: value for key, value in shown.items() if value is not None}


LABELS = dict(title="T", xlabel="X", ylabel="Y", legend_title="L")


@pytest.mark.parametrize(
    "labels, shown",
    [({}, {"ylabel": "density"}), (LABELS, LABELS),
     ({"legend_title": "L"}, {"ylabel": "density", "legend_title": "L"})],
)
def test_labels_are_shown_and_kept_when_completed_again(labels, shown):
    options = build_case("three-classes-common-norm").to_dict(**labels)
    assert shown_labels(options) == shown
    # Options already complete come back unchanged; a label given again wins.
    assert page.chart_options(options) == options
    again = page.chart_options(options, title="new", ylabel="per cm")
    assert shown_labels(again) == dict(shown, title="new", ylabel="per cm")
    # The grid leaves room for the title above and the axis name below.
    grid = again["grid"]
    assert grid["top"] > 48 and (grid["bottom"] > 16) == ("xlabel" in shown)


@pytest.mark.parametrize(
    "labels, error",
    [
        ({"title": 3}, "`title` must be a str or None, got int"),
        ({"legend_title": b"x"}, "`legend_title` must be a str or None"),
        ({"subtitle": "x"}, "unexpected keyword 'subtitle'"),
    ],
)
@pytest.mark.parametrize("method", ["to_dict", "to_html", "display", "save"])
def test_bad_labels_are_refused(library, tmp_path, labels, error, method):
    fig = build_case("one-curve")
    call = getattr(fig, method)
    args = (tmp_path / "plot.html",) if method == "save" else ()
    with pytest.raises(TypeError, match=error):
        call(*args, **labels)
    assert not (tmp_path / "plot.html").exists()


@pytest.mark.parametrize("case", sorted(FIGURE_CASES))
def test_options_show_the_figure(case):
    fig = build_case(case)
    want = expected_view(fig)
    opts = page.chart_options(fig.to_dict())
    names = [s["name"] for s in want["series"]]
    assert [s["name"] for s in opts["series"]] == names
    assert opts["legend"]["data"] == names
    assert [s["color"] for s in opts["series"]] == [
        s["color"] for s in want["series"]
    ]
    assert [s.get("areaStyle") is not None for s in opts["series"]] == [
        s["filled"] for s in want["series"]
    ]
    assert opts["xAxis"]["type"] == "value"
    assert opts["xAxis"]["min"] == want["xmin"]
    assert opts["xAxis"]["max"] == want["xmax"]
    assert opts["tooltip"]["trigger"] == "axis"
    # Placed explicitly: the library's default place changed between versions.
    # A single curve named "density" needs no legend.
    assert opts["legend"]["show"] is (names != ["density"])
    if opts["legend"]["show"]:
        assert "top" in opts["legend"] and "right" in opts["legend"]
    assert opts["animation"] is True
    assert (
        page.chart_options(fig.to_dict(), animation=False)["animation"]
        is False
    )


LIMITS = [(-5.0, 1.0), (0.0, 3.0), (-math.inf, math.inf)]


@pytest.mark.parametrize("source", ["figure", "raw options"])
def test_axis_bounds_are_the_union_of_finite_limits(source):
    if source == "figure":
        options = figure(
            *(line(f"s{i}", lim) for i, lim in enumerate(LIMITS))
        ).to_dict()
    else:
        # No x axis given: the limits come from the series themselves.
        options = {
            "series": [
                {"name": f"s{i}", "data": [[0.0, 1.0]], "xlim": list(lim)}
                for i, lim in enumerate(LIMITS)
            ]
        }
    out = page.chart_options(options)
    axis = out["xAxis"]
    assert (axis["type"], axis["min"], axis["max"]) == ("value", -5.0, 3.0)
    assert all("xlim" not in s for s in out["series"])


def test_category_axis_lists_categories_in_order():
    fig = kdeplot(
        ["pear", "apple", "fig", "apple", "pear", "kiwi"],
        label=["b", "a", "a", "b", "b", "a"],
    )
    opts = page.chart_options(fig.to_dict())
    assert opts["xAxis"]["type"] == "category"
    assert opts["xAxis"]["data"] == ["apple", "fig", "kiwi", "pear"]
    assert "min" not in opts["xAxis"] and "max" not in opts["xAxis"]
    assert [s["name"] for s in opts["series"]] == ["a", "b"]


def test_given_colour_is_kept_and_others_take_the_palette_by_position():
    fig = figure(
        line("p", (0, 1)),
        line("given", (0, 1), color="#123456"),
        line("q", (0, 1)),
    )
    colours = [s["color"] for s in page.chart_options(fig.to_dict())["series"]]
    assert colours == [DEFAULT_PALETTE[0], "#123456", DEFAULT_PALETTE[2]]


def test_non_finite_numbers_become_null():
    fig = figure(
        line("gaps", (0.0, 2.0), xs=(0.0, float("nan"), float("inf")))
    )
    parsed = strict_json(page.options_json(page.chart_options(fig.to_dict())))
    assert [point[0] for point in parsed["series"][0]["data"]] == [
        0.0,
        None,
        None,
    ]
    assert strict_json(
        page.options_json({"v": np.array([1.0, -np.inf]), "n": np.float32(2)})
    ) == {
        "v": [1.0, None],
        "n": 2.0,
    }


@pytest.mark.parametrize(
    "name", HOSTILE_NAMES + ("plain", "a&b<c>d\u2028\u2029")
)
def test_json_escapes_markup_and_line_separators(name):
    text = page.options_json({"series": [{"name": name}]})
    assert not any(ch in text for ch in RAW_UNSAFE)
    assert strict_json(text)["series"][0]["name"] == name


@pytest.mark.parametrize(
    "bad, error, match",
    [
        ([1, 2], TypeError, "must be a dict"),
        ({"title": "no series"}, ValueError, "'series' list"),
        ({"series": ["not a dict"]}, TypeError, r"\['series'\]\[0\]"),
        ({"series": [{"name": object()}]}, TypeError, r"\['name'\].*object"),
        ({"series": [], 3: "x"}, TypeError, "keys must be str"),
    ],
)
def test_bad_options_are_refused(bad, error, match):
    with pytest.raises(error, match=match):
        page.chart_options(bad)


def test_page_keeps_hostile_names_as_data(library):
    fig = build_case("hostile-names")
    title = HOSTILE_NAMES[0]
    labels = dict(
        title=title,
        xlabel=HOSTILE_NAMES[1],
        ylabel=HOSTILE_NAMES[2],
        legend_title=HOSTILE_NAMES[3],
    )
    text = fig.to_html(**labels)
    assert text.startswith("<!DOCTYPE html>")
    # The library, the options and the start-up script; none from a name.
    assert text.count("<script") == 3
    assert text.count("</script") == 3
    assert "<!--" not in text
    assert "<title>&lt;/script&gt;&lt;script&gt;" in text
    ((element_id, options),) = json_element(text)
    assert sorted(s["name"] for s in options["series"]) == sorted(
        HOSTILE_NAMES
    )
    assert shown_labels(options) == labels
    assert f'<div id="{element_id[: -len("-options")]}"' in text
    assert library in text


def test_notebook_outputs_have_their_own_ids(library):
    fig = build_case("two-classes-common-norm")
    ids = []
    for _ in range(2):
        bundle = fig._repr_mimebundle_()
        fragment = bundle["text/html"]
        ((data_id, options),) = json_element(fragment)
        chart_id = data_id[: -len("-options")]
        assert f'<div id="{chart_id}"' in fragment
        assert (
            json.dumps(chart_id) in fragment
            and json.dumps(data_id) in fragment
        )
        assert [s["name"] for s in options["series"]] == ["a", "b"]
        assert "<html" not in fragment
        assert "'a'" in bundle["text/plain"] and "'b'" in bundle["text/plain"]
        ids.append(chart_id)
    assert ids[0] != ids[1]


@pytest.mark.parametrize("height", [0, -5, 2.5, True, "400"])
def test_fragment_height_must_be_a_positive_int(library, height):
    with pytest.raises(ValueError, match="height"):
        page.render_fragment(build_case("one-curve").to_dict(), height=height)
    with pytest.raises(ValueError, match="height"):
        build_case("one-curve").display(height=height)


def test_save_writes_html_or_json_by_suffix(library, tmp_path):
    """Images are in test_image.py."""
    fig = build_case("three-classes-common-norm")
    want = expected_view(fig)
    fig.save(tmp_path / "plot.HTML")
    saved = (tmp_path / "plot.HTML").read_text(encoding="utf-8")
    assert saved.startswith("<!DOCTYPE html>") and library in saved
    fig.save(str(tmp_path / "plot.json"))
    options = strict_json((tmp_path / "plot.json").read_text(encoding="utf-8"))
    assert [s["name"] for s in options["series"]] == [
        "setosa",
        "versicolor",
        "virginica",
    ]
    assert (options["xAxis"]["min"], options["xAxis"]["max"]) == (
        want["xmin"],
        want["xmax"],
    )
    assert (tmp_path / "plot.json").read_text(
        encoding="utf-8"
    ) == fig.to_json()
    with pytest.raises(ValueError, match=r"\.html, \.json, \.svg or \.png"):
        fig.save(tmp_path / "plot.pdf")
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "plot.HTML",
        "plot.json",
    ]


def test_copied_library_is_safe_to_inline_and_keeps_its_licences(library):
    assert re.search(r"</script|<!--", library, re.I) is None
    static = shipped.LIBRARY_FILE.parent
    for licence in ("LICENSE", "NOTICE"):
        assert (static / licence).stat().st_size > 0
    manifest = ROOT / "package.json"
    if manifest.is_file():
        pinned = json.loads(manifest.read_text())["dependencies"]["echarts"]
        assert (static / "VERSION").read_text().strip() == pinned
        assert f'version="{pinned}"' in library


def test_missing_library_says_how_to_get_it(fresh_library, tmp_path):
    fresh_library(tmp_path / "echarts.min.js")
    with pytest.raises(
        page.ChartLibraryMissing,
        match=r"npm ci && python tools/fetch_echarts\.py",
    ):
        build_case("one-curve").to_html()
    # Notebook display degrades to text instead of failing.
    bundle = build_case("one-curve")._repr_mimebundle_()
    assert "text/html" not in bundle and "'density'" in bundle["text/plain"]
    assert "image/svg+xml" not in bundle
    assert bundle["text/plain"].count("the chart library is missing") == 1


@pytest.mark.parametrize("poison", ["a</SCRIPT>b", "x<!--y"])
def test_unsafe_library_is_refused(fresh_library, tmp_path, poison):
    path = tmp_path / "echarts.min.js"
    path.write_text(f"var s='{poison}';")
    fresh_library(path)
    with pytest.raises(RuntimeError, match="cannot be inlined"):
        page.chart_library()
