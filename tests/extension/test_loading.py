"""Loading the module: its namespace, the kdeplot function object, and import behaviour."""
import inspect
import os
import pydoc
import sys
import types

import numpy as np
import pytest

from support.extension import MODULE, SOURCE
from support.kdeplot_source import DEFINITION_LINE, IMPORT_LINE
from support.packages import make_package, run_python

DOC_LINES = [
    (0, "Draw density plot"), (0, ""), (1, "Parameters"), (1, "----------"),
    (1, "x : np.darray, List"), (2, "Data element 1"), (1, "y :  np.darray, List, optional"),
    (2, "Data element 2, by default None"), (1, "label : np.darray, List, optional"),
    (2, "The label of data class, by default None"), (1, "color : str, optional"),
    (2, "Color of density plot, by default None"), (1, "common_norm: bool, optional"),
    (2, "Weather use observation ratio to norm the density. "), (1, "fill_area : bool, optional"),
    (2, "Whether to fill the area under the curve, by default True"), (0, ""), (1, "Returns"),
    (1, "-------"), (1, "Figure"), (2, "The figure object"), (1, ""),
]
VARNAMES = ("x", "y", "label", "color", "common_norm", "fill_area", "sort_ind", "x_axis_type",
            "guassian", "bw", "lower", "upper", "unique_label", "series", "lowest", "uppest", "i",
            "uni_label", "weight", "tmp", "range_", "area_style", "_", "fig")


class TestNamespace:
    def test_names_bound_by_the_top_level_in_order(self, dp):
        names = list(dp.__dict__)
        tail = names[names.index("__builtins__"):]
        assert tail == ["__builtins__", "np", "gaussian_kde", "Figure", "RosenblattSubsampler",
                        "LineSeries", "check_input", "calculate_density_curve",
                        "DEFAULT_PALETTE", "kdeplot", "__test__"]

    def test_bound_objects(self, dp):
        import builtins

        import scipy.stats

        from lumivex import utils
        from lumivex.plot import result, sampler, series
        assert dp.__builtins__ is builtins
        assert dp.np is np
        assert dp.gaussian_kde is scipy.stats.gaussian_kde
        assert dp.Figure is result.Figure
        assert dp.RosenblattSubsampler is sampler.RosenblattSubsampler
        assert dp.LineSeries is series.LineSeries
        assert (dp.check_input, dp.calculate_density_curve, dp.DEFAULT_PALETTE) == (
            utils.check_input, utils.calculate_density_curve, utils.DEFAULT_PALETTE)
        assert dp.__test__ == {}

    def test_module_attributes(self, dp):
        assert dp.__name__ == MODULE
        assert dp.__doc__ is None
        assert dp.__package__ == "lumivex.plot.plots"
        assert dp.__file__ == dp.__spec__.origin
        assert dp.__loader__ is dp.__spec__.loader
        assert not hasattr(dp, "__path__")
        assert sys.modules[MODULE] is dp


class TestFunctionObject:
    def test_documentation_text(self, dp):
        doc = dp.kdeplot.__doc__
        assert len(doc) == 508
        assert doc.endswith("\n\t")
        assert doc.split("\n") == ["\t" * tabs + rest for tabs, rest in DOC_LINES]

    def test_attributes(self, dp):
        f = dp.kdeplot
        assert (f.__name__, f.__qualname__, f.__module__) == ("kdeplot", "kdeplot", MODULE)
        assert f.__defaults__ == (None, None, None, True, True)
        assert all(a is b for a, b in zip(f.__defaults__, (None, None, None, True, True)))
        assert f.__kwdefaults__ is None
        assert list(f.__annotations__.items()) == [("color", "unicode"), ("fill_area", bool)]
        assert f.__globals__ is dp.__dict__
        assert f.__closure__ is None
        assert type(f) is not types.FunctionType

    def test_code_object(self, dp):
        code = dp.kdeplot.__code__
        assert isinstance(code, types.CodeType)
        assert (code.co_argcount, code.co_kwonlyargcount, code.co_posonlyargcount) == (6, 0, 0)
        # From 3.13 the interpreter gives every code object room for at least one value.
        stack_size = 1 if sys.version_info >= (3, 13) else 0
        assert (code.co_nlocals, code.co_stacksize, code.co_flags) == (24, stack_size, 3)
        assert code.co_code == b""
        if sys.version_info >= (3, 10):
            assert code.co_linetable == b"" and list(code.co_lines()) == []
        else:
            assert code.co_lnotab == b""
        assert getattr(code, "co_exceptiontable", b"") == b""
        assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
        assert code.co_varnames == VARNAMES
        assert (code.co_filename, code.co_name, code.co_firstlineno) == (
            SOURCE, "kdeplot", DEFINITION_LINE)

    def test_signature_and_help(self, dp):
        text = "(x, y=None, label=None, color: 'unicode' = None, common_norm=True, " \
               "fill_area: bool = True)"
        assert str(inspect.signature(dp.kdeplot)) == text

        # The extension's own annotation: a name, not a type this module defines.
        def kdeplot(x, y=None, label=None, color: "unicode" = None, common_norm=True,  # noqa: F821
                    fill_area: bool = True):
            pass
        kdeplot.__doc__ = dp.kdeplot.__doc__
        # Each interpreter lays help out its own way (3.13 puts a long signature's parameters on
        # lines of their own): below its title, help shows kdeplot as a Python function.
        rendered, reference = (pydoc.render_doc(f, renderer=pydoc.plaintext).split("\n", 1)[1]
                               for f in (dp.kdeplot, kdeplot))
        assert rendered == reference
        assert "Whether to fill the area under the curve" in rendered

    def test_its_type_makes_no_functions(self, dp):
        kind = type(dp.kdeplot)
        assert kind.__qualname__ == "native_function"
        with pytest.raises(TypeError, match="^cannot create "
                           "'lumivex.plot.plots.densityplot.native_function' instances$"):
            kind()
        with pytest.raises(TypeError):
            type("Derived", (kind,), {})

    def test_attribute_assignment(self, dp):
        f = dp.kdeplot
        saved = f.__defaults__
        try:
            f.__defaults__ = (1, 2, 3, 4, 5)
            assert str(inspect.signature(f)).startswith("(x, y=1, label=2")
            del f.__defaults__
            assert f.__defaults__ is None
        finally:
            f.__defaults__ = saved
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
            f.__defaults__ = [1]
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            f.__name__ = 3
        with pytest.raises(AttributeError):
            f.__globals__ = {}
        f.custom = 1
        assert f.__dict__ == {"custom": 1}
        del f.custom

    def test_binds_as_a_method_on_a_class(self, dp):
        holder = type("Holder", (), {"plot": dp.kdeplot})
        assert holder.plot is dp.kdeplot
        bound = holder().plot
        assert isinstance(bound, types.MethodType) and bound.__func__ is dp.kdeplot
        assert repr(dp.kdeplot).startswith("<function kdeplot at 0x")


# ---- Loading in a fresh process --------------------------------------------------------------

def check(process):
    assert process.returncode == 0, process.stderr
    return process.stdout


class TestReimport:
    def test_reimport_and_reload_keep_the_module(self, tmp_path):
        out = check(run_python(make_package(tmp_path), """
            import builtins, importlib, sys
            import lumivex.plot.plots.densityplot as first
            first.LineSeries = "rebound"
            del sys.modules["lumivex.plot.plots.densityplot"]
            for name in ["lumivex.utils", "lumivex.plot.result"]:
                del sys.modules[name]
            import lumivex.plot.plots.densityplot as second
            third = importlib.reload(second)
            print(first is second is third, second.LineSeries, builtins.sibling_runs)
        """))
        assert out.split() == ["True", "rebound", "1"]

    def test_second_interpreter_is_refused(self, tmp_path):
        process = run_python(make_package(tmp_path), """
            import _testcapi
            import lumivex.plot.plots.densityplot
            print(_testcapi.run_in_subinterp("import lumivex.plot.plots.densityplot"))
        """)
        assert check(process).split() == ["-1"]
        assert ("ImportError: Interpreter change detected - this module can only be loaded into "
                "one interpreter per process.") in process.stderr

    def test_isolated_interpreter_is_refused(self, tmp_path):
        process = run_python(make_package(tmp_path), """
            import lumivex.plot.plots.densityplot
            try:
                import _interpreters as interpreters
            except ImportError:
                import _xxsubinterpreters as interpreters
            try:
                failure = interpreters.run_string(interpreters.create(),
                                                  "import lumivex.plot.plots.densityplot")
                print(failure.formatted)
            except interpreters.RunFailedError as e:
                print(e)
        """)
        # From 3.12 the interpreter refuses the module itself, as its definition asks.
        if sys.version_info >= (3, 12):
            refusal = ("module lumivex.plot.plots.densityplot does not support loading in "
                       "subinterpreters")
        else:
            refusal = ("Interpreter change detected - this module can only be loaded into one "
                       "interpreter per process.")
        out = check(process)
        assert "ImportError" in out and out.rstrip().endswith(refusal)

    def test_exec_refuses_a_second_module_object(self, tmp_path):
        out = check(run_python(make_package(tmp_path), """
            import ctypes, importlib.util
            import lumivex.plot.plots.densityplot as dp
            lib = ctypes.PyDLL(dp.__file__)
            lib.PyInit_densityplot.restype = ctypes.c_void_p
            definition = lib.PyInit_densityplot()
            api = ctypes.pythonapi
            api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
            api.PyModule_FromDefAndSpec2.argtypes = [
                ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
            api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
            spec = importlib.util.find_spec("lumivex.plot.plots.densityplot")
            print(api.PyModule_FromDefAndSpec2(definition, spec, 1013) is dp)
            other = type(dp)("other")
            try:
                api.PyModule_ExecDef(other, definition)
            except RuntimeError as e:
                print(e)
        """))
        assert out.splitlines() == [
            "True",
            "Module 'densityplot' has already been imported. Re-initialisation is not supported."]


CREATE_WITH_SPEC = """
    import ctypes, glob, sys
    class Spec:
        name = "lumivex.plot.plots.densityplot"
        loader = None
        parent = "lumivex.plot.plots"
    {spec_body}
    path = glob.glob("lumivex/plot/plots/densityplot*")[0]
    lib = ctypes.PyDLL(path)
    lib.PyInit_densityplot.restype = ctypes.c_void_p
    api = ctypes.pythonapi
    api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
    api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    try:
        module = api.PyModule_FromDefAndSpec2(lib.PyInit_densityplot(), Spec(), 1013)
    except Exception as e:
        print("error", type(e).__name__, e)
    else:
        print(sorted(k for k in vars(module) if k in
                     ("__loader__", "__file__", "__package__", "__path__")))
        print(module.__name__, module.__loader__, getattr(module, "__path__", "-"))
"""


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class TestScipyNamespace:
    def test_import_warns_nothing_and_keeps_the_filters(self, tmp_path):
        # The package itself, imported from outside the tree with warnings as errors.
        out = check(run_python(tmp_path, """
            import warnings
            before = warnings.filters
            kept = list(before)
            import lumivex
            from lumivex.plot.plots import densityplot
            import scipy.stats
            assert lumivex.kdeplot is densityplot.kdeplot
            assert densityplot.gaussian_kde is scipy.stats.gaussian_kde
            # Exactly the filters there were, behind those that numpy and scipy add themselves.
            assert warnings.filters is before and warnings.filters[-len(kept):] == kept
            assert not any(f[1] is not None and "gaussian_kde" in f[1].pattern for f in before)
            print(type(densityplot.kdeplot([1.0, 2.0, 4.0])).__name__)
        """, "-W", "error", extra_path=ROOT))
        assert out.strip() == "Figure"

    KDE_IMPORT_LINE = IMPORT_LINE["scipy.stats.kde"]
    SCIPY_WITHOUT_KDE = {"scipy/__init__.py": "", "scipy/stats/__init__.py": "class gaussian_kde:\n"
                         "    pass\n"}

    @pytest.mark.parametrize("files, expected", [
        ({}, "from scipy.stats"),
        ({"scipy/stats/__init__.py": ""},
         f"ImportError cannot import name gaussian_kde {KDE_IMPORT_LINE}"),
        ({"scipy/stats/kde.py": "import scipy.nothing_here\n"},
         f"ModuleNotFoundError No module named 'scipy.nothing_here' {KDE_IMPORT_LINE}"),
        ({"scipy/__init__.py": "raise ModuleNotFoundError('no scipy', name='scipy')\n"},
         f"ModuleNotFoundError no scipy {KDE_IMPORT_LINE}"),
    ], ids=["kde-gone", "kde-gone-and-no-class", "kde-fails-to-import", "no-scipy"])
    def test_without_the_kde_module(self, tmp_path, files, expected):
        package = make_package(tmp_path, dict(self.SCIPY_WITHOUT_KDE, **files))
        out = check(run_python(package, """
            import traceback, warnings
            import numpy
            before = list(warnings.filters)
            try:
                import lumivex.plot.plots.densityplot as dp
            except ImportError as e:
                line = [t.lineno for t in traceback.extract_tb(e.__traceback__)
                        if t.name == "init lumivex.plot.plots.densityplot"]
                print(type(e).__name__, e, *line)
                assert warnings.filters == before
            else:
                import scipy.stats
                print("from scipy.stats" if dp.gaussian_kde is scipy.stats.gaussian_kde else "?")
        """, "-W", "error"))
        assert out.strip() == expected


class TestCreateStep:
    @pytest.mark.parametrize("spec_body, expected", [
        ("Spec.origin = 'here'\nSpec.submodule_search_locations = ['p']",
         ["['__file__', '__loader__', '__package__', '__path__']",
          "lumivex.plot.plots.densityplot None ['p']"]),
        ("Spec.origin = None\nSpec.submodule_search_locations = None",
         ["['__file__', '__loader__', '__package__']", "lumivex.plot.plots.densityplot None -"]),
        ("del Spec.loader", ["['__loader__', '__package__']", None]),
        ("Spec.origin = property(lambda self: 1 / 0)",
         ["error ZeroDivisionError division by zero"]),
        ("del Spec.name", ["error AttributeError 'Spec' object has no attribute 'name'"]),
    ], ids=["all", "none-values", "missing-attributes", "raising-attribute", "no-name"])
    def test_spec_attributes(self, tmp_path, spec_body, expected):
        script = CREATE_WITH_SPEC.replace("{spec_body}", spec_body.replace("\n", "\n    "))
        lines = check(run_python(make_package(tmp_path), script)).splitlines()
        if expected[-1] is None:
            expected = expected[:1]
            lines = lines[:1]
        assert lines == expected


class TestFailedLoad:
    def test_missing_from_name(self, tmp_path):
        utils = """
            import sys
            def check_input(values):
                return values
            def calculate_density_curve(data, axis, weight=1.0):
                return [], (0.0, 0.0)
            def __getattr__(name):
                if name != "DEFAULT_PALETTE":
                    raise AttributeError(name)
                ns = vars(sys.modules["lumivex.plot.plots.densityplot"])
                print("bound before", name, "check_input" in ns, "calculate_density_curve" in ns)
                raise AttributeError(name)
        """
        out = check(run_python(make_package(tmp_path, {"lumivex/utils.py": utils}), """
            import sys, traceback
            try:
                import lumivex.plot.plots.densityplot
            except ImportError as e:
                print(type(e).__name__, e)
                print(traceback.extract_tb(e.__traceback__)[-1][:3])
            print("lumivex.plot.plots.densityplot" in sys.modules)
            import lumivex.utils
            lumivex.utils.DEFAULT_PALETTE = []
            del lumivex.utils.__getattr__
            import lumivex.plot.plots.densityplot as dp
            print(dp.DEFAULT_PALETTE, dp.kdeplot.__name__)
        """))
        assert out.splitlines() == [
            "bound before DEFAULT_PALETTE True True",
            "ImportError cannot import name DEFAULT_PALETTE",
            f"('lumivex\\\\plot\\\\plots\\\\densityplot', {IMPORT_LINE['utils']}, "
            "'init lumivex.plot.plots.densityplot')",
            "False",
            "[] kdeplot",
        ]

    def test_top_level_load_fails_at_the_first_relative_import(self, tmp_path):
        make_package(tmp_path)
        plots = tmp_path / "lumivex" / "plot" / "plots"
        for built in plots.glob("densityplot*"):
            built.rename(tmp_path / built.name)
        out = check(run_python(tmp_path, """
            import sys, traceback
            try:
                import densityplot
            except ImportError as e:
                print(e)
                print(traceback.extract_tb(e.__traceback__)[-1][:3])
            print("numpy" in sys.modules, "scipy.stats.kde" in sys.modules)
            print("lumivex.plot.plots.densityplot" in sys.modules, "densityplot" in sys.modules)
        """))
        assert out.splitlines() == [
            "attempted relative import with no known parent package",
            f"('lumivex\\\\plot\\\\plots\\\\densityplot', {IMPORT_LINE['result']}, "
            "'init lumivex.plot.plots.densityplot')",
            "True True",
            "False False",
        ]


RUNNING_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"


class TestVersionCheck:
    def test_matching_interpreter_warns_nothing(self, tmp_path):
        out = check(run_python(make_package(tmp_path), """
            import lumivex.plot.plots.densityplot
            print("loaded")
        """, "-W", "error::RuntimeWarning"))
        assert out.strip() == "loaded"

    def test_other_version_warns(self, tmp_path, mismatched_build):
        package = make_package(tmp_path, extension=mismatched_build.path)
        process = run_python(package, """
            import warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", RuntimeWarning)
                import lumivex.plot.plots.densityplot as dp
            print([(w.category.__name__, str(w.message)) for w in caught
                   if w.category is RuntimeWarning])
            print(dp.kdeplot.__name__)
        """)
        assert check(process).splitlines() == [
            f"[('RuntimeWarning', \"compiletime version {mismatched_build.version} of module "
            "'lumivex.plot.plots.densityplot' does not match runtime version "
            f"{RUNNING_VERSION}\")]", "kdeplot"]

    def test_warning_as_error_fails_and_records_nothing(self, tmp_path, mismatched_build):
        package = make_package(tmp_path, extension=mismatched_build.path)
        out = check(run_python(package, """
            import traceback, warnings
            warnings.simplefilter("error", RuntimeWarning)
            try:
                import lumivex.plot.plots.densityplot
            except RuntimeWarning as e:
                print("failed:", e)
                frames = traceback.extract_tb(e.__traceback__)
                print([t for t in frames if t[0].startswith("lumivex")])
            warnings.simplefilter("ignore", RuntimeWarning)
            import lumivex.plot.plots.densityplot as dp
            print(dp.kdeplot.__name__)
        """))
        assert out.splitlines() == [
            f"failed: compiletime version {mismatched_build.version} of module "
            f"'lumivex.plot.plots.densityplot' does not match runtime version {RUNNING_VERSION}",
            "[]",
            "kdeplot"]
