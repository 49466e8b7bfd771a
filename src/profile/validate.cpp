// RouterProfile::validate: the consistency check a profile must pass before routing with it.

#include <cstddef>    // std::size_t
#include <cstdint>    // std::int64_t
#include <stdexcept>  // std::invalid_argument
#include <string>     // std::string
#include <utility>    // std::pair
#include <variant>    // std::visit

#include "profile/router_profile.hpp"
#include "support/message.hpp"

namespace zelvic {

namespace {

// Every check below ends here, so validate() throws std::invalid_argument at the first rule that
// fails and never examines the rules after it.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

/// Every check of one model, so that model i is fully examined before model i + 1.
void validate_model(const ModelFeatures& model, std::size_t i, std::int32_t n_clusters) {
  // There must be one rate per cluster. With n_clusters 4 and three rates the message reads "Model
  // 0 error_rates size (3) does not match n_clusters (4)". validate() has already confirmed that n
  // is positive before it calls this.
  if (model.error_rates.size() != static_cast<std::size_t>(n_clusters)) {
    fail(format_message("Model {} error_rates size ({}) does not match n_clusters ({})", i,
                        model.error_rates.size(), n_clusters));
  }
  for (std::size_t j = 0; j < model.error_rates.size(); ++j) {
    const float rate = model.error_rates[j];
    // Both bounds are inclusive: 0.0 and 1.0 pass, while 1.01 fails and its index j is reported.
    if (rate < 0.0f || rate > 1.0f) {
      fail(format_message("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", i, j, rate));
    }
  }
  // A cost of exactly zero is accepted; only a negative price fails.
  if (model.cost_per_1m_input_tokens < 0.0f) {
    fail(format_message("Model {} cost_per_1m_input_tokens ({}) must be non-negative", i,
                        model.cost_per_1m_input_tokens));
  }
  if (model.cost_per_1m_output_tokens < 0.0f) {
    fail(format_message("Model {} cost_per_1m_output_tokens ({}) must be non-negative", i,
                        model.cost_per_1m_output_tokens));
  }
}

}  // namespace

// The checks run in a fixed order: cluster count, dtype text, agreement of precision, centre
// shape, then models. The error reported is always the first one in that order.
void RouterProfile::validate() const {
  const std::int32_t n = metadata.n_clusters;
  if (n <= 0) fail(format_message("n_clusters must be positive, got {}", n));

  const std::string& dtype = metadata.dtype;
  if (dtype != "float32" && dtype != "float64") {
    fail(format_message("dtype must be 'float32' or 'float64', got '{}'", dtype));
  }
  // The alternative the variant holds must match the declared text. For example, dtype "float32"
  // with RowMatrix<double> centres fails here.
  if (dtype == "float32" && is_float64()) {
    fail("Cluster centers are float64 but metadata.dtype is not 'float64'");
  }
  if (dtype == "float64" && is_float32()) {
    fail("Cluster centers are float32 but metadata.dtype is not 'float32'");
  }

  const auto [rows, cols] = std::visit(
      [](const auto& matrix) { return std::pair(matrix.rows, matrix.cols); }, cluster_centers);
  if (rows != n) {
    fail(format_message("Cluster centers rows ({}) does not match n_clusters ({})", rows, n));
  }
  if (cols <= 0) fail(format_message("feature_dim must be positive, got {}", cols));

  // An empty model list fails before any per-model check. Otherwise models are checked in index
  // order, so the lowest bad index is the one reported.
  if (models.empty()) fail("models array cannot be empty");
  for (std::size_t i = 0; i < models.size(); ++i) validate_model(models[i], i, n);
}

}  // namespace zelvic
