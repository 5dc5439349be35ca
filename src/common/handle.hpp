// Owned references to Python objects, shared by both extension modules.
#pragma once

#include <Python.h>

namespace lumivex {

/// Owns one reference to a Python object (or none) and releases it when it goes out of scope.
///
/// Made only through the named factories, so that every construction says whether it takes over
/// a new reference or adds one to a borrowed object.
class Ref {
public:
  Ref() noexcept = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~Ref() { Py_XDECREF(ptr_); }

  /// Takes over a new reference (or null, which leaves the handle empty).
  static Ref steal(PyObject *ptr) noexcept { return Ref(ptr); }
  /// Adds a reference to a borrowed object.
  static Ref borrow(PyObject *ptr) noexcept {
    Py_XINCREF(ptr);
    return Ref(ptr);
  }

  /// Takes the new reference before dropping the old one: the old object's finaliser may run
  /// arbitrary code, which must already see this handle holding its new value.
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      PyObject *old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }

  PyObject *get() const noexcept { return ptr_; }
  /// Hands the reference back to C code, leaving the handle empty.
  PyObject *release() noexcept {
    PyObject *ptr = ptr_;
    ptr_ = nullptr;
    return ptr;
  }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
  explicit Ref(PyObject *ptr) noexcept : ptr_(ptr) {}
  PyObject *ptr_ = nullptr;
};

} // namespace lumivex
