// The JSON form of RouterProfile: one object with "metadata", "cluster_centers" and "models",
// written pretty-printed with sorted keys.

#include "profile/json_format.hpp"

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int32_t, std::int64_t, std::uint64_t
#include <limits>       // std::numeric_limits
#include <stdexcept>    // std::invalid_argument
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <variant>      // std::visit
#include <vector>       // std::vector

#include "support/file_write.hpp"
#include "support/message.hpp"

namespace zelvic {

namespace {

using json = nlohmann::json;

[[noreturn]] void throw_out_of_int32(std::string_view key, const auto& value) {
  throw std::invalid_argument(
      format_message("{} must fit a signed 32-bit integer, got {}", key, value));
}

/// The library's conversion to a 32-bit integer (plain cast, booleans as 1 or 0, type error 302
/// for non-numbers), refused for numbers outside the target range: the library would wrap
/// integers and, for floating values, the cast would be undefined behaviour.
std::int32_t to_int32(const json& value, std::string_view key) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  switch (value.type()) {
    case json::value_t::number_integer: {
      auto number = *value.get_ptr<const json::number_integer_t*>();
      if (number < lowest || number > highest) throw_out_of_int32(key, number);
      break;
    }
    case json::value_t::number_unsigned: {
      auto number = *value.get_ptr<const json::number_unsigned_t*>();
      if (number > static_cast<json::number_unsigned_t>(highest)) {
        throw_out_of_int32(key, number);
      }
      break;
    }
    case json::value_t::number_float: {
      auto number = *value.get_ptr<const json::number_float_t*>();
      // Truncation toward zero stays in range exactly strictly between these bounds; NaN fails.
      if (!(number > -2147483649.0 && number < 2147483648.0)) throw_out_of_int32(key, number);
      break;
    }
    default:
      break;
  }
  return value.get<std::int32_t>();
}

/// An optional integer key. The found value is converted where it lies: a copy of it (as
/// value() with a JSON default would make) recurses once per nesting level, and a deeply nested
/// array under the key would overflow the stack. A non-object still gets value()'s type error 306.
std::int32_t optional_int32(const json& object, std::string_view key, std::int32_t fallback) {
  if (!object.is_object()) return object.value(key, fallback);
  const auto found = object.find(key);
  return found == object.end() ? fallback : to_int32(*found, key);
}

/// 32-bit floats are stored widened, so the writer emits the form that reads back as the same
/// 64-bit value, and therefore as the same 32-bit one.
double widen(float value) { return static_cast<double>(value); }
double widen(double value) { return value; }

/// Converts the N rows of `rows` straight into a new N × D matrix. float64 uses the library's
/// conversion to double (numbers only); float32 its conversion to float (booleans as 1 or 0).
template <typename T>
RowMatrix<T> read_centers(const json& rows, std::int32_t n_clusters, std::int32_t feature_dim) {
  RowMatrix<T> matrix(n_clusters, feature_dim);
  for (std::int32_t i = 0; i < n_clusters; ++i) {
    const json& row = rows[static_cast<std::size_t>(i)];
    if (!row.is_array() || row.size() != static_cast<std::size_t>(feature_dim)) {
      throw std::invalid_argument(
          format_message("Invalid cluster center at index {}: expected {} dimensions, got {}", i,
                         feature_dim, row.size()));
    }
    T* out = matrix.row(i);
    for (const json& element : row) element.get_to(*out++);
  }
  return matrix;
}

template <typename T>
json write_centers(const RowMatrix<T>& matrix) {
  json rows = json::array();
  auto& row_list = rows.get_ref<json::array_t&>();
  row_list.reserve(static_cast<std::size_t>(matrix.rows));
  for (std::int64_t i = 0; i < matrix.rows; ++i) {
    json row = json::array();
    auto& elements = row.get_ref<json::array_t&>();
    elements.reserve(static_cast<std::size_t>(matrix.cols));
    const T* values = matrix.row(i);
    for (std::int64_t k = 0; k < matrix.cols; ++k) elements.emplace_back(widen(values[k]));
    row_list.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// ==== Records ====

void to_json(json& j, const ClusteringConfig& config) {
  j = json{{"max_iter", config.max_iter},
           {"random_state", config.random_state},
           {"n_init", config.n_init},
           {"algorithm", config.algorithm},
           {"normalization_strategy", config.normalization_strategy}};
}

void to_json(json& j, const RoutingConfig& config) {
  j = json{{"lambda_min", widen(config.lambda_min)},
           {"lambda_max", widen(config.lambda_max)},
           {"default_cost_preference", widen(config.default_cost_preference)},
           {"max_alternatives", config.max_alternatives}};
}

void to_json(json& j, const ModelFeatures& model) {
  json error_rates = json::array();
  for (float rate : model.error_rates) error_rates.push_back(widen(rate));
  j = json{{"provider", model.provider},
           {"model_name", model.model_name},
           {"cost_per_1m_input_tokens", widen(model.cost_per_1m_input_tokens)},
           {"cost_per_1m_output_tokens", widen(model.cost_per_1m_output_tokens)},
           {"error_rates", std::move(error_rates)}};
}

void to_json(json& j, const ProfileMetadata& metadata) {
  j = json{{"n_clusters", metadata.n_clusters},
           {"embedding_model", metadata.embedding_model},
           {"dtype", metadata.dtype},
           {"silhouette_score", widen(metadata.silhouette_score)},
           {"allow_trust_remote_code", metadata.allow_trust_remote_code},
           {"clustering", metadata.clustering},
           {"routing", metadata.routing}};
}

void from_json(const json& j, ClusteringConfig& config) {
  const ClusteringConfig defaults;
  config.max_iter = optional_int32(j, "max_iter", defaults.max_iter);
  config.random_state = optional_int32(j, "random_state", defaults.random_state);
  config.n_init = optional_int32(j, "n_init", defaults.n_init);
  config.algorithm = j.value("algorithm", defaults.algorithm);
  config.normalization_strategy =
      j.value("normalization_strategy", defaults.normalization_strategy);
}

void from_json(const json& j, RoutingConfig& config) {
  const RoutingConfig defaults;
  config.lambda_min = j.value("lambda_min", defaults.lambda_min);
  config.lambda_max = j.value("lambda_max", defaults.lambda_max);
  config.default_cost_preference = j.value("default_cost_preference",
                                           defaults.default_cost_preference);
  config.max_alternatives = optional_int32(j, "max_alternatives", defaults.max_alternatives);
}

void from_json(const json& j, ProfileMetadata& metadata) {
  const ProfileMetadata defaults;
  metadata.n_clusters = to_int32(j.at("n_clusters"), "n_clusters");
  j.at("embedding_model").get_to(metadata.embedding_model);
  metadata.dtype = j.value("dtype", defaults.dtype);
  metadata.silhouette_score = j.value("silhouette_score", defaults.silhouette_score);
  metadata.allow_trust_remote_code =
      j.value("allow_trust_remote_code", defaults.allow_trust_remote_code);
  if (auto it = j.find("clustering"); it != j.end()) it->get_to(metadata.clustering);
  if (auto it = j.find("routing"); it != j.end()) it->get_to(metadata.routing);
}

void from_json(const json& j, ModelFeatures& model) {
  j.at("provider").get_to(model.provider);
  j.at("model_name").get_to(model.model_name);
  model.model_id = model.provider + "/" + model.model_name;
  model.cost_per_1m_input_tokens = j.at("cost_per_1m_input_tokens").get<float>();
  model.cost_per_1m_output_tokens = j.at("cost_per_1m_output_tokens").get<float>();
  j.at("error_rates").get_to(model.error_rates);
}

// ==== RouterProfile ====

RouterProfile RouterProfile::from_json_string(const std::string& text) {
  const json root = json::parse(text);
  RouterProfile profile;

  ProfileMetadata metadata;
  root.at("metadata").get_to(metadata);
  profile.metadata = std::move(metadata);

  // All three lookups come before any check, so a missing key wins over a bad shape.
  const json& centers = root.at("cluster_centers");
  const std::int32_t n_clusters = to_int32(centers.at("n_clusters"), "n_clusters");
  const std::int32_t feature_dim = to_int32(centers.at("feature_dim"), "feature_dim");
  const json& rows = centers.at("cluster_centers");
  if (n_clusters <= 0) {
    throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n_clusters));
  }
  if (feature_dim <= 0) {
    throw std::invalid_argument(
        format_message("feature_dim must be positive, got {}", feature_dim));
  }
  if (!rows.is_array() || rows.size() != static_cast<std::size_t>(n_clusters)) {
    throw std::invalid_argument(
        format_message("cluster_centers array size ({}) does not match n_clusters ({})",
                       rows.size(), n_clusters));
  }
  // The precision is the declared one, spelled exactly; anything else loads 32-bit centres.
  if (profile.metadata.dtype == "float64") {
    profile.cluster_centers = read_centers<double>(rows, n_clusters, feature_dim);
  } else {
    profile.cluster_centers = read_centers<float>(rows, n_clusters, feature_dim);
  }

  root.at("models").get_to(profile.models);
  return profile;
}

RouterProfile RouterProfile::from_json(const std::string& path) {
  return from_json_string(read_whole_file(path, "profile file"));
}

std::string RouterProfile::to_json_string() const {
  json root = json::object();
  root["metadata"] = metadata;
  std::int64_t feature_dim = 0;
  json rows = std::visit(
      [&](const auto& matrix) {
        feature_dim = matrix.cols;
        return write_centers(matrix);
      },
      cluster_centers);
  root["cluster_centers"] = json{{"n_clusters", metadata.n_clusters},
                                 {"feature_dim", feature_dim},
                                 {"dtype", is_float64() ? "float64" : "float32"},
                                 {"cluster_centers", std::move(rows)}};
  root["models"] = models;
  // Strict UTF-8 handling: a string that is not valid UTF-8 is the library's type error 316.
  return root.dump(2, ' ', false, json::error_handler_t::strict);
}

void RouterProfile::to_json(const std::string& path) const {
  // The text comes first, so a serialisation error leaves the file untouched.
  const std::string text = to_json_string();
  write_file_replacing(path, text, "profile file");
}

}  // namespace zelvic
