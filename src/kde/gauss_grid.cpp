// Gaussian kernel sums on a grid by a Hermite expansion of narrow cells of sorted observations.
//
// Observations are grouped into cells of width u <= h/4 (h: bandwidth). For a cell centred at c,
// with sigma = (g - c) / (sqrt(2) h) and tau = (x - c) / (sqrt(2) h),
//
//   exp(-(g - x)^2 / (2 h^2)) = exp(-(sigma - tau)^2)
//                             = sum_p tau^p * H_p(sigma) / p! * exp(-sigma^2),
//
// H_p being the Hermite polynomials. |tau| <= 1 / (8 sqrt 2); the truncation after kTerms terms
// is bounded in gauss_grid.hpp and checked against the error bound below. A cell thus costs one
// pass of power sums over its observations (loops.cpp) and a kTerms-term dot product per grid
// point in reach, with no exponential per observation.
//
// Everything is evaluated in centred coordinates: tau from x - c and sigma from g - c, c being a
// double within half a cell of the observations, so both differences are exact wherever
// Sterbenz's lemma applies and otherwise rounded at the scale of the cell, never at that of x.
// Cells are aligned with the grid so that, where the grid points and centres lie on their ideal
// lattice to within a negligible part of h (data not far from zero on the scale of h), the
// Hermite functions are tabulated once per cell phase instead of once per cell and grid point;
// elsewhere each cell computes them at the grid points it reaches, as the doubles they are.
//
// Observations farther than R = c h from every grid point are skipped; c makes the dropped
// kernel values smaller than 1e-12 / n of their peak. Sorted input lets a cell's observations be
// found by galloping search, and a cell holding one repeated value (tied data) costs O(log n).
#include "gauss_grid.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "loops.hpp"

namespace lumivex_kde {

Grid::Grid(double first, double last, std::size_t points)
    : start(first), stop(last), count(points),
      step(points > 1 ? (last - first) / static_cast<double>(points - 1) : 0.0) {}

double Grid::point(std::size_t j) const {
  if (count > 1 && j + 1 == count) {
    return stop;
  }
  double index = static_cast<double>(j);
  if (step != 0.0 || count < 2) {
    return index * step + start;
  }
  return index / static_cast<double>(count - 1) * (stop - start) + start;
}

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

constexpr double sqrt_of(double v, double guess = 1.0, int rounds = 60) {
  return rounds == 0 ? guess : sqrt_of(v, 0.5 * (guess + v / guess), rounds - 1);
}

constexpr double factorial(int p) { return p <= 1 ? 1.0 : p * factorial(p - 1); }

constexpr double power(double v, int p) { return p == 0 ? 1.0 : v * power(v, p - 1); }

// Bound of the terms p >= kTerms of one unit kernel, in units of the estimate's peak. With
// r = sqrt(2) |tau| <= kCellWidth / 2, Cramer's inequality bounds term p by
// k r^p / sqrt(p!) exp(-sigma^2 / 2); the tail is geometric with ratio below r / sqrt(kTerms + 1).
// Summed over cells, exp(-sigma^2 / 2) is a kernel sum of bandwidth sqrt(2) h about the cell
// centres: at most sqrt(2) times the peak, times exp((2 R u / 2 + u^2 / 4) / (4 h^2)) < 1.7 for
// centres within u / 2 of their observations.
constexpr double kRatio = kCellWidth / 2.0;
constexpr double kTruncation = 1.0865 * power(kRatio, kTerms) / sqrt_of(factorial(kTerms)) /
                               (1.0 - kRatio / sqrt_of(kTerms + 1.0)) * sqrt_of(2.0) * 1.7;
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
  double widest = kCellWidth * h;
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
  std::fill(out, out + grid.count, 0.0);
  cell_sums(sample, grid, h, reach, cells, out);
}

} // namespace lumivex_kde
