#include "routing/router.hpp"

#include <algorithm>  // std::min
#include <exception>  // std::exception
#include <stdexcept>  // std::invalid_argument, std::runtime_error

#include "support/message.hpp"

namespace zelvic {

namespace {

/// Start of the error for a profile whose centres have the other element type; the profile's
/// declared dtype text follows it.
template <typename T>
constexpr const char* wrong_dtype_message = nullptr;
template <>
constexpr const char* wrong_dtype_message<float> =
    "RouterT<float> requires float32 profile, but profile dtype is ";
template <>
constexpr const char* wrong_dtype_message<double> =
    "RouterT<double> requires float64 profile, but profile dtype is ";

}  // namespace

template <typename T>
RouterT<T>::RouterT() : backend_(create_cluster_backend<T>(ClusterBackendType::cpu)) {}

template <typename T>
RouterT<T>::RouterT(RouterT&&) noexcept = default;

template <typename T>
RouterT<T>& RouterT<T>::operator=(RouterT&&) noexcept = default;

template <typename T>
RouterT<T>::~RouterT() = default;

template <typename T>
Result<RouterT<T>> RouterT<T>::from_profile(RouterProfile profile) {
  // The held alternative decides; the dtype text is only quoted.
  if (!std::holds_alternative<RowMatrix<T>>(profile.cluster_centers)) {
    return Result<RouterT>::failure(wrong_dtype_message<T> + profile.metadata.dtype);
  }
  try {
    RouterT router;
    router.profile_ = std::move(profile);
    const RowMatrix<T>& centres = std::get<RowMatrix<T>>(router.profile_.cluster_centers);
    const auto k = static_cast<std::int32_t>(centres.rows);
    const auto d = static_cast<std::int32_t>(centres.cols);
    router.embedding_dim_ = d;
    {
      // The backend loads from a short-lived copy of the centres, released once it has its own.
      const RowMatrix<T> staging = centres;
      router.backend_->load_centroids(staging.data.get(), k, d);
    }
    router.scorer_.load_models(router.profile_.models);
    const RoutingConfig& routing = router.profile_.metadata.routing;
    router.scorer_.set_lambda_params(routing.lambda_min, routing.lambda_max);
    return Result<RouterT>::success(std::move(router));
  } catch (const std::exception& e) {
    return Result<RouterT>::failure(e.what());
  }
}

template <typename T>
RouteResponseT<T> RouterT<T>::route(const T* embedding, std::uint64_t size, float cost_bias,
                                    const std::vector<std::string>& models) const {
  // Compared as unsigned 64-bit counts (the dimension sign-extended).
  if (size != static_cast<std::uint64_t>(static_cast<std::int64_t>(embedding_dim_))) {
    throw std::invalid_argument(
        format_message("dimension mismatch: {} vs {}", embedding_dim_, size));
  }
  // The backend only reads the embedding, so it is handed over in place.
  const auto [cluster, distance] = backend_->assign(embedding, embedding_dim_);
  if (cluster < 0) throw std::runtime_error("no valid cluster");

  std::vector<ModelScore> scores = scorer_.score_models(cluster, cost_bias, models);
  RouteResponseT<T> response;
  response.cluster_id = cluster;
  response.cluster_distance = distance;
  if (!scores.empty()) response.selected_model = std::move(scores.front().model_id);
  if (scores.size() > 1) {
    // A negative max_alternatives becomes a huge unsigned count: no limit.
    const auto limit = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(profile_.metadata.routing.max_alternatives));
    const std::uint64_t n = std::min<std::uint64_t>(scores.size() - 1, limit);
    response.alternatives.reserve(n);
    for (std::uint64_t i = 1; i <= n; ++i) {
      response.alternatives.push_back(std::move(scores[i].model_id));
    }
  }
  return response;
}

template class RouterT<float>;
template class RouterT<double>;

}  // namespace zelvic
