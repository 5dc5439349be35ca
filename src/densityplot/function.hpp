// The kdeplot function object and its call binding.
#pragma once

#include <Python.h>

namespace densityplot {

/// Makes the kdeplot function object: its code object, defaults, annotations, documentation and
/// globals come from the module record. Returns a new reference, or null with an exception set.
PyObject *new_kdeplot_function(PyObject *annotations);

} // namespace densityplot
