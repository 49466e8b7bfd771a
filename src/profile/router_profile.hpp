/// @brief RouterProfile and its records: the trained routing profile as plain values.
#pragma once

#include <cstdint>  // std::int32_t
#include <string>   // std::string
#include <variant>  // std::variant
#include <vector>   // std::vector

#include "profile/row_matrix.hpp"
#include "support/export.hpp"

namespace zelvic {

/// The centre matrix; the held alternative is the profile's precision.
using ClusterCenters = std::variant<RowMatrix<float>, RowMatrix<double>>;

/// How the centres were produced; recorded and carried, not acted on by routing.
struct ClusteringConfig {
  std::int32_t max_iter = 300;
  std::int32_t random_state = 42;
  std::int32_t n_init = 10;
  std::string algorithm = "lloyd";
  std::string normalization_strategy = "l2";

  friend bool operator==(const ClusteringConfig&, const ClusteringConfig&) = default;
};

/// Routing tuning: the lambda range of the scorer and the alternatives' count.
struct RoutingConfig {
  float lambda_min = 0.0f;
  float lambda_max = 2.0f;
  float default_cost_preference = 0.5f;  ///< carried for callers; routing does not read it
  std::int32_t max_alternatives = 5;

  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct ProfileMetadata {
  std::int32_t n_clusters = 0;
  std::string embedding_model;
  std::string dtype = "float32";  ///< declared precision: "float32" or "float64"
  float silhouette_score = 0.0f;
  bool allow_trust_remote_code = false;
  ClusteringConfig clustering;
  RoutingConfig routing;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

/// One candidate model. model_id ("provider/model_name") is never serialised: the loaders
/// rebuild it, and every other part of the system names the model by it.
struct ModelFeatures {
  std::string model_id;
  std::string provider;
  std::string model_name;
  std::vector<float> error_rates;  ///< one per cluster, indexed by cluster number
  float cost_per_1m_input_tokens = 0.0f;
  float cost_per_1m_output_tokens = 0.0f;

  friend bool operator==(const ModelFeatures&, const ModelFeatures&) = default;
};

/// The whole routing profile. Loaders do not validate; call validate() for a usable profile.
struct RouterProfile {
  ClusterCenters cluster_centers;
  std::vector<ModelFeatures> models;
  ProfileMetadata metadata;

  /// True exactly when the centres hold 32-bit floats (metadata.dtype is not consulted).
  bool is_float32() const { return cluster_centers.index() == 0; }
  /// True exactly when the centres hold 64-bit floats (metadata.dtype is not consulted).
  bool is_float64() const { return cluster_centers.index() == 1; }

  // JSON form (json_format.cpp).
  ZELVIC_API static RouterProfile from_json_string(const std::string& text);
  ZELVIC_API static RouterProfile from_json(const std::string& path);
  ZELVIC_API std::string to_json_string() const;
  ZELVIC_API void to_json(const std::string& path) const;

  // MessagePack form (msgpack_format.cpp).
  ZELVIC_API static RouterProfile from_binary_string(const std::string& bytes);
  ZELVIC_API static RouterProfile from_binary(const std::string& path);
  ZELVIC_API std::string to_binary_string() const;
  ZELVIC_API void to_binary(const std::string& path) const;

  /// Throws std::invalid_argument naming the first violated invariant (validate.cpp).
  ZELVIC_API void validate() const;

  friend bool operator==(const RouterProfile&, const RouterProfile&) = default;
};

}  // namespace zelvic
