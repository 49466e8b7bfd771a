/// @brief The pre-filter's kernels of each instruction set (internal: the backend picks one).
#pragma once

#include <cstdint>  // std::int8_t, std::int32_t, std::int64_t, std::uint8_t

namespace zelvic {

/// Components the pre-filter handles; longer embeddings take the full exact pass (the
/// filter's per-call scratch lives on the stack).
inline constexpr std::int64_t max_filtered_dim = 4096;

}  // namespace zelvic

namespace zelvic::kernels {

/// What quantising a query reports: its codes p_i = x_i × (127 / max_abs) rounded to an
/// integer, the scale max_abs / 127 (both rounded in T), and the sums the bounds need. The
/// product is within 383 u of x_i / scale (u the unit roundoff of T, |x_i / scale| ≤ 127 (1 + u))
/// and its rounding, even done as a truncation of the product ± 0.5 in T, within 0.5 + 128 u
/// more, so the residual x − scale × p has a norm of at most √d × scale × (0.5 + 1024 u).
struct QueryCodeStats {
  double scale = 0;
  double max_abs = 0;
  std::int64_t code_sq = 0;   ///< Σ p_i²
  std::int64_t code_sum = 0;  ///< Σ p_i
  bool finite = true;         ///< false when a component is NaN or infinite (nothing else set)
};

/// What the byte bounds need to know of the query: ‖x̂‖² (x̂ = scale × p), the scale,
/// 128 × Σ p (centre codes are stored offset by 128) and the query's residual bound.
struct ScreenQuery {
  double norm = 0;
  double scale = 0;
  std::int32_t offset = 0;
  double radius = 0;
};

/// The kernels of one instruction set for one element type. Codes are laid out as in
/// CompactCentresT (routing/compact_centres.hpp); a query's codes are quads × 4 signed bytes.
template <typename T>
struct FilterKernels {
  /// Codes of the d values at x into `codes` (zero beyond d), and their statistics.
  void (*quantise)(const T* x, std::int64_t d, std::int64_t quads, std::int8_t* codes,
                   QueryCodeStats* stats) = nullptr;
  /// raw[16b + l] = Σ_i (q(16b + l, i) + 128) × p_i for the `blocks` blocks at `codes`.
  void (*code_dots)(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                    const std::int8_t* query, std::int32_t* raw) = nullptr;
  /// The same for n queries (query r's codes at queries + r × quads × 4), into
  /// raw[r × blocks × 16 + 16b + l]. Each block of codes loaded serves several queries.
  void (*code_dots_rows)(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                         const std::int8_t* queries, std::int64_t n, std::int32_t* raw) = nullptr;
  /// For `count` clusters, from their code dot products `raw` and their entries norm and scale
  /// in CompactCentresT: squared_low[j] ≤ ‖ĉ_j − x̂‖² ≤ squared_high[j] (ĉ_j = scale_j × q_j,
  /// x̂ = the query's scale × p). Returns the cluster with the smallest squared_high.
  /// Arrays are read and written in whole blocks of 16 (the compact copy pads them).
  std::int64_t (*approx_clusters)(const std::int32_t* raw, std::int64_t count, const double* norm,
                                  const double* scale, const ScreenQuery& query,
                                  double* squared_low, double* squared_high) = nullptr;
  /// The clusters j < count that may lie within `reach` of the query: all but those with
  /// √squared_low[j] − residual[j] − radius > reach (the triangle inequality), in order, into
  /// out; returns how many.
  std::int64_t (*select_clusters)(const double* squared_low, const double* residual,
                                  std::int64_t count, double radius, double reach,
                                  std::int32_t* out) = nullptr;
  /// Σ (centre_i − x_i)² in double, in any order (its error is bounded by the caller).
  double (*refine)(const T* centre, const T* x, std::int64_t d) = nullptr;
  /// Σ (centre_i − x_i)² exactly as the plain loop computes it in T: each difference, square
  /// and running sum rounded to T, in component order. Values must be finite and the sum must
  /// not overflow.
  T (*exact_sum)(const T* centre, const T* x, std::int64_t d) = nullptr;
  /// exact_sum for n pairs at once, out[i] for centres[i] and queries[i]: each pair's sum
  /// runs in its own vector lane, so that many rows of a batch share each addition.
  void (*exact_sums)(const T* const* centres, const T* const* queries, std::int64_t n,
                     std::int64_t d, T* out) = nullptr;
};

// One definition per instruction set, each in its own translation unit compiled for it
// (routing/filter_<isa>.cpp). Like nearest_kernels.hpp, this header includes nothing that
// defines functions.
#define ZELVIC_DECLARE_FILTER_KERNELS(isa)           \
  FilterKernels<float> filter_kernels_float_##isa(); \
  FilterKernels<double> filter_kernels_double_##isa();

ZELVIC_DECLARE_FILTER_KERNELS(baseline)
#if defined(ZELVIC_X86_KERNELS)
ZELVIC_DECLARE_FILTER_KERNELS(avx2)
ZELVIC_DECLARE_FILTER_KERNELS(avx512)
ZELVIC_DECLARE_FILTER_KERNELS(avx512vnni)
#endif

#undef ZELVIC_DECLARE_FILTER_KERNELS

}  // namespace zelvic::kernels
