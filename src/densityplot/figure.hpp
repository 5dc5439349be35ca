// The body of kdeplot: from the bound arguments to the returned figure.
#pragma once

#include <Python.h>

namespace densityplot {

/// Builds the figure for one call. The arguments are borrowed; the builder takes its own
/// references. Returns a new reference, or null with an exception set and its traceback entry
/// added.
PyObject *build_figure(PyObject *x, PyObject *y, PyObject *label, PyObject *color,
                       PyObject *common_norm, PyObject *fill_area);

} // namespace densityplot
