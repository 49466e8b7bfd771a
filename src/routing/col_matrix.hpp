/// @brief ColMatrix<T>: a dense column-major matrix owning one heap block, reshaped in place.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t
#include <limits>   // std::numeric_limits
#include <memory>   // std::unique_ptr, std::make_unique_for_overwrite
#include <new>      // std::bad_alloc

namespace zelvic {

/// Element (i, j) is at i + j * rows, so one column (for the centres: one embedding component
/// of every cluster) is contiguous and a block of clusters can be processed side by side.
template <typename T>
struct ColMatrix {
  std::unique_ptr<T[]> data;  ///< null when the matrix holds no element
  std::int64_t rows = 0;
  std::int64_t cols = 0;

  /// Largest element count whose byte size fits a signed 64-bit integer.
  static constexpr std::int64_t max_elements =
      std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(sizeof(T));

  std::int64_t size() const { return rows * cols; }
  T& operator()(std::int64_t i, std::int64_t j) { return data[i + j * rows]; }
  const T& operator()(std::int64_t i, std::int64_t j) const { return data[i + j * rows]; }

  /// Gives the matrix the shape n_rows × n_cols (both non-negative). The block is kept, with
  /// its contents, when the element count does not change; otherwise it is released first and
  /// a new uninitialised one allocated. An oversize count or a failed allocation throws
  /// std::bad_alloc and leaves the matrix 0 × 0 with no block.
  void resize(std::int64_t n_rows, std::int64_t n_cols) {
    if (n_rows == rows && n_cols == cols) return;
    std::int64_t count = 0;
    const bool overflow = __builtin_mul_overflow(n_rows, n_cols, &count);
    if (overflow || count != size()) {
      data.reset();
      rows = 0;
      cols = 0;
      if (overflow || count > max_elements) throw std::bad_alloc();
      if (count > 0) data = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(count));
    }
    rows = n_rows;
    cols = n_cols;
  }
};

}  // namespace zelvic
