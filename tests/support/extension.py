"""The extension module under test: its names, its traceback entries, calls through the C API."""
import ctypes
import traceback

MODULE = "lumivex.plot.plots.densityplot"
#: The function name of the extension's traceback entries.
ENTRY = "lumivex.plot.plots.densityplot.kdeplot"
#: The file name of the extension's traceback entries.
SOURCE = "lumivex\\plot\\plots\\densityplot"
COLLABORATORS = ("np", "check_input", "calculate_density_curve", "LineSeries", "Figure",
                 "gaussian_kde")


def kdeplot_entries(excinfo):
    """The traceback entries that the extension added: (file, line, function)."""
    return [(entry.filename, entry.lineno, entry.name)
            for entry in traceback.extract_tb(excinfo.value.__traceback__)
            if entry.filename == SOURCE]


def raw_call(function, args, kwargs):
    """Calls through the C API, which lets a keyword dict hold keys of any type."""
    api = ctypes.pythonapi
    api.PyObject_Call.restype = ctypes.py_object
    api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return api.PyObject_Call(function, args, kwargs)
