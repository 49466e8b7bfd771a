/*
 * Quantises centres to one signed byte per component with a scale per centre, laid out in 64-byte
 * lines of 16 clusters by 4 components. Beside the codes it stores the per-centre terms a rigorous
 * distance bound needs, plus a row-major copy of the centres. AlignedBlock supplies each array
 * from a cache-line-aligned heap block. build resets the shape and the usable flag first and
 * returns early where the filter does not apply. It sets usable only after every array is filled,
 * so a throw from any allocation leaves it false.
 */
#include "routing/compact_centres.hpp"

#include <algorithm>  // std::max, std::min, std::fill_n
#include <cmath>      // std::abs, std::isfinite
#include <cstdlib>    // std::aligned_alloc, std::free
#include <cstring>    // std::memcpy
#include <new>        // std::bad_alloc

#include "routing/distance_bounds.hpp"

namespace zelvic {

template <typename V>
void AlignedBlock<V>::allocate(std::size_t n) {
  // The old block is released before the new one is requested, so a failed allocation leaves this
  // block empty.
  data_.reset();
  // aligned_alloc wants a multiple of the alignment; one spare line also lets kernels read a
  // whole vector at the end without leaving the block.
  const std::size_t bytes = (n * sizeof(V) / 64 + 2) * 64;
  if (n > (static_cast<std::size_t>(-1) - 128) / sizeof(V)) throw std::bad_alloc();
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<V*>(p));
}

template <typename V>
void AlignedBlock<V>::Free::operator()(V* p) const {
  // Memory from std::aligned_alloc is released with std::free.
  std::free(p);
}

template class AlignedBlock<std::uint8_t>;
template class AlignedBlock<double>;
template class AlignedBlock<float>;

namespace {

/// The code of v at scale 1 / inverse: round to nearest, clamped to the byte range.
inline int code_of(double v, double inverse) {
  const double scaled = v * inverse;
  // Rounds half away from zero, since the cast truncates toward zero: 76.5 becomes 77, and −76.5
  // becomes −77.
  const double rounded = scaled < 0 ? scaled - 0.5 : scaled + 0.5;
  return std::clamp(static_cast<int>(rounded), -127, 127);
}

}  // namespace

template <typename T>
void CompactCentresT<T>::build(const T* data, std::int64_t n_clusters, std::int64_t dim) {
  usable = false;
  k = n_clusters;
  d = dim;
  blocks = 0;
  quads = 0;
  if (k < 1 || d < 1 || d > max_filtered_dim) return;
  max_abs = 0;
  for (std::int64_t i = 0; i < k * d; ++i) {
    if (!std::isfinite(data[i])) return;  // no bound holds: every search takes the full pass
    max_abs = std::max(max_abs, std::abs(static_cast<double>(data[i])));
  }
  // Example: k = 20 and d = 10 give blocks = 2, and 3 raw quads padded to quads = 16, so 2 × 16 ×
  // 64 = 2048 code bytes.
  blocks = (k + code_block - 1) / code_block;
  const std::int64_t raw_quads = (d + code_quad - 1) / code_quad;
  quads = (raw_quads + code_quad_group - 1) / code_quad_group * code_quad_group;

  const auto padded_k = static_cast<std::size_t>(blocks * code_block);
  codes.allocate(static_cast<std::size_t>(blocks * quads * 64));
  scale.allocate(padded_k);
  code_norm.allocate(padded_k);
  residual.allocate(padded_k);
  rows.allocate(static_cast<std::size_t>(k * d));
  std::memcpy(rows.get(), data, static_cast<std::size_t>(k * d) * sizeof(T));
  // The stored byte 128 is code 0, which the header requires for padding clusters and components.
  std::fill_n(codes.get(), blocks * quads * 64, std::uint8_t{128});
  std::fill_n(scale.get(), padded_k, 0.0);
  std::fill_n(code_norm.get(), padded_k, 0.0);
  std::fill_n(residual.get(), padded_k, 0.0);

  for (std::int64_t j = 0; j < k; ++j) {
    const T* centre = data + j * d;
    double largest = 0;
    for (std::int64_t c = 0; c < d; ++c) {
      largest = std::max(largest, std::abs(static_cast<double>(centre[c])));
    }
    const double s = largest / 127;
    // An all-zero centre gets scale 0 and inverse 0, so every code is 0 and every residual term is
    // 0.
    const double inverse = largest > 0 ? 127 / largest : 0;
    std::int64_t code_sq = 0;
    double residual_sq = 0;
    const std::int64_t block = j / code_block;
    const std::int64_t lane = j % code_block;
    for (std::int64_t c = 0; c < d; ++c) {
      const double v = static_cast<double>(centre[c]);
      const int q = code_of(v, inverse);
      const double r = v - s * q;
      residual_sq += r * r;
      code_sq += q * q;
      // Example: with j = 17, c = 6 and quads = 16, block is 1, lane is 1 and quad is 1. That
      // gives (1 × 16 + 1) × 64 + 1 × 4 + 2 = 1094.
      const std::int64_t at =
          (block * quads + c / code_quad) * 64 + lane * code_quad + c % code_quad;
      codes[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(q + 128);
    }
    scale[static_cast<std::size_t>(j)] = s;
    code_norm[static_cast<std::size_t>(j)] = s * s * static_cast<double>(code_sq);
    residual[static_cast<std::size_t>(j)] =
        bounds::residual_bound(residual_sq, d, largest, bounds::unit, 0x1p-1074);
  }
  usable = true;
}

template struct CompactCentresT<float>;
template struct CompactCentresT<double>;

}  // namespace zelvic
