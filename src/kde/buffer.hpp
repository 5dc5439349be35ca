// One-dimensional vectors seen through the buffer protocol.
#pragma once

#include <Python.h>

#include <cstddef>

namespace lumivex_kde {

/// Holds a buffer view of a one-dimensional, C-contiguous vector until release() (with the
/// interpreter lock held). The view keeps its exporter alive and, for numpy, unresizable. There
/// is deliberately no destructor: a thread that the interpreter ends at exit while it waits for
/// the lock is unwound without the lock, and must run no code that needs it.
class BufferView {
public:
  BufferView() = default;
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;

  /// Gives the view back; harmless when none is held.
  void release() {
    if (held_) {
      held_ = false;
      PyBuffer_Release(&view_);
    }
  }

  std::size_t size() const { return size_; }

protected:
  /// Takes the view of `obj`, with its format and strides. Returns -1 with an exception set
  /// when `obj` has none: a TypeError that names the argument `name`, wanted as `kind`.
  int take(PyObject *obj, const char *name, const char *kind);

  /// The view's format, as a message shows it.
  const char *format() const { return view_.format ? view_.format : "B"; }

  /// The format's type code, after a prefix that means native byte order.
  const char *native_code() const;

  /// Checks that the view is one contiguous dimension and records its length. Returns -1 with
  /// a ValueError that names the argument `name` when it is not.
  int check_shape(const char *name);

  Py_buffer view_{};

private:
  bool held_ = false;
  std::size_t size_ = 0;
};

/// A vector of native float64 values.
class Float64View : public BufferView {
public:
  /// Takes the view of `obj`. Returns -1 with a TypeError or ValueError set that names the
  /// argument `name` when it is not such a vector, or is read-only though `writable` is asked.
  int acquire(PyObject *obj, const char *name, bool writable);

  const double *data() const { return static_cast<const double *>(view_.buf); }
  double *mutable_data() const { return static_cast<double *>(view_.buf); }
};

/// A vector of native integers: 8, 16, 32 or 64 bits, signed or not.
class IntegerView : public BufferView {
public:
  /// Takes the view of `obj`. Returns -1 with a TypeError or ValueError set that names the
  /// argument `name` when it is not such a vector.
  int acquire(PyObject *obj, const char *name);

  const void *data() const { return view_.buf; }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  bool is_signed() const { return signed_; }

private:
  bool signed_ = true;
};

} // namespace lumivex_kde
