// Traceback entries at the module's source lines, module-level name lookups, calls, and the
// unpacking of a result into a fixed number of names.
#include "support.hpp"

#include "compat.hpp"
#include "names.hpp"
#include "record.hpp"

#include <cassert>
#include <iterator>

namespace densityplot {

namespace {

/// The function name of each kind of entry, in the order of Entry.
constexpr const char *kEntryNames[] = {kInitName.chars, kFunctionPath.chars};
static_assert(std::size(kEntryNames) == static_cast<std::size_t>(Entry::Kdeplot) + 1,
              "one function name per kind of entry");
static_assert(kDefinitionLine < kEntryLineLimit, "the definition's line has no entry frame");

/// Frames for traceback entries, one per function and line, made on first use and kept.
PyObject *entry_frames[std::size(kEntryNames)][kEntryLineLimit];
/// The globals of those frames: a dict of their own, so that no module namespace is kept alive.
PyObject *entry_globals;

PyObject *entry_frame(Entry entry, int line) {
  PyObject *&slot = entry_frames[static_cast<int>(entry)][line];
  if (slot != nullptr) {
    return slot;
  }
  if (entry_globals == nullptr) {
    Ref globals = Ref::steal(PyDict_New());
    Ref name = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!globals || !name || PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0) {
      return nullptr;
    }
    if (entry_globals == nullptr) {
      entry_globals = globals.release();
    }
  }
  PyObject *frame =
      new_entry_frame(kSourcePath.chars, kEntryNames[static_cast<int>(entry)], line, entry_globals);
  if (frame == nullptr) {
    return nullptr;
  }
  // Making the frame may have let another thread run and fill the slot first.
  if (slot != nullptr) {
    Py_DECREF(frame);
  } else {
    slot = frame;
  }
  return slot;
}

} // namespace

void add_traceback_entry(Entry entry, int line) {
  assert(PyErr_Occurred() && line > 0 && line < kEntryLineLimit);
  SavedError pending;
  // Should the frame not be made, the original exception matters more than the failure to
  // describe where it happened: restoring it drops that failure.
  PyObject *frame = entry_frame(entry, line);
  pending.restore();
  if (frame != nullptr) {
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame));
  }
}

Ref load_global(PyObject *name) {
  PyObject *value = PyDict_GetItemWithError(record.globals, name);
  if (value == nullptr && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyModule_GetDict(record.builtins), name);
    if (value == nullptr && !PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
  }
  return Ref::borrow(value);
}

namespace {
constexpr size_t kMaxArgs = 8;
} // namespace

Ref call(PyObject *callable, std::initializer_list<PyObject *> args, PyObject *keywords) {
  assert(args.size() <= kMaxArgs);
  // Slot 0 stays free so that the callee may prepend `self` in place.
  PyObject *stack[kMaxArgs + 1];
  size_t count = 0;
  for (PyObject *arg : args) {
    stack[++count] = arg;
  }
  size_t keyword_count = keywords ? static_cast<size_t>(PyTuple_GET_SIZE(keywords)) : 0;
  size_t positional = (count - keyword_count) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  return Ref::steal(PyObject_Vectorcall(callable, stack + 1, positional, keywords));
}

Ref call_method(PyObject *self, PyObject *name, std::initializer_list<PyObject *> args) {
  assert(args.size() < kMaxArgs);
  PyObject *stack[kMaxArgs + 1];
  size_t count = 0;
  stack[++count] = self;
  for (PyObject *arg : args) {
    stack[++count] = arg;
  }
  return Ref::steal(
      PyObject_VectorcallMethod(name, stack + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

namespace {

int too_few(Py_ssize_t received) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", received,
               received == 1 ? "" : "s");
  return -1;
}

int too_many(Py_ssize_t expected) {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  return -1;
}

int unpack_sequence(PyObject *value, Ref *items, Py_ssize_t count) {
  Py_ssize_t size = Py_SIZE(value);
  if (size > count) {
    return too_many(count);
  }
  if (size < count) {
    return too_few(size);
  }
  PyObject **source =
      PyTuple_CheckExact(value) ? &PyTuple_GET_ITEM(value, 0) : &PyList_GET_ITEM(value, 0);
  for (Py_ssize_t i = 0; i < count; ++i) {
    items[i] = Ref::borrow(source[i]);
  }
  return 0;
}

int unpack_iterable(PyObject *value, Ref *items, Py_ssize_t count) {
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) {
    return -1;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    items[i] = Ref::steal(PyIter_Next(iterator.get()));
    if (!items[i]) {
      return PyErr_Occurred() ? -1 : too_few(i);
    }
  }
  Ref extra = Ref::steal(PyIter_Next(iterator.get()));
  if (extra) {
    return too_many(count);
  }
  return PyErr_Occurred() ? -1 : 0;
}

} // namespace

int unpack(PyObject *value, Ref *items, Py_ssize_t count) {
  int status = PyTuple_CheckExact(value) || PyList_CheckExact(value)
                   ? unpack_sequence(value, items, count)
                   : unpack_iterable(value, items, count);
  if (status < 0) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      items[i] = Ref();
    }
  }
  return status;
}

} // namespace densityplot
