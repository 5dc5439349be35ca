#include "compat.hpp"

#include "handle.hpp"

#include <frameobject.h>

namespace densityplot {

PyObject *new_signature_code(int argcount, int nlocals, int flags, PyObject *varnames,
                             PyObject *filename, PyObject *name, int firstlineno) {
  Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
  Ref empty_tuple = Ref::steal(PyTuple_New(0));
  if (!empty_bytes || !empty_tuple) {
    return nullptr;
  }
  PyObject *nothing = empty_tuple.get();
  PyCodeObject *code =
      PyCode_New(argcount, 0, nlocals, 0, flags, empty_bytes.get(), nothing, nothing, varnames,
                 nothing, nothing, filename, name, firstlineno, empty_bytes.get());
  if (code != nullptr) {
    // PyCode_New adds CO_NOFREE; introspection should see exactly the flags asked for.
    code->co_flags = flags;
  }
  return reinterpret_cast<PyObject *>(code);
}

PyObject *new_entry_frame(const char *filename, const char *funcname, int line, PyObject *globals) {
  // An empty line table makes every instruction offset report the first line.
  Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(filename, funcname, line)));
  if (!code) {
    return nullptr;
  }
  PyFrameObject *frame = PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), globals, nullptr);
  if (frame == nullptr) {
    return nullptr;
  }
  // A cached frame must not keep the frame of whoever first failed alive.
  Py_CLEAR(frame->f_back);
  return reinterpret_cast<PyObject *>(frame);
}

} // namespace densityplot
