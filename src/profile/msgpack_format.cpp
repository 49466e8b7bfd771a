// The MessagePack form of RouterProfile: a map of "metadata", "cluster_centers" and "models",
// with the centre matrix carried as one little-endian binary block.

#include <msgpack.hpp>

#include <bit>          // std::endian
#include <cstddef>      // std::size_t
#include <cstdint>      // std::int32_t, std::uint64_t
#include <cstring>      // std::memcpy
#include <limits>       // std::numeric_limits
#include <map>          // std::map
#include <span>         // std::span
#include <stdexcept>    // std::overflow_error, std::invalid_argument
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <type_traits>  // std::is_same_v
#include <utility>      // std::move
#include <variant>      // std::visit
#include <vector>       // std::vector

#include "profile/router_profile.hpp"
#include "support/file_write.hpp"
#include "support/message.hpp"

namespace zelvic {

namespace {

// The centre block is copied to and from the document as it lies in memory, and the document
// holds it little-endian.
static_assert(std::endian::native == std::endian::little,
              "the centre block is copied in host byte order, which must be little-endian");

/// Largest payload of a MessagePack bin 32.
constexpr std::uint64_t bin32_limit = 4294967295u;

/// rows × cols × element size in bytes, or the largest 64-bit value when the product does not
/// fit (no block of that size can exist, so the saturated value compares as "too large").
std::uint64_t block_bytes(std::uint64_t rows, std::uint64_t cols, std::uint64_t element_size) {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, cols, &count) ||
      __builtin_mul_overflow(count, element_size, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// ==== Writing

/// The packer's output stream: appends straight to the result, so no copy is made at the end.
struct StringSink {
  std::string bytes;
  void write(const char* data, std::size_t size) {
    if (size != 0) bytes.append(data, size);
  }
};

using Packer = msgpack::packer<StringSink>;

void pack_text(Packer& packer, std::string_view text) {
  const std::uint32_t size = msgpack::checked_get_container_size(text.size());
  packer.pack_str(size);
  packer.pack_str_body(text.data(), size);
}

void pack_metadata(Packer& packer, const ProfileMetadata& metadata) {
  packer.pack_map(7);
  pack_text(packer, "n_clusters");
  packer.pack_int32(metadata.n_clusters);
  pack_text(packer, "embedding_model");
  pack_text(packer, metadata.embedding_model);
  pack_text(packer, "dtype");
  pack_text(packer, metadata.dtype);
  pack_text(packer, "silhouette_score");
  packer.pack_float(metadata.silhouette_score);
  pack_text(packer, "allow_trust_remote_code");
  packer.pack(metadata.allow_trust_remote_code);

  const ClusteringConfig& clustering = metadata.clustering;
  pack_text(packer, "clustering");
  packer.pack_map(5);
  pack_text(packer, "max_iter");
  packer.pack_int32(clustering.max_iter);
  pack_text(packer, "random_state");
  packer.pack_int32(clustering.random_state);
  pack_text(packer, "n_init");
  packer.pack_int32(clustering.n_init);
  pack_text(packer, "algorithm");
  pack_text(packer, clustering.algorithm);
  pack_text(packer, "normalization_strategy");
  pack_text(packer, clustering.normalization_strategy);

  const RoutingConfig& routing = metadata.routing;
  pack_text(packer, "routing");
  packer.pack_map(4);
  pack_text(packer, "lambda_min");
  packer.pack_float(routing.lambda_min);
  pack_text(packer, "lambda_max");
  packer.pack_float(routing.lambda_max);
  pack_text(packer, "default_cost_preference");
  packer.pack_float(routing.default_cost_preference);
  pack_text(packer, "max_alternatives");
  packer.pack_int32(routing.max_alternatives);
}

/// "n_clusters" repeats the metadata value; "dtype" and the block follow the matrix itself.
template <typename T>
void pack_centers(Packer& packer, const RowMatrix<T>& matrix, std::int32_t n_clusters,
                  std::uint32_t data_bytes) {
  packer.pack_map(4);
  pack_text(packer, "n_clusters");
  packer.pack_int32(n_clusters);
  pack_text(packer, "feature_dim");
  packer.pack_int32(static_cast<std::int32_t>(matrix.cols));
  pack_text(packer, "dtype");
  pack_text(packer, std::is_same_v<T, double> ? "float64" : "float32");
  pack_text(packer, "data");
  packer.pack_bin(data_bytes);
  packer.pack_bin_body(reinterpret_cast<const char*>(matrix.data.get()), data_bytes);
}

void pack_model(Packer& packer, const ModelFeatures& model) {
  packer.pack_map(5);
  pack_text(packer, "provider");
  pack_text(packer, model.provider);
  pack_text(packer, "model_name");
  pack_text(packer, model.model_name);
  pack_text(packer, "cost_per_1m_input_tokens");
  packer.pack_float(model.cost_per_1m_input_tokens);
  pack_text(packer, "cost_per_1m_output_tokens");
  packer.pack_float(model.cost_per_1m_output_tokens);
  pack_text(packer, "error_rates");
  packer.pack_array(msgpack::checked_get_container_size(model.error_rates.size()));
  for (float rate : model.error_rates) packer.pack_float(rate);
}

// ==== Reading

/// A decoded map by key. Keys may be str or bin; a repeated key keeps its last value.
using ObjectMap = std::map<std::string, msgpack::object>;

ObjectMap to_map(const msgpack::object& object) {
  if (object.type != msgpack::type::MAP) throw msgpack::type_error();
  ObjectMap map;
  for (const msgpack::object_kv& entry : std::span(object.via.map.ptr, object.via.map.size)) {
    map.insert_or_assign(entry.key.as<std::string>(), entry.val);
  }
  return map;
}

// The library's own conversions already accept exactly what each field allows: std::int32_t
// takes only integers in range (never a float), float takes float 32, float 64 or any integer,
// bool only true or false, std::string either a str or a bin, std::vector<float> an array of
// such floats. Every rejection is msgpack::type_error.

/// Replaces `field` when `key` is present; a missing key keeps the default.
template <typename V>
void read_optional(const ObjectMap& map, const std::string& key, V& field) {
  if (auto found = map.find(key); found != map.end()) field = found->second.as<V>();
}

/// The bytes of a str or a bin, still inside the input.
std::string_view raw_bytes(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::BIN:
      return {object.via.bin.ptr, object.via.bin.size};
    case msgpack::type::STR:
      return {object.via.str.ptr, object.via.str.size};
    default:
      throw msgpack::type_error();
  }
}

ProfileMetadata read_metadata(const ObjectMap& map) {
  ProfileMetadata metadata;
  metadata.n_clusters = map.at("n_clusters").as<std::int32_t>();
  metadata.embedding_model = map.at("embedding_model").as<std::string>();
  read_optional(map, "dtype", metadata.dtype);
  read_optional(map, "silhouette_score", metadata.silhouette_score);
  read_optional(map, "allow_trust_remote_code", metadata.allow_trust_remote_code);
  if (auto found = map.find("clustering"); found != map.end()) {
    const ObjectMap clustering = to_map(found->second);
    read_optional(clustering, "max_iter", metadata.clustering.max_iter);
    read_optional(clustering, "random_state", metadata.clustering.random_state);
    read_optional(clustering, "n_init", metadata.clustering.n_init);
    read_optional(clustering, "algorithm", metadata.clustering.algorithm);
    read_optional(clustering, "normalization_strategy", metadata.clustering.normalization_strategy);
  }
  if (auto found = map.find("routing"); found != map.end()) {
    const ObjectMap routing = to_map(found->second);
    read_optional(routing, "lambda_min", metadata.routing.lambda_min);
    read_optional(routing, "lambda_max", metadata.routing.lambda_max);
    read_optional(routing, "default_cost_preference", metadata.routing.default_cost_preference);
    read_optional(routing, "max_alternatives", metadata.routing.max_alternatives);
  }
  return metadata;
}

/// Copies the block into a new n_clusters × feature_dim matrix once its length is confirmed.
/// A shape whose byte size overflows 64 bits reports 18446744073709551615 as the expected
/// count: no input can be that long, so it can never match.
template <typename T>
RowMatrix<T> read_matrix(std::int32_t n_clusters, std::int32_t feature_dim,
                         std::string_view data) {
  const std::uint64_t expected = block_bytes(static_cast<std::uint64_t>(n_clusters),
                                             static_cast<std::uint64_t>(feature_dim), sizeof(T));
  if (data.size() != expected) {
    throw std::invalid_argument(format_message(
        std::is_same_v<T, double>
            ? "cluster_centers data size mismatch: expected {} bytes (float64), got {}"
            : "cluster_centers data size mismatch: expected {} bytes (float32), got {}",
        expected, data.size()));
  }
  RowMatrix<T> matrix(n_clusters, feature_dim);
  std::memcpy(matrix.data.get(), data.data(), data.size());
  return matrix;
}

/// The element type comes from metadata.dtype alone: "float64" means 64-bit, anything else
/// 32-bit (the centre map's own "dtype" is not read).
ClusterCenters read_centers(const ObjectMap& map, const std::string& dtype) {
  const auto n_clusters = map.at("n_clusters").as<std::int32_t>();
  const auto feature_dim = map.at("feature_dim").as<std::int32_t>();
  const std::string_view data = raw_bytes(map.at("data"));
  if (n_clusters < 1) {
    throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n_clusters));
  }
  if (feature_dim < 1) {
    throw std::invalid_argument(
        format_message("feature_dim must be positive, got {}", feature_dim));
  }
  if (dtype == "float64") return read_matrix<double>(n_clusters, feature_dim, data);
  return read_matrix<float>(n_clusters, feature_dim, data);
}

ModelFeatures read_model(const msgpack::object& object) {
  const ObjectMap map = to_map(object);
  ModelFeatures model;
  model.provider = map.at("provider").as<std::string>();
  model.model_name = map.at("model_name").as<std::string>();
  model.model_id = model.provider + "/" + model.model_name;
  model.cost_per_1m_input_tokens = map.at("cost_per_1m_input_tokens").as<float>();
  model.cost_per_1m_output_tokens = map.at("cost_per_1m_output_tokens").as<float>();
  model.error_rates = map.at("error_rates").as<std::vector<float>>();
  return model;
}

/// Lets str and bin objects point into the input instead of a copy in the unpacker's zone;
/// the input outlives the decoded object, and the centre block is then copied only once.
bool refer_to_input(msgpack::type::object_type, std::size_t, void*) { return true; }

/// The library's parser with a visitor that builds nothing: it walks one object and reports
/// what the unpacker would report, with the unpacker's own exceptions and texts, but a header
/// announcing billions of elements reserves nothing here.
struct CheckOnly : msgpack::null_visitor {
  void parse_error(std::size_t, std::size_t) { throw msgpack::parse_error("parse error"); }
  void insufficient_bytes(std::size_t, std::size_t) {
    throw msgpack::insufficient_bytes("insufficient bytes");
  }
};

/// Decodes one object from the start of `bytes`; anything after it is ignored.
///
/// The unpacker reserves room for every element an array or map header announces as soon as it
/// reads the header, so a 6-byte input claiming four billion elements would ask for tens of
/// gigabytes. The input is therefore first walked by CheckOnly: a cut-short input ends in
/// "insufficient bytes" and a byte that can start no object in "parse error", as the library
/// itself decides. Only an input holding a whole object is then unpacked, with the library's
/// default limits; a whole object holds at least one byte per element, entry or payload byte,
/// so every reservation is bounded by the input length.
msgpack::object_handle unpack_document(const std::string& bytes) {
  CheckOnly check;
  msgpack::parse(bytes.data(), bytes.size(), check);
  return msgpack::unpack(bytes.data(), bytes.size(), refer_to_input);
}

}  // namespace

std::string RouterProfile::to_binary_string() const {
  // Checked before anything is packed, so an oversized block yields no bytes at all.
  const std::uint64_t data_bytes = std::visit(
      [](const auto& matrix) {
        return block_bytes(static_cast<std::uint64_t>(matrix.rows),
                           static_cast<std::uint64_t>(matrix.cols),
                           sizeof(*matrix.data.get()));
      },
      cluster_centers);
  if (data_bytes > bin32_limit) {
    throw std::overflow_error("Cluster centers data exceeds MessagePack bin32 limit");
  }

  StringSink sink;
  sink.bytes.reserve(static_cast<std::size_t>(data_bytes) + 1024);
  Packer packer(sink);
  packer.pack_map(3);
  pack_text(packer, "metadata");
  pack_metadata(packer, metadata);
  pack_text(packer, "cluster_centers");
  std::visit(
      [&](const auto& matrix) {
        pack_centers(packer, matrix, metadata.n_clusters, static_cast<std::uint32_t>(data_bytes));
      },
      cluster_centers);
  pack_text(packer, "models");
  packer.pack_array(msgpack::checked_get_container_size(models.size()));
  for (const ModelFeatures& model : models) pack_model(packer, model);
  return std::move(sink.bytes);
}

void RouterProfile::to_binary(const std::string& path) const {
  const std::string bytes = to_binary_string();
  write_file_replacing(path, bytes, "binary profile file");
}

RouterProfile RouterProfile::from_binary_string(const std::string& bytes) {
  const msgpack::object_handle handle = unpack_document(bytes);
  const ObjectMap root = to_map(handle.get());

  RouterProfile profile;
  profile.metadata = read_metadata(to_map(root.at("metadata")));
  profile.cluster_centers =
      read_centers(to_map(root.at("cluster_centers")), profile.metadata.dtype);

  const msgpack::object& models = root.at("models");
  if (models.type != msgpack::type::ARRAY) throw msgpack::type_error();
  profile.models.reserve(models.via.array.size);
  for (const msgpack::object& model : std::span(models.via.array.ptr, models.via.array.size)) {
    profile.models.push_back(read_model(model));
  }
  return profile;
}

RouterProfile RouterProfile::from_binary(const std::string& path) {
  return from_binary_string(read_whole_file(path, "binary profile file"));
}

}  // namespace zelvic
