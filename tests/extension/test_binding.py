"""Binding the arguments of kdeplot: defaults, keyword matching and every error text.

Keyword keys with hostile hashes and comparisons are cases of
tests/reliability/test_hostile_callers.py.
"""
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries, raw_call
from support.fakes import bind
from support.kdeplot_source import DEFINITION_LINE

pytestmark = pytest.mark.native

PARAMETERS = ("x", "y", "label", "color", "common_norm", "fill_area")
DEFAULTS = (None, None, None, True, True)


@pytest.fixture
def bound(dp):
    """Calls kdeplot and returns what the body received: its first collaborator stops there."""
    return lambda args, kwargs=None: bind(dp, args, kwargs)


class TestBinding:
    @pytest.mark.parametrize("args, kwargs, expected", [
        ((1,), {}, [1, None, None]),
        ((), {"x": 1}, [1, None, None]),
        ((1, 2, 3), {}, [1, 2, 3]),
        ((1,), {"label": 3, "y": 2}, [1, 2, 3]),
        ((1, 2, 3, "red", 0, ""), {}, [1, 2, 3]),
    ])
    def test_values_reach_the_body(self, bound, args, kwargs, expected):
        assert bound(args, kwargs) == expected

    def test_values_are_passed_unconverted(self, dp, world):
        seen = []
        world.dp.calculate_density_curve = lambda *a, **k: ([], (0.0, 1.0))
        world.dp.LineSeries = lambda **kw: seen.append(kw)
        marker_x = [1.0, 2.0]
        dp.kdeplot(marker_x, None, None, None, 0, "")
        assert world.log.of("check_input")[0][0][0][0] is marker_x
        assert seen[0]["areaStyle"] is None and seen[0]["color"] is None

    def test_defaults_do_not_come_from_the_attribute(self, dp, bound):
        saved = dp.kdeplot.__defaults__
        dp.kdeplot.__defaults__ = ("y!", "label!", "color!", False, False)
        try:
            values = bound((1,))
        finally:
            dp.kdeplot.__defaults__ = saved
        assert values == [1, None, None]

    def test_empty_keyword_dict_binds_like_none(self, bound):
        assert bound((1,), {}) == bound((1,)) == [1, None, None]


class TestBindingErrors:
    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "kdeplot() takes at least 1 positional argument (0 given)"),
        ((), {"y": 1}, "kdeplot() takes at least 1 positional argument (0 given)"),
        ((), {"color": "red", "bogus": 1},
         "kdeplot() takes at least 1 positional argument (0 given)"),
        ((1,) * 7, {}, "kdeplot() takes at most 6 positional arguments (7 given)"),
        ((1,) * 7, {"bogus": 1}, "kdeplot() takes at most 6 positional arguments (7 given)"),
        ((1,), {"x": 1}, "kdeplot() got multiple values for keyword argument 'x'"),
        ((1, 2, 3), {"label": 1}, "kdeplot() got multiple values for keyword argument 'label'"),
        ((1,), {"colour": "red"}, "kdeplot() got an unexpected keyword argument 'colour'"),
        ((1,), {"colour": 1, "x": 2}, "kdeplot() got an unexpected keyword argument 'colour'"),
        ((1,), {"x": 2, "colour": 1}, "kdeplot() got multiple values for keyword argument 'x'"),
        ((1,), {"y": 1, "\udcff": 1}, "kdeplot() got an unexpected keyword argument '\udcff'"),
        ((1,), {"": 1}, "kdeplot() got an unexpected keyword argument ''"),
    ])
    def test_messages_and_the_definition_line(self, dp, args, kwargs, message):
        with pytest.raises(TypeError) as excinfo:
            dp.kdeplot(*args, **kwargs)
        assert str(excinfo.value) == message
        assert kdeplot_entries(excinfo) == [(SOURCE, DEFINITION_LINE, ENTRY)]

    @pytest.mark.parametrize("color, type_name", [(5, "int"), (b"red", "bytes"),
                                                  (type("Colour", (str,), {})("red"), "Colour")])
    def test_color_type_error_adds_no_entry(self, dp, color, type_name):
        with pytest.raises(TypeError) as excinfo:
            dp.kdeplot([1.0, 2.0], color=color)
        assert str(excinfo.value) == (
            f"Argument 'color' has incorrect type (expected str, got {type_name})")
        assert kdeplot_entries(excinfo) == []

    def test_non_string_keyword(self, dp):
        with pytest.raises(TypeError) as excinfo:
            raw_call(dp.kdeplot, (1,), {1: 2})
        assert str(excinfo.value) == "kdeplot() keywords must be strings"
        assert kdeplot_entries(excinfo) == [(SOURCE, DEFINITION_LINE, ENTRY)]

    def test_non_string_key_beside_a_parameter_keyword(self, dp):
        with pytest.raises(TypeError, match="keywords must be strings"):
            raw_call(dp.kdeplot, (), {"x": 1, 2: 3})
