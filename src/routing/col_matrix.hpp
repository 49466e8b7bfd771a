/// @brief ColMatrix<T>: a dense column-major matrix owning one heap block, reshaped in place.
#pragma once

#include <cstdint>  // std::int64_t

#include "support/matrix_storage.hpp"

namespace zelvic {

/// Element (i, j) is at i + j * rows, so one column (for the centres: one embedding component
/// of every cluster) is contiguous and a block of clusters can be processed side by side.
/// The block, its shape and the size limit are MatrixStorageT's.
template <typename T>
struct ColMatrix : MatrixStorageT<T> {
  using MatrixStorageT<T>::MatrixStorageT;

  T& operator()(std::int64_t i, std::int64_t j) { return this->data[i + j * this->rows]; }
  const T& operator()(std::int64_t i, std::int64_t j) const {
    return this->data[i + j * this->rows];
  }

  /// Gives the matrix the shape n_rows × n_cols. The block is kept, with its contents, when
  /// the element count does not change; otherwise it is released first (never two blocks at
  /// once) and a new uninitialised one allocated. A shape MatrixStorageT refuses, or a failed
  /// allocation, throws and leaves the matrix 0 × 0 with no block.
  void resize(std::int64_t n_rows, std::int64_t n_cols) {
    if (n_rows == this->rows && n_cols == this->cols) return;
    std::int64_t count = 0;
    if (n_rows >= 0 && n_cols >= 0 && !__builtin_mul_overflow(n_rows, n_cols, &count) &&
        count == this->rows * this->cols) {
      this->rows = n_rows;
      this->cols = n_cols;
      return;
    }
    MatrixStorageT<T>& storage = *this;
    storage = MatrixStorageT<T>();
    storage = MatrixStorageT<T>(n_rows, n_cols);
  }
};

}  // namespace zelvic
