/// @brief JSON conversions of the profile records, found by the JSON library through ADL.
#pragma once

#include <nlohmann/json.hpp>  // nlohmann::json, its to_json / from_json hooks

#include "profile/router_profile.hpp"
#include "support/export.hpp"

// The written text (number formatting, key order, error ids and messages) is that of this
// release; a different one must be checked against the document format before it is used.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 12,
              "the JSON profile format is pinned to nlohmann json 3.12");

namespace zelvic {

/// Each writer replaces `j` with an object holding every key of the record; 32-bit floats
/// are widened to 64 bits first so that they are written in the form that reads back exactly.
ZELVIC_API void to_json(nlohmann::json& j, const ClusteringConfig& config);
ZELVIC_API void to_json(nlohmann::json& j, const RoutingConfig& config);
/// Writes every key except model_id, which readers rebuild from the two names.
ZELVIC_API void to_json(nlohmann::json& j, const ModelFeatures& model);
/// Writes all seven keys, with clustering and routing as nested objects.
ZELVIC_API void to_json(nlohmann::json& j, const ProfileMetadata& metadata);

// Readers convert numbers as the library does (plain casts, booleans as 1 or 0); an integer
// field given a number outside the signed 32-bit range throws std::invalid_argument
// "{key} must fit a signed 32-bit integer, got {value}" instead of wrapping or overflowing.

/// Assigns every field, from its key or, when the key is absent, from the record's default.
/// A value that is not an object is the library's type error 306.
ZELVIC_API void from_json(const nlohmann::json& j, ClusteringConfig& config);
ZELVIC_API void from_json(const nlohmann::json& j, RoutingConfig& config);
/// n_clusters and embedding_model are required; dtype, silhouette_score and
/// allow_trust_remote_code fall back to their defaults; clustering and routing are read only
/// when present and otherwise keep what the record held.
ZELVIC_API void from_json(const nlohmann::json& j, ProfileMetadata& metadata);
/// Every key is required; model_id becomes provider + "/" + model_name.
ZELVIC_API void from_json(const nlohmann::json& j, ModelFeatures& model);

}  // namespace zelvic
