/// @brief Plain-loop reference of nearest-centre assignment and model ordering, for cross-checks.
#pragma once

#include <algorithm>  // std::stable_sort
#include <cmath>      // std::sqrt
#include <cstdint>    // std::int64_t
#include <cstring>    // std::memcmp
#include <set>        // std::set
#include <string>     // std::string
#include <utility>    // std::pair
#include <vector>     // std::vector

#include "profile/router_profile.hpp"

namespace zelvic::testing {

/// Nearest centre the obvious way: rows in order, each sum sequential in T, strict-less argmin
/// seeded by cluster 0. (-1, 0) for no centres.
template <typename T>
std::pair<int, T> reference_nearest(const RowMatrix<T>& centres, const T* x) {
  if (centres.rows == 0) return {-1, T(0)};
  int best = 0;
  T best_sq = T(0);
  for (std::int64_t j = 0; j < centres.rows; ++j) {
    T sum = T(0);
    for (std::int64_t c = 0; c < centres.cols; ++c) {
      const T diff = centres(j, c) - x[c];
      sum += diff * diff;
    }
    if (j == 0 || sum < best_sq) {
      best = static_cast<int>(j);
      best_sq = sum;
    }
  }
  return {best, std::sqrt(best_sq)};
}

struct ReferenceScore {
  std::string model_id;
  float score;
};

/// The allowed models scored in float and stably sorted by score.
inline std::vector<ReferenceScore> reference_scores(const std::vector<ModelFeatures>& models,
                                                    int cluster, float cost_bias,
                                                    const std::vector<std::string>& allowed,
                                                    float lambda_min, float lambda_max) {
  std::vector<float> costs;
  for (const ModelFeatures& m : models) {
    costs.push_back((m.cost_per_1m_input_tokens + m.cost_per_1m_output_tokens) * 0.5f);
  }
  float lowest = 0.0f;
  float highest = 1.0f;
  if (!costs.empty()) {
    lowest = costs[0];
    highest = costs[0];
    for (float cost : costs) {
      if (cost < lowest) lowest = cost;
      if (cost > highest) highest = cost;
    }
  }
  const float range = highest - lowest;
  const float lambda = (lambda_max - lambda_min) * cost_bias + lambda_min;
  const std::set<std::string> allowed_set(allowed.begin(), allowed.end());

  std::vector<ReferenceScore> scores;
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (!allowed.empty() && !allowed_set.contains(models[i].model_id)) continue;
    const float normalized = range <= 0.0f ? 0.0f : (costs[i] - lowest) / range;
    const float weighted = lambda * normalized;
    scores.push_back({models[i].model_id, models[i].error_rates.at(cluster) + weighted});
  }
  auto lower = [](const ReferenceScore& a, const ReferenceScore& b) { return a.score < b.score; };
  std::stable_sort(scores.begin(), scores.end(), lower);
  return scores;
}

/// Bitwise equality, so that NaN equals the same NaN and 0 differs from -0.
template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace zelvic::testing
