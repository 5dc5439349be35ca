// Sums of Gaussian kernels on an evenly spaced grid, for sorted observations.
#pragma once

#include <cstddef>

/// The error bound of the density kernel, in units of the estimate's peak (its largest value
/// over the whole line): every value gauss_sums gives (and so every density the module gives) is
/// within this of the exact value at the same grid point. It has three parts:
///
///  - kernel values below 1e-12 / n of their own peak are dropped (at most 1e-12 of the peak,
///    as the peak is at least the largest weight's own kernel peak);
///  - each cell's Hermite expansion stops after kTerms terms. By Cramer's inequality,
///    |H_p(s)| exp(-s^2 / 2) <= k 2^(p/2) sqrt(p!) with k < 1.0865 (Abramowitz and Stegun
///    22.14.17), the terms from p = kTerms on sum to at most kTruncation (below) of the peak;
///    the expansion and its use on cells are those of Greengard and Strain, "The fast Gauss
///    transform", SIAM J. Sci. Stat. Comput. 12 (1991) 79-94;
///  - rounding: sums of up to n terms, of order sqrt(n) 2^-53 of the peak (n 2^-53 if every
///    rounding went the same way), far below the bound for the samples a plot can hold.
///
/// Small samples, where that costs less, sweep each observation's kernel across the grid by a
/// recurrence instead of the cells (gauss_grid.cpp): no truncation then, the same dropped
/// values, and a recurrence restarted every 256 points whose rounding stays below 1e-12 of
/// each kernel value.
///
/// Grid points and cell centres are used as the doubles they are (see gauss_grid.cpp), so the
/// bound holds wherever the data lie, not only near zero.
#define LUMIVEX_KDE_ERROR_BOUND 1e-9

namespace lumivex_kde {

constexpr double kErrorBound = LUMIVEX_KDE_ERROR_BOUND;

/// Widest cell of the unsorted sample's Hermite expansion (moments.hpp), in bandwidths:
/// |tau| <= kCellWidth / (2 sqrt 2).
constexpr double kCellWidth = 0.35;

/// Arithmetic of the truncation bounds, at compile time.
namespace bounds {
constexpr double sqrt_of(double v, double guess = 1.0, int rounds = 60) {
  return rounds == 0 ? guess : sqrt_of(v, 0.5 * (guess + v / guess), rounds - 1);
}
constexpr double factorial(int p) { return p <= 1 ? 1.0 : p * factorial(p - 1); }
constexpr double power(double v, int p) { return p == 0 ? 1.0 : v * power(v, p - 1); }
constexpr double exp_of(double v, int p = 1, double term = 1.0) {
  return p > 60 ? term : term + exp_of(v, p + 1, term * v / p);
}
/// For cells `width` bandwidths wide, the factor exp((R u + u^2 / 4) / (4 h^2)) by which
/// centres within u / 2 of their observations can raise a kernel sum of bandwidth sqrt(2) h,
/// R (kernel_reach) being below 12 h for any count below 2^64.
constexpr double centre_factor(double width) {
  return exp_of((12.0 * width + width * width / 4.0) / 4.0);
}
} // namespace bounds

/// Points per call of hermite_rows.
constexpr long long kHermiteBlock = 32;

/// Distance, in bandwidths, beyond which the kernel values of n observations are dropped: each
/// dropped value is below 1e-12 / n of its peak.
double kernel_reach(double n);

/// rows[p * stride + b] = H_p(sigma[b]) / p! * exp(-sigma[b]^2) for p < kTerms and
/// b < n <= kHermiteBlock (H_p: the Hermite polynomials).
void hermite_rows(const double *sigma, long long n, long long stride, double *rows);

/// Evaluation points as numpy.linspace(start, stop, count) makes them: start + j * step rounded
/// once (step = (stop - start) / (count - 1), or j / (count - 1) * (stop - start) when that
/// step underflows to zero), the last one being stop itself.
struct Grid {
  double start;
  double stop;
  std::size_t count;
  double step;

  Grid(double first, double last, std::size_t points);
  // Inline: a plot's curve writes its every point, and its cost is the call's own.
  double point(std::size_t j) const {
    if (count > 1 && j + 1 == count) {
      return stop;
    }
    double index = static_cast<double>(j);
    if (step != 0.0 || count < 2) {
      return index * step + start;
    }
    return index / static_cast<double>(count - 1) * (stop - start) + start;
  }
};

/// Observations, sorted ascending and finite, with optional non-negative finite weights, each
/// taken times weight_scale (a power of two that keeps their powers from under- or overflowing).
struct Sample {
  const double *x;
  const double *w; ///< null: every observation weighs 1
  std::size_t n;
  double weight_scale = 1.0;
};

/// Writes out[j] = sum_i w_i exp(-(g_j - x_i)^2 / (2 h^2)) for the grid points g_j, within
/// kErrorBound of the largest such sum over the whole line. Needs a finite h > 0 with
/// h * 10 finite and a grid with a finite stop - start. `out` has grid.count elements and must
/// not overlap the sample. Throws std::bad_alloc.
void gauss_sums(const Sample &sample, double h, const Grid &grid, double *out);

} // namespace lumivex_kde
