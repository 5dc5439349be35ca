// Gaussian kernel sums on a grid by a Hermite expansion of narrow cells of sorted observations.
//
// Observations are grouped into cells of width u <= h/4 (h: bandwidth). For a cell centred at c,
// with sigma = (g - c) / (sqrt(2) h) and tau = (x - c) / (sqrt(2) h),
//
//   exp(-(g - x)^2 / (2 h^2)) = exp(-(sigma - tau)^2)
//                             = sum_p tau^p * H_p(sigma) / p! * exp(-sigma^2),
//
// H_p being the Hermite polynomials. |tau| <= 1 / (8 sqrt 2), so 12 terms leave a relative error
// below 1e-7 of the kernel's own value out to the cut-off distance (checked numerically over the
// whole window; the remainder grows like (2 sigma tau)^12 / 12!). A cell thus costs one pass of
// power sums over its observations (loops.cpp) and a 12-term dot product per grid point in
// reach, with no exponential per observation. Cells are aligned with the grid, so the Hermite
// functions are tabulated once per cell phase instead of once per cell and grid point.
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
namespace {

constexpr double kCellWidth = 0.25; // in bandwidths; ties the 12 terms to the 1e-7 bound
constexpr double kDropped = 1e-12;  // largest dropped kernel value, times n, over its peak
// Grid steps this far from the bandwidth (either way) are summed directly: the cell lattice
// would need more cells per step, or steps per cell, than doubles count exactly.
constexpr double kDegenerate = 1e12;

double cutoff(std::size_t n) {
  return std::sqrt(2.0 * (std::log(static_cast<double>(n)) - std::log(kDropped)));
}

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
    double g = grid.start + static_cast<double>(j) * grid.step;
    const double *first = std::lower_bound(s.x, s.x + s.n, g - reach);
    const double *last = std::upper_bound(first, s.x + s.n, g + reach);
    double total = 0.0;
    for (const double *p = first; p != last; ++p) {
      double z = (*p - g) / h;
      total += (s.w ? s.w[p - s.x] : 1.0) * std::exp(-0.5 * z * z);
    }
    out[j] = total;
  }
}

// column[p] = H_p(sigma) / p! * exp(-sigma^2), p < kTerms.
void hermite_column(double sigma, double *column) {
  double e = std::exp(-sigma * sigma);
  double g0 = 1.0, g1 = 2.0 * sigma; // H_p / p! by its three-term recurrence
  column[0] = e;
  column[1] = g1 * e;
  for (int p = 1; p + 1 < kTerms; ++p) {
    double g2 = (2.0 * sigma * g1 - 2.0 * g0) / (p + 1);
    column[p + 1] = g2 * e;
    g0 = g1;
    g1 = g2;
  }
}

// The grid points one cell phase reaches: offsets k = kmin .. kmin + width - 1, in grid steps
// from the cell's base point, with the Hermite columns tabulated as values[p * width + k - kmin]
// unless the reach spans too many grid steps (a grid much finer than the bandwidth), in which
// case each cell computes the columns of the points it actually reaches.
struct Phase {
  double offset = 0.0; // of the centre past its base point, in grid steps
  long long kmin = 0;
  long long width = 0; // 0: the phase reaches no grid point
  std::vector<double> values;
};

// Phases whose reach spans more grid steps than this are not tabulated.
constexpr long long kTableWidth = 4096;

// Cell q is centred at grid.start + q * u. With s cells per grid step its base grid point is
// floor(q / s) and its phase q mod s; with r steps per cell, the base point is q * r.
class Lattice {
public:
  Lattice(double h, const Grid &grid, double reach) : grid_(grid), reach_(reach) {
    double widest = kCellWidth * h;
    if (grid.step >= widest) {
      s_ = std::ceil(grid.step / widest);
      u_ = grid.step / s_;
    } else {
      r_ = std::floor(widest / grid.step);
      u_ = r_ * grid.step;
    }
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
    // non-finite base; such a cell is skipped rather than indexed.
    if (!(phase >= 0.0 && phase < s_ && std::isfinite(*base))) {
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

  // Adds the expansion of a cell with power sums `sums` to acc.
  void apply(const Phase &ph, double base, const double *sums, double *acc) const {
    double last = static_cast<double>(grid_.count) - 1.0;
    double lo = std::max(static_cast<double>(ph.kmin), -base);
    double hi = std::min(static_cast<double>(ph.kmin + ph.width - 1), last - base);
    if (!(lo <= hi)) {
      return;
    }
    // Both ends lie in [0, count) once the base is added, so the conversions are exact.
    long long from = static_cast<long long>(lo) - ph.kmin;
    long long n = static_cast<long long>(hi - lo) + 1;
    double *target = acc + static_cast<long long>(base + lo);
    if (ph.values.empty()) {
      double column[kTerms];
      for (long long k = 0; k < n; ++k) {
        hermite_column((lo + static_cast<double>(k) - ph.offset) * grid_.step * inv_, column);
        double total = 0.0;
        for (int p = 0; p < kTerms; ++p) {
          total += sums[p] * column[p];
        }
        target[k] += total;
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
    ph.kmin = static_cast<long long>(kmin);
    ph.width = static_cast<long long>(kmax - kmin) + 1;
    if (ph.width > kTableWidth) {
      return;
    }
    ph.values.assign(static_cast<std::size_t>(ph.width * kTerms), 0.0);
    double column[kTerms];
    for (long long k = 0; k < ph.width; ++k) {
      hermite_column((kmin + static_cast<double>(k) - ph.offset) * grid_.step * inv_, column);
      for (int p = 0; p < kTerms; ++p) {
        ph.values[p * ph.width + k] = column[p];
      }
    }
  }

  Grid grid_;
  double reach_;
  double s_ = 1.0, r_ = 1.0, u_ = 0.0, inv_ = 0.0;
  double near_ = 0.0, far_ = 1.0;
  std::vector<Phase> phases_;
};

void tied_sums(double t, double weight, double *sums) {
  double tp = weight;
  for (int p = 0; p < kTerms; ++p) {
    sums[p] = tp;
    tp *= t;
  }
}

void cell_sums(const Sample &s, const Grid &grid, double h, double reach, double *acc) {
  Lattice lattice(h, grid, reach);
  const double u = lattice.width(), inv = lattice.inverse();
  double last = grid.start + static_cast<double>(grid.count - 1) * grid.step;
  std::size_t i = std::lower_bound(s.x, s.x + s.n, grid.start - reach) - s.x;
  std::size_t end = std::upper_bound(s.x + i, s.x + s.n, last + reach) - s.x;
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
    Offset map{inv, (grid.start + q * u) * inv};
    if (s.x[i] == s.x[stop - 1]) {
      double t = s.x[i] * map.scale - map.offset;
      tied_sums(t, w ? pairwise_sum(w, count) : static_cast<double>(count), sums);
    } else {
      power_sums(s.x + i, w, count, map, sums);
    }
    lattice.apply(*phase, base, sums, acc);
    i = stop;
  }
}

} // namespace

void gauss_sums(const Sample &sample, double h, const Grid &grid, double *out) {
  double reach = cutoff(sample.n) * h;
  double ratio = grid.step / h;
  if (grid.count < 2 || !(ratio >= 1.0 / kDegenerate && ratio <= kDegenerate)) {
    direct_sums(sample, h, grid, reach, out);
    return;
  }
  std::fill(out, out + grid.count, 0.0);
  cell_sums(sample, grid, h, reach, out);
}

} // namespace lumivex_kde
