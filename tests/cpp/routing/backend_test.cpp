/*
 * Tests the CPU cluster backend for both float and double. The cases cover the factory,
 * nearest-centre assignment with its Euclidean distance, empty, mismatched and oversize loads, and
 * reuse of the centre block. They also check bit-for-bit agreement with reference_nearest for
 * every tested SIMD level, with the pre-filter off and on, one row at a time and in batches. The
 * fixture makes a backend through create_cluster_backend and downcasts it to CpuClusterBackendT to
 * inspect its column-major centroids block. Centres must be loaded with load_centroids before
 * assign or assign_batch can return a cluster; otherwise assign returns (-1, 0).
 */
#include "routing/cluster_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <type_traits>
#include <vector>

#include "common/expect_throw.hpp"
#include "reference_routing.hpp"
#include "routing/nearest_filter.hpp"
#include "simd_levels_tested.hpp"

namespace zelvic {
namespace {

using testing::levels_to_test;
using testing::reference_nearest;
using testing::same_bits;

/// Whether two pre-filters run the same kernels: every level has kernels of its own.
template <typename T>
bool same_kernels(const kernels::FilterKernels<T>& a, const kernels::FilterKernels<T>& b) {
  // Compares the function pointers of all eight kernel slots, so true means the very same
  // routines, not merely routines that give equal results.
  return a.quantise == b.quantise && a.code_dots == b.code_dots &&
         a.code_dots_rows == b.code_dots_rows && a.approx_clusters == b.approx_clusters &&
         a.select_clusters == b.select_clusters && a.refine == b.refine &&
         a.exact_sum == b.exact_sum && a.exact_sums == b.exact_sums;
}

template <typename T>
class ClusterBackendTest : public ::testing::Test {
 protected:
  /// A CPU backend loaded with k × d row-major centres.
  static std::unique_ptr<IClusterBackendT<T>> loaded(const std::vector<T>& centres, int k, int d) {
    auto backend = create_cluster_backend<T>(ClusterBackendType::cpu);
    backend->load_centroids(centres.data(), k, d);
    return backend;
  }
  // A dynamic_cast to a reference throws std::bad_cast when the backend is not the CPU type, so a
  // wrong type fails the test right here.
  static CpuClusterBackendT<T>& cpu(IClusterBackendT<T>& backend) {
    return dynamic_cast<CpuClusterBackendT<T>&>(backend);
  }
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ClusterBackendTest, ElementTypes);

TYPED_TEST(ClusterBackendTest, FactoryBuildsAnEmptyCpuBackendForEveryKind) {
  using T = TypeParam;
  // With no CUDA available, every kind, cuda included, must yield a CPU backend.
  EXPECT_FALSE(cuda_available());
  for (auto kind :
       {ClusterBackendType::auto_select, ClusterBackendType::cuda, ClusterBackendType::cpu}) {
    auto backend = create_cluster_backend<T>(kind);
    ASSERT_NE(dynamic_cast<CpuClusterBackendT<T>*>(backend.get()), nullptr);
    EXPECT_FALSE(backend->is_gpu_accelerated());
    EXPECT_EQ(backend->get_n_clusters(), 0);
    EXPECT_EQ(backend->get_dim(), 0);
    const auto& cpu = this->cpu(*backend);
    EXPECT_EQ(cpu.centroids.data, nullptr);
    EXPECT_EQ(cpu.centroids.rows, 0);
    EXPECT_EQ(cpu.centroids.cols, 0);

    // Nothing is loaded, so nothing is assigned, whatever the length (and nothing is read).
    const T x[3] = {1, 2, 3};
    EXPECT_EQ(backend->assign(nullptr, 0), std::make_pair(-1, T(0)));
    EXPECT_EQ(backend->assign(x, 3), std::make_pair(-1, T(0)));
  }
}

TYPED_TEST(ClusterBackendTest, AssignsTheNearestCentreWithItsEuclideanDistance) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<T> centres;
    int k;
    std::vector<T> x;
    int index;
    T distance;
  };
  // For the tie case, centres (5,5), (1,0), (0,1) and (-1,0) lie at √50, 1, 1 and 1 from the
  // origin, so index 1 wins. For the last case, centres (3,0), (NaN,0) and (2,0) give 3, NaN and
  // 2; a NaN distance never compares smaller, so centre 2 wins at 2.
  const std::vector<Case> cases = {
      {"one centre", {3, 4}, 1, {0, 0}, 0, T(5)},
      {"nearest is in the middle", {9, 9, 1, 1, 5, 5}, 3, {2, 1}, 1, T(1)},
      {"tie keeps the lower index", {5, 5, 1, 0, 0, 1, -1, 0}, 4, {0, 0}, 1, T(1)},
      {"tie with cluster 0", {0, 2, 2, 0}, 2, {0, 0}, 0, T(2)},
      {"embedding equals centre 4",
       {1, 1, 2, 2, 3, 3, 4, 4, 7, -7, 5, 5, 7, -7},
       7,
       {7, -7},
       4,
       T(0)},
      {"NaN component", {1, 1, 0, 0, 2, 2}, 3, {0, nan}, 0, nan},
      {"NaN centre 0 is never displaced", {nan, 0, 1, 1, 0, 0}, 3, {0, 0}, 0, nan},
      {"NaN later centre never wins", {3, 0, nan, 0, 2, 0}, 3, {0, 0}, 2, T(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int d = static_cast<int>(c.x.size());
    auto backend = this->loaded(c.centres, c.k, d);
    const auto [index, distance] = backend->assign(c.x.data(), d);
    EXPECT_EQ(index, c.index);
    // same_bits makes a NaN distance match a NaN expectation, which plain equality never does.
    EXPECT_TRUE(same_bits(distance, c.distance)) << distance << " vs " << c.distance;
  }
}

TYPED_TEST(ClusterBackendTest, DistanceIsComputedAndReturnedInTheElementType) {
  using T = TypeParam;
  auto backend = this->loaded({0, 0, 10, 10}, 2, 2);
  const T x[2] = {1, 1};
  const auto result = backend->assign(x, 2);
  // Checked at compile time: the returned distance has type T and is not widened or narrowed.
  static_assert(std::is_same_v<std::remove_const_t<decltype(result.second)>, T>);
  EXPECT_EQ(result.first, 0);
  // Input (1,1) is √2 from centre (0,0) and √162 from centre (10,10), so index 0 wins with √2
  // computed in T.
  EXPECT_TRUE(same_bits(result.second, std::sqrt(T(2))));
}

TYPED_TEST(ClusterBackendTest, LengthOtherThanTheDimensionAssignsNothing) {
  using T = TypeParam;
  auto backend = this->loaded({1, 2, 3, 4, 5, 6}, 2, 3);
  const T x[4] = {1, 2, 3, 4};
  // The lengths 0, 2 and 4 are below and above d = 3; each gives (-1, 0).
  for (int len : {0, 2, 4}) {
    EXPECT_EQ(backend->assign(x, len), std::make_pair(-1, T(0))) << len;
  }
  // The embedding is not read when the length is wrong.
  EXPECT_EQ(backend->assign(nullptr, 4), std::make_pair(-1, T(0)));
}

TYPED_TEST(ClusterBackendTest, ZeroDimensionPutsEveryCentreAtDistanceZero) {
  using T = TypeParam;
  // k = 3 with d = 0: the centres have no components, so every distance is 0 and the tie goes to
  // index 0.
  auto backend = this->loaded({}, 3, 0);
  EXPECT_EQ(backend->get_n_clusters(), 3);
  EXPECT_EQ(backend->get_dim(), 0);
  EXPECT_EQ(backend->assign(nullptr, 0), std::make_pair(0, T(0)));
}

TYPED_TEST(ClusterBackendTest, ReloadReusesTheBlockWhenTheElementCountIsUnchanged) {
  using T = TypeParam;
  auto backend = this->loaded({1, 2, 3, 4, 5, 6}, 2, 3);
  auto& cpu = this->cpu(*backend);
  // The block address is kept so the reload below can show that the same memory is reused.
  const T* block = cpu.centroids.data.get();
  // Column-major: element (j, c) at j + c × k.
  EXPECT_EQ(std::vector<T>(block, block + 6), (std::vector<T>{1, 4, 2, 5, 3, 6}));

  const std::vector<T> second = {10, 0, 0, 10, 3, 3};  // 3 × 2, row-major
  backend->load_centroids(second.data(), 3, 2);
  EXPECT_EQ(cpu.centroids.data.get(), block);
  EXPECT_EQ(cpu.centroids.rows, 3);
  EXPECT_EQ(cpu.centroids.cols, 2);
  EXPECT_EQ(backend->get_n_clusters(), 3);
  EXPECT_EQ(backend->get_dim(), 2);
  // The 3 × 2 rows (10,0), (0,10) and (3,3) are stored column by column as 10, 0, 3 then 0, 10, 3,
  // in the same six-element block.
  EXPECT_EQ(std::vector<T>(block, block + 6), (std::vector<T>{10, 0, 3, 0, 10, 3}));
  const T x[2] = {1, 9};
  // From (1,9) the squared distances are 162, 2 and 40, so centre 1 wins at √2.
  EXPECT_EQ(backend->assign(x, 2), std::make_pair(1, std::sqrt(T(2))));

  // A different count replaces the block; no elements means no block.
  backend->load_centroids(second.data(), 1, 2);
  EXPECT_EQ(cpu.centroids.size(), 2);
  EXPECT_EQ(backend->assign(x, 2).first, 0);
  // A 0 × 2 load has no elements, so the block is released and assign reports nothing again.
  backend->load_centroids(nullptr, 0, 2);
  EXPECT_EQ(cpu.centroids.data, nullptr);
  EXPECT_EQ(backend->get_n_clusters(), 0);
  EXPECT_EQ(backend->assign(x, 2), std::make_pair(-1, T(0)));
}

TYPED_TEST(ClusterBackendTest, OversizeLoadThrowsAfterRecordingTheCounts) {
  using T = TypeParam;
  auto backend = this->loaded({1, 2, 3, 4}, 2, 2);
  const int huge = std::numeric_limits<int>::max();  // huge² elements exceed any byte count
  EXPECT_TRUE(testing::throws<std::bad_alloc>([&] { backend->load_centroids(nullptr, huge, huge); },
                                              std::bad_alloc().what()));
  // The counts are already recorded when allocation fails, yet no block exists, so assign still
  // returns (-1, 0).
  EXPECT_EQ(backend->get_n_clusters(), huge);
  EXPECT_EQ(backend->get_dim(), huge);
  EXPECT_EQ(this->cpu(*backend).centroids.data, nullptr);
  // Nothing is left to assign to.
  EXPECT_EQ(backend->assign(nullptr, 0), std::make_pair(-1, T(0)));
}

TYPED_TEST(ClusterBackendTest, MatchesAPlainSequentialSearchBitForBit) {
  using T = TypeParam;
  // Fixed seeds make every run draw the same centres and probes.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<T> value(-2, 2);
  std::uniform_int_distribution<int> grid(-1, 1);
  std::bernoulli_distribution rare(0.05);
  // Cluster counts around the block widths (4/16 floats, 2/8 doubles), dimensions including 1.
  for (int k : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 100}) {
    for (int d : {1, 2, 3, 7, 16, 33}) {
      for (int round = 0; round < 4; ++round) {
        // Round 0 draws from a grid so that distinct centres tie; round 1 duplicates centres.
        RowMatrix<T> centres(k, d);
        for (std::int64_t j = 0; j < k; ++j) {
          for (std::int64_t c = 0; c < d; ++c) {
            centres(j, c) = round == 0 ? T(grid(rng)) : value(rng);
          }
        }
        if (round == 1) {
          for (std::int64_t j = 1; j < k; j += 2) {
            for (std::int64_t c = 0; c < d; ++c) centres(j, c) = centres(j / 2, c);
          }
        }
        // Round 3 has about a 5% chance of putting NaN in centre k/2; round 2 instead puts NaN in
        // the fourth probe's middle component.
        if (round == 3 && rare(rng)) centres(k / 2, 0) = std::numeric_limits<T>::quiet_NaN();
        auto backend = create_cluster_backend<T>(ClusterBackendType::cpu);
        backend->load_centroids(centres.data.get(), k, d);
        for (int probe = 0; probe < 5; ++probe) {
          std::vector<T> x(d);
          for (std::int64_t c = 0; c < d; ++c) {
            if (probe == 0) {
              // Probe 0 queries centre min(k − 1, round) itself. In round 1, centre 1 is a copy of
              // centre 0, so the probe ties at distance 0 and the backend must pick the same index
              // as reference_nearest.
              x[c] = centres(std::min(k - 1, round), c);
            } else {
              x[c] = round == 0 ? T(grid(rng)) : value(rng);
            }
          }
          if (probe == 4 && round == 2) x[d / 2] = std::numeric_limits<T>::quiet_NaN();
          const auto expected = reference_nearest(centres, x.data());
          const auto actual = backend->assign(x.data(), d);
          ASSERT_EQ(actual.first, expected.first) << "k=" << k << " d=" << d;
          ASSERT_TRUE(same_bits(actual.second, expected.second))
              << "k=" << k << " d=" << d << ": " << actual.second << " vs " << expected.second;
        }
      }
    }
  }
}

TYPED_TEST(ClusterBackendTest, EveryInstructionSetMatchesThePlainSearchRowByRowAndInBatches) {
  using T = TypeParam;
  std::mt19937_64 rng(7031);
  std::uniform_real_distribution<T> value(-2, 2);
  std::uniform_int_distribution<int> grid(-1, 1);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Cluster counts around every width's blocks: vectors of 16, 32 and 64 bytes, four at a time
  // (up to 64 floats or 32 doubles), with the overlapping tail and the narrower fall-backs.
  const int cluster_counts[] = {1, 3, 4, 5, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 80, 129};
  const int dims[] = {1, 2, 5, 16, 37};
  for (SimdLevel level : levels_to_test()) {
    for (Prefilter prefilter : {Prefilter::off, Prefilter::always}) {
      for (int k : cluster_counts) {
        for (int d : dims) {
          const bool on_grid = (k + d) % 2 == 0;  // a small grid makes distinct centres tie
          auto draw = [&] { return on_grid ? T(grid(rng)) : value(rng); };
          RowMatrix<T> centres(k, d);
          for (std::int64_t j = 0; j < k; ++j) {
            for (std::int64_t c = 0; c < d; ++c) centres(j, c) = draw();
          }
          // With d = 5 and k > 2, centre k − 2 gets a NaN first component, which that centre's
          // distance to any row inherits.
          if (k > 2 && d == 5) centres(k - 2, 0) = nan;
          CpuClusterBackendT<T> backend(level, prefilter);
          backend.load_centroids(centres.data.get(), k, d);

          // Eleven rows: blocks of two and four rows plus remainders; one NaN row, one row that
          // is a centre.
          const int n = 11;
          std::vector<T> rows(std::size_t(n) * d);
          for (T& v : rows) v = draw();
          // Row 1 copies centre k/2, and row 7 gets a NaN first component.
          for (std::int64_t c = 0; c < d; ++c) rows[std::size_t(d) + c] = centres(k / 2, c);
          rows[std::size_t(7) * d] = nan;
          std::vector<std::pair<int, T>> batch(n);
          // Batches of 11, 5 and 1 reuse one result buffer, and only the first count entries are
          // checked each time.
          for (int count : {n, 5, 1}) {
            backend.assign_batch(rows.data(), count, d, batch.data());
            for (int i = 0; i < count; ++i) {
              const auto expected = reference_nearest(centres, rows.data() + std::size_t(i) * d);
              const auto single = backend.assign(rows.data() + std::size_t(i) * d, d);
              SCOPED_TRACE(::testing::Message()
                           << "level " << int(level) << " prefilter " << int(prefilter)
                           << " k=" << k << " d=" << d << " row " << i << " of " << count);
              ASSERT_EQ(single.first, expected.first);
              ASSERT_TRUE(same_bits(single.second, expected.second))
                  << single.second << " vs " << expected.second;
              ASSERT_EQ(batch[i].first, expected.first);
              ASSERT_TRUE(same_bits(batch[i].second, expected.second));
            }
          }
        }
      }
    }
  }
}

TYPED_TEST(ClusterBackendTest, ALevelBeyondTheOfferedOnesFallsBackToTheWidestOffered) {
  using T = TypeParam;
  // On this CPU: the widest level it runs, whatever is asked beyond it.
  EXPECT_EQ(CpuClusterBackendT<T>().simd_level(), supported_simd_level());
  EXPECT_EQ(CpuClusterBackendT<T>(SimdLevel::avx512_vnni).simd_level(), supported_simd_level());

  // Offering less than the CPU runs takes the fall-back from every wider level on any CPU: the
  // backend and its pre-filter both run the kernels of the level they fell back to.
  const int k = 40;
  const int d = 19;
  std::mt19937_64 rng(404);
  std::uniform_real_distribution<T> value(-2, 2);
  RowMatrix<T> centres(k, d);
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t c = 0; c < d; ++c) centres(j, c) = value(rng);
  }
  std::vector<T> rows(std::size_t(5) * d);
  for (T& v : rows) v = value(rng);
  for (SimdLevel offered : levels_to_test()) {
    for (SimdLevel wanted : testing::all_simd_levels) {
      SCOPED_TRACE(::testing::Message() << "offered " << simd_level_name(offered) << ", asked "
                                        << simd_level_name(wanted));
      // A request above what is offered drops to the offered level; a request at or below it is
      // kept unchanged.
      const SimdLevel expected = wanted > offered ? offered : wanted;
      CpuClusterBackendT<T> backend(wanted, Prefilter::always, offered);
      EXPECT_EQ(backend.simd_level(), expected);
      backend.load_centroids(centres.data.get(), k, d);
      // With Prefilter::always, loading builds the pre-filter, so it must exist by now.
      ASSERT_NE(backend.prefilter(), nullptr);
      EXPECT_TRUE(
          same_kernels(backend.prefilter()->kernels(), NearestFilterT<T>(expected).kernels()));
      std::vector<std::pair<int, T>> batch(5);
      backend.assign_batch(rows.data(), 5, d, batch.data());
      for (std::size_t i = 0; i < 5; ++i) {
        const auto want = reference_nearest(centres, rows.data() + i * d);
        const auto single = backend.assign(rows.data() + i * d, d);
        EXPECT_EQ(single.first, want.first);
        EXPECT_TRUE(same_bits(single.second, want.second));
        EXPECT_EQ(batch[i].first, want.first);
        EXPECT_TRUE(same_bits(batch[i].second, want.second));
      }
    }
  }
}

TYPED_TEST(ClusterBackendTest, BatchOfAnUnassignableBackendGivesTheSinglePairs) {
  using T = TypeParam;
  CpuClusterBackendT<T> backend;
  const T rows[4] = {1, 2, 3, 4};
  // Every result starts as (7, 7), so a returned (-1, 0) or (0, 0) shows the batch overwrote it.
  std::pair<int, T> results[2] = {{7, T(7)}, {7, T(7)}};
  backend.assign_batch(rows, 2, 2, results);  // nothing loaded
  EXPECT_EQ(results[1], std::make_pair(-1, T(0)));
  backend.load_centroids(rows, 2, 2);
  // A row length of 1 against d = 2 makes every row unassignable.
  backend.assign_batch(rows, 2, 1, results);  // wrong length
  EXPECT_EQ(results[0], std::make_pair(-1, T(0)));
  // k = 3 and d = 0: no components are read, and every row ties at distance 0 with cluster 0.
  backend.load_centroids(nullptr, 3, 0);
  results[1] = {7, T(7)};
  backend.assign_batch(nullptr, 2, 0, results);  // no components
  EXPECT_EQ(results[1], std::make_pair(0, T(0)));
}

}  // namespace
}  // namespace zelvic
