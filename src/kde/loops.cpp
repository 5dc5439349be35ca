// Loops over every observation. The power sums run four (AVX2) or two (SSE2) observations per
// step with one accumulator per power; the checks are memory-bound and use SSE2 throughout.
#include "loops.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

// The vector helpers below never cross a translation unit and are always inlined, so the
// psabi note about 32-byte vectors in signatures compiled without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lumivex_kde {
namespace {

// Forced inlining also matters for correctness of the build: the templates below are pasted into
// the functions marked target("avx2,fma") and so compile with that function's instruction set,
// which a separate out-of-line copy would not get.
#define LUMIVEX_INLINE __attribute__((always_inline)) inline

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
// Comparing two v2d values gives this type, with -1 (all bits set) in a lane where the test holds
// and 0 where it fails, so masks can be combined with &, | and ~.
typedef long long v2l __attribute__((vector_size(16)));

template <class V> constexpr int lanes() { return sizeof(V) / sizeof(double); }

template <class V> LUMIVEX_INLINE V splat(double v) {
  V out;
  for (int l = 0; l < lanes<V>(); ++l) {
    out[l] = v;
  }
  return out;
}

// Copying through memcpy lets p have any alignment, which calls such as load(x + i + 1) rely on. A
// full vector of doubles must be readable at p.
template <class V> LUMIVEX_INLINE V load(const double *p) {
  V out;
  std::memcpy(&out, p, sizeof out);
  return out;
}

template <class V> LUMIVEX_INLINE double hsum(const V &v) {
  double total = 0.0;
  for (int l = 0; l < lanes<V>(); ++l) {
    total += v[l];
  }
  return total;
}

// Scalar tail (and the reference the vector loop must agree with).
inline void tail(const double *x, const double *w, std::size_t from, std::size_t n, const Offset &o,
                 double *sums) {
  // tp starts as the weight and gains one factor t per term. With weight 2 and t = 0.5 the first
  // three sums grow by 2, 1 and 0.5. The results are added, so sums must already hold valid
  // values.
  for (std::size_t i = from; i < n; ++i) {
    double t = (x[i] - o.centre) * o.scale;
    double tp = w ? w[i] * o.weight_scale : 1.0;
    for (int p = 0; p < kTerms; ++p) {
      sums[p] += tp;
      tp *= t;
    }
  }
}

// Accumulators are named variables, not an array, so that they stay in registers whatever the
// optimiser does with arrays; the powers come from a short tree of products.
template <class V, bool Weighted>
LUMIVEX_INLINE void body(const double *x, const double *w, std::size_t n, const Offset &o,
                         double *sums) {
  static_assert(kTerms == 12, "the accumulators below are written out for 12 terms");
  const V zero = splat<V>(0.0), scale = splat<V>(o.scale), centre = splat<V>(o.centre);
  const V weight_scale = splat<V>(o.weight_scale);
  V a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero;
  V a6 = zero, a7 = zero, a8 = zero, a9 = zero, a10 = zero, a11 = zero;
  constexpr int L = lanes<V>();
  std::size_t i = 0;
  // Stops while a full vector still fits; the fewer than L observations left over go to tail. For
  // n = 10 and four lanes, i ends at 8.
  for (; i + L <= n; i += L) {
    V t = (load<V>(x + i) - centre) * scale;
    V u = Weighted ? load<V>(w + i) * weight_scale : splat<V>(1.0);
    V t2 = t * t;
    V t4 = t2 * t2;
    // Each power is built from t, t2 and t4 instead of from its predecessor, so the products do
    // not form one long chain. For u = 1 and t = 2: u4 = 16, u8 = 256, u10 = 1024, u11 = 2048.
    V u1 = u * t, u2 = u * t2, u4 = u * t4;
    V u3 = u2 * t, u5 = u4 * t, u6 = u4 * t2, u7 = u6 * t;
    V u8 = u4 * t4, u9 = u8 * t, u10 = u8 * t2, u11 = u10 * t;
    // Without weights the zeroth sum is just the number of observations, so a0 stays unused and
    // the count i is stored below instead.
    if (Weighted) {
      a0 += u;
    }
    a1 += u1, a2 += u2, a3 += u3, a4 += u4, a5 += u5;
    a6 += u6, a7 += u7, a8 += u8, a9 += u9, a10 += u10, a11 += u11;
  }
  // These assignments overwrite whatever sums held, so the caller need not clear it. They must
  // come before tail, which adds the remaining observations on top.
  sums[0] = Weighted ? hsum(a0) : static_cast<double>(i);
  sums[1] = hsum(a1), sums[2] = hsum(a2), sums[3] = hsum(a3), sums[4] = hsum(a4);
  sums[5] = hsum(a5), sums[6] = hsum(a6), sums[7] = hsum(a7), sums[8] = hsum(a8);
  sums[9] = hsum(a9), sums[10] = hsum(a10), sums[11] = hsum(a11);
  tail(x, w, i, n, o, sums);
}

// Three partial sums per lane group keep the dependency chains short (the loop is otherwise
// bound by the latency of twelve chained additions per grid point).
template <class V>
LUMIVEX_INLINE void expansion_body(const double *table, long long stride, long long n,
                                   const double *sums, double *target) {
  static_assert(kTerms % 3 == 0, "the terms are split in three chains");
  constexpr int L = lanes<V>();
  long long k = 0;
  for (; k + L <= n; k += L) {
    // Chain a starts from the current target, so the expansion is added to what is there and
    // several calls can accumulate into the same points. Chains b and c start at zero and join at
    // the end.
    V a = load<V>(target + k), b = splat<V>(0.0), c = b;
    for (int p = 0; p < kTerms; p += 3) {
      // Row p of the table starts at p * stride, the layout hermite_rows writes, with one column
      // per grid point. The step of 3 sends terms 0, 3, 6, 9 to a, 1, 4, 7, 10 to b and the rest
      // to c.
      a += splat<V>(sums[p]) * load<V>(table + p * stride + k);
      b += splat<V>(sums[p + 1]) * load<V>(table + (p + 1) * stride + k);
      c += splat<V>(sums[p + 2]) * load<V>(table + (p + 2) * stride + k);
    }
    V total = a + (b + c);
    std::memcpy(target + k, &total, sizeof total);
  }
  for (; k < n; ++k) {
    double total = 0.0;
    for (int p = 0; p < kTerms; ++p) {
      total += sums[p] * table[p * stride + k];
    }
    target[k] += total;
  }
}

// Two passes: the first finds range, weight sums and a provisional mean, the second sums
// deviations about that mean and corrects for its rounding. Needs n >= 1, because x[0] is read at
// once.
template <class V, bool Weighted>
LUMIVEX_INLINE BlockStats stats_body(const double *x, const double *w, std::size_t n) {
  constexpr int L = lanes<V>();
  // Summing distances from the first observation keeps digits when the data lie far from zero: for
  // values near 1e9 with a spread of 1, the terms are of order 1 instead of 1e9.
  const double shift = x[0];
  const V zero = splat<V>(0.0), shifted = splat<V>(shift);
  // The checks ride on the sums: a NaN or an infinity in x (or w) makes `first` (or the
  // weights' sum) NaN or infinite, even times a zero weight; a negative weight shows in `wlo`.
  V lo = shifted, hi = shifted, sw = zero, sww = zero, first = zero, wlo = zero;
  // A second set of sums halves the chains of dependent additions, which bound the loop.
  V sw2 = zero, sww2 = zero, first2 = zero;
  std::size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    V v = load<V>(x + i), d = v - shifted, v2 = load<V>(x + i + L), d2 = v2 - shifted;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    lo = v2 < lo ? v2 : lo;
    hi = v2 > hi ? v2 : hi;
    if (Weighted) {
      V u = load<V>(w + i), u2 = load<V>(w + i + L);
      wlo = u < wlo ? u : wlo;
      wlo = u2 < wlo ? u2 : wlo;
      sw += u, sww += u * u, first += u * d;
      sw2 += u2, sww2 += u2 * u2, first2 += u2 * d2;
    } else {
      first += d, first2 += d2;
    }
  }
  // Fewer than 2 * L observations remain here, so the loop that follows runs at most once and one
  // set of sums is enough.
  sw += sw2, sww += sww2, first += first2;
  for (; i + L <= n; i += L) {
    V v = load<V>(x + i), d = v - shifted;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    if (Weighted) {
      V u = load<V>(w + i);
      wlo = u < wlo ? u : wlo;
      sw += u, sww += u * u, first += u * d;
    } else {
      first += d;
    }
  }
  BlockStats out{static_cast<double>(n), 0.0, 0.0, 0.0, 0.0, shift, shift, false};
  // With unit weights both the weight and the squared weight equal the count, here of the
  // observations the vector loops covered; the scalar loop adds the rest.
  double weight = Weighted ? hsum(sw) : static_cast<double>(i);
  double weight_sq = Weighted ? hsum(sww) : weight, sum = hsum(first), lightest = 0.0;
  for (int l = 0; l < L; ++l) {
    out.low = std::min(out.low, lo[l]);
    out.high = std::max(out.high, hi[l]);
    lightest = std::min(lightest, wlo[l]);
  }
  for (; i < n; ++i) {
    double u = Weighted ? w[i] : 1.0;
    weight += u, weight_sq += u * u, sum += u * (x[i] - shift);
    lightest = std::min(lightest, u);
    out.low = std::min(out.low, x[i]);
    out.high = std::max(out.high, x[i]);
  }
  out.weight = weight, out.weight_sq = weight_sq;
  // A difference such as sum - sum is 0 only for a finite value. Finite input whose sums overflow
  // also ends up false, as with x = 1e308 and -1e308, so false means not confirmed and does not
  // prove a bad value.
  out.checked = sum - sum == 0.0 && weight - weight == 0.0 && lightest >= 0.0;
  // Written as a negation so that a NaN weight returns here too, as does a total of zero, before
  // the divisions by weight. The mean and m2 then keep their initial values.
  if (!(weight > 0.0)) {
    return out;
  }
  // For x = 10, 12, 14 the shift is 10, the sum is 0 + 2 + 4 = 6, and the mean is 10 + 6 / 3 = 12.
  const double mean = shift + sum / weight;
  const V centre = splat<V>(mean);
  V a = zero, b = zero, a2 = zero, b2 = zero;
  for (i = 0; i + 2 * L <= n; i += 2 * L) {
    V d = load<V>(x + i) - centre, d2 = load<V>(x + i + L) - centre;
    V ud = Weighted ? load<V>(w + i) * d : d, ud2 = Weighted ? load<V>(w + i + L) * d2 : d2;
    a += ud, b += ud * d, a2 += ud2, b2 += ud2 * d2;
  }
  a += a2, b += b2;
  for (; i + L <= n; i += L) {
    V d = load<V>(x + i) - centre;
    V ud = Weighted ? load<V>(w + i) * d : d;
    a += ud, b += ud * d;
  }
  double first_sum = hsum(a), second_sum = hsum(b);
  for (; i < n; ++i) {
    double d = x[i] - mean, ud = Weighted ? w[i] * d : d;
    first_sum += ud, second_sum += ud * d;
  }
  // first_sum would be zero about the exact mean, so what is left measures the error of the
  // provisional one. For 10, 12, 14 about 11.5, first_sum is 1.5 and the mean becomes 11.5 + 0.5 =
  // 12.
  out.mean = mean + first_sum / weight;
  // Moves the squares to the corrected mean: in the same example 8.75 - 1.5 * 0.5 = 8. The maximum
  // stops rounding from giving a negative result. It also turns a NaN into 0, so bad input shows
  // in checked and not in m2.
  out.m2 = std::max(0.0, second_sum - first_sum * (first_sum / weight));
  return out;
}

using Stats = BlockStats (*)(const double *, const double *, std::size_t);

// The test for weights is made once here, outside the loops, and each case gets its own
// instantiation.
BlockStats stats_sse2(const double *x, const double *w, std::size_t n) {
  return w ? stats_body<v2d, true>(x, w, n) : stats_body<v2d, false>(x, w, n);
}

using Kernel = void (*)(const double *, const double *, std::size_t, const Offset &, double *);
using Expansion = void (*)(const double *, long long, long long, const double *, double *);

void expansion_sse2(const double *table, long long stride, long long n, const double *sums,
                    double *target) {
  expansion_body<v2d>(table, stride, n, sums, target);
}

void sums_sse2(const double *x, const double *w, std::size_t n, const Offset &o, double *sums) {
  if (w) {
    body<v2d, true>(x, w, n, o, sums);
  } else {
    body<v2d, false>(x, w, n, o, sums);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The attribute confines AVX2 and FMA instructions to this function, so the rest of the file still
// runs on processors without them. Fused operations round once, so the last bits may differ from
// the SSE2 result.
__attribute__((target("avx2,fma"))) void sums_avx2(const double *x, const double *w, std::size_t n,
                                                   const Offset &o, double *sums) {
  if (w) {
    body<v4d, true>(x, w, n, o, sums);
  } else {
    body<v4d, false>(x, w, n, o, sums);
  }
}

__attribute__((target("avx2,fma"))) void expansion_avx2(const double *table, long long stride,
                                                        long long n, const double *sums,
                                                        double *target) {
  expansion_body<v4d>(table, stride, n, sums, target);
}

bool has_avx2() {
  __builtin_cpu_init();
  // Both features are required, because the functions chosen on this answer are compiled for both.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

__attribute__((target("avx2,fma"))) BlockStats stats_avx2(const double *x, const double *w,
                                                          std::size_t n) {
  return w ? stats_body<v4d, true>(x, w, n) : stats_body<v4d, false>(x, w, n);
}

Kernel pick() { return has_avx2() ? sums_avx2 : sums_sse2; }
Stats pick_stats() { return has_avx2() ? stats_avx2 : stats_sse2; }
Expansion pick_expansion() { return has_avx2() ? expansion_avx2 : expansion_sse2; }
#else
// The two-lane versions use the compiler's generic vectors, so despite their names they also build
// for other processors.
Kernel pick() { return sums_sse2; }
Stats pick_stats() { return stats_sse2; }
Expansion pick_expansion() { return expansion_sse2; }
#endif

// Any lane set in a comparison mask.
LUMIVEX_INLINE bool any(const v2l &mask) { return (mask[0] | mask[1]) != 0; }

// Checks run over blocks: branch-free (vectorised) inside, stopping early between blocks.
constexpr std::size_t kBlock = 4096;

} // namespace

// Equal neighbours and infinities pass, a NaN anywhere fails. An empty array counts as sorted, and
// a single value has only to differ from NaN.
bool sorted_ascending(const double *x, std::size_t n) noexcept {
  if (n < 2) {
    return n == 0 || x[0] == x[0];
  }
  std::size_t pairs = n - 1, i = 0;
  while (i + 2 <= pairs) {
    std::size_t end = std::min(pairs, i + kBlock);
    v2l bad = {0, 0};
    for (; i + 2 <= end; i += 2) {
      // Compares two neighbouring pairs at once: for n = 5, (x0, x1) with (x1, x2), then (x2, x3)
      // with (x3, x4). Negating <= instead of testing > makes a NaN count as bad.
      bad |= ~(load<v2d>(x + i) <= load<v2d>(x + i + 1));
    }
    if (any(bad)) {
      return false;
    }
  }
  for (; i < pairs; ++i) {
    if (!(x[i] <= x[i + 1])) {
      return false;
    }
  }
  return true;
}

bool all_finite(const double *x, std::size_t n) noexcept {
  // x - x is 0 for finite x and NaN for infinities and NaN.
  v2l bad = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    v2d v = load<v2d>(x + i);
    bad |= ~((v - v) == splat<v2d>(0.0));
  }
  for (; i < n; ++i) {
    // Sets only the lowest bit, unlike the full masks above, which is enough since any tests for
    // nonzero.
    bad[0] |= !(x[i] - x[i] == 0.0);
  }
  return !any(bad);
}

// Requires finite x and, when w is given, finite weights of at least zero. Zero weights pass, even
// if all are zero, and an empty sample is valid.
bool valid_observations(const double *x, const double *w, std::size_t n) noexcept {
  // One loop for both: the weights' test is only a comparison more per pair, with no running
  // maximum to wait on.
  const v2d zero = splat<v2d>(0.0);
  v2l bad = {0, 0};
  std::size_t i = 0;
  if (w) {
    for (; i + 2 <= n; i += 2) {
      v2d v = load<v2d>(x + i), u = load<v2d>(w + i);
      bad |= ~(((v - v) == zero) & (u >= zero) & ((u - u) == zero));
    }
  } else {
    for (; i + 2 <= n; i += 2) {
      v2d v = load<v2d>(x + i);
      bad |= ~((v - v) == zero);
    }
  }
  bool ok = !any(bad);
  for (; i < n; ++i) {
    ok &= x[i] - x[i] == 0.0 && (!w || (w[i] >= 0.0 && w[i] - w[i] == 0.0));
  }
  return ok;
}

// Returns -1.0 if a weight is negative, infinite or NaN, a value no valid input can give. An empty
// or all-zero array returns 0, so callers must tell the two apart.
double largest_weight(const double *w, std::size_t n) noexcept {
  v2l bad = {0, 0};
  v2d top = splat<v2d>(0.0);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    v2d v = load<v2d>(w + i);
    bad |= ~((v >= splat<v2d>(0.0)) & ((v - v) == splat<v2d>(0.0)));
    top = v > top ? v : top;
  }
  double largest = std::max(top[0], top[1]);
  for (; i < n; ++i) {
    bad[0] |= !(w[i] >= 0.0 && w[i] - w[i] == 0.0);
    largest = std::max(largest, w[i]);
  }
  return any(bad) ? -1.0 : largest;
}

// Halving the range makes rounding error grow with the depth of the recursion instead of with n.
// Each weight is scaled before it is added, so the running sums stay in the scaled range.
double pairwise_sum(const double *w, std::size_t n, double scale) noexcept {
  if (n <= 256) {
    const v2d factor = splat<v2d>(scale);
    v2d a = splat<v2d>(0.0), b = a;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      a += load<v2d>(w + i) * factor;
      b += load<v2d>(w + i + 2) * factor;
    }
    double total = hsum(a + b);
    for (; i < n; ++i) {
      total += w[i] * scale;
    }
    return total;
  }
  // Rounding down to a multiple of 8 leaves a scalar remainder only in the last block. For n =
  // 1000 the parts are 496 and 504. Since n > 256, neither part is empty.
  std::size_t half = (n / 2) & ~static_cast<std::size_t>(7);
  return pairwise_sum(w, half, scale) + pairwise_sum(w + half, n - half, scale);
}

// Needs n >= 1, as x[0] seeds the range. The minimum and maximum are meaningful only if finite is
// true, because a NaN is skipped by the comparisons or, in first place, sticks. The flag tests the
// elements, so the sum may still overflow.
Extent extent(const double *x, std::size_t n) noexcept {
  if (n > 256) {
    std::size_t half = (n / 2) & ~static_cast<std::size_t>(7);
    Extent a = extent(x, half), b = extent(x + half, n - half);
    return {std::min(a.min, b.min), std::max(a.max, b.max), a.sum + b.sum, a.finite && b.finite};
  }
  v2d lo = splat<v2d>(x[0]), hi = lo, sum = splat<v2d>(0.0);
  v2l bad = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    v2d v = load<v2d>(x + i);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    sum += v;
    bad |= ~((v - v) == splat<v2d>(0.0));
  }
  Extent out{std::min(lo[0], lo[1]), std::max(hi[0], hi[1]), hsum(sum), !any(bad)};
  for (; i < n; ++i) {
    out.min = std::min(out.min, x[i]);
    out.max = std::max(out.max, x[i]);
    out.sum += x[i];
    out.finite = out.finite && x[i] - x[i] == 0.0;
  }
  return out;
}

namespace {

// d = x - centre, (x - centre) * scale, or x * scale - centre * scale.
enum class Scaling { kNone, kAfter, kFirst };

// Scaling first avoids overflow in the difference: for x = 1.5e308, centre = -1.5e308 and scale =
// 0.25, x - centre is infinite, while the scaled form gives 7.5e307.
template <Scaling How> LUMIVEX_INLINE double deviation(double x, double centre, double scale) {
  if (How == Scaling::kNone) {
    return x - centre;
  }
  if (How == Scaling::kAfter) {
    return (x - centre) * scale;
  }
  return x * scale - centre * scale;
}

// Splits recursively like pairwise_sum, so both the sum and the sum of squares keep a small
// rounding error. An empty range gives zeros.
template <Scaling How>
Deviations scaled_deviations(const double *x, std::size_t n, double centre, double scale) {
  if (n > 256) {
    std::size_t half = (n / 2) & ~static_cast<std::size_t>(7);
    Deviations a = scaled_deviations<How>(x, half, centre, scale);
    Deviations b = scaled_deviations<How>(x + half, n - half, centre, scale);
    return {a.sum + b.sum, a.squares + b.squares};
  }
  const v2d c = splat<v2d>(centre), f = splat<v2d>(scale), cf = splat<v2d>(centre * scale);
  v2d sum = splat<v2d>(0.0), squares = sum;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    v2d v = load<v2d>(x + i);
    // Must use the same formulas as deviation, which handles the odd last element; How is a
    // template argument, so the choice costs nothing per step.
    v2d d = How == Scaling::kNone ? v - c : How == Scaling::kAfter ? (v - c) * f : v * f - cf;
    sum += d;
    squares += d * d;
  }
  Deviations out{hsum(sum), hsum(squares)};
  for (; i < n; ++i) {
    double d = deviation<How>(x[i], centre, scale);
    out.sum += d;
    out.squares += d * d;
  }
  return out;
}

} // namespace

// scale_first takes precedence, even for a scale of 1. Otherwise a scale of exactly 1 skips the
// multiplication, which would not change the result.
Deviations deviations(const double *x, std::size_t n, double centre, double scale,
                      bool scale_first) noexcept {
  if (scale_first) {
    return scaled_deviations<Scaling::kFirst>(x, n, centre, scale);
  }
  if (scale == 1.0) {
    return scaled_deviations<Scaling::kNone>(x, n, centre, scale);
  }
  return scaled_deviations<Scaling::kAfter>(x, n, centre, scale);
}

std::atomic<Vectors> widest_vectors{Vectors::kWidest};

// Returns the previous setting so that a caller can restore it. The setting is shared by all
// threads.
Vectors use_vectors(Vectors widest) noexcept { return widest_vectors.exchange(widest); }

bool uses_baseline() noexcept {
  // Relaxed order is enough, as the flag guards no other data.
  return widest_vectors.load(std::memory_order_relaxed) == Vectors::kSse2;
}

bool allows_avx512() noexcept {
  return widest_vectors.load(std::memory_order_relaxed) == Vectors::kWidest;
}

void power_sums(const double *x, const double *w, std::size_t n, const Offset &map,
                double *sums) noexcept {
  // The processor is queried once, on the first call, and the initialisation is thread-safe. The
  // setting is read on each call, so use_vectors also affects later calls.
  static const Kernel best = pick();
  (uses_baseline() ? sums_sse2 : best)(x, w, n, map, sums);
}

// Needs n >= 1, like stats_body. A null w selects unit weights.
BlockStats block_stats(const double *x, const double *w, std::size_t n) noexcept {
  static const Stats best = pick_stats();
  return (uses_baseline() ? stats_sse2 : best)(x, w, n);
}

void add_expansion(const double *table, long long stride, long long n, const double *sums,
                   double *target) noexcept {
  static const Expansion best = pick_expansion();
  (uses_baseline() ? expansion_sse2 : best)(table, stride, n, sums, target);
}

} // namespace lumivex_kde
