/// @brief RowMatrix<T>: a dense row-major matrix owning one contiguous heap block.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t

#include "support/matrix_storage.hpp"

namespace zelvic {

/// Rows are clusters, columns the embedding dimension; element (i, j) is at i * cols + j.
/// The block, its shape (`data`, `rows`, `cols`), the size limit and the copy and move
/// behaviour are MatrixStorageT's.
template <typename T>
struct RowMatrix : MatrixStorageT<T> {
  using MatrixStorageT<T>::MatrixStorageT;

  T* row(std::int64_t i) { return this->data.get() + i * this->cols; }
  const T* row(std::int64_t i) const { return this->data.get() + i * this->cols; }
  T& operator()(std::int64_t i, std::int64_t j) { return this->data[i * this->cols + j]; }
  const T& operator()(std::int64_t i, std::int64_t j) const {
    return this->data[i * this->cols + j];
  }

  /// Same shape and element-wise equal (so a NaN element never compares equal).
  friend bool operator==(const RowMatrix& a, const RowMatrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a.data[i] == b.data[i])) return false;
    }
    return true;
  }
};

}  // namespace zelvic
