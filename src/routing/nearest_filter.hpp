/// @brief NearestFilterT<T>: the exact nearest centre, with few distances computed exactly.
///
/// Internal to the library: CpuClusterBackendT runs it before its full pass.
#pragma once

#include <cstdint>  // std::int32_t, std::int64_t

#include "routing/compact_centres.hpp"
#include "routing/filter_kernels.hpp"
#include "routing/search_costs.hpp"
#include "routing/simd_level.hpp"

namespace zelvic {

/// How far one search got, for tests and benchmarks.
struct FilterTrace {
  std::int64_t screened = 0;  ///< clusters left by the byte bounds (0 when they did not run)
  std::int64_t refined = 0;   ///< clusters summed exactly (after the double bounds, if they ran)
  bool decided = false;       ///< false: the filter gave up and the full pass must run
};

/// Finds the nearest centre exactly as the plain loop does (index and squared distance, equal
/// distances to the lowest index) while summing only a few distances in full:
///  1. bytes: the query is quantised like the centres (CompactCentresT); from the exact dot
///     products of the codes, each centre's distance gets a lower and an upper bound that
///     provably contain the plain loop's sum in T (the quantisation residuals by the triangle
///     inequality, the loop's own rounding by the standard error bound of a sum of
///     non-negative terms, the bounds' own rounding by outward margins). A centre whose lower
///     bound exceeds the smallest upper bound cannot be nearest.
///  2. doubles: where it costs less than summing them all exactly (SearchCosts), the
///     remaining centres' distances summed in double bound them far more tightly, and drop
///     more.
///  3. exact: the survivors are summed exactly as the plain loop sums, side by side
///     (FilterKernels::exact_sums), and compared in index order with the loop's strict
///     less-than.
/// It gives up, leaving the full pass to the caller, when a bound cannot be trusted (a NaN or
/// infinity in the query or the centres, magnitudes whose squares could overflow), when the
/// embedding is longer than max_filtered_dim, and when finishing the search would cost more
/// than the full pass (centres almost equidistant from the query): this decision is per
/// query, from the survivors' count, so the filter never costs much more than the full pass
/// even where it cannot prune.
template <typename T>
class NearestFilterT {
 public:
  /// Uses the kernels of `level`, which the CPU must support. `weigh_costs`: give up for the
  /// full pass whenever finishing the search would cost more than it (SearchCosts); without
  /// it the filter decides whenever its bounds allow (tests force every path this way).
  explicit NearestFilterT(SimdLevel level, bool weigh_costs = true);

  /// Builds the compact copy of k × d row-major centres. Throws std::bad_alloc.
  void load(const T* data, std::int64_t k, std::int64_t d);

  /// The nearest centre of the d (as loaded) values at x: true with *index and *squared set,
  /// or false when the full pass must decide. Allocates nothing.
  bool nearest(const T* x, std::int64_t* index, T* squared, FilterTrace* trace = nullptr) const;

  /// Whether nearest() and nearest_rows() are worth running for these centres, decided once
  /// by load(). Both need centres spread unevenly enough for the bounds to prune
  /// (nearest_to_mean_ratio below structured_ratio): nearly equidistant centres, such as
  /// independent random directions, are the filter's worst case, where embeddings that
  /// are not near one of them (which such a profile cannot rule out) cost the filter more
  /// than the full pass. nearest() also needs its cheapest outcome, one exact sum, to cost
  /// less than the full pass (SearchCosts). Always true when the filter does not weigh its
  /// costs.
  bool pays_single() const { return pays_single_; }
  bool pays_batch() const { return pays_batch_; }

  /// nearest() for n consecutive rows; decided[i] tells whether row i was found. The byte dot
  /// products run as a register-blocked matrix product, several rows per load of codes.
  /// Allocates its scratch once per call; without memory it decides nothing.
  void nearest_rows(const T* rows, std::int64_t n, std::int32_t* index, T* squared,
                    bool* decided) const;

  /// The two ranges the filter derives for the plain loop's sum between centre j and x: from
  /// the byte codes and from the sum in double. False when no bound applies to x (then the
  /// ranges are not set). For tests and benchmarks.
  bool ranges_of(const T* x, std::int64_t j, double* byte_low, double* byte_high,
                 double* refined_low, double* refined_high) const;

  const CompactCentresT<T>& centres() const { return centres_; }
  const kernels::FilterKernels<T>& kernels() const { return kernels_; }

 private:
  SimdLevel level_;
  bool weigh_costs_;
  CompactCentresT<T> centres_;
  kernels::FilterKernels<T> kernels_;
  SearchCosts costs_;  ///< of the centres loaded last
  bool pays_single_ = false;
  bool pays_batch_ = false;
};

extern template class NearestFilterT<float>;
extern template class NearestFilterT<double>;

}  // namespace zelvic
