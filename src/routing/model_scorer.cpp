#include "routing/model_scorer.hpp"

#include <algorithm>      // std::find, std::sort
#include <cmath>          // std::isnan
#include <cstddef>        // std::size_t
#include <stdexcept>      // std::invalid_argument
#include <string_view>    // std::string_view
#include <unordered_set>  // std::unordered_set

#include "support/message.hpp"

namespace zelvic {

namespace {

/// A model's price: the mean of its input and output price, sum first.
float model_cost(const ModelFeatures& model) {
  return (model.cost_per_1m_input_tokens + model.cost_per_1m_output_tokens) * 0.5f;
}

/// Lists up to this length are insertion-sorted under plain less-than (a NaN score stays where
/// it is: nothing compares below or above it); longer ones go to std::sort.
constexpr std::size_t insertion_sort_limit = 16;

/// Ascending by score, equal scores in profile order. The ranking is filled in profile order,
/// so insertion sort keeps that order among equals; beyond the limit the entry's index breaks
/// ties, which gives std::sort a total order with the same result as a stable sort.
void sort_by_score(RankedModel* first, std::size_t count) {
  if (count > insertion_sort_limit) {
    // A NaN score (from a NaN error rate or price) is unordered under plain less-than, which
    // std::sort must never see: it may then run past the ends of the list. NaN sorts after
    // every number, and NaNs among themselves by index.
    auto before = [](const RankedModel& a, const RankedModel& b) {
      if (a.score < b.score) return true;
      if (b.score < a.score) return false;
      const bool a_nan = std::isnan(a.score);
      if (a_nan != std::isnan(b.score)) return !a_nan;
      return a.index < b.index;
    };
    std::sort(first, first + count, before);
    return;
  }
  for (std::size_t i = 1; i < count; ++i) {
    const RankedModel item = first[i];
    std::size_t j = i;
    for (; j > 0 && item.score < first[j - 1].score; --j) first[j] = first[j - 1];
    first[j] = item;
  }
}

/// Allowed lists up to this length are matched by comparing identifiers directly; longer
/// ones through a hash set of views of the caller's strings.
constexpr std::size_t linear_match_limit = 16;

}  // namespace

void ModelScorer::load_models(const std::vector<ModelFeatures>& model_list) {
  models = model_list;
  costs.clear();
  normalized_costs.clear();
  if (models.empty()) return;
  costs.reserve(models.size());
  for (const ModelFeatures& model : models) costs.push_back(model_cost(model));
  float lowest = costs.front();
  float highest = lowest;
  for (const float cost : costs) {
    if (cost < lowest) lowest = cost;
    if (cost > highest) highest = cost;
  }
  min_cost = lowest;
  max_cost = highest;
  cost_range = max_cost - min_cost;
  normalize_all();
}

void ModelScorer::normalize_all() {
  normalized_costs.resize(costs.size());
  for (std::size_t i = 0; i < costs.size(); ++i) normalized_costs[i] = normalize_cost(costs[i]);
}

ModelSelection ModelScorer::select(const std::vector<std::string>& allowed) const {
  ModelSelection selection;
  if (allowed.empty()) return selection;
  selection.all = false;
  auto keep_matches = [&](auto&& is_allowed) {
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (is_allowed(models[i].model_id)) {
        selection.indices.push_back(static_cast<std::uint32_t>(i));
      }
    }
  };
  if (allowed.size() <= linear_match_limit) {
    keep_matches([&](const std::string& id) {
      return std::find(allowed.begin(), allowed.end(), id) != allowed.end();
    });
  } else {
    const std::unordered_set<std::string_view> allowed_ids(allowed.begin(), allowed.end());
    keep_matches([&](const std::string& id) { return allowed_ids.contains(id); });
  }
  return selection;
}

std::size_t ModelScorer::rank(int cluster_id, float cost_bias, const ModelSelection& selection,
                              RankedModel* ranking) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
  const float lambda = calculate_lambda(cost_bias);
  const auto cluster = static_cast<std::size_t>(cluster_id);
  std::size_t count = 0;
  auto score = [&](std::uint32_t i) {
    const std::vector<float>& rates = models[i].error_rates;
    if (cluster >= rates.size()) {
      throw std::invalid_argument(
          format_message("cluster_id {} is out of bounds for model '{}' which has {} error rates",
                         cluster_id, models[i].model_id, rates.size()));
    }
    const float product = lambda * normalized_costs[i];
    ranking[count++] = {rates[cluster] + product, i};
  };
  if (selection.all) {
    for (std::uint32_t i = 0; i < models.size(); ++i) score(i);
  } else {
    for (const std::uint32_t i : selection.indices) score(i);
  }
  sort_by_score(ranking, count);
  return count;
}

void ModelScorer::rank(int cluster_id, float cost_bias, const ModelSelection& selection,
                       std::vector<RankedModel>& ranking) const {
  ranking.resize(selection.all ? models.size() : selection.indices.size());
  ranking.resize(rank(cluster_id, cost_bias, selection, ranking.data()));
}

std::vector<ModelScore> ModelScorer::score_models(int cluster_id, float cost_bias,
                                                  const std::vector<std::string>& allowed) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
  std::vector<RankedModel> ranking;
  rank(cluster_id, cost_bias, select(allowed), ranking);
  std::vector<ModelScore> scores;
  scores.reserve(ranking.size());
  for (const RankedModel& entry : ranking) {
    const float error = models[entry.index].error_rates[static_cast<std::size_t>(cluster_id)];
    scores.push_back(ModelScore{models[entry.index].model_id, entry.score, error, 1.0f - error,
                                costs[entry.index], normalized_costs[entry.index]});
  }
  return scores;
}

float ModelScorer::normalize_cost(float cost) const {
  if (cost_range <= 0.0f) return 0.0f;
  return (cost - min_cost) / cost_range;
}

float ModelScorer::calculate_lambda(float cost_bias) const {
  const float span = lambda_max - lambda_min;
  return span * cost_bias + lambda_min;
}

void ModelScorer::set_cost_range(float min, float max) {
  min_cost = min;
  max_cost = max;
  cost_range = max - min;
  normalize_all();
}

void ModelScorer::set_lambda_params(float min, float max) {
  lambda_min = min;
  lambda_max = max;
}

}  // namespace zelvic
