// The loops that touch every observation, written for the vector units.
#pragma once

#include <cstddef>

namespace lumivex_kde {

/// Number of terms of the Hermite expansion, so the number of power sums per cell.
constexpr int kTerms = 12;

/// The map t = (x - centre) * scale taking an observation x to its scaled distance from a cell
/// centre (a double within half a cell of x, so that x - centre is exact wherever Sterbenz's lemma
/// applies, and otherwise rounded at the scale of the cell, not of x), and the power of two
/// that brings every weight into [0, 1] (so that no weighted power under- or overflows).
struct Offset {
  double centre;
  double scale;
  double weight_scale;
};

/// sums[p] = sum over i < n of w[i] * weight_scale * t_i^p for p < kTerms, t_i as above. A null
/// `w` means unit weights (weight_scale is then not used).
void power_sums(const double *x, const double *w, std::size_t n, const Offset &map,
                double *sums) noexcept;

/// target[k] += sum over p < kTerms of sums[p] * table[p * stride + k], for k < n: a cell's
/// expansion added at the grid points it reaches.
void add_expansion(const double *table, long long stride, long long n, const double *sums,
                   double *target) noexcept;

/// The widest vectors the kernels' loops may use: the widest the processor has, at most AVX2,
/// or SSE2 (and scalar) only.
enum class Vectors { kWidest, kAvx2, kSse2 };

/// Caps the vector loops at `widest` (for tests of the narrower paths); returns the previous
/// cap.
Vectors use_vectors(Vectors widest) noexcept;

/// Whether the loops are capped at SSE2 (use_vectors).
bool uses_baseline() noexcept;

/// Whether the loops may use AVX-512 where the processor has it (use_vectors).
bool allows_avx512() noexcept;

/// Whether x[0] <= x[1] <= ... holds, with no NaN (n < 2: whether x holds no NaN).
bool sorted_ascending(const double *x, std::size_t n) noexcept;

/// Whether every x[i] is finite.
bool all_finite(const double *x, std::size_t n) noexcept;

/// Whether every x[i] is finite and every w[i] (w null: none) finite and non-negative.
bool valid_observations(const double *x, const double *w, std::size_t n) noexcept;

/// The largest w[i] if every w[i] is finite and non-negative, else -1.
double largest_weight(const double *w, std::size_t n) noexcept;

/// Sum of w[i] * scale over i < n in pairwise order (rounding error grows with log n, not n);
/// scale is a power of two, so the products are exact unless they underflow.
double pairwise_sum(const double *w, std::size_t n, double scale = 1.0) noexcept;

/// Smallest value, largest value and sum of x[0..n), n >= 1, the sum in pairwise order.
struct Extent {
  double min, max, sum;
  bool finite; ///< false if any value is NaN or infinite (then the rest is meaningless)
};
Extent extent(const double *x, std::size_t n) noexcept;

/// Sums of d and d * d over x[0..n), d = (x[i] - centre) * scale, in pairwise order. scale is a
/// power of two that keeps the squares from under- or overflowing (1: no scaling at all).
/// With `scale_first`, d = x[i] * scale - centre * scale instead, for spans whose differences
/// would overflow before scaling.
struct Deviations {
  double sum, squares;
};
Deviations deviations(const double *x, std::size_t n, double centre, double scale,
                      bool scale_first) noexcept;

/// Count, sum of weights and of their squares, weighted mean and sum of squared deviations
/// from it, smallest and largest value of x[0..n), n >= 1, w null for unit weights. Two passes,
/// the second about the first's mean, whose rounding the deviations' own sum corrects; mean and
/// m2 are 0 when the weights sum to 0. `checked` is true when x is certainly finite and w
/// finite and non-negative (a sum that overflows leaves it false, the values being valid or
/// not: only then need they be looked at again); the rest means something only then.
struct BlockStats {
  double count, weight, weight_sq, mean, m2, low, high;
  bool checked;
};
BlockStats block_stats(const double *x, const double *w, std::size_t n) noexcept;

} // namespace lumivex_kde
