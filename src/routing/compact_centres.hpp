/// @brief CompactCentresT<T>: the centres as bytes, with what a rigorous distance bound needs.
///
/// Internal to the library: the nearest-centre pre-filter (routing/nearest_filter.hpp) reads it.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t, std::uint8_t
#include <memory>   // std::unique_ptr

#include "routing/filter_kernels.hpp"  // max_filtered_dim

namespace zelvic {

/// Clusters per block of codes: the 32-bit lanes of one 64-byte vector, one cluster each.
inline constexpr std::int64_t code_block = 16;
/// Components per quad: the four bytes of a lane that one byte multiply-add sums.
inline constexpr std::int64_t code_quad = 4;
/// Quads are padded to a multiple of this (64 codes), so kernels run without a tail.
inline constexpr std::int64_t code_quad_group = 16;

/// A heap block aligned to a cache line, so that every 64-byte vector of codes is one line.
template <typename V>
class AlignedBlock {
 public:
  /// n uninitialised elements; throws std::bad_alloc.
  void allocate(std::size_t n);
  V* get() const { return data_.get(); }
  V& operator[](std::size_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(V* p) const;
  };
  std::unique_ptr<V[], Free> data_;
};

/// Centre j quantised to one signed byte per component, c(j, i) ≈ scale_j × q(j, i) with
/// scale_j = max_i |c(j, i)| / 127, plus the terms that make the approximation rigorous:
/// the squared norm of the quantised centre and an upper bound of the residual's norm. Beside
/// them, a row-major copy of the centres, so that one centre's components are contiguous.
///
/// Codes are stored as q + 128 (unsigned bytes) in blocks of code_block clusters: for block b
/// and quad g the 64 bytes at (b × quads + g) × 64 hold, for lane l, the four codes of cluster
/// 16b + l at components 4g … 4g + 3. Padding clusters and components hold the code of 0.
template <typename T>
struct CompactCentresT {
  std::int64_t k = 0;
  std::int64_t d = 0;
  std::int64_t blocks = 0;  ///< ceil(k / code_block)
  std::int64_t quads = 0;   ///< ceil(d / code_quad), rounded up to code_quad_group
  AlignedBlock<std::uint8_t> codes;
  AlignedBlock<double> scale;      ///< scale_j
  AlignedBlock<double> code_norm;  ///< scale_j² × Σ q², rounded to double
  AlignedBlock<double> residual;   ///< ≥ ‖c_j − scale_j q_j‖, rounded up
  AlignedBlock<T> rows;            ///< k × d, row-major
  double max_abs = 0;              ///< largest |c(j, i)|
  /// True when built: every centre value finite, 2 ≤ k, 1 ≤ d ≤ max_filtered_dim.
  bool usable = false;

  /// Builds from k × d row-major centres; leaves `usable` false (and nothing allocated) when
  /// the filter does not apply. Throws std::bad_alloc, leaving it unusable.
  void build(const T* data, std::int64_t n_clusters, std::int64_t dim);
};

extern template struct CompactCentresT<float>;
extern template struct CompactCentresT<double>;

}  // namespace zelvic
