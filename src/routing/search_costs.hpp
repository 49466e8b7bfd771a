/// @brief SearchCosts: what each way of finding the nearest centre costs, for the pre-filter
/// to choose between them per query.
///
/// Internal to the library. Costs are in cycles per component of the embedding (every step
/// reads whole rows, so all of them scale with d alike) and were fitted to `make bench`'s
/// native suite: the full pass and the filter's stages at k = 16 … 256 on AVX-512 hardware.
#pragma once

#include <algorithm>  // std::max
#include <cstdint>    // std::int64_t
#include <limits>     // std::numeric_limits

#include "routing/simd_level.hpp"

namespace zelvic {

struct SearchCosts {
  /// The plain loop's sum over one centre: one addition after another, at the adder's latency.
  static constexpr double chain = 4.6;
  /// Up to `lanes` such sums side by side (kernels::exact_sums): the same chain, plus the
  /// transposes that put one pair in each lane.
  static constexpr double lane_group = 5.8;
  /// The full pass per vector of centres: a subtract, a multiply and an add, and the loads.
  static constexpr double full_per_vector = 1.85;

  std::int64_t lanes = 1;  ///< pairs summed side by side; also centres per vector
  double refine_each = 0;  ///< one centre's distance in double (kernels' refine)
  double full_single = 0;  ///< the full pass for one query
  double full_row = 0;     ///< the full pass per row of a batch (latency hidden by rows)

  /// The costs for k centres of element size `element_bytes` at `level`.
  static SearchCosts of(SimdLevel level, int element_bytes, std::int64_t k) {
    SearchCosts costs;
    const int bytes = vector_bytes(level);
    costs.lanes = bytes / element_bytes;
    // Two loads, a widening, a subtract and a multiply-add per vector of doubles, about two
    // operations a cycle.
    costs.refine_each = 3.0 * 8 / bytes;
    const double vectors = static_cast<double>((k + costs.lanes - 1) / costs.lanes);
    costs.full_row = full_per_vector * vectors;
    costs.full_single = std::max(chain * 0.75, costs.full_row);
    return costs;
  }

  /// Costs under which the filter never gives up for the full pass (forced, for tests).
  static SearchCosts unlimited(SimdLevel level, int element_bytes) {
    SearchCosts costs = of(level, element_bytes, 1);
    costs.full_single = std::numeric_limits<double>::infinity();
    costs.full_row = std::numeric_limits<double>::infinity();
    return costs;
  }

  /// Whether the filter can save time on one query at all: its cheapest outcome, one exact
  /// sum, must leave room for its fixed cost (quantising, the byte dot products, the bounds).
  bool single_can_pay() const { return full_single > 1.2 * chain; }

  /// The exact sums of n survivors of one query, summed on their own.
  double exact_single(std::int64_t n) const {
    return n <= 1 ? chain * static_cast<double>(n) : lane_group * groups(n);
  }
  /// One row's share of the exact sums of n survivors, its lanes shared with other rows.
  double exact_shared(std::int64_t n) const {
    return lane_group * static_cast<double>(n) / static_cast<double>(lanes);
  }

 private:
  double groups(std::int64_t n) const { return static_cast<double>((n + lanes - 1) / lanes); }
};

}  // namespace zelvic
