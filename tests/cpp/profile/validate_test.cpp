/*
 * Checks that RouterProfile::validate accepts a known-good profile and, when several invariants
 * are broken, throws std::invalid_argument naming only the first one in its check order.
 * valid_profile builds the passing baseline. Small Mutation factories each return a closure that
 * changes one field. The table test applies a case's mutations, in order, to a fresh baseline copy
 * and matches the result with ends_as. Cases that break two or three rules at once pin down which
 * check runs first. The last cases show that bounds and fields validate never inspects still pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/expect_throw.hpp"
#include "profile/router_profile.hpp"

namespace zelvic {
namespace {

/// A valid profile: 4 clusters of dimension 2 and 3 models.
RouterProfile valid_profile() {
  RouterProfile profile;
  profile.metadata.n_clusters = 4;
  profile.metadata.dtype = "float32";
  // The centre values 0 to 7 are never judged; only the matrix's element type and shape are, as
  // the NaN case below shows.
  RowMatrix<float> centers(4, 2);
  for (std::size_t k = 0; k < centers.size(); ++k) centers.data[k] = static_cast<float>(k);
  profile.cluster_centers = std::move(centers);
  // Each model has exactly n_clusters = 4 rates, all within [0, 1], and non-negative prices, so
  // the unmutated profile passes every check.
  profile.models = {
      {"a/one", "a", "one", {0.1f, 0.2f, 0.3f, 0.4f}, 1.0f, 2.0f},
      {"b/two", "b", "two", {0.5f, 0.5f, 0.5f, 0.5f}, 3.0f, 4.0f},
      {"c/three", "c", "three", {0.9f, 0.8f, 0.7f, 0.6f}, 5.0f, 6.0f},
  };
  return profile;
}

using testing::ends_as;
using testing::Outcome;
using testing::returns;

/// validate()'s report of a violated invariant.
Outcome violation(const std::string& message) {
  // Wraps the expected message as a std::invalid_argument outcome for ends_as to compare against
  // what validate throws.
  return testing::thrown<std::invalid_argument>(message);
}

using Mutation = std::function<void(RouterProfile&)>;

// Every factory captures its arguments by value, so the returned closure stays usable after the
// factory returns.
Mutation clusters(std::int32_t n) {
  return [n](RouterProfile& p) { p.metadata.n_clusters = n; };
}
Mutation dtype(std::string name) {
  return [name](RouterProfile& p) { p.metadata.dtype = name; };
}
// Swaps in a fresh rows × cols matrix of element type T; the type alone decides which alternative
// of cluster_centers validate sees.
template <typename T>
Mutation centers(std::int64_t rows, std::int64_t cols) {
  return [rows, cols](RouterProfile& p) { p.cluster_centers = RowMatrix<T>(rows, cols); };
}
// Replaces the whole vector, so it can change the rate count, unlike rate, which overwrites one
// entry and keeps the count at 4.
Mutation rates(std::size_t model, std::vector<float> values) {
  return [model, values](RouterProfile& p) { p.models[model].error_rates = values; };
}
// Indexes without a bounds check, so model must be below 3 and j below 4 on the baseline profile.
Mutation rate(std::size_t model, std::size_t j, float value) {
  return [model, j, value](RouterProfile& p) { p.models[model].error_rates[j] = value; };
}
Mutation input_price(std::size_t model, float value) {
  return [model, value](RouterProfile& p) { p.models[model].cost_per_1m_input_tokens = value; };
}
Mutation output_price(std::size_t model, float value) {
  return [model, value](RouterProfile& p) { p.models[model].cost_per_1m_output_tokens = value; };
}
Mutation no_models() {
  return [](RouterProfile& p) { p.models.clear(); };
}

// For example, clusters(0) with dtype("bad") and no_models() breaks three rules, but only
// "n_clusters must be positive, got 0" is reported, because the cluster count is checked first.
TEST(Validate, ReportsTheFirstViolationInCheckOrder) {
  struct Case {
    std::vector<Mutation> mutations;
    Outcome outcome;
  };
  const Case cases[] = {
      // 1. Cluster count, before anything else.
      {{clusters(0), dtype("bad"), no_models()}, violation("n_clusters must be positive, got 0")},
      {{clusters(-3)}, violation("n_clusters must be positive, got -3")},
      // 2. Element-type name, verbatim.
      {{dtype("Float32")}, violation("dtype must be 'float32' or 'float64', got 'Float32'")},
      {{dtype("float16")}, violation("dtype must be 'float32' or 'float64', got 'float16'")},
      {{dtype("float32 ")}, violation("dtype must be 'float32' or 'float64', got 'float32 '")},
      {{dtype("")}, violation("dtype must be 'float32' or 'float64', got ''")},
      {{dtype("{}"), centers<double>(4, 2)},
       violation("dtype must be 'float32' or 'float64', got '{}'")},
      // 3. Element type of the centres, even for an empty matrix.
      {{dtype("float64")},
       violation("Cluster centers are float32 but metadata.dtype is not 'float32'")},
      {{dtype("float64"), centers<float>(0, 0)},
       violation("Cluster centers are float32 but metadata.dtype is not 'float32'")},
      {{centers<double>(4, 2)},
       violation("Cluster centers are float64 but metadata.dtype is not 'float64'")},
      {{centers<double>(3, 0), no_models()},
       violation("Cluster centers are float64 but metadata.dtype is not 'float64'")},
      // 4. Row count, before the column count.
      {{clusters(5)}, violation("Cluster centers rows (4) does not match n_clusters (5)")},
      {{centers<float>(0, 0)}, violation("Cluster centers rows (0) does not match n_clusters (4)")},
      {{centers<float>(3, 0)}, violation("Cluster centers rows (3) does not match n_clusters (4)")},
      // 5. Column count.
      {{centers<float>(4, 0)}, violation("feature_dim must be positive, got 0")},
      {{dtype("float64"), centers<double>(4, 0), no_models()},
       violation("feature_dim must be positive, got 0")},
      // 6. Models, only after every centre check.
      {{no_models()}, violation("models array cannot be empty")},
      // 7. Each model in turn: rate count, rates, input price, output price.
      {{rates(1, {0.5f, 0.5f, 0.5f})},
       violation("Model 1 error_rates size (3) does not match n_clusters (4)")},
      {{rates(0, {})}, violation("Model 0 error_rates size (0) does not match n_clusters (4)")},
      {{rate(2, 3, 1.5f)}, violation("Model 2 error_rate[3] (1.5) must be in range [0.0, 1.0]")},
      {{rate(0, 1, -1e-05f), rate(0, 2, 2.0f)},
       violation("Model 0 error_rate[1] (-1e-05) must be in range [0.0, 1.0]")},
      {{rate(1, 0, std::nextafter(1.0f, 2.0f))},
       violation("Model 1 error_rate[0] (1.0000001) must be in range [0.0, 1.0]")},
      {{rate(1, 0, -std::numeric_limits<float>::infinity())},
       violation("Model 1 error_rate[0] (-inf) must be in range [0.0, 1.0]")},
      {{input_price(1, -2.0f)},
       violation("Model 1 cost_per_1m_input_tokens (-2) must be non-negative")},
      {{output_price(2, -0.5f)},
       violation("Model 2 cost_per_1m_output_tokens (-0.5) must be non-negative")},
      {{input_price(0, -1.0f), output_price(0, -3.0f)},
       violation("Model 0 cost_per_1m_input_tokens (-1) must be non-negative")},
      {{rate(0, 3, 7.0f), input_price(0, -1.0f)},
       violation("Model 0 error_rate[3] (7) must be in range [0.0, 1.0]")},
      {{input_price(0, -1e20f), rates(1, {})},
       violation("Model 0 cost_per_1m_input_tokens (-1e+20) must be non-negative")},
      {{output_price(1, -1.0f), rate(2, 0, 1.5f)},
       violation("Model 1 cost_per_1m_output_tokens (-1) must be non-negative")},
      // Bounds and other untouched values pass.
      {{rates(0, {0.0f, 1.0f, 0.0f, 1.0f}), input_price(1, 0.0f), output_price(2, -0.0f)}, returns},
      {{dtype("float64"), centers<double>(4, 2)}, returns},
      {{[](RouterProfile& p) {
         // None of these fields is inspected by validate: an empty embedding model, a negative
         // silhouette or max_iter, odd routing values, a duplicate model and a NaN centre all
         // return normally.
         p.metadata.embedding_model.clear();
         p.metadata.silhouette_score = -5.0f;
         p.metadata.clustering.max_iter = -1;
         p.metadata.routing = {9.0f, -9.0f, 42.0f, -7};
         p.models[1] = p.models[0];  // a duplicate model
         // std::get succeeds because the baseline centres are the float alternative.
         std::get<RowMatrix<float>>(p.cluster_centers)(0, 0) =
             std::numeric_limits<float>::quiet_NaN();
       }},
       returns},
  };
  const RouterProfile valid = valid_profile();
  // Checking the untouched profile first means a failure here points at the baseline rather than
  // at any case.
  EXPECT_TRUE(ends_as([&] { valid.validate(); }, returns));
  for (const Case& c : cases) {
    // Every case starts again from a fresh valid profile, so no mutation leaks into the next case.
    RouterProfile profile = valid_profile();
    for (const Mutation& mutate : c.mutations) mutate(profile);
    EXPECT_TRUE(ends_as([&] { profile.validate(); }, c.outcome));
  }
}

}  // namespace
}  // namespace zelvic
