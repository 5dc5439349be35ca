"""The notebook output's parts, without a notebook (JupyterLab itself: test_notebook.py)."""
import base64
import gzip
import json
import re

import pytest

from lumivex.plot import notebook, page
from support.page_figures import build_case, skip_or_fail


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
        assert options == notebook.compact(fig.to_dict(title="t"))
        assert shown["media"] == notebook.compact(page.page_media(options)["media"])
        # Cut alike, the axis still begins at the first point.
        first = options["series"][0]["data"][0][0]
        assert options["xAxis"]["min"] <= first
        values = [v for s in options["series"] for point in s["data"] for v in point]
        assert all(float(f"{v:.5g}") == v for v in values)

    def test_a_width_gives_the_renderer_options_laid_out_for_it(self, fresh_process):
        fig = build_case("three-classes-common-norm")
        data = fig.display(width=500, theme="dark")._repr_mimebundle_()[notebook.MIME_TYPE]
        assert data == {"options": page.options_json(notebook.compact(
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
        # The later one waits for the library where it is not on the page yet.
        assert page.LIBRARY_EVENT in second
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
    assert notebook.compact(value) == cut
