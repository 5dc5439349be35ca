// The checks that make a buffer view a one-dimensional vector of native values, each refusal
// with its own message.
#include "buffer.hpp"

#include <cstring>

namespace lumivex_kde {

namespace {

/// Whether a struct-module format prefix means native byte order.
bool native_order(const char *fmt) {
  return fmt[0] == '@' || fmt[0] == '=' ||
#if PY_LITTLE_ENDIAN
         fmt[0] == '<';
#else
         fmt[0] == '>' || fmt[0] == '!';
#endif
}

} // namespace

int BufferView::take(PyObject *obj, const char *name, const char *kind) {
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError, "`%s` must be %s, got %.200s", name, kind, Py_TYPE(obj)->tp_name);
    return -1;
  }
  // Strides and format are asked for and checked here, so that each refusal gets its own
  // message.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
    return -1;
  }
  held_ = true;
  return 0;
}

const char *BufferView::native_code() const {
  const char *fmt = format();
  return native_order(fmt) ? fmt + 1 : fmt;
}

int BufferView::check_shape(const char *name) {
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "`%s` must be one-dimensional, got %d dimensions", name,
                 view_.ndim);
    return -1;
  }
  if (view_.shape[0] > 1 && view_.strides && view_.strides[0] != view_.itemsize) {
    PyErr_Format(PyExc_ValueError, "`%s` must be contiguous", name);
    return -1;
  }
  size_ = static_cast<std::size_t>(view_.shape[0]);
  return 0;
}

int Float64View::acquire(PyObject *obj, const char *name, bool writable) {
  if (take(obj, name, "a float64 array") < 0) {
    return -1;
  }
  if (std::strcmp(native_code(), "d") != 0 || view_.itemsize != sizeof(double)) {
    PyErr_Format(PyExc_TypeError, "`%s` must hold native float64 values, got format '%s'", name,
                 format());
    return -1;
  }
  if (check_shape(name) < 0) {
    return -1;
  }
  if (writable && view_.readonly) {
    PyErr_Format(PyExc_ValueError, "`%s` must be writable", name);
    return -1;
  }
  return 0;
}

int IntegerView::acquire(PyObject *obj, const char *name) {
  if (take(obj, name, "an integer array") < 0) {
    return -1;
  }
  const char *code = native_code();
  bool known = std::strlen(code) == 1 && std::strchr("bBhHiIlLqQ", code[0]) != nullptr;
  std::size_t size = itemsize();
  if (!known || !(size == 1 || size == 2 || size == 4 || size == 8)) {
    PyErr_Format(PyExc_TypeError,
                 "`%s` must hold integers (int8, int16, int32 or int64), got format '%s'", name,
                 format());
    return -1;
  }
  signed_ = code[0] >= 'a';
  return check_shape(name);
}

} // namespace lumivex_kde
