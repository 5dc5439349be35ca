// Loading: the module definition, its create and exec steps, and the module record.
#include "common/handle.hpp"
#include "compat.hpp"
#include "function.hpp"
#include "names.hpp"
#include "record.hpp"
#include "support.hpp"

#include <cassert>
#include <cctype>
#include <cstring>
#include <iterator>
#include <utility>

#ifndef DENSITYPLOT_BUILT_FOR_MAJOR
#define DENSITYPLOT_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef DENSITYPLOT_BUILT_FOR_MINOR
#define DENSITYPLOT_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace densityplot {

ModuleRecord record;

namespace {

// The source lines of the module's top level, which a failed load reports.
constexpr int kSetupLine = 1;

/// The locals of kdeplot in densityplot.py: its parameters, then the others as the numeric path
/// first binds them.
constexpr const char *const kVariables[] = {
    "x",           "y",        "label", "color",     "common_norm", "fill_area",    "sort_ind",
    "x_axis_type", "guassian", "bw",    "lower",     "upper",       "unique_label", "series",
    "lowest",      "uppest",   "i",     "uni_label", "weight",      "tmp",          "range_",
    "area_style",  "_",        "fig"};
constexpr int kVariableCount = static_cast<int>(std::size(kVariables));
static_assert(kVariableCount >= kParameterCount, "the parameters are the first locals");

/// Room for the names the load reads besides the record's strings and kdeplot's locals: the
/// ModuleSpec's and the warnings module's attributes, and the names it imports.
constexpr size_t kOtherNameRoom = 32;

/// Every str that `interned` made, by its text (a literal of this library), kept until the
/// process ends like the record. A load that fails and the next try then find their names interned
/// already instead of interning them anew: the interpreter's table of interned strings is not
/// grown again for every failed load, a growth that 3.13.0 cannot survive failing (its
/// set-default operation counts the entry that it failed to store).
struct InternedName {
  const char *text;
  PyObject *str;
};
InternedName interned_names[kStringCount + kVariableCount + kOtherNameRoom];
size_t interned_count;

PyObject *interned(const char *text) {
  for (size_t i = 0; i < interned_count; ++i) {
    if (interned_names[i].text == text) {
      Py_INCREF(interned_names[i].str);
      return interned_names[i].str;
    }
  }
  PyObject *str = PyUnicode_InternFromString(text);
  if (str != nullptr && PyObject_Hash(str) == -1) {
    Py_CLEAR(str);
  }
  assert(interned_count < std::size(interned_names) && "kOtherNameRoom is too small");
  if (str != nullptr && interned_count < std::size(interned_names)) {
    Py_INCREF(str);
    interned_names[interned_count++] = {text, str};
  }
  return str;
}

/// obj.<name>, looked up by an interned name. From 3.12 the interpreter's attribute cache keeps
/// the name objects it last looked up by their address, so a name made anew for every lookup
/// (as by PyObject_GetAttrString) stays alive in it for a while: each failed load would seem
/// to leak its names.
PyObject *get_attribute(PyObject *obj, const char *name) {
  Ref key = Ref::steal(interned(name));
  return key ? PyObject_GetAttr(obj, key.get()) : nullptr;
}

int set_attribute(PyObject *obj, const char *name, PyObject *value) {
  Ref key = Ref::steal(interned(name));
  return key ? PyObject_SetAttr(obj, key.get(), value) : -1;
}

// ---- Create step --------------------------------------------------------------------------

/// Stores spec.<attribute> as `key` in the module's namespace. A spec without the attribute
/// leaves the key out; so does a None value when `store_none` is false.
int copy_spec_attribute(PyObject *spec, const char *attribute, PyObject *globals, const char *key,
                        bool store_none) {
  Ref value = Ref::steal(get_attribute(spec, attribute));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return -1;
    }
    PyErr_Clear();
    return 0;
  }
  if (value.get() == Py_None && !store_none) {
    return 0;
  }
  return PyDict_SetItemString(globals, key, value.get());
}

/// The ModuleSpec's name. A module named by anything but a str is one the interpreter refuses to
/// execute (SystemError "nameless module"), so such a name fails the create step instead.
Ref spec_name(PyObject *spec) {
  Ref name = Ref::steal(get_attribute(spec, "name"));
  if (name && !PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "spec.name must be a string");
    return {};
  }
  return name;
}

int record_interpreter() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (record.interpreter_id == -1) {
    if (id == -1) {
      return -1;
    }
    record.interpreter_id = id;
  } else if (id != record.interpreter_id) {
    PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                       "loaded into one interpreter per process.");
    return -1;
  }
  return 0;
}

/// Create steps 1 to 6 (see create_module).
PyObject *create(PyObject *spec) {
  if (record_interpreter() < 0) {
    return nullptr;
  }
  if (record.module != nullptr) {
    // The interpreter drops the state pointer of whatever module this step returns, and its
    // exec of the slots allocates a new one; free the old one here, or every import after a
    // sys.modules deletion leaks a block. The state holds nothing: it only marks the module
    // as executed.
    PyMem_Free(PyModule_GetState(record.module));
    Py_INCREF(record.module);
    return record.module;
  }
  Ref name = spec_name(spec);
  Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
  if (!module) {
    return nullptr;
  }
  PyObject *globals = PyModule_GetDict(module.get());
  if (copy_spec_attribute(spec, "loader", globals, "__loader__", true) < 0 ||
      copy_spec_attribute(spec, "origin", globals, "__file__", true) < 0 ||
      copy_spec_attribute(spec, "parent", globals, "__package__", true) < 0 ||
      copy_spec_attribute(spec, "submodule_search_locations", globals, "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

PyObject *create_module(PyObject *spec, PyModuleDef *) {
  return guarded([spec] { return create(spec); }, nullptr);
}

// ---- Exec step ----------------------------------------------------------------------------

/// Warns when the running interpreter is not the version the module was built for.
int check_version() {
  char built_for[32];
  PyOS_snprintf(built_for, sizeof built_for, "%d.%d", DENSITYPLOT_BUILT_FOR_MAJOR,
                DENSITYPLOT_BUILT_FOR_MINOR);
  const char *running = Py_GetVersion();
  size_t length = std::strlen(built_for);
  if (std::strncmp(running, built_for, length) == 0 &&
      !std::isdigit(static_cast<unsigned char>(running[length]))) {
    return 0;
  }
  // The running version's "major.minor": at most four characters, digits and the first dot.
  char running_version[5] = {0};
  bool seen_dot = false;
  for (size_t i = 0; i < 4; ++i) {
    char c = running[i];
    if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      break;
    }
    running_version[i] = c;
  }
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built_for, kModuleName, running_version);
  return PyErr_WarnEx(nullptr, message, 1);
}

/// A new tuple of `count` borrowed items.
PyObject *new_tuple(PyObject *const *items, size_t count) {
  PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
  if (tuple != nullptr) {
    for (size_t i = 0; i < count; ++i) {
      Py_INCREF(items[i]);
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i]);
    }
  }
  return tuple;
}

PyObject *names_tuple(std::initializer_list<PyObject *> names) {
  return new_tuple(names.begin(), names.size());
}

/// Makes every object that calls reuse.
int make_call_objects() {
  Strings &s = record.str;
#define DENSITYPLOT_MAKE_STRING(member, text)                                                      \
  if ((s.member = interned(text)) == nullptr) {                                                    \
    return -1;                                                                                     \
  }
  DENSITYPLOT_STRINGS(DENSITYPLOT_MAKE_STRING)
#undef DENSITYPLOT_MAKE_STRING
  if (!(record.opacity = PyFloat_FromDouble(0.8)) || !(record.three = PyLong_FromLong(3)) ||
      !(record.zero = PyLong_FromLong(0)) || !(record.one = PyLong_FromLong(1)) ||
      !(record.neg_inf = PyFloat_FromDouble(-Py_HUGE_VAL)) ||
      !(record.pos_inf = PyFloat_FromDouble(Py_HUGE_VAL))) {
    return -1;
  }
  record.single_series_keywords =
      names_tuple({s.data, s.name_, s.smooth, s.symbol, s.color, s.areaStyle, s.xlim});
  record.class_series_keywords =
      names_tuple({s.data, s.name_, s.smooth, s.symbol, s.areaStyle, s.xlim});
  record.weight_keyword = names_tuple({s.weight});
  if (!record.single_series_keywords || !record.class_series_keywords || !record.weight_keyword) {
    return -1;
  }
  return 0;
}

/// Drops everything the exec step recorded, so that a later import starts afresh.
void clear_record() {
#define DENSITYPLOT_CLEAR_STRING(member, text) Py_CLEAR(record.str.member);
  DENSITYPLOT_STRINGS(DENSITYPLOT_CLEAR_STRING)
#undef DENSITYPLOT_CLEAR_STRING
#define DENSITYPLOT_CLEAR_OBJECT(member) Py_CLEAR(record.member);
  DENSITYPLOT_RECORD_OBJECTS(DENSITYPLOT_CLEAR_OBJECT)
#undef DENSITYPLOT_CLEAR_OBJECT
}

/// Whether the exec step added the module's sys.modules entry itself (a load under another name).
bool registered_by_exec;

int register_in_sys_modules(PyObject *module) {
  Ref name = Ref::steal(PyUnicode_FromString(kModuleName));
  if (!name) {
    return -1;
  }
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *existing = PyDict_GetItemWithError(modules, name.get());
  if (existing != nullptr || PyErr_Occurred()) {
    return existing != nullptr ? 0 : -1;
  }
  if (PyDict_SetItem(modules, name.get(), module) < 0) {
    return -1;
  }
  registered_by_exec = true;
  return 0;
}

/// After a failed load, drops the sys.modules entry that the exec step added, so that a later
/// import loads the module afresh instead of finding the half-built one.
void unregister_from_sys_modules(PyObject *module) {
  if (!registered_by_exec) {
    return;
  }
  registered_by_exec = false;
  SavedError pending;
  Ref name = Ref::steal(PyUnicode_FromString(kModuleName));
  PyObject *modules = PyImport_GetModuleDict();
  if (name && PyDict_GetItemWithError(modules, name.get()) == module) {
    PyDict_DelItem(modules, name.get());
  }
}

int make_code_and_defaults() {
  constexpr int kFlags = CO_OPTIMIZED | CO_NEWLOCALS;
  Ref varnames = Ref::steal(PyTuple_New(kVariableCount));
  if (!varnames) {
    return -1;
  }
  for (int i = 0; i < kVariableCount; ++i) {
    PyObject *name = interned(kVariables[i]);
    if (name == nullptr) {
      return -1;
    }
    PyTuple_SET_ITEM(varnames.get(), i, name);
  }
  Ref filename = Ref::steal(PyUnicode_FromString(kSourcePath.chars));
  if (!filename) {
    return -1;
  }
  record.code =
      new_signature_code(static_cast<int>(kParameterCount), kVariableCount, kFlags, varnames.get(),
                         filename.get(), record.str.kdeplot, kDefinitionLine);
  PyObject *const defaults[] = {Py_None, Py_None, Py_None, Py_True, Py_True};
  static_assert(std::size(defaults) == kParameterCount - kRequiredParameterCount,
                "one default per parameter after the required ones");
  record.defaults = new_tuple(defaults, std::size(defaults));
  return record.code && record.defaults ? 0 : -1;
}

/// One import statement: `import module` (no names) or `from module import names...`, binding
/// each name in the namespace before reading the next.
int run_import(const char *module_name, int level, std::initializer_list<const char *> names,
               const char *as_name) {
  Ref name = Ref::steal(PyUnicode_FromString(module_name));
  Ref from_list = Ref::steal(PyList_New(0));
  Ref locals = Ref::steal(PyDict_New());
  if (!name || !from_list || !locals) {
    return -1;
  }
  for (const char *from_name : names) {
    Ref item = Ref::steal(interned(from_name));
    if (!item || PyList_Append(from_list.get(), item.get()) < 0) {
      return -1;
    }
  }
  Ref module = Ref::steal(PyImport_ImportModuleLevelObject(name.get(), record.globals, locals.get(),
                                                           from_list.get(), level));
  if (!module) {
    return -1;
  }
  if (as_name != nullptr) {
    return PyDict_SetItemString(record.globals, as_name, module.get());
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(from_list.get()); ++i) {
    PyObject *from_name = PyList_GET_ITEM(from_list.get(), i);
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), from_name));
    if (!value) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", from_name);
      }
      return -1;
    }
    if (PyDict_SetItem(record.globals, from_name, value.get()) < 0) {
      return -1;
    }
  }
  return 0;
}

// ---- gaussian_kde ------------------------------------------------------------------------

/// What scipy says when gaussian_kde is read through the scipy.stats.kde namespace: the text of
/// 1.8 and 1.9, and that of the deprecation helper of later versions.
constexpr const char *const kKdeDeprecations[] = {
    "Please use `gaussian_kde` from the `scipy.stats` namespace, the `scipy.stats.kde` namespace "
    "is deprecated.",
    "Please import `gaussian_kde` from the `scipy.stats` namespace; the `scipy.stats.kde` "
    "namespace is deprecated and will be removed in SciPy 2.0.0.",
};

/// The module `name` from sys.modules, imported only when it is not there yet.
Ref module_named(const char *name) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) {
    return {};
  }
  Ref module = Ref::steal(PyImport_GetModule(key.get()));
  if (!module && !PyErr_Occurred()) {
    module = Ref::steal(PyImport_Import(key.get()));
  }
  return module;
}

/// Ignores DeprecationWarnings with given texts for as long as it lives: filters of its own go to
/// the front of the warning filters and are taken out again afterwards, so that the filters are
/// exactly as they were, plus any that the code run in between added. A filter's message given
/// as a str (not a pattern) matches only that whole text; no pattern is compiled at load.
class IgnoredDeprecations {
public:
  static constexpr size_t kMaxTexts = 2;

  IgnoredDeprecations() = default;
  IgnoredDeprecations(const IgnoredDeprecations &) = delete;
  IgnoredDeprecations &operator=(const IgnoredDeprecations &) = delete;
  ~IgnoredDeprecations() {
    if (added_ > 0) {
      SavedError pending;
      remove_filters();
    }
  }

  /// Returns -1 with an exception set when the filters cannot be added.
  template <size_t N> int ignore(const char *const (&texts)[N]) {
    static_assert(N <= kMaxTexts, "more texts than filters");
    // Each step runs only once the one before succeeded: some clear a pending exception.
    if (!(warnings_ = module_named("warnings")) ||
        !(mutated_name_ = Ref::steal(interned("_filters_mutated"))) ||
        !(filters_ = Ref::steal(get_attribute(warnings_.get(), "filters")))) {
      return -1;
    }
    if (!PyList_Check(filters_.get())) {
      // The interpreter refuses to warn through filters that are not a list: nothing to add to.
      return 0;
    }
    for (const char *text : texts) {
      // The form of the entries that warnings.filterwarnings makes.
      Ref filter = Ref::steal(
          Py_BuildValue("(ssOOi)", "ignore", text, PyExc_DeprecationWarning, Py_None, 0));
      if (!filter || PyList_Insert(filters_.get(), 0, filter.get()) < 0) {
        return -1;
      }
      filters_added_[added_++] = std::move(filter);
    }
    return filters_changed();
  }

private:
  /// Takes out these filters themselves, not equal ones that someone else added. The list only
  /// shrinks, which should not allocate; should it fail anyway, the filter stays, harmlessly.
  void remove_filters() {
    for (size_t k = 0; k < added_; ++k) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filters_.get()); ++i) {
        if (PyList_GET_ITEM(filters_.get(), i) == filters_added_[k].get()) {
          if (PySequence_DelItem(filters_.get(), i) < 0) {
            PyErr_Clear();
          }
          break;
        }
      }
    }
    filters_changed();
  }

  /// Warnings already seen are looked up again under the changed filters.
  int filters_changed() {
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(warnings_.get(), mutated_name_.get()));
    return done ? 0 : -1;
  }

  Ref warnings_;
  Ref mutated_name_;
  Ref filters_;
  Ref filters_added_[kMaxTexts];
  size_t added_ = 0;
};

/// Whether the pending exception says that the module `name` does not exist.
bool module_missing(const char *name) {
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    return false;
  }
  SavedError pending;
  Ref missing = Ref::steal(get_attribute(pending.exception(), "name"));
  bool matches = missing && PyUnicode_Check(missing.get()) &&
                 PyUnicode_CompareWithASCIIString(missing.get(), name) == 0;
  pending.restore();
  return matches;
}

/// `from scipy.stats.kde import gaussian_kde`. scipy deprecates that namespace and warns when
/// the class is read through it; the warning concerns this module's internals, which users cannot
/// change, so it is ignored for this one statement. Where scipy no longer has the module, the
/// class comes from scipy.stats.
int import_gaussian_kde() {
  IgnoredDeprecations quiet;
  if (quiet.ignore(kKdeDeprecations) < 0) {
    return -1;
  }
  if (run_import("scipy.stats.kde", 0, {"gaussian_kde"}, nullptr) == 0) {
    return 0;
  }
  if (!module_missing("scipy.stats.kde")) {
    return -1;
  }
  PyErr_Clear();
  return run_import("scipy.stats", 0, {"gaussian_kde"}, nullptr);
}

int define_kdeplot() {
  Ref annotations = Ref::steal(PyDict_New());
  Ref unicode = Ref::steal(PyUnicode_FromString("unicode"));
  if (!annotations || !unicode ||
      PyDict_SetItemString(annotations.get(), "color", unicode.get()) < 0 ||
      PyDict_SetItemString(annotations.get(), "fill_area",
                           reinterpret_cast<PyObject *>(&PyBool_Type)) < 0) {
    return -1;
  }
  Ref function = Ref::steal(new_kdeplot_function(annotations.get()));
  return function ? PyDict_SetItem(record.globals, record.str.kdeplot, function.get()) : -1;
}

int bind_test_dict() {
  Ref test = Ref::steal(PyDict_New());
  return test ? PyDict_SetItemString(record.globals, "__test__", test.get()) : -1;
}

/// The module's top level from the record on; `*line` tells the failing statement.
int run_top_level(PyObject *module, int *line) {
  *line = kSetupLine;
  Py_INCREF(module);
  record.module = module;
  record.globals = PyModule_GetDict(module);
  Py_INCREF(record.globals);

  PyObject *builtins = PyImport_AddModule("builtins");
  if (builtins == nullptr) {
    return -1;
  }
  Py_INCREF(builtins);
  record.builtins = builtins;
  if (set_attribute(module, "__builtins__", builtins) < 0 || make_call_objects() < 0 ||
      register_in_sys_modules(module) < 0 || make_code_and_defaults() < 0) {
    return -1;
  }

  *line = 1;
  if (run_import("numpy", 0, {}, "np") < 0) {
    return -1;
  }
  *line = 2;
  if (import_gaussian_kde() < 0) {
    return -1;
  }
  struct Import {
    int line;
    const char *module;
    int level;
    std::initializer_list<const char *> names;
    const char *as_name;
  };
  // Lines 4 to 7 of densityplot.py.
  const Import imports[] = {
      {4, "result", 2, {"Figure"}, nullptr},
      {5, "sampler", 2, {"RosenblattSubsampler"}, nullptr},
      {6, "series", 2, {"LineSeries"}, nullptr},
      {7, "utils", 3, {"check_input", "calculate_density_curve", "DEFAULT_PALETTE"}, nullptr},
  };
  for (const Import &statement : imports) {
    *line = statement.line;
    if (run_import(statement.module, statement.level, statement.names, statement.as_name) < 0) {
      return -1;
    }
  }
  *line = kDefinitionLine;
  if (define_kdeplot() < 0) {
    return -1;
  }
  *line = kSetupLine;
  return bind_test_dict();
}

/// The top level, with the traceback entry of a failed statement.
int run_top_level_reporting(PyObject *module) {
  int line = kSetupLine;
  registered_by_exec = false;
  if (run_top_level(module, &line) == 0) {
    registered_by_exec = false;
    return 0;
  }
  if (PyErr_Occurred()) {
    add_traceback_entry(Entry::Init, line);
  }
  return -1;
}

int exec_module(PyObject *module) {
  if (record.module != nullptr) {
    if (record.module == module) {
      return 0;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 kModuleShortName);
    return -1;
  }
  if (check_version() < 0) {
    return -1;
  }
  if (guarded([module] { return run_top_level_reporting(module); }, -1) == 0) {
    return 0;
  }
  unregister_from_sys_modules(module);
  clear_record();
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitName.chars);
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    DENSITYPLOT_VERSION_SLOTS{0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleShortName, // m_name
    nullptr,          // m_doc: the module's __doc__ is None
    0,                // m_size: all state is process-wide
    nullptr,          // m_methods: kdeplot is bound by the exec step
    module_slots,     // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

} // namespace

} // namespace densityplot

PyMODINIT_FUNC PyInit_densityplot(void) { return PyModuleDef_Init(&densityplot::module_def); }
