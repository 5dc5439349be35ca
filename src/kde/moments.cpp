// Per-class statistics, cell moments and their evaluation (see moments.hpp for the lattice and
// its error bound).
#include "moments.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "gauss_grid.hpp"
#include "loops.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumivex_kde {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInverseSqrt2Pi = 0.398942280401432677939946059934;
constexpr double kInverseSqrtPi = 0.564189583547756286948079451561;

using namespace bounds;

// The truncation bounds of moments.hpp, in units of the curve's peak.
constexpr double kRatio = kCellWidth / 2.0;
constexpr double kTail = 1.0 / (1.0 - kRatio / sqrt_of(kTerms + 1.0));
constexpr double kTruncation = 1.0865 * power(kRatio, kTerms) / sqrt_of(factorial(kTerms)) * kTail *
                               sqrt_of(2.0) * centre_factor(kCellWidth);
constexpr double kCdfTruncation =
    1.0865 * kInverseSqrt2Pi * power(kRatio, kTerms) / sqrt_of(factorial(kTerms) * kTerms) * kTail;
static_assert(kTruncation < kErrorBound / 1000.0 && kCdfTruncation < kErrorBound / 1000.0,
              "the expansions' truncation must stay far below the stated error bound");

// Observations per running sum before it is folded into the thread's total.
constexpr std::size_t kFoldEvery = std::size_t(1) << 16;
// Values of moments that the threads' partial sums may hold together (256 MiB).
constexpr std::size_t kPartialBudget = std::size_t(1) << 25;
// Observations per block of class codes read into a buffer.
constexpr std::size_t kCodeBlock = 1024;
// Grid points and centres within this many bandwidths of their ideal lattice are tabulated.
constexpr double kLatticeSlack = 0x1p-37;
// Tables of one phase are kept only up to this many grid points.
constexpr double kTableWidth = 4096.0;
constexpr double kMostClassMoments = double(std::uint64_t(1) << kClassMomentsBits);
constexpr double kMostMoments = double(std::uint64_t(1) << kMomentsBits);
// Bandwidths outside this range have reaches or inverses beyond the doubles.
constexpr double kSmallestBandwidth = 0x1p-1000, kLargestBandwidth = 0x1p1000;

// ---------------------------------------------------------------------------------------------
// Class codes and the split of work over threads.

// A code as an unsigned value: negative codes wrap to huge values, so that one comparison
// refuses them too.
template <class T> std::uint64_t code_value(T code) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(code));
}

template <class T>
bool read_codes(const T *codes, std::size_t n, std::size_t classes, std::uint32_t *out,
                std::size_t *bad) {
  // The loop has no exit, so that it vectorises; the first bad code is looked for only when
  // there is one.
  bool any_bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t c = code_value(codes[i]);
    any_bad |= c >= classes;
    out[i] = static_cast<std::uint32_t>(c);
  }
  if (!any_bad) {
    return true;
  }
  *bad = 0;
  while (code_value(codes[*bad]) < classes) {
    ++*bad;
  }
  return false;
}

// Calls read(codes + from) with the codes as the integer type they are; false for a type
// that is none of them.
template <class Read> bool with_codes(const Codes &codes, std::size_t from, Read &&read) {
  const char *base = static_cast<const char *>(codes.data) + from * codes.itemsize;
  switch (codes.itemsize * 2 + (codes.is_signed ? 1 : 0)) {
  case 3:
    return read(reinterpret_cast<const std::int8_t *>(base));
  case 2:
    return read(reinterpret_cast<const std::uint8_t *>(base));
  case 5:
    return read(reinterpret_cast<const std::int16_t *>(base));
  case 4:
    return read(reinterpret_cast<const std::uint16_t *>(base));
  case 9:
    return read(reinterpret_cast<const std::int32_t *>(base));
  case 8:
    return read(reinterpret_cast<const std::uint32_t *>(base));
  case 17:
    return read(reinterpret_cast<const std::int64_t *>(base));
  case 16:
    return read(reinterpret_cast<const std::uint64_t *>(base));
  default:
    return false;
  }
}

// Codes [from, from + n) into out (classes <= kMostClasses); false with *bad (relative to from)
// at the first out of range.
bool codes_of(const Codes &codes, std::size_t from, std::size_t n, std::size_t classes,
              std::uint32_t *out, std::size_t *bad) {
  *bad = 0;
  return with_codes(codes, from,
                    [&](const auto *typed) { return read_codes(typed, n, classes, out, bad); });
}

bool valid_weight(double w) { return w >= 0.0 && w - w == 0.0; }

// Runs work(t, from, to) over `threads` contiguous parts of [0, n), part 0 on this thread. A
// thread that cannot be started has its part run here afterwards.
template <class Work> void split_work(std::size_t n, unsigned threads, Work &work) {
  std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, n));
  std::size_t each = n / parts, extra = n % parts;
  std::vector<std::size_t> bounds(parts + 1, 0);
  for (std::size_t t = 0; t < parts; ++t) {
    bounds[t + 1] = bounds[t] + each + (t < extra ? 1 : 0);
  }
  std::vector<std::thread> pool;
  std::vector<std::size_t> inline_parts;
  pool.reserve(parts);
  for (std::size_t t = 1; t < parts; ++t) {
    try {
      pool.emplace_back([&work, &bounds, t] { work(t, bounds[t], bounds[t + 1]); });
    } catch (...) {
      inline_parts.push_back(t);
    }
  }
  work(0, bounds[0], bounds[1]);
  for (std::thread &thread : pool) {
    thread.join();
  }
  for (std::size_t t : inline_parts) {
    work(t, bounds[t], bounds[t + 1]);
  }
}

// The first failure over the parts (lowest observation index), or kOk.
struct Failure {
  Status status = Status::kOk;
  std::size_t index = 0;
};

Failure first_failure(const std::vector<Failure> &parts) {
  Failure worst;
  for (const Failure &f : parts) {
    if (f.status != Status::kOk && (worst.status == Status::kOk || f.index < worst.index)) {
      worst = f;
    }
  }
  return worst;
}

// Runs part(t, from, to, &failure) on `parts` threads (see split_work) and returns the first
// failure; a part that runs out of memory fails at its first observation.
template <class Part> Failure run_parts(std::size_t n, std::size_t parts, Part &&part) {
  std::vector<Failure> failures(parts);
  auto work = [&](std::size_t t, std::size_t from, std::size_t to) {
    try {
      part(t, from, to, &failures[t]);
    } catch (const std::bad_alloc &) {
      failures[t] = {Status::kNoMemory, from};
    }
  };
  split_work(n, static_cast<unsigned>(parts), work);
  return first_failure(failures);
}

// ---------------------------------------------------------------------------------------------
// Observations, checked and split by class.

// A run of observations of one class.
struct Segment {
  std::size_t code;
  const double *x, *w;
  std::size_t n;
};

template <class Valid> std::size_t first_of(const double *v, std::size_t n, Valid valid) {
  std::size_t i = 0;
  while (i < n && valid(v[i])) {
    ++i;
  }
  return i;
}

// The first offending observation of block [from, from + n), which failed a check: a
// non-finite x anywhere in the block first, then a weight, then a code.
bool name_failure(const Observations &obs, std::size_t classes, std::size_t from, std::size_t n,
                  Failure *failure) {
  const double *x = obs.x + from, *w = obs.w ? obs.w + from : nullptr;
  std::size_t at = first_of(x, n, [](double v) { return v - v == 0.0; });
  auto first_bad_code = [&](const auto *codes) {
    for (at = 0; at < n; ++at) {
      if (code_value(codes[at]) >= classes) {
        return true;
      }
    }
    return false;
  };
  if (at < n) {
    *failure = {Status::kNotFinite, from + at};
  } else if (w && (at = first_of(w, n, valid_weight)) < n) {
    *failure = {Status::kBadWeight, from + at};
  } else if (obs.codes.data && with_codes(obs.codes, from, first_bad_code)) {
    *failure = {Status::kBadCode, from + at};
  } else {
    *failure = {Status::kInternal, from}; // the data changed under the call
  }
  return false;
}

// After a visit of block [from, from + n) in place that could not vouch for it: true if its x
// and w are valid after all, else false with its first offending observation.
bool recheck(const Observations &obs, std::size_t classes, std::size_t from, std::size_t n,
             Failure *failure) {
  const double *w = obs.w ? obs.w + from : nullptr;
  return valid_observations(obs.x + from, w, n) || name_failure(obs, classes, from, n, failure);
}

// After some observation of [from, to) was found invalid, somewhere: false with the first
// offending observation of the first block that has one.
bool name_first_failure(const Observations &obs, std::size_t classes, std::size_t from,
                        std::size_t to, Failure *failure) {
  for (std::size_t i = from; i < to; i += kCodeBlock) {
    name_failure(obs, classes, i, std::min(kCodeBlock, to - i), failure);
    if (failure->status != Status::kInternal) {
      return false;
    }
  }
  *failure = {Status::kInternal, from}; // the data changed under the call
  return false;
}

// Copies each observation of a block to the end of its class's buffer, at xs[c * capacity +
// fill[c]++] (and ws), and says whether every code was in range: an offending one is copied as
// class 0 (and its block fails). The plain loop keeps the fills in memory, where each increment
// waits on the one before it that the processor guesses it depends on; the AVX2 loop, for up to
// kVectorClasses classes, keeps them in a vector register instead.
template <bool Weighted, class T>
bool scatter_plain(const T *codes, const double *x, const double *w, std::size_t n,
                   std::size_t classes, std::size_t capacity, std::uint32_t *fill, double *xs,
                   double *ws) {
  bool valid = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t c = code_value(codes[i]);
    valid &= c < classes;
    c = c < classes ? c : 0;
    std::size_t at = c * capacity + fill[c]++;
    xs[at] = x[i];
    if (Weighted) {
      ws[at] = w[i];
    }
  }
  return valid;
}

constexpr std::size_t kVectorClasses = 8;

#if defined(__x86_64__) || defined(__i386__)
template <bool Weighted, class T>
__attribute__((target("avx2"))) bool
scatter_avx2(const T *codes, const double *x, const double *w, std::size_t n, std::size_t classes,
             std::size_t capacity, std::uint32_t *fill, double *xs, double *ws) {
  // Lane c: where class c's next observation goes (classes * capacity fits 32 bits).
  alignas(32) std::uint32_t next[kVectorClasses];
  for (std::size_t c = 0; c < kVectorClasses; ++c) {
    next[c] = c < classes ? static_cast<std::uint32_t>(c * capacity + fill[c]) : 0u;
  }
  __m256i ends = _mm256_load_si256(reinterpret_cast<const __m256i *>(next));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  bool valid = true;
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 7) == 0) { // ahead of the loads: beside the buffers' stores, they miss otherwise
      __builtin_prefetch(x + i + 256);
      __builtin_prefetch(w + i + 256);
    }
    std::uint64_t c = code_value(codes[i]);
    valid &= c < classes;
    __m256i code = _mm256_set1_epi32(c < classes ? static_cast<int>(c) : 0);
    std::size_t at =
        static_cast<std::uint32_t>(_mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(ends, code)));
    ends = _mm256_sub_epi32(ends, _mm256_cmpeq_epi32(lanes, code));
    double v = x[i], u = Weighted ? w[i] : 0.0;
    xs[at] = v;
    if (Weighted) {
      ws[at] = u;
    }
  }
  _mm256_store_si256(reinterpret_cast<__m256i *>(next), ends);
  for (std::size_t c = 0; c < classes; ++c) {
    fill[c] = static_cast<std::uint32_t>(next[c] - c * capacity);
  }
  return valid;
}

bool has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

// Hands the observations of a range to a visitor by class, for one thread; the one loop over
// observations that both passes share. Checks run per block of kCodeBlock observations, so
// that the first offending observation is named as the plain checks would name it.
//
// Uncoded observations are visited in place, block by block; so are blocks of codes that all
// name one class (data grouped by class). Up to kDenseClasses classes, other blocks are copied
// into a buffer per class, their codes checked as they are copied, and a buffer is visited
// when the next block could overflow it, and at the end of the range: long segments, and no
// pass to count codes first. More classes are grouped per block by a counting sort. A visit
// says whether it vouches for x and w (its sums, or the offsets it located, stay finite): only
// a block, or a buffer, that it does not is looked at again; an offending buffer, or any
// failure once some blocks wait in buffers, has the range looked at from its start, block by
// block, so that the first offending block is named whatever the order of the visits.
class ClassSplit {
  // Classes up to this many get a buffer each.
  static constexpr std::size_t kDenseClasses = 256;
  // Observations copied between checks for room in the buffers.
  static constexpr std::size_t kCopyRun = 256;
  // Observations the buffers of all classes hold together, unless each would hold less than
  // kLeastBuffer (so that every visit of a buffer reads at least kCopyRun observations).
  static constexpr std::size_t kBuffered = std::size_t(1) << 14;
  static constexpr std::size_t kLeastBuffer = 2 * kCopyRun;

public:
  ClassSplit(const Observations &obs, std::size_t classes) : obs_(obs), classes_(classes) {
    if (!obs.codes.data) {
      return;
    }
    if (classes <= kDenseClasses) {
      capacity_ = std::max(kLeastBuffer, (kBuffered / classes + 7) / 8 * 8);
      fill_.assign(classes, 0);
    } else {
      capacity_ = kCodeBlock;
      counts_.assign(classes, 0);
      codes_.reset(new std::uint32_t[kCodeBlock]);
    }
    std::size_t values = classes <= kDenseClasses ? classes * capacity_ : capacity_;
    x_.reset(new double[values]);
    if (obs.w) {
      w_.reset(new double[values]);
    }
  }

  // Visits every observation of [from, to) once, in segments of one class, with visit(segment)
  // returning whether it vouches for the segment. False with *failure set at the first block
  // that fails its checks.
  template <class Visit>
  bool each_segment(std::size_t from, std::size_t to, Failure *failure, Visit &&visit) {
    range_from_ = from;
    for (std::size_t i = from; i < to; i += kCodeBlock) {
      std::size_t n = std::min(kCodeBlock, to - i);
      bool ok = !obs_.codes.data ? visit_in_place(0, i, n, failure, visit)
                : classes_ <= kDenseClasses
                    ? with_codes(
                          obs_.codes, i,
                          [&](const auto *codes) { return add_block(codes, i, n, failure, visit); })
                    : group_block(i, n, failure, visit);
      if (!ok) {
        std::fill(fill_.begin(), fill_.end(), 0u);
        if (failure->status == Status::kOk) {
          *failure = {Status::kInternal, i}; // codes of no integer type
        }
        return false;
      }
    }
    bool vouched = true;
    for (std::size_t c = 0; c < fill_.size(); ++c) {
      vouched &= flush(c, visit);
    }
    return vouched || name_first_failure(obs_, classes_, from, to, failure);
  }

private:
  template <class Visit>
  bool visit_in_place(std::size_t code, std::size_t from, std::size_t n, Failure *failure,
                      Visit &visit) {
    const double *w = obs_.w ? obs_.w + from : nullptr;
    return visit(Segment{code, obs_.x + from, w, n}) || recheck(obs_, classes_, from, n, failure);
  }

  template <class T, class Visit>
  bool add_block(const T *codes, std::size_t from, std::size_t n, Failure *failure, Visit &visit) {
    std::uint64_t first = code_value(codes[0]);
    bool ok = true;
    if (first < classes_ && all_equal(codes, n)) {
      ok = visit_in_place(first, from, n, failure, visit);
    } else {
      for (std::size_t i = 0; i < n; i += kCopyRun) {
        std::size_t m = std::min(kCopyRun, n - i);
        for (std::size_t c = 0; c < classes_; ++c) {
          if (fill_[c] + m > capacity_) {
            ok &= flush(c, visit);
          }
        }
        ok &= append(codes + i, from + i, m);
      }
    }
    return ok || name_first_failure(obs_, classes_, range_from_, from + n, failure);
  }

  template <class T> static bool all_equal(const T *codes, std::size_t n) {
    // No exit in the loop, so that it vectorises.
    T differ = 0;
    for (std::size_t i = 1; i < n; ++i) {
      differ |= codes[i] ^ codes[0];
    }
    return differ == 0;
  }

  // Copies a block into the buffers (each with room for it); whether its codes were in range.
  template <class T> bool append(const T *codes, std::size_t from, std::size_t n) {
    const double *x = obs_.x + from, *w = obs_.w ? obs_.w + from : nullptr;
    return w ? scatter<true>(codes, x, w, n) : scatter<false>(codes, x, w, n);
  }

  template <bool Weighted, class T>
  bool scatter(const T *codes, const double *x, const double *w, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = has_avx2_fma();
    if (classes_ <= kVectorClasses && avx2 && !uses_baseline()) {
      return scatter_avx2<Weighted>(codes, x, w, n, classes_, capacity_, fill_.data(), x_.get(),
                                    w_.get());
    }
#endif
    return scatter_plain<Weighted>(codes, x, w, n, classes_, capacity_, fill_.data(), x_.get(),
                                   w_.get());
  }

  // Visits class c's buffer and empties it; whether its x and w are valid.
  template <class Visit> bool flush(std::size_t c, Visit &visit) {
    Segment buffer{c, x_.get() + c * capacity_, w_ ? w_.get() + c * capacity_ : nullptr, fill_[c]};
    fill_[c] = 0;
    return buffer.n == 0 || visit(buffer) || valid_observations(buffer.x, buffer.w, buffer.n);
  }

  // Many classes: a counting sort of the block, classes in order of first appearance.
  template <class Visit>
  bool group_block(std::size_t from, std::size_t n, Failure *failure, Visit &visit) {
    std::size_t bad = 0;
    if (!codes_of(obs_.codes, from, n, classes_, codes_.get(), &bad)) {
      return name_failure(obs_, classes_, from, n, failure);
    }
    const double *x = obs_.x + from, *w = obs_.w ? obs_.w + from : nullptr;
    touched_.clear();
    slots_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t c = codes_[i];
      if (counts_[c] == 0) {
        touched_.push_back(c);
      }
      ++counts_[c];
    }
    if (touched_.size() == 1) {
      counts_[touched_[0]] = 0;
      return visit_in_place(touched_[0], from, n, failure, visit);
    }
    std::size_t start = 0;
    for (std::size_t c : touched_) {
      slots_.push_back(start);
      start += counts_[c];
      counts_[c] = slots_.back(); // now the next free slot of the class
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = counts_[codes_[i]]++;
      x_[at] = x[i];
      if (w) {
        w_[at] = w[i];
      }
    }
    bool vouched = true;
    for (std::size_t t = 0; t < touched_.size(); ++t) {
      std::size_t c = touched_[t], first = slots_[t];
      vouched &=
          visit(Segment{c, x_.get() + first, w ? w_.get() + first : nullptr, counts_[c] - first});
      counts_[c] = 0;
    }
    return vouched || recheck(obs_, classes_, from, n, failure);
  }

  const Observations &obs_;
  std::size_t classes_;
  std::size_t capacity_ = 0;
  std::size_t range_from_ = 0;
  std::vector<std::uint32_t> fill_; // observations in each class's buffer
  std::unique_ptr<double[]> x_, w_;
  // Many classes: the block's codes, the counts (then next slots) of its classes, and which.
  std::unique_ptr<std::uint32_t[]> codes_;
  std::vector<std::size_t> counts_, touched_, slots_;
};

// ---------------------------------------------------------------------------------------------
// Pass 1: statistics.

struct Moments1 {
  double count = 0.0, weight = 0.0, weight_sq = 0.0, mean = 0.0, m2 = 0.0;
  double low = kInf, high = -kInf;
};

// Chan et al.'s merge; a side without weight keeps only its count and extremes.
void merge_into(Moments1 &a, const Moments1 &b) {
  a.count += b.count;
  a.low = std::min(a.low, b.low);
  a.high = std::max(a.high, b.high);
  a.weight_sq += b.weight_sq;
  if (!(b.weight > 0.0)) {
    return;
  }
  if (!(a.weight > 0.0)) {
    a.weight = b.weight, a.mean = b.mean, a.m2 = b.m2;
    return;
  }
  double total = a.weight + b.weight, delta = b.mean - a.mean;
  double share = b.weight / total;
  a.mean += delta * share;
  a.m2 += b.m2 + delta * delta * a.weight * share;
  a.weight = total;
}

} // namespace

Status summarize(const Observations &obs, std::size_t n_classes, unsigned threads, double *out,
                 std::size_t *bad) noexcept {
  try {
    std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, obs.n));
    // One flat table, part by part: copying a vector of classes into each part would make the
    // module need a newer libstdc++ (GCC 11's bad_array_new_length) than the wheel's tag allows.
    std::vector<Moments1> acc(parts * n_classes);
    auto at = [&](std::size_t t, std::size_t c) -> Moments1 & { return acc[t * n_classes + c]; };
    Failure failure = run_parts(
        obs.n, parts, [&](std::size_t t, std::size_t from, std::size_t to, Failure *part_failure) {
          ClassSplit split(obs, n_classes);
          split.each_segment(from, to, part_failure, [&](const Segment &segment) {
            BlockStats b = block_stats(segment.x, segment.w, segment.n);
            merge_into(at(t, segment.code),
                       Moments1{b.count, b.weight, b.weight_sq, b.mean, b.m2, b.low, b.high});
            return b.checked;
          });
        });
    if (failure.status != Status::kOk) {
      *bad = failure.index;
      return failure.status;
    }
    for (std::size_t t = 1; t < parts; ++t) {
      for (std::size_t c = 0; c < n_classes; ++c) {
        merge_into(at(0, c), at(t, c));
      }
    }
    for (std::size_t c = 0; c < n_classes; ++c) {
      const Moments1 &m = at(0, c);
      double *row = out + c * kStatsColumns;
      row[kStatCount] = m.count, row[kStatWeight] = m.weight, row[kStatWeightSq] = m.weight_sq;
      row[kStatMean] = m.mean, row[kStatM2] = m.m2, row[kStatLow] = m.low;
      row[kStatHigh] = m.high;
    }
    return Status::kOk;
  } catch (const std::bad_alloc &) {
    return Status::kNoMemory;
  } catch (...) {
    return Status::kInternal;
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// The lattice of one class.

struct Lattice {
  bool active = false;
  double start = 0.0, stop = 0.0, step = 0.0, h = 0.0, inv = 0.0, reach = 0.0;
  double u = 0.0, inv_u = 0.0;             // cell width
  double spacing = 0.0, inv_spacing = 0.0; // of bases: the grid step (split) or u
  bool split = false;                      // several cells per grid step
  double rho = 1.0;                        // grid steps per base (not split)
  double bmin = 0.0, bmax = 0.0;           // bases
  double kmin = 0.0, kmax = 0.0;           // cells per base, at offsets k u
  std::size_t per_base = 1, bases = 0, cells = 0, gridsize = 0;
  double weight_scale = 1.0, weight = 0.0;
  std::size_t offset = 0, size = 0;
  bool tabulated = false;
  double per_base_d = 1.0, grid_d = 0.0; // per_base and gridsize as doubles

  std::size_t mass_offset() const { return offset + cells * kTerms; }
};

// The power of two that takes `total` (> 0) into [1/2, 1), as near as a double allows.
double scale_below_one(double total) {
  int exponent = std::min(std::max(std::ilogb(total) + 1, -1021), 1023);
  return std::ldexp(1.0, -exponent);
}

LayoutError lattice_of(const double *row, std::size_t gridsize, Lattice *out) {
  Lattice L;
  L.start = row[kStart], L.stop = row[kStop], L.h = row[kBandwidth];
  L.weight = row[kWeight], L.gridsize = gridsize;
  double count = row[kCount];
  if (!(L.h > 0.0) || !(L.weight > 0.0) || !(count >= 1.0) || std::isinf(L.weight)) {
    *out = L; // no curve: no cells
    return LayoutError::kOk;
  }
  if (gridsize < 2 || !(L.stop > L.start) || !std::isfinite(L.stop - L.start)) {
    return LayoutError::kGrid;
  }
  if (!(L.h >= kSmallestBandwidth && L.h <= kLargestBandwidth)) {
    return LayoutError::kBandwidth;
  }
  Grid grid(L.start, L.stop, gridsize);
  L.step = grid.step;
  if (!(L.step > 0.0)) {
    return LayoutError::kGrid;
  }
  L.inv = 1.0 / (std::sqrt(2.0) * L.h);
  L.reach = kernel_reach(std::max(count, 2.0)) * L.h;
  double widest = kCellWidth * L.h;
  if (L.step >= widest) {
    double s = std::ceil(L.step / widest);
    L.split = true;
    L.u = L.step / s;
    L.spacing = L.step;
    double a = std::floor(L.reach / L.u + 0.5);
    L.kmin = s <= a ? 0.0 : -a;
    L.kmax = std::min(a, s);
  } else {
    double r = std::floor(widest / L.step);
    L.u = r * L.step;
    L.spacing = L.u;
    L.rho = r;
  }
  L.inv_u = 1.0 / L.u;
  L.inv_spacing = 1.0 / L.spacing;
  double margin = L.reach + L.u;
  L.bmin = std::floor(-margin / L.spacing) - 1.0;
  L.bmax = std::ceil((L.stop - L.start + margin) / L.spacing) + 1.0;
  double bases = L.bmax - L.bmin + 1.0, per_base = L.kmax - L.kmin + 1.0;
  double largest = std::max(std::fabs(L.start), std::fabs(L.stop)) + margin;
  if (!std::isfinite(largest)) {
    return LayoutError::kRange;
  }
  if (!(bases * per_base * kTerms < kMostClassMoments)) {
    return LayoutError::kCells;
  }
  L.bases = static_cast<std::size_t>(bases);
  L.per_base = static_cast<std::size_t>(per_base);
  L.cells = L.bases * L.per_base;
  L.per_base_d = per_base;
  L.grid_d = static_cast<double>(gridsize);
  L.size = L.cells * kTerms + gridsize + 1;
  L.weight_scale = scale_below_one(L.weight);
  L.tabulated = largest * 0x1p-51 <= kLatticeSlack * L.h && L.rho <= 0x1p30 &&
                2.0 * (L.reach + L.u) / L.step + 1.0 <= kTableWidth;
  L.active = true;
  *out = L;
  return LayoutError::kOk;
}

// The lattices of a table, checked against the offsets and sizes layout() wrote.
bool lattices_of(const double *table, std::size_t n_classes, std::size_t gridsize,
                 std::size_t total, std::vector<Lattice> &out) {
  out.resize(n_classes);
  std::size_t offset = 0;
  for (std::size_t c = 0; c < n_classes; ++c) {
    const double *row = table + c * kPlanColumns;
    Lattice &L = out[c];
    if (lattice_of(row, gridsize, &L) != LayoutError::kOk) {
      return false;
    }
    L.offset = offset;
    if (row[kOffset] != static_cast<double>(offset) || row[kSize] != static_cast<double>(L.size) ||
        (L.active && row[kWeightScale] != L.weight_scale)) {
      return false;
    }
    offset += L.size;
  }
  return offset == total;
}

} // namespace

LayoutError layout(double *table, std::size_t n_classes, std::size_t gridsize, double *total,
                   std::size_t *bad) noexcept {
  double offset = 0.0;
  for (std::size_t c = 0; c < n_classes; ++c) {
    double *row = table + c * kPlanColumns;
    Lattice L;
    LayoutError error = lattice_of(row, gridsize, &L);
    if (error != LayoutError::kOk) {
      *bad = c;
      return error;
    }
    row[kWeightScale] = L.weight_scale;
    row[kOffset] = offset;
    row[kSize] = static_cast<double>(L.size);
    offset += static_cast<double>(L.size);
  }
  if (!(offset < kMostMoments)) {
    *bad = n_classes ? n_classes - 1 : 0;
    return LayoutError::kCells;
  }
  *total = offset;
  return LayoutError::kOk;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Pass 2: power sums.
//
// Each run of observations goes through two loops: the first (vectorised) finds every
// observation's cell and scaled offset tau, or the interval whose weight it joins; the second
// adds w tau^p to its cell's sums. The scalar loops take runs of one class and code a cell as
// its index >= 0, an interval as -(interval + 1); the vector loops code them as positions in
// the moments, so that a run may hold several classes (pass 2 lane by lane, below).

// Observations per run of the two loops.
constexpr std::size_t kRun = 256;

template <bool Fused> inline double fused(double a, double b, double c) {
  return Fused ? __builtin_fma(a, b, c) : std::fma(a, b, c);
}

// The cell (or interval) code and tau of one observation, as the vector loop finds them, and
// whether it vouches for x and the weight w.
template <bool Fused>
inline bool locate_one(const Lattice &L, double x, double w, double *code, double *t) {
  double hi = x - L.start, back = hi - x;
  double lo = (x - (hi - back)) + (-L.start - back); // x - start = hi + lo exactly
  double b = std::floor(hi * L.inv_spacing + (L.split ? 0.0 : 0.5));
  double rem = fused<Fused>(-b, L.spacing, hi) + lo;
  bool inside = b >= L.bmin && b <= L.bmax;
  double cell = b - L.bmin, tau = rem * L.inv;
  bool ok = inside;
  if (L.split) {
    double k = std::floor(rem * L.inv_u + 0.5);
    double next = fused<Fused>(-(b + 1.0), L.spacing, hi) + lo;
    double back_steps = std::floor(-next * L.inv_u + 0.5);
    bool near = k >= L.kmin && k <= L.kmax;
    bool far = -back_steps >= L.kmin && -back_steps <= L.kmax && b + 1.0 <= L.bmax;
    double base = near ? b : b + 1.0, slot = near ? k : -back_steps;
    tau = near ? fused<Fused>(-k, L.u, rem) * L.inv : fused<Fused>(back_steps, L.u, next) * L.inv;
    cell = (base - L.bmin) * L.per_base_d + (slot - L.kmin);
    ok = inside && (near || far);
  }
  // Right of the grid unless shown otherwise, so that a NaN (only from data another thread
  // changes during the call) still gives an interval in range.
  double interval = L.grid_d;
  if (b < L.bmin) {
    interval = 0.0;
  } else if (b <= L.bmax) {
    interval = std::min(std::max(b + 1.0, 0.0), L.grid_d);
  }
  *code = ok ? cell : -(interval + 1.0);
  *t = tau;
  return tau == tau && w >= 0.0 && w - w == 0.0;
}

#if defined(__x86_64__) || defined(__i386__)
// Where the vector loops put observations: each one's position in the moments (its cell's first
// sum, or -(position + 1) of its interval's weight), its tau, and its weight times its class's
// weight scale.
struct Located {
  double *position, *t, *weight;
  Located at(std::size_t i) const { return {position + i, t + i, weight + i}; }
};

// The lattice constants the vector loops read (in the order of LatticeVectors).
enum LatticeRow {
  kRowStart,
  kRowInvSpacing,
  kRowSpacing,
  kRowBmin,
  kRowBmax,
  kRowInv,
  kRowInvU,
  kRowU,
  kRowKmin,
  kRowKmax,
  kRowPerBase,
  kRowGrid,
  kRowOffset,
  kRowMassOffset,
  kRowWeightScale,
  kLatticeRows
};

void rows_of(const Lattice &L, double *row) {
  row[kRowStart] = L.start, row[kRowInvSpacing] = L.inv_spacing, row[kRowSpacing] = L.spacing;
  row[kRowBmin] = L.bmin, row[kRowBmax] = L.bmax, row[kRowInv] = L.inv;
  row[kRowInvU] = L.inv_u, row[kRowU] = L.u, row[kRowKmin] = L.kmin, row[kRowKmax] = L.kmax;
  row[kRowPerBase] = L.per_base_d, row[kRowGrid] = L.grid_d;
  row[kRowOffset] = static_cast<double>(L.offset);
  row[kRowMassOffset] = static_cast<double>(L.mass_offset());
  row[kRowWeightScale] = L.weight_scale;
}

// Observations the vector loops leave over, one at a time, on lattice L with weight scale
// `scale`.
bool locate_tail(const Lattice &L, double scale, const double *x, const double *w, std::size_t n,
                 const Located &out) {
  bool valid = true;
  for (std::size_t i = 0; i < n; ++i) {
    double code = 0.0, weight = w ? w[i] : 1.0;
    valid &= locate_one<true>(L, x[i], weight, &code, out.t + i);
    out.position[i] = code >= 0.0 ? code * kTerms + static_cast<double>(L.offset)
                                  : code - static_cast<double>(L.mass_offset());
    out.weight[i] = weight * scale;
  }
  return valid;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
// The operations locate_vectors.inc is written in, on four lanes.
using Vector = __m256d;
using Mask = __m256d; // all bits set in lanes where true
constexpr std::size_t kLanes = 4;
inline Vector all(double v) { return _mm256_set1_pd(v); }
inline Vector load(const double *p) { return _mm256_loadu_pd(p); }
inline void store(double *p, Vector v) { _mm256_storeu_pd(p, v); }
inline Vector floor_of(Vector v) { return _mm256_floor_pd(v); }
inline Vector min_of(Vector a, Vector b) { return _mm256_min_pd(a, b); }
inline Vector max_of(Vector a, Vector b) { return _mm256_max_pd(a, b); }
inline Vector fmadd(Vector a, Vector b, Vector c) { return _mm256_fmadd_pd(a, b, c); }
inline Vector fnmadd(Vector a, Vector b, Vector c) { return _mm256_fnmadd_pd(a, b, c); }
template <int Predicate> inline Mask compare(Vector a, Vector b) {
  return _mm256_cmp_pd(a, b, Predicate);
}
inline Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
inline Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
inline Mask inverse(Mask a) {
  return _mm256_xor_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
}
inline Mask none() { return _mm256_setzero_pd(); }
inline Vector select(Mask m, Vector yes, Vector no) { return _mm256_blendv_pd(no, yes, m); }
inline bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }

#include "locate_vectors.inc"
} // namespace avx2

// Adds w tau^p to each observation's cell (or w to its interval), where the vector loops put it.
void add_powers_avx2(const Located &at, std::size_t n, double *moments) {
  const double *const positions = at.position, *const t = at.t, *const weights = at.weight;
  for (std::size_t i = 0; i < n; ++i) {
    double position = positions[i], weight = weights[i];
    if (position < 0.0) {
      moments[static_cast<std::size_t>(-position - 1.0)] += weight;
      continue;
    }
    double *sums = moments + static_cast<std::size_t>(position);
    double tau = t[i], t2 = tau * tau, t4 = t2 * t2;
    __m256d p0 = _mm256_mul_pd(_mm256_set1_pd(weight), _mm256_set_pd(t2 * tau, t2, tau, 1.0));
    __m256d step4 = _mm256_set1_pd(t4);
    __m256d p1 = _mm256_mul_pd(p0, step4), p2 = _mm256_mul_pd(p1, step4);
    _mm256_storeu_pd(sums, _mm256_add_pd(_mm256_loadu_pd(sums), p0));
    _mm256_storeu_pd(sums + 4, _mm256_add_pd(_mm256_loadu_pd(sums + 4), p1));
    _mm256_storeu_pd(sums + 8, _mm256_add_pd(_mm256_loadu_pd(sums + 8), p2));
  }
}
#pragma GCC pop_options

// ---------------------------------------------------------------------------------------------
// Pass 2 lane by lane.
//
// Up to kLaneClasses classes whose lattices all split their grid steps into cells, or none
// does, need not be split by class where AVX-512 is available: each lane picks its class's
// lattice constants with one permute each, eight lanes at a time, and the vector loop places its
// observation straight from the caller's arrays. Each observation lands where the split would put
// it, with the same tau and weight, and each cell takes its terms in the same order.

constexpr std::size_t kLaneClasses = 8;

// rows[r][c]: row r of class c's lattice. A class without cells, and a code beyond the classes
// (a permute reads only its low three bits), get an active class's rows with a weight scale of
// 0: whatever code a lane holds, it lands inside the moments and adds nothing there.
struct LaneLattices {
  alignas(64) double rows[kLatticeRows][kLaneClasses];
  std::size_t source[kLaneClasses]; // the lattice whose rows lane c holds
  bool split = false;
};

// Whether the eight-lane loops may run: the processor has them and use_vectors() allows them.
bool uses_avx512() {
  static const bool available = has_avx2_fma() && __builtin_cpu_supports("avx512f");
  return available && allows_avx512();
}

// The lane table of `lattices`, if pass 2 may run lane by lane on them.
bool lane_lattices_of(const std::vector<Lattice> &lattices, const Observations &obs,
                      LaneLattices *out) {
  auto first_active =
      std::find_if(lattices.begin(), lattices.end(), [](const Lattice &L) { return L.active; });
  if (!obs.codes.data || lattices.size() > kLaneClasses || !uses_avx512() ||
      first_active == lattices.end()) {
    return false;
  }
  out->split = first_active->split;
  for (std::size_t c = 0; c < kLaneClasses; ++c) {
    bool own = c < lattices.size() && lattices[c].active;
    if (own && lattices[c].split != out->split) {
      return false;
    }
    out->source[c] = own ? c : static_cast<std::size_t>(first_active - lattices.begin());
    double row[kLatticeRows];
    rows_of(lattices[out->source[c]], row);
    for (std::size_t r = 0; r < kLatticeRows; ++r) {
      out->rows[r][c] = row[r];
    }
    if (!own) {
      out->rows[kRowWeightScale][c] = 0.0;
    }
  }
  return true;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f")
namespace avx512 {
// The operations locate_vectors.inc is written in, on eight lanes.
using Vector = __m512d;
using Mask = __mmask8;
constexpr std::size_t kLanes = 8;
inline Vector all(double v) { return _mm512_set1_pd(v); }
inline Vector load(const double *p) { return _mm512_loadu_pd(p); }
inline void store(double *p, Vector v) { _mm512_storeu_pd(p, v); }
// (Masked forms throughout: the plain ones' unset operand trips GCC 12's uninitialised warning.)
constexpr Mask kAll = 0xff;
inline Vector floor_of(Vector v) {
  return _mm512_mask_roundscale_pd(v, kAll, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
inline Vector min_of(Vector a, Vector b) { return _mm512_mask_min_pd(a, kAll, a, b); }
inline Vector max_of(Vector a, Vector b) { return _mm512_mask_max_pd(a, kAll, a, b); }
inline Vector fmadd(Vector a, Vector b, Vector c) { return _mm512_fmadd_pd(a, b, c); }
inline Vector fnmadd(Vector a, Vector b, Vector c) { return _mm512_fnmadd_pd(a, b, c); }
template <int Predicate> inline Mask compare(Vector a, Vector b) {
  return _mm512_cmp_pd_mask(a, b, Predicate);
}
inline Mask both(Mask a, Mask b) { return a & b; }
inline Mask either(Mask a, Mask b) { return a | b; }
inline Mask inverse(Mask a) { return static_cast<Mask>(~a); }
inline Mask none() { return 0; }
inline Vector select(Mask m, Vector yes, Vector no) { return _mm512_mask_blend_pd(m, no, yes); }
inline bool any(Mask m) { return m != 0; }

#include "locate_vectors.inc"

// Eight codes as the permutes' indices. Only each code's low three bits matter, so its width
// alone decides the load.
template <class T> __m512i lane_codes(const T *codes) {
  if constexpr (sizeof(T) == 1) {
    return _mm512_maskz_cvtepu8_epi64(kAll,
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i *>(codes)));
  } else if constexpr (sizeof(T) == 2) {
    return _mm512_maskz_cvtepu16_epi64(kAll,
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes)));
  } else if constexpr (sizeof(T) == 4) {
    return _mm512_maskz_cvtepu32_epi64(
        kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(codes)));
  } else {
    return _mm512_loadu_si512(codes);
  }
}
} // namespace avx512

// counts[c]: the codes equal to c, for c < classes; whether every code is one of them.
template <class T>
bool count_codes(const T *codes, std::size_t n, std::size_t classes, std::size_t *counts) {
  std::size_t counted = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    std::size_t equal = 0;
    // Counts of at most 255 in a byte, which the loop adds 32 at a time.
    for (std::size_t i = 0; i < n; i += 255) {
      std::uint8_t part = 0;
      for (std::size_t j = i; j < std::min(n, i + 255); ++j) {
        part += codes[j] == static_cast<T>(c);
      }
      equal += part;
    }
    counts[c] = equal;
    counted += equal;
  }
  return counted == n;
}

// Each lane on its class's lattice.
template <bool Split, class T>
bool locate_lanes(const LaneLattices &lanes, const std::vector<Lattice> &lattices, const T *codes,
                  const double *x, const double *w, std::size_t n, const Located &out) {
  __m512d rows[kLatticeRows];
  for (std::size_t r = 0; r < kLatticeRows; ++r) {
    rows[r] = _mm512_load_pd(lanes.rows[r]);
  }
  auto pick = [&](std::size_t i) {
    const __m512i index = avx512::lane_codes(codes + i);
    return avx512::vectors_from(
        [&](int r) { return _mm512_mask_permutexvar_pd(rows[r], avx512::kAll, index, rows[r]); });
  };
  std::size_t vectors = n / avx512::kLanes * avx512::kLanes;
  bool valid = avx512::locate_vectors<Split>(pick, x, w, vectors, out);
  for (std::size_t i = vectors; i < n; ++i) {
    std::size_t lane = code_value(codes[i]) & (kLaneClasses - 1);
    valid &= locate_tail(lattices[lanes.source[lane]], lanes.rows[kRowWeightScale][lane], x + i,
                         w ? w + i : nullptr, 1, out.at(i));
  }
  return valid;
}
#pragma GCC pop_options
#endif

bool locate_plain(const Lattice &L, const double *x, const double *w, std::size_t n, double *code,
                  double *t) {
  bool valid = true;
  for (std::size_t i = 0; i < n; ++i) {
    valid &= locate_one<false>(L, x[i], w ? w[i] : 0.0, code + i, t + i);
  }
  return valid;
}

void add_powers_plain(const Lattice &L, const double *code, const double *t, const double *w,
                      std::size_t n, double *moments) {
  double *cells = moments + L.offset, *mass = moments + L.mass_offset();
  for (std::size_t i = 0; i < n; ++i) {
    double weight = w ? w[i] * L.weight_scale : L.weight_scale;
    if (code[i] < 0.0) {
      mass[static_cast<std::size_t>(-code[i] - 1.0)] += weight;
      continue;
    }
    double *sums = cells + static_cast<std::size_t>(code[i]) * kTerms;
    double tp = weight;
    for (int p = 0; p < kTerms; ++p) {
      sums[p] += tp;
      tp *= t[i];
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// A run of one lattice, with the widest vectors the processor has.
bool locate_run(const Lattice &L, const double *x, const double *w, std::size_t n,
                const Located &at) {
  if (uses_avx512()) {
    return L.split ? avx512::locate_one_lattice<true>(L, x, w, n, at)
                   : avx512::locate_one_lattice<false>(L, x, w, n, at);
  }
  return L.split ? avx2::locate_one_lattice<true>(L, x, w, n, at)
                 : avx2::locate_one_lattice<false>(L, x, w, n, at);
}
#endif

// The power sums of a run of observations of one class; whether its x and w were found valid.
bool accumulate_run(const Lattice &L, const double *x, const double *w, std::size_t n,
                    double *moments) {
  bool valid = true;
#if defined(__x86_64__) || defined(__i386__)
  static const bool fma_available = has_avx2_fma();
  if (fma_available && !uses_baseline()) {
    double position[kRun], t[kRun], weight[kRun];
    const Located at{position, t, weight};
    for (std::size_t i = 0; i < n; i += kRun) {
      std::size_t m = std::min(kRun, n - i);
      const double *wi = w ? w + i : nullptr;
      valid &= locate_run(L, x + i, wi, m, at);
      add_powers_avx2(at, m, moments);
    }
    return valid;
  }
#endif
  double code[kRun], t[kRun];
  for (std::size_t i = 0; i < n; i += kRun) {
    std::size_t m = std::min(kRun, n - i);
    const double *wi = w ? w + i : nullptr;
    valid &= locate_plain(L, x + i, wi, m, code, t);
    add_powers_plain(L, code, t, wi, m, moments);
  }
  return valid;
}

// Each class's power sums, summed in runs of at most about fold_of() of its observations, each run
// folded into the part's total on its own: with many classes, folding them all whenever any run
// fills would cost the whole moments' length each time.
class RunningSums {
public:
  RunningSums(const std::vector<Lattice> &lattices, std::size_t total, std::size_t observations)
      : lattices_(lattices), sum_(total, 0.0), seen_(lattices.size(), 0) {
    if (observations > kFoldEvery) {
      run_.assign(total, 0.0);
    }
  }

  // Sums of the observations visited next (the total itself while no run can fill).
  double *target() { return run_.empty() ? sum_.data() : run_.data(); }

  // Notes n more observations of class c, folding its run when full.
  void add(std::size_t c, std::size_t n) {
    if (!run_.empty() && (seen_[c] += n) >= fold_of(lattices_[c])) {
      fold(c);
    }
  }

  // The total, with every run folded in.
  std::vector<double> &total() {
    for (std::size_t c = 0; c < seen_.size() && !run_.empty(); ++c) {
      if (seen_[c] != 0) {
        fold(c);
      }
    }
    return sum_;
  }

private:
  static std::size_t fold_of(const Lattice &L) { return std::max(kFoldEvery, L.size); }

  // Adds class c's run into the total and clears it for the next run, in one loop.
  void fold(std::size_t c) {
    const Lattice &L = lattices_[c];
    double *target = sum_.data() + L.offset, *run = run_.data() + L.offset;
    for (std::size_t i = 0; i < L.size; ++i) {
      target[i] += run[i];
      run[i] = 0.0;
    }
    seen_[c] = 0;
  }

  const std::vector<Lattice> &lattices_;
  std::vector<double> sum_, run_;
  std::vector<std::size_t> seen_; // observations in each class's run
};

void accumulate_range(const std::vector<Lattice> &lattices, ClassSplit &split, std::size_t from,
                      std::size_t to, RunningSums &sums, Failure *failure) {
  split.each_segment(from, to, failure, [&](const Segment &segment) {
    const Lattice &L = lattices[segment.code];
    if (!L.active) {
      return valid_observations(segment.x, segment.w, segment.n);
    }
    bool valid = accumulate_run(L, segment.x, segment.w, segment.n, sums.target());
    sums.add(segment.code, segment.n);
    return valid;
  });
}

#if defined(__x86_64__) || defined(__i386__)
// Pass 2 over [from, to) lane by lane, in the blocks ClassSplit checks, so that a failure names
// the observation it would name.
void accumulate_by_lane(const LaneLattices &lanes, const std::vector<Lattice> &lattices,
                        const Observations &obs, std::size_t from, std::size_t to,
                        RunningSums &sums, Failure *failure) {
  const std::size_t classes = lattices.size();
  double position[kRun], t[kRun], weight[kRun];
  const Located at{position, t, weight};
  std::size_t counts[kLaneClasses];
  for (std::size_t i = from; i < to; i += kCodeBlock) {
    std::size_t n = std::min(kCodeBlock, to - i);
    const double *x = obs.x + i, *w = obs.w ? obs.w + i : nullptr;
    bool codes_valid = false, located = true;
    bool typed = with_codes(obs.codes, i, [&](const auto *codes) {
      codes_valid = count_codes(codes, n, classes, counts);
      std::size_t only = static_cast<std::size_t>(std::find(counts, counts + classes, n) - counts);
      if (codes_valid && only < classes) { // data grouped by class: no lanes to pick
        const Lattice &L = lattices[only];
        located =
            L.active ? accumulate_run(L, x, w, n, sums.target()) : valid_observations(x, w, n);
        return true;
      }
      for (std::size_t j = 0; j < n && codes_valid; j += kRun) {
        std::size_t m = std::min(kRun, n - j);
        const double *wj = w ? w + j : nullptr;
        located &= lanes.split ? locate_lanes<true>(lanes, lattices, codes + j, x + j, wj, m, at)
                               : locate_lanes<false>(lanes, lattices, codes + j, x + j, wj, m, at);
        add_powers_avx2(at, m, sums.target());
      }
      return true;
    });
    if (!typed) {
      *failure = {Status::kInternal, i}; // codes of no integer type
      return;
    }
    if (!codes_valid || (!located && !valid_observations(x, w, n))) {
      name_failure(obs, classes, i, n, failure);
      return;
    }
    for (std::size_t c = 0; c < classes; ++c) {
      sums.add(c, counts[c]);
    }
  }
}
#endif

void add_to(double *target, const double *values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    target[i] += values[i];
  }
}

} // namespace

Status accumulate(const double *table, std::size_t n_classes, std::size_t gridsize,
                  std::size_t total, const Observations &obs, unsigned threads, double *moments,
                  std::size_t *bad) noexcept {
  try {
    std::vector<Lattice> lattices;
    if (!lattices_of(table, n_classes, gridsize, total, lattices)) {
      return Status::kBadPlan;
    }
    // Each part has its own moments: beyond kPartialBudget values in all, fewer parts.
    std::size_t parts = std::max<std::size_t>(
        1,
        std::min<std::size_t>({threads, obs.n, kPartialBudget / std::max<std::size_t>(total, 1)}));
#if defined(__x86_64__) || defined(__i386__)
    LaneLattices lanes;
    const bool by_lane = lane_lattices_of(lattices, obs, &lanes);
#endif
    std::vector<std::vector<double>> totals(parts);
    Failure failure = run_parts(
        obs.n, parts, [&](std::size_t t, std::size_t from, std::size_t to, Failure *part_failure) {
          RunningSums sums(lattices, total, to - from);
#if defined(__x86_64__) || defined(__i386__)
          if (by_lane) {
            accumulate_by_lane(lanes, lattices, obs, from, to, sums, part_failure);
          } else
#endif
          {
            ClassSplit split(obs, n_classes);
            accumulate_range(lattices, split, from, to, sums, part_failure);
          }
          if (part_failure->status == Status::kOk) {
            totals[t] = std::move(sums.total());
          }
        });
    if (failure.status != Status::kOk) {
      *bad = failure.index;
      return failure.status;
    }
    for (std::size_t t = 0; t < parts; ++t) {
      add_to(moments, totals[t].data(), total);
    }
    return Status::kOk;
  } catch (const std::bad_alloc &) {
    return Status::kNoMemory;
  } catch (...) {
    return Status::kInternal;
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Evaluation.

// 1 / (p sqrt(pi)): the distribution function's factors of the power sums.
struct CdfFactors {
  double of[kTerms + 1];
  constexpr CdfFactors() : of() {
    for (int p = 1; p <= kTerms; ++p) {
      of[p] = kInverseSqrtPi / p;
    }
  }
};
constexpr CdfFactors kCdfFactor;

// Rows of a table of width `width`: D_0 .. D_{kTerms-1}, then f (the distribution's row).
constexpr long long kRows = kTerms + 1;

void table_rows(const double *sigma, long long n, long long stride, double *rows) {
  hermite_rows(sigma, n, stride, rows);
  for (long long b = 0; b < n; ++b) {
    rows[kTerms * stride + b] = 0.5 * std::erfc(-sigma[b]);
  }
}

// The grid points cell (b, k) reaches, as doubles [lo, hi] (maybe beyond the grid).
struct Reach {
  double lo, hi;
};

// Precomputed per slot k: table and the offsets in grid steps (relative to the base point b rho)
// of its reach.
struct Slot {
  double mlo = 0.0, mhi = 0.0;
  long long width = 0;
  std::vector<double> rows; // kRows x width, when tabulated
};

class Evaluator {
public:
  Evaluator(const Lattice &L, const double *sums, bool cumulative)
      : L_(L), sums_(sums), cumulative_(cumulative), slots_(L.per_base) {
    reach_steps_ = (L.reach + 0.5 * L.u) / L.step;
    for (std::size_t i = 0; i < L.per_base; ++i) {
      double k = L.kmin + static_cast<double>(i), off = k * L.u / L.step;
      Slot &s = slots_[i];
      s.mlo = std::ceil(off - reach_steps_);
      s.mhi = std::floor(off + reach_steps_);
      if (L.tabulated && s.mhi >= s.mlo) {
        s.width = static_cast<long long>(s.mhi - s.mlo) + 1;
        s.rows.resize(static_cast<std::size_t>(s.width * kRows));
        double sigma[kHermiteBlock];
        for (long long m = 0; m < s.width; m += kHermiteBlock) {
          long long block = std::min(kHermiteBlock, s.width - m);
          for (long long j = 0; j < block; ++j) {
            double steps = s.mlo + static_cast<double>(m + j);
            sigma[j] = (steps * L.step - k * L.u) * L.inv;
          }
          table_rows(sigma, block, s.width, s.rows.data() + m);
        }
      }
    }
    if (!L.tabulated) {
      // Grid points as offsets from start, split exactly.
      Grid grid(L.start, L.stop, L.gridsize);
      hi_.resize(L.gridsize);
      lo_.resize(L.gridsize);
      for (std::size_t j = 0; j < L.gridsize; ++j) {
        double g = grid.point(j), hi = g - L.start, back = hi - g;
        hi_[j] = hi;
        lo_[j] = (g - (hi - back)) + (-L.start - back);
      }
    }
  }

  void run(double *acc, double *full) const {
    double last = static_cast<double>(L_.gridsize) - 1.0;
    double modified[kTerms];
    for (std::size_t bi = 0; bi < L_.bases; ++bi) {
      double b = L_.bmin + static_cast<double>(bi);
      for (std::size_t ki = 0; ki < L_.per_base; ++ki) {
        const double *s = sums_ + (bi * L_.per_base + ki) * kTerms;
        if (!(s[0] > 0.0)) {
          continue;
        }
        double k = L_.kmin + static_cast<double>(ki);
        Reach r = reach_of(b, k, slots_[ki]);
        if (cumulative_ && r.hi + 1.0 <= last) {
          full[static_cast<std::size_t>(std::max(r.hi + 1.0, 0.0))] += s[0];
        }
        double lo = std::max(r.lo, 0.0), hi = std::min(r.hi, last);
        if (!(lo <= hi)) {
          continue;
        }
        const double *coefficients = s;
        if (cumulative_) {
          for (int p = 0; p + 1 < kTerms; ++p) {
            modified[p] = -s[p + 1] * kCdfFactor.of[p + 1];
          }
          modified[kTerms - 1] = 0.0;
          coefficients = modified;
        }
        std::size_t first = static_cast<std::size_t>(lo);
        long long n = static_cast<long long>(hi - lo) + 1;
        if (L_.tabulated) {
          const Slot &slot = slots_[ki];
          long long from = static_cast<long long>(lo - (b * L_.rho + slot.mlo));
          add_rows(slot.rows.data() + from, slot.width, n, coefficients, s[0], acc + first);
        } else {
          add_direct(b, k, first, n, coefficients, s[0], acc + first);
        }
      }
    }
  }

private:
  Reach reach_of(double b, double k, const Slot &slot) const {
    if (L_.tabulated) {
      double base = b * L_.rho;
      return {base + slot.mlo, base + slot.mhi};
    }
    double pos = (b * L_.spacing + k * L_.u) / L_.step;
    return {std::ceil(pos - reach_steps_), std::floor(pos + reach_steps_)};
  }

  void add_rows(const double *rows, long long stride, long long n, const double *coefficients,
                double weight, double *target) const {
    add_expansion(rows, stride, n, coefficients, target);
    if (cumulative_) {
      const double *f = rows + kTerms * stride;
      for (long long j = 0; j < n; ++j) {
        target[j] += weight * f[j];
      }
    }
  }

  void add_direct(double b, double k, std::size_t first, long long n, const double *coefficients,
                  double weight, double *target) const {
    double sigma[kHermiteBlock], rows[kRows * kHermiteBlock];
    for (long long m = 0; m < n; m += kHermiteBlock) {
      long long block = std::min(kHermiteBlock, n - m);
      for (long long j = 0; j < block; ++j) {
        std::size_t at = first + static_cast<std::size_t>(m + j);
        double d = std::fma(-b, L_.spacing, hi_[at]);
        sigma[j] = (std::fma(-k, L_.u, d) + lo_[at]) * L_.inv;
      }
      table_rows(sigma, block, kHermiteBlock, rows);
      add_rows(rows, kHermiteBlock, block, coefficients, weight, target + m);
    }
  }

  const Lattice &L_;
  const double *sums_;
  bool cumulative_;
  double reach_steps_ = 0.0;
  std::vector<Slot> slots_;
  std::vector<double> hi_, lo_;
};

void evaluate_class(const Lattice &L, const double *moments, bool cumulative, double *out) {
  std::size_t G = L.gridsize;
  if (!L.active) {
    std::fill(out, out + G, kNaN);
    return;
  }
  std::vector<double> acc(G, 0.0), full(G + 1, 0.0);
  Evaluator(L, moments + L.offset, cumulative).run(acc.data(), full.data());
  double scaled_total = L.weight * L.weight_scale;
  if (!cumulative) {
    double factor = kInverseSqrt2Pi / L.h;
    // The exact values are non-negative: clamping only brings the expansion's rounding closer.
    for (std::size_t j = 0; j < G; ++j) {
      out[j] = std::max(acc[j] / scaled_total * factor, 0.0);
    }
    return;
  }
  const double *mass = moments + L.mass_offset();
  double left = 0.0;
  for (std::size_t j = 0; j < G; ++j) {
    left += mass[j] + full[j];
    out[j] = std::min(std::max((left + acc[j]) / scaled_total, 0.0), 1.0);
  }
}

} // namespace

Status evaluate(const double *table, std::size_t n_classes, std::size_t gridsize, std::size_t total,
                const double *moments, bool cumulative, double *out) noexcept {
  try {
    std::vector<Lattice> lattices;
    if (!lattices_of(table, n_classes, gridsize, total, lattices)) {
      return Status::kBadPlan;
    }
    for (std::size_t c = 0; c < n_classes; ++c) {
      evaluate_class(lattices[c], moments, cumulative, out + c * gridsize);
    }
    return Status::kOk;
  } catch (const std::bad_alloc &) {
    return Status::kNoMemory;
  } catch (...) {
    return Status::kInternal;
  }
}

} // namespace lumivex_kde
