// Gaussian kernel sums on a grid by a Hermite expansion of narrow cells of sorted observations.
//
// Observations are grouped into cells of width u <= kSortedCellWidth h (h: bandwidth). For a cell
// centred at c, with sigma = (g - c) / (sqrt(2) h) and tau = (x - c) / (sqrt(2) h),
//
//   exp(-(g - x)^2 / (2 h^2)) = exp(-(sigma - tau)^2)
//                             = sum_p tau^p * H_p(sigma) / p! * exp(-sigma^2),
//
// H_p being the Hermite polynomials. |tau| <= kSortedCellWidth / (2 sqrt 2); the truncation after
// kTerms terms is bounded in gauss_grid.hpp and checked against the error bound below. A cell thus
// costs one pass of power sums over its observations (loops.cpp) and a kTerms-term dot product per
// grid point in reach, with no exponential per observation.
//
// Everything is evaluated in centred coordinates: tau from x - c and sigma from g - c, c being a
// double within half a cell of the observations, so both differences are exact wherever
// Sterbenz's lemma applies and otherwise rounded at the scale of the cell, never at that of x.
// Cells are aligned with the grid so that, where the grid points and centres lie on their ideal
// lattice to within a negligible part of h (data not far from zero on the scale of h), the
// Hermite functions are tabulated once per cell phase instead of once per cell and grid point;
// elsewhere each cell computes them at the grid points it reaches, as the doubles they are.
//
// Small samples skip the lattice: each kernel is swept across the grid points in its reach (see
// Sweep), whichever costs less.
//
// Observations farther than R = c h from every grid point are skipped; c makes the dropped
// kernel values smaller than 1e-12 / n of their peak. Sorted input lets a cell's observations be
// found by galloping search, and a cell holding one repeated value (tied data) costs O(log n).
#include "gauss_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "loops.hpp"

namespace lumivex_kde {

Grid::Grid(double first, double last, std::size_t points)
    : start(first), stop(last), count(points),
      step(points > 1 ? (last - first) / static_cast<double>(points - 1) : 0.0) {}

namespace {

constexpr double kDropped = 1e-12; // largest dropped kernel value, times n, over its peak
// Grid steps this far from the bandwidth (either way) are summed directly: the cell lattice
// would need more cells per step, or steps per cell, than doubles count exactly.
constexpr double kDegenerate = 1e12;
// Cell indices and grid offsets stay below this, so that doubles count them exactly and every
// conversion to an integer is in range; lattices that would need more are summed directly.
constexpr double kLargestIndex = 0x1p52;
// Grid points and cell centres off their ideal lattice by at most this many bandwidths move a
// kernel value by less than 1e-11 of its peak: the tables are then exact enough.
constexpr double kLatticeSlack = 0x1p-37;

using namespace bounds;

// Widest cell of the sorted sample's lattice, in bandwidths: wider than the unsorted lattice's
// (kCellWidth), the bound below allowing it, so that fewer cells reach each grid point.
constexpr double kSortedCellWidth = 0.35;

// Bound of the terms p >= kTerms of one unit kernel, in units of the estimate's peak. With
// r = sqrt(2) |tau| <= kSortedCellWidth / 2, Cramer's inequality bounds term p by
// k r^p / sqrt(p!) exp(-sigma^2 / 2); the tail is geometric with ratio below r / sqrt(kTerms + 1).
// Summed over cells, exp(-sigma^2 / 2) is a kernel sum of bandwidth sqrt(2) h about the cell
// centres: at most sqrt(2) times the peak, times exp((2 R u / 2 + u^2 / 4) / (4 h^2)) for
// centres within u / 2 of their observations (centre_factor).
constexpr double kRatio = kSortedCellWidth / 2.0;
constexpr double kTruncation = 1.0865 * power(kRatio, kTerms) / sqrt_of(factorial(kTerms)) /
                               (1.0 - kRatio / sqrt_of(kTerms + 1.0)) * sqrt_of(2.0) *
                               centre_factor(kSortedCellWidth);
static_assert(kTruncation < kErrorBound / 1000.0,
              "the expansion's truncation must stay far below the stated error bound");

double cutoff(std::size_t n) { return kernel_reach(static_cast<double>(n)); }

// First index in [from, to) whose value is >= bound (all of [from, to) sorted).
std::size_t gallop(const double *x, std::size_t from, std::size_t to, double bound) {
  std::size_t lo = from, step = 1;
  while (lo < to && x[lo] < bound) {
    std::size_t probe = std::min(to, lo + step);
    if (probe == to || x[probe] >= bound) {
      return static_cast<std::size_t>(std::lower_bound(x + lo + 1, x + probe, bound) - x);
    }
    lo = probe;
    step *= 2;
  }
  return lo;
}

// Direct sums, for grids whose spacing is far from the bandwidth (or a single point).
void direct_sums(const Sample &s, double h, const Grid &grid, double reach, double *out) {
  for (std::size_t j = 0; j < grid.count; ++j) {
    double g = grid.point(j);
    const double *first = std::lower_bound(s.x, s.x + s.n, g - reach);
    const double *last = std::upper_bound(first, s.x + s.n, g + reach);
    double total = 0.0;
    for (const double *p = first; p != last; ++p) {
      double z = (*p - g) / h;
      total += (s.w ? s.w[p - s.x] * s.weight_scale : 1.0) * std::exp(-0.5 * z * z);
    }
    out[j] = total;
  }
}

// ---------------------------------------------------------------------------------------------
// Small samples: each observation's kernel swept across the grid points in its reach.
//
// At evenly spaced points the kernel's values follow a recurrence: with d the distance of a point
// from the observation and s the signed step, e(d + s) = e(d) r, and the ratio r itself steps by
// q = exp(-s^2 / h^2). Four consecutive points are carried as a vector, stepping four points at
// a time by ratios of their own, so a point costs two products and an addition, and an
// observation four exponentials. Each step rounds twice, so after m steps a value is off by
// about m^2 2^-53 of itself: the sweep starts afresh every kRestart steps (64^2 2^-53 < 1e-12). The
// recurrence takes the grid points as start + j step exactly; they are within 2^-37 bandwidths
// of that where the lattice's tables are exact (Lattice::tabulated_), and only there is this
// path taken.

typedef double v4 __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));

// Blocks of four points swept before the recurrence starts afresh.
constexpr long long kRestart = 64;

// The values of one sweep: the first four points' kernel values e and their four-point ratios f.
struct SweepStart {
  double e[4], f[4];
};

// Adds e to out[j], out[j + dir], ... for `count` points, stepping e by f and f by q16.
__attribute__((always_inline)) inline void sweep_body(const SweepStart &start, double q16_value,
                                                      long long j, int dir, long long count,
                                                      double *out) {
  v4 e, f;
  std::memcpy(&e, start.e, sizeof e);
  std::memcpy(&f, start.f, sizeof f);
  const v4 q16 = {q16_value, q16_value, q16_value, q16_value};
  long long whole = count - count % 4;
  for (long long k = 0; k < whole; k += 4, j += 4 * dir) {
    // Lane l is point j + l dir, stored in ascending order either way.
    v4 add = e;
    double *at = out + j;
    if (dir < 0) {
      add = __builtin_shuffle(e, v4l{3, 2, 1, 0});
      at = out + j - 3;
    }
    v4 o;
    std::memcpy(&o, at, sizeof o);
    o += add;
    std::memcpy(at, &o, sizeof o);
    e *= f;
    f *= q16;
  }
  for (int l = 0; whole + l < count; ++l, j += dir) {
    out[j] += e[l];
  }
}

void sweep_plain(const SweepStart &start, double q16, long long j, int dir, long long count,
                 double *out) {
  sweep_body(start, q16, j, dir, count, out);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void sweep_avx2(const SweepStart &start, double q16,
                                                    long long j, int dir, long long count,
                                                    double *out) {
  sweep_body(start, q16, j, dir, count, out);
}

bool sweep_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

class Sweep {
public:
  // Distances are taken in bandwidths (h >= 2^-1022, so 1 / h is finite), whose squares
  // neither under- nor overflow where the sweep is used.
  Sweep(const Grid &grid, double h) : grid_(grid), inv_h_(1.0 / h) {
    double step = grid.step * inv_h_;
    q_ = std::exp(-step * step);
    double q2 = q_ * q_;
    q4_ = q2 * q2;
    q6_ = q4_ * q2;
    q16_ = q4_ * q4_ * q4_ * q4_;
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = sweep_has_avx2();
    body_ = avx2 && !uses_baseline() ? sweep_avx2 : sweep_plain;
#endif
  }

  // Adds weight * exp(-(g_j - x)^2 / (2 h^2)) to out[j] for j in [lo, hi], lo <= hi, the
  // indices of grid points.
  void add(double x, double weight, long long lo, long long hi, double *out) const {
    double right = std::ceil((x - grid_.start) / grid_.step);
    long long split = static_cast<long long>(
        std::min(std::max(right, static_cast<double>(lo)), static_cast<double>(hi + 1)));
    for (long long j = split; j <= hi; j += 4 * kRestart) {
      run(x, weight, j, 1, std::min(hi - j + 1, 4 * kRestart), out);
    }
    for (long long j = split - 1; j >= lo; j -= 4 * kRestart) {
      run(x, weight, j, -1, std::min(j - lo + 1, 4 * kRestart), out);
    }
  }

private:
  // `count` points from `from` in direction `dir`, the values falling all the way.
  void run(double x, double weight, long long from, int dir, long long count, double *out) const {
    double s = dir * grid_.step * inv_h_;
    double d = ((grid_.start - x) + static_cast<double>(from) * grid_.step) * inv_h_;
    double r = std::exp(-(d * s + 0.5 * s * s));
    SweepStart start;
    start.e[0] = weight * std::exp(-0.5 * d * d);
    start.f[0] = (r * r) * (r * r) * q6_;
    for (int l = 1; l < 4; ++l) {
      start.e[l] = start.e[l - 1] * r;
      r *= q_;
      start.f[l] = start.f[l - 1] * q4_;
    }
    body_(start, q16_, from, dir, count, out);
  }

  const Grid &grid_;
  double inv_h_;
  double q_ = 0.0, q4_ = 0.0, q6_ = 0.0, q16_ = 0.0;
  void (*body_)(const SweepStart &, double, long long, int, long long, double *) = sweep_plain;
};

void swept_sums(const Sample &s, double h, const Grid &grid, double reach, double *out) {
  std::fill(out, out + grid.count, 0.0);
  Sweep sweep(grid, h);
  double last = static_cast<double>(grid.count) - 1.0;
  for (std::size_t i = 0; i < s.n; ++i) {
    double x = s.x[i];
    double lo = std::max(std::ceil((x - reach - grid.start) / grid.step), 0.0);
    double hi = std::min(std::floor((x + reach - grid.start) / grid.step), last);
    if (lo <= hi) {
      double weight = s.w ? s.w[i] * s.weight_scale : 1.0;
      sweep.add(x, weight, static_cast<long long>(lo), static_cast<long long>(hi), out);
    }
  }
}

// Grid points per block of hermite_rows and add_expansion_at.
constexpr long long kBlock = kHermiteBlock;

// 1 / p for the recurrences below: products round like the quotients, to within an ulp.
struct Reciprocals {
  double of[kTerms + 1];
  constexpr Reciprocals() : of() {
    for (int p = 1; p <= kTerms; ++p) {
      of[p] = 1.0 / p;
    }
  }
};
constexpr Reciprocals kReciprocal;

// target[b] += sum over p of sums[p] * H_p(sigma[b]) / p! * exp(-sigma[b]^2), b < n <= kBlock:
// the recurrence of hermite_rows, summed at points of their own instead of stored.
void add_expansion_at(const double *sigma, long long n, const double *sums, double *target) {
  double e[kBlock], g0[kBlock], g1[kBlock], total[kBlock];
  for (long long b = 0; b < n; ++b) {
    e[b] = std::exp(-sigma[b] * sigma[b]);
  }
  for (long long b = 0; b < n; ++b) {
    g0[b] = 1.0;
    g1[b] = 2.0 * sigma[b];
    total[b] = sums[0] + sums[1] * g1[b];
  }
  for (int p = 1; p + 1 < kTerms; ++p) {
    const double factor = kReciprocal.of[p + 1], next = sums[p + 1];
    for (long long b = 0; b < n; ++b) {
      double g2 = (2.0 * sigma[b] * g1[b] - 2.0 * g0[b]) * factor;
      total[b] += next * g2;
      g0[b] = g1[b];
      g1[b] = g2;
    }
  }
  for (long long b = 0; b < n; ++b) {
    target[b] += total[b] * e[b];
  }
}

// The grid points one cell phase reaches: offsets k = kmin .. kmin + width - 1, in grid steps
// from the cell's base point, with the Hermite columns tabulated as values[p * width + k - kmin]
// when the lattice is exact enough and the reach spans few grid steps; otherwise each cell
// computes the columns of the points it actually reaches.
struct Phase {
  double offset = 0.0; // of the centre past its base point, in grid steps
  long long kmin = 0;
  long long width = 0; // 0: the phase reaches no grid point
  std::vector<double> values;
};

// Phases whose reach spans more grid steps than this are not tabulated.
constexpr long long kTableWidth = 4096;

// Cell widths: s cells per grid step, or r grid steps per cell.
struct Cells {
  double s = 1.0, r = 1.0, u = 0.0;
};

Cells cells_for(double h, double step) {
  Cells c;
  double widest = kSortedCellWidth * h;
  if (step >= widest) {
    c.s = std::ceil(step / widest);
    c.u = step / c.s;
  } else {
    c.r = std::floor(widest / step);
    c.u = c.r * step;
  }
  return c;
}

// Whether every cell index and grid offset of the lattice stays below kLargestIndex.
bool lattice_fits(const Cells &c, const Grid &grid, double reach) {
  double span = (grid.stop - grid.start + 2.0 * reach) / c.u + 2.0;
  return span < kLargestIndex && static_cast<double>(grid.count) < kLargestIndex &&
         (reach + c.u) / grid.step < kLargestIndex;
}

// Rough costs, in nanoseconds of one core, of the parts of the two ways to sum a small sample:
// a sweep's start (its four exponentials) and its step per grid point; an entry of a phase's
// table, and a term of a cell's expansion at one grid point. Only their ratios matter.
constexpr double kSweepStart = 60.0, kSweepPoint = 0.27, kTableEntry = 1.1, kCellTerm = 0.1;
// Samples larger than this always take the lattice (whose cost stops growing with n).
constexpr std::size_t kLargestSwept = 4096;

// Whether sweeping each observation across the grid costs less than the lattice would, the
// sweep's exactness condition holding (grid points within kLatticeSlack bandwidths of their
// ideal places). The lattice's cost is counted from the cells the sorted sample occupies.
bool sweep_pays(const Sample &s, double h, const Grid &grid, double reach, const Cells &cells) {
  if (s.n > kLargestSwept) {
    return false;
  }
  double largest = std::max(std::fabs(grid.start), std::fabs(grid.stop)) + reach;
  if (!(largest * 0x1p-51 <= kLatticeSlack * h)) {
    return false;
  }
  double width =
      std::min(static_cast<double>(grid.count), 2.0 * (reach + cells.u) / grid.step + 1.0);
  double swept = static_cast<double>(s.n) * (kSweepStart + width * kSweepPoint);
  double occupied = 0.0, previous = -1.0;
  for (std::size_t i = 0; i < s.n; ++i) {
    double q = std::floor((s.x[i] - grid.start) / cells.u + 0.5);
    occupied += q != previous ? 1.0 : 0.0;
    previous = q;
  }
  double phases = std::min(cells.s, 2.0 * reach / cells.u + 1.0);
  double lattice = (occupied * kCellTerm + phases * kTableEntry) * width * kTerms;
  return swept < lattice;
}

// Cell q is centred at grid.start + q * u. With s cells per grid step its base grid point is
// floor(q / s) and its phase q mod s; with r steps per cell, the base point is q * r.
class Lattice {
public:
  Lattice(double h, const Grid &grid, double reach, const Cells &cells)
      : grid_(grid), reach_(reach), s_(cells.s), r_(cells.r), u_(cells.u) {
    // Grid points and centres are rounded at the scale of the largest coordinate in reach.
    double largest = std::max(std::fabs(grid.start), std::fabs(grid.stop)) + reach;
    tabulated_ = largest * 0x1p-51 <= kLatticeSlack * h;
    // Phases 0..a sit within reach of their base point, s-a..s-1 of the next one; the rest of a
    // step is out of reach of every grid point when the step is long.
    double a = std::floor(reach / u_ + 0.5);
    near_ = std::min(a, s_ - 1.0);
    far_ = std::max(near_ + 1.0, s_ - a);
    phases_.resize(static_cast<std::size_t>(near_ + 1.0 + (s_ - far_)));
    inv_ = 1.0 / (std::sqrt(2.0) * h);
    for (std::size_t slot = 0; slot < phases_.size(); ++slot) {
      tabulate(phase_of(slot), phases_[slot]);
    }
  }

  double width() const { return u_; }

  // The table of cell q and its base grid point; null when the cell reaches no grid point,
  // *skip_to then being the next cell that may.
  const Phase *locate(double q, double *base, double *skip_to) const {
    double phase = 0.0;
    *base = q * r_;
    if (s_ > 1.0) {
      *base = std::floor(q / s_);
      phase = q - *base * s_;
    }
    // Only data changed by another thread during the call can give a phase outside [0, s) or a
    // base beyond the lattice; such a cell is skipped rather than indexed.
    if (!(phase >= 0.0 && phase < s_ && std::fabs(*base) < kLargestIndex)) {
      *skip_to = q + 1.0;
      return nullptr;
    }
    if (phase <= near_) {
      return &phases_[static_cast<std::size_t>(phase)];
    }
    if (phase >= far_) {
      return &phases_[static_cast<std::size_t>(near_ + 1.0 + (phase - far_))];
    }
    *skip_to = *base * s_ + far_;
    return nullptr;
  }

  // Adds the expansion of a cell centred at `centre` with power sums `sums` to acc.
  void apply(const Phase &ph, double base, double centre, const double *sums, double *acc) const {
    double last = static_cast<double>(grid_.count) - 1.0;
    double lo = std::max(static_cast<double>(ph.kmin), -base);
    double hi = std::min(static_cast<double>(ph.kmin + ph.width - 1), last - base);
    if (!(lo <= hi)) {
      return;
    }
    // Both ends lie in [0, count) once the base is added, and every value here is below
    // kLargestIndex, so the conversions are exact.
    long long from = static_cast<long long>(lo) - ph.kmin;
    long long n = static_cast<long long>(hi - lo) + 1;
    long long first = static_cast<long long>(base + lo);
    double *target = acc + first;
    if (ph.values.empty()) {
      for (long long k = 0; k < n; k += kBlock) {
        long long block = std::min(kBlock, n - k);
        double sigma[kBlock];
        for (long long b = 0; b < block; ++b) {
          sigma[b] = (grid_.point(static_cast<std::size_t>(first + k + b)) - centre) * inv_;
        }
        add_expansion_at(sigma, block, sums, target + k);
      }
      return;
    }
    add_expansion(ph.values.data() + from, ph.width, n, sums, target);
  }

  // Scale taking a distance to tau or sigma: 1 / (sqrt(2) h).
  double inverse() const { return inv_; }

private:
  double phase_of(std::size_t slot) const {
    double sl = static_cast<double>(slot);
    return sl <= near_ ? sl : far_ + (sl - near_ - 1.0);
  }

  void tabulate(double phase, Phase &ph) const {
    ph.offset = s_ > 1.0 ? phase / s_ : 0.0;
    // Observations lie within half a cell of the centre, and reach `reach_` beyond themselves.
    double span = (reach_ + 0.5 * u_) / grid_.step;
    double kmin = std::ceil(ph.offset - span), kmax = std::floor(ph.offset + span);
    if (kmax < kmin) {
      return;
    }
    // lattice_fits() bounds span, so these conversions are in range.
    ph.kmin = static_cast<long long>(kmin);
    ph.width = static_cast<long long>(kmax - kmin) + 1;
    if (!tabulated_ || ph.width > kTableWidth) {
      return;
    }
    ph.values.resize(static_cast<std::size_t>(ph.width * kTerms));
    // A phase centred on a grid point reaches as far either way (kmin = -kmax): its columns at
    // -k are those at k with odd rows negated, exactly, as every step of the recurrence
    // commutes with negation. Only k >= 0 is computed then.
    long long from = ph.offset == 0.0 ? -ph.kmin : 0;
    double sigma[kBlock];
    for (long long k = from; k < ph.width; k += kBlock) {
      long long block = std::min(kBlock, ph.width - k);
      for (long long b = 0; b < block; ++b) {
        sigma[b] = (kmin + static_cast<double>(k + b) - ph.offset) * grid_.step * inv_;
      }
      hermite_rows(sigma, block, ph.width, ph.values.data() + k);
    }
    for (int p = 0; p < kTerms; ++p) {
      double *row = ph.values.data() + p * ph.width;
      double sign = p % 2 ? -1.0 : 1.0;
      for (long long k = 0; k < from; ++k) {
        row[k] = sign * row[2 * from - k];
      }
    }
  }

  Grid grid_;
  double reach_;
  double s_, r_, u_;
  double inv_ = 0.0;
  double near_ = 0.0, far_ = 1.0;
  bool tabulated_ = true;
  std::vector<Phase> phases_;
};

void tied_sums(double t, double weight, double *sums) {
  double tp = weight;
  for (int p = 0; p < kTerms; ++p) {
    sums[p] = tp;
    tp *= t;
  }
}

void cell_sums(const Sample &s, const Grid &grid, double h, double reach, const Cells &cells,
               double *acc) {
  Lattice lattice(h, grid, reach, cells);
  const double u = lattice.width(), inv = lattice.inverse();
  std::size_t i = std::lower_bound(s.x, s.x + s.n, grid.start - reach) - s.x;
  std::size_t end = std::upper_bound(s.x + i, s.x + s.n, grid.stop + reach) - s.x;
  double sums[kTerms];
  while (i < end) {
    double q = std::floor((s.x[i] - grid.start) / u + 0.5);
    double base = 0.0, skip_to = 0.0;
    const Phase *phase = lattice.locate(q, &base, &skip_to);
    if (!phase) {
      double edge = grid.start + (skip_to - 0.5) * u;
      i = std::lower_bound(s.x + i + 1, s.x + end, edge) - s.x;
      continue;
    }
    std::size_t stop = gallop(s.x, i + 1, end, grid.start + (q + 0.5) * u);
    std::size_t count = stop - i;
    const double *w = s.w ? s.w + i : nullptr;
    Offset map{grid.start + q * u, inv, s.weight_scale};
    if (s.x[i] == s.x[stop - 1]) {
      double t = (s.x[i] - map.centre) * map.scale;
      tied_sums(t, w ? pairwise_sum(w, count, s.weight_scale) : static_cast<double>(count), sums);
    } else {
      power_sums(s.x + i, w, count, map, sums);
    }
    lattice.apply(*phase, base, map.centre, sums, acc);
    i = stop;
  }
}

} // namespace

double kernel_reach(double n) { return std::sqrt(2.0 * (std::log(n) - std::log(kDropped))); }

// The three-term recurrence of H_p / p! runs across the block, so that the points' chains overlap
// (and vectorise) instead of each waiting on its own multiplications.
void hermite_rows(const double *sigma, long long n, long long stride, double *rows) {
  double e[kBlock], g0[kBlock], g1[kBlock];
  for (long long b = 0; b < n; ++b) {
    e[b] = std::exp(-sigma[b] * sigma[b]);
  }
  for (long long b = 0; b < n; ++b) {
    g0[b] = 1.0;
    g1[b] = 2.0 * sigma[b];
    rows[b] = e[b];
    rows[stride + b] = g1[b] * e[b];
  }
  for (int p = 1; p + 1 < kTerms; ++p) {
    const double factor = kReciprocal.of[p + 1];
    double *row = rows + (p + 1) * stride;
    for (long long b = 0; b < n; ++b) {
      double g2 = (2.0 * sigma[b] * g1[b] - 2.0 * g0[b]) * factor;
      row[b] = g2 * e[b];
      g0[b] = g1[b];
      g1[b] = g2;
    }
  }
}

void gauss_sums(const Sample &sample, double h, const Grid &grid, double *out) {
  double reach = cutoff(sample.n) * h;
  double ratio = grid.step / h;
  Cells cells;
  // Below the smallest normal double, 1 / h may overflow: such kernels are summed directly.
  bool lattice =
      grid.count >= 2 && h >= 0x1p-1022 && ratio >= 1.0 / kDegenerate && ratio <= kDegenerate;
  if (lattice) {
    cells = cells_for(h, grid.step);
    lattice = lattice_fits(cells, grid, reach);
  }
  if (!lattice) {
    direct_sums(sample, h, grid, reach, out);
    return;
  }
  if (sweep_pays(sample, h, grid, reach, cells)) {
    swept_sums(sample, h, grid, reach, out);
    return;
  }
  std::fill(out, out + grid.count, 0.0);
  cell_sums(sample, grid, h, reach, cells, out);
}

} // namespace lumivex_kde
