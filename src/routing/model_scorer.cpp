#include "routing/model_scorer.hpp"

#include <algorithm>      // std::sort
#include <cstddef>        // std::size_t
#include <stdexcept>      // std::invalid_argument
#include <unordered_set>  // std::unordered_set
#include <utility>        // std::move

#include "support/message.hpp"

namespace zelvic {

namespace {

/// A model's price: the mean of its input and output price, sum first.
float model_cost(const ModelFeatures& model) {
  return (model.cost_per_1m_input_tokens + model.cost_per_1m_output_tokens) * 0.5f;
}

bool lower_score(const ModelScore& a, const ModelScore& b) { return a.score < b.score; }

/// Lists up to this length are insertion-sorted, so equal scores keep their order there.
constexpr std::size_t insertion_sort_limit = 16;

void sort_by_score(std::vector<ModelScore>& scores) {
  if (scores.size() > insertion_sort_limit) {
    std::sort(scores.begin(), scores.end(), lower_score);
    return;
  }
  for (std::size_t i = 1; i < scores.size(); ++i) {
    ModelScore item = std::move(scores[i]);
    std::size_t j = i;
    for (; j > 0 && lower_score(item, scores[j - 1]); --j) scores[j] = std::move(scores[j - 1]);
    scores[j] = std::move(item);
  }
}

}  // namespace

void ModelScorer::load_models(const std::vector<ModelFeatures>& model_list) {
  models = model_list;
  if (models.empty()) return;
  float lowest = model_cost(models.front());
  float highest = lowest;
  for (const ModelFeatures& model : models) {
    const float cost = model_cost(model);
    if (cost < lowest) lowest = cost;
    if (cost > highest) highest = cost;
  }
  min_cost = lowest;
  max_cost = highest;
  cost_range = max_cost - min_cost;
}

std::vector<ModelScore> ModelScorer::score_models(int cluster_id, float cost_bias,
                                                  const std::vector<std::string>& allowed) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
  const std::unordered_set<std::string> allowed_ids(allowed.begin(), allowed.end());
  const float lambda = calculate_lambda(cost_bias);

  std::vector<ModelScore> scores;
  for (const ModelFeatures& model : models) {
    if (!allowed.empty() && !allowed_ids.contains(model.model_id)) continue;
    const std::size_t n_rates = model.error_rates.size();
    if (static_cast<std::size_t>(cluster_id) >= n_rates) {
      throw std::invalid_argument(
          format_message("cluster_id {} is out of bounds for model '{}' which has {} error rates",
                         cluster_id, model.model_id, n_rates));
    }
    const float cost = model_cost(model);
    const float error = model.error_rates[static_cast<std::size_t>(cluster_id)];
    const float normalized = normalize_cost(cost);
    const float product = lambda * normalized;
    const float score = error + product;
    scores.push_back(ModelScore{model.model_id, score, error, 1.0f - error, cost, normalized});
  }
  sort_by_score(scores);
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
}

void ModelScorer::set_lambda_params(float min, float max) {
  lambda_min = min;
  lambda_max = max;
}

}  // namespace zelvic
