/// @brief RowMatrix<T>: a dense row-major matrix owning one contiguous heap block.
#pragma once

#include <cstdint>    // std::int64_t
#include <cstring>    // std::memcpy
#include <limits>     // std::numeric_limits
#include <memory>     // std::unique_ptr, std::make_unique_for_overwrite
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::invalid_argument

namespace zelvic {

/// Rows are clusters, columns the embedding dimension; element (i, j) is at i * cols + j.
template <typename T>
struct RowMatrix {
  std::unique_ptr<T[]> data;  ///< null when the matrix holds no element
  std::int64_t rows = 0;
  std::int64_t cols = 0;

  /// Largest element count whose byte size fits a signed 64-bit integer.
  static constexpr std::int64_t max_elements =
      std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(sizeof(T));

  RowMatrix() = default;

  /// Allocates rows × cols uninitialised elements. Throws std::bad_alloc before writing
  /// anything when the count exceeds max_elements or the block cannot be allocated.
  RowMatrix(std::int64_t n_rows, std::int64_t n_cols) {
    std::int64_t count = element_count_for(n_rows, n_cols);
    if (count > 0) data = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(count));
    rows = n_rows;
    cols = n_cols;
  }

  RowMatrix(const RowMatrix& other) : RowMatrix(other.rows, other.cols) {
    if (data) std::memcpy(data.get(), other.data.get(), size() * sizeof(T));
  }
  RowMatrix& operator=(const RowMatrix& other) {
    if (this != &other) *this = RowMatrix(other);
    return *this;
  }
  RowMatrix(RowMatrix&& other) noexcept
      : data(std::move(other.data)), rows(other.rows), cols(other.cols) {
    other.rows = 0;
    other.cols = 0;
  }
  RowMatrix& operator=(RowMatrix&& other) noexcept {
    if (this != &other) {
      data = std::move(other.data);
      rows = other.rows;
      cols = other.cols;
      other.rows = 0;
      other.cols = 0;
    }
    return *this;
  }

  std::size_t size() const { return static_cast<std::size_t>(rows * cols); }
  T* row(std::int64_t i) { return data.get() + i * cols; }
  const T* row(std::int64_t i) const { return data.get() + i * cols; }
  T& operator()(std::int64_t i, std::int64_t j) { return data[i * cols + j]; }
  const T& operator()(std::int64_t i, std::int64_t j) const { return data[i * cols + j]; }

  /// Same shape and element-wise equal (so a NaN element never compares equal).
  friend bool operator==(const RowMatrix& a, const RowMatrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a.data[i] == b.data[i])) return false;
    }
    return true;
  }

  /// rows × cols, checked against max_elements; throws std::bad_alloc beyond it.
  static std::int64_t element_count_for(std::int64_t n_rows, std::int64_t n_cols) {
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("matrix shape must not be negative");
    std::int64_t count = 0;
    if (__builtin_mul_overflow(n_rows, n_cols, &count) || count > max_elements) {
      throw std::bad_alloc();
    }
    return count;
  }
};

}  // namespace zelvic
