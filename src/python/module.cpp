// The extension module zelvic_core_ext: declarations only. Argument conversion, overload
// dispatch (float32 first, then float64; a pass without and a pass with implicit conversion),
// exception translation and signatures all come from nanobind and the declared types.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "profile/router_profile.hpp"
#include "python/router_wrapper.hpp"
#include "routing/router.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace zelvic {
namespace {

// Embeddings are read in place, so they must be C-contiguous arrays in host memory.
template <typename T>
using Embedding = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// A batch is a 2-D array with one embedding per row. route_batch passes shape(0) as the count and
// shape(1) as the dimension, so a (5, 768) array is five embeddings of 768 values each.
template <typename T>
using Embeddings = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

using ModelIds = std::vector<std::string>;

// This is instantiated once per element type, which gives the Python classes RouteResponse32 and
// RouteResponse64 with the same four attributes.
template <typename T>
void bind_route_response(nb::module_& m, const char* name) {
  using Response = RouteResponseT<T>;
  // def_ro exposes each field for reading only; assigning to one of them from Python raises an
  // error.
  nb::class_<Response>(m, name)
      .def_ro("selected_model", &Response::selected_model)
      .def_ro("alternatives", &Response::alternatives)
      .def_ro("cluster_id", &Response::cluster_id)
      .def_ro("cluster_distance", &Response::cluster_distance);
}

// The Python names differ from the C++ ones: from_msgpack_file is from_binary and to_json_file is
// to_json. The metadata fields are flattened into read-only properties on the profile itself, so
// the clustering and routing settings appear as top-level attributes.
void bind_router_profile(nb::module_& m) {
  nb::class_<RouterProfile>(m, "RouterProfile")
      .def_static("from_json_file", &RouterProfile::from_json, "path"_a,
                  "Load profile from JSON file")
      .def_static("from_json_string", &RouterProfile::from_json_string, "json_str"_a,
                  "Load profile from JSON string")
      .def_static("from_msgpack_file", &RouterProfile::from_binary, "path"_a,
                  "Load profile from MessagePack binary file")
      .def_static(
          "from_msgpack_bytes",
          [](const nb::bytes& data) {
            // Passing the size explicitly keeps embedded zero bytes, which a MessagePack document
            // routinely holds. The bytes are copied into a std::string before decoding starts.
            return RouterProfile::from_binary_string(std::string(data.c_str(), data.size()));
          },
          "data"_a, "Load profile from MessagePack binary data")
      .def("to_json_string", &RouterProfile::to_json_string, "Serialize profile to JSON string")
      .def("to_json_file", &RouterProfile::to_json, "path"_a, "Write profile to JSON file")
      .def(
          "to_msgpack_bytes",
          [](const RouterProfile& profile) {
            std::string bytes = profile.to_binary_string();
            // This copies the packed document into a new Python bytes object; the local string is
            // released when the lambda returns.
            return nb::bytes(bytes.data(), bytes.size());
          },
          "Serialize profile to MessagePack binary data")
      .def("to_msgpack_file", &RouterProfile::to_binary, "path"_a,
           "Write profile to MessagePack binary file")
      .def("validate", &RouterProfile::validate, "Validate profile data")
      .def_prop_ro("n_clusters", [](const RouterProfile& p) { return p.metadata.n_clusters; })
      .def_prop_ro("embedding_model",
                   [](const RouterProfile& p) { return p.metadata.embedding_model; })
      .def_prop_ro("dtype", [](const RouterProfile& p) { return p.metadata.dtype; })
      .def_prop_ro("silhouette_score",
                   [](const RouterProfile& p) { return p.metadata.silhouette_score; })
      .def_prop_ro("allow_trust_remote_code",
                   [](const RouterProfile& p) { return p.metadata.allow_trust_remote_code; })
      .def_prop_ro("default_cost_preference",
                   [](const RouterProfile& p) { return p.metadata.routing.default_cost_preference; })
      .def_prop_ro("lambda_min", [](const RouterProfile& p) { return p.metadata.routing.lambda_min; })
      .def_prop_ro("lambda_max", [](const RouterProfile& p) { return p.metadata.routing.lambda_max; })
      .def_prop_ro("max_alternatives",
                   [](const RouterProfile& p) { return p.metadata.routing.max_alternatives; })
      .def_prop_ro("max_iter", [](const RouterProfile& p) { return p.metadata.clustering.max_iter; })
      .def_prop_ro("random_state",
                   [](const RouterProfile& p) { return p.metadata.clustering.random_state; })
      .def_prop_ro("n_init", [](const RouterProfile& p) { return p.metadata.clustering.n_init; })
      .def_prop_ro("algorithm",
                   [](const RouterProfile& p) { return p.metadata.clustering.algorithm; })
      .def_prop_ro("normalization_strategy",
                   [](const RouterProfile& p) { return p.metadata.clustering.normalization_strategy; })
      .def_prop_ro("is_float32", &RouterProfile::is_float32)
      .def_prop_ro("is_float64", &RouterProfile::is_float64);
}

// For a single query, the buffer of the 1-D array and its length, shape(0), go to
// RouterWrapper::route together with the bias and the model list.
template <typename T>
RouteResponseT<T> route(const RouterWrapper& router, Embedding<T> embedding,
                        float cost_bias, const ModelIds& models) {
  // No copy is made here: data() points into the caller's array, which the ndarray argument keeps
  // alive for the whole call.
  return router.route(embedding.data(), embedding.shape(0), cost_bias, models);
}

template <typename T>
std::vector<RouteResponseT<T>> route_batch(const RouterWrapper& router,
                                           Embeddings<T> embeddings, float cost_bias,
                                           const ModelIds& models) {
  return router.route_batch(embeddings.data(), embeddings.shape(0), embeddings.shape(1),
                            cost_bias, models);
}

// route and route_batch are each registered twice under one Python name, float first and then
// double. When omitted, cost_bias defaults to 0.5 and models to an empty list.
void bind_router(nb::module_& m) {
  // Unlike RouterProfile, Router offers no bytes loader and no writers; it is built only from a
  // JSON file, a JSON string or a MessagePack file.
  nb::class_<RouterWrapper>(m, "Router")
      .def_static("from_json_file", &RouterWrapper::from_json_file, "path"_a,
                  "Load router from JSON profile file")
      .def_static("from_json_string", &RouterWrapper::from_json_string, "json_str"_a,
                  "Load router from JSON string")
      .def_static("from_msgpack_file", &RouterWrapper::from_msgpack_file, "path"_a,
                  "Load router from MessagePack binary file")
      .def("route", &route<float>, "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = ModelIds(),
           "Route using embedding (float32)")
      .def("route", &route<double>, "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = ModelIds(),
           "Route using embedding (float64)")
      .def("route_batch", &route_batch<float>, "embeddings"_a, "cost_bias"_a = 0.5f,
           "models"_a = ModelIds(), "Batch route embeddings (float32)")
      .def("route_batch", &route_batch<double>, "embeddings"_a, "cost_bias"_a = 0.5f,
           "models"_a = ModelIds(), "Batch route embeddings (float64)")
      .def("get_supported_models", &RouterWrapper::get_supported_models)
      .def("get_n_clusters", &RouterWrapper::get_n_clusters)
      .def("get_embedding_dim", &RouterWrapper::get_embedding_dim)
      .def("cleanup", &RouterWrapper::cleanup, "Explicit cleanup to prevent memory leaks")
      .def_prop_ro("dtype", &RouterWrapper::dtype);
}

}  // namespace
}  // namespace zelvic

// This registers the two response classes, then the profile, then the router, whose route methods
// return those response types.
NB_MODULE(zelvic_core_ext, m) {
  m.doc() = "Routes prompt embeddings to the LLM that best trades expected error against price";
  zelvic::bind_route_response<float>(m, "RouteResponse32");
  zelvic::bind_route_response<double>(m, "RouteResponse64");
  zelvic::bind_router_profile(m);
  zelvic::bind_router(m);
  m.attr("__version__") = ZELVIC_VERSION;  // pyproject.toml's, passed in by the build
}
