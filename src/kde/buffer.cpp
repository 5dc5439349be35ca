// Float64View::acquire: the checks that make a buffer view a one-dimensional native float64
// vector, each refusal with its own message.
#include "buffer.hpp"

#include <cstring>

namespace lumivex_kde {

namespace {

// Whether a struct-module format prefix means native byte order.
bool native_order(const char *fmt) {
  return fmt[0] == '@' || fmt[0] == '=' ||
#if PY_LITTLE_ENDIAN
         fmt[0] == '<';
#else
         fmt[0] == '>' || fmt[0] == '!';
#endif
}

bool one_contiguous_dimension(const Py_buffer &view, const char *name) {
  if (view.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "`%s` must be one-dimensional, got %d dimensions", name,
                 view.ndim);
    return false;
  }
  if (view.shape[0] > 1 && view.strides && view.strides[0] != view.itemsize) {
    PyErr_Format(PyExc_ValueError, "`%s` must be contiguous", name);
    return false;
  }
  return true;
}

} // namespace

bool IntegerView::acquire(PyObject *obj, const char *name) {
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError, "`%s` must be an integer array, got %.200s", name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
    return false;
  }
  held_ = true;
  const char *fmt = view_.format ? view_.format : "B";
  const char *code = native_order(fmt) ? fmt + 1 : fmt;
  bool known = std::strlen(code) == 1 && std::strchr("bBhHiIlLqQ", code[0]) != nullptr;
  std::size_t itemsize = static_cast<std::size_t>(view_.itemsize);
  if (!known || !(itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8)) {
    PyErr_Format(PyExc_TypeError,
                 "`%s` must hold integers (int8, int16, int32 or int64), got format '%s'", name,
                 fmt);
    return false;
  }
  signed_ = code[0] >= 'a';
  if (!one_contiguous_dimension(view_, name)) {
    return false;
  }
  size_ = static_cast<std::size_t>(view_.shape[0]);
  return true;
}

bool Float64View::acquire(PyObject *obj, const char *name, bool writable) {
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError, "`%s` must be a float64 array, got %.200s", name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  // Ask for strides and format and check them here, so that each refusal gets its own message.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
    return false;
  }
  held_ = true;
  const char *fmt = view_.format ? view_.format : "B";
  bool native = fmt[0] == '@' || fmt[0] == '=' ||
#if PY_LITTLE_ENDIAN
                fmt[0] == '<';
#else
                fmt[0] == '>' || fmt[0] == '!';
#endif
  const char *code = native ? fmt + 1 : fmt;
  if (std::strcmp(code, "d") != 0 || view_.itemsize != sizeof(double)) {
    PyErr_Format(PyExc_TypeError, "`%s` must hold native float64 values, got format '%s'", name,
                 fmt);
    return false;
  }
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "`%s` must be one-dimensional, got %d dimensions", name,
                 view_.ndim);
    return false;
  }
  size_ = static_cast<std::size_t>(view_.shape[0]);
  if (size_ > 1 && view_.strides && view_.strides[0] != static_cast<Py_ssize_t>(sizeof(double))) {
    PyErr_Format(PyExc_ValueError, "`%s` must be contiguous", name);
    return false;
  }
  if (writable && view_.readonly) {
    PyErr_Format(PyExc_ValueError, "`%s` must be writable", name);
    return false;
  }
  return true;
}

} // namespace lumivex_kde
