// What depends on the interpreter's version: code objects and traceback frames.
#pragma once

#include <Python.h>

namespace densityplot {

/// Makes a code object that describes a function for introspection and holds no instructions.
PyObject *new_signature_code(int argcount, int nlocals, int flags, PyObject *varnames,
                             PyObject *filename, PyObject *name, int firstlineno);

/// Makes a frame that reports `line` of `filename` in `funcname`, for a traceback entry.
/// The frame keeps no link to the calling frame, so it can be cached and reused.
PyObject *new_entry_frame(const char *filename, const char *funcname, int line, PyObject *globals);

} // namespace densityplot
