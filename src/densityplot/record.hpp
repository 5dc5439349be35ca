// The module's process-wide state and the objects made once at load.
#pragma once

#include "names.hpp"

#include <Python.h>

#include <cstdint>

namespace densityplot {

/// kdeplot's parameters: x, y, label, color, common_norm and fill_area, of which only x has no
/// default.
inline constexpr Py_ssize_t kParameterCount = 6;
inline constexpr Py_ssize_t kRequiredParameterCount = 1;
/// The source line of the kdeplot definition: its code object's first line, and the line that
/// binding errors and a failed definition report.
inline constexpr int kDefinitionLine = 9;

// Every name and str constant that a call uses: (member, text).
#define DENSITYPLOT_STRINGS(X)                                                                     \
  X(x, "x")                                                                                        \
  X(y, "y")                                                                                        \
  X(label, "label")                                                                                \
  X(color, "color")                                                                                \
  X(common_norm, "common_norm")                                                                    \
  X(fill_area, "fill_area")                                                                        \
  X(kdeplot, kFunctionName)                                                                        \
  X(np, "np")                                                                                      \
  X(check_input, "check_input")                                                                    \
  X(calculate_density_curve, "calculate_density_curve")                                            \
  X(LineSeries, "LineSeries")                                                                      \
  X(Figure, "Figure")                                                                              \
  X(gaussian_kde, "gaussian_kde")                                                                  \
  X(dtype, "dtype")                                                                                \
  X(type, "type")                                                                                  \
  X(str_, "str_")                                                                                  \
  X(argsort, "argsort")                                                                            \
  X(sqrt, "sqrt")                                                                                  \
  X(covariance, "covariance")                                                                      \
  X(squeeze, "squeeze")                                                                            \
  X(min, "min")                                                                                    \
  X(max, "max")                                                                                    \
  X(unique, "unique")                                                                              \
  X(add, "add")                                                                                    \
  X(category, "category")                                                                          \
  X(value, "value")                                                                                \
  X(density, "density")                                                                            \
  X(none, "none")                                                                                  \
  X(opacity, "opacity")                                                                            \
  X(data, "data")                                                                                  \
  X(name_, "name_")                                                                                \
  X(smooth, "smooth")                                                                              \
  X(symbol, "symbol")                                                                              \
  X(areaStyle, "areaStyle")                                                                        \
  X(xlim, "xlim")                                                                                  \
  X(weight, "weight")

/// Interned str objects, each with its hash computed, so that dict lookups by them never hash.
struct Strings {
#define DENSITYPLOT_DECLARE_STRING(member, text) PyObject *member = nullptr;
  DENSITYPLOT_STRINGS(DENSITYPLOT_DECLARE_STRING)
#undef DENSITYPLOT_DECLARE_STRING
};

/// How many strings the record holds.
#define DENSITYPLOT_COUNT_STRING(member, text) +1
inline constexpr std::size_t kStringCount = 0 DENSITYPLOT_STRINGS(DENSITYPLOT_COUNT_STRING);
#undef DENSITYPLOT_COUNT_STRING

// Every object the record owns: the exec step makes them, a failed load clears them all.
#define DENSITYPLOT_RECORD_OBJECTS(X)                                                              \
  X(module)   /* set as the exec step begins; kept once it succeeds */                             \
  X(globals)  /* the module's namespace */                                                         \
  X(builtins) /* the fallback of module-level name lookups */                                      \
  X(opacity)  /* the float 0.8 */                                                                  \
  X(three)    /* the int 3 */                                                                      \
  X(zero)     /* the indexes of a curve's range */                                                 \
  X(one)                                                                                           \
  X(neg_inf) /* the bounds of a category axis */                                                   \
  X(pos_inf)                                                                                       \
  X(single_series_keywords) /* keyword names of the "density" series */                            \
  X(class_series_keywords)  /* keyword names of a per-class series */                              \
  X(weight_keyword)                                                                                \
  X(code)     /* the code object of kdeplot */                                                     \
  X(defaults) /* the defaults of the parameters after the required ones */

/// The module's state, one per process. Raw pointers on purpose: what the record holds lives until
/// the process ends, past the interpreter's own finalisation, so nothing may release it at exit.
struct ModuleRecord {
  int64_t interpreter_id = -1;
  Strings str; ///< made once by the exec step and reused by every call, as are most objects
#define DENSITYPLOT_DECLARE_OBJECT(member) PyObject *member = nullptr;
  DENSITYPLOT_RECORD_OBJECTS(DENSITYPLOT_DECLARE_OBJECT)
#undef DENSITYPLOT_DECLARE_OBJECT
};

extern ModuleRecord record;

/// True while a loaded module provides the objects that calls use.
inline bool record_ready() { return record.module != nullptr && record.defaults != nullptr; }

} // namespace densityplot
