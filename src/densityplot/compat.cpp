// The version-dependent C API calls: code objects, traceback frames, heap types, saved errors.
#include "compat.hpp"

#include "common/handle.hpp"

#include <frameobject.h>
#include <structmember.h>

namespace densityplot {

using lumivex::Ref;

namespace {

PyCodeObject *new_code(int argcount, int nlocals, int flags, PyObject *bytes, PyObject *nothing,
                       PyObject *varnames, PyObject *filename, PyObject *name, int firstlineno) {
#if PY_VERSION_HEX >= 0x030C0000
  // 3.11 added the qualified name and the exception table; 3.12 renamed the call.
  return PyUnstable_Code_New(argcount, 0, nlocals, 0, flags, bytes, nothing, nothing, varnames,
                             nothing, nothing, filename, name, name, firstlineno, bytes, bytes);
#elif PY_VERSION_HEX >= 0x030B0000
  return PyCode_New(argcount, 0, nlocals, 0, flags, bytes, nothing, nothing, varnames, nothing,
                    nothing, filename, name, name, firstlineno, bytes, bytes);
#else
  PyCodeObject *code = PyCode_New(argcount, 0, nlocals, 0, flags, bytes, nothing, nothing, varnames,
                                  nothing, nothing, filename, name, firstlineno, bytes);
  if (code != nullptr) {
    // Before 3.11 PyCode_New adds CO_NOFREE; introspection should see exactly the flags asked for.
    code->co_flags = flags;
  }
  return code;
#endif
}

} // namespace

PyObject *new_signature_code(int argcount, int nlocals, int flags, PyObject *varnames,
                             PyObject *filename, PyObject *name, int firstlineno) {
  Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
  Ref empty_tuple = Ref::steal(PyTuple_New(0));
  if (!empty_bytes || !empty_tuple) {
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(new_code(argcount, nlocals, flags, empty_bytes.get(),
                                               empty_tuple.get(), varnames, filename, name,
                                               firstlineno));
}

PyObject *new_entry_frame(const char *filename, const char *funcname, int line, PyObject *globals) {
  // An empty line table makes every instruction offset report the first line.
  Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, funcname, line)));
  if (!code) {
    return nullptr;
  }
  Ref frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), globals, nullptr)));
  if (!frame) {
    return nullptr;
  }
  PyFrameObject *entry = reinterpret_cast<PyFrameObject *>(frame.get());
#if PY_VERSION_HEX < 0x030B0000
  // PyFrame_New links the calling frame; a cached frame must not keep it alive.
  Py_CLEAR(entry->f_back);
#else
  // From 3.11 the frame is opaque and a frame made here links no caller: only an executing frame
  // gets one, when it finishes. Should that ever change, the frame is unfit to be cached.
  Ref back = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(entry)));
  if (back) {
    PyErr_SetString(PyExc_SystemError, "a traceback frame was linked to its caller");
    return nullptr;
  }
#endif
  return frame.release();
}

namespace {

/// Stores `descriptor` (stolen) under its name in `dict`.
int add_descriptor(PyObject *dict, PyObject *descriptor, const char *name) {
  Ref owned = Ref::steal(descriptor);
  return owned ? PyDict_SetItemString(dict, name, owned.get()) : -1;
}

int add_descriptors(PyTypeObject *type, PyMemberDef *members, PyGetSetDef *getsets) {
  // A heap type's dict is its own on every version (only static built-in types keep theirs
  // elsewhere), and may be filled in while the type is being set up.
  PyObject *dict = type->tp_dict;
  for (PyMemberDef *member = members; member->name != nullptr; ++member) {
    if (add_descriptor(dict, PyDescr_NewMember(type, member), member->name) < 0) {
      return -1;
    }
  }
  for (PyGetSetDef *getset = getsets; getset->name != nullptr; ++getset) {
    if (add_descriptor(dict, PyDescr_NewGetSet(type, getset), getset->name) < 0) {
      return -1;
    }
  }
  // Attribute lookups cached before the descriptors were there are dropped.
  PyType_Modified(type);
  return 0;
}

} // namespace

PyObject *new_heap_type(PyType_Spec *spec, PyMemberDef *members, PyGetSetDef *getsets) {
  Ref type = Ref::steal(PyType_FromSpec(spec));
  if (!type || PyErr_Occurred()) {
    // A type made while an exception is pending was made by a failing set-up: not used.
    if (!PyErr_Occurred()) {
      PyErr_NoMemory();
    }
    return nullptr;
  }
  if (add_descriptors(reinterpret_cast<PyTypeObject *>(type.get()), members, getsets) < 0) {
    return nullptr;
  }
  return type.release();
}

#if PY_VERSION_HEX >= 0x030C0000
SavedError::SavedError() : exception_(PyErr_GetRaisedException()) {}

PyObject *SavedError::exception() { return exception_; }

void SavedError::restore() {
  if (saved_) {
    saved_ = false;
    PyErr_SetRaisedException(exception_);
  }
}
#else
SavedError::SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }

PyObject *SavedError::exception() {
  if (type_ != nullptr) {
    PyErr_NormalizeException(&type_, &value_, &traceback_);
  }
  return value_;
}

void SavedError::restore() {
  if (saved_) {
    saved_ = false;
    PyErr_Restore(type_, value_, traceback_);
  }
}
#endif

} // namespace densityplot
