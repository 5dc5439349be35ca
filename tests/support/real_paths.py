"""kdeplot's paths through the package's own modules, with the real numpy and scipy, for the
tests that repeat them and count what stays behind."""
import numpy as np

from .kdeplot_source import python_kdeplot
from .paths import expect

ARRAY = np.linspace(0.0, 1.0, 200) ** 2
#: name -> path of a kdeplot.
REAL_PATHS = {
    "single": lambda k: k(ARRAY),
    "labels": lambda k: k(ARRAY, label=np.arange(200) % 3),
    "text-labels": lambda k: k(["a", "b", "a"], label=[1, 2, 2]),
    "input-error": expect(ValueError, lambda k: k(ARRAY, label=[1, 2])),
    "text": lambda k: k(np.array(["a", "b", "a", "c"])),
    "missing-values": lambda k: k([1.0, np.nan, 2.0, 4.0], label=["a", "b", None, "a"]),
    "single-observation-class": lambda k: k(ARRAY, label=np.arange(200) == 0),
    "flag-truth-error": expect(ValueError, lambda k: k(ARRAY, label=np.arange(200) % 2,
                                                       fill_area=np.array([1, 2]))),
}


def python_twin(dp):
    """kdeplot written in Python over a copy of the module's namespace: what the interpreter,
    numpy and scipy keep on their own for the same work."""
    return python_kdeplot(dict(dp.__dict__))
