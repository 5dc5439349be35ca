// Faults planted on purpose, to prove that the sanitizer set-up reports them. Built by the
// sanitizer tests only; not part of the package.
#include <Python.h>

#include <climits>

namespace {

/// Reads the buffer of a bytes object after dropping the only reference to it.
PyObject *use_after_free(PyObject *, PyObject *) {
  PyObject *bytes = PyBytes_FromStringAndSize("planted fault", 13);
  if (bytes == nullptr) {
    return nullptr;
  }
  const volatile char *buffer = PyBytes_AS_STRING(bytes);
  Py_DECREF(bytes);
  return PyLong_FromLong(buffer[3]);
}

/// Adds one to the largest int, which the language leaves undefined.
PyObject *signed_overflow(PyObject *, PyObject *) {
  volatile int largest = INT_MAX;
  return PyLong_FromLong(largest + 1);
}

PyMethodDef methods[] = {
    {"use_after_free", use_after_free, METH_NOARGS, nullptr},
    {"signed_overflow", signed_overflow, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "planted", nullptr, -1, methods,
                      nullptr,               nullptr,   nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit_planted(void) { return PyModule_Create(&module); }
