/*
 * Tests RouterT over float and double: a RouterProfile goes in through from_profile, and route or
 * route_batch answers with the nearest centre, its distance and the allowed models ordered by
 * score. The helpers build small profiles whose answers can be worked out by hand, and build turns
 * a failed from_profile into an exception so that a broken setup stops the test at once. The
 * hand-worked cases pin down messages, edge inputs and the order in which errors are raised. The
 * randomised and batch tests then require the same answers as the plain reference in
 * reference_routing.hpp, or as route row by row, with distances compared bit for bit.
 */
#include "routing/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expect_throw.hpp"
#include "reference_routing.hpp"

namespace zelvic {
namespace {

using testing::reference_nearest;
using testing::reference_scores;
using testing::same_bits;
using Ids = std::vector<std::string>;

// Every id is "p/" + name, so expected ids such as "p/A" are written out directly.
ModelFeatures model(const std::string& name, std::vector<float> error_rates, float input_cost,
                    float output_cost) {
  ModelFeatures m;
  m.provider = "p";
  m.model_name = name;
  m.model_id = "p/" + name;
  m.error_rates = std::move(error_rates);
  m.cost_per_1m_input_tokens = input_cost;
  m.cost_per_1m_output_tokens = output_cost;
  return m;
}

/// A profile of element type T with k × d row-major centres.
template <typename T>
RouterProfile make_profile(std::int64_t k, std::int64_t d, const std::vector<T>& centres,
                           std::vector<ModelFeatures> models, std::int32_t max_alternatives = 5) {
  // The caller passes exactly k × d values in row-major order, and std::copy writes as many values
  // as it is given into the matrix.
  RowMatrix<T> matrix(k, d);
  std::copy(centres.begin(), centres.end(), matrix.data.get());
  RouterProfile profile;
  profile.cluster_centers = std::move(matrix);
  profile.models = std::move(models);
  // n_clusters and dtype are set to match the matrix. The dtype text follows from T, so a profile
  // built here passes the element-type check in from_profile.
  profile.metadata.n_clusters = static_cast<std::int32_t>(k);
  profile.metadata.dtype = std::is_same_v<T, float> ? "float32" : "float64";
  profile.metadata.routing.max_alternatives = max_alternatives;
  return profile;
}

/// Models A, B, C (costs 2, 20, 5): in cluster 0 errors 0.3, 0.1, 0.2, in cluster 1 all 0.9.
std::vector<ModelFeatures> abc_models() {
  // Each cost is the mean of input and output cost: A (1+3)/2 = 2, B (10+30)/2 = 20, C (4+6)/2 =
  // 5. The cost range is therefore 18, and the normalised costs are A 0, B 1 and C 3/18 ≈ 0.167.
  return {model("A", {0.30f, 0.9f}, 1, 3), model("B", {0.10f, 0.9f}, 10, 30),
          model("C", {0.20f, 0.9f}, 4, 6)};
}

/// Centre 0 at the origin, centre 1 at (10, 10).
template <typename T>
RouterProfile abc_profile(std::int32_t max_alternatives = 5) {
  // For the query (4, 5), the squared distances are 16+25 = 41 to centre 0 and 36+25 = 61 to
  // centre 1, so it routes to cluster 0 at a distance of √41.
  return make_profile<T>(2, 2, {0, 0, 10, 10}, abc_models(), max_alternatives);
}

// from_profile reports failure as an error value, not an exception. Throwing here ends a test
// whose profile was meant to be valid, and the message carries the error text.
template <typename T>
RouterT<T> build(RouterProfile profile) {
  auto result = RouterT<T>::from_profile(std::move(profile));
  if (!result.has_value()) throw std::logic_error("from_profile failed: " + result.error());
  return std::move(result.value());
}

template <typename T>
class RouterTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RouterTest, ElementTypes);

// A default router has dimension 0. A query of length 0 passes the length check and fails for lack
// of any cluster; a query of length 3 fails on its length first.
TYPED_TEST(RouterTest, DefaultRouterIsEmpty) {
  using T = TypeParam;
  const RouterT<T> router;
  EXPECT_EQ(router.embedding_dim(), 0);
  EXPECT_EQ(router.backend().get_n_clusters(), 0);
  EXPECT_EQ(router.backend().get_dim(), 0);
  EXPECT_EQ(router.profile(), RouterProfile{});
  EXPECT_EQ(router.scorer().calculate_lambda(0.5f), 1.0f);
  EXPECT_TRUE(router.scorer().score_models(0, 0.5f, {}).empty());

  const T x[3] = {1, 2, 3};
  EXPECT_TRUE(testing::throws<std::runtime_error>([&] { router.route(nullptr, 0, 0.5f, {}); },
                                   "no valid cluster"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { router.route(x, 3, 0.5f, {}); },
                                      "dimension mismatch: 0 vs 3"));
}

TYPED_TEST(RouterTest, FromProfileTakesTheProfileOverWithoutValidatingIt) {
  using T = TypeParam;
  RouterProfile profile = make_profile<T>(3, 2, {0, 0, 1, 1, 2, 2}, abc_models());
  profile.metadata.n_clusters = 7;  // inconsistent, yet not checked here
  profile.metadata.routing.lambda_min = 1.0f;
  profile.metadata.routing.lambda_max = 3.0f;
  const RouterProfile copy = profile;

  const RouterT<T> router = build<T>(std::move(profile));
  EXPECT_EQ(router.profile(), copy);
  EXPECT_EQ(router.embedding_dim(), 2);
  EXPECT_EQ(router.backend().get_n_clusters(), 3);
  EXPECT_EQ(router.backend().get_dim(), 2);
  EXPECT_FALSE(router.backend().is_gpu_accelerated());
  // With lambda_min 1 and lambda_max 3, a bias of 0.5 gives (3 − 1) × 0.5 + 1 = 2.
  EXPECT_EQ(router.scorer().calculate_lambda(0.5f), 2.0f);
  // The scorer's cost range comes from the models: costs 2, 20, 5.
  EXPECT_EQ(router.scorer().normalize_cost(11.0f), 0.5f);
}

// The router's element type is checked against the type of the matrix the profile holds. The dtype
// text only appears in the message, so a matching text does not rescue a mismatched matrix, and an
// empty text leaves nothing after "is ".
TEST(RouterFromProfile, CentresOfTheOtherElementTypeAreAnErrorResult) {
  struct Case {
    bool float_router;
    bool float_centres;
    const char* dtype;
    const char* message;
  };
  const Case cases[] = {
      {true, false, "float64",
       "RouterT<float> requires float32 profile, but profile dtype is float64"},
      {false, true, "float32",
       "RouterT<double> requires float64 profile, but profile dtype is float32"},
      // The held matrix decides; the declared text is only quoted.
      {false, true, "float64",
       "RouterT<double> requires float64 profile, but profile dtype is float64"},
      {true, false, "", "RouterT<float> requires float32 profile, but profile dtype is "},
  };
  for (const Case& c : cases) {
    RouterProfile profile = c.float_centres
                                ? make_profile<float>(1, 2, {0, 0}, abc_models())
                                : make_profile<double>(1, 2, {0, 0}, abc_models());
    profile.metadata.dtype = c.dtype;
    std::string error;
    if (c.float_router) {
      auto result = RouterT<float>::from_profile(std::move(profile));
      ASSERT_FALSE(result.has_value());
      error = result.error();
    } else {
      auto result = RouterT<double>::from_profile(std::move(profile));
      ASSERT_FALSE(result.has_value());
      error = result.error();
    }
    EXPECT_EQ(error, c.message);
  }
}

// 2^62 rows make the copy of the matrix fail to allocate. The std::bad_alloc is caught inside
// from_profile, and its what() text becomes the error of the result.
TYPED_TEST(RouterTest, ExceptionWhileBuildingBecomesAnErrorResult) {
  using T = TypeParam;
  // A centre matrix claiming more elements than can ever be allocated: copying it throws.
  RowMatrix<T> impossible;
  impossible.rows = std::int64_t{1} << 62;
  impossible.cols = 1;
  RouterProfile profile;
  profile.cluster_centers = std::move(impossible);
  auto result = RouterT<T>::from_profile(std::move(profile));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::bad_alloc().what());
}

// On a Result that holds a value, error() throws instead of returning an empty message.
TEST(Result, HoldsAValueOrAnErrorMessage) {
  auto ok = Result<int>::success(42);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 42);
  EXPECT_TRUE(
      testing::throws<std::runtime_error>([&] { (void)ok.error(); }, "Result contains value"));

  const auto failed = Result<int>::failure("it broke");
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "it broke");
}

// With bias 0.5 the lambda is 1 and the scores in cluster 0 are A 0.3, C 0.2 + 0.167 ≈ 0.367 and B
// 0.1 + 1 = 1.1, giving A, C, B. With bias 0 only the error rates count, giving B, C, A.
TYPED_TEST(RouterTest, RoutesToTheNearestCentreAndOrdersTheModels) {
  using T = TypeParam;
  const RouterT<T> router = build<T>(abc_profile<T>());
  struct Case {
    std::vector<T> x;
    float bias;
    std::int32_t cluster;
    T distance;
    const char* selected;
    Ids alternatives;
  };
  const std::vector<Case> cases = {
      {{1, 1}, 0.5f, 0, std::sqrt(T(2)), "p/A", {"p/C", "p/B"}},
      {{1, 1}, 0.0f, 0, std::sqrt(T(2)), "p/B", {"p/C", "p/A"}},
      {{10, 9}, 0.5f, 1, T(1), "p/A", {"p/C", "p/B"}},
      // The bias is not clamped: -1 gives lambda -2 and favours the dear model.
      {{4, 5}, -1.0f, 0, std::sqrt(T(41)), "p/B", {"p/C", "p/A"}},
  };
  for (const Case& c : cases) {
    const RouteResponseT<T> response = router.route(c.x.data(), 2, c.bias, {});
    EXPECT_EQ(response.cluster_id, c.cluster);
    EXPECT_TRUE(same_bits(response.cluster_distance, c.distance))
        << response.cluster_distance << " vs " << c.distance;
    EXPECT_EQ(response.selected_model, c.selected);
    EXPECT_EQ(response.alternatives, c.alternatives);
  }
  // The distance keeps the router's own element type, so a double router does not round its
  // distance through float.
  static_assert(std::is_same_v<decltype(RouteResponseT<T>::cluster_distance), T>);
}

TYPED_TEST(RouterTest, MaxAlternativesCapsTheAlternatives) {
  using T = TypeParam;
  std::vector<ModelFeatures> ten;
  // Every model has cost 1, so the cost range is 0 and every normalised cost is 0. The order then
  // follows the error rate 0.05 × i, and p/0 is always selected.
  for (int i = 0; i < 10; ++i) ten.push_back(model(std::to_string(i), {0.05f * float(i)}, 1, 1));
  struct Case {
    std::int32_t max_alternatives;
    std::vector<ModelFeatures> models;
    Ids alternatives;
  };
  const std::vector<Case> cases = {
      {5, abc_models(), {"p/C", "p/B"}},
      {1, abc_models(), {"p/C"}},
      {0, abc_models(), {}},
      {-1, ten, {"p/1", "p/2", "p/3", "p/4", "p/5", "p/6", "p/7", "p/8", "p/9"}},
      {std::numeric_limits<std::int32_t>::min(), ten, {"p/1", "p/2", "p/3", "p/4", "p/5", "p/6",
                                                      "p/7", "p/8", "p/9"}},
      {3, ten, {"p/1", "p/2", "p/3"}},
      {5, {model("solo", {0.5f}, 1, 1)}, {}},
  };
  const T x[1] = {0};
  for (const Case& c : cases) {
    const RouterT<T> router = build<T>(make_profile<T>(1, 1, {0}, c.models, c.max_alternatives));
    const RouteResponseT<T> response = router.route(x, 1, 0.5f, {});
    EXPECT_EQ(response.selected_model, c.models.front().model_id) << c.max_alternatives;
    EXPECT_EQ(response.alternatives, c.alternatives) << c.max_alternatives;
  }
}

// The query (10, 7) is 3 from centre (10, 10) and √149 from the origin. The ids "q/A" and "p/a"
// match no model id exactly, so the model list is empty while the cluster is still reported.
TYPED_TEST(RouterTest, FilterThatMatchesNothingStillReportsTheCluster) {
  using T = TypeParam;
  const RouterT<T> router = build<T>(abc_profile<T>());
  const T x[2] = {10, 7};
  const RouteResponseT<T> response = router.route(x, 2, 0.5f, {"q/A", "p/a"});
  EXPECT_EQ(response.selected_model, "");
  EXPECT_TRUE(response.alternatives.empty());
  EXPECT_EQ(response.cluster_id, 1);
  EXPECT_EQ(response.cluster_distance, T(3));

  // The allowed list names "p/B" twice, yet the response holds it once, with no alternatives.
  const RouteResponseT<T> only_b = router.route(x, 2, 0.5f, {"p/B", "p/B"});
  EXPECT_EQ(only_b.selected_model, "p/B");
  EXPECT_TRUE(only_b.alternatives.empty());
}

TYPED_TEST(RouterTest, RoutingErrorsInOrder) {
  using T = TypeParam;
  // Four centres on a line; model "two" knows only clusters 0 and 1.
  const RouterT<T> router = build<T>(make_profile<T>(
      4, 3, {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0},
      {model("full", {0.1f, 0.1f, 0.1f, 0.1f}, 1, 1), model("two", {0.2f, 0.2f}, 1, 1)}));
  // at_3 has four values, so passing a length of 4 reads only memory the test owns. The expected
  // message gives the router's dimension first and the length passed second.
  const T at_3[4] = {3, 0, 0, 0};
  const T at_1[3] = {1, 0, 0};

  // Length first: one short or one long is rejected before any assignment.
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { router.route(at_3, 2, 0.5f, {}); },
                                      "dimension mismatch: 3 vs 2"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { router.route(at_3, 4, 0.5f, {}); },
                                      "dimension mismatch: 3 vs 4"));
  // Then the scorer's bounds check for the cluster found.
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { router.route(at_3, 3, 0.5f, {}); },
      "cluster_id 3 is out of bounds for model 'p/two' which has 2 error rates"));
  // A failed route changes nothing; the same router still answers.
  EXPECT_EQ(router.route(at_3, 3, 0.5f, {"p/full"}).selected_model, "p/full");
  // at_1 lands in cluster 1. "full" (error 0.1) and "two" (error 0.2) cost the same, so "full" is
  // selected and "two" is the only alternative.
  EXPECT_EQ(router.route(at_1, 3, 0.5f, {}).alternatives, (Ids{"p/two"}));

  // No centres at all, but a dimension: the length matches and no cluster is found.
  const RouterT<T> empty = build<T>(make_profile<T>(0, 3, {}, abc_models()));
  // The dimension comes from the matrix's column count even when the matrix has no rows.
  EXPECT_EQ(empty.embedding_dim(), 3);
  EXPECT_TRUE(testing::throws<std::runtime_error>([&] { empty.route(at_1, 3, 0.5f, {}); },
                                                  "no valid cluster"));
}

// A NaN component makes every squared sum NaN. A strict-less comparison never replaces the first
// centre, so the answer is cluster 0 with a NaN distance.
TYPED_TEST(RouterTest, NanEmbeddingLandsInClusterZero) {
  using T = TypeParam;
  const RouterT<T> router = build<T>(abc_profile<T>());
  const T x[2] = {10, std::numeric_limits<T>::quiet_NaN()};
  const RouteResponseT<T> response = router.route(x, 2, 0.0f, {});
  EXPECT_EQ(response.cluster_id, 0);
  EXPECT_TRUE(std::isnan(response.cluster_distance));
  // With bias 0 only the error rates in cluster 0 count (A 0.3, B 0.1, C 0.2), so B is selected.
  EXPECT_EQ(response.selected_model, "p/B");  // best error rate in cluster 0
}

// Two moves in a row, construction and then assignment, must leave a router that routes exactly as
// the original did.
TYPED_TEST(RouterTest, MovingCarriesEverything) {
  using T = TypeParam;
  RouterT<T> original = build<T>(abc_profile<T>());
  RouterT<T> moved(std::move(original));
  RouterT<T> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.embedding_dim(), 2);
  EXPECT_EQ(assigned.backend().get_n_clusters(), 2);
  EXPECT_EQ(assigned.profile().models.size(), 3u);
  const T x[2] = {9, 9};
  const RouteResponseT<T> response = assigned.route(x, 2, 0.5f, {});
  EXPECT_EQ(response.cluster_id, 1);
  EXPECT_EQ(response.selected_model, "p/A");
  static_assert(!std::is_copy_constructible_v<RouterT<T>>);
  static_assert(std::is_nothrow_move_constructible_v<RouterT<T>>);
  static_assert(std::is_nothrow_move_assignable_v<RouterT<T>>);
}

/// Random profiles routed by the router and by the plain reference must agree exactly.
TYPED_TEST(RouterTest, MatchesAPlainReferenceOnRandomProfiles) {
  using T = TypeParam;
  std::mt19937_64 rng(std::is_same_v<T, float> ? 1234 : 5678);
  auto pick = [&](const auto& options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
  };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  std::uniform_real_distribution<T> coordinate(-1, 1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // The counts sit around 16 and 32 so that any blocked or vectorised path meets partial blocks.
  const std::vector<int> cluster_counts = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 50};
  const std::vector<int> dims = {1, 2, 3, 4, 5, 7, 16, 17, 33};
  const std::vector<int> model_counts = {1, 2, 3, 5, 16, 17, 30, 70};
  const std::vector<std::int32_t> caps = {-1, 0, 1, 2, 5, 100,
                                          std::numeric_limits<std::int32_t>::min()};
  const std::vector<float> grid_values = {0.0f, 0.25f, 0.5f};
  const std::vector<float> fixed_biases = {0.0f, 0.5f, 1.0f};

  for (int trial = 0; trial < 300; ++trial) {
    const int k = pick(cluster_counts);
    const int d = pick(dims);
    const bool on_grid = chance(0.5);  // small integer grids make distinct centres tie
    auto draw_coordinate = [&] {
      return on_grid ? T(std::uniform_int_distribution<int>(-1, 1)(rng)) : coordinate(rng);
    };
    auto draw_fraction = [&] { return on_grid ? pick(grid_values) : unit(rng); };
    RowMatrix<T> centres(k, d);
    for (std::int64_t j = 0; j < k; ++j) {
      // A duplicate copies row j / 2, which is always an earlier, already filled row. Its exact
      // distance tie must resolve to the lower index, as in the reference.
      const bool duplicate = j > 0 && chance(0.3);
      const std::int64_t source = duplicate ? j / 2 : j;
      for (std::int64_t c = 0; c < d; ++c) {
        centres(j, c) = duplicate ? centres(source, c) : draw_coordinate();
      }
    }
    // A NaN centre never wins against a finite sum. It is picked only when it is centre 0 and the
    // seed of the argmin, as when k = 1.
    if (chance(0.05)) centres(k - 1, 0) = std::numeric_limits<T>::quiet_NaN();

    std::vector<ModelFeatures> models;
    const int n_models = pick(model_counts);
    for (int i = 0; i < n_models; ++i) {
      ModelFeatures m;
      if (i > 0 && chance(0.2)) m = models[std::size_t(i) / 2];  // equal scores
      m.provider = "prov" + std::to_string(i % 3);
      m.model_name = "m" + std::to_string(i);
      m.model_id = m.provider + "/" + m.model_name;
      if (m.error_rates.empty()) {
        // Every model gets exactly k error rates, so the scorer's bounds check never fires in this
        // test.
        for (int j = 0; j < k; ++j) m.error_rates.push_back(draw_fraction());
        m.cost_per_1m_input_tokens = draw_fraction() * 30;
        m.cost_per_1m_output_tokens = draw_fraction() * 60;
      }
      models.push_back(std::move(m));
    }

    RouterProfile profile;
    profile.cluster_centers = centres;
    profile.models = models;
    RoutingConfig& routing = profile.metadata.routing;
    routing.max_alternatives = pick(caps);
    if (chance(0.5)) {
      // lambda_max may come out below lambda_min, and both may be negative, so the lambda can fall
      // as the bias rises.
      routing.lambda_min = unit(rng) * 2 - 1;
      routing.lambda_max = unit(rng) * 4 - 1;
    }
    // The config is copied before the profile is moved into the router, because the reference
    // needs the same lambda bounds and cap.
    const RoutingConfig config = routing;
    const RouterT<T> router = build<T>(std::move(profile));

    for (int probe = 0; probe < 4; ++probe) {
      std::vector<T> x(d);
      const std::int64_t near = std::uniform_int_distribution<std::int64_t>(0, k - 1)(rng);
      for (std::int64_t c = 0; c < d; ++c) {
        // Probe 0 copies a centre, so its distance is exactly 0 unless that centre or the query
        // holds a NaN.
        x[c] = probe == 0 ? centres(near, c) : draw_coordinate();
      }
      if (chance(0.1)) x[std::size_t(d) / 2] = std::numeric_limits<T>::quiet_NaN();
      // Half of the biases lie in [−1, 2), outside [0, 1], because the router does not clamp the
      // bias.
      const float bias = chance(0.5) ? pick(fixed_biases) : unit(rng) * 3 - 1;  // may extrapolate
      Ids allowed;
      // The allowed list is empty 40% of the time, which lets every model through. Otherwise it is
      // a random subset, sometimes with an unknown id or a duplicate of its first entry.
      if (chance(0.6)) {
        for (const ModelFeatures& m : models) {
          if (chance(0.5)) allowed.push_back(m.model_id);
        }
        if (chance(0.3)) allowed.push_back("prov0/unknown");
        if (!allowed.empty() && chance(0.3)) allowed.push_back(allowed.front());
      }

      const auto [cluster, distance] = reference_nearest(centres, x.data());
      const auto expected = reference_scores(models, cluster, bias, allowed, config.lambda_min,
                                             config.lambda_max);
      const RouteResponseT<T> response = router.route(x.data(), std::uint64_t(d), bias, allowed);
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " probe " << probe << " k=" << k
                                        << " d=" << d << " models=" << n_models);
      ASSERT_EQ(response.cluster_id, cluster);
      ASSERT_TRUE(same_bits(response.cluster_distance, distance))
          << response.cluster_distance << " vs " << distance;

      Ids expected_ids;
      if (!expected.empty()) {
        // The cap goes through int64 to uint64, so a negative cap becomes a huge bound. For
        // example, with 5 scored models, a cap of 2 gives n = 3, while a cap of −1 gives n = 1 +
        // min(4, 2^64 − 1) = 5.
        const auto cap = static_cast<std::uint64_t>(std::int64_t{config.max_alternatives});
        const std::size_t n = 1 + std::size_t(std::min<std::uint64_t>(expected.size() - 1, cap));
        for (std::size_t i = 0; i < n; ++i) expected_ids.push_back(expected[i].model_id);
      }
      Ids actual_ids;
      // The selected model is counted only when the response holds some model, so an empty
      // response compares equal to an empty expectation.
      if (!response.selected_model.empty() || !response.alternatives.empty()) {
        actual_ids.push_back(response.selected_model);
      }
      actual_ids.insert(actual_ids.end(), response.alternatives.begin(),
                        response.alternatives.end());
      ASSERT_EQ(actual_ids, expected_ids);
    }
  }
}

/// The response fields compared as a whole; the distance by its bits.
template <typename T>
void expect_same_response(const RouteResponseT<T>& a, const RouteResponseT<T>& b) {
  EXPECT_EQ(a.selected_model, b.selected_model);
  EXPECT_EQ(a.alternatives, b.alternatives);
  EXPECT_EQ(a.cluster_id, b.cluster_id);
  EXPECT_TRUE(same_bits(a.cluster_distance, b.cluster_distance));
}

TYPED_TEST(RouterTest, BatchEqualsRouteRowByRow) {
  using T = TypeParam;
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<T> coordinate(-1, 1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const auto& [k, d, n_models] : {std::tuple{5, 3, 3}, std::tuple{70, 33, 20}}) {
    std::vector<T> centres(std::size_t(k) * d);
    for (T& v : centres) v = coordinate(rng);
    std::vector<ModelFeatures> models;
    Ids every_id;
    for (int i = 0; i < n_models; ++i) {
      std::vector<float> rates(k);
      for (float& r : rates) r = unit(rng);
      const std::string name = std::string("m").append(std::to_string(i));
      models.push_back(model(name, rates, unit(rng) * 10, unit(rng) * 30));
      every_id.push_back(models.back().model_id);
    }
    const RouterT<T> router = build<T>(make_profile<T>(k, d, centres, models, 3));
    // Rows that are centres, random rows and a NaN row; counts around the blocks of rows.
    const int n = 137;
    std::vector<T> rows(std::size_t(n) * d);
    for (T& v : rows) v = coordinate(rng);
    // Row 1 becomes a copy of centre 0, and row 5 starts with a NaN, so the batch meets a distance
    // of exactly 0 and a NaN row among random rows.
    std::copy(centres.begin(), centres.begin() + d, rows.begin() + d);
    rows[std::size_t(5) * d] = std::numeric_limits<T>::quiet_NaN();
    const Ids long_list(every_id.begin(), every_id.begin() + n_models / 2 + 1);
    for (const Ids& allowed : {Ids{}, Ids{every_id.back(), "p/unknown"}, long_list}) {
      // The counts n, 1 and 0 check that the output vector ends with exactly count responses,
      // including none.
      for (int count : {n, 1, 0}) {
        std::vector<RouteResponseT<T>> batch;
        router.route_batch(rows.data(), std::uint64_t(count), std::uint64_t(d), 0.3f, allowed,
                           batch);
        ASSERT_EQ(batch.size(), std::size_t(count));
        for (int i = 0; i < count; ++i) {
          SCOPED_TRACE(::testing::Message() << "k=" << k << " row " << i);
          expect_same_response(batch[std::size_t(i)],
                               router.route(rows.data() + std::size_t(i) * d, std::uint64_t(d),
                                            0.3f, allowed));
        }
      }
    }
  }
}

TYPED_TEST(RouterTest, BatchStopsAtTheFirstFailingRowWithItsError) {
  using T = TypeParam;
  // Centres at 0, 1, 2 on a line; model "two" knows clusters 0 and 1 only.
  const RouterT<T> router = build<T>(
      make_profile<T>(3, 1, {0, 1, 2},
                      {model("full", {0.1f, 0.1f, 0.1f}, 1, 1), model("two", {0.2f, 0.2f}, 1, 1)}));
  // With d = 1, each value is one row, so rows[70] is row 70.
  std::vector<T> rows(100, T(0));
  rows[70] = 2;  // row 70 lands in cluster 2
  rows[90] = 2;
  std::vector<RouteResponseT<T>> out;
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { router.route_batch(rows.data(), 100, 1, 0.5f, {}, out); },
      "cluster_id 2 is out of bounds for model 'p/two' which has 2 error rates"));
  EXPECT_EQ(out.size(), 70u);  // the rows before the failing one; the caller drops them

  out.clear();
  // A width of 2 against the router's dimension 1 is rejected before any row is routed.
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { router.route_batch(rows.data(), 50, 2, 0.5f, {}, out); },
      "dimension mismatch: 1 vs 2"));
  // The zero-count call uses the same wrong width without throwing, so the dimension is checked
  // only when there are rows.
  router.route_batch(rows.data(), 0, 2, 0.5f, {}, out);  // no rows: nothing is checked
  EXPECT_TRUE(out.empty());

  const RouterT<T> empty = build<T>(make_profile<T>(0, 1, {}, abc_models()));
  // A router with no centres fails on its first row with the cluster error and adds no response.
  EXPECT_TRUE(testing::throws<std::runtime_error>(
      [&] { empty.route_batch(rows.data(), 3, 1, 0.5f, {}, out); }, "no valid cluster"));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zelvic
