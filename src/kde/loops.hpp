// The loops that touch every observation, written for the vector units.
#pragma once

#include <cstddef>

namespace lumivex_kde {

/// Number of terms of the Hermite expansion, so the number of power sums per cell.
constexpr int kTerms = 12;

/// The affine map t = x * scale - offset taking an observation x to its scaled distance from a
/// cell centre c (offset = c * scale). Its rounding error, about an ulp of x * scale, is that of
/// x - c itself relative to the bandwidth.
struct Offset {
  double scale;
  double offset;
};

/// sums[p] = sum over i < n of w[i] * t_i^p for p < kTerms, t_i = x[i] * scale - offset. A null
/// `w` means unit weights.
void power_sums(const double *x, const double *w, std::size_t n, const Offset &map,
                double *sums) noexcept;

/// target[k] += sum over p < kTerms of sums[p] * table[p * stride + k], for k < n: a cell's
/// expansion added at the grid points it reaches.
void add_expansion(const double *table, long long stride, long long n, const double *sums,
                   double *target) noexcept;

/// Makes the loops above use their SSE2 versions even where AVX2 is available (for tests of
/// that path); returns the previous setting.
bool use_baseline(bool on) noexcept;

/// Whether x[0] <= x[1] <= ... holds, with no NaN (n < 2: whether x holds no NaN).
bool sorted_ascending(const double *x, std::size_t n) noexcept;

/// Whether every x[i] is finite.
bool all_finite(const double *x, std::size_t n) noexcept;

/// Whether every w[i] is finite and non-negative.
bool valid_weights(const double *w, std::size_t n) noexcept;

/// Sum of w[0..n) in pairwise order (rounding error grows with log n, not n).
double pairwise_sum(const double *w, std::size_t n) noexcept;

/// Smallest value, largest value and sum of x[0..n), n >= 1, the sum in pairwise order.
struct Extent {
  double min, max, sum;
  bool finite; ///< false if any value is NaN or infinite (then the rest is meaningless)
};
Extent extent(const double *x, std::size_t n) noexcept;

/// Sums of d and d * d over x[0..n), d = x[i] - centre, in pairwise order.
struct Deviations {
  double sum, squares;
};
Deviations deviations(const double *x, std::size_t n, double centre) noexcept;

} // namespace lumivex_kde
