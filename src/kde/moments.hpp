// Density estimates from additive moments of unsorted observations: per-class statistics (pass
// 1), per-cell Hermite power sums on a lattice fixed by those statistics (pass 2), and the density
// or distribution function of each class evaluated from the power sums.
#pragma once

#include <cstddef>

/// The lattice and its error bound.
///
/// Each class k has its grid g_j = numpy.linspace(start, stop, G) and bandwidth h. Its cells have
/// width u <= kCellWidth h; a cell's centre c is an ideal point start + b B + k u (b a base index,
/// B the spacing of bases: the grid step when a step holds one or more cells, else u), never
/// rounded: an observation's offset from it is computed from x - start split exactly into two
/// doubles (Knuth's two-sum) and a fused multiply-add, and so is a grid point's, so both offsets
/// are exact to rounding at the scale of the cell and of the distance, wherever the data lie.
/// Only cells within the reach R (kernel_reach(count) bandwidths) of some grid point are kept:
/// with several cells per step, those near each grid point; the rest of the sample is kept as
/// weight per interval between grid points (and left and right of the grid), which is all the
/// distribution function needs of it and the density drops. So a class holds
/// O((G + R / u) * min(R / u, cells per step)) cells whatever its spread: one outlier at 1e300
/// or a grid of 1e15 bandwidths costs no more than a plain sample.
///
/// With sigma = (g - c) / (sqrt(2) h), tau = (x - c) / (sqrt(2) h), |tau| <= kCellWidth /
/// (2 sqrt 2), and S_p = sum over the cell of w tau^p (p < kTerms):
///
///  - density: exp(-(g - x)^2 / (2 h^2)) = sum_p tau^p H_p(sigma) / p! exp(-sigma^2), truncated
///    after kTerms terms with the bound proved in gauss_grid.cpp (its argument, for cells of at
///    most kCellWidth here: the factor for centres off their observations is
///    exp((R u + u^2 / 4) / (4 h^2)) < 2.9 for any count below 2^64, bounds::centre_factor),
///    so kTruncation below bounds the truncation in units of the curve's peak.
///  - distribution function: with f(sigma) = Phi(sqrt(2) sigma), Phi((g - x) / h) = f(sigma -
///    tau), and f' = exp(-sigma^2) / sqrt(pi), whose derivatives are Hermite functions
///    (Rodrigues' formula), so Taylor's series about sigma is
///        f(sigma - tau) = f(sigma) - 1 / sqrt(pi) sum_{p >= 1} tau^p / p! H_{p-1}(sigma)
///                         exp(-sigma^2):
///    the same power sums serve, S_0 f(sigma) - sum_{p >= 1} S_p / (p sqrt(pi)) D_{p-1}(sigma)
///    with D_q = H_q / q! exp(-sigma^2) the density's own table. By Cramer's inequality
///    (|H_q(s)| exp(-s^2 / 2) <= 1.0865 2^(q/2) sqrt(q!)), term p is at most
///    1.0865 / sqrt(2 pi) r^p / sqrt(p! p) with r = sqrt(2) |tau| <= kCellWidth / 2, and the
///    terms p >= kTerms sum (geometrically, ratio below r / sqrt(kTerms + 1)) to at most
///    kCdfTruncation per unit of normalised weight; the weights summing to 1, that bounds the
///    error in units of the function's peak, 1.
///  - reach: cells beyond R + u / 2 of a grid point contribute nothing to its density (each
///    kernel value below 1e-12 / count of its peak, as in gauss_grid.hpp) and their whole weight
///    to its distribution function when left of it (the normal tail beyond R is below the same
///    bound), so those are added through prefix sums, with the weight kept per interval.
///  - rounding: each class's power sums are accumulated per thread in runs of about
///    F = max(2^16, its moments' length) of its observations, each run folded into the
///    thread's total, the threads' totals added last, so a sum of n terms is off by at most
///    about (F + n / F) 2^-53 of its terms' total
///    even if every rounding went the same way (tied data); the weights are scaled by the power
///    of two that brings the class's total weight into [1/2, 1), so no power of a weight
///    overflows, and those that underflow weigh less than 2^-1021 of the total.
///
/// The tables of D_q and f are computed once per cell phase where grid points and centres lie on
/// their ideal lattice to within 2^-37 bandwidths (which moves a value by under 1e-11 of the
/// peak); elsewhere each cell computes them at the grid points it reaches.

namespace lumivex_kde {

/// Class codes of any integer type, as read from a buffer.
struct Codes {
  const void *data = nullptr; ///< null: every observation is in class 0
  std::size_t itemsize = 0;
  bool is_signed = true;
};

/// Observations: finite x, optional finite non-negative weights, optional class codes.
struct Observations {
  const double *x = nullptr;
  const double *w = nullptr; ///< null: unit weights
  Codes codes;
  std::size_t n = 0;
};

/// Most classes one call takes (codes are held as 32-bit integers).
constexpr std::size_t kMostClasses = std::size_t(1) << 31;

enum class Status { kOk, kNotFinite, kBadWeight, kBadCode, kBadPlan, kNoMemory, kInternal };

/// Columns of the per-class statistics (one row per class).
enum StatsColumn : std::size_t {
  kStatCount,
  kStatWeight,
  kStatWeightSq,
  kStatMean,
  kStatM2,
  kStatLow,
  kStatHigh,
  kStatsColumns
};

/// Writes n_classes rows of StatsColumn to out: count, sum of weights and of their squares,
/// weighted mean and sum of squared deviations (both 0 for a class without weight), smallest and
/// largest x (+inf and -inf for an empty class). Blocks of observations are summed about their
/// own mean and merged by Chan et al.'s formulas, threads in order; out is written only on
/// success. `*bad` receives the index of the first offending observation otherwise.
Status summarize(const Observations &obs, std::size_t n_classes, unsigned threads, double *out,
                 std::size_t *bad) noexcept;

/// Columns of a plan table (one row per class). The first five are the caller's; layout() fills
/// the rest. A row with a bandwidth that is not a positive number, or no weight, has no cells.
enum PlanColumn : std::size_t {
  kStart,
  kStop,
  kBandwidth,
  kCount,       ///< total count of the class (sets the reach)
  kWeight,      ///< total weight of the class (sets the weight scale; evaluate() divides by it)
  kWeightScale, ///< power of two applied to every weight
  kOffset,      ///< first moment of the class in the moments array
  kSize,        ///< its number of moments
  kPlanColumns
};

/// Moments one class, and all classes together, may have: 2^kClassMomentsBits and
/// 2^kMomentsBits (a layout beyond these fails with kCells, before anything is allocated).
constexpr int kClassMomentsBits = 40, kMomentsBits = 48;

/// kRange: the grid and the kernel's reach exceed the doubles; kCells: too many moments.
enum class LayoutError { kOk, kGrid, kBandwidth, kRange, kCells };

/// Fills kWeightScale, kOffset and kSize of every row and *total with the moments' length.
/// On error, *bad is the offending class.
LayoutError layout(double *table, std::size_t n_classes, std::size_t gridsize, double *total,
                   std::size_t *bad) noexcept;

/// Adds the observations' power sums and interval weights to `moments` (of the length layout()
/// gave), only if every observation is valid; `*bad` is the first invalid one otherwise.
Status accumulate(const double *table, std::size_t n_classes, std::size_t gridsize,
                  std::size_t total, const Observations &obs, unsigned threads, double *moments,
                  std::size_t *bad) noexcept;

/// out[k * gridsize + j]: class k's density at grid point j (weights normalised by the class's
/// kWeight), or with `cumulative` its distribution function; NaN for classes without cells.
/// Values are clamped to the exact function's range ([0, inf), or [0, 1]), which only brings
/// them closer.
Status evaluate(const double *table, std::size_t n_classes, std::size_t gridsize, std::size_t total,
                const double *moments, bool cumulative, double *out) noexcept;

} // namespace lumivex_kde
