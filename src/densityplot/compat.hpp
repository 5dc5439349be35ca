// What depends on the interpreter's version (CPython 3.9 to 3.13): code objects, traceback frames,
// saving the pending exception, type flags and the module definition's slots.
#pragma once

#include <Python.h>

namespace densityplot {

/// Makes a code object that describes a function for introspection and holds no instructions.
PyObject *new_signature_code(int argcount, int nlocals, int flags, PyObject *varnames,
                             PyObject *filename, PyObject *name, int firstlineno);

/// Makes a frame that reports `line` of `filename` in `funcname`, for a traceback entry.
/// The frame keeps no link to the calling frame, so it can be cached and reused.
PyObject *new_entry_frame(const char *filename, const char *funcname, int line, PyObject *globals);

/// Takes the pending exception (if any) out of the thread state until `restore()`, so that code
/// which may raise and clear its own errors can run in between. Restores it when destroyed.
class SavedError {
public:
  SavedError();
  ~SavedError() { restore(); }
  SavedError(const SavedError &) = delete;
  SavedError &operator=(const SavedError &) = delete;

  /// The saved exception, normalised (borrowed; null when none was pending).
  PyObject *exception();

  /// Sets the saved exception again (once), dropping whatever was raised in between.
  void restore();

private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *exception_ = nullptr;
#else
  PyObject *type_ = nullptr;
  PyObject *value_ = nullptr;
  PyObject *traceback_ = nullptr;
#endif
  bool saved_ = true;
};

/// Makes a heap type from `spec`. Under allocation failure 3.11 and 3.12 can fail to make one
/// without setting an exception; that failure is reported as the MemoryError it is.
PyObject *new_heap_type(PyType_Spec *spec);

/// Flags for a type made from a spec that, like a static type, refuses new attributes. Heap types
/// can be made immutable from 3.10 on; a 3.9 heap type stays open to assignment.
#if PY_VERSION_HEX >= 0x030A0000
inline constexpr unsigned long kImmutableTypeFlags = Py_TPFLAGS_IMMUTABLETYPE;
#else
inline constexpr unsigned long kImmutableTypeFlags = 0;
#endif

} // namespace densityplot

/// Module definition slots that only some versions know, placed before the end of the list. The
/// module record is process-wide, so interpreters that can isolate extension modules (3.12+) are
/// told that this one does not support sub-interpreters.
#if PY_VERSION_HEX >= 0x030C0000
#define DENSITYPLOT_VERSION_SLOTS                                                                  \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define DENSITYPLOT_VERSION_SLOTS
#endif
