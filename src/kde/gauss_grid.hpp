// Sums of Gaussian kernels on an evenly spaced grid, for sorted observations.
#pragma once

#include <cstddef>

namespace lumivex_kde {

/// Evaluation points start + j * step, j < count (step is ignored when count is 1).
struct Grid {
  double start;
  double step;
  std::size_t count;
};

/// Observations, sorted ascending and finite, with optional non-negative finite weights.
struct Sample {
  const double *x;
  const double *w; ///< null: every observation weighs 1
  std::size_t n;
};

/// Writes out[j] = sum_i w_i exp(-(g_j - x_i)^2 / (2 h^2)) for the grid points g_j.
///
/// Every value is within a relative 1e-7 of the exact sum at the same point, plus an absolute
/// 1e-12 / n of the largest possible value (sum_i w_i); see gauss_grid.cpp. `out` has
/// grid.count elements and must not overlap the sample. Throws std::bad_alloc.
void gauss_sums(const Sample &sample, double h, const Grid &grid, double *out);

} // namespace lumivex_kde
