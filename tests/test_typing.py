"""Type information: the type checker's verdict, the stubs against the compiled
modules, the public API's annotations, and the typed usage example."""

import importlib.util
import inspect
import json
import pkgutil
import subprocess
import sys
import typing
from pathlib import Path

import numpy as np
import pytest

import lumivex
from lumivex import _kde, _kde_figure, _pandas_backend, cli, utils
from lumivex.plot import result, series
from lumivex.plot.plots import densityplot
from lumivex.plot.result import Figure
from lumivex.plot.series import LineSeries

ROOT = Path(__file__).resolve().parent.parent
USAGE = ROOT / "tests" / "typing" / "usage.py"
# The command line's modules each list in __all__ what the others use of them.
CLI_MODULES = tuple(importlib.import_module(f"{cli.__name__}.{found.name}")
                    for found in pkgutil.iter_modules(cli.__path__))
PUBLIC_MODULES = (utils, series, result, cli, *CLI_MODULES, _kde_figure, _pandas_backend)


def run_stub(module):
    """The stub beside a compiled module, run as Python, as a namespace."""
    path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    namespace = {"__name__": module.__name__ + "_stub"}
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), namespace)
    return namespace


def public_callables():
    """Each public function and method, with its qualified name as the id."""
    for module in PUBLIC_MODULES:
        for name in module.__all__:
            value = getattr(module, name)
            if inspect.isfunction(value):
                yield pytest.param(value, id=f"{module.__name__}.{name}")
            elif inspect.isclass(value):
                for attr, member in vars(value).items():
                    if attr.startswith("_") and attr != "__init__":
                        continue
                    if isinstance(member, property):
                        member = member.fget
                    if inspect.isfunction(member):
                        qualname = f"{module.__name__}.{name}.{attr}"
                        yield pytest.param(member, id=qualname)


@pytest.mark.typecheck
def test_type_checker_passes():
    if importlib.util.find_spec("mypy") is None:
        pytest.fail(
            f"mypy is not installed in {sys.prefix}: install requirements/test.txt",
            pytrace=False,
        )
    # Files, options and the cache folder come from pyproject.toml. Each
    # environment checks as its own interpreter: numpy's stubs for newer
    # interpreters use syntax that older ones lack.
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    targets = [[]]
    if ROOT not in Path(lumivex.__file__).resolve().parents:
        # An installed copy, checked as users' type checkers see it, then the
        # example against it (mypy takes a package or files, not both).
        targets = [["-p", "lumivex"], ["tests/typing"]]
    for target in targets:
        checked = subprocess.run(
            [sys.executable, "-m", "mypy", "--python-version", version] + target,
            cwd=str(ROOT),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            universal_newlines=True,
            timeout=600,
        )
        assert checked.returncode == 0, checked.stdout
        assert checked.stdout.startswith("Success: no issues found"), checked.stdout


class TestDensityplotStub:
    @pytest.fixture(scope="class")
    def stub(self):
        return run_stub(densityplot)["kdeplot"]

    def test_parameters_are_those_the_function_reports(self, stub):
        # Parameter equality covers name, kind, default and annotation (the
        # str "unicode" for color, the type bool for fill_area, none elsewhere).
        reported = inspect.signature(densityplot.kdeplot).parameters
        assert list(inspect.signature(stub).parameters.values()) == list(reported.values())

    def test_return_type_is_what_a_call_returns(self, stub):
        figure = densityplot.kdeplot(np.array([0.0, 1.0, 3.0]))
        assert inspect.signature(stub).return_annotation is type(figure)

    def test_docstring_is_the_functions_first_line(self, stub):
        assert stub.__doc__ == densityplot.kdeplot.__doc__.split("\n", 1)[0]

    def test_exports_only_what_the_module_has(self):
        # The stub's alias for the "unicode" annotation is not the module's.
        exported = run_stub(densityplot)["__all__"]
        assert exported and all(hasattr(densityplot, name) for name in exported)


class TestKernelStub:
    @pytest.fixture(scope="class")
    def stub(self):
        return run_stub(_kde)

    def test_same_functions(self, stub):
        compiled = {name for name, value in vars(_kde).items() if inspect.isbuiltin(value)}
        # From 3.14 a module's annotations are a function of its own, `__annotate__`.
        stubbed = {name for name, value in stub.items()
                   if inspect.isfunction(value) and name != "__annotate__"}
        assert stubbed == compiled

    @pytest.mark.parametrize("name", ["density_on_grid", "describe", "_use_vectors",
                                      "class_stats", "plan_layout", "accumulate_moments",
                                      "evaluate_moments"])
    def test_same_parameters(self, stub, name):
        """Names and defaults as the compiled function documents them."""
        def names_and_defaults(function):
            return [(p.name, p.default) for p in inspect.signature(function).parameters.values()]

        assert names_and_defaults(stub[name]) == names_and_defaults(getattr(_kde, name))

    @pytest.mark.parametrize("name", ["density_on_grid", "describe", "_use_vectors",
                                      "class_stats", "plan_layout", "accumulate_moments",
                                      "evaluate_moments"])
    def test_keywords_refused_where_the_stub_refuses_them(self, stub, name):
        # The documented signatures leave out the "/" of one-argument functions.
        parameters = inspect.signature(stub[name]).parameters.values()
        with pytest.raises(TypeError) as caught:
            getattr(_kde, name)(**{p.name: None for p in parameters})
        refused = "takes no keyword arguments" in str(caught.value)
        assert refused == any(p.kind is p.POSITIONAL_ONLY for p in parameters)


def test_type_information_ships_beside_the_modules():
    package = Path(lumivex.__file__).parent
    assert (package / "py.typed").is_file()
    for module in (densityplot, _kde):
        assert Path(module.__file__).with_name(
            module.__name__.rpartition(".")[2] + ".pyi"
        ).is_file()


@pytest.mark.parametrize("function", list(public_callables()))
def test_public_api_is_annotated(function):
    # The hints must also resolve at run time on the oldest interpreter: no
    # names imported for type checkers only, no syntax newer than 3.9.
    hints = typing.get_type_hints(function)
    parameters = [
        name for name in inspect.signature(function).parameters if name != "self"
    ]
    missing = [name for name in parameters + ["return"] if name not in hints]
    assert not missing, f"{function.__qualname__} lacks annotations for {missing}"


class TestUsageExample:
    @pytest.fixture(scope="class")
    def usage(self):
        spec = importlib.util.spec_from_file_location("usage", str(USAGE))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    def test_plot_by_class(self, usage, tmp_path):
        written = usage.plot_by_class(tmp_path)
        assert isinstance(written, Path)
        options = json.loads(written.read_text(encoding="utf-8"))
        assert [s["name"] for s in options["series"]] == ["high", "low"]

    @pytest.mark.parametrize("color", [None, "#D55E00"])
    def test_plot_from_the_package_root(self, usage, color):
        figure = usage.plot_from_the_package_root(color)
        assert isinstance(figure, Figure)
        assert figure.series[0].color == color

    def test_build_by_hand(self, usage):
        figure = usage.build_by_hand()
        assert isinstance(figure, Figure)
        assert [type(s) for s in figure.series] == [LineSeries]

    def test_estimate_with_options(self, usage):
        figure = usage.estimate_with_options([1.0, 2.0, 2.5, 4.0, 4.2], ["a", "a", "b", "b", "b"])
        assert [s.name_ for s in figure.series] == ["a", "b"]
        assert figure.series[0].stack == "classes"

    def test_run_command_line(self, usage, tmp_path, capsys):
        out = tmp_path / "iris.json"
        assert usage.run_command_line(out) == 0
        assert out.is_file()
        assert "wrote" in capsys.readouterr().out
