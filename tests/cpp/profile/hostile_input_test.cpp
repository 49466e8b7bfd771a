// Hostile and malformed documents for both profile readers: deep nesting, very long text,
// shapes beyond memory, headers that claim more than the input holds, every truncation of a
// valid document, non-finite numbers, bytes that are not UTF-8, empty and huge model lists.
// Each must end in the documented exception or a loaded profile: never a crash, a hang or a
// huge allocation. The sanitized build (`make test-sanitize`) runs the same tables.

#include <gtest/gtest.h>
#include <sys/resource.h>  // setrlimit, RLIMIT_AS
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/child_process.hpp"
#include "common/expect_throw.hpp"
#include "profile/router_profile.hpp"

namespace zelvic {
namespace {

using json = nlohmann::json;

/// AddressSanitizer's allocator aborts on a request it cannot serve instead of throwing
/// std::bad_alloc, so cases that really ask for more memory than exists run only without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocator_throws = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool allocator_throws = false;
#else
constexpr bool allocator_throws = true;
#endif
#else
constexpr bool allocator_throws = true;
#endif

using testing::ends_as;
using testing::Outcome;
using testing::returns;
using testing::thrown;
using testing::thrown_beginning;

/// Loading a document, as a call whose outcome a table states.
std::function<void()> loading_json(std::string text) {
  return [text = std::move(text)] { RouterProfile::from_json_string(text); };
}

std::function<void()> loading_msgpack(std::string bytes) {
  return [bytes = std::move(bytes)] { RouterProfile::from_binary_string(bytes); };
}

/// The JSON library's syntax error, id 101; its message goes on to quote the input.
const Outcome json_syntax_error =
    thrown_beginning<json::parse_error>("[json.exception.parse_error.101] ");
const Outcome out_of_memory = thrown<std::bad_alloc>(std::bad_alloc().what());
const Outcome msgpack_cut_short = thrown<msgpack::insufficient_bytes>("insufficient bytes");
const Outcome msgpack_malformed = thrown<msgpack::parse_error>("parse error");
const Outcome msgpack_wrong_type = thrown<msgpack::type_error>(std::bad_cast().what());

// ==== JSON

/// A valid document with every optional object present: 2 clusters of 3 dimensions, 1 model.
json base_document() {
  return json::parse(R"({
    "metadata": {"n_clusters": 2, "embedding_model": "mini", "dtype": "float32",
                 "silhouette_score": 0.5, "allow_trust_remote_code": false,
                 "clustering": {"max_iter": 10, "algorithm": "lloyd"},
                 "routing": {"lambda_min": 0, "max_alternatives": 2}},
    "cluster_centers": {"n_clusters": 2, "feature_dim": 3,
                        "cluster_centers": [[1, 0, 0.5], [0, 1, -0.5]]},
    "models": [{"provider": "p", "model_name": "m", "cost_per_1m_input_tokens": 1.5,
                "cost_per_1m_output_tokens": 6, "error_rates": [0.125, 0.25]}]
  })");
}

/// The base document with the value at `pointer` replaced by raw JSON text. The text is
/// spliced in after dumping, so nothing here builds (or recursively dumps) a deep tree.
std::string document_with(const std::string& pointer, std::string_view raw) {
  json document = base_document();
  document[json::json_pointer(pointer)] = "@splice@";
  std::string text = document.dump();
  const std::string marker = "\"@splice@\"";
  return text.replace(text.find(marker), marker.size(), raw);
}

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(HostileJson, DeeplyNestedValuesEndInTheFieldsTypeError) {
  // Each level costs two bytes, so 200 KB of text; copying such a value recursively, as a
  // lookup with a default once did for the integer settings, overflowed the stack.
  const std::string arrays = nested_arrays(100000);
  const std::string objects = nested_objects(100000);
  const auto type_error = [](const std::string& message) {
    return thrown<json::type_error>("[json.exception.type_error." + message);
  };
  const auto number = [&](const char* type) {
    return type_error("302] type must be number, but is " + std::string(type));
  };
  const auto string = [&](const char* type) {
    return type_error("302] type must be string, but is " + std::string(type));
  };
  const Outcome at_on_array = type_error("304] cannot use at() with array");
  struct Case {
    const char* pointer;
    const std::string& nest;
    Outcome outcome;
  } cases[] = {
      {"", arrays, at_on_array},
      {"/metadata", arrays, at_on_array},
      {"/metadata/n_clusters", arrays, number("array")},
      {"/metadata/embedding_model", arrays, string("array")},
      {"/metadata/dtype", objects, string("object")},
      {"/metadata/silhouette_score", arrays, number("array")},
      {"/metadata/allow_trust_remote_code", arrays,
       type_error("302] type must be boolean, but is array")},
      {"/metadata/clustering", arrays, type_error("306] cannot use value() with array")},
      {"/metadata/clustering/max_iter", arrays, number("array")},
      {"/metadata/clustering/random_state", objects, number("object")},
      {"/metadata/clustering/n_init", arrays, number("array")},
      {"/metadata/clustering/algorithm", arrays, string("array")},
      {"/metadata/routing", objects, returns},  // an object with an unknown key
      {"/metadata/routing/lambda_min", arrays, number("array")},
      {"/metadata/routing/max_alternatives", arrays, number("array")},
      {"/metadata/routing/max_alternatives", objects, number("object")},
      {"/metadata/unknown", arrays, returns},
      {"/metadata/unknown", objects, returns},
      {"/cluster_centers", arrays, at_on_array},
      {"/cluster_centers/n_clusters", arrays, number("array")},
      {"/cluster_centers/feature_dim", objects, number("object")},
      {"/cluster_centers/cluster_centers", arrays,
       thrown<std::invalid_argument>(
           "cluster_centers array size (1) does not match n_clusters (2)")},
      {"/cluster_centers/cluster_centers/1", arrays,
       thrown<std::invalid_argument>(
           "Invalid cluster center at index 1: expected 3 dimensions, got 1")},
      {"/cluster_centers/cluster_centers/0/2", arrays, number("array")},
      {"/models", arrays, at_on_array},
      {"/models/0/provider", objects, string("object")},
      {"/models/0/cost_per_1m_output_tokens", arrays, number("array")},
      {"/models/0/error_rates", arrays, number("array")},
      {"/models/0/error_rates", objects, type_error("302] type must be array, but is object")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ends_as(loading_json(document_with(c.pointer, c.nest)), c.outcome)) << c.pointer;
  }
}

TEST(HostileJson, VeryLongDocumentsLoadOrFailOnTheirContent) {
  const std::string long_name(4 << 20, 'x');
  std::string many_keys = "{";
  for (int i = 0; i < 20000; ++i) many_keys += "\"k" + std::to_string(i) + "\":[0],";
  many_keys += "\"n_clusters\":2,\"embedding_model\":\"e\"}";
  const std::string blanks(1 << 20, ' ');
  const std::string long_digits = "1" + std::string(400000, '0');
  const std::string long_fraction = "0." + std::string(400000, '0') + "1";

  const std::string loaded_name = document_with("/metadata/embedding_model", '"' + long_name + '"');
  EXPECT_EQ(RouterProfile::from_json_string(loaded_name).metadata.embedding_model, long_name);
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  } cases[] = {
      {"20000 unknown keys", document_with("/metadata", many_keys), returns},
      {"a megabyte of blanks around", blanks + base_document().dump() + blanks, returns},
      {"a 400000-digit fraction", document_with("/metadata/silhouette_score", long_fraction),
       returns},
      {"a 400000-digit integer", document_with("/metadata/n_clusters", long_digits),
       thrown<json::out_of_range>("[json.exception.out_of_range.406] number overflow parsing '" +
                                  long_digits + "'")},
      {"a megabyte of blanks inside an unclosed document", "{" + blanks, json_syntax_error},
      {"an unterminated 4 MiB string", "{\"metadata\":\"" + long_name, json_syntax_error},
  };
  for (const Case& c : cases) EXPECT_TRUE(ends_as(loading_json(c.text), c.outcome)) << c.name;
}

TEST(HostileJson, ShapesBeyondMemoryAreRefusedOrFailToAllocate) {
  const auto shaped = [](const std::string& n_clusters, const std::string& feature_dim,
                         const std::string& rows, const char* dtype = "float32") {
    json document = base_document();
    document["metadata"]["dtype"] = dtype;
    document["cluster_centers"]["n_clusters"] = "@n@";
    document["cluster_centers"]["feature_dim"] = "@d@";
    document["cluster_centers"]["cluster_centers"] = "@rows@";
    std::string text = document.dump();
    for (auto [marker, raw] : {std::pair{"\"@n@\"", &n_clusters}, {"\"@d@\"", &feature_dim},
                               {"\"@rows@\"", &rows}}) {
      text.replace(text.find(marker), std::string_view(marker).size(), *raw);
    }
    return text;
  };
  std::string empty_rows = "[";
  for (int i = 0; i < (1 << 17); ++i) empty_rows += i == 0 ? "[]" : ",[]";
  empty_rows += "]";

  // Checked before anything is allocated.
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      loading_json(shaped("2147483647", "2147483647", "[[1],[2]]")),
      "cluster_centers array size (2) does not match n_clusters (2147483647)"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      loading_json(shaped("2147483648", "1", "[[1],[2]]")),
      "n_clusters must fit a signed 32-bit integer, got 2147483648"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      loading_json(shaped("2", "1e300", "[[1],[2]]")),
      "feature_dim must fit a signed 32-bit integer, got 1e+300"));
  if (!allocator_throws) GTEST_SKIP() << "the sanitizer's allocator cannot fail softly";
  // The matrix is sized from the declared shape before the rows are read: 2^17 rows of
  // 2^31 - 1 elements are a pebibyte or more, beyond any address space, in either precision.
  EXPECT_TRUE(ends_as(loading_json(shaped("131072", "2147483647", empty_rows)), out_of_memory));
  EXPECT_TRUE(ends_as(loading_json(shaped("131072", "2147483647", empty_rows, "float64")),
                      out_of_memory));
  // Two rows of 2^31 - 1 floats are 16 GiB: refused, or reserved untouched and released when
  // the first row turns out short.
  const auto two = loading_json(shaped("2", "2147483647", "[[1,2,3],[4,5,6]]"));
  const ::testing::AssertionResult refused = ends_as(two, out_of_memory);
  EXPECT_TRUE(refused || testing::throws<std::invalid_argument>(
                             two, "Invalid cluster center at index 0: expected 2147483647 "
                                  "dimensions, got 3"))
      << refused.message();
}

TEST(HostileJson, NonFiniteNumbersAndBytesThatAreNotUtf8) {
  // JSON has no NaN or infinity and the parser refuses numbers beyond the double range, but a
  // double beyond the float range narrows to an infinite 32-bit value.
  const RouterProfile infinite =
      RouterProfile::from_json_string(document_with("/models/0/cost_per_1m_input_tokens", "1e300"));
  EXPECT_EQ(infinite.models[0].cost_per_1m_input_tokens, std::numeric_limits<float>::infinity());
  infinite.validate();  // a price only has to be non-negative
  const RouterProfile infinite_rate =
      RouterProfile::from_json_string(document_with("/models/0/error_rates/1", "-1e300"));
  EXPECT_TRUE(testing::throws<std::invalid_argument>(
      [&] { infinite_rate.validate(); },
      "Model 0 error_rate[1] (-inf) must be in range [0.0, 1.0]"));
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  } cases[] = {
      {"NaN", document_with("/metadata/silhouette_score", "NaN"), json_syntax_error},
      {"Infinity", document_with("/models/0/error_rates/0", "Infinity"), json_syntax_error},
      {"1e999", document_with("/models/0/error_rates/0", "1e999"),
       thrown<json::out_of_range>(
           "[json.exception.out_of_range.406] number overflow parsing '1e999'")},
      {"byte ff in a string", document_with("/metadata/embedding_model", "\"a\xff\""),
       json_syntax_error},
      {"a lone surrogate", document_with("/models/0/provider", "\"\\udc00\""), json_syntax_error},
      {"an overlong slash", document_with("/models/0/model_name", "\"\xc0\xaf\""),
       json_syntax_error},
  };
  for (const Case& c : cases) EXPECT_TRUE(ends_as(loading_json(c.text), c.outcome)) << c.name;
}

TEST(HostileJson, EmptyAndHugeModelLists) {
  const RouterProfile none = RouterProfile::from_json_string(document_with("/models", "[]"));
  EXPECT_TRUE(none.models.empty());
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { none.validate(); },
                                                     "models array cannot be empty"));

  std::string many = "[";
  for (int i = 0; i < 20000; ++i) {
    many += (i == 0 ? "" : ",") + std::string(R"({"provider":"p","model_name":"m)") +
            std::to_string(i) +
            R"(","cost_per_1m_input_tokens":1,"cost_per_1m_output_tokens":2,"error_rates":[0,1]})";
  }
  many += "]";
  const RouterProfile lots = RouterProfile::from_json_string(document_with("/models", many));
  ASSERT_EQ(lots.models.size(), 20000u);
  EXPECT_EQ(lots.models.back().model_id, "p/m19999");
  lots.validate();
  // One bad model at the end abandons the whole list.
  many.back() = ',';
  EXPECT_TRUE(testing::throws<json::out_of_range>(
      loading_json(document_with("/models", many + "{}]")),
      "[json.exception.out_of_range.403] key 'provider' not found"));
}

// ==== MessagePack

/// A valid float64 profile of 3 clusters × 2 dimensions and two models.
RouterProfile valid_profile() {
  RouterProfile profile;
  profile.metadata.n_clusters = 3;
  profile.metadata.embedding_model = "mini";
  profile.metadata.dtype = "float64";
  RowMatrix<double> centres(3, 2);
  for (std::size_t i = 0; i < centres.size(); ++i) centres.data[i] = 0.5 * static_cast<double>(i);
  profile.cluster_centers = std::move(centres);
  profile.models = {{"p/a", "p", "a", {0.1f, 0.2f, 0.3f}, 1.0f, 2.0f},
                    {"q/b", "q", "b", {0.5f, 0.5f, 0.5f}, 3.0f, 4.0f}};
  return profile;
}

std::string unhex(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

/// `bytes` with the `length` bytes that follow the first str key `key` replaced by `value`.
std::string replace_after_key(std::string bytes, std::string_view key, std::size_t length,
                              std::string_view value) {
  const std::string header = std::string(1, static_cast<char>(0xa0 | key.size())) + key.data();
  const std::size_t at = bytes.find(header);
  if (at == std::string::npos) return "key not found";
  return bytes.replace(at + header.size(), length, value);
}

TEST(HostileMsgpack, EveryTruncationOfAValidDocumentIsInsufficientBytes) {
  const std::string bytes = valid_profile().to_binary_string();
  ASSERT_EQ(RouterProfile::from_binary_string(bytes), valid_profile());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    ASSERT_TRUE(ends_as(loading_msgpack(bytes.substr(0, size)), msgpack_cut_short))
        << "cut after " << size << " of " << bytes.size() << " bytes";
  }
}

/// Inputs whose headers claim more than the input holds: each must fail on its bytes at once.
struct ShortInput {
  const char* name;
  std::string bytes;
  Outcome outcome;
};

std::vector<ShortInput> headers_claiming_too_much() {
  const std::string valid = valid_profile().to_binary_string();
  return {
      {"array 32 of 2^32 - 1", unhex("dd ff ff ff ff 00"), msgpack_cut_short},
      {"map 32 of 2^32 - 1", unhex("df ff ff ff ff 00"), msgpack_cut_short},
      {"array 16 of 65535", unhex("dc ff ff c0"), msgpack_cut_short},
      {"map 16 of 65535", unhex("de ff ff a1 61 c0"), msgpack_cut_short},
      {"str 32 of 2^32 - 1", unhex("db ff ff ff ff 61"), msgpack_cut_short},
      {"bin 32 of 2^32 - 1", unhex("c6 ff ff ff ff 00"), msgpack_cut_short},
      {"ext 32 of 2^32 - 1", unhex("c9 ff ff ff ff 01 00"), msgpack_cut_short},
      {"models as array 32 of 2^31", replace_after_key(valid, "models", 1, unhex("dd 80 00 00 00")),
       msgpack_cut_short},
      {"error rates as array 32 of 2^31",
       replace_after_key(valid, "error_rates", 1, unhex("dd 80 00 00 00")), msgpack_cut_short},
      {"centre block as bin 32 of 2^32 - 1",
       replace_after_key(valid, "data", 2, unhex("c6 ff ff ff ff")), msgpack_cut_short},
      {"metadata as map 32 of 2^31",
       replace_after_key(valid, "metadata", 1, unhex("df 80 00 00 00")), msgpack_cut_short},
      // The same headers followed by a byte that can start no object: the input is corrupt,
      // not cut short, however many elements were announced.
      {"map of 3 then c1", unhex("83 c1"), msgpack_malformed},
      {"map 32 of 2^32 - 1 then c1", unhex("df ff ff ff ff c1"), msgpack_malformed},
      {"array 32 of 2^32 - 1 then c1", unhex("dd ff ff ff ff c1"), msgpack_malformed},
      {"array 16 of 65535, nil, then c1", unhex("dc ff ff c0 c1"), msgpack_malformed},
      {"models as array 32 of 2^31 then c1",
       replace_after_key(valid, "models", 2, unhex("dd 80 00 00 00 c1")), msgpack_malformed},
      {"metadata as map 32 of 2^31 then c1",
       replace_after_key(valid, "metadata", 2, unhex("df 80 00 00 00 c1")), msgpack_malformed},
      // Inside a str or bin payload c1 is just a byte: still cut short.
      {"str 32 of 2^32 - 1 holding c1", unhex("db ff ff ff ff c1"), msgpack_cut_short},
      {"bin 32 of 2^32 - 1 holding c1", unhex("c6 ff ff ff ff c1"), msgpack_cut_short},
  };
}

TEST(HostileMsgpack, HeadersClaimingMoreThanTheInputFailOnTheirBytes) {
  for (const ShortInput& c : headers_claiming_too_much()) {
    EXPECT_TRUE(ends_as(loading_msgpack(c.bytes), c.outcome)) << c.name;
  }
}

TEST(HostileMsgpack, CutShortAndCorruptAreToldApartWhereverTheyHappen) {
  // Every cut of a valid document is short input; a byte that can start no object put in
  // place of any object's first byte is corrupt input, even where the header before it
  // announces more elements than the bytes that remain.
  const std::string valid = valid_profile().to_binary_string();
  struct Case {
    const char* name;
    std::size_t at;  ///< offset of an object's first byte
  };
  const auto after = [&](std::string_view key) {
    const std::string header = std::string(1, static_cast<char>(0xa0 | key.size())) + key.data();
    return valid.find(header) + header.size();
  };
  const Case cases[] = {
      {"first entry of the root", 1},
      {"metadata's first key", after("metadata") + 1},
      {"the dtype value", after("dtype")},
      {"first model", after("models") + 1},
      {"first error rate", after("error_rates") + 1},
      {"the last error rate", valid.size() - 5},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ends_as(loading_msgpack(valid.substr(0, c.at)), msgpack_cut_short)) << c.name;
    std::string corrupt = valid.substr(0, c.at) + "\xc1";
    EXPECT_TRUE(ends_as(loading_msgpack(corrupt), msgpack_malformed)) << c.name;
    corrupt += valid.substr(c.at + 1);
    EXPECT_TRUE(ends_as(loading_msgpack(corrupt), msgpack_malformed)) << c.name << ", whole";
  }
}

TEST(HostileMsgpack, HeadersClaimingMoreThanTheInputReserveNothingForIt) {
  // Before the reader first checked its input, the first two cases asked for 64 and 128 GiB
  // as soon as they read the header. Here they run in a child whose address space is capped at
  // 1 GiB, so any such reservation fails with std::bad_alloc instead of the expected outcome.
  // The sanitizers reserve terabytes of shadow memory up front; under them the cap is left off
  // (and their allocator reports a huge request by itself).
  const std::string report = testing::report_from_child([](std::string& out) {
    if (allocator_throws) {
      const rlimit cap{1ul << 30, 1ul << 30};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) out += "cannot cap the address space\n";
    }
    for (const ShortInput& c : headers_claiming_too_much()) {
      const ::testing::AssertionResult result = ends_as(loading_msgpack(c.bytes), c.outcome);
      if (!result) out += std::string(c.name) + ": " + result.message() + "\n";
    }
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

TEST(HostileMsgpack, DeepNestingAndOversizedShapes) {
  const std::string deep = std::string(1000000, '\x91') + '\xc0';
  const std::string valid = valid_profile().to_binary_string();
  const auto with_shape = [&](std::string_view n_clusters, std::string_view feature_dim,
                              bool float64) {
    std::string bytes = valid;
    if (!float64) bytes = replace_after_key(bytes, "dtype", 8, unhex("a7 66 6c 6f 61 74 33 32"));
    bytes = replace_after_key(bytes, "feature_dim", 1, unhex(feature_dim));
    // The centre map's own n_clusters is the second "n_clusters" key of the document.
    const std::string key = unhex("aa 6e 5f 63 6c 75 73 74 65 72 73");
    const std::size_t at = bytes.find(key, bytes.find(key) + 1);
    return bytes.replace(at + key.size(), 1, unhex(n_clusters));
  };
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
  } cases[] = {
      {"a million nested arrays", deep, msgpack_wrong_type},
      {"a million nested arrays as metadata", unhex("81 a8 6d 65 74 61 64 61 74 61") + deep,
       msgpack_wrong_type},
      {"2^31 - 1 squared doubles", with_shape("d2 7f ff ff ff", "d2 7f ff ff ff", true),
       thrown<std::invalid_argument>("cluster_centers data size mismatch: expected "
                                     "18446744073709551615 bytes (float64), got 48")},
      {"2^31 - 1 squared floats", with_shape("d2 7f ff ff ff", "d2 7f ff ff ff", false),
       thrown<std::invalid_argument>("cluster_centers data size mismatch: expected "
                                     "18446744056529682436 bytes (float32), got 48")},
      {"n_clusters 2^32 - 1", with_shape("ce ff ff ff ff", "02", true), msgpack_wrong_type},
      {"feature_dim -2^31", with_shape("03", "d2 80 00 00 00", true),
       thrown<std::invalid_argument>("feature_dim must be positive, got -2147483648")},
  };
  for (const Case& c : cases) EXPECT_TRUE(ends_as(loading_msgpack(c.bytes), c.outcome)) << c.name;
}

TEST(HostileMsgpack, NonFiniteFloatsLoadAndOnlyTheRangeChecksCatchThem) {
  const std::string valid = valid_profile().to_binary_string();
  const std::string nan = unhex("ca 7f c0 00 00");
  const std::string inf = unhex("cb 7f f0 00 00 00 00 00 00");
  struct Case {
    const char* name;
    std::string bytes;
    Outcome validation;
  } cases[] = {
      // NaN is neither below 0 nor above 1, so the range checks let it through.
      {"NaN error rate", replace_after_key(valid, "error_rates", 6, unhex("93") + nan), returns},
      {"NaN price", replace_after_key(valid, "cost_per_1m_input_tokens", 5, nan), returns},
      {"infinite price", replace_after_key(valid, "cost_per_1m_output_tokens", 5, inf), returns},
      {"infinite error rate", replace_after_key(valid, "error_rates", 6, unhex("93") + inf),
       thrown<std::invalid_argument>("Model 0 error_rate[0] (inf) must be in range [0.0, 1.0]")},
      {"minus infinite price",
       replace_after_key(valid, "cost_per_1m_input_tokens", 5, unhex("ca ff 80 00 00")),
       thrown<std::invalid_argument>(
           "Model 0 cost_per_1m_input_tokens (-inf) must be non-negative")},
  };
  for (const Case& c : cases) {
    const RouterProfile profile = RouterProfile::from_binary_string(c.bytes);
    EXPECT_TRUE(ends_as([&] { profile.validate(); }, c.validation)) << c.name;
    // The MessagePack form carries every bit; the JSON form writes null where the value was.
    EXPECT_EQ(RouterProfile::from_binary_string(profile.to_binary_string()).to_binary_string(),
              profile.to_binary_string())
        << c.name;
    EXPECT_TRUE(testing::throws<json::type_error>(
        loading_json(profile.to_json_string()),
        "[json.exception.type_error.302] type must be number, but is null"))
        << c.name;
  }
}

TEST(HostileMsgpack, StringsThatAreNotUtf8LoadButCannotBeWrittenAsJson) {
  const std::string valid = valid_profile().to_binary_string();
  const std::string bytes = replace_after_key(valid, "provider", 2, unhex("a2 ff fe"));
  const RouterProfile profile = RouterProfile::from_binary_string(bytes);
  EXPECT_EQ(profile.models[0].model_id, "\xff\xfe/a");
  EXPECT_EQ(profile.to_binary_string(), bytes);
  EXPECT_TRUE(testing::throws<json::type_error>(
      [&] { (void)profile.to_json_string(); },
      "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"));
}

TEST(HostileMsgpack, EmptyAndHugeModelLists) {
  RouterProfile profile = valid_profile();
  profile.models.clear();
  const RouterProfile none = RouterProfile::from_binary_string(profile.to_binary_string());
  EXPECT_TRUE(none.models.empty());
  EXPECT_TRUE(testing::throws<std::invalid_argument>([&] { none.validate(); },
                                                     "models array cannot be empty"));

  for (int i = 0; i < 30000; ++i) {
    const std::string name = std::to_string(i);
    profile.models.push_back({"p/" + name, "p", name, {0.0f, 0.5f, 1.0f}, 1.0f, 2.0f});
  }
  const std::string bytes = profile.to_binary_string();
  EXPECT_EQ(RouterProfile::from_binary_string(bytes), profile);
  // The same list cut short anywhere in its last model.
  EXPECT_TRUE(ends_as(loading_msgpack(bytes.substr(0, bytes.size() - 7)), msgpack_cut_short));
}

}  // namespace
}  // namespace zelvic
