"""The extension against the Python module it stands for (src/densityplot/densityplot.py)."""
import ast
import inspect
import re
import traceback
from pathlib import Path

import numpy as np
import pytest

from support import kdeplot_source as source
from support.extension import ENTRY, SOURCE, kdeplot_entries
from support.fakes import Boom, boom

pytestmark = pytest.mark.native

SRC = source.SOURCE_FILE.parent
VARIABLE_COUNT = 24


def cpp(name):
    return (SRC / name).read_text(encoding="utf-8")


def snake_case(camel):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", camel).lower()


def line_enum():
    """The enum of statement lines in figure.cpp, as snake-case name -> line."""
    body = re.search(r"enum Line : int \{(.*?)\};", cpp("figure.cpp"), re.S).group(1)
    return {snake_case(name): int(line) for name, line in re.findall(r"\bk(\w+) = (\d+),", body)}


def cpp_imports():
    """(line, module, level, from-names, bound as) of the imports that module.cpp runs."""
    text = cpp("module.cpp")
    numpy = re.search(r'\*line = (\d+);\s*if \(run_import\("numpy", 0, \{\}, "np"\)', text)
    kde_line = re.search(r"\*line = (\d+);\s*if \(import_gaussian_kde\(\)", text)
    kde = re.search(r'run_import\("([\w.]+)", 0, \{"(\w+)"\}, nullptr\) == 0', text)
    statements = [(int(numpy.group(1)), "numpy", 0, (), "np"),
                  (int(kde_line.group(1)), kde.group(1), 0, (kde.group(2),), None)]
    for line, module, level, names in re.findall(
            r'\{(\d+), "(\w+)", (\d+), \{([^}]*)\}, nullptr\}', text):
        statements.append((int(line), module, int(level), tuple(re.findall(r'"(\w+)"', names)),
                           None))
    return statements


def statement_lines(function):
    return {node.lineno for node in ast.walk(function) if isinstance(node, ast.stmt)}


class TestWrittenDown:
    """What the C++ numbers and names, as the Python file has it."""

    def test_every_line_of_the_enum_is_its_statement(self):
        enum = line_enum()
        assert len(enum) >= 29
        assert {name: source.LINE.get(name) for name in enum} == enum

    def test_every_named_line_starts_a_statement_of_the_body(self):
        body_start = source.FUNCTION.body[1].lineno
        starts = statement_lines(source.FUNCTION)
        assert all(line in starts and line >= body_start for line in source.LINE.values())

    def test_imports_are_the_lines_the_load_runs(self):
        assert cpp_imports() == source.IMPORTS
        assert [line for line, *_ in source.IMPORTS] == [1, 2, 4, 5, 6, 7]

    def test_definition_line(self, dp):
        defined = re.search(r"kDefinitionLine = (\d+);", cpp("record.hpp")).group(1)
        assert int(defined) == source.DEFINITION_LINE == dp.kdeplot.__code__.co_firstlineno

    def test_documentation_text(self, dp):
        assert source.DOCSTRING == dp.kdeplot.__doc__
        assert len(source.DOCSTRING) == 508
        # The text and the body: the body's first statement follows the text's last line.
        assert source.FUNCTION.body[0].end_lineno + 1 == source.FUNCTION.body[1].lineno

    def test_local_variables(self, dp):
        names = dp.kdeplot.__code__.co_varnames
        assert len(names) == VARIABLE_COUNT
        assert sorted(source.FUNCTION_CODE.co_varnames) == sorted(names)
        assert source.FUNCTION_CODE.co_argcount == dp.kdeplot.__code__.co_argcount
        assert source.binding_order() == names

    def test_signature(self, dp):
        function = source.python_kdeplot({})
        assert inspect.signature(function) == inspect.signature(dp.kdeplot)
        assert function.__defaults__ == dp.kdeplot.__defaults__
        assert list(function.__annotations__.items()) == list(dp.kdeplot.__annotations__.items())


def python_twin(world):
    """The Python kdeplot, seeing the same collaborators as the extension."""
    return source.python_kdeplot(dict(world.dp.__dict__))


CALLS = {
    "numeric": ([3.0, 1.0, 2.0, 5.0], {}),
    "numeric, unfilled": ([3.0, 1.0, 2.0], {"fill_area": 0, "color": "#abcdef"}),
    "classes": ([3.0, 1.0, 2.0, 5.0, 4.0], {"label": [1, 0, 1, 2, 0]}),
    "classes, uncommon": ([3.0, 1.0, 2.0, 5.0], {"label": ["b", "a", "b", "a"],
                                                 "common_norm": False, "fill_area": None}),
    "text": (["b", "a", "c"], {}),
    "text classes": (["b", "a", "c"], {"label": [0, 1, 0]}),
}


@pytest.mark.parametrize("x, kwargs", CALLS.values(), ids=CALLS)
def test_python_twin_makes_the_same_calls(world, x, kwargs):
    """Both make the same calls of their collaborators, with equal arguments, in order."""
    def run(kdeplot):
        world.log.clear()
        fig = kdeplot(x, **kwargs)
        return [(who, [np.asarray(a).tolist() if isinstance(a, np.ndarray) else a for a in args],
                 kwargs) for who, args, kwargs in world.log], fig.added

    assert run(python_twin(world)) == run(world.dp.kdeplot)


FAILURES = {
    "normalise": ("check_input", [1.0, 2.0], None),
    "fit": ("gaussian_kde", [1.0, 2.0], None),
    "curve": ("calculate_density_curve", [1.0, 2.0], None),
    "single_series": ("LineSeries", [1.0, 2.0], None),
    "class_curve": ("calculate_density_curve", [1.0, 2.0], [0, 1]),
    "class_series": ("LineSeries", [1.0, 2.0], [0, 1]),
    "figure": ("Figure", [1.0, 2.0], None),
}


@pytest.mark.parametrize("statement", FAILURES)
def test_python_twin_fails_at_the_line_the_extension_reports(world, statement):
    name, x, label = FAILURES[statement]
    setattr(world.dp, name, boom)
    python = python_twin(world)
    with pytest.raises(Boom) as excinfo:
        python(x, label=label)
    lines = [entry.lineno for entry in traceback.extract_tb(excinfo.value.__traceback__)
             if Path(entry.filename) == source.SOURCE_FILE]
    with pytest.raises(Boom) as native:
        world.dp.kdeplot(x, label=label)
    assert [(SOURCE, lines[-1], ENTRY)] == kdeplot_entries(native) == [
        (SOURCE, source.LINE[statement], ENTRY)]
