// Helpers shared by the loader, the binding and the figure builder.
#pragma once

#include "common/handle.hpp"

#include <initializer_list>
#include <new>

namespace densityplot {

using lumivex::Ref;

/// The exception firewall of each function that the interpreter calls: runs `body` and returns
/// its result, or `failed` with MemoryError set when it throws std::bad_alloc. That is the one
/// exception the code can meet (an allocation of the standard library failing); no C++
/// exception may unwind into the interpreter.
template <typename Body>
auto guarded(Body &&body, decltype(body()) failed) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    return failed;
  }
}

/// The function names that traceback entries carry.
enum class Entry { Init, Kdeplot };

/// The source lines that traceback entries can report: 1 to kEntryLineLimit - 1.
inline constexpr int kEntryLineLimit = 128;

/// Adds one traceback entry for the pending exception: `entry` at `line` of the module's source.
/// The pending exception is kept even if the entry cannot be made.
void add_traceback_entry(Entry entry, int line);

/// Reads a module-level name: the namespace first, then the builtins module.
/// Raises NameError when neither holds it.
Ref load_global(PyObject *name);

/// Calls `callable` with positional arguments followed by keyword values, one for each name in
/// `keywords` (a tuple, or null for none).
Ref call(PyObject *callable, std::initializer_list<PyObject *> args, PyObject *keywords = nullptr);

/// Calls the method `name` of `self` with positional arguments.
Ref call_method(PyObject *self, PyObject *name, std::initializer_list<PyObject *> args = {});

/// Reads an attribute.
inline Ref get_attr(PyObject *obj, PyObject *name) {
  return Ref::steal(PyObject_GetAttr(obj, name));
}

/// Unpacks `value` into exactly `count` items, as an assignment to `count` names would.
/// Returns -1 with ValueError (or the iterator's own error) when it does not hold exactly that
/// many.
int unpack(PyObject *value, Ref *items, Py_ssize_t count);

} // namespace densityplot
