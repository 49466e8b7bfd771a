/// @brief Rigorous bounds for the nearest-centre pre-filter, computed in double.
///
/// Every function returns a value on the stated side of the exact real quantity, allowing for
/// the rounding of its own arithmetic: each double operation is within a relative 2^-53 of its
/// exact result (normal range) or within an absolute 2^-1075 (subnormal range), so results
/// are pushed outward by a few units of relative error and by tiny_slack.
///
/// Internal to the library; included only by units compiled with the project's common flags.
#pragma once

#include <algorithm>  // std::max
#include <cmath>      // std::sqrt, std::ldexp
#include <cstdint>    // std::int64_t
#include <limits>     // std::numeric_limits

namespace zelvic::bounds {

/// Unit roundoff of double: the largest relative error of one rounded operation.
inline constexpr double unit = 0x1p-53;
/// Covers the absolute error of any short chain of double operations in the subnormal range.
inline constexpr double tiny_slack = 0x1p-1000;

/// x pushed up past the rounding of the operation that produced it (x ≥ 0).
inline double up(double x) {
  return x * (1 + 4 * unit) + tiny_slack;
}
/// x pushed down past the rounding of the operation that produced it, never below 0.
inline double down(double x) {
  return std::max(0.0, x * (1 - 4 * unit) - tiny_slack);
}

/// How the plain loop's sum in T can differ from the exact squared distance D of the same
/// values: every term passes through a subtraction, a multiplication and up to d − 1 additions,
/// each rounded to T, so with n = d + 2 and u the unit roundoff of T,
///   D × (1 − n u) − slack ≤ computed ≤ D × (1 + n u / (1 − n u)) + slack,
/// where slack covers products that underflow (each off by at most half the smallest
/// subnormal of T). Valid while nothing overflows; the caller checks magnitudes first.
struct ChainError {
  double low = 1;    ///< lower factor, rounded down
  double high = 1;   ///< upper factor, rounded up
  double slack = 0;  ///< absolute term, rounded up

  template <typename T>
  static ChainError of(std::int64_t d) {
    const double u = std::numeric_limits<T>::epsilon() / 2;
    const double nu = static_cast<double>(d + 2) * u;  // exact: an integer times a power of 2
    ChainError e;
    e.low = down(1 - nu);
    e.high = up(1 + up(nu / down(1 - nu)));
    e.slack = up(static_cast<double>(d) * std::numeric_limits<T>::denorm_min());
    return e;
  }
};

/// Upper bound of ‖v − s q‖ for a vector v with |v_i| ≤ max_abs, its codes q (|q_i| ≤ 127,
/// s ≈ max_abs / 127) and `residual_sq`, the sum of the squares of the residuals
/// fl(v_i − fl(s q_i)) computed in a floating type of unit roundoff `unit` and smallest
/// subnormal `tiny`, in any order. Each residual is within 2.1 unit × max_abs + tiny of
/// v_i − fl(s q_i)'s exact value... of the exact residual (the product rounded once,
/// |s q_i| ≤ 1.01 max_abs, and the difference once), so the error vector adds √d times that
/// to the norm; the squares and the sum carry at most d + 3 roundings and d underflows.
inline double residual_bound(double residual_sq, std::int64_t d, double max_abs, double unit,
                             double tiny) {
  const double n = static_cast<double>(d);
  const double sum = up(residual_sq * up(1 + up(1.01 * (n + 3) * unit)) + n * tiny);
  const double per_component = up(2.1 * unit * max_abs + tiny);
  return up(up(std::sqrt(sum)) + up(std::sqrt(n) * 1.01 * per_component));
}

/// Bounds of ‖a − b‖² from a = scale_a × qa, b = scale_b × qb with integer codes:
/// ‖a − b‖² = na − 2 scale_a scale_b (qa·qb) + nb, where na = scale_a² ‖qa‖² and
/// nb = scale_b² ‖qb‖² arrive rounded (each within 2u of its exact value) and the code dot
/// product `dot` is exact. The result carries at most 4u of the terms' magnitudes in error.
struct SquaredRange {
  double low = 0;
  double high = 0;
};

inline SquaredRange code_distance(double na, double nb, double scale_product_2, double dot) {
  const double cross = scale_product_2 * dot;  // 2 scale_a scale_b (qa·qb), two roundings
  const double approx = (na - cross) + nb;
  const double error = up(8 * unit * ((na + std::abs(cross)) + nb));
  return {std::max(0.0, down(approx - error)), up(std::max(0.0, approx) + error)};
}

/// Bounds of the distance's square root: √lo − radius, floored at 0, and √hi + radius.
struct DistanceRange {
  double low = 0;
  double high = 0;
};

inline DistanceRange widen(SquaredRange squared, double radius) {
  return {down(down(std::sqrt(squared.low)) - radius), up(up(std::sqrt(squared.high)) + radius)};
}

/// The plain loop's computed squared distance lies in [low, high] when the exact one does in
/// [lo², hi²] (the distance range squared).
inline SquaredRange computed_range(DistanceRange distance, const ChainError& chain) {
  return {down(down(down(distance.low * distance.low) * chain.low) - chain.slack),
          up(up(up(distance.high * distance.high) * chain.high) + chain.slack)};
}

/// The same from a range of the exact squared distance.
inline SquaredRange computed_range(SquaredRange exact, const ChainError& chain) {
  return {down(down(exact.low * chain.low) - chain.slack),
          up(up(exact.high * chain.high) + chain.slack)};
}

/// Relative error of a double sum of d squared differences of values of T taken in any order,
/// with or without fused multiply-adds: each term sees a subtraction, a multiplication and at
/// most d − 1 additions (fewer on a tree), so at most d + 2 roundings; plus d underflows.
inline SquaredRange refined_range(double sum, std::int64_t d) {
  const double n = static_cast<double>(d + 2);
  const double relative = up(1.01 * n * unit);
  const double slack = up(static_cast<double>(d) * 0x1p-1074);
  return {down(down(sum * down(1 - relative)) - slack), up(up(sum * up(1 + relative)) + slack)};
}

}  // namespace zelvic::bounds
