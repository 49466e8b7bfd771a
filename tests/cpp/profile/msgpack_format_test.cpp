/*
 * Tests the MessagePack reading and writing of RouterProfile. Writing tests compare the encoder's
 * bytes, shown as spaced hexadecimal, with hand-computed headers and values. Reading tests start
 * from sample_document(), a Node tree that mirrors sample_profile() without using the writer. They
 * apply a list of Edit closures addressed by dotted paths, pack the tree, and state the expected
 * outcome as a Thrown pairing an exception type with its message. Round-trip tests tie the two
 * sides together: an encoded profile, including awkward floats and both element types, must decode
 * to an equal profile.
 */
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "common/expect_throw.hpp"
#include "common/temp_dir.hpp"
#include "profile/router_profile.hpp"

namespace zelvic {
namespace {

// ==== Bytes as hexadecimal text

/// "83 a8 6d ..." for readable comparisons.
std::string hex(std::string_view bytes) {
  // Each byte becomes two digits, high nibble first; 0x83 gives digits[8] and digits[3], "83".
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Iterating as unsigned char keeps bytes from 0x80 up non-negative, so 0xff shifts to index 15
  // rather than a negative value.
  for (unsigned char byte : bytes) {
    // The blank goes only between bytes, so n bytes give 3n-1 characters; hex_after_key relies on
    // this spacing.
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

/// The bytes of hexadecimal text; blanks are ignored.
std::string unhex(std::string_view text) {
  std::string bytes;
  // Each non-blank position starts a two-digit pair, so "c4 08" yields the bytes 0xc4 and 0x08.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    // std::stoi with base 16 parses the pair; text that is not hexadecimal makes it throw
    // std::invalid_argument.
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    // Together with the loop's own increment this steps over both digits of the pair.
    ++i;
  }
  return bytes;
}

/// Hex of a fixstr (a text shorter than 32 bytes): header 0xa0 | length, then the text.
std::string str_hex(std::string_view text) {
  // The length is ORed into the low five bits of 0xa0, so "e5" gives "a2 65 35"; texts of 32 bytes
  // or more would spill into the header bits.
  return hex(std::string(1, static_cast<char>(0xa0 | text.size())) + std::string(text));
}

/// Hex of the `count` bytes that follow the first str key `key` in `bytes`.
std::string hex_after_key(const std::string& bytes, std::string_view key, std::size_t count) {
  // The search runs on the hex text so that keys and expected values can be written as readable
  // hex.
  const std::string all = hex(bytes);
  const std::string pattern = str_hex(key) + " ";
  // Only the first occurrence is found, so keys that appear in both maps, such as "n_clusters" and
  // "dtype", match the metadata copy, which the writer emits first.
  const auto at = all.find(pattern);
  // This text equals no expected hex, so a failing comparison prints something readable.
  if (at == std::string::npos) return "key not found";
  // count bytes span count*3-1 characters; 5 bytes give 14 characters, as in "ca 3f 00 00 00".
  return all.substr(at + pattern.size(), count * 3 - 1);
}

// ==== Profiles

/// A valid 2-cluster profile with one embedding dimension; every float is exact in binary32.
RouterProfile sample_profile() {
  RouterProfile profile;
  ProfileMetadata& metadata = profile.metadata;
  // This matches the two centre rows and the two error rates per model below; validate() checks at
  // least the row count against it.
  metadata.n_clusters = 2;
  metadata.embedding_model = "e5";
  metadata.dtype = "float32";
  metadata.silhouette_score = 0.5f;
  metadata.allow_trust_remote_code = true;
  // In field order: max_iter, random_state, n_init, algorithm, normalization_strategy, as
  // sample_document() spells them out.
  metadata.clustering = {100, -1, 3, "elkan", "none"};
  // lambda_min, lambda_max, default_cost_preference, max_alternatives, in the order
  // sample_document() uses.
  metadata.routing = {0.25f, 1.5f, 0.75f, 3};
  // Two rows of one feature each; the writer emits them as an 8-byte bin block.
  RowMatrix<float> centers(2, 1);
  centers(0, 0) = 0.25f;
  centers(1, 0) = -1.0f;
  profile.cluster_centers = std::move(centers);
  // Each entry holds the id, provider, model name, one error rate per cluster, and input and
  // output prices. The id is not written; decoding rebuilds it as provider/model_name.
  profile.models = {
      {"openai/gpt-4o", "openai", "gpt-4o", {0.125f, 0.5f}, 2.5f, 10.0f},
      {"x/y", "x", "y", {1.0f, 0.0f}, 0.0f, 3.0f},
  };
  return profile;
}

/// A valid profile whose floats are not short decimals, with centres of either element type.
RouterProfile awkward_profile(bool float64) {
  RouterProfile profile = sample_profile();
  // 0.1f and the values below have no short decimal form, so any text or rounding step in the
  // encoding would change them.
  profile.metadata.silhouette_score = 0.1f;
  // The extremes of the binary32 range: a tiny normal value, the largest finite value and the
  // smallest subnormal.
  profile.metadata.routing.lambda_min = 1e-30f;
  profile.metadata.routing.lambda_max = std::numeric_limits<float>::max();
  profile.metadata.routing.default_cost_preference = std::numeric_limits<float>::denorm_min();
  // The count is needed because the literal holds a NUL. The 14 bytes are "with", the NUL, "nul
  // and " and the byte 0xff, and all of them must survive the round trip.
  profile.metadata.embedding_model = std::string("with\0nul and \xff", 14);
  profile.models[0].error_rates = {1.0f / 3.0f, 0.7f};
  // 16777215 is 2^24-1, the largest odd integer a binary32 holds exactly.
  profile.models[0].cost_per_1m_input_tokens = 16777215.0f;
  profile.models[1].cost_per_1m_output_tokens = 1e-7f;
  if (float64) {
    RowMatrix<double> centers(2, 3);
    // Six values fill a 2x3 matrix row by row. -0.0 sits at index 4, element (1,1), which the
    // round-trip test checks by its sign bit.
    const double values[] = {0.1, -1e-300, 1.0 / 3.0, 4e300, -0.0, 12345.678901234567};
    // The storage is row-major and sizeof values is 48 bytes, exactly six doubles.
    std::memcpy(centers.data.get(), values, sizeof values);
    profile.cluster_centers = std::move(centers);
    // Keeps metadata in step with the matrix, because the reader picks the element type from
    // metadata.dtype alone.
    profile.metadata.dtype = "float64";
  } else {
    RowMatrix<float> centers(2, 3);
    // The float32 counterparts: 3e38f is near the top of the range and -1e-38f is close to the
    // smallest normal magnitude.
    const float values[] = {0.1f, -1e-38f, 1.0f / 3.0f, 3e38f, -0.0f, 12345.679f};
    std::memcpy(centers.data.get(), values, sizeof values);
    profile.cluster_centers = std::move(centers);
  }
  return profile;
}

// ==== Test documents

/// A MessagePack value for hand-built documents: a scalar packed by a function, a map whose
/// entries keep their order (repeats allowed), or an array. Maps and arrays can be edited by
/// a dotted path ("metadata.clustering.max_iter", "models.0.error_rates") before packing.
struct Node {
  // A node holds one of the following: a write closure (scalar), ordered key/value pairs (map) or
  // items (array). pack_node switches on kind to choose which one it uses.
  enum class Kind { scalar, map, array };
  Kind kind = Kind::scalar;
  // Only scalars use this; it appends the encoded value to the buffer it is given.
  std::function<void(msgpack::sbuffer&)> write;
  std::string text;  ///< of str and bin scalars, so that map keys can be found by name
  // A vector rather than a map keeps insertion order and allows duplicate keys, which the
  // repeated-key tests need.
  std::vector<std::pair<Node, Node>> entries;
  std::vector<Node> items;

  Node() = default;
  // Implicit, so string literals can stand for str keys and values directly inside map({...})
  // initialiser lists.
  Node(const char* value);  // a str
};

using Packer = msgpack::packer<msgpack::sbuffer>;

// Turns a packer callback into a buffer writer. The callback is captured by value, so nodes can be
// copied freely into edits and trees.
Node scalar(std::function<void(Packer&)> pack) {
  Node node;
  // A packer is built at write time, bound to whichever buffer the node is finally packed into.
  node.write = [pack](msgpack::sbuffer& buffer) {
    Packer packer(buffer);
    pack(packer);
  };
  return node;
}
Node s(std::string value) {
  Node node = scalar([value](Packer& p) { p.pack(value); });
  // Keeping the text lets child() find this node when it is used as a map key.
  node.text = value;
  return node;
}
// Delegates to s(), so a literal and s("...") build identical nodes.
Node::Node(const char* value) : Node(s(value)) {}
Node b(std::string value) {
  Node node = scalar([value](Packer& p) {
    // pack_bin writes only the bin header with the length; pack_bin_body then writes the bytes
    // themselves.
    p.pack_bin(static_cast<std::uint32_t>(value.size()));
    p.pack_bin_body(value.data(), static_cast<std::uint32_t>(value.size()));
  });
  // A bin key carries its text too, so paths and the repeated-key test can match it by spelling.
  node.text = value;
  return node;
}
// pack_int64 leaves the encoding width to the packer, so small values come out in compact forms;
// wider encodings of small numbers need raw().
Node i(std::int64_t value) { return scalar([value](Packer& p) { p.pack_int64(value); }); }
Node u(std::uint64_t value) { return scalar([value](Packer& p) { p.pack_uint64(value); }); }
Node f32(float value) { return scalar([value](Packer& p) { p.pack_float(value); }); }
Node f64(double value) { return scalar([value](Packer& p) { p.pack_double(value); }); }
Node boolean(bool value) { return scalar([value](Packer& p) { p.pack(value); }); }
Node nil() { return scalar([](Packer& p) { p.pack_nil(); }); }
/// Bytes written as given, for encodings the packer never chooses.
Node raw(std::string_view hex_text) {
  Node node;
  // The hex is converted once, when the node is built, and the bytes are copied into the closure.
  node.write = [bytes = unhex(hex_text)](msgpack::sbuffer& buffer) {
    buffer.write(bytes.data(), bytes.size());
  };
  return node;
}
Node map(std::vector<std::pair<Node, Node>> entries) {
  Node node;
  node.kind = Node::Kind::map;
  node.entries = std::move(entries);
  return node;
}
Node array(std::vector<Node> items) {
  Node node;
  node.kind = Node::Kind::array;
  node.items = std::move(items);
  return node;
}

// Recursive: a container writes its header, then its children depth-first, so the bytes follow the
// tree's order.
void pack_node(msgpack::sbuffer& buffer, const Node& node) {
  Packer packer(buffer);
  switch (node.kind) {
    case Node::Kind::scalar:
      // A scalar writes straight into the shared buffer through its own closure.
      node.write(buffer);
      break;
    case Node::Kind::map:
      // The header counts every entry, duplicates included, so a repeated key yields a map that
      // declares one more pair.
      packer.pack_map(static_cast<std::uint32_t>(node.entries.size()));
      for (const auto& [key, value] : node.entries) {
        // Key then value, pair by pair, in the order of the entries vector.
        pack_node(buffer, key);
        pack_node(buffer, value);
      }
      break;
    case Node::Kind::array:
      packer.pack_array(static_cast<std::uint32_t>(node.items.size()));
      for (const Node& item : node.items) pack_node(buffer, item);
      break;
  }
}

std::string encode(const Node& node) {
  msgpack::sbuffer buffer;
  pack_node(buffer, node);
  // The packed bytes are copied out of the sbuffer before it is destroyed.
  return std::string(buffer.data(), buffer.size());
}

/// The child named by one path segment: a map's first entry with that key, an array's item by
/// index. Returns null when absent.
Node* child(Node& node, std::string_view segment) {
  // For arrays the segment is a decimal index. A non-number makes stoul throw and an index past
  // the end makes at() throw std::out_of_range, rather than returning null.
  if (node.kind == Node::Kind::array) return &node.items.at(std::stoul(std::string(segment)));
  // The first entry whose key text matches wins; later duplicates are reachable only through
  // repeat().
  for (auto& [key, value] : node.entries) {
    if (key.text == segment) return &value;
  }
  // Also returned for scalar nodes, whose entries are empty.
  return nullptr;
}

/// The node at a dotted path.
Node& node_at(Node& root, std::string_view path) {
  Node* node = &root;
  // Walks one segment at a time; "models.0.error_rates" goes to the models array, then item 0,
  // then that map's error_rates entry.
  while (!path.empty()) {
    const auto dot = path.find('.');
    // When there is no dot, substr(0, npos) takes the whole remaining path as the last segment.
    node = child(*node, path.substr(0, dot));
    // A misspelled path throws instead of silently leaving the document unedited, so a broken test
    // case cannot pass.
    if (!node) throw std::logic_error("test document has no " + std::string(path));
    path.remove_prefix(dot == std::string_view::npos ? path.size() : dot + 1);
  }
  return *node;
}

/// The map holding the last segment of `path`, and that segment.
std::pair<Node*, std::string_view> parent_of(Node& root, std::string_view path) {
  // Splits at the last dot; "models.0.error_rates" gives the node at "models.0" and the segment
  // "error_rates".
  const auto dot = path.rfind('.');
  // A top-level key's parent is the root map itself.
  if (dot == std::string_view::npos) return {&root, path};
  return {&node_at(root, path.substr(0, dot)), path.substr(dot + 1)};
}

using Edit = std::function<void(Node&)>;

/// Replaces the value at `path`, or appends the key when the map lacks it.
Edit with(std::string path, Node value) {
  // Path and value are captured by copy, so the same Edit can be applied to several fresh trees.
  return [path, value](Node& root) {
    auto [parent, last] = parent_of(root, path);
    // When the parent is an array, child() resolves the index, so "models.0" replaces a whole
    // model.
    if (Node* target = child(*parent, last)) {
      *target = value;
    } else {
      // A missing key is added as a str key at the end of the map.
      parent->entries.emplace_back(s(std::string(last)), value);
    }
  };
}

/// Removes every entry with the path's key from its map.
Edit without(std::string path) {
  return [path](Node& root) {
    auto [parent, last] = parent_of(root, path);
    // Every matching key is removed, not just the first, so duplicates leave no stray occurrence.
    std::erase_if(parent->entries, [&](const auto& entry) { return entry.first.text == last; });
  };
}

/// Appends one more entry to the map at `path`, so that its key may occur twice.
Edit repeat(std::string path, Node key, Node value) {
  // No existing key is checked or replaced; the new pair simply follows the earlier ones in the
  // map.
  return [path, key, value](Node& root) { node_at(root, path).entries.emplace_back(key, value); };
}

/// The little-endian bytes of 32-bit floats.
std::string float_block(std::vector<float> values) {
  // Copies each float's in-memory bytes, four per value. On a little-endian host, 0.25f and -1.0f
  // give 00 00 80 3e 00 00 80 bf, as in the written centre block.
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

/// sample_profile() built by hand, independently of the writer.
Node sample_document() {
  // Builds one model map in the writer's key order. There is no model_id key, because the reader
  // derives the id from provider and model_name.
  auto model = [](const char* provider, const char* name, float in, float out,
                  std::vector<float> rates) {
    std::vector<Node> rate_nodes;
    for (float rate : rates) rate_nodes.push_back(f32(rate));
    return map({{"provider", provider},
                {"model_name", name},
                {"cost_per_1m_input_tokens", f32(in)},
                {"cost_per_1m_output_tokens", f32(out)},
                {"error_rates", array(rate_nodes)}});
  };
  // Root key order is metadata, cluster_centers, models. The centre block is 8 bytes: two rows of
  // one float32 each.
  return map({
      {"metadata", map({{"n_clusters", i(2)},
                        {"embedding_model", "e5"},
                        {"dtype", "float32"},
                        {"silhouette_score", f32(0.5f)},
                        {"allow_trust_remote_code", boolean(true)},
                        {"clustering", map({{"max_iter", i(100)},
                                            {"random_state", i(-1)},
                                            {"n_init", i(3)},
                                            {"algorithm", "elkan"},
                                            {"normalization_strategy", "none"}})},
                        {"routing", map({{"lambda_min", f32(0.25f)},
                                         {"lambda_max", f32(1.5f)},
                                         {"default_cost_preference", f32(0.75f)},
                                         {"max_alternatives", i(3)}})}})},
      {"cluster_centers", map({{"n_clusters", i(2)},
                               {"feature_dim", i(1)},
                               {"dtype", "float32"},
                               {"data", b(float_block({0.25f, -1.0f}))}})},
      {"models", array({model("openai", "gpt-4o", 2.5f, 10.0f, {0.125f, 0.5f}),
                        model("x", "y", 0.0f, 3.0f, {1.0f, 0.0f})})},
  });
}

std::string document(const std::vector<Edit>& edits) {
  // Every call starts from a fresh sample tree, so edits from one case never leak into another.
  Node root = sample_document();
  // Edits apply in list order, so a later edit sees the tree that earlier ones produced.
  for (const Edit& edit : edits) edit(root);
  return encode(root);
}

using testing::ends_as;
using testing::thrown;
using testing::Thrown;

/// Decoding `bytes`, as a call whose failure a test states.
std::function<void()> decoding(std::string bytes) {
  // The decoded profile is discarded; only whether the call throws, and what it throws, matters to
  // ends_as.
  return [bytes = std::move(bytes)] { RouterProfile::from_binary_string(bytes); };
}

/// The library's errors: cut-short and malformed input, a value of the wrong type (its type
/// error carries the plain text of std::bad_cast), and the map lookup of a missing key.
const Thrown cut_short = thrown<msgpack::insufficient_bytes>("insufficient bytes");
const Thrown malformed = thrown<msgpack::parse_error>("parse error");
// The message text of std::bad_cast is implementation-defined, so it is taken from the library
// instead of being spelled out.
const Thrown wrong_type = thrown<msgpack::type_error>(std::bad_cast().what());
// The std::out_of_range message that map::at gives for an absent key.
const Thrown missing = thrown<std::out_of_range>("map::at");
/// The reader's own content checks.
Thrown invalid(const std::string& message) { return thrown<std::invalid_argument>(message); }

// ==== Writing

TEST(MsgpackWrite, ReproducesTheWorkedBytes) {
  RouterProfile three = sample_profile();
  // With 3 the positive fixint 03 is distinct from the other one-byte values near it in the
  // prefix.
  three.metadata.n_clusters = 3;
  // 83 is a root map of three entries, a8 and eight bytes spell "metadata", 87 is its seven-entry
  // map, then aa "n_clusters" and the value 03.
  const std::string prefix = "83 a8 6d 65 74 61 64 61 74 61 87 aa 6e 5f 63 6c 75 73 74 65 72 73 03";
  EXPECT_EQ(hex(three.to_binary_string()).substr(0, prefix.size()), prefix);

  const std::string bytes = sample_profile().to_binary_string();
  // ca is the float 32 header, followed by 0.5f in big-endian order, 3f 00 00 00.
  EXPECT_EQ(hex_after_key(bytes, "silhouette_score", 5), "ca 3f 00 00 00");
  // af is a 15-byte str key, 84 a four-entry map and c4 08 a bin 8 of 8 bytes. Map floats are
  // big-endian, but the centre block holds raw bytes: 0.25f is 00 00 80 3e and -1.0f is 00 00 80
  // bf.
  const std::string centre_entry =
      "af 63 6c 75 73 74 65 72 5f 63 65 6e 74 65 72 73 84 aa 6e 5f 63 6c 75 73 74 65 72 73 02 ab "
      "66 65 61 74 75 72 65 5f 64 69 6d 01 a5 64 74 79 70 65 a7 66 6c 6f 61 74 33 32 a4 64 61 74 "
      "61 c4 08 00 00 80 3e 00 00 80 bf";
  EXPECT_NE(hex(bytes).find(centre_entry), std::string::npos) << hex(bytes);
}

TEST(MsgpackWrite, WholeDocumentHasFixedHeadersKeyOrderAndFloat32) {
  // Wrapping each key in blanks lets the pieces join into text with the same spacing hex()
  // produces.
  auto key = [](std::string_view name) {
    std::string spaced = " ";  // built by appending: GCC 12 misreports " " + std::string
    spaced += str_hex(name);
    spaced += ' ';
    return spaced;
  };
  auto model = [&](std::string_view provider, std::string_view name, const std::string& prices,
                   const std::string& rates) {
    // 85 is a five-entry model map; the prices and rates are passed in as preformatted hex.
    return std::string("85") + key("provider") + str_hex(provider) + key("model_name") +
           str_hex(name) + key("cost_per_1m_input_tokens") + prices + rates;
  };
  // Worked values: 87 is seven metadata entries, 64 is max_iter 100, ff is random_state -1 as a
  // negative fixint and c3 is true. 3e 80 00 00, 3f c0 00 00 and 3f 40 00 00 are 0.25, 1.5 and
  // 0.75, and 92 is a two-model array.
  const std::string expected =
      "83" + key("metadata") + "87" + key("n_clusters") + "02" + key("embedding_model") +
      str_hex("e5") + key("dtype") + str_hex("float32") + key("silhouette_score") +
      "ca 3f 00 00 00" + key("allow_trust_remote_code") + "c3" + key("clustering") + "85" +
      key("max_iter") + "64" + key("random_state") + "ff" + key("n_init") + "03" +
      key("algorithm") + str_hex("elkan") + key("normalization_strategy") + str_hex("none") +
      key("routing") + "84" + key("lambda_min") + "ca 3e 80 00 00" + key("lambda_max") +
      "ca 3f c0 00 00" + key("default_cost_preference") + "ca 3f 40 00 00" +
      key("max_alternatives") + "03" + key("cluster_centers") + "84" + key("n_clusters") + "02" +
      key("feature_dim") + "01" + key("dtype") + str_hex("float32") + key("data") +
      "c4 08 00 00 80 3e 00 00 80 bf" + key("models") + "92 " +
      model("openai", "gpt-4o", "ca 40 20 00 00" + key("cost_per_1m_output_tokens") +
                                    "ca 41 20 00 00",
            key("error_rates") + "92 ca 3e 00 00 00 ca 3f 00 00 00 ") +
      model("x", "y", "ca 00 00 00 00" + key("cost_per_1m_output_tokens") + "ca 40 40 00 00",
            key("error_rates") + "92 ca 3f 80 00 00 ca 00 00 00 00");
  // The whole document is compared, so key order, header widths and float widths are all fixed at
  // once.
  EXPECT_EQ(hex(sample_profile().to_binary_string()), expected);
}

TEST(MsgpackWrite, ScalarsTakeTheShortestForm) {
  struct Case {
    const char* key;
    std::function<void(RouterProfile&)> set;
    const char* bytes;
  };
  auto random_state = [](std::int32_t v) {
    return [v](RouterProfile& p) { p.metadata.clustering.random_state = v; };
  };
  // Unsigned forms hold non-negative values: 200 gives cc c8 and 128 gives cc 80, because a
  // positive fixint stops at 127. Negative fixints stop at -32 (e0), so -33 needs int 8 and comes
  // out as d0 df.
  const Case cases[] = {
      {"n_clusters", [](RouterProfile& p) { p.metadata.n_clusters = 200; }, "cc c8"},
      {"max_iter", [](RouterProfile& p) { p.metadata.clustering.max_iter = 70000; },
       "ce 00 01 11 70"},
      {"random_state", random_state(-1), "ff"},
      {"random_state", random_state(0), "00"},
      {"random_state", random_state(127), "7f"},
      {"random_state", random_state(128), "cc 80"},
      {"random_state", random_state(255), "cc ff"},
      {"random_state", random_state(256), "cd 01 00"},
      {"random_state", random_state(65535), "cd ff ff"},
      {"random_state", random_state(65536), "ce 00 01 00 00"},
      {"random_state", random_state(2147483647), "ce 7f ff ff ff"},
      {"random_state", random_state(-32), "e0"},
      {"random_state", random_state(-33), "d0 df"},
      {"random_state", random_state(-128), "d0 80"},
      {"random_state", random_state(-129), "d1 ff 7f"},
      {"random_state", random_state(-32768), "d1 80 00"},
      {"random_state", random_state(-32769), "d2 ff ff 7f ff"},
      {"random_state", random_state(-2147483647 - 1), "d2 80 00 00 00"},
      {"allow_trust_remote_code",
       [](RouterProfile& p) { p.metadata.allow_trust_remote_code = false; }, "c2"},
      // Integral floats stay float 32.
      {"lambda_max", [](RouterProfile& p) { p.metadata.routing.lambda_max = 2.0f; },
       "ca 40 00 00 00"},
      {"silhouette_score", [](RouterProfile& p) { p.metadata.silhouette_score = -0.0f; },
       "ca 80 00 00 00"},
  };
  for (const Case& c : cases) {
    RouterProfile profile = sample_profile();
    c.set(profile);
    // The byte count comes from the expected text: "cc c8" has 5 characters, and (5+1)/3 is 2.
    const std::size_t count = (std::string_view(c.bytes).size() + 1) / 3;
    // The first matching key is the metadata one, so these cases read metadata values even where
    // the centre map repeats the key.
    EXPECT_EQ(hex_after_key(profile.to_binary_string(), c.key, count), c.bytes) << c.key;
  }
}

TEST(MsgpackWrite, LengthHeadersGrowWithTheContent) {
  struct Case {
    const char* key;
    std::function<void(RouterProfile&)> set;
    const char* header;
  };
  // Each factory returns a setter, so one profile field is varied per case while the rest stay at
  // the sample values.
  auto text = [](std::size_t size) {
    return [size](RouterProfile& p) { p.metadata.embedding_model.assign(size, 'e'); };
  };
  // A single row of cols floats gives a block of 4*cols bytes. It is zero-filled so every written
  // byte is defined.
  auto block = [](std::int64_t cols) {
    return [cols](RouterProfile& p) {
      RowMatrix<float> centers(1, cols);
      std::fill_n(centers.data.get(), cols, 0.0f);
      p.cluster_centers = std::move(centers);
    };
  };
  auto rates = [](std::size_t count) {
    return [count](RouterProfile& p) { p.models[0].error_rates.assign(count, 0.0f); };
  };
  // Thresholds: fixstr ends at 31 and str 8 at 255, and bin 8 ends at 255 bytes, so 63 floats (252
  // = fc) fit but 64 (256 bytes) need bin 16. 16384 floats make 65536 bytes and need bin 32.
  // Fixarray ends at 15 items, and array 16 at 65535.
  const Case cases[] = {
      {"embedding_model", text(0), "a0"},
      {"embedding_model", text(31), "bf"},
      {"embedding_model", text(32), "d9 20"},
      {"embedding_model", text(255), "d9 ff"},
      {"embedding_model", text(256), "da 01 00"},
      {"embedding_model", text(65535), "da ff ff"},
      {"embedding_model", text(65536), "db 00 01 00 00"},
      {"data", block(0), "c4 00"},
      {"data", block(63), "c4 fc"},
      {"data", block(64), "c5 01 00"},
      {"data", block(16384), "c6 00 01 00 00"},
      {"error_rates", rates(0), "90"},
      {"error_rates", rates(15), "9f"},
      {"error_rates", rates(16), "dc 00 10"},
      {"error_rates", rates(65536), "dd 00 01 00 00"},
  };
  for (const Case& c : cases) {
    RouterProfile profile = sample_profile();
    c.set(profile);
    const std::size_t count = (std::string_view(c.header).size() + 1) / 3;
    // The expected header labels the failing case, since the key repeats across cases.
    EXPECT_EQ(hex_after_key(profile.to_binary_string(), c.key, count), c.header) << c.header;
  }
}

TEST(MsgpackWrite, CentreBlockBeyondBin32FailsBeforeAnyByte) {
  // Only the shape is set: the size is checked before the storage would be read.
  struct Case {
    std::int64_t rows, cols;
    bool float64;
  } cases[] = {
      {1, 536870912, true},    // 4294967296 bytes, one past the limit
      {1073741824, 1, false},  // the same size in 32-bit elements
      {std::int64_t{1} << 62, std::int64_t{1} << 62, true},  // a product beyond 64 bits
  };
  for (const Case& c : cases) {
    RouterProfile profile = sample_profile();
    if (c.float64) {
      RowMatrix<double> centers;
      centers.rows = c.rows;
      centers.cols = c.cols;
      profile.cluster_centers = std::move(centers);
    } else {
      RowMatrix<float> centers;
      centers.rows = c.rows;
      centers.cols = c.cols;
      profile.cluster_centers = std::move(centers);
    }
    const char* too_large = "Cluster centers data exceeds MessagePack bin32 limit";
    EXPECT_TRUE(testing::throws<std::overflow_error>([&] { profile.to_binary_string(); },
                                                     too_large))
        << c.rows << " x " << c.cols;

    testing::TempDir dir;
    const std::string path = dir.file("kept.msgpack");
    // Content the writer would have to truncate or replace, so any early opening of the file shows
    // up.
    testing::write_file(path, "previous content");
    EXPECT_TRUE(testing::throws<std::overflow_error>([&] { profile.to_binary(path); }, too_large));
    // The old content is intact, so the failed write neither truncated the file nor wrote any
    // byte.
    EXPECT_EQ(testing::read_file(path), "previous content");
  }
}

TEST(MsgpackWrite, CentresFollowTheMatrixNotTheDeclaredMetadata) {
  RouterProfile profile = sample_profile();
  RowMatrix<double> centers(2, 1);
  centers(0, 0) = 0.25;
  centers(1, 0) = -1.0;
  // The writer describes the centres by the matrix, so the centre map says float64 while metadata
  // keeps float32.
  profile.cluster_centers = std::move(centers);  // metadata.dtype still says "float32"

  const std::string bytes = profile.to_binary_string();
  // Eight bytes cover a7 and the seven letters; the first "dtype" in the document is the metadata
  // one.
  EXPECT_EQ(hex_after_key(bytes, "dtype", 8), str_hex("float32"));  // metadata: as stored
  const std::string centre_dtype = str_hex("feature_dim") + " 01 " + str_hex("dtype") + " " +
                                   str_hex("float64") + " " + str_hex("data") +
                                   " c4 10 00 00 00 00 00 00 d0 3f 00 00 00 00 00 00 f0 bf";
  EXPECT_NE(hex(bytes).find(centre_dtype), std::string::npos) << hex(bytes);
  // The reader trusts metadata.dtype, so it expects 2 x 1 x 4 = 8 bytes and finds the 16 written.
  EXPECT_TRUE(ends_as(decoding(bytes), invalid("cluster_centers data size mismatch: expected 8 "
                                               "bytes (float32), got 16")));
}

TEST(MsgpackWrite, CentreCountRepeatsTheMetadataValue) {
  RouterProfile profile = sample_profile();
  profile.metadata.n_clusters = 3;  // the matrix still has 2 rows
  const std::string bytes = profile.to_binary_string();
  // Thirteen bytes are 84, then aa with the ten letters of n_clusters, then 03: the centre map
  // copies the metadata count, not the matrix's two rows.
  EXPECT_EQ(hex_after_key(bytes, "cluster_centers", 13),
            "84 " + str_hex("n_clusters") + " 03");
  // Three rows of one float32 give 12 bytes expected against the 8 written for two rows.
  EXPECT_TRUE(ends_as(decoding(bytes), invalid("cluster_centers data size mismatch: expected 12 "
                                               "bytes (float32), got 8")));
}

// ==== Round trips

TEST(MsgpackRoundTrip, DecodesToAnEqualProfileWithEveryFloatExact) {
  // Both element types go through the same checks, since the writer and reader branch on them.
  for (bool float64 : {false, true}) {
    RouterProfile profile = awkward_profile(float64);
    ASSERT_NO_THROW(profile.validate());
    profile.models[1].model_id = "stale id";  // never written; rebuilt as provider/model_name

    const RouterProfile decoded = RouterProfile::from_binary_string(profile.to_binary_string());
    EXPECT_EQ(decoded.is_float64(), float64);
    EXPECT_EQ(decoded.models[1].model_id, "x/y");
    profile.models[1].model_id = "x/y";
    EXPECT_EQ(decoded, profile) << (float64 ? "float64" : "float32");
    // -0.0 == 0.0, so the sign of the zero element is checked on its bits.
    const bool negative_zero = std::visit(
        [](const auto& m) { return std::signbit(m(1, 1)); }, decoded.cluster_centers);
    EXPECT_TRUE(negative_zero);
  }
}

TEST(MsgpackRoundTrip, FilesHoldExactlyTheDocumentBytes) {
  testing::TempDir dir;
  const std::string path = dir.file("profile.msgpack");
  testing::write_file(path, std::string(5000, 'x'));  // longer than the document: truncated

  const RouterProfile profile = awkward_profile(true);
  profile.to_binary(path);
  // The file must equal the in-memory encoding byte for byte, with none of the 5000 earlier bytes
  // left after it.
  EXPECT_EQ(testing::read_file(path), profile.to_binary_string());
  EXPECT_EQ(RouterProfile::from_binary(path), profile);
}

TEST(MsgpackFiles, FailuresNameThePath) {
  testing::TempDir dir;
  // The directory "absent" does not exist, so opening fails both for reading and for writing.
  const std::string absent = dir.file("absent/profile.msgpack");
  EXPECT_TRUE(testing::throws<std::runtime_error>([&] { RouterProfile::from_binary(absent); },
                                                 "Failed to open binary profile file: " + absent));
  EXPECT_TRUE(testing::throws<std::runtime_error>(
      [&] { sample_profile().to_binary(absent); },
      "Failed to open binary profile file for writing: " + absent));
}

// ==== Reading

TEST(MsgpackRead, HandBuiltDocumentDecodesToTheSampleProfile) {
  // Compares the writer-independent document with the profile it mirrors, so a shared mistake in
  // writer and reader cannot hide here.
  EXPECT_EQ(RouterProfile::from_binary_string(document({})), sample_profile());
}

TEST(MsgpackRead, MalformedInputFailsWithTheLibraryErrors) {
  const std::string valid = document({});
  struct Case {
    const char* name;
    std::string bytes;
    Thrown failure;
  } cases[] = {
      {"empty", "", cut_short},
      {"header only", valid.substr(0, 1), cut_short},
      {"cut in the middle", valid.substr(0, valid.size() / 2), cut_short},
      {"last byte missing", valid.substr(0, valid.size() - 1), cut_short},
      {"never-used byte", unhex("c1"), malformed},
      {"never-used byte where the first key starts", unhex("83 c1"), malformed},
      {"never-used byte after the document's first key", valid.substr(0, 10) + unhex("c1"),
       malformed},
      {"root is an array", unhex("91 80"), wrong_type},
      {"root is nil", unhex("c0"), wrong_type},
      {"integer key", unhex("81 01 80"), wrong_type},
      {"nil key", unhex("81 c0 80"), wrong_type},
      {"empty map", unhex("80"), missing},
  };
  for (const Case& c : cases) EXPECT_TRUE(ends_as(decoding(c.bytes), c.failure)) << c.name;
}

TEST(MsgpackRead, TrailingBytesAreIgnored) {
  // Decoding stops after the first complete object. A lone c1 or a half-started map after it is
  // never parsed, so neither fails.
  for (const char* tail : {"c1", "00", "83 a8"}) {
    EXPECT_EQ(RouterProfile::from_binary_string(document({}) + unhex(tail)), sample_profile())
        << tail;
  }
}

TEST(MsgpackRead, ContentErrorsReportTheFirstProblemInReadingOrder) {
  // An alias so that case tables read the same as in the test below.
  const Thrown& type_error = wrong_type;
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    Thrown failure;
  } cases[] = {
      // Required keys.
      {"metadata", {without("metadata")}, missing},
      {"metadata.n_clusters", {without("metadata.n_clusters")}, missing},
      {"metadata.embedding_model", {without("metadata.embedding_model")}, missing},
      {"cluster_centers", {without("cluster_centers")}, missing},
      {"cluster_centers.n_clusters", {without("cluster_centers.n_clusters")}, missing},
      {"cluster_centers.feature_dim", {without("cluster_centers.feature_dim")}, missing},
      {"cluster_centers.data", {without("cluster_centers.data")}, missing},
      {"models", {without("models")}, missing},
      {"models.0.provider", {without("models.0.provider")}, missing},
      {"models.1.model_name", {without("models.1.model_name")}, missing},
      {"models.0.cost_per_1m_input_tokens", {without("models.0.cost_per_1m_input_tokens")},
       missing},
      {"models.0.cost_per_1m_output_tokens", {without("models.0.cost_per_1m_output_tokens")},
       missing},
      {"models.1.error_rates", {without("models.1.error_rates")}, missing},
      // Containers of the wrong kind.
      {"metadata as array", {with("metadata", array({}))}, type_error},
      {"cluster_centers as str", {with("cluster_centers", "x")}, type_error},
      {"models as map", {with("models", map({}))}, type_error},
      {"model as array", {with("models.0", array({}))}, type_error},
      {"error_rates as map", {with("models.0.error_rates", map({}))}, type_error},
      // Shape checks.
      {"n_clusters 0", {with("cluster_centers.n_clusters", i(0))},
       invalid("n_clusters must be positive, got 0")},
      {"n_clusters -1", {with("cluster_centers.n_clusters", i(-1))},
       invalid("n_clusters must be positive, got -1")},
      {"feature_dim 0", {with("cluster_centers.feature_dim", i(0))},
       invalid("feature_dim must be positive, got 0")},
      {"feature_dim -2147483648", {with("cluster_centers.feature_dim", i(-2147483648))},
       invalid("feature_dim must be positive, got -2147483648")},
      {"data one byte short", {with("cluster_centers.data", b(std::string(7, '\0')))},
       invalid("cluster_centers data size mismatch: expected 8 bytes (float32), got 7")},
      {"data empty", {with("cluster_centers.data", b(""))},
       invalid("cluster_centers data size mismatch: expected 8 bytes (float32), got 0")},
      {"float64 with 4-byte elements", {with("metadata.dtype", "float64")},
       invalid("cluster_centers data size mismatch: expected 16 bytes (float64), got 8")},
      // Hostile shapes: the expected size is reported, nothing is allocated. A float64 size
      // beyond 64 bits shows the largest 64-bit value.
      {"huge float32 shape",
       {with("cluster_centers.n_clusters", i(2147483647)),
        with("cluster_centers.feature_dim", i(2147483647))},
       invalid("cluster_centers data size mismatch: expected 18446744056529682436 "
       "bytes (float32), got 8")},
      {"huge float64 shape",
       {with("metadata.dtype", "float64"), with("cluster_centers.n_clusters", i(2147483647)),
        with("cluster_centers.feature_dim", i(2147483647))},
       invalid("cluster_centers data size mismatch: expected 18446744073709551615 "
       "bytes (float64), got 8")},
      // Order: metadata, then the centre lookups, then the shape checks, then the models.
      {"bad metadata before missing centres",
       {with("metadata.n_clusters", f64(2.0)), without("cluster_centers")}, type_error},
      {"bad optional metadata before missing centres",
       {with("metadata.routing.lambda_min", "0"), without("cluster_centers")}, type_error},
      {"centre lookups before checks",
       {with("cluster_centers.n_clusters", i(0)), with("cluster_centers.data", i(0))}, type_error},
      {"n_clusters before feature_dim",
       {with("cluster_centers.n_clusters", i(0)), with("cluster_centers.feature_dim", i(0))},
       invalid("n_clusters must be positive, got 0")},
      {"feature_dim before size",
       {with("cluster_centers.feature_dim", i(0)), with("cluster_centers.data", b(""))},
       invalid("feature_dim must be positive, got 0")},
      {"centres before models",
       {with("cluster_centers.data", b("")), without("models")},
       invalid("cluster_centers data size mismatch: expected 8 bytes (float32), got 0")},
      {"prices before error rates",
       {with("models.0.cost_per_1m_output_tokens", "1"), without("models.0.error_rates")},
       type_error},
      {"model 0 before model 1",
       {without("models.0.error_rates"), with("models.1.provider", i(1))}, missing},
  };
  // One edit list per case, each on a fresh document, so every failure comes from its own case
  // alone.
  for (const Case& c : cases) {
    EXPECT_TRUE(ends_as(decoding(document(c.edits)), c.failure)) << c.name;
  }
}

TEST(MsgpackRead, EachKeyAcceptsExactlyItsTypes) {
  using Check = std::function<bool(const RouterProfile&)>;
  struct Case {
    const char* path;
    Node value;
    bool accepted;
    Check check = nullptr;  ///< what an accepted value decodes to
  };
  const auto max_iter = [](std::int32_t v) {
    return [v](const RouterProfile& p) { return p.metadata.clustering.max_iter == v; };
  };
  const auto lambda_max = [](float v) {
    return [v](const RouterProfile& p) { return p.metadata.routing.lambda_max == v; };
  };
  const Case cases[] = {
      // int: any integer encoding whose value fits 32 signed bits, nothing else.
      {"metadata.clustering.max_iter", i(7), true, max_iter(7)},
      {"metadata.clustering.max_iter", i(2147483647), true, max_iter(2147483647)},
      {"metadata.clustering.max_iter", i(-2147483648), true, max_iter(-2147483647 - 1)},
      {"metadata.clustering.max_iter", raw("d3 00 00 00 00 00 00 00 05"), true, max_iter(5)},
      {"metadata.clustering.max_iter", raw("cf 00 00 00 00 00 00 01 2c"), true, max_iter(300)},
      {"metadata.clustering.max_iter", raw("d0 05"), true, max_iter(5)},
      {"metadata.clustering.max_iter", i(2147483648), false},
      {"metadata.clustering.max_iter", i(-2147483649), false},
      {"metadata.clustering.max_iter", u(std::numeric_limits<std::uint64_t>::max()), false},
      {"metadata.clustering.max_iter", f64(300.0), false},
      {"metadata.clustering.max_iter", f32(300.0f), false},
      {"metadata.clustering.max_iter", "300", false},
      {"metadata.clustering.max_iter", boolean(true), false},
      {"metadata.clustering.max_iter", nil(), false},
      {"metadata.n_clusters", f32(2.0f), false},
      {"metadata.clustering.random_state", f64(-1.0), false},
      {"metadata.clustering.n_init", "10", false},
      {"metadata.routing.max_alternatives", boolean(false), false},
      {"cluster_centers.n_clusters", raw("d3 00 00 00 00 00 00 00 02"), true},
      {"cluster_centers.feature_dim", f64(1.0), false},
      // float: float 32, float 64 narrowed to nearest, or any integer.
      {"metadata.routing.lambda_max", i(2), true, lambda_max(2.0f)},
      {"metadata.routing.lambda_max", i(-3), true, lambda_max(-3.0f)},
      {"metadata.routing.lambda_max", f64(0.1), true, lambda_max(0.1f)},
      {"metadata.routing.lambda_max", f64(1.0 + 1e-12), true, lambda_max(1.0f)},
      {"metadata.routing.lambda_max", i(16777217), true, lambda_max(16777216.0f)},
      {"metadata.routing.lambda_max", u(std::numeric_limits<std::uint64_t>::max()), true,
       lambda_max(18446744073709551616.0f)},
      {"metadata.routing.lambda_max", "2", false},
      {"metadata.routing.lambda_max", boolean(true), false},
      {"metadata.routing.lambda_max", nil(), false},
      {"metadata.silhouette_score", b("0.5"), false},
      {"metadata.routing.lambda_min", array({}), false},
      {"metadata.routing.default_cost_preference", map({}), false},
      {"models.0.cost_per_1m_input_tokens", i(5), true,
       [](const RouterProfile& p) { return p.models[0].cost_per_1m_input_tokens == 5.0f; }},
      {"models.0.cost_per_1m_output_tokens", nil(), false},
      {"models.0.error_rates", array({i(0), f64(0.25), f32(1.0f)}), true,
       [](const RouterProfile& p) {
         return p.models[0].error_rates == std::vector<float>{0.0f, 0.25f, 1.0f};
       }},
      {"models.0.error_rates", array({f32(0.5f), "0.5"}), false},
      {"models.0.error_rates", f32(0.5f), false},
      // boolean: true or false only.
      {"metadata.allow_trust_remote_code", boolean(false), true,
       [](const RouterProfile& p) { return !p.metadata.allow_trust_remote_code; }},
      {"metadata.allow_trust_remote_code", i(1), false},
      {"metadata.allow_trust_remote_code", i(0), false},
      {"metadata.allow_trust_remote_code", nil(), false},
      {"metadata.allow_trust_remote_code", "true", false},
      // str or bin, bytes unchanged.
      {"metadata.embedding_model", b(std::string("b\0n", 3)), true,
       [](const RouterProfile& p) { return p.metadata.embedding_model == std::string("b\0n", 3); }},
      {"metadata.embedding_model", i(1), false},
      {"metadata.embedding_model", nil(), false},
      {"metadata.dtype", b("float32"), true,
       [](const RouterProfile& p) { return p.metadata.dtype == "float32"; }},
      {"metadata.dtype", i(32), false},
      {"metadata.clustering.algorithm", b("elkan"), true,
       [](const RouterProfile& p) { return p.metadata.clustering.algorithm == "elkan"; }},
      {"metadata.clustering.normalization_strategy", array({}), false},
      {"models.0.provider", b("p"), true,
       [](const RouterProfile& p) { return p.models[0].model_id == "p/gpt-4o"; }},
      {"models.0.model_name", f32(1.0f), false},
      {"cluster_centers.data", s(float_block({0.5f, 2.0f})), true,
       [](const RouterProfile& p) {
         const auto& m = std::get<RowMatrix<float>>(p.cluster_centers);
         return m.rows == 2 && m.cols == 1 && m(0, 0) == 0.5f && m(1, 0) == 2.0f;
       }},
      {"cluster_centers.data", i(0), false},
      {"cluster_centers.data", nil(), false},
      {"cluster_centers.data", array({f32(0.25f), f32(-1.0f)}), false},
      // The centre map's own dtype is never read.
      {"cluster_centers.dtype", i(64), true},
      // map.
      {"metadata.clustering", map({}), true,
       [](const RouterProfile& p) { return p.metadata.clustering == ClusteringConfig{}; }},
      {"metadata.clustering", array({}), false},
      {"metadata.routing", nil(), false},
  };
  for (const Case& c : cases) {
    // One replacement per case, applied to a fresh sample document.
    const std::string bytes = document({with(c.path, c.value)});
    // The hex of the value names the case, since several cases share a path.
    const std::string name = std::string(c.path) + " as " + hex(encode(c.value));
    if (!c.accepted) {
      // Every rejected value must fail with the library's type error, never with a content error.
      EXPECT_TRUE(ends_as(decoding(bytes), wrong_type)) << name;
      continue;
    }
    // testing::returns states that decoding finishes without throwing.
    EXPECT_TRUE(ends_as(decoding(bytes), testing::returns)) << name;
    if (c.check) {
      EXPECT_TRUE(c.check(RouterProfile::from_binary_string(bytes))) << name;
    }
  }
}

TEST(MsgpackRead, MissingOptionalKeysKeepTheirDefaults) {
  const RouterProfile profile = RouterProfile::from_binary_string(document({
      without("metadata.dtype"),
      without("metadata.silhouette_score"),
      without("metadata.allow_trust_remote_code"),
      without("metadata.clustering"),
      without("metadata.routing.lambda_max"),
      without("metadata.routing.max_alternatives"),
  }));
  // Starts from the default metadata and sets only the values still present in the document, so
  // every removed key must keep its default.
  ProfileMetadata expected;
  expected.n_clusters = 2;
  expected.embedding_model = "e5";
  // Only lambda_max and max_alternatives were removed from routing, so the other two keep their
  // sample values.
  expected.routing.lambda_min = 0.25f;
  expected.routing.default_cost_preference = 0.75f;
  EXPECT_EQ(profile.metadata, expected);
}

TEST(MsgpackRead, MetadataDtypeAloneChoosesTheElementType) {
  // Without a metadata dtype the centres are 32-bit, whatever the centre map says.
  EXPECT_TRUE(ends_as(decoding(document({without("metadata.dtype"),
                                         with("cluster_centers.dtype", "float64"),
                                         with("cluster_centers.data", b(std::string(16, '\0')))})),
                      invalid("cluster_centers data size mismatch: expected 8 bytes (float32), "
                              "got 16")));

  // An unknown name decodes as 32-bit; only validation rejects it.
  const RouterProfile float16 =
      RouterProfile::from_binary_string(document({with("metadata.dtype", "float16")}));
  EXPECT_EQ(float16.metadata.dtype, "float16");
  EXPECT_TRUE(float16.is_float32());

  // Two doubles make 16 bytes, the size a 2 x 1 float64 matrix requires.
  const double values[] = {0.5, -2.0};
  const RouterProfile float64 = RouterProfile::from_binary_string(document(
      {with("metadata.dtype", "float64"), with("cluster_centers.dtype", "float32"),
       with("cluster_centers.data", b(std::string(reinterpret_cast<const char*>(values), 16)))}));
  ASSERT_TRUE(float64.is_float64());
  const auto& centers = std::get<RowMatrix<double>>(float64.cluster_centers);
  EXPECT_EQ(centers(0, 0), 0.5);
  EXPECT_EQ(centers(1, 0), -2.0);
}

TEST(MsgpackRead, RepeatedKeysUseTheLastOccurrence) {
  // The appended pair comes after the original in the map, and its value wins.
  const RouterProfile last =
      RouterProfile::from_binary_string(document({repeat("metadata", "embedding_model", "last")}));
  EXPECT_EQ(last.metadata.embedding_model, "last");

  // A bin key names the same entry as the str key it spells.
  const RouterProfile bin_key = RouterProfile::from_binary_string(
      document({repeat("metadata.routing", b("max_alternatives"), i(9))}));
  EXPECT_EQ(bin_key.metadata.routing.max_alternatives, 9);

  // The repeated n_clusters, a float, is the occurrence that is read, so the earlier valid integer
  // does not save it.
  EXPECT_TRUE(
      ends_as(decoding(document({repeat("metadata", "n_clusters", f32(2.0f))})), wrong_type));

  // An earlier, wrongly typed occurrence is never converted.
  Node root = sample_document();
  // entries[0] is the metadata map, the first root entry of sample_document().
  auto& metadata = root.entries[0].second.entries;
  // The wrongly typed pair comes first and the valid one later; the later one wins and the earlier
  // is never converted, so no type error arises.
  metadata.insert(metadata.begin(), std::pair<Node, Node>("silhouette_score", "not a float"));
  EXPECT_EQ(RouterProfile::from_binary_string(encode(root)), sample_profile());
}

TEST(MsgpackRead, KeyOrderAndUnknownKeysDoNotMatter) {
  Node root = sample_document();
  // Reverses the root, metadata and centre maps; the model maps keep their order.
  for (Node* m : {&root, &root.entries[0].second, &root.entries[1].second}) {
    std::reverse(m->entries.begin(), m->entries.end());
  }
  // An integer-valued key and a bin key holding a map, neither of which the reader looks up.
  root.entries.emplace_back("version", i(7));
  root.entries.emplace_back(b("extra"), map({{"x", nil()}}));
  EXPECT_EQ(RouterProfile::from_binary_string(encode(root)), sample_profile());
}

TEST(MsgpackRead, DecodesWithoutCrossChecks) {
  // The two cluster counts may differ and the models may be missing; validate() catches both.
  const RouterProfile profile = RouterProfile::from_binary_string(document({
      with("metadata.n_clusters", i(5)),
      with("models", array({})),
  }));
  EXPECT_EQ(profile.metadata.n_clusters, 5);
  // The centre rows follow the centre map's count of 2, not the metadata's 5.
  EXPECT_EQ(std::get<RowMatrix<float>>(profile.cluster_centers).rows, 2);
  EXPECT_TRUE(profile.models.empty());
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { profile.validate(); }, "Cluster centers rows (2) does not match n_clusters (5)"));

  const RouterProfile short_rates = RouterProfile::from_binary_string(
      document({with("models.0.error_rates", array({f32(2.0f)}))}));
  // One rate where there are two clusters, and a value of 2.0, are both kept as given while
  // decoding.
  EXPECT_EQ(short_rates.models[0].error_rates, std::vector<float>{2.0f});
}

}  // namespace
}  // namespace zelvic
