/*
 * Tests for RouterProfile and its RowMatrix cluster centers. They check the default field values,
 * and that float or double precision is read from the variant alternative the matrix holds. They
 * also check that copies are deep, that moves hand over the data block and leave an empty matrix
 * of the same element type, and that oversized shapes throw before the profile changes. Typed
 * tests run each case once with float and once with double elements.
 */
#include "profile/router_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "common/expect_throw.hpp"

namespace zelvic {
namespace {

template <typename T>
RowMatrix<T> matrix_2x3() {
  RowMatrix<T> matrix(2, 3);
  // Fills the six elements with 0.5, 1.5, up to 5.5, so every element is nonzero and differs from
  // the others, and equality checks can see any change.
  for (std::int64_t i = 0; i < 6; ++i) matrix.data[i] = static_cast<T>(i) + T(0.5);
  return matrix;
}

template <typename T>
RouterProfile profile_with() {
  RouterProfile profile;
  profile.cluster_centers = matrix_2x3<T>();
  profile.metadata.n_clusters = 2;
  profile.metadata.embedding_model = "mini";
  // Two error rates are given so that the copy test can write to index 1.
  profile.models.push_back({"openai/gpt", "openai", "gpt", {0.1f, 0.2f}, 1.5f, 6.0f});
  return profile;
}

TEST(RouterProfileRecords, DefaultsAreTheDocumentedOnes) {
  RouterProfile profile;
  EXPECT_TRUE(profile.is_float32());
  EXPECT_FALSE(profile.is_float64());
  const auto& centers = std::get<RowMatrix<float>>(profile.cluster_centers);
  EXPECT_EQ(centers.rows, 0);
  EXPECT_EQ(centers.cols, 0);
  EXPECT_EQ(centers.data, nullptr);
  EXPECT_TRUE(profile.models.empty());

  const ProfileMetadata& m = profile.metadata;
  EXPECT_EQ(m.n_clusters, 0);
  EXPECT_EQ(m.embedding_model, "");
  EXPECT_EQ(m.dtype, "float32");
  EXPECT_EQ(m.silhouette_score, 0.0f);
  EXPECT_FALSE(m.allow_trust_remote_code);
  EXPECT_EQ(m.clustering.max_iter, 300);
  EXPECT_EQ(m.clustering.random_state, 42);
  EXPECT_EQ(m.clustering.n_init, 10);
  EXPECT_EQ(m.clustering.algorithm, "lloyd");
  EXPECT_EQ(m.clustering.normalization_strategy, "l2");
  EXPECT_EQ(m.routing.lambda_min, 0.0f);
  EXPECT_EQ(m.routing.lambda_max, 2.0f);
  EXPECT_EQ(m.routing.default_cost_preference, 0.5f);
  EXPECT_EQ(m.routing.max_alternatives, 5);

  ModelFeatures model{};
  EXPECT_EQ(model.model_id, "");
  EXPECT_EQ(model.provider, "");
  EXPECT_EQ(model.model_name, "");
  EXPECT_TRUE(model.error_rates.empty());
  EXPECT_EQ(model.cost_per_1m_input_tokens, 0.0f);
  EXPECT_EQ(model.cost_per_1m_output_tokens, 0.0f);
}

// Each precision query follows the type of the held matrix, so a dtype string that disagrees with
// it has no effect.
TEST(RouterProfileRecords, PrecisionComesFromTheHeldMatrixNotTheDeclaredDtype) {
  RouterProfile declared64 = profile_with<float>();
  declared64.metadata.dtype = "float64";
  EXPECT_TRUE(declared64.is_float32());
  EXPECT_FALSE(declared64.is_float64());

  RouterProfile declared32 = profile_with<double>();
  declared32.metadata.dtype = "float32";
  EXPECT_FALSE(declared32.is_float32());
  EXPECT_TRUE(declared32.is_float64());
}

template <typename T>
class RouterProfileMatrix : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RouterProfileMatrix, ElementTypes);

TYPED_TEST(RouterProfileMatrix, CopiesAreIndependentDeepCopies) {
  using T = TypeParam;
  const RouterProfile source = profile_with<T>();

  RouterProfile constructed(source);
  RouterProfile assigned;  // holds the other alternative when T is double
  assigned = source;
  for (RouterProfile* copy : {&constructed, &assigned}) {
    ASSERT_EQ(*copy, source);
    auto& centers = std::get<RowMatrix<T>>(copy->cluster_centers);
    // Different data pointers show that the copy allocated its own block rather than sharing the
    // source's.
    EXPECT_NE(centers.data.get(), std::get<RowMatrix<T>>(source.cluster_centers).data.get());
    centers(1, 2) = T(-7);
    copy->models[0].provider[0] = 'X';
    copy->models[0].error_rates[1] = 0.9f;
    copy->metadata.clustering.algorithm = "elkan";
  }
  // After both copies have changed a center, a provider character, an error rate and the
  // algorithm, the source must still equal a freshly built profile.
  EXPECT_EQ(source, profile_with<T>());
}

TYPED_TEST(RouterProfileMatrix, MoveTransfersTheBlockAndLeavesAnEmptyMatrixOfTheSameKind) {
  using T = TypeParam;
  RouterProfile source = profile_with<T>();
  // The address is saved so the test can later show that the same block reached the final owner
  // through both moves.
  const T* block = std::get<RowMatrix<T>>(source.cluster_centers).data.get();

  RouterProfile constructed(std::move(source));
  RouterProfile assigned;
  assigned = std::move(constructed);

  // Each moved-from profile keeps the double alternative when T is double, rather than falling
  // back to the default float matrix.
  for (const RouterProfile* moved_from : {&source, &constructed}) {
    ASSERT_TRUE(std::holds_alternative<RowMatrix<T>>(moved_from->cluster_centers));
    const auto& empty = std::get<RowMatrix<T>>(moved_from->cluster_centers);
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cols, 0);
    EXPECT_EQ(empty.data, nullptr);
  }
  EXPECT_EQ(std::get<RowMatrix<T>>(assigned.cluster_centers).data.get(), block);
  EXPECT_EQ(assigned, profile_with<T>());
}

TYPED_TEST(RouterProfileMatrix, OversizeShapeThrowsBadAllocBeforeAnythingChanges) {
  using T = TypeParam;
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / sizeof(T);
  constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
  // Rows or cols above limit, a product just over limit, a product equal to 2^63, and int64 max
  // squared are all sizes that cannot be allocated.
  const std::pair<std::int64_t, std::int64_t> shapes[] = {
      {limit + 1, 1},
      {1, limit + 1},
      {limit / 2 + 1, 2},
      {std::int64_t{1} << 32, std::int64_t{1} << 31},  // the product overflows
      {int64_max, int64_max},
  };
  // limit is int64 max divided by the element size, and this pins it for 4-byte and 8-byte
  // elements.
  static_assert(sizeof(T) == 4 ? limit == 2305843009213693951 : limit == 1152921504606846975);

  RouterProfile profile = profile_with<T>();
  for (auto [rows, cols] : shapes) {
    SCOPED_TRACE(::testing::Message() << rows << " x " << cols);
    EXPECT_TRUE(testing::throws<std::bad_alloc>(
        [&] { profile.cluster_centers = RowMatrix<T>(rows, cols); }, std::bad_alloc().what()));
    // The profile still equals a fresh one, because RowMatrix throws while it is being built,
    // before the assignment runs.
    EXPECT_EQ(profile, profile_with<T>());
  }
}

TEST(RouterProfileRecords, ZeroElementMatrixAllocatesNothing) {
  // A zero in either dimension yields a null data pointer.
  EXPECT_EQ(RowMatrix<float>(0, 5).data, nullptr);
  EXPECT_EQ(RowMatrix<double>(4, 0).data, nullptr);
}

}  // namespace
}  // namespace zelvic
