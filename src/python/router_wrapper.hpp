/// @brief RouterWrapper: the router with its element type chosen once, from the profile.
#pragma once

#include <cstdint>  // std::int32_t, std::uint64_t
#include <string>   // std::string
#include <variant>  // std::variant
#include <vector>   // std::vector

#include "profile/router_profile.hpp"
#include "routing/router.hpp"

namespace zelvic {

/// Holds a RouterT<float> or a RouterT<double>, chosen by the alternative the profile's centres
/// hold. Every routing call names its element type; a mismatch is an error, never a conversion.
///
/// Use route() for one request: it costs a pass over a one-byte copy of the k × d centres, the
/// exact distance of the few centres that pass, and sorting the models, with no allocation
/// beyond the result. Use route_batch() for offline work on many rows at once; it reserves the
/// result list once, ranks each cluster's models once and fails whole on the first failing row.
class RouterWrapper {
 public:
  /// Takes the profile over. Throws std::runtime_error with the router's build error.
  explicit RouterWrapper(RouterProfile profile);

  RouterWrapper(RouterWrapper&&) noexcept = default;
  RouterWrapper& operator=(RouterWrapper&&) noexcept = default;
  RouterWrapper(const RouterWrapper&) = delete;
  RouterWrapper& operator=(const RouterWrapper&) = delete;

  static RouterWrapper from_json_file(const std::string& path);
  static RouterWrapper from_json_string(const std::string& json_str);
  static RouterWrapper from_msgpack_file(const std::string& path);

  /// Routes `size` values at `embedding`, read in place. T is float or double and must be the
  /// router's own element type (std::invalid_argument otherwise).
  template <typename T>
  RouteResponseT<T> route(const T* embedding, std::uint64_t size, float cost_bias,
                          const std::vector<std::string>& models) const;

  /// Routes each of `rows` consecutive rows of `dim` values; results in row order.
  template <typename T>
  std::vector<RouteResponseT<T>> route_batch(const T* embeddings, std::uint64_t rows,
                                             std::uint64_t dim, float cost_bias,
                                             const std::vector<std::string>& models) const;

  std::vector<std::string> get_supported_models() const;
  std::int32_t get_n_clusters() const;
  std::int32_t get_embedding_dim() const;
  /// "float64" or "float32", fixed at construction.
  std::string dtype() const;
  /// Replaces the typed router with an empty one of the same element type.
  void cleanup();

 private:
  template <typename T>
  const RouterT<T>& typed_router() const;

  std::variant<RouterT<float>, RouterT<double>> router;
  bool uses_float64 = false;
};

extern template RouteResponseT<float> RouterWrapper::route(const float*, std::uint64_t, float,
                                                           const std::vector<std::string>&) const;
extern template RouteResponseT<double> RouterWrapper::route(const double*, std::uint64_t, float,
                                                            const std::vector<std::string>&) const;
extern template std::vector<RouteResponseT<float>> RouterWrapper::route_batch(
    const float*, std::uint64_t, std::uint64_t, float, const std::vector<std::string>&) const;
extern template std::vector<RouteResponseT<double>> RouterWrapper::route_batch(
    const double*, std::uint64_t, std::uint64_t, float, const std::vector<std::string>&) const;

}  // namespace zelvic
