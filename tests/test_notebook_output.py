"""The notebook output's parts, without a notebook (JupyterLab itself: test_notebook.py)."""
import base64
import gzip
import json
import re

import pytest

from lumivex.plot import notebook, page
from support.page_figures import build_case, skip_or_fail

pytestmark = pytest.mark.layer


@pytest.fixture
def fresh_process(monkeypatch):
    """A process that has shown no chart yet."""
    monkeypatch.setattr(notebook, "_library_sent", False)
    try:
        return page.chart_library()
    except page.ChartLibraryMissing as exc:
        skip_or_fail(str(exc))


class TestBundle:
    def test_renderer_data_is_the_figures_options_cut_to_a_few_digits(self, fresh_process):
        fig = build_case("three-classes-common-norm")
        data = fig.display(height=321, title="t")._repr_mimebundle_()[notebook.MIME_TYPE]
        assert data["height"] == 321 and "width" not in data
        shown = json.loads(data["options"])
        # Without a width, laid out for the width the output gets, as a page is.
        options = shown["baseOption"]
        assert options == notebook._compact(fig.to_dict(title="t"))
        assert shown["media"] == notebook._compact(page.page_media(options)["media"])
        # Cut alike, the axis still begins at the first point.
        first = options["series"][0]["data"][0][0]
        assert options["xAxis"]["min"] <= first
        values = [v for s in options["series"] for point in s["data"] for v in point]
        assert all(float(f"{v:.5g}") == v for v in values)

    def test_a_width_gives_the_renderer_options_laid_out_for_it(self, fresh_process):
        fig = build_case("three-classes-common-norm")
        data = fig.display(width=500, theme="dark")._repr_mimebundle_()[notebook.MIME_TYPE]
        assert data == {"options": page.options_json(notebook._compact(
            fig.to_dict(width=500, theme="dark"))), "height": page.DISPLAY_HEIGHT, "width": 500}

    def test_only_the_first_fragment_of_a_process_carries_the_library(self, fresh_process):
        library = fresh_process
        fig = build_case("one-curve")
        first, second = (fig._repr_mimebundle_()["text/html"] for _ in range(2))
        # Gzipped, for the browser to unpack.
        (packed,) = re.findall(r'atob\("([A-Za-z0-9+/=]+)"\)', first)
        assert gzip.decompress(base64.b64decode(packed)).decode("utf-8") == library
        assert len(first) < len(library) / 2
        assert "atob(" not in second and library not in second
        # So does the number format the charts share.
        assert page.NUMBER_SCRIPT in first and page.NUMBER_SCRIPT not in second
        # The later one waits for the library where it is not on the page yet.
        assert page._LIBRARY_EVENT in second
        assert len(second) < 30_000

    def test_fragment_without_an_image_shows_the_summary_until_drawn(self, fresh_process):
        bundle = build_case("two-classes-common-norm")._repr_mimebundle_()
        summary = bundle["text/plain"].splitlines()[0]
        assert f"<pre>{summary.replace(chr(39), '&#x27;')}</pre>" in bundle["text/html"]


@pytest.mark.parametrize(
    "value, cut",
    [
        (0.123456789, 0.12346),
        (-4.083782962371356, -4.0838),
        (1.786636543525959e-05, 1.7866e-05),
        ([1, 2.0000001, "x", None, True], [1, 2.0, "x", None, True]),
        ({"a": [[3.14159265, 2]]}, {"a": [[3.1416, 2]]}),
    ],
)
def test_compact_cuts_floats_only(value, cut):
    assert notebook._compact(value) == cut


@pytest.mark.parametrize(
    "data, short",
    [
        ("M50.7 369.5L702 369.5", "M50.7 369.5l651.3 0"),
        ("M50.9 369.2L53.7 369.2L56.5 369.1L59.36 369.14Z", "M50.9 369.2l2.8 0 2.8-.1 2.9 0z"),
        # After a close the steps start from the subpath's start again.
        ("M1 2L3 4ZL5 6M-0.04 0.06 1 1", "M1 2l2 2zl4 4M0 .1l1 .9"),
        # Curves and arcs stay as they are.
        ("M0 0C1 1 2 2 3 3", "M0 0C1 1 2 2 3 3"),
        ("M0 0A5 5 0 0 1 10 0", "M0 0A5 5 0 0 1 10 0"),
    ],
)
def test_image_paths_step_in_tenths_of_a_pixel(data, short):
    assert notebook._short_path(data) == short


def test_image_path_steps_add_up_to_the_rounded_points():
    points = [(50.73 + 2.7817 * i, 369.2 - 0.0333 * i * i % 300) for i in range(200)]
    data = "M" + "L".join(f"{x} {y}" for x, y in points)
    tenths = [round(float(v) * 10)
              for v in re.findall(r"-?\d*\.?\d+", notebook._short_path(data))]
    x = y = 0
    for (want_x, want_y), dx, dy in zip(points, tenths[0::2], tenths[1::2]):
        x, y = x + dx, y + dy
        assert (x, y) == (round(want_x * 10), round(want_y * 10))
