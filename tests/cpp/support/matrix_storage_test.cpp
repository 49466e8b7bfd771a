// The block behind both dense matrices: its size limit, empty shapes, copies and moves, and the
// column-major matrix's in-place reshape. RowMatrix and ColMatrix must behave alike here.

#include "support/matrix_storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/expect_throw.hpp"
#include "profile/row_matrix.hpp"
#include "routing/col_matrix.hpp"

namespace zelvic {
namespace {

// Empty typed fixture: every TYPED_TEST below runs once for each of the four matrix types in
// Matrices.
template <typename M>
class DenseMatrix : public ::testing::Test {};
using Matrices =
    ::testing::Types<RowMatrix<float>, RowMatrix<double>, ColMatrix<float>, ColMatrix<double>>;
TYPED_TEST_SUITE(DenseMatrix, Matrices);

/// A 2 × 3 matrix whose elements are 0.5, 1.5, ... in storage order.
template <typename M>
using ElementOf = std::remove_pointer_t<decltype(M().data.get())>;

// Elements follow storage order, not (row, column): data[3] is 3.5, which is element (1,0) in a
// RowMatrix but (1,1) in a ColMatrix.
template <typename M>
M filled() {
  M matrix(2, 3);
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    // The values 0.5 to 5.5 are exact in float and double, so the tests can compare them with ==.
    matrix.data[i] = static_cast<ElementOf<M>>(i) + ElementOf<M>(0.5);
  }
  return matrix;
}

TYPED_TEST(DenseMatrix, RefusesShapesBeyondTheByteLimitBeforeAllocating) {
  using M = TypeParam;
  // The limit keeps rows × cols × element size within int64: it is 2305843009213693951 for float
  // and 1152921504606846975 for double.
  constexpr std::int64_t limit =
      std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(sizeof(ElementOf<M>));
  static_assert(M::max_elements == limit);
  // Both limits are odd, so (limit / 2 + 1) × 2 is exactly limit + 1. The case 2^32 × 2^31 gives
  // 2^63, which wraps in int64, so the check cannot simply multiply the sides first.
  const std::pair<std::int64_t, std::int64_t> too_large[] = {
      {limit + 1, 1},
      {1, limit + 1},
      {limit / 2 + 1, 2},
      {std::int64_t{1} << 32, std::int64_t{1} << 31},  // the product overflows
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (auto [rows, cols] : too_large) {
    EXPECT_TRUE(
        testing::throws<std::bad_alloc>([&] { (void)M(rows, cols); }, std::bad_alloc().what()))
        << rows << " x " << cols;
  }
  // Each side is checked for sign on its own: -1 × 0 has product 0 but must still be rejected.
  for (auto [rows, cols] : {std::pair<std::int64_t, std::int64_t>{-1, 0}, {2, -3}}) {
    EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { (void)M(rows, cols); },
                                                       "matrix shape must not be negative"))
        << rows << " x " << cols;
  }
}

TYPED_TEST(DenseMatrix, EmptyShapesAllocateNothing) {
  using M = TypeParam;
  const M none;
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.cols, 0);
  // Rows are kept even though nothing is allocated, so the shape is stored apart from the block.
  const M no_columns(4, 0);
  EXPECT_EQ(no_columns.data, nullptr);
  EXPECT_EQ(no_columns.rows, 4);
  EXPECT_EQ(M(0, 5).data, nullptr);
  // An element count far beyond memory is fine as long as one side is zero.
  EXPECT_EQ(M(0, std::numeric_limits<std::int64_t>::max()).data, nullptr);
}

TYPED_TEST(DenseMatrix, CopiesAreDeepAndMovesLeaveAnEmptyMatrix) {
  using M = TypeParam;
  const M source = filled<M>();
  M copy(source);
  M assigned;
  assigned = source;
  // Each target gets a different data[5], and the check below shows the source still has 5.5, so
  // no block is shared.
  for (M* target : {&copy, &assigned}) {
    ASSERT_NE(target->data.get(), source.data.get());
    EXPECT_EQ(target->rows, 2);
    EXPECT_EQ(target->cols, 3);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(target->data[i], source.data[i]);
    target->data[5] = -1;
  }
  EXPECT_EQ(source.data[5], 5.5);

  // The pointer is saved before the moves so we can confirm the block passes through both of them
  // without being reallocated.
  const auto* block = copy.data.get();
  M moved(std::move(copy));
  M move_assigned;
  move_assigned = std::move(moved);
  EXPECT_EQ(move_assigned.data.get(), block);
  for (const M* empty : {&copy, &moved}) {
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(empty->rows, 0);
    EXPECT_EQ(empty->cols, 0);
  }
}

// The same (i, j) writes go to different offsets. Row-major uses i × cols + j, column-major uses i
// + j × rows, so the value 10 at (1, 0) lands at offset 3 in one and offset 1 in the other.
TEST(DenseMatrixLayout, RowMajorAndColumnMajorIndexTheSameBlockDifferently) {
  RowMatrix<float> rows(2, 3);
  ColMatrix<float> cols(2, 3);
  for (std::int64_t i = 0; i < 2; ++i) {
    for (std::int64_t j = 0; j < 3; ++j) {
      rows(i, j) = static_cast<float>(10 * i + j);
      cols(i, j) = static_cast<float>(10 * i + j);
    }
  }
  const float row_major[] = {0, 1, 2, 10, 11, 12};
  const float column_major[] = {0, 10, 1, 11, 2, 12};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(rows.data[k], row_major[k]) << k;
    EXPECT_EQ(cols.data[k], column_major[k]) << k;
  }
  // Row 1 starts one row length (cols = 3) into the block.
  EXPECT_EQ(rows.row(1), rows.data.get() + 3);
}

TEST(ColMatrixResize, KeepsTheBlockForTheSameCountAndReleasesItOnFailure) {
  ColMatrix<double> matrix = filled<ColMatrix<double>>();
  const double* block = matrix.data.get();
  // 2 × 3 to 3 × 2 keeps the count at 6, so the same block is kept with its contents.
  matrix.resize(3, 2);
  EXPECT_EQ(matrix.data.get(), block);
  EXPECT_EQ(matrix.rows, 3);
  EXPECT_EQ(matrix.cols, 2);
  EXPECT_EQ(matrix.data[5], 5.5);

  matrix.resize(4, 4);
  ASSERT_NE(matrix.data, nullptr);
  EXPECT_EQ(matrix.size(), 16u);

  // huge × huge, about 4.6e18, still fits in int64. Multiplying by huge again overflows, and after
  // the throw the matrix is left empty, not holding the old 4 × 4 block.
  const std::int64_t huge = std::numeric_limits<std::int32_t>::max();
  EXPECT_TRUE(testing::throws<std::bad_alloc>([&] { matrix.resize(huge * huge, huge); },
                                              std::bad_alloc().what()));
  EXPECT_EQ(matrix.data, nullptr);
  EXPECT_EQ(matrix.rows, 0);
  EXPECT_EQ(matrix.cols, 0);

  matrix.resize(2, 2);
  // A negative shape never keeps the block, even when its product matches.
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { matrix.resize(-2, -2); },
                                                     "matrix shape must not be negative"));
  // A failed resize leaves the matrix empty, the same way a bad_alloc does.
  EXPECT_EQ(matrix.data, nullptr);
  EXPECT_EQ(matrix.rows, 0);

  // As with the constructor, a zero side gives no block but keeps the other side.
  matrix.resize(0, 7);
  EXPECT_EQ(matrix.data, nullptr);
  EXPECT_EQ(matrix.cols, 7);
}

}  // namespace
}  // namespace zelvic
