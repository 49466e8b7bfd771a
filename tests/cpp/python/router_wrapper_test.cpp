/*
 * Tests the wrapper that holds a RouterProfile for routing. The wrapper takes its element type
 * from the centres' actual type and rejects input of the other type. A batch fails as a whole on
 * its first bad row. After cleanup it reports empty sizes but keeps its element type, and cleanup
 * can be repeated. line_profile puts two one-dimensional clusters at 0 and 10 with a cheap and a
 * dear model, in either precision.
 */
#include "python/router_wrapper.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.hpp"

namespace zelvic {
namespace {

/// Two clusters on a line at 0 and 10, two models; centres in the requested precision.
template <typename T>
RouterProfile line_profile() {
  RouterProfile profile;
  RowMatrix<T> centres(2, 1);
  centres(0, 0) = 0;
  centres(1, 0) = 10;
  profile.cluster_centers = std::move(centres);
  profile.metadata.n_clusters = 2;
  profile.metadata.dtype = std::is_same_v<T, double> ? "float64" : "float32";
  profile.models = {
      {"p/cheap", "p", "cheap", {0.4f, 0.1f}, 1.0f, 1.0f},
      {"p/dear", "p", "dear", {0.1f, 0.1f}, 9.0f, 9.0f},
  };
  return profile;
}

TEST(RouterWrapper, ChoosesTheElementTypeFromTheCentresAndRejectsTheOther) {
  auto profile = line_profile<double>();
  profile.metadata.dtype = "float32";  // the declared name plays no part in the choice
  RouterWrapper wide(std::move(profile));
  RouterWrapper narrow(line_profile<float>());
  EXPECT_EQ(wide.dtype(), "float64");
  EXPECT_EQ(narrow.dtype(), "float32");

  float f = 0;
  double d = 0;
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { wide.route(&f, 1, 0.5f, {}); },
                                                     "Router expects float64, got float32"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { narrow.route(&d, 1, 0.5f, {}); },
                                                     "Router expects float32, got float64"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { narrow.route_batch(&d, 0, 1, 0.5f, {}); }, "Router expects float32, got float64"));
  // Input 0 is nearest cluster 0, where the dear model's rate is 0.1 against the cheap one's 0.4;
  // with 0.0f passed, the dear one is selected.
  EXPECT_EQ(wide.route(&d, 1, 0.0f, {}).selected_model, "p/dear");
}

TEST(RouterWrapper, BatchFailsWholeOnTheFirstFailingRow) {
  auto profile = line_profile<float>();
  profile.models[1].error_rates.pop_back();  // "p/dear" knows cluster 0 only
  RouterWrapper router(std::move(profile));
  // The rows fall in clusters 0, 1 and 0. The second row reaches cluster 1, where p/dear has no
  // rate, so the whole batch throws.
  std::vector<float> rows = {0, 10, 0};
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { router.route_batch(rows.data(), 3, 1, 0.5f, {}); },
      "cluster_id 1 is out of bounds for model 'p/dear' which has 1 error rates"));
  // Allowing only p/cheap leaves out the short-rated model, so all three rows route.
  EXPECT_EQ(router.route_batch(rows.data(), 3, 1, 0.5f, {"p/cheap"}).size(), 3u);
  // With zero rows the result is empty, even though a dimension of 7 matches no centre.
  EXPECT_TRUE(router.route_batch(rows.data(), 0, 7, 0.5f, {}).empty());
}

TEST(RouterWrapper, CleanupEmptiesButKeepsTheElementType) {
  RouterWrapper router(line_profile<double>());
  EXPECT_EQ(router.get_supported_models(), (std::vector<std::string>{"p/cheap", "p/dear"}));
  EXPECT_EQ(router.get_n_clusters(), 2);
  EXPECT_EQ(router.get_embedding_dim(), 1);
  // Two rounds show that cleanup can be called again on an already emptied router with the same
  // results.
  for (int round = 0; round < 2; ++round) {
    router.cleanup();
    EXPECT_EQ(router.dtype(), "float64");
    EXPECT_EQ(router.get_n_clusters(), 0);
    EXPECT_EQ(router.get_embedding_dim(), 0);
    EXPECT_TRUE(router.get_supported_models().empty());
    double x = 0;
    // After cleanup the dimension is 0: a 1-length input fails the size check, while a 0-length
    // one passes it and then finds no cluster.
    EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { router.route(&x, 1, 0.5f, {}); },
                                                       "dimension mismatch: 0 vs 1"));
    EXPECT_TRUE(testing::throws<std::runtime_error>([&] { router.route(&x, 0, 0.5f, {}); },
                                                    "no valid cluster"));
    float f = 0;
    // The element-type check comes before the size check, so even a 0-length float input is
    // rejected by type.
    EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { router.route(&f, 0, 0.5f, {}); },
                                                       "Router expects float64, got float32"));
  }
}

}  // namespace
}  // namespace zelvic
