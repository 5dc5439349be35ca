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

/// Makes a heap type from `spec`, whose slots give no members but the offset ones and no getsets:
/// those of `members` and `getsets` (each ending with an empty entry, kept for the type's
/// lifetime) are added to the new type's dict here, by plain item assignment. Readying a type
/// inserts its descriptors with the interpreter's set-default operation, which in 3.13.0 reports
/// success when growing the dict fails and leaves the dict counting an entry it never stored; a
/// later resize or the garbage collector then reads garbage (CPython gh-109700). A spec whose
/// slots give at most five entries (the dict's first table) is readied without growing the dict.
/// Under allocation failure 3.11 and 3.12 can fail to make a type without setting an exception;
/// that failure is reported as the MemoryError it is.
PyObject *new_heap_type(PyType_Spec *spec, PyMemberDef *members, PyGetSetDef *getsets);

/// Flags for a type made from a spec whose instances only this module makes: from 3.10 the
/// interpreter refuses to make them ("cannot create '<name>' instances"); a 3.9 type gets a
/// tp_new slot of its own that says the same (DENSITYPLOT_REFUSING_NEW_SLOT).
#if PY_VERSION_HEX >= 0x030A0000
inline constexpr unsigned long kNoInstancesFlags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#define DENSITYPLOT_REFUSING_NEW_SLOT(function)
#else
inline constexpr unsigned long kNoInstancesFlags = 0;
#define DENSITYPLOT_REFUSING_NEW_SLOT(function) {Py_tp_new, reinterpret_cast<void *>(function)},
#endif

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
