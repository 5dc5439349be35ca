// The lumivex._kde extension module: Gaussian kernel density on an even grid.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "common/handle.hpp"
#include "gauss_grid.hpp"
#include "loops.hpp"
#include "moments.hpp"

namespace lumivex_kde {

using lumivex::Ref;

namespace {

/// The module's dotted name, as it is imported.
constexpr const char kModuleName[] = "lumivex._kde";
constexpr const char kModuleDoc[] =
    "Compiled kernel for Gaussian kernel density estimates on an even grid.";

/// Reads the finite real number `obj` into `*value`. Returns -1 with a TypeError or ValueError
/// that names the argument `name` when it is not one.
int real_argument(PyObject *obj, const char *name, double *value) {
  if (PyBool_Check(obj) || !(PyFloat_Check(obj) || PyNumber_Check(obj))) {
    PyErr_Format(PyExc_TypeError, "`%s` must be a real number, got %.200s", name,
                 Py_TYPE(obj)->tp_name);
    return -1;
  }
  *value = PyFloat_AsDouble(obj);
  if (*value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "`%s` must be a real number, got %.200s", name,
                   Py_TYPE(obj)->tp_name);
    }
    return -1;
  }
  if (!std::isfinite(*value)) {
    PyErr_Format(PyExc_ValueError, "`%s` must be finite, got %R", name, obj);
    return -1;
  }
  return 0;
}

/// Takes the view of an array argument that may be None; `*given` tells whether it was not.
/// Returns -1 with an exception set when the view cannot be taken.
template <typename View, typename... Options>
int acquire_optional(View *view, PyObject *obj, const char *name, bool *given, Options... options) {
  *given = obj != Py_None;
  return *given ? view->acquire(obj, name, options...) : 0;
}

/// Returns -1 with a ValueError when the array `name` is not as long as the array `other`.
int same_length(const char *name, std::size_t size, const char *other, std::size_t other_size) {
  if (size != other_size) {
    PyErr_Format(PyExc_ValueError, "`%s` has %zu entries but `%s` has %zu", name, size, other,
                 other_size);
    return -1;
  }
  return 0;
}

/// Returns -1 with a ValueError when `out` does not have `expected` entries.
int expect_entries(const Float64View &out, Py_ssize_t expected) {
  if (out.size() != static_cast<std::size_t>(expected)) {
    PyErr_Format(PyExc_ValueError, "`out` has %zu entries, not %zd", out.size(), expected);
    return -1;
  }
  return 0;
}

/// None, the result of the functions that fill arrays in place.
PyObject *new_none() { Py_RETURN_NONE; }

enum class Outcome { kOk, kNotFinite, kBadWeights, kNoWeight, kPeakOverflow, kNoMemory, kInternal };

/// Sorted copies of an unsorted sample (weights follow their observations).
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

/// Bandwidths above this are scaled down by a power of two (with the data and grid), so that
/// the kernel's reach and the distances within it stay finite.
constexpr double kLargeBandwidth = 0x1p960;
constexpr double kInverseSqrt2Pi = 0.398942280401432677939946059934;

/// The power of two taking `top` (> 0) into [1, 2), or as near as a double allows.
double scale_to_unit(double top) {
  int exponent = std::max(std::min(std::ilogb(top), 1022), -1022);
  return std::ldexp(1.0, -exponent);
}

/// Data, grid and bandwidth scaled by the power of two that brings a huge bandwidth near 1: the
/// grid's points scale exactly with its ends, so the densities are those of the original
/// problem times the scale.
double scale_down(Sample &s, double &h, Grid &grid, std::vector<double> &scaled) {
  double scale = scale_to_unit(h);
  scaled.resize(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    scaled[i] = s.x[i] * scale;
  }
  s.x = scaled.data();
  grid = Grid(grid.start * scale, grid.stop * scale, grid.count);
  h *= scale;
  return scale;
}

/// The numeric work, run without the interpreter lock: no Python API in here. The densities are
/// multiplied by `scale` last, as a separate rounding.
Outcome density(Sample s, double h, Grid grid, double scale, double *out) {
  if (s.w) {
    double top = largest_weight(s.w, s.n);
    if (top < 0.0) {
      return Outcome::kBadWeights;
    }
    if (!(top > 0.0)) {
      return Outcome::kNoWeight;
    }
    s.weight_scale = scale_to_unit(top);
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
  // The scaled weights sum to between 1 and 2n: no overflow, whatever the weights.
  double total = s.w ? pairwise_sum(s.w, s.n, s.weight_scale) : static_cast<double>(s.n);
  if (!(total > 0.0) || !std::isfinite(total)) {
    return Outcome::kNoWeight; // only if another thread changed the weights meanwhile
  }
  std::vector<double> scaled;
  double factor = h > kLargeBandwidth ? scale_down(s, h, grid, scaled) : 1.0;
  // Computed aside and copied last: `out` may share memory with the inputs.
  std::vector<double> sums(grid.count);
  gauss_sums(s, h, grid, sums.data());
  // Normalised in steps that keep every intermediate within the result's own range: the share
  // of the total weight is at most 1, and the division by h overflows only if the density does.
  for (std::size_t j = 0; j < grid.count; ++j) {
    sums[j] = sums[j] / total * kInverseSqrt2Pi / h * factor;
    if (std::isinf(sums[j])) {
      return Outcome::kPeakOverflow;
    }
  }
  if (scale != 1.0) {
    for (double &value : sums) {
      value *= scale;
    }
  }
  std::copy(sums.begin(), sums.end(), out);
  return Outcome::kOk;
}

Outcome density_guarded(const Sample &s, double h, const Grid &grid, double scale,
                        double *out) noexcept {
  try {
    return density(s, h, grid, scale, out);
  } catch (const std::bad_alloc &) {
    return Outcome::kNoMemory;
  } catch (...) {
    return Outcome::kInternal;
  }
}

/// Raises the error that `outcome` stands for; returns null.
PyObject *raise_outcome(Outcome outcome, PyObject *bandwidth) {
  switch (outcome) {
  case Outcome::kNotFinite:
    PyErr_SetString(PyExc_ValueError, "`data` must be finite (no NaN or infinity)");
    break;
  case Outcome::kBadWeights:
    PyErr_SetString(PyExc_ValueError, "`weights` must be finite and non-negative");
    break;
  case Outcome::kNoWeight:
    PyErr_SetString(PyExc_ValueError, "`weights` must have a positive sum, got all zero");
    break;
  case Outcome::kPeakOverflow:
    PyErr_Format(PyExc_ValueError,
                 "`bandwidth` (%R) is too small: the density exceeds the largest float64",
                 bandwidth);
    break;
  case Outcome::kNoMemory:
    PyErr_NoMemory();
    break;
  default:
    PyErr_Format(PyExc_RuntimeError, "internal error in %s.density_on_grid", kModuleName);
    break;
  }
  return nullptr;
}

/// The checked arguments of one density_on_grid call. The views are given back by release(),
/// not by a destructor (see BufferView).
struct DensityArguments {
  Float64View data, out, weights, grid;
  PyObject *bandwidth_obj = nullptr;
  double start = 0.0, stop = 0.0, bandwidth = 0.0, scale = 1.0;
  bool weighted = false, gridded = false;

  /// Returns -1 with an exception set that names the first argument found wrong.
  int parse(PyObject *args, PyObject *kwargs);
  void release() {
    data.release();
    out.release();
    weights.release();
    grid.release();
  }
  Sample sample() const {
    return Sample{data.data(), weighted ? weights.data() : nullptr, data.size()};
  }
};

int DensityArguments::parse(PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data",    "start", "stop",  "bandwidth", "out",
                                   "weights", "grid",  "scale", nullptr};
  PyObject *data_obj, *start_obj, *stop_obj, *out_obj, *weights_obj = Py_None;
  PyObject *grid_obj = Py_None, *scale_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|OOO:density_on_grid",
                                   const_cast<char **>(keywords), &data_obj, &start_obj, &stop_obj,
                                   &bandwidth_obj, &out_obj, &weights_obj, &grid_obj, &scale_obj)) {
    return -1;
  }
  if (scale_obj && real_argument(scale_obj, "scale", &scale) < 0) {
    return -1;
  }
  if (scale < 0.0) {
    PyErr_Format(PyExc_ValueError, "`scale` must not be negative, got %R", scale_obj);
    return -1;
  }
  if (data.acquire(data_obj, "data", false) < 0 || real_argument(start_obj, "start", &start) < 0 ||
      real_argument(stop_obj, "stop", &stop) < 0 ||
      real_argument(bandwidth_obj, "bandwidth", &bandwidth) < 0 ||
      out.acquire(out_obj, "out", true) < 0 ||
      acquire_optional(&weights, weights_obj, "weights", &weighted, false) < 0 ||
      acquire_optional(&grid, grid_obj, "grid", &gridded, true) < 0) {
    return -1;
  }
  if (data.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "`data` is empty");
    return -1;
  }
  if (out.size() == 0) {
    PyErr_SetString(PyExc_ValueError, "`out` is empty: the grid needs at least one point");
    return -1;
  }
  if (stop < start) {
    PyErr_Format(PyExc_ValueError, "`stop` (%R) must not be less than `start` (%R)", stop_obj,
                 start_obj);
    return -1;
  }
  if (!std::isfinite(stop - start)) {
    PyErr_Format(PyExc_ValueError,
                 "`stop` (%R) minus `start` (%R) must be finite: the grid is wider than the "
                 "largest float64",
                 stop_obj, start_obj);
    return -1;
  }
  if (!(bandwidth > 0.0)) {
    PyErr_Format(PyExc_ValueError, "`bandwidth` must be positive, got %R", bandwidth_obj);
    return -1;
  }
  if ((weighted && same_length("weights", weights.size(), "data", data.size()) < 0) ||
      (gridded && same_length("grid", grid.size(), "out", out.size()) < 0)) {
    return -1;
  }
  return 0;
}

/// Writes the grid's points, after the densities: `points` may share memory with the inputs.
void fill_grid(const Grid &grid, double *points) {
  for (std::size_t j = 0; j < grid.count; ++j) {
    points[j] = grid.point(j);
  }
}

// The module's functions release the interpreter lock and take it back by plain calls, in frames
// that hold no object with a destructor (no Ref: the views are given back by release()) and no
// handler: a thread that the interpreter ends at exit (CPython unwinds it from inside
// PyEval_RestoreThread) passes through no noexcept frame and runs no cleanup, which would run
// without the lock. What needs a Ref runs in helpers called before or after.
PyObject *density_on_grid(PyObject *, PyObject *args, PyObject *kwargs) {
  DensityArguments a;
  PyObject *result = nullptr;
  if (a.parse(args, kwargs) == 0) {
    Grid grid(a.start, a.stop, a.out.size());
    Sample sample = a.sample();
    PyThreadState *state = PyEval_SaveThread();
    Outcome outcome = density_guarded(sample, a.bandwidth, grid, a.scale, a.out.mutable_data());
    if (outcome == Outcome::kOk && a.gridded) {
      fill_grid(grid, a.grid.mutable_data());
    }
    PyEval_RestoreThread(state);
    result = outcome == Outcome::kOk ? new_none() : raise_outcome(outcome, a.bandwidth_obj);
  }
  a.release();
  return result;
}

struct Description {
  double min, max, std;
};

/// The mean, from a sum scaled by a power of two when the plain one overflows.
double mean_of(const double *x, std::size_t n, const Extent &e) {
  double count = static_cast<double>(n);
  if (std::isfinite(e.sum)) {
    return e.sum / count;
  }
  double scale = scale_to_unit(std::max(std::fabs(e.min), std::fabs(e.max)));
  return pairwise_sum(x, n, scale) / count / scale;
}

/// Two passes, the second about the mean, with the first pass's rounding of the mean corrected
/// by the deviations' own sum; both in pairwise order, as numpy sums. The deviations are scaled
/// by the power of two that brings the largest near 1, so that their squares neither underflow
/// (spreads near the smallest doubles) nor overflow (near the largest). Returns whether the
/// data are finite; `*out` is set only if they are.
bool describe_sample(const double *x, std::size_t n, Description *out) noexcept {
  Extent e = extent(x, n);
  if (!e.finite) {
    return false;
  }
  double var = std::numeric_limits<double>::quiet_NaN(), scale = 1.0;
  if (n > 1) {
    double mean = std::min(std::max(mean_of(x, n, e), e.min), e.max);
    // Halves, which cannot overflow, of the largest deviations either way.
    double widest = std::max(0.5 * e.max - 0.5 * mean, 0.5 * mean - 0.5 * e.min);
    // Spreads whose squares are far from both ends of the float64 range need no scaling.
    if (widest > 0.0 && !(widest > 0x1p-400 && widest < 0x1p400)) {
      scale = 0.25 * scale_to_unit(widest);
    }
    bool scale_first = !std::isfinite(e.max - e.min);
    Deviations d = deviations(x, n, mean, scale, scale_first);
    var = (d.squares - d.sum * d.sum / static_cast<double>(n)) / static_cast<double>(n - 1);
  }
  *out = {e.min, e.max, std::sqrt(std::max(var, 0.0)) / scale};
  return true;
}

/// Takes the non-empty vector that describe and finite_extent read. Returns -1 with an
/// exception set when it is not one.
int acquire_sample(Float64View *data, PyObject *arg) {
  if (data->acquire(arg, "data", false) < 0) {
    return -1;
  }
  if (data->size() == 0) {
    PyErr_SetString(PyExc_ValueError, "`data` is empty");
    return -1;
  }
  return 0;
}

PyObject *describe(PyObject *, PyObject *arg) {
  Float64View data;
  PyObject *result = nullptr;
  if (acquire_sample(&data, arg) == 0) {
    Description d;
    PyThreadState *state = PyEval_SaveThread();
    bool finite = describe_sample(data.data(), data.size(), &d);
    PyEval_RestoreThread(state);
    result = finite ? Py_BuildValue("(ddd)", d.min, d.max, d.std)
                    : raise_outcome(Outcome::kNotFinite, nullptr);
  }
  data.release();
  return result;
}

PyDoc_STRVAR(describe_doc,
             "describe(data)\n"
             "--\n\n"
             "Return ``(min, max, std)`` of a contiguous float64 vector in two passes, with\n"
             "no temporary array. ``std`` is the sample standard deviation (ddof=1), NaN\n"
             "for a single value, computed in sums scaled by a power of two so that it\n"
             "neither under- nor overflows (inf only where it exceeds the largest float64).\n"
             "Raises ValueError for empty or non-finite data.");

PyObject *finite_extent(PyObject *, PyObject *arg) {
  Float64View data;
  PyObject *result = nullptr;
  if (acquire_sample(&data, arg) == 0) {
    PyThreadState *state = PyEval_SaveThread();
    Extent e = extent(data.data(), data.size());
    PyEval_RestoreThread(state);
    result = e.finite ? Py_BuildValue("(dd)", e.min, e.max) : new_none();
  }
  data.release();
  return result;
}

PyDoc_STRVAR(finite_extent_doc,
             "finite_extent(data)\n"
             "--\n\n"
             "Return ``(min, max)`` of a non-empty contiguous float64 vector, or None if it\n"
             "holds NaN or an infinity, in one pass. Raises ValueError for empty data.");

// ---------------------------------------------------------------------------------------------
// The moment layer: statistics, layout, accumulation and evaluation of unsorted observations.

/// Reads a count of at least `smallest` from the Python int `obj` into `*value`. Returns -1
/// with a TypeError or ValueError that names the argument `name` when it is not one.
int count_argument(PyObject *obj, const char *name, Py_ssize_t smallest, Py_ssize_t *value) {
  if (PyBool_Check(obj) || !PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "`%s` must be an int, got %.200s", name, Py_TYPE(obj)->tp_name);
    return -1;
  }
  *value = PyLong_AsSsize_t(obj);
  if (*value == -1 && PyErr_Occurred()) {
    return -1;
  }
  if (*value < smallest) {
    PyErr_Format(PyExc_ValueError, "`%s` must be at least %zd, got %zd", name, smallest, *value);
    return -1;
  }
  return 0;
}

/// Returns -1 with a ValueError when n_classes exceeds kMostClasses.
int within_classes(Py_ssize_t n_classes) {
  if (static_cast<std::size_t>(n_classes) > kMostClasses) {
    PyErr_Format(PyExc_ValueError, "`n_classes` must be at most %zu, got %zd", kMostClasses,
                 n_classes);
    return -1;
  }
  return 0;
}

/// Reads the `threads` argument into the number of parts a pass is split into (at most 1024).
/// Returns -1 with an exception set when it is not a positive int.
int thread_argument(PyObject *obj, unsigned *parts) {
  Py_ssize_t threads = 0;
  if (count_argument(obj, "threads", 1, &threads) < 0) {
    return -1;
  }
  *parts = static_cast<unsigned>(std::min<Py_ssize_t>(threads, 1024));
  return 0;
}

/// The observations of one call: x, optional weights and class codes, all of one length.
struct ObservationArguments {
  Float64View x, weights;
  IntegerView codes;
  bool weighted = false, coded = false;

  /// Returns -1 with an exception set that names the first array found wrong.
  int acquire(PyObject *x_obj, PyObject *weights_obj, PyObject *codes_obj) {
    if (x.acquire(x_obj, "x", false) < 0 ||
        acquire_optional(&weights, weights_obj, "weights", &weighted, false) < 0 ||
        acquire_optional(&codes, codes_obj, "codes", &coded) < 0) {
      return -1;
    }
    if ((weighted && same_length("weights", weights.size(), "x", x.size()) < 0) ||
        (coded && same_length("codes", codes.size(), "x", x.size()) < 0)) {
      return -1;
    }
    return 0;
  }
  void release() {
    x.release();
    weights.release();
    codes.release();
  }
  Observations observations() const {
    Observations obs;
    obs.x = x.data();
    obs.w = weighted ? weights.data() : nullptr;
    obs.n = x.size();
    if (coded) {
      obs.codes.data = codes.data();
      obs.codes.itemsize = codes.itemsize();
      obs.codes.is_signed = codes.is_signed();
    }
    return obs;
  }
  /// The code of observation i as a Python int (for messages).
  Ref code_at(std::size_t i) const {
    const char *at = static_cast<const char *>(codes.data()) + i * codes.itemsize();
    long long value = 0;
    unsigned long long unsigned_value = 0;
    switch (codes.itemsize()) {
    case 1:
      value = codes.is_signed() ? *reinterpret_cast<const signed char *>(at)
                                : *reinterpret_cast<const unsigned char *>(at);
      break;
    case 2:
      value = codes.is_signed() ? *reinterpret_cast<const short *>(at)
                                : *reinterpret_cast<const unsigned short *>(at);
      break;
    case 4:
      // Each side widened first: int and unsigned int would meet as unsigned int.
      value = codes.is_signed()
                  ? static_cast<long long>(*reinterpret_cast<const int *>(at))
                  : static_cast<long long>(*reinterpret_cast<const unsigned int *>(at));
      break;
    default:
      if (!codes.is_signed()) {
        std::memcpy(&unsigned_value, at, sizeof unsigned_value);
        return Ref::steal(PyLong_FromUnsignedLongLong(unsigned_value));
      }
      std::memcpy(&value, at, sizeof value);
      break;
    }
    return Ref::steal(PyLong_FromLongLong(value));
  }
};

/// Raises the error of a failed pass (with the interpreter lock held and the views still
/// acquired); returns null.
PyObject *raise_status(Status status, const ObservationArguments *a, std::size_t bad,
                       Py_ssize_t n_classes) {
  switch (status) {
  case Status::kNotFinite:
    PyErr_Format(PyExc_ValueError, "`x` must be finite, got %S at index %zu",
                 Ref::steal(PyFloat_FromDouble(a->x.data()[bad])).get(), bad);
    break;
  case Status::kBadWeight:
    PyErr_Format(PyExc_ValueError, "`weights` must be finite and non-negative, got %S at index %zu",
                 Ref::steal(PyFloat_FromDouble(a->weights.data()[bad])).get(), bad);
    break;
  case Status::kBadCode:
    PyErr_Format(PyExc_ValueError, "`codes` must lie in range(%zd), got %S at index %zu", n_classes,
                 a->code_at(bad).get(), bad);
    break;
  case Status::kBadPlan:
    PyErr_SetString(PyExc_ValueError, "the plan's table and moments do not match each other");
    break;
  case Status::kNoMemory:
    PyErr_NoMemory();
    break;
  default:
    PyErr_Format(PyExc_RuntimeError, "internal error in %s", kModuleName);
    break;
  }
  return nullptr;
}

/// What a pass that filled its arrays in place returns: None, or null with its error raised.
PyObject *pass_result(Status status, const ObservationArguments *a, std::size_t bad,
                      Py_ssize_t n_classes) {
  return status == Status::kOk ? new_none() : raise_status(status, a, bad, n_classes);
}

PyObject *class_stats(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"x", "weights", "codes", "n_classes", "out", "threads", nullptr};
  PyObject *x_obj, *weights_obj, *codes_obj, *classes_obj, *out_obj, *threads_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:class_stats",
                                   const_cast<char **>(keywords), &x_obj, &weights_obj, &codes_obj,
                                   &classes_obj, &out_obj, &threads_obj)) {
    return nullptr;
  }
  ObservationArguments a;
  Float64View out;
  Py_ssize_t n_classes = 0;
  unsigned parts = 0;
  PyObject *result = nullptr;
  if (count_argument(classes_obj, "n_classes", 1, &n_classes) == 0 &&
      within_classes(n_classes) == 0 && thread_argument(threads_obj, &parts) == 0 &&
      a.acquire(x_obj, weights_obj, codes_obj) == 0 && out.acquire(out_obj, "out", true) == 0 &&
      expect_entries(out, n_classes * static_cast<Py_ssize_t>(kStatsColumns)) == 0) {
    Observations obs = a.observations();
    std::size_t bad = 0;
    PyThreadState *state = PyEval_SaveThread();
    Status status =
        summarize(obs, static_cast<std::size_t>(n_classes), parts, out.mutable_data(), &bad);
    PyEval_RestoreThread(state);
    result = pass_result(status, &a, bad, n_classes);
  }
  a.release();
  out.release();
  return result;
}

PyDoc_STRVAR(class_stats_doc,
             "class_stats(x, weights, codes, n_classes, out, threads)\n"
             "--\n\n"
             "Per-class statistics of unsorted observations in one pass over them.\n\n"
             "``x`` is a contiguous float64 vector, ``weights`` None or one as long, ``codes``\n"
             "None (one class) or an integer vector of class indices in range(n_classes).\n"
             "Fills ``out`` (n_classes * 7 float64) with the rows count, sum of weights, sum\n"
             "of squared weights, weighted mean, weighted sum of squared deviations (both 0\n"
             "without weight), min and max (+inf and -inf for an empty class), computed with\n"
             "``threads`` threads without the interpreter lock. Raises ValueError naming the\n"
             "first non-finite x, invalid weight or out-of-range code.");

/// Takes the plan table (rows of kPlanColumns values) and reads the grid size of a pass over
/// it. Returns -1 with an exception set when either is wrong.
int acquire_plan(Float64View *table, PyObject *table_obj, bool writable, PyObject *gridsize_obj,
                 Py_ssize_t *n_classes, Py_ssize_t *gridsize) {
  if (table->acquire(table_obj, "table", writable) < 0) {
    return -1;
  }
  if (table->size() == 0 || table->size() % kPlanColumns != 0) {
    PyErr_Format(PyExc_ValueError, "`table` must hold rows of %zu values, got %zu values",
                 static_cast<std::size_t>(kPlanColumns), table->size());
    return -1;
  }
  *n_classes = static_cast<Py_ssize_t>(table->size() / kPlanColumns);
  if (within_classes(*n_classes) < 0) {
    return -1;
  }
  return count_argument(gridsize_obj, "gridsize", 2, gridsize);
}

/// Raises the error of a failed layout (of class `bad`); returns null.
PyObject *raise_layout_error(LayoutError error, const Float64View &table, Py_ssize_t gridsize,
                             std::size_t bad) {
  switch (error) {
  case LayoutError::kGrid:
    PyErr_Format(PyExc_ValueError,
                 "class %zu: the grid must have start < stop, both finite, with a finite span",
                 bad);
    break;
  case LayoutError::kBandwidth:
    PyErr_Format(
        PyExc_ValueError,
        "class %zu: the bandwidth %S is outside the range the kernel can evaluate "
        "(2**-1000 to 2**1000)",
        bad, Ref::steal(PyFloat_FromDouble(table.data()[bad * kPlanColumns + kBandwidth])).get());
    break;
  case LayoutError::kCells:
    PyErr_Format(PyExc_ValueError,
                 "a grid of %zd points needs more moments than the kernel takes (2**%d a class, "
                 "2**%d in all); choose a smaller `gridsize`",
                 gridsize, kClassMomentsBits, kMomentsBits);
    break;
  default:
    PyErr_Format(PyExc_ValueError, "class %zu: the grid and its reach exceed the largest float64",
                 bad);
    break;
  }
  return nullptr;
}

PyObject *plan_layout(PyObject *, PyObject *args) {
  PyObject *table_obj, *gridsize_obj;
  if (!PyArg_ParseTuple(args, "OO:plan_layout", &table_obj, &gridsize_obj)) {
    return nullptr;
  }
  Float64View table;
  Py_ssize_t n_classes = 0, gridsize = 0;
  PyObject *result = nullptr;
  if (acquire_plan(&table, table_obj, true, gridsize_obj, &n_classes, &gridsize) == 0) {
    double total = 0.0;
    std::size_t bad = 0;
    LayoutError error = layout(table.mutable_data(), static_cast<std::size_t>(n_classes),
                               static_cast<std::size_t>(gridsize), &total, &bad);
    result = error == LayoutError::kOk ? PyLong_FromDouble(total)
                                       : raise_layout_error(error, table, gridsize, bad);
  }
  table.release();
  return result;
}

PyDoc_STRVAR(plan_layout_doc,
             "plan_layout(table, gridsize)\n"
             "--\n\n"
             "Lay out the cell lattices of a plan. ``table`` holds one row of 8 float64 per\n"
             "class: grid start, grid stop, bandwidth, count, total weight, then the weight\n"
             "scale, the offset and the size of its moments, which this fills in. A row whose\n"
             "bandwidth is not positive (NaN) or whose weight is zero gets no moments. Returns\n"
             "the length of the moments array.");

PyObject *accumulate_moments(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"table",   "gridsize", "moments", "x",
                                   "weights", "codes",    "threads", nullptr};
  PyObject *table_obj, *gridsize_obj, *moments_obj, *x_obj, *weights_obj, *codes_obj, *threads_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO:accumulate_moments",
                                   const_cast<char **>(keywords), &table_obj, &gridsize_obj,
                                   &moments_obj, &x_obj, &weights_obj, &codes_obj, &threads_obj)) {
    return nullptr;
  }
  Float64View table, moments;
  ObservationArguments a;
  Py_ssize_t n_classes = 0, gridsize = 0;
  unsigned parts = 0;
  PyObject *result = nullptr;
  if (acquire_plan(&table, table_obj, false, gridsize_obj, &n_classes, &gridsize) == 0 &&
      thread_argument(threads_obj, &parts) == 0 &&
      moments.acquire(moments_obj, "moments", true) == 0 &&
      a.acquire(x_obj, weights_obj, codes_obj) == 0) {
    Observations obs = a.observations();
    std::size_t bad = 0;
    PyThreadState *state = PyEval_SaveThread();
    Status status = accumulate(table.data(), static_cast<std::size_t>(n_classes),
                               static_cast<std::size_t>(gridsize), moments.size(), obs, parts,
                               moments.mutable_data(), &bad);
    PyEval_RestoreThread(state);
    result = pass_result(status, &a, bad, n_classes);
  }
  table.release();
  moments.release();
  a.release();
  return result;
}

PyDoc_STRVAR(accumulate_moments_doc,
             "accumulate_moments(table, gridsize, moments, x, weights, codes, threads)\n"
             "--\n\n"
             "Add the cell moments of unsorted observations (x, weights and codes as for\n"
             "class_stats) to ``moments``, laid out by plan_layout, in one pass with\n"
             "``threads`` threads without the interpreter lock. ``moments`` is changed only\n"
             "if every observation is valid.");

PyObject *evaluate_moments(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"table", "gridsize", "moments", "out", "cumulative", nullptr};
  PyObject *table_obj, *gridsize_obj, *moments_obj, *out_obj;
  int cumulative = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOp:evaluate_moments",
                                   const_cast<char **>(keywords), &table_obj, &gridsize_obj,
                                   &moments_obj, &out_obj, &cumulative)) {
    return nullptr;
  }
  Float64View table, moments, out;
  Py_ssize_t n_classes = 0, gridsize = 0;
  PyObject *result = nullptr;
  if (acquire_plan(&table, table_obj, false, gridsize_obj, &n_classes, &gridsize) == 0 &&
      moments.acquire(moments_obj, "moments", false) == 0 &&
      out.acquire(out_obj, "out", true) == 0 && expect_entries(out, n_classes * gridsize) == 0) {
    PyThreadState *state = PyEval_SaveThread();
    Status status = evaluate(table.data(), static_cast<std::size_t>(n_classes),
                             static_cast<std::size_t>(gridsize), moments.size(), moments.data(),
                             cumulative != 0, out.mutable_data());
    PyEval_RestoreThread(state);
    result = pass_result(status, nullptr, 0, n_classes);
  }
  table.release();
  moments.release();
  out.release();
  return result;
}

PyDoc_STRVAR(evaluate_moments_doc,
             "evaluate_moments(table, gridsize, moments, out, cumulative)\n"
             "--\n\n"
             "Evaluate accumulated moments: fills ``out`` (n_classes * gridsize float64) with\n"
             "each class's density on its grid (its weights normalised by the table's total\n"
             "weight) or, with ``cumulative``, its distribution function from -inf; NaN for\n"
             "classes without moments. Every value is within ERROR_BOUND of the curve's peak.");

// The caps of use_vectors() by name, in the order of Vectors.
constexpr const char *kVectorNames[] = {"best", "avx2", "sse2"};

PyObject *use_vectors_impl(PyObject *, PyObject *arg) {
  const char *name = PyUnicode_Check(arg) ? PyUnicode_AsUTF8(arg) : nullptr;
  if (PyUnicode_Check(arg) && !name) {
    return nullptr;
  }
  for (std::size_t level = 0; name && level < std::size(kVectorNames); ++level) {
    if (std::strcmp(name, kVectorNames[level]) == 0) {
      Vectors previous = use_vectors(static_cast<Vectors>(level));
      return PyUnicode_FromString(kVectorNames[static_cast<int>(previous)]);
    }
  }
  PyErr_Format(PyExc_ValueError, "widest must be 'best', 'avx2' or 'sse2', got %R", arg);
  return nullptr;
}

PyDoc_STRVAR(use_vectors_doc,
             "_use_vectors(widest)\n"
             "--\n\n"
             "Cap the vector loops at 'avx2' or 'sse2' even where the processor has wider\n"
             "ones (for tests of those paths), or lift the cap ('best'); returns the\n"
             "previous cap.");

#define LUMIVEX_TEXT(value) #value
#define LUMIVEX_STRINGIFY(value) LUMIVEX_TEXT(value)
#define LUMIVEX_KDE_ERROR_BOUND_TEXT LUMIVEX_STRINGIFY(LUMIVEX_KDE_ERROR_BOUND)

PyDoc_STRVAR(density_on_grid_doc,
             "density_on_grid(data, start, stop, bandwidth, out, weights=None, grid=None,\n"
             "                scale=1.0)\n"
             "--\n\n"
             "Gaussian kernel density estimate on an even grid.\n\n"
             "Fills ``out`` (a writable float64 vector of m >= 1 elements) with the density\n"
             "at the m evenly spaced points from ``start`` to ``stop`` (both included, the\n"
             "very doubles numpy.linspace gives): the mean of normal densities of standard\n"
             "deviation ``bandwidth`` centred at the observations, weighted by ``weights``\n"
             "when given, and multiplied by ``scale`` (>= 0). ``grid``, a writable float64\n"
             "vector as long as ``out``, receives the grid's points. ``data`` and ``weights``\n"
             "are contiguous float64 vectors; sorted data are used in place, other data are\n"
             "sorted in a copy. Every value is within ERROR_BOUND = " LUMIVEX_KDE_ERROR_BOUND_TEXT
             " of the estimate's\n"
             "peak of the exact value, wherever the data lie. The interpreter lock is released\n"
             "during the computation.\n\n"
             "Raises TypeError for arguments of the wrong type and ValueError for empty,\n"
             "non-finite or mismatched data, weights or grid, a grid wider than the largest\n"
             "float64, or a bandwidth so small that the density exceeds the largest float64.");

int exec_module(PyObject *module) {
  Ref bound = Ref::steal(PyFloat_FromDouble(kErrorBound));
  return bound ? PyDict_SetItemString(PyModule_GetDict(module), "ERROR_BOUND", bound.get()) : -1;
}

PyMethodDef methods[] = {
    {"density_on_grid",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(density_on_grid)),
     METH_VARARGS | METH_KEYWORDS, density_on_grid_doc},
    {"describe", describe, METH_O, describe_doc},
    {"class_stats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(class_stats)),
     METH_VARARGS | METH_KEYWORDS, class_stats_doc},
    {"plan_layout", plan_layout, METH_VARARGS, plan_layout_doc},
    {"accumulate_moments",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(accumulate_moments)),
     METH_VARARGS | METH_KEYWORDS, accumulate_moments_doc},
    {"evaluate_moments",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_moments)),
     METH_VARARGS | METH_KEYWORDS, evaluate_moments_doc},
    {"finite_extent", finite_extent, METH_O, finite_extent_doc},
    {"_use_vectors", use_vectors_impl, METH_O, use_vectors_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName, // m_name
    kModuleDoc,  // m_doc
    0,           // m_size: the module keeps no state
    methods,     // m_methods
    slots,       // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

} // namespace
} // namespace lumivex_kde

PyMODINIT_FUNC PyInit__kde(void) { return PyModuleDef_Init(&lumivex_kde::module_def); }
