// Per-class statistics, cell moments and their evaluation (see moments.hpp for the lattice and
// its error bound).
#include "moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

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
// Observations per block of class codes read into a buffer.
constexpr std::size_t kCodeBlock = 1024;
// Grid points and centres within this many bandwidths of their ideal lattice are tabulated.
constexpr double kLatticeSlack = 0x1p-37;
// Tables of one phase are kept only up to this many grid points.
constexpr double kTableWidth = 4096.0;
// Bandwidths outside this range have reaches or inverses beyond the doubles.
constexpr double kSmallestBandwidth = 0x1p-1000, kLargestBandwidth = 0x1p1000;

// ---------------------------------------------------------------------------------------------
// Class codes and the split of work over threads.

template <class T>
bool read_codes(const T *codes, std::size_t n, std::size_t classes, std::int64_t *out,
                std::size_t *bad) {
  for (std::size_t i = 0; i < n; ++i) {
    T c = codes[i];
    // Unsigned codes compare as unsigned, signed ones are checked for sign first.
    if (std::is_signed<T>::value ? (c < T(0) || static_cast<std::uint64_t>(c) >= classes)
                                 : static_cast<std::uint64_t>(c) >= classes) {
      *bad = i;
      return false;
    }
    out[i] = static_cast<std::int64_t>(c);
  }
  return true;
}

// Codes [from, from + n) into out; false with *bad (relative to from) at the first out of range.
bool codes_of(const Codes &codes, std::size_t from, std::size_t n, std::size_t classes,
              std::int64_t *out, std::size_t *bad) {
  if (!codes.data) {
    std::fill(out, out + n, 0);
    return true;
  }
  const char *base = static_cast<const char *>(codes.data) + from * codes.itemsize;
  switch (codes.itemsize * 2 + (codes.is_signed ? 1 : 0)) {
  case 3:
    return read_codes(reinterpret_cast<const std::int8_t *>(base), n, classes, out, bad);
  case 2:
    return read_codes(reinterpret_cast<const std::uint8_t *>(base), n, classes, out, bad);
  case 5:
    return read_codes(reinterpret_cast<const std::int16_t *>(base), n, classes, out, bad);
  case 4:
    return read_codes(reinterpret_cast<const std::uint16_t *>(base), n, classes, out, bad);
  case 9:
    return read_codes(reinterpret_cast<const std::int32_t *>(base), n, classes, out, bad);
  case 8:
    return read_codes(reinterpret_cast<const std::uint32_t *>(base), n, classes, out, bad);
  case 17:
    return read_codes(reinterpret_cast<const std::int64_t *>(base), n, classes, out, bad);
  case 16:
    return read_codes(reinterpret_cast<const std::uint64_t *>(base), n, classes, out, bad);
  default:
    *bad = 0;
    return false;
  }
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

struct BlockSums {
  double count = 0.0, weight = 0.0, weight_sq = 0.0, shift = 0.0, first = 0.0, second = 0.0;
  double low = kInf, high = -kInf;
};

// One block of at most kCodeBlock observations: sums about the first value of each class,
// then deviations about the block's own mean, whose own sum corrects that mean's rounding.
bool summarize_block(const Observations &obs, std::size_t from, std::size_t n, std::size_t classes,
                     std::vector<BlockSums> &block, std::vector<std::int64_t> &touched,
                     std::vector<Moments1> &acc, Failure *failure) {
  std::int64_t codes[kCodeBlock];
  std::size_t bad = 0;
  if (!codes_of(obs.codes, from, n, classes, codes, &bad)) {
    *failure = {Status::kBadCode, from + bad};
    return false;
  }
  const double *x = obs.x + from, *w = obs.w ? obs.w + from : nullptr;
  touched.clear();
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i], wi = w ? w[i] : 1.0;
    if (!(v - v == 0.0)) {
      *failure = {Status::kNotFinite, from + i};
      return false;
    }
    if (w && !valid_weight(wi)) {
      *failure = {Status::kBadWeight, from + i};
      return false;
    }
    BlockSums &b = block[static_cast<std::size_t>(codes[i])];
    if (b.count == 0.0) {
      touched.push_back(codes[i]);
      b.shift = v;
    }
    b.count += 1.0;
    b.weight += wi;
    b.weight_sq += wi * wi;
    b.first += wi * (v - b.shift);
    b.low = std::min(b.low, v);
    b.high = std::max(b.high, v);
  }
  for (std::int64_t c : touched) {
    BlockSums &b = block[static_cast<std::size_t>(c)];
    b.shift = b.weight > 0.0 ? b.shift + b.first / b.weight : b.shift;
    b.first = 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    BlockSums &b = block[static_cast<std::size_t>(codes[i])];
    double wi = w ? w[i] : 1.0, d = x[i] - b.shift;
    b.first += wi * d;
    b.second += wi * d * d;
  }
  for (std::int64_t c : touched) {
    BlockSums &b = block[static_cast<std::size_t>(c)];
    Moments1 m;
    m.count = b.count, m.weight = b.weight, m.weight_sq = b.weight_sq;
    m.low = b.low, m.high = b.high;
    if (b.weight > 0.0) {
      m.mean = b.shift + b.first / b.weight;
      m.m2 = std::max(0.0, b.second - b.first * (b.first / b.weight));
    }
    merge_into(acc[static_cast<std::size_t>(c)], m);
    b = BlockSums();
  }
  return true;
}

} // namespace

Status summarize(const Observations &obs, std::size_t n_classes, unsigned threads, double *out,
                 std::size_t *bad) noexcept {
  try {
    std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, obs.n));
    std::vector<std::vector<Moments1>> acc(parts, std::vector<Moments1>(n_classes));
    std::vector<Failure> failures(parts);
    auto work = [&](std::size_t t, std::size_t from, std::size_t to) {
      try {
        std::vector<BlockSums> block(n_classes);
        std::vector<std::int64_t> touched;
        touched.reserve(kCodeBlock);
        for (std::size_t i = from; i < to; i += kCodeBlock) {
          std::size_t n = std::min(kCodeBlock, to - i);
          if (!summarize_block(obs, i, n, n_classes, block, touched, acc[t], &failures[t])) {
            return;
          }
        }
      } catch (const std::bad_alloc &) {
        failures[t] = {Status::kNoMemory, from};
      }
    };
    split_work(obs.n, static_cast<unsigned>(parts), work);
    Failure failure = first_failure(failures);
    if (failure.status != Status::kOk) {
      *bad = failure.index;
      return failure.status;
    }
    for (std::size_t t = 1; t < parts; ++t) {
      for (std::size_t c = 0; c < n_classes; ++c) {
        merge_into(acc[0][c], acc[t][c]);
      }
    }
    for (std::size_t c = 0; c < n_classes; ++c) {
      const Moments1 &m = acc[0][c];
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
  if (!std::isfinite(largest) || !(bases * per_base * kTerms < 0x1p40)) {
    return LayoutError::kRange;
  }
  L.bases = static_cast<std::size_t>(bases);
  L.per_base = static_cast<std::size_t>(per_base);
  L.cells = L.bases * L.per_base;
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
  if (!(offset < 0x1p48)) {
    *bad = n_classes ? n_classes - 1 : 0;
    return LayoutError::kRange;
  }
  *total = offset;
  return LayoutError::kOk;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Pass 2: power sums.

template <bool Fused> inline double fused(double a, double b, double c) {
  return Fused ? __builtin_fma(a, b, c) : std::fma(a, b, c);
}

// Adds one observation of class lattice L (weight already scaled) to moments (L's offset
// included in `base`).
template <bool Fused>
__attribute__((always_inline)) inline void add_observation(const Lattice &L, double x, double w,
                                                           double *moments) {
  double *mass = moments + L.mass_offset();
  // x - start as hi + lo exactly (two-sum).
  double hi = x - L.start;
  double back = hi - x;
  double lo = (x - (hi - back)) + (-L.start - back);
  double b = L.split ? std::floor(hi * L.inv_spacing) : std::floor(hi * L.inv_spacing + 0.5);
  if (!(b >= L.bmin)) {
    mass[0] += w;
    return;
  }
  if (!(b <= L.bmax)) {
    mass[L.gridsize] += w;
    return;
  }
  double rem = fused<Fused>(-b, L.spacing, hi) + lo;
  double k = 0.0, t;
  if (!L.split) {
    t = rem * L.inv;
  } else {
    k = std::floor(rem * L.inv_u + 0.5);
    if (k >= L.kmin && k <= L.kmax) {
      t = fused<Fused>(-k, L.u, rem) * L.inv;
    } else {
      // Nearer the next base, or out of reach of both.
      double next = fused<Fused>(-(b + 1.0), L.spacing, hi) + lo;
      double back_steps = std::floor(-next * L.inv_u + 0.5);
      k = -back_steps;
      if (!(k >= L.kmin && k <= L.kmax && b + 1.0 <= L.bmax)) {
        double interval = std::min(std::max(b + 1.0, 0.0), static_cast<double>(L.gridsize));
        mass[static_cast<std::size_t>(interval)] += w;
        return;
      }
      b += 1.0;
      t = fused<Fused>(back_steps, L.u, next) * L.inv;
    }
  }
  std::size_t cell =
      static_cast<std::size_t>(b - L.bmin) * L.per_base + static_cast<std::size_t>(k - L.kmin);
  double *sums = moments + L.offset + cell * kTerms;
  double t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
  double w1 = w * t, w2 = w * t2, w4 = w * t4, w8 = w * t8;
  sums[0] += w, sums[1] += w1, sums[2] += w2, sums[3] += w2 * t;
  sums[4] += w4, sums[5] += w4 * t, sums[6] += w4 * t2, sums[7] += w4 * t2 * t;
  sums[8] += w8, sums[9] += w8 * t, sums[10] += w8 * t2, sums[11] += w8 * t2 * t;
}

struct Pass2 {
  const std::vector<Lattice> &lattices;
  const Observations &obs;
  std::size_t classes;
};

template <bool Fused>
__attribute__((always_inline)) inline bool accumulate_block(const Pass2 &p, std::size_t from,
                                                            std::size_t n, double *moments,
                                                            Failure *failure) {
  std::int64_t codes[kCodeBlock];
  std::size_t bad = 0;
  if (!codes_of(p.obs.codes, from, n, p.classes, codes, &bad)) {
    *failure = {Status::kBadCode, from + bad};
    return false;
  }
  const double *x = p.obs.x + from, *w = p.obs.w ? p.obs.w + from : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i], wi = w ? w[i] : 1.0;
    if (!(v - v == 0.0)) {
      *failure = {Status::kNotFinite, from + i};
      return false;
    }
    if (w && !valid_weight(wi)) {
      *failure = {Status::kBadWeight, from + i};
      return false;
    }
    const Lattice &L = p.lattices[static_cast<std::size_t>(codes[i])];
    if (L.active) {
      add_observation<Fused>(L, v, wi * L.weight_scale, moments);
    }
  }
  return true;
}

template <bool Fused>
__attribute__((always_inline)) inline bool accumulate_range_body(const Pass2 &p, std::size_t from,
                                                                 std::size_t to, double *moments,
                                                                 Failure *failure) {
  for (std::size_t i = from; i < to; i += kCodeBlock) {
    if (!accumulate_block<Fused>(p, i, std::min(kCodeBlock, to - i), moments, failure)) {
      return false;
    }
  }
  return true;
}

bool accumulate_range_plain(const Pass2 &p, std::size_t from, std::size_t to, double *moments,
                            Failure *failure) {
  return accumulate_range_body<false>(p, from, to, moments, failure);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) bool accumulate_range_fma(const Pass2 &p, std::size_t from,
                                                              std::size_t to, double *moments,
                                                              Failure *failure) {
  return accumulate_range_body<true>(p, from, to, moments, failure);
}

bool has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

bool accumulate_range(const Pass2 &p, std::size_t from, std::size_t to, double *moments,
                      Failure *failure) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool fma_available = has_fma();
  if (fma_available) {
    return accumulate_range_fma(p, from, to, moments, failure);
  }
#endif
  return accumulate_range_plain(p, from, to, moments, failure);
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
    std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, obs.n));
    // Each part sums runs of at most `fold` observations, folded into its own total.
    std::size_t fold = std::max(kFoldEvery, total);
    std::vector<std::vector<double>> totals(parts);
    std::vector<Failure> failures(parts);
    Pass2 pass{lattices, obs, n_classes};
    auto work = [&](std::size_t t, std::size_t from, std::size_t to) {
      try {
        std::vector<double> &sum = totals[t];
        sum.assign(total, 0.0);
        if (to - from <= fold) {
          accumulate_range(pass, from, to, sum.data(), &failures[t]);
          return;
        }
        std::vector<double> run(total, 0.0);
        for (std::size_t i = from; i < to; i += fold) {
          if (!accumulate_range(pass, i, std::min(to, i + fold), run.data(), &failures[t])) {
            return;
          }
          add_to(sum.data(), run.data(), total);
          std::fill(run.begin(), run.end(), 0.0);
        }
      } catch (const std::bad_alloc &) {
        failures[t] = {Status::kNoMemory, from};
      }
    };
    split_work(obs.n, static_cast<unsigned>(parts), work);
    Failure failure = first_failure(failures);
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
    for (std::size_t j = 0; j < G; ++j) {
      out[j] = acc[j] / scaled_total * factor;
    }
    return;
  }
  const double *mass = moments + L.mass_offset();
  double left = 0.0;
  for (std::size_t j = 0; j < G; ++j) {
    left += mass[j] + full[j];
    out[j] = (left + acc[j]) / scaled_total;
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
