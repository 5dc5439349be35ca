// The lumivex._kde extension module: Gaussian kernel density on an even grid.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "gauss_grid.hpp"
#include "loops.hpp"

namespace lumivex_kde {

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

namespace {

/// Releases the interpreter lock for its lifetime (no Python API may be used meanwhile).
class WithoutGil {
public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  WithoutGil(const WithoutGil &) = delete;
  WithoutGil &operator=(const WithoutGil &) = delete;
  ~WithoutGil() { PyEval_RestoreThread(state_); }

private:
  PyThreadState *state_;
};

bool real_argument(PyObject *obj, const char *name, double *value) {
  if (PyBool_Check(obj) || !(PyFloat_Check(obj) || PyNumber_Check(obj))) {
    PyErr_Format(PyExc_TypeError, "`%s` must be a real number, got %.200s", name,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  *value = PyFloat_AsDouble(obj);
  if (*value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "`%s` must be a real number, got %.200s", name,
                   Py_TYPE(obj)->tp_name);
    }
    return false;
  }
  if (!std::isfinite(*value)) {
    PyErr_Format(PyExc_ValueError, "`%s` must be finite, got %R", name, obj);
    return false;
  }
  return true;
}

enum class Outcome { kOk, kNotFinite, kBadWeights, kNoWeight, kNoMemory, kInternal };

// Sorted copies of an unsorted sample (weights follow their observations).
struct SortedCopy {
  std::vector<double> x, w;
};

void sort_copy(const Sample &s, SortedCopy &copy) {
  if (!s.w) {
    copy.x.assign(s.x, s.x + s.n);
    std::sort(copy.x.begin(), copy.x.end());
    return;
  }
  std::vector<std::pair<double, double>> pairs(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    pairs[i] = {s.x[i], s.w[i]};
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const std::pair<double, double> &a, const std::pair<double, double> &b) {
              return a.first < b.first;
            });
  copy.x.resize(s.n);
  copy.w.resize(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    copy.x[i] = pairs[i].first;
    copy.w[i] = pairs[i].second;
  }
}

// The numeric work, run without the interpreter lock: no Python API in here.
Outcome density(Sample s, double h, const Grid &grid, double *out) {
  if (s.w && !valid_weights(s.w, s.n)) {
    return Outcome::kBadWeights;
  }
  SortedCopy copy;
  if (sorted_ascending(s.x, s.n)) {
    if (!std::isfinite(s.x[0]) || !std::isfinite(s.x[s.n - 1])) {
      return Outcome::kNotFinite;
    }
  } else {
    if (!all_finite(s.x, s.n)) {
      return Outcome::kNotFinite;
    }
    sort_copy(s, copy);
    s.x = copy.x.data();
    s.w = s.w ? copy.w.data() : nullptr;
  }
  double total = s.w ? pairwise_sum(s.w, s.n) : static_cast<double>(s.n);
  if (!(total > 0.0) || !std::isfinite(total)) {
    return Outcome::kNoWeight;
  }
  // Computed aside and copied last: `out` may share memory with the inputs.
  std::vector<double> sums(grid.count);
  gauss_sums(s, h, grid, sums.data());
  double norm = 1.0 / (total * h * std::sqrt(2.0 * M_PI));
  for (std::size_t j = 0; j < grid.count; ++j) {
    out[j] = sums[j] * norm;
  }
  return Outcome::kOk;
}

Outcome density_guarded(const Sample &s, double h, const Grid &grid, double *out) noexcept {
  try {
    return density(s, h, grid, out);
  } catch (const std::bad_alloc &) {
    return Outcome::kNoMemory;
  } catch (...) {
    return Outcome::kInternal;
  }
}

PyObject *raise_outcome(Outcome outcome) {
  switch (outcome) {
  case Outcome::kNotFinite:
    PyErr_SetString(PyExc_ValueError, "`data` must be finite (no NaN or infinity)");
    break;
  case Outcome::kBadWeights:
    PyErr_SetString(PyExc_ValueError, "`weights` must be finite and non-negative");
    break;
  case Outcome::kNoWeight:
    PyErr_SetString(PyExc_ValueError, "`weights` must have a positive, finite sum");
    break;
  case Outcome::kNoMemory:
    PyErr_NoMemory();
    break;
  default:
    PyErr_SetString(PyExc_RuntimeError, "internal error in lumivex._kde.density_on_grid");
    break;
  }
  return nullptr;
}

PyObject *density_on_grid_impl(PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "start", "stop", "bandwidth", "out", "weights", nullptr};
  PyObject *data_obj, *start_obj, *stop_obj, *bandwidth_obj, *out_obj, *weights_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|O:density_on_grid",
                                   const_cast<char **>(keywords), &data_obj, &start_obj, &stop_obj,
                                   &bandwidth_obj, &out_obj, &weights_obj)) {
    return nullptr;
  }
  Float64View data, out, weights;
  double start, stop, bandwidth;
  if (!data.acquire(data_obj, "data", false) || !real_argument(start_obj, "start", &start) ||
      !real_argument(stop_obj, "stop", &stop) ||
      !real_argument(bandwidth_obj, "bandwidth", &bandwidth) ||
      !out.acquire(out_obj, "out", true)) {
    return nullptr;
  }
  if (weights_obj != Py_None && !weights.acquire(weights_obj, "weights", false)) {
    return nullptr;
  }
  if (data.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "`data` is empty");
    return nullptr;
  }
  if (out.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "`out` is empty: the grid needs at least one point");
    return nullptr;
  }
  if (stop < start) {
    PyErr_Format(PyExc_ValueError, "`stop` (%R) must not be less than `start` (%R)", stop_obj,
                 start_obj);
    return nullptr;
  }
  if (!(bandwidth > 0.0)) {
    PyErr_Format(PyExc_ValueError, "`bandwidth` must be positive, got %R", bandwidth_obj);
    return nullptr;
  }
  if (weights_obj != Py_None && weights.size() != data.size()) {
    PyErr_Format(PyExc_ValueError, "`weights` has %zu entries but `data` has %zu", weights.size(),
                 data.size());
    return nullptr;
  }
  Sample sample{data.data(), weights_obj != Py_None ? weights.data() : nullptr, data.size()};
  std::size_t count = out.size();
  Grid grid{start, count > 1 ? (stop - start) / static_cast<double>(count - 1) : 0.0, count};
  Outcome outcome;
  {
    WithoutGil unlocked;
    outcome = density_guarded(sample, bandwidth, grid, out.mutable_data());
  }
  if (outcome != Outcome::kOk) {
    return raise_outcome(outcome);
  }
  Py_RETURN_NONE;
}

PyObject *density_on_grid(PyObject *, PyObject *args, PyObject *kwargs) {
  try {
    return density_on_grid_impl(args, kwargs);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error in lumivex._kde.density_on_grid");
    return nullptr;
  }
}

struct Description {
  double min, max, std;
};

// Two passes, the second about the mean, with the first pass's rounding of the mean corrected
// by the deviations' own sum; both in pairwise order, as numpy sums.
bool describe_sample(const double *x, std::size_t n, Description *out) noexcept {
  Extent e = extent(x, n);
  if (!e.finite) {
    return false;
  }
  double mean = e.sum / static_cast<double>(n);
  double var = std::numeric_limits<double>::quiet_NaN();
  if (n > 1) {
    Deviations d = deviations(x, n, mean);
    var = (d.squares - d.sum * d.sum / static_cast<double>(n)) / static_cast<double>(n - 1);
  }
  *out = {e.min, e.max, std::sqrt(std::max(var, 0.0))};
  return true;
}

PyObject *describe_impl(PyObject *arg) {
  Float64View data;
  if (!data.acquire(arg, "data", false)) {
    return nullptr;
  }
  if (data.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "`data` is empty");
    return nullptr;
  }
  Description d;
  bool finite;
  {
    WithoutGil unlocked;
    finite = describe_sample(data.data(), data.size(), &d);
  }
  if (!finite) {
    return raise_outcome(Outcome::kNotFinite);
  }
  return Py_BuildValue("(ddd)", d.min, d.max, d.std);
}

PyObject *describe(PyObject *, PyObject *arg) {
  try {
    return describe_impl(arg);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error in lumivex._kde.describe");
    return nullptr;
  }
}

PyDoc_STRVAR(describe_doc,
             "describe(data)\n"
             "--\n\n"
             "Return ``(min, max, std)`` of a contiguous float64 vector in two passes, with\n"
             "no temporary array. ``std`` is the sample standard deviation (ddof=1), NaN\n"
             "for a single value. Raises ValueError for empty or non-finite data.");

PyObject *use_baseline_impl(PyObject *, PyObject *arg) {
  int on = PyObject_IsTrue(arg);
  if (on < 0) {
    return nullptr;
  }
  return PyBool_FromLong(use_baseline(on != 0));
}

PyDoc_STRVAR(use_baseline_doc,
             "_use_baseline(on)\n"
             "--\n\n"
             "Run the SSE2 loops even where AVX2 is available (for tests of that\n"
             "path); returns the previous setting.");

PyDoc_STRVAR(density_on_grid_doc,
             "density_on_grid(data, start, stop, bandwidth, out, weights=None)\n"
             "--\n\n"
             "Gaussian kernel density estimate on an even grid.\n\n"
             "Fills ``out`` (a writable float64 vector of m >= 1 elements) with the density\n"
             "at the m evenly spaced points from ``start`` to ``stop`` (both included, as\n"
             "numpy.linspace): the mean of normal densities of standard deviation\n"
             "``bandwidth`` centred at the observations, weighted by ``weights`` when given.\n"
             "``data`` and ``weights`` are contiguous float64 vectors; sorted data are used\n"
             "in place, other data are sorted in a copy. Every value is within 1e-7 of the\n"
             "exact value relative to itself, plus 1e-12 of the largest kernel value.\n"
             "The interpreter lock is released during the computation.\n\n"
             "Raises TypeError for arguments of the wrong type and ValueError for empty,\n"
             "non-finite or mismatched data, weights or grid.");

PyMethodDef methods[] = {
    {"density_on_grid",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(density_on_grid)),
     METH_VARARGS | METH_KEYWORDS, density_on_grid_doc},
    {"describe", describe, METH_O, describe_doc},
    {"_use_baseline", use_baseline_impl, METH_O, use_baseline_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lumivex._kde",
    "Compiled kernel for Gaussian kernel density estimates on an even grid.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace lumivex_kde

PyMODINIT_FUNC PyInit__kde(void) { return PyModuleDef_Init(&lumivex_kde::module_def); }
