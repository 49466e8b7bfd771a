/*
 * Tests ModelScorer, which turns a cluster's error rates and model prices into a ranking. A score
 * is the error rate plus lambda times the normalized cost, where lambda comes from the cost bias
 * and the normalized cost from the loaded cost range. score_models applies the allowed list,
 * validates the cluster index and returns the models ordered by ascending score. select and rank
 * do the same through a reusable ModelSelection and a ranking vector that holds model indices. The
 * tests pin the arithmetic with worked numbers, the order of the error checks, the filter's exact
 * matching, and a stable order for equal scores and NaN.
 */
#include "routing/model_scorer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.hpp"

namespace zelvic {
namespace {

// Fills only the fields that scoring reads. Judging by the tests, a model's cost is the mean of
// its two prices: input 1 and output 3 give a cost of 2.
ModelFeatures model(const std::string& id, std::vector<float> error_rates, float input_cost,
                    float output_cost) {
  ModelFeatures m;
  m.model_id = id;
  m.error_rates = std::move(error_rates);
  m.cost_per_1m_input_tokens = input_cost;
  m.cost_per_1m_output_tokens = output_cost;
  return m;
}

// Keeps the returned order, so the tests compare the ranking alone.
std::vector<std::string> ids(const std::vector<ModelScore>& scores) {
  std::vector<std::string> out;
  for (const ModelScore& s : scores) out.push_back(s.model_id);
  return out;
}

/// The three models A, B, C: costs 2, 20 and 5; error rates in cluster 0 of 0.3, 0.1, 0.2.
std::vector<ModelFeatures> abc_models() {
  // The prices average to the costs above: (1+3)/2, (10+30)/2 and (4+6)/2.
  return {model("p/A", {0.30f, 0.9f}, 1, 3), model("p/B", {0.10f, 0.9f}, 10, 30),
          model("p/C", {0.20f, 0.9f}, 4, 6)};
}

TEST(ModelScorer, FreshScorerHasUnitCostRangeAndLambdaRangeZeroToTwo) {
  const ModelScorer scorer;
  // With no models loaded the cost range is 0..1, so a cost normalizes to itself. Lambda at bias
  // 0.5 is 0 + 0.5 × (2 − 0) = 1.
  EXPECT_EQ(scorer.normalize_cost(0.25f), 0.25f);
  EXPECT_EQ(scorer.calculate_lambda(0.5f), 1.0f);
  EXPECT_TRUE(scorer.score_models(0, 0.5f, {}).empty());
}

TEST(ModelScorer, WorkedExampleOfThreeModels) {
  ModelScorer scorer;
  scorer.load_models(abc_models());
  // Normalized cost is (cost − min) / (max − min) over the loaded costs 2..20, so a cost of 5
  // gives 3/18.
  EXPECT_EQ(scorer.normalize_cost(2), 0.0f);
  EXPECT_EQ(scorer.normalize_cost(20), 1.0f);
  EXPECT_EQ(scorer.normalize_cost(5), 3.0f / 18.0f);

  const auto balanced = scorer.score_models(0, 0.5f, {});
  ASSERT_EQ(ids(balanced), (std::vector<std::string>{"p/A", "p/C", "p/B"}));
  const ModelScore& c = balanced[1];
  // The score is error rate + lambda × normalized cost: 0.20 + 1 × 3/18 for model C.
  EXPECT_EQ(c.score, 0.20f + 1.0f * (3.0f / 18.0f));
  EXPECT_NEAR(c.score, 0.3667f, 1e-4f);
  EXPECT_EQ(c.error_rate, 0.20f);
  EXPECT_EQ(c.accuracy, 1.0f - 0.20f);
  EXPECT_EQ(c.cost, 5.0f);
  EXPECT_EQ(c.normalized_cost, 3.0f / 18.0f);
  // A is the cheapest, so its normalized cost is 0 and it scores its error rate alone. B is the
  // dearest and adds the full lambda of 1.
  EXPECT_EQ(balanced[0].score, 0.30f);
  EXPECT_EQ(balanced[0].cost, 2.0f);
  EXPECT_EQ(balanced[2].score, 0.10f + 1.0f);
  EXPECT_EQ(balanced[2].normalized_cost, 1.0f);

  // Bias 0 gives lambda 0, so cost drops out and the models are ordered by error rate alone: 0.1,
  // 0.2, 0.3.
  EXPECT_EQ(ids(scorer.score_models(0, 0.0f, {})),
            (std::vector<std::string>{"p/B", "p/C", "p/A"}));
}

TEST(ModelScorer, ErrorsNameTheCauseInOrder) {
  ModelScorer scorer;
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { scorer.score_models(-1, 0.5f, {}); },
                          "cluster_id must be non-negative, got -1"));

  // These models have 4, 3 and 1 error rates, so cluster 3 exists only for p/a.
  scorer.load_models({model("p/a", {0.1f, 0.2f, 0.3f, 0.4f}, 1, 1),
                      model("p/short", {0.1f, 0.2f, 0.3f}, 1, 1),
                      model("p/shorter", {0.1f}, 1, 1)});
  // The negative check comes first, whatever the models.
  EXPECT_TRUE(
      testing::throws<std::invalid_argument>([&] { scorer.score_models(-7, 0.5f, {"p/short"}); },
                                             "cluster_id must be non-negative, got -7"));
  // The first too-short allowed model in profile order is named.
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { scorer.score_models(3, 0.5f, {}); },
                          "cluster_id 3 is out of bounds for model 'p/short' which has 3 error "
                          "rates"));
  // p/short is not allowed in this call, so the bounds check passes over it and reaches p/shorter.
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] {
        scorer.score_models(3, 0.5f, {"p/shorter", "p/a"});
      },
      "cluster_id 3 is out of bounds for model 'p/shorter' which has 1 error "
      "rates"));
  // A filtered-out model is never examined.
  EXPECT_EQ(ids(scorer.score_models(3, 0.5f, {"p/a"})), (std::vector<std::string>{"p/a"}));
}

TEST(ModelScorer, AllowedListFiltersByExactIdentifier) {
  ModelScorer scorer;
  scorer.load_models(abc_models());
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> expected;
  };
  // Matching is exact, so case and trailing spaces count. A duplicated id yields one entry, and
  // the result follows score order, not the order of the allowed list.
  const std::vector<Case> cases = {
      {{}, {"p/A", "p/C", "p/B"}},
      {{"p/B", "p/A"}, {"p/A", "p/B"}},
      {{"p/C", "p/C"}, {"p/C"}},
      {{"P/A", "p/a", "p/A "}, {}},
      {{"x/y"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(scorer.score_models(0, 0.5f, c.allowed)), c.expected)
        << ::testing::PrintToString(c.allowed);
  }
}

TEST(ModelScorer, EqualCostsOrderByErrorRateWhateverTheBias) {
  ModelScorer scorer;
  // Each model's prices average to 3, so min equals max and every normalized cost is 0. The bias
  // then cannot change the order.
  scorer.load_models({model("p/a", {0.5f}, 2, 4), model("p/b", {0.2f}, 3, 3),
                      model("p/c", {0.4f}, 6, 0)});
  for (float bias : {0.0f, 0.5f, 1.0f, 7.0f}) {
    const auto scores = scorer.score_models(0, bias, {});
    EXPECT_EQ(ids(scores), (std::vector<std::string>{"p/b", "p/c", "p/a"})) << bias;
    for (const ModelScore& s : scores) {
      EXPECT_EQ(s.normalized_cost, 0.0f);
      EXPECT_EQ(s.score, s.error_rate);
    }
  }
}

TEST(ModelScorer, SingleModelScoresItsErrorRate) {
  ModelScorer scorer;
  scorer.load_models({model("p/only", {0.25f, 0.75f}, 5, 9)});
  // One model gives a cost range of 7..7. That zero-width range sends any cost to 0, even 100.
  const auto scores = scorer.score_models(1, 1.0f, {});
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].normalized_cost, 0.0f);
  EXPECT_EQ(scores[0].score, 0.75f);
  EXPECT_EQ(scores[0].cost, 7.0f);
  EXPECT_EQ(scorer.normalize_cost(100), 0.0f);
}

TEST(ModelScorer, EqualScoresKeepProfileOrderUpToSixteenModels) {
  // Sixteen models with three distinct scores, interleaved in the profile.
  std::vector<ModelFeatures> models;
  // The rates cycle 0.3, 0.1, 0.2. The expected order is therefore indices 1, 4, … then 2, 5, …
  // then 0, 3, …, each group in profile order.
  const float rates[3] = {0.3f, 0.1f, 0.2f};
  for (int i = 0; i < 16; ++i) {
    models.push_back(model("p/m" + std::to_string(i), {rates[i % 3]}, 1, 1));
  }
  ModelScorer scorer;
  scorer.load_models(models);
  std::vector<std::string> expected;
  for (int r : {1, 2, 0}) {
    for (int i = r; i < 16; i += 3) expected.push_back("p/m" + std::to_string(i));
  }
  EXPECT_EQ(ids(scorer.score_models(0, 0.5f, {})), expected);
}

TEST(ModelScorer, LongListsAreSortedAscending) {
  std::vector<ModelFeatures> models;
  std::vector<std::string> all_ids;
  for (int i = 0; i < 40; ++i) {
    all_ids.push_back("p/m" + std::to_string(i));
    // Because 7 and 40 share no factor, the 40 error rates are all distinct. The test checks only
    // that the scores ascend and that each model appears once.
    models.push_back(model(all_ids.back(), {float((i * 7) % 40) / 40.0f}, float(i % 5), 1));
  }
  ModelScorer scorer;
  scorer.load_models(models);
  const auto scores = scorer.score_models(0, 0.3f, {});
  EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end(),
                             [](const auto& a, const auto& b) { return a.score < b.score; }));
  auto scored_ids = ids(scores);
  std::sort(scored_ids.begin(), scored_ids.end());
  std::sort(all_ids.begin(), all_ids.end());
  EXPECT_EQ(scored_ids, all_ids);
}

TEST(ModelScorer, EmptyReloadClearsModelsButKeepsTheCostRange) {
  ModelScorer scorer;
  scorer.load_models(abc_models());
  // Reloading with no models keeps the last cost range of 2..20.
  scorer.load_models({});
  EXPECT_TRUE(scorer.score_models(0, 0.5f, {}).empty());
  EXPECT_EQ(scorer.normalize_cost(11), 0.5f);  // (11 − 2) / 18
}

TEST(ModelScorer, LambdaIsLinearInTheBiasAndNotClamped) {
  ModelScorer scorer;
  struct Case {
    float lambda_min, lambda_max, bias, lambda;
  };
  // Lambda is lambda_min + bias × (lambda_max − lambda_min). With 3 and 1, bias 0.25 gives 3 − 0.5
  // = 2.5. Biases outside 0..1 extrapolate.
  const Case cases[] = {
      {0, 2, 2.0f, 4.0f}, {0, 2, -1.0f, -2.0f}, {1, 3, 0.5f, 2.0f}, {3, 1, 0.25f, 2.5f},
  };
  for (const Case& c : cases) {
    scorer.set_lambda_params(c.lambda_min, c.lambda_max);
    EXPECT_EQ(scorer.calculate_lambda(c.bias), c.lambda) << c.bias;
  }
}

TEST(ModelScorer, SetCostRangeOverridesTheLoadedRange) {
  ModelScorer scorer;
  scorer.load_models(abc_models());
  // A zero-width range sends every cost to 0, as a range loaded from equal costs would.
  scorer.set_cost_range(5, 5);
  for (float cost : {0.0f, 5.0f, 20.0f}) EXPECT_EQ(scorer.normalize_cost(cost), 0.0f);

  scorer.set_cost_range(0, 4);
  EXPECT_EQ(scorer.normalize_cost(5), 1.25f);  // not clamped
  // Scoring uses the new range: A 0.3 + 0.5, B 0.1 + 5, C 0.2 + 1.25 at lambda 1.
  const auto scores = scorer.score_models(0, 0.5f, {});
  EXPECT_EQ(ids(scores), (std::vector<std::string>{"p/A", "p/C", "p/B"}));
  EXPECT_EQ(scores[2].normalized_cost, 5.0f);
}

TEST(ModelScorer, LongAllowedListsFilterLikeShortOnes) {
  // More than sixteen allowed identifiers, with duplicates, unknown and near-miss names.
  std::vector<ModelFeatures> models;
  for (int i = 0; i < 30; ++i) {
    models.push_back(model("p/m" + std::to_string(i), {float(i % 7) / 10.0f}, float(i), 1));
  }
  ModelScorer scorer;
  scorer.load_models(models);
  std::vector<std::string> allowed;
  std::vector<std::string> admitted;
  // Each step adds one wanted id twice and an upper-case neighbour that must not match. The final
  // "p/m" is a prefix of every id and must not match either, for 31 entries in all.
  for (int i = 0; i < 30; i += 3) {
    allowed.push_back("p/m" + std::to_string(i));
    allowed.push_back("p/m" + std::to_string(i));
    allowed.push_back("P/m" + std::to_string(i + 1));
    admitted.push_back("p/m" + std::to_string(i));
  }
  allowed.push_back("p/m");
  ASSERT_GT(allowed.size(), 16u);
  auto scored = ids(scorer.score_models(0, 0.5f, allowed));
  std::sort(scored.begin(), scored.end());
  std::sort(admitted.begin(), admitted.end());
  EXPECT_EQ(scored, admitted);

  // Selecting once and ranking gives the same order as score_models, for any number of rows.
  const ModelSelection selection = scorer.select(allowed);
  std::vector<RankedModel> ranking;
  // rank writes into the same vector twice. The second comparison holds only if rank replaces the
  // ranking rather than appending to it.
  for (int cluster : {0, 0}) {
    scorer.rank(cluster, 0.5f, selection, ranking);
    std::vector<std::string> ranked;
    // A RankedModel carries a model index, which model_id turns back into an identifier.
    for (const RankedModel& r : ranking) ranked.push_back(scorer.model_id(r.index));
    EXPECT_EQ(ranked, ids(scorer.score_models(cluster, 0.5f, allowed)));
  }
}

/// Models "p/m0" … in profile order, each with one error rate and the same price, so that a
/// model's score is its rate; `allowed` and the expected order name models by number.
struct OrderCase {
  const char* name;
  std::vector<float> rates;
  std::vector<int> allowed;  ///< empty: every model
  std::vector<int> expected;
};

std::string name_of(int i) {
  return "p/m" + std::to_string(i);
}

/// `pattern` repeated to `count` rates.
std::vector<float> cycle(std::initializer_list<float> pattern, int count) {
  std::vector<float> rates;
  // The list is indexed through begin(), since std::initializer_list has no subscript operator.
  for (int i = 0; i < count; ++i) rates.push_back(pattern.begin()[i % pattern.size()]);
  return rates;
}

TEST(ModelScorer, EqualScoresKeepProfileOrderWhateverTheListLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In "allowed half of 40" the odd indices have rate 0.1 and come first. Each rate group stays in
  // profile order even though 39 is listed first in the allowed list. In the descending pairs,
  // equal rates keep profile order, so 16 comes before 17.
  const OrderCase cases[] = {
      {"three scores among 9", cycle({0.3f, 0.1f, 0.2f}, 9), {}, {1, 4, 7, 2, 5, 8, 0, 3, 6}},
      {"three scores among 20", cycle({0.3f, 0.1f, 0.2f}, 20), {}, {1, 4, 7, 10, 13, 16, 19,
                                                                    2, 5, 8, 11, 14, 17, 0,
                                                                    3, 6, 9, 12, 15, 18}},
      {"descending pairs among 18",
       {0.9f, 0.9f, 0.8f, 0.8f, 0.7f, 0.7f, 0.6f, 0.6f, 0.5f, 0.5f, 0.4f, 0.4f, 0.3f, 0.3f, 0.2f,
        0.2f, 0.1f, 0.1f},
       {},
       {16, 17, 14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1}},
      {"ties near both ends of 17",
       {0.5f, 0.2f, 0.4f, 0.6f, 0.3f, 0.2f, 0.45f, 0.7f, 0.35f, 0.65f, 0.25f, 0.55f, 0.15f, 0.75f,
        0.8f, 0.85f, 0.85f},
       {},
       {12, 1, 5, 10, 4, 8, 2, 6, 0, 11, 3, 9, 7, 13, 14, 15, 16}},
      {"allowed half of 40 with two scores",
       cycle({0.2f, 0.1f}, 40),
       {39, 0, 2, 3, 5, 8, 9, 12, 13, 16, 19, 20, 22, 25, 26, 30, 31, 33, 34, 37},
       {3, 5, 9, 13, 19, 25, 31, 33, 37, 39, 0, 2, 8, 12, 16, 20, 22, 26, 30, 34}},
      // NaN (which validation lets through) is unordered: among up to 16 models insertion sort
      // leaves it where it stands and moves no model past it; longer lists put NaN last.
      {"NaN among 5", {0.5f, nan, 0.1f, 0.3f, 0.2f}, {}, {0, 1, 2, 4, 3}},
      {"NaN among 18",
       {0.5f, nan, 0.1f, 0.3f, 0.2f, nan, 0.1f, 0.5f, 0.3f, 0.2f, nan, 0.4f, 0.1f, 0.6f, 0.2f, 0.3f,
        nan, 0.4f},
       {},
       {2, 6, 12, 4, 9, 14, 3, 8, 15, 11, 17, 0, 7, 13, 1, 5, 10, 16}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ModelFeatures> models;
    for (std::size_t i = 0; i < c.rates.size(); ++i) {
      models.push_back(model(name_of(static_cast<int>(i)), {c.rates[i]}, 1, 1));
    }
    ModelScorer scorer;
    scorer.load_models(models);
    std::vector<std::string> allowed;
    for (int i : c.allowed) allowed.push_back(name_of(i));
    std::vector<std::string> expected;
    for (int i : c.expected) expected.push_back(name_of(i));
    // Each case runs through score_models and then through the select and rank path, and both must
    // give the same order.
    EXPECT_EQ(ids(scorer.score_models(0, 0.5f, allowed)), expected);

    // The lean ranking of the router gives the same order.
    std::vector<RankedModel> ranking;
    // select builds the ModelSelection from the allowed list once; rank then orders it for one
    // cluster and bias.
    scorer.rank(0, 0.5f, scorer.select(allowed), ranking);
    std::vector<std::string> ranked;
    for (const RankedModel& r : ranking) ranked.push_back(scorer.model_id(r.index));
    EXPECT_EQ(ranked, expected);
  }
}

}  // namespace
}  // namespace zelvic

namespace zelvic {
namespace {

TEST(ModelScorer, NaNScoresInLongListsSortLastWithoutBreakingTheSort) {
  // NaN error rates pass validation; beyond 16 models they must still give a well-formed order.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ModelFeatures> models;
  for (int i = 0; i < 200; ++i) {
    // Every index divisible by 3 gets NaN, which is 67 of the indices 0 to 198. The others get ((i
    // × 37) mod 101) / 100.
    float rate = (i % 3 == 0) ? nan : static_cast<float>((i * 37) % 101) / 100.0f;
    models.push_back(model("p/m" + std::to_string(i), {rate}, 1, 1));
  }
  ModelScorer scorer;
  scorer.load_models(models);
  auto scores = scorer.score_models(0, 0.5f, {});
  ASSERT_EQ(scores.size(), models.size());
  auto first_nan = std::find_if(scores.begin(), scores.end(),
                                [](const ModelScore& s) { return std::isnan(s.score); });
  // The NaN scores must form a tail of exactly those 67, and every score before that tail must
  // ascend.
  EXPECT_EQ(scores.end() - first_nan, 67);
  EXPECT_TRUE(std::all_of(first_nan, scores.end(),
                          [](const ModelScore& s) { return std::isnan(s.score); }));
  EXPECT_TRUE(
      std::is_sorted(scores.begin(), first_nan,
                     [](const ModelScore& a, const ModelScore& b) { return a.score < b.score; }));
}

}  // namespace
}  // namespace zelvic
