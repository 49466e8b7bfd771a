/*
 * Builds a router over float or double elements from a RouterProfile, choosing by the profile's
 * own is_float64 answer, and keeps it in a variant whose alternative never changes afterwards. The
 * three static factories only parse a profile and hand it to the constructor. Typed calls (route,
 * route_batch) go through typed_router. It compares the requested element type with uses_float64
 * before any std::get, so a mismatch throws std::invalid_argument rather than
 * std::bad_variant_access. Untyped queries visit whichever alternative is held.
 */
#include "python/router_wrapper.hpp"

#include <stdexcept>  // std::invalid_argument, std::runtime_error
#include <utility>    // std::move

namespace zelvic {

namespace {

// Returns the whole variant rather than RouterT<T>, so both branches of the constructor's
// conditional share one type. A failed build surfaces as std::runtime_error carrying the router's
// error text.
template <typename T>
std::variant<RouterT<float>, RouterT<double>> build_router(RouterProfile profile) {
  auto result = RouterT<T>::from_profile(std::move(profile));
  if (!result.has_value()) throw std::runtime_error(result.error());
  return std::move(result.value());
}

}  // namespace

// uses_float64 is read from the built variant's index, where 1 is RouterT<double>. It relies on
// router being declared, and so initialised, before it.
RouterWrapper::RouterWrapper(RouterProfile profile)
    : router(profile.is_float64() ? build_router<double>(std::move(profile))
                                  : build_router<float>(std::move(profile))),
      uses_float64(router.index() == 1) {}

RouterWrapper RouterWrapper::from_json_file(const std::string& path) {
  return RouterWrapper(RouterProfile::from_json(path));
}

RouterWrapper RouterWrapper::from_json_string(const std::string& json_str) {
  return RouterWrapper(RouterProfile::from_json_string(json_str));
}

RouterWrapper RouterWrapper::from_msgpack_file(const std::string& path) {
  return RouterWrapper(RouterProfile::from_binary(path));
}

template <typename T>
const RouterT<T>& RouterWrapper::typed_router() const {
  constexpr bool wants_float64 = std::is_same_v<T, double>;
  // This check keeps the std::get below from meeting the other alternative: uses_float64 mirrors
  // the variant's index, and cleanup keeps the alternative.
  if (wants_float64 != uses_float64) {
    throw std::invalid_argument(uses_float64 ? "Router expects float64, got float32"
                                             : "Router expects float32, got float64");
  }
  return std::get<RouterT<T>>(router);
}

template <typename T>
RouteResponseT<T> RouterWrapper::route(const T* embedding, std::uint64_t size, float cost_bias,
                                       const std::vector<std::string>& models) const {
  return typed_router<T>().route(embedding, size, cost_bias, models);
}

template <typename T>
std::vector<RouteResponseT<T>> RouterWrapper::route_batch(
    const T* embeddings, std::uint64_t rows, std::uint64_t dim, float cost_bias,
    const std::vector<std::string>& models) const {
  const RouterT<T>& typed = typed_router<T>();
  std::vector<RouteResponseT<T>> results;
  results.reserve(rows);
  // Row by row the same as route; on a failing row the partial list is dropped with the throw.
  typed.route_batch(embeddings, rows, dim, cost_bias, models, results);
  return results;
}

// These are the only float and double instantiations; the header's extern declarations stop other
// translation units from instantiating them.
template RouteResponseT<float> RouterWrapper::route(const float*, std::uint64_t, float,
                                                    const std::vector<std::string>&) const;
template RouteResponseT<double> RouterWrapper::route(const double*, std::uint64_t, float,
                                                     const std::vector<std::string>&) const;
template std::vector<RouteResponseT<float>> RouterWrapper::route_batch(
    const float*, std::uint64_t, std::uint64_t, float, const std::vector<std::string>&) const;
template std::vector<RouteResponseT<double>> RouterWrapper::route_batch(
    const double*, std::uint64_t, std::uint64_t, float, const std::vector<std::string>&) const;

std::vector<std::string> RouterWrapper::get_supported_models() const {
  return std::visit(
      [](const auto& typed) {
        std::vector<std::string> ids;
        ids.reserve(typed.profile().models.size());
        // Ids come out in the profile's model order, with any duplicates kept.
        for (const auto& model : typed.profile().models) ids.push_back(model.model_id);
        return ids;
      },
      router);
}

std::int32_t RouterWrapper::get_n_clusters() const {
  return std::visit([](const auto& typed) { return typed.backend().get_n_clusters(); }, router);
}

std::int32_t RouterWrapper::get_embedding_dim() const {
  return std::visit([](const auto& typed) { return typed.embedding_dim(); }, router);
}

std::string RouterWrapper::dtype() const { return uses_float64 ? "float64" : "float32"; }

void RouterWrapper::cleanup() {
  // Assigning a default-constructed RouterT of the held type keeps the same alternative, so
  // uses_float64 and dtype() still hold after cleanup.
  std::visit([](auto& typed) { typed = std::decay_t<decltype(typed)>(); }, router);
}

}  // namespace zelvic
