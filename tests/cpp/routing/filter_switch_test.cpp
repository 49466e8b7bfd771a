// The pre-filter decides for itself where it runs: once per profile, from how evenly spread
// its centres are and what a search costs at its shape, and once per query, from how many
// centres survive its bounds. Whatever it decides, the answers stay the plain loop's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "reference_routing.hpp"
#include "routing/centre_spread.hpp"
#include "routing/cluster_backend.hpp"
#include "routing/nearest_filter.hpp"
#include "simd_levels_tested.hpp"

namespace zelvic {
namespace {

using testing::levels_to_test;
using testing::reference_nearest;
using testing::same_bits;

/// Independent standard normal values: centres almost equidistant from each other, and from
/// any query drawn the same way.
template <typename T>
RowMatrix<T> gaussian(std::int64_t rows, std::int64_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  RowMatrix<T> m(rows, d);
  for (std::int64_t i = 0; i < rows * d; ++i) m.data[i] = static_cast<T>(normal(rng));
  return m;
}

/// Centres in tight groups of four around Gaussian points, as k-means centres of real
/// embeddings sit unevenly; queries near one centre each.
template <typename T>
std::pair<RowMatrix<T>, RowMatrix<T>> grouped(std::int64_t k, std::int64_t d, std::int64_t n,
                                              std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  const RowMatrix<T> points = gaussian<T>(k / 4, d, seed + 1);
  RowMatrix<T> centres(k, d);
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t c = 0; c < d; ++c) {
      centres(j, c) = static_cast<T>(points(j / 4, c) + 0.3 * normal(rng));
    }
  }
  RowMatrix<T> queries(n, d);
  std::uniform_int_distribution<std::int64_t> pick(0, k - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t j = pick(rng);
    for (std::int64_t c = 0; c < d; ++c) {
      queries(i, c) = static_cast<T>(centres(j, c) + 0.05 * normal(rng));
    }
  }
  return {std::move(centres), std::move(queries)};
}

TEST(CentreSpread, TellsEquidistantCentresFromUnevenOnes) {
  EXPECT_GT(nearest_to_mean_ratio(gaussian<float>(64, 768, 1).data.get(), 64, 768),
            structured_ratio);
  EXPECT_GT(nearest_to_mean_ratio(gaussian<double>(1000, 384, 2).data.get(), 1000, 384),
            structured_ratio);
  const RowMatrix<float> uneven = grouped<float>(64, 384, 1, 3).first;
  EXPECT_LT(nearest_to_mean_ratio(uneven.data.get(), 64, 384), structured_ratio);
  // Equal centres are as uneven as centres get; one centre has no spread to measure.
  const std::vector<double> same(4 * 8, 0.25);
  EXPECT_EQ(nearest_to_mean_ratio(same.data(), 4, 8), 0.0);
  EXPECT_EQ(nearest_to_mean_ratio(same.data(), 1, 8), 0.0);
  // Distances beyond double's range tell nothing: counted as equidistant, not as NaN.
  std::vector<double> huge(3 * 2, 0.0);
  huge[0] = std::numeric_limits<double>::max();
  huge[2] = -std::numeric_limits<double>::max();
  huge[4] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(nearest_to_mean_ratio(huge.data(), 3, 2), 1.0);
}

/// Every query through the backend as routing builds it, alone and in one batch, against the
/// plain loop.
template <typename T>
void expect_plain_answers(const CpuClusterBackendT<T>& backend, const RowMatrix<T>& centres,
                          const RowMatrix<T>& queries) {
  const auto d = static_cast<int>(centres.cols);
  std::vector<std::pair<int, T>> batch(static_cast<std::size_t>(queries.rows));
  backend.assign_batch(queries.data.get(), queries.rows, d, batch.data());
  for (std::int64_t i = 0; i < queries.rows; ++i) {
    const T* x = queries.data.get() + i * d;
    const auto expected = reference_nearest(centres, x);
    const auto single = backend.assign(x, d);
    ASSERT_EQ(single.first, expected.first) << "query " << i;
    ASSERT_TRUE(same_bits(single.second, expected.second)) << "query " << i;
    ASSERT_EQ(batch[i].first, expected.first) << "query " << i;
    ASSERT_TRUE(same_bits(batch[i].second, expected.second)) << "query " << i;
  }
}

template <typename T>
class FilterSwitchTest : public ::testing::Test {};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FilterSwitchTest, ElementTypes);

TYPED_TEST(FilterSwitchTest, EquidistantCentresTakeThePlainSearch) {
  using T = TypeParam;
  // Gaussian centres and queries, the filter's worst case: at every level the backend as
  // routing builds it drops the filter, and answers as the plain loop does either way.
  for (const auto& [k, d] : {std::pair<int, int>{64, 768}, {256, 384}}) {
    const RowMatrix<T> centres = gaussian<T>(k, d, 10 + k);
    const RowMatrix<T> queries = gaussian<T>(300, d, 20 + k);
    for (SimdLevel level : levels_to_test()) {
      CpuClusterBackendT<T> automatic(level, Prefilter::automatic);
      automatic.load_centroids(centres.data.get(), k, d);
      EXPECT_EQ(automatic.prefilter(), nullptr) << "k=" << k << " level " << int(level);
      expect_plain_answers(automatic, centres, queries);
      CpuClusterBackendT<T> forced(level, Prefilter::always);
      forced.load_centroids(centres.data.get(), k, d);
      ASSERT_NE(forced.prefilter(), nullptr);
      EXPECT_TRUE(forced.prefilter()->pays_single());
      expect_plain_answers(forced, centres, queries);
    }
  }
}

TYPED_TEST(FilterSwitchTest, UnevenCentresKeepTheFilter) {
  using T = TypeParam;
  // Centres in groups: the filter stays, decides the queries near a centre, and gives way to
  // the full pass on Gaussian queries far from all of them, with the same answers.
  const std::int64_t k = 128;
  const std::int64_t d = 384;
  const auto [centres, near] = grouped<T>(k, d, 300, 30);
  const RowMatrix<T> far = gaussian<T>(300, d, 31);
  for (SimdLevel level : levels_to_test()) {
    CpuClusterBackendT<T> backend(level, Prefilter::automatic);
    backend.load_centroids(centres.data.get(), k, d);
    ASSERT_NE(backend.prefilter(), nullptr) << "level " << int(level);
    EXPECT_TRUE(backend.prefilter()->pays_single());
    EXPECT_TRUE(backend.prefilter()->pays_batch());
    int decided = 0;
    for (std::int64_t i = 0; i < near.rows; ++i) {
      std::int64_t index = 0;
      T squared = 0;
      decided += backend.prefilter()->nearest(near.data.get() + i * d, &index, &squared);
    }
    EXPECT_GT(decided, near.rows * 9 / 10);
    expect_plain_answers(backend, centres, near);
    expect_plain_answers(backend, centres, far);
  }
}

TYPED_TEST(FilterSwitchTest, GivesUpWhereFinishingCostsMoreThanTheFullPass) {
  using T = TypeParam;
  // Centres on the axes, ± 1, and a query at the origin: every centre at the same distance,
  // none ruled out. Weighing its costs, the filter leaves the query to the full pass; forced,
  // it sums every centre exactly and finds the plain loop's answer (the first centre).
  const std::int64_t d = 32;
  const std::int64_t k = 2 * d;
  RowMatrix<T> centres(k, d);
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t c = 0; c < d; ++c) centres(j, c) = T(0);
    centres(j, j / 2) = j % 2 == 0 ? T(1) : T(-1);
  }
  const std::vector<T> origin(d, T(0));
  for (SimdLevel level : levels_to_test()) {
    SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(level));
    for (const bool weigh : {true, false}) {
      NearestFilterT<T> filter(level, weigh);
      filter.load(centres.data.get(), k, d);
      FilterTrace trace;
      std::int64_t index = -1;
      T squared = 0;
      const bool decided = filter.nearest(origin.data(), &index, &squared, &trace);
      EXPECT_EQ(trace.screened, k);
      EXPECT_EQ(decided, !weigh);
      if (decided) {
        EXPECT_EQ(index, 0);
        EXPECT_EQ(squared, T(1));
      }
    }
  }
}

TYPED_TEST(FilterSwitchTest, BatchesMixingRowsItCannotPruneAnswerAsThePlainLoop) {
  using T = TypeParam;
  // Long runs of far rows make the filter sit chunks out; near rows after them bring it back.
  // Every row, in every chunk, must still get the plain loop's answer.
  const std::int64_t k = 128;
  const std::int64_t d = 64;
  const auto [centres, near] = grouped<T>(k, d, 600, 40);
  const RowMatrix<T> far = gaussian<T>(1500, d, 41);
  RowMatrix<T> rows(near.rows + far.rows + near.rows, d);
  std::copy(far.data.get(), far.data.get() + far.rows * d, rows.data.get());
  std::copy(near.data.get(), near.data.get() + near.rows * d, rows.data.get() + far.rows * d);
  std::copy(near.data.get(), near.data.get() + near.rows * d,
            rows.data.get() + (far.rows + near.rows) * d);
  for (SimdLevel level : levels_to_test()) {
    CpuClusterBackendT<T> backend(level, Prefilter::automatic);
    backend.load_centroids(centres.data.get(), k, d);
    ASSERT_NE(backend.prefilter(), nullptr);
    expect_plain_answers(backend, centres, rows);
  }
}

}  // namespace
}  // namespace zelvic
