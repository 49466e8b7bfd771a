/// @brief ModelScorer: scores the candidate models for one cluster and orders them, best first.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint32_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "profile/router_profile.hpp"
#include "support/export.hpp"

namespace zelvic {

/// One scored model. Lower `score` is better.
struct ModelScore {
  std::string model_id;
  float score = 0.0f;  ///< error_rate + lambda × normalized_cost
  float error_rate = 0.0f;
  float accuracy = 0.0f;  ///< 1 − error_rate
  float cost = 0.0f;      ///< mean of the input and output price per million tokens
  float normalized_cost = 0.0f;
};

/// One entry of a ranking: a model's score and its index in the scorer's model list.
struct RankedModel {
  float score = 0.0f;
  std::uint32_t index = 0;
};

/// The models an allowed list admits: every model, or the listed indices in profile order.
/// Resolved once, it serves any number of rankings (a batch resolves it once for all rows).
struct ModelSelection {
  bool all = true;
  std::vector<std::uint32_t> indices;  ///< used only when `all` is false
};

/// Weighs each model's error rate in a cluster against its price normalised over the loaded
/// models; lambda, derived from the caller's cost bias, sets the weight. All arithmetic is in
/// 32-bit floats. A plain value: copyable, movable, read-only while scoring.
class ModelScorer {
 public:
  /// Copies the models and recomputes the cost range; an empty list keeps the old range.
  ZELVIC_API void load_models(const std::vector<ModelFeatures>& model_list);

  /// Every allowed model (all when `allowed` is empty) scored for `cluster_id`, ascending by
  /// score, equal scores in profile order (a NaN score, from a NaN error rate or price, stays
  /// where insertion sort leaves it among at most 16 scored models and sorts last among more).
  /// Throws std::invalid_argument for a negative cluster id or one beyond an allowed model's
  /// error rates. One pass over the models plus a sort of the scored ones.
  ZELVIC_API std::vector<ModelScore> score_models(int cluster_id, float cost_bias,
                                                  const std::vector<std::string>& allowed) const;

  /// (cost − min_cost) / cost_range, or 0 when the range is empty; not clamped.
  ZELVIC_API float normalize_cost(float cost) const;
  /// (lambda_max − lambda_min) × cost_bias + lambda_min; not clamped.
  ZELVIC_API float calculate_lambda(float cost_bias) const;
  ZELVIC_API void set_cost_range(float min, float max);
  ZELVIC_API void set_lambda_params(float min, float max);

  // The lean form of score_models, for the router: the ranking names models by index, so a
  // caller copies only the identifiers it keeps.

  /// The models `allowed` admits (all when it is empty; then nothing is allocated).
  ModelSelection select(const std::vector<std::string>& allowed) const;
  /// The selected models scored for `cluster_id` and ordered exactly as score_models orders
  /// them, with the same errors thrown at the same point. `ranking` is overwritten.
  void rank(int cluster_id, float cost_bias, const ModelSelection& selection,
            std::vector<RankedModel>& ranking) const;
  /// The same into ranking[0 … n), n returned: room for every selected model (at most
  /// model_count()) must be there. Allocates nothing.
  std::size_t rank(int cluster_id, float cost_bias, const ModelSelection& selection,
                   RankedModel* ranking) const;
  std::size_t model_count() const { return models.size(); }
  const std::string& model_id(std::uint32_t index) const { return models[index].model_id; }

 private:
  /// Fills normalized_costs from costs and the current cost range.
  void normalize_all();

  std::vector<ModelFeatures> models;
  // Per model, in profile order: what scoring needs that does not depend on the call.
  std::vector<float> costs;             ///< fixed at load
  std::vector<float> normalized_costs;  ///< refreshed whenever the cost range changes
  float min_cost = 0.0f;
  float max_cost = 1.0f;
  float cost_range = 1.0f;
  float lambda_min = 0.0f;
  float lambda_max = 2.0f;
};

}  // namespace zelvic
