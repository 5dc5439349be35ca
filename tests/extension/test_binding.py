"""Binding the arguments of kdeplot: defaults, keyword matching and every error text."""
import pytest

from support.extension import ENTRY, SOURCE, kdeplot_entries, raw_call
from support.kdeplot_source import DEFINITION_LINE

PARAMETERS = ("x", "y", "label", "color", "common_norm", "fill_area")
DEFAULTS = (None, None, None, True, True)


@pytest.fixture
def bound(dp):
    """Calls kdeplot and returns what the body received: its first collaborator stops there."""
    seen = []

    class Bound(Exception):
        pass

    def check_input(values):
        seen.append(values)
        raise Bound

    dp.check_input = check_input

    def call(args, kwargs=None, raw=False):
        seen.clear()
        with pytest.raises(Bound):
            if raw:
                raw_call(dp.kdeplot, args, kwargs)
            else:
                dp.kdeplot(*args, **(kwargs or {}))
        return seen[0]
    return call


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


class OddKey(str):
    """A str subclass whose hash and equality differ from its text."""

    def __new__(cls, text, hash_of=None, equal=None):
        key = super().__new__(cls, text)
        key.hash_of, key.equal = hash_of, equal
        return key

    def __hash__(self):
        return hash(self.hash_of if self.hash_of is not None else str(self))

    def __eq__(self, other):
        if self.equal is not None:
            return self.equal(other)
        return str.__eq__(self, other)


class TestKeywordNames:
    def test_subclass_key_with_parameter_text_binds(self, bound):
        key = OddKey("label", hash_of="other")
        assert bound((1,), {key: 3}, raw=True) == [1, None, 3]

    def test_key_equal_to_every_str_binds_the_first_lookup(self, bound):
        key = OddKey("zzz", hash_of="y", equal=lambda other: True)
        assert bound((1,), {key: 5}, raw=True) == [1, 5, None]

    def test_key_whose_eq_raises(self, dp):
        def boom(other):
            raise KeyError("eq")
        with pytest.raises(KeyError) as excinfo:
            raw_call(dp.kdeplot, (1,), {OddKey("zzz", hash_of="y", equal=boom): 5})
        assert kdeplot_entries(excinfo) == [(SOURCE, DEFINITION_LINE, ENTRY)]

    def test_key_that_empties_the_dict_while_binding(self, bound):
        kwargs = {}

        def mutate(other):
            kwargs.clear()
            return False
        kwargs["label"] = [3]
        kwargs[OddKey("zzz", hash_of="y", equal=mutate)] = 1
        assert bound((1,), kwargs, raw=True) == [1, None, None]
