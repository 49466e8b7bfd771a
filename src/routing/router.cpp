#include "routing/router.hpp"

#include <algorithm>  // std::max, std::min
#include <array>      // std::array
#include <exception>  // std::exception
#include <stdexcept>  // std::invalid_argument, std::runtime_error
#include <vector>     // std::vector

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
void RouterT<T>::check_size(std::uint64_t size) const {
  // Compared as unsigned 64-bit counts (the dimension sign-extended).
  if (size != static_cast<std::uint64_t>(static_cast<std::int64_t>(embedding_dim_))) {
    throw std::invalid_argument(
        format_message("dimension mismatch: {} vs {}", embedding_dim_, size));
  }
}

template <typename T>
RouteResponseT<T> RouterT<T>::response_for(int cluster, T distance,
                                           std::span<const RankedModel> ranking) const {
  RouteResponseT<T> response;
  response.cluster_id = cluster;
  response.cluster_distance = distance;
  if (ranking.empty()) return response;
  response.selected_model = scorer_.model_id(ranking.front().index);
  // A negative max_alternatives becomes a huge unsigned count: no limit.
  const auto limit = static_cast<std::uint64_t>(
      static_cast<std::int64_t>(profile_.metadata.routing.max_alternatives));
  const std::uint64_t n = std::min<std::uint64_t>(ranking.size() - 1, limit);
  if (n == 0) return response;
  response.alternatives.reserve(n);
  for (std::uint64_t i = 1; i <= n; ++i) {
    response.alternatives.push_back(scorer_.model_id(ranking[i].index));
  }
  return response;
}

template <typename T>
RouteResponseT<T> RouterT<T>::route(const T* embedding, std::uint64_t size, float cost_bias,
                                    const std::vector<std::string>& models) const {
  check_size(size);
  // The backend only reads the embedding, so it is handed over in place.
  const auto [cluster, distance] = backend_->assign(embedding, embedding_dim_);
  if (cluster < 0) throw std::runtime_error("no valid cluster");
  const ModelSelection selection = scorer_.select(models);
  // Up to this many models the ranking lives on the stack: a route allocates only its answer.
  constexpr std::size_t inline_models = 64;
  if (scorer_.model_count() <= inline_models) {
    RankedModel ranking[inline_models];
    const std::size_t n = scorer_.rank(cluster, cost_bias, selection, ranking);
    return response_for(cluster, distance, std::span<const RankedModel>(ranking, n));
  }
  std::vector<RankedModel> ranking;
  scorer_.rank(cluster, cost_bias, selection, ranking);
  return response_for(cluster, distance, ranking);
}

template <typename T>
void RouterT<T>::route_batch(const T* embeddings, std::uint64_t rows, std::uint64_t size,
                             float cost_bias, const std::vector<std::string>& models,
                             std::vector<RouteResponseT<T>>& out) const {
  if (rows == 0) return;
  check_size(size);
  const ModelSelection selection = scorer_.select(models);
  // A route's models depend only on its cluster (the cost bias and the allowed list are the
  // same for every row), so each cluster is ranked once, when a row first lands in it: the
  // first row whose ranking throws still ends the call, as route would for it.
  const auto clusters = static_cast<std::size_t>(std::max(0, backend_->get_n_clusters()));
  std::vector<std::vector<RankedModel>> rankings(clusters);
  std::vector<bool> ranked(clusters, false);
  const auto* cpu = dynamic_cast<const CpuClusterBackendT<T>*>(backend_.get());
  constexpr std::uint64_t chunk = 256;
  std::array<std::pair<int, T>, chunk> nearest;
  for (std::uint64_t first = 0; first < rows; first += chunk) {
    const std::uint64_t count = std::min(chunk, rows - first);
    const T* block = embeddings + first * size;
    // The CPU backend assigns a chunk of rows at once; any other backend row by row.
    if (cpu != nullptr) {
      cpu->assign_batch(block, static_cast<std::int64_t>(count), embedding_dim_, nearest.data());
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        nearest[i] = backend_->assign(block + i * size, embedding_dim_);
      }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto [cluster, distance] = nearest[i];
      if (cluster < 0) throw std::runtime_error("no valid cluster");
      const auto at = static_cast<std::size_t>(cluster);
      if (!ranked[at]) {
        scorer_.rank(cluster, cost_bias, selection, rankings[at]);
        ranked[at] = true;
      }
      out.push_back(response_for(cluster, distance, rankings[at]));
    }
  }
}

template class RouterT<float>;
template class RouterT<double>;

}  // namespace zelvic
