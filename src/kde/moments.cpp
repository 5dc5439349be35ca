// Per-class statistics, cell moments and their evaluation (see moments.hpp for the lattice and
// its error bound).
#include "moments.hpp"

#include <algorithm>
#include <cmath>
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

constexpr double sqrt_of(double v, double guess = 1.0, int rounds = 60) {
  return rounds == 0 ? guess : sqrt_of(v, 0.5 * (guess + v / guess), rounds - 1);
}
constexpr double factorial(int p) { return p <= 1 ? 1.0 : p * factorial(p - 1); }
constexpr double power(double v, int p) { return p == 0 ? 1.0 : v * power(v, p - 1); }

// The truncation bounds of moments.hpp, in units of the curve's peak.
constexpr double kRatio = kCellWidth / 2.0;
constexpr double kTail = 1.0 / (1.0 - kRatio / sqrt_of(kTerms + 1.0));
constexpr double kTruncation =
    1.0865 * power(kRatio, kTerms) / sqrt_of(factorial(kTerms)) * kTail * sqrt_of(2.0) * 2.2;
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
// Each run of observations of one class goes through two loops: the first (vectorised) finds
// every observation's cell and scaled offset tau, or the interval whose weight it joins, coded
// as cell >= 0 or -(interval + 1); the second adds w tau^p to its cell's sums.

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
// locate_one on four observations at a time; the same formulas, so the same results.
__attribute__((target("avx2,fma"))) bool locate_avx2(const Lattice &L, const double *x,
                                                     const double *w, std::size_t n, double *code,
                                                     double *t) {
  const __m256d start = _mm256_set1_pd(L.start), minus_start = _mm256_set1_pd(-L.start);
  const __m256d inv_spacing = _mm256_set1_pd(L.inv_spacing), spacing = _mm256_set1_pd(L.spacing);
  const __m256d rounding = _mm256_set1_pd(L.split ? 0.0 : 0.5), half = _mm256_set1_pd(0.5);
  const __m256d bmin = _mm256_set1_pd(L.bmin), bmax = _mm256_set1_pd(L.bmax);
  const __m256d inv = _mm256_set1_pd(L.inv), inv_u = _mm256_set1_pd(L.inv_u);
  const __m256d u = _mm256_set1_pd(L.u), kmin = _mm256_set1_pd(L.kmin);
  const __m256d kmax = _mm256_set1_pd(L.kmax), per_base = _mm256_set1_pd(L.per_base_d);
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  const __m256d grid = _mm256_set1_pd(L.grid_d), minus_one = _mm256_set1_pd(-1.0);
  // A NaN offset comes only from a NaN or an infinite x (or one so far out that x - start
  // overflows, which the recheck then finds valid).
  __m256d bad = zero;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (w) {
      __m256d u = _mm256_loadu_pd(w + i);
      __m256d good = _mm256_and_pd(_mm256_cmp_pd(u, zero, _CMP_GE_OQ),
                                   _mm256_cmp_pd(_mm256_sub_pd(u, u), zero, _CMP_EQ_OQ));
      bad = _mm256_or_pd(bad, _mm256_andnot_pd(good, minus_one));
    }
    __m256d v = _mm256_loadu_pd(x + i);
    __m256d hi = _mm256_sub_pd(v, start), back = _mm256_sub_pd(hi, v);
    __m256d lo =
        _mm256_add_pd(_mm256_sub_pd(v, _mm256_sub_pd(hi, back)), _mm256_sub_pd(minus_start, back));
    __m256d b = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(hi, inv_spacing), rounding));
    __m256d rem = _mm256_add_pd(_mm256_fnmadd_pd(b, spacing, hi), lo);
    __m256d below = _mm256_cmp_pd(b, bmin, _CMP_LT_OQ), above = _mm256_cmp_pd(b, bmax, _CMP_GT_OQ);
    __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(b, bmin, _CMP_GE_OQ), _mm256_cmp_pd(b, bmax, _CMP_LE_OQ));
    __m256d cell = _mm256_sub_pd(b, bmin), tau = _mm256_mul_pd(rem, inv), ok = inside;
    if (L.split) {
      __m256d k = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(rem, inv_u), half));
      __m256d b1 = _mm256_add_pd(b, one);
      __m256d next = _mm256_add_pd(_mm256_fnmadd_pd(b1, spacing, hi), lo);
      __m256d back_steps = _mm256_floor_pd(
          _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(next, minus_one), inv_u), half));
      __m256d slot2 = _mm256_mul_pd(back_steps, minus_one);
      __m256d near =
          _mm256_and_pd(_mm256_cmp_pd(k, kmin, _CMP_GE_OQ), _mm256_cmp_pd(k, kmax, _CMP_LE_OQ));
      __m256d far = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(slot2, kmin, _CMP_GE_OQ),
                                                _mm256_cmp_pd(slot2, kmax, _CMP_LE_OQ)),
                                  _mm256_cmp_pd(b1, bmax, _CMP_LE_OQ));
      __m256d base = _mm256_blendv_pd(b1, b, near), slot = _mm256_blendv_pd(slot2, k, near);
      __m256d t_near = _mm256_mul_pd(_mm256_fnmadd_pd(k, u, rem), inv);
      __m256d t_far = _mm256_mul_pd(_mm256_fmadd_pd(back_steps, u, next), inv);
      tau = _mm256_blendv_pd(t_far, t_near, near);
      cell = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(base, bmin), per_base),
                           _mm256_sub_pd(slot, kmin));
      ok = _mm256_and_pd(inside, _mm256_or_pd(near, far));
    }
    __m256d interval = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(b, one), zero), grid);
    interval = _mm256_blendv_pd(interval, zero, below);
    interval = _mm256_blendv_pd(interval, grid, above);
    __m256d outside = _mm256_sub_pd(minus_one, interval);
    _mm256_storeu_pd(code + i, _mm256_blendv_pd(outside, cell, ok));
    _mm256_storeu_pd(t + i, tau);
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(tau, tau, _CMP_UNORD_Q));
  }
  bool valid = _mm256_movemask_pd(bad) == 0;
  for (; i < n; ++i) {
    valid &= locate_one<true>(L, x[i], w ? w[i] : 0.0, code + i, t + i);
  }
  return valid;
}

// Adds w tau^p to each observation's cell (or w to its interval).
__attribute__((target("avx2,fma"))) void add_powers_avx2(const Lattice &L, const double *code,
                                                         const double *t, const double *w,
                                                         std::size_t n, double *moments) {
  double *cells = moments + L.offset, *mass = moments + L.mass_offset();
  for (std::size_t i = 0; i < n; ++i) {
    double weight = w ? w[i] * L.weight_scale : L.weight_scale;
    if (code[i] < 0.0) {
      mass[static_cast<std::size_t>(-code[i] - 1.0)] += weight;
      continue;
    }
    double *sums = cells + static_cast<std::size_t>(code[i]) * kTerms;
    double tau = t[i], t2 = tau * tau, t4 = t2 * t2;
    __m256d p0 = _mm256_mul_pd(_mm256_set1_pd(weight), _mm256_set_pd(t2 * tau, t2, tau, 1.0));
    __m256d step4 = _mm256_set1_pd(t4);
    __m256d p1 = _mm256_mul_pd(p0, step4), p2 = _mm256_mul_pd(p1, step4);
    _mm256_storeu_pd(sums, _mm256_add_pd(_mm256_loadu_pd(sums), p0));
    _mm256_storeu_pd(sums + 4, _mm256_add_pd(_mm256_loadu_pd(sums + 4), p1));
    _mm256_storeu_pd(sums + 8, _mm256_add_pd(_mm256_loadu_pd(sums + 8), p2));
  }
}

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

// The power sums of a run of observations of one class; whether its x and w were found valid.
bool accumulate_run(const Lattice &L, const double *x, const double *w, std::size_t n,
                    double *moments) {
  double code[kRun], t[kRun];
  bool valid = true;
#if defined(__x86_64__) || defined(__i386__)
  static const bool fma_available = has_avx2_fma();
  if (fma_available && !uses_baseline()) {
    for (std::size_t i = 0; i < n; i += kRun) {
      std::size_t m = std::min(kRun, n - i);
      const double *wi = w ? w + i : nullptr;
      valid &= locate_avx2(L, x + i, wi, m, code, t);
      add_powers_avx2(L, code, t, wi, m, moments);
    }
    return valid;
  }
#endif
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
    std::vector<std::vector<double>> totals(parts);
    Failure failure = run_parts(
        obs.n, parts, [&](std::size_t t, std::size_t from, std::size_t to, Failure *part_failure) {
          RunningSums sums(lattices, total, to - from);
          ClassSplit split(obs, n_classes);
          accumulate_range(lattices, split, from, to, sums, part_failure);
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
