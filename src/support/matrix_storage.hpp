/// @brief MatrixStorageT<T>: the owned heap block and shape behind every dense matrix.
#pragma once

#include <cstddef>    // std::size_t
#include <cstdint>    // std::int64_t
#include <cstring>    // std::memcpy
#include <limits>     // std::numeric_limits
#include <memory>     // std::unique_ptr, std::make_unique_for_overwrite
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::invalid_argument
#include <utility>    // std::move

namespace zelvic {

/// rows × cols elements of T in one plain heap block. It fixes no element order: the matrices
/// built on it (RowMatrix, ColMatrix) add their own indexing. Copying allocates a block of the
/// same shape and copies every element; moving hands the block over and leaves the source
/// 0 × 0 with a null `data`.
template <typename T>
struct MatrixStorageT {
  std::unique_ptr<T[]> data;  ///< null when there is no element
  std::int64_t rows = 0;
  std::int64_t cols = 0;

  /// Largest element count whose byte size fits a signed 64-bit integer.
  static constexpr std::int64_t max_elements =
      std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(sizeof(T));

  MatrixStorageT() = default;

  /// Allocates n_rows × n_cols uninitialised elements, none when either is 0. Throws
  /// std::bad_alloc before anything is allocated when the count exceeds max_elements, and
  /// when the block cannot be allocated.
  MatrixStorageT(std::int64_t n_rows, std::int64_t n_cols)
      : data(allocate(element_count(n_rows, n_cols))), rows(n_rows), cols(n_cols) {}

  MatrixStorageT(const MatrixStorageT& other) : MatrixStorageT(other.rows, other.cols) {
    if (data) std::memcpy(data.get(), other.data.get(), size() * sizeof(T));
  }
  MatrixStorageT& operator=(const MatrixStorageT& other) {
    if (this != &other) *this = MatrixStorageT(other);
    return *this;
  }
  MatrixStorageT(MatrixStorageT&& other) noexcept
      : data(std::move(other.data)), rows(other.rows), cols(other.cols) {
    other.rows = 0;
    other.cols = 0;
  }
  MatrixStorageT& operator=(MatrixStorageT&& other) noexcept {
    if (this != &other) {
      data = std::move(other.data);
      rows = other.rows;
      cols = other.cols;
      other.rows = 0;
      other.cols = 0;
    }
    return *this;
  }

  /// The number of elements, rows × cols.
  std::size_t size() const { return static_cast<std::size_t>(rows * cols); }

  /// rows × cols, checked: a negative dimension is std::invalid_argument, a count beyond
  /// max_elements (the product overflowing included) std::bad_alloc.
  static std::int64_t element_count(std::int64_t n_rows, std::int64_t n_cols) {
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("matrix shape must not be negative");
    std::int64_t count = 0;
    if (__builtin_mul_overflow(n_rows, n_cols, &count) || count > max_elements) {
      throw std::bad_alloc();
    }
    return count;
  }

 private:
  static std::unique_ptr<T[]> allocate(std::int64_t count) {
    if (count == 0) return nullptr;
    return std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(count));
  }
};

}  // namespace zelvic
