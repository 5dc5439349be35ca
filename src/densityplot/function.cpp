// The kdeplot function object: its type, its introspection attributes and its call binding.
#include "function.hpp"

#include "common/handle.hpp"
#include "compat.hpp"
#include "figure.hpp"
#include "names.hpp"
#include "record.hpp"
#include "support.hpp"

#include <structmember.h>

#include <iterator>

namespace densityplot {

namespace {

// The documentation text as published, its typos ("np.darray", "Weather") and tab indentation
// included: kdeplot.__doc__ must equal the original's, character for character.
constexpr const char kDoc[] = "Draw density plot\n"
                              "\n"
                              "\tParameters\n"
                              "\t----------\n"
                              "\tx : np.darray, List\n"
                              "\t\tData element 1\n"
                              "\ty :  np.darray, List, optional\n"
                              "\t\tData element 2, by default None\n"
                              "\tlabel : np.darray, List, optional\n"
                              "\t\tThe label of data class, by default None\n"
                              "\tcolor : str, optional\n"
                              "\t\tColor of density plot, by default None\n"
                              "\tcommon_norm: bool, optional\n"
                              "\t\tWeather use observation ratio to norm the density. \n"
                              "\tfill_area : bool, optional\n"
                              "\t\tWhether to fill the area under the curve, by default True\n"
                              "\n"
                              "\tReturns\n"
                              "\t-------\n"
                              "\tFigure\n"
                              "\t\tThe figure object\n"
                              "\t";

/// A function object of its own type, offering the attributes that introspection reads.
struct KdeplotObject {
  PyObject_HEAD PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *defaults; ///< what introspection reports; binding uses the record's defaults
  PyObject *kwdefaults;
  PyObject *annotations;
  PyObject *globals;
  PyObject *code;
  PyObject *dict;
  PyObject *weakreflist;
};

KdeplotObject *as_kdeplot(PyObject *self) { return reinterpret_cast<KdeplotObject *>(self); }

// ---- Call binding -------------------------------------------------------------------------

/// Binds the positional and keyword arguments to the parameters, as owned references.
class Binder {
public:
  Binder() {
    const Strings &s = record.str;
    PyObject *const names[] = {s.x, s.y, s.label, s.color, s.common_norm, s.fill_area};
    static_assert(std::size(names) == kParameterCount, "one name per parameter");
    for (Py_ssize_t k = 0; k < kParameterCount; ++k) {
      names_[k] = names[k];
    }
  }

  int bind(PyObject *args, PyObject *kwargs) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > kParameterCount || (kwargs == nullptr && given < kRequiredParameterCount)) {
      return count_error(given);
    }
    for (Py_ssize_t k = 0; k < given; ++k) {
      values_[k] = Ref::borrow(PyTuple_GET_ITEM(args, k));
    }
    if (kwargs != nullptr && bind_keywords(kwargs, given) < 0) {
      return -1;
    }
    for (Py_ssize_t k = given; k < kParameterCount; ++k) {
      if (!values_[k]) {
        values_[k] = Ref::borrow(PyTuple_GET_ITEM(record.defaults, k - kRequiredParameterCount));
      }
    }
    return check_color();
  }

  PyObject *value(Py_ssize_t k) const { return values_[k].get(); }

private:
  /// One hashed lookup per parameter not given positionally, stopping once every keyword is
  /// accounted for; the walk over the dict runs only when some keyword is left over.
  int bind_keywords(PyObject *kwargs, Py_ssize_t given) {
    Py_ssize_t remaining = PyDict_GET_SIZE(kwargs);
    for (Py_ssize_t k = given; k < kParameterCount; ++k) {
      if (k >= kRequiredParameterCount && remaining <= 0) {
        return 0;
      }
      PyObject *found = PyDict_GetItemWithError(kwargs, names_[k]);
      if (found != nullptr) {
        values_[k] = Ref::borrow(found);
        --remaining;
      } else if (PyErr_Occurred()) {
        return binding_error();
      } else if (k < kRequiredParameterCount) {
        return count_error(given);
      }
    }
    return remaining > 0 ? walk_keywords(kwargs, given) : 0;
  }

  int walk_keywords(PyObject *kwargs, Py_ssize_t given) {
    Py_ssize_t pos = 0;
    PyObject *key, *found;
    while (PyDict_Next(kwargs, &pos, &key, &found)) {
      Py_ssize_t k = find_identical(key, given, kParameterCount);
      if (k < 0) {
        if (!PyUnicode_Check(key)) {
          PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kFunctionName);
          return binding_error();
        }
        k = find_equal(key, given, kParameterCount);
      }
      if (k < 0) {
        bool repeated = find_identical(key, 0, given) >= 0 || find_equal(key, 0, given) >= 0;
        PyErr_Format(PyExc_TypeError,
                     repeated ? "%s() got multiple values for keyword argument '%U'"
                              : "%s() got an unexpected keyword argument '%U'",
                     kFunctionName, key);
        return binding_error();
      }
      values_[k] = Ref::borrow(found);
    }
    return 0;
  }

  Py_ssize_t find_identical(PyObject *key, Py_ssize_t from, Py_ssize_t to) const {
    for (Py_ssize_t k = from; k < to; ++k) {
      if (key == names_[k]) {
        return k;
      }
    }
    return -1;
  }

  /// Compares the text itself: a str subclass's own __eq__ is not consulted.
  Py_ssize_t find_equal(PyObject *key, Py_ssize_t from, Py_ssize_t to) const {
    for (Py_ssize_t k = from; k < to; ++k) {
      if (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(names_[k]) &&
          PyUnicode_Compare(key, names_[k]) == 0) {
        return k;
      }
    }
    return -1;
  }

  int check_color() const {
    PyObject *color = values_[3].get();
    if (color != Py_None && Py_TYPE(color) != &PyUnicode_Type) {
      PyErr_Format(PyExc_TypeError,
                   "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "color",
                   PyUnicode_Type.tp_name, Py_TYPE(color)->tp_name);
      return -1;
    }
    return 0;
  }

  [[gnu::cold]] static int count_error(Py_ssize_t given) {
    bool too_few = given < kRequiredParameterCount;
    Py_ssize_t limit = too_few ? kRequiredParameterCount : kParameterCount;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 kFunctionName, too_few ? "at least" : "at most", limit, limit == 1 ? "" : "s",
                 given);
    return binding_error();
  }

  [[gnu::cold]] static int binding_error() {
    add_traceback_entry(Entry::Kdeplot, kDefinitionLine);
    return -1;
  }

  PyObject *names_[kParameterCount];
  Ref values_[kParameterCount];
};

PyObject *call_kdeplot(PyObject *args, PyObject *kwargs) {
  if (!record_ready()) {
    PyErr_Format(PyExc_RuntimeError, "%s is not loaded: its import failed", kModuleName);
    return nullptr;
  }
  Binder binder;
  if (binder.bind(args, kwargs) < 0) {
    return nullptr;
  }
  return build_figure(binder.value(0), binder.value(1), binder.value(2), binder.value(3),
                      binder.value(4), binder.value(5));
}

PyObject *kdeplot_call(PyObject *, PyObject *args, PyObject *kwargs) {
  return guarded([args, kwargs] { return call_kdeplot(args, kwargs); }, nullptr);
}

// ---- Attributes ---------------------------------------------------------------------------

PyObject *get_closure(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_object(PyObject *self, void *offset) {
  PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                                   reinterpret_cast<Py_ssize_t>(offset));
  // A function that the garbage collector has cleared reports None rather than crashing.
  if (value == nullptr) {
    value = Py_None;
  }
  Py_INCREF(value);
  return value;
}

/// Stores `value` in the slot at `offset`, checking it as the matching attribute of a Python
/// function would: `accepts` tells whether the type fits, `deletable` maps deletion to None.
int set_checked(PyObject *self, PyObject *value, void *offset, bool (*accepts)(PyObject *),
                const char *attribute, const char *expected, bool deletable) {
  if (value == nullptr) {
    if (!deletable) {
      PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, expected);
      return -1;
    }
    value = Py_None;
  }
  if (!accepts(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, expected);
    return -1;
  }
  PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                                  reinterpret_cast<Py_ssize_t>(offset));
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

bool is_str(PyObject *value) { return PyUnicode_Check(value); }
bool is_tuple_or_none(PyObject *value) { return value == Py_None || PyTuple_Check(value); }
bool is_dict_or_none(PyObject *value) { return value == Py_None || PyDict_Check(value); }
bool is_dict(PyObject *value) { return PyDict_Check(value); }
bool is_code(PyObject *value) { return PyCode_Check(value); }

#define DENSITYPLOT_OFFSET(field) reinterpret_cast<void *>(offsetof(KdeplotObject, field))

int set_name(PyObject *self, PyObject *value, void *offset) {
  return set_checked(self, value, offset, is_str, "__name__", "string", false);
}
int set_qualname(PyObject *self, PyObject *value, void *offset) {
  return set_checked(self, value, offset, is_str, "__qualname__", "string", false);
}
int set_defaults(PyObject *self, PyObject *value, void *offset) {
  return set_checked(self, value, offset, is_tuple_or_none, "__defaults__", "tuple", true);
}
int set_kwdefaults(PyObject *self, PyObject *value, void *offset) {
  return set_checked(self, value, offset, is_dict_or_none, "__kwdefaults__", "dict", true);
}
int set_annotations(PyObject *self, PyObject *value, void *offset) {
  return set_checked(self, value, offset, is_dict, "__annotations__", "dict", false);
}
int set_code(PyObject *self, PyObject *value, void *offset) {
  return set_checked(self, value, offset, is_code, "__code__", "code", false);
}

PyGetSetDef kdeplot_getset[] = {
    {"__name__", get_object, set_name, nullptr, DENSITYPLOT_OFFSET(name)},
    {"__qualname__", get_object, set_qualname, nullptr, DENSITYPLOT_OFFSET(qualname)},
    {"__defaults__", get_object, set_defaults, nullptr, DENSITYPLOT_OFFSET(defaults)},
    {"__kwdefaults__", get_object, set_kwdefaults, nullptr, DENSITYPLOT_OFFSET(kwdefaults)},
    {"__annotations__", get_object, set_annotations, nullptr, DENSITYPLOT_OFFSET(annotations)},
    {"__code__", get_object, set_code, nullptr, DENSITYPLOT_OFFSET(code)},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kdeplot_members[] = {
    {"__module__", T_OBJECT, offsetof(KdeplotObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(KdeplotObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(KdeplotObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/// How a type made from a spec learns where its instances keep their dict and weak references.
PyMemberDef kdeplot_offsets[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(KdeplotObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(KdeplotObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef DENSITYPLOT_OFFSET

// ---- Type slots ---------------------------------------------------------------------------

int kdeplot_traverse(PyObject *self, visitproc visit, void *arg) {
  KdeplotObject *f = as_kdeplot(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

int kdeplot_clear(PyObject *self) {
  KdeplotObject *f = as_kdeplot(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

void kdeplot_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_kdeplot(self)->weakreflist != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  kdeplot_clear(self);
  PyObject_GC_Del(self);
  // Each function holds a reference to its heap type.
  Py_DECREF(type);
}

PyObject *kdeplot_repr(PyObject *self) {
  PyObject *qualname = as_kdeplot(self)->qualname;
  // A function that the garbage collector has cleared has no name left.
  return PyUnicode_FromFormat("<function %S at %p>", qualname ? qualname : Py_None, self);
}

/// Only the exec step makes these functions, filling in every attribute.
[[maybe_unused]] PyObject *kdeplot_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

/// Binds like a Python function when stored on a class.
PyObject *kdeplot_descr_get(PyObject *self, PyObject *instance, PyObject *) {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

/// What readying puts in the type's dict: the wrappers of tp_repr, tp_call and tp_descr_get and
/// the two offset members, five entries at most (see new_heap_type); a 3.9 type, whose dict grows
/// safely, also gets the wrapper of its own tp_new.
PyType_Slot kdeplot_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(kdeplot_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(kdeplot_repr)},
    {Py_tp_call, reinterpret_cast<void *>(kdeplot_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(kdeplot_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(kdeplot_clear)},
    {Py_tp_members, kdeplot_offsets},
    {Py_tp_descr_get, reinterpret_cast<void *>(kdeplot_descr_get)},
    DENSITYPLOT_REFUSING_NEW_SLOT(kdeplot_new){0, nullptr},
};

/// A function implemented in C++ that introspection treats as a Python function. The type has no
/// documentation of its own: a type's would hide the member that gives each function its own.
/// Made anew by every load, so that a failure while making it leaves nothing half-made behind for
/// the next load to trip over. Attribute access is the generic one, inherited from object; the
/// members and getsets are added by new_heap_type (see there why).
constexpr auto kFunctionTypeName = join(kModulePrefix.chars, "native_function");

PyType_Spec kdeplot_spec = {
    kFunctionTypeName.chars,
    sizeof(KdeplotObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | kImmutableTypeFlags | kNoInstancesFlags,
    kdeplot_slots,
};

} // namespace

PyObject *new_kdeplot_function(PyObject *annotations) {
  Ref type = Ref::steal(new_heap_type(&kdeplot_spec, kdeplot_members, kdeplot_getset));
  if (!type) {
    return nullptr;
  }
  Ref name = Ref::borrow(record.str.kdeplot);
  Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
  Ref doc = Ref::steal(PyUnicode_FromString(kDoc));
  if (!name || !module || !doc) {
    return nullptr;
  }
  // The new function holds a reference to its type of its own.
  KdeplotObject *f = PyObject_GC_New(KdeplotObject, reinterpret_cast<PyTypeObject *>(type.get()));
  if (f == nullptr) {
    return nullptr;
  }
  Py_INCREF(name.get());
  f->name = name.get();
  f->qualname = name.release();
  f->module = module.release();
  f->doc = doc.release();
  Py_INCREF(record.defaults);
  f->defaults = record.defaults;
  Py_INCREF(Py_None);
  f->kwdefaults = Py_None;
  Py_INCREF(annotations);
  f->annotations = annotations;
  Py_INCREF(record.globals);
  f->globals = record.globals;
  Py_INCREF(record.code);
  f->code = record.code;
  f->dict = nullptr;
  f->weakreflist = nullptr;
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject *>(f);
}

} // namespace densityplot
