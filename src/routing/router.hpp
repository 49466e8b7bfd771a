/// @brief RouterT<T>: routes an embedding of one element type to a model; Result; RouteResponseT.
#pragma once

#include <cstddef>    // std::size_t
#include <cstdint>    // std::int32_t, std::uint64_t
#include <memory>     // std::unique_ptr
#include <span>       // std::span
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <utility>    // std::move, std::in_place_index, std::pair
#include <variant>    // std::variant
#include <vector>     // std::vector

#include "profile/router_profile.hpp"
#include "routing/cluster_backend.hpp"
#include "routing/model_scorer.hpp"

namespace zelvic {

/// Either a value or an error message; lets a factory report failure without throwing.
template <typename V>
class Result {
 public:
  static Result success(V value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string message) {
    return Result(std::in_place_index<1>, std::move(message));
  }

  bool has_value() const { return content_.index() == 0; }
  /// The held value; call only after has_value() answered true.
  V& value() { return *std::get_if<0>(&content_); }
  const V& value() const { return *std::get_if<0>(&content_); }
  /// The error message; throws std::runtime_error when a value is held instead.
  const std::string& error() const {
    if (has_value()) throw std::runtime_error("Result contains value");
    return *std::get_if<1>(&content_);
  }

 private:
  template <std::size_t I, typename A>
  Result(std::in_place_index_t<I> tag, A&& content) : content_(tag, std::forward<A>(content)) {}

  std::variant<V, std::string> content_;
};

/// The answer to one routing call.
template <typename T>
struct RouteResponseT {
  std::string selected_model;             ///< empty when no model was scored
  std::vector<std::string> alternatives;  ///< the next models in score order, capped
  std::int32_t cluster_id = 0;
  T cluster_distance = 0;  ///< Euclidean distance to the cluster's centre, in T
};

/// The routing engine for embeddings of element type T (float or double): nearest cluster,
/// then the profile's models ordered for that cluster. Built once by from_profile, then only
/// read, so concurrent route calls are safe. A single route costs the backend's search (a
/// pass over a one-byte copy of the k × d centres and a few exact distances, around a
/// microsecond for k = 64, d = 768) plus a sort of the scored models; for many embeddings at
/// once route_batch gives the same results faster, since each block of centres it loads
/// serves several rows, the allowed list is resolved once and each cluster ranked once.
template <typename T>
class RouterT {
 public:
  /// An empty router: a CPU backend with no centres, no models, a default profile, dimension 0.
  RouterT();
  RouterT(RouterT&&) noexcept;
  RouterT& operator=(RouterT&&) noexcept;
  RouterT(const RouterT&) = delete;
  RouterT& operator=(const RouterT&) = delete;
  ~RouterT();

  /// Takes the profile over and builds a router from it. Centres of the other element type, and
  /// any standard exception while building, yield an error Result instead of an exception.
  /// The profile is not validated here.
  static Result<RouterT> from_profile(RouterProfile profile);

  /// Routes one embedding of `size` values. An empty `models` list allows every model. Throws
  /// std::invalid_argument on a length other than embedding_dim(), std::runtime_error when no
  /// cluster can be assigned, and passes the scorer's errors through.
  RouteResponseT<T> route(const T* embedding, std::uint64_t size, float cost_bias,
                          const std::vector<std::string>& models) const;

  /// Routes `rows` consecutive embeddings of `size` values each and appends one response per
  /// row to `out`, in row order; each equals what route gives for that row. The first row
  /// whose route would throw ends the call with that error, leaving the responses of the
  /// earlier rows in `out` (the caller discards them). With no rows nothing is checked.
  void route_batch(const T* embeddings, std::uint64_t rows, std::uint64_t size, float cost_bias,
                   const std::vector<std::string>& models,
                   std::vector<RouteResponseT<T>>& out) const;

  const IClusterBackendT<T>& backend() const { return *backend_; }
  const ModelScorer& scorer() const { return scorer_; }
  const RouterProfile& profile() const { return profile_; }
  std::int32_t embedding_dim() const { return embedding_dim_; }

 private:
  /// Throws the dimension-mismatch error unless `size` equals embedding_dim().
  void check_size(std::uint64_t size) const;
  /// The response for a cluster, its distance and its models' ranking: copies only the
  /// identifiers the response keeps.
  RouteResponseT<T> response_for(int cluster, T distance,
                                 std::span<const RankedModel> ranking) const;

  std::unique_ptr<IClusterBackendT<T>> backend_;
  ModelScorer scorer_;
  RouterProfile profile_;
  std::int32_t embedding_dim_ = 0;
};

extern template class RouterT<float>;
extern template class RouterT<double>;

}  // namespace zelvic
