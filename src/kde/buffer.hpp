// A float64 vector seen through the buffer protocol.
#pragma once

#include <Python.h>

#include <cstddef>

namespace lumivex_kde {

/// Holds a buffer view of a one-dimensional, C-contiguous, native float64 vector until release()
/// (with the interpreter lock held). The view keeps its exporter alive and, for numpy,
/// unresizable. There is deliberately no destructor: a thread that the interpreter ends at exit
/// while it waits for the lock is unwound without the lock, and must run no code that needs it.
class Float64View {
public:
  Float64View() = default;
  Float64View(const Float64View &) = delete;
  Float64View &operator=(const Float64View &) = delete;

  /// Gives the view back; harmless when none is held.
  void release() {
    if (held_) {
      held_ = false;
      PyBuffer_Release(&view_);
    }
  }

  /// Takes the view of `obj`; on failure returns false with a TypeError or ValueError set that
  /// names the argument `name`.
  bool acquire(PyObject *obj, const char *name, bool writable);

  const double *data() const { return static_cast<const double *>(view_.buf); }
  double *mutable_data() const { return static_cast<double *>(view_.buf); }
  std::size_t size() const { return size_; }

private:
  Py_buffer view_{};
  bool held_ = false;
  std::size_t size_ = 0;
};

/// Holds a buffer view of a one-dimensional, C-contiguous vector of native integers (8, 16, 32
/// or 64 bits, signed or not) until release(), like Float64View.
class IntegerView {
public:
  IntegerView() = default;
  IntegerView(const IntegerView &) = delete;
  IntegerView &operator=(const IntegerView &) = delete;

  void release() {
    if (held_) {
      held_ = false;
      PyBuffer_Release(&view_);
    }
  }

  /// Takes the view of `obj`; on failure returns false with a TypeError or ValueError set that
  /// names the argument `name`.
  bool acquire(PyObject *obj, const char *name);

  const void *data() const { return view_.buf; }
  std::size_t size() const { return size_; }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  bool is_signed() const { return signed_; }

private:
  Py_buffer view_{};
  bool held_ = false, signed_ = true;
  std::size_t size_ = 0;
};

} // namespace lumivex_kde
