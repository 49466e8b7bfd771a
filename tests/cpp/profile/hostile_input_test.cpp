// Hostile and malformed documents for both profile readers: deep nesting, very long text,
// shapes beyond memory, headers that claim more than the input holds, every truncation of a
// valid document, non-finite numbers, bytes that are not UTF-8, empty and huge model lists.
// Each must end in the documented exception or a loaded profile: never a crash, a hang or a
// huge allocation. The sanitized build (`make test-sanitize`) runs the same tables.

#include <gtest/gtest.h>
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
#include <vector>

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

/// An exception's text, cut short: some quote the offending input, which may be huge.
std::string text_of(const std::exception& e) {
  const std::string_view text = e.what();
  return text.size() <= 120 ? std::string(text) : std::string(text.substr(0, 120)) + "...";
}

/// The outcome of a call as a table can state it: "loaded", or the exception's kind and text.
std::string outcome_of(const std::function<RouterProfile()>& load) {
  try {
    load();
    return "loaded";
  } catch (const json::parse_error& e) {
    return "parse_error " + std::to_string(e.id);
  } catch (const json::exception& e) {
    return text_of(e);
  } catch (const msgpack::insufficient_bytes& e) {
    return std::string("insufficient_bytes: ") + e.what();
  } catch (const msgpack::parse_error& e) {
    return std::string("parse_error: ") + e.what();
  } catch (const msgpack::type_error&) {
    return "type_error";
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::exception& e) {
    return "other: " + text_of(e);
  }
}

std::string json_outcome(const std::string& text) {
  return outcome_of([&] { return RouterProfile::from_json_string(text); });
}

std::string msgpack_outcome(const std::string& bytes) {
  return outcome_of([&] { return RouterProfile::from_binary_string(bytes); });
}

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
  const std::string number = "[json.exception.type_error.302] type must be number, but is ";
  const std::string string = "[json.exception.type_error.302] type must be string, but is ";
  struct Case {
    const char* pointer;
    const std::string& nest;
    std::string outcome;
  } cases[] = {
      {"", arrays, "[json.exception.type_error.304] cannot use at() with array"},
      {"/metadata", arrays, "[json.exception.type_error.304] cannot use at() with array"},
      {"/metadata/n_clusters", arrays, number + "array"},
      {"/metadata/embedding_model", arrays, string + "array"},
      {"/metadata/dtype", objects, string + "object"},
      {"/metadata/silhouette_score", arrays, number + "array"},
      {"/metadata/allow_trust_remote_code", arrays,
       "[json.exception.type_error.302] type must be boolean, but is array"},
      {"/metadata/clustering", arrays,
       "[json.exception.type_error.306] cannot use value() with array"},
      {"/metadata/clustering/max_iter", arrays, number + "array"},
      {"/metadata/clustering/random_state", objects, number + "object"},
      {"/metadata/clustering/n_init", arrays, number + "array"},
      {"/metadata/clustering/algorithm", arrays, string + "array"},
      {"/metadata/routing", objects, "loaded"},  // an object with an unknown key
      {"/metadata/routing/lambda_min", arrays, number + "array"},
      {"/metadata/routing/max_alternatives", arrays, number + "array"},
      {"/metadata/routing/max_alternatives", objects, number + "object"},
      {"/metadata/unknown", arrays, "loaded"},
      {"/metadata/unknown", objects, "loaded"},
      {"/cluster_centers", arrays, "[json.exception.type_error.304] cannot use at() with array"},
      {"/cluster_centers/n_clusters", arrays, number + "array"},
      {"/cluster_centers/feature_dim", objects, number + "object"},
      {"/cluster_centers/cluster_centers", arrays,
       "invalid_argument: cluster_centers array size (1) does not match n_clusters (2)"},
      {"/cluster_centers/cluster_centers/1", arrays,
       "invalid_argument: Invalid cluster center at index 1: expected 3 dimensions, got 1"},
      {"/cluster_centers/cluster_centers/0/2", arrays, number + "array"},
      {"/models", arrays, "[json.exception.type_error.304] cannot use at() with array"},
      {"/models/0/provider", objects, string + "object"},
      {"/models/0/cost_per_1m_output_tokens", arrays, number + "array"},
      {"/models/0/error_rates", arrays, number + "array"},
      {"/models/0/error_rates", objects,
       "[json.exception.type_error.302] type must be array, but is object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_outcome(document_with(c.pointer, c.nest)), c.outcome) << c.pointer;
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
    std::string outcome;
  } cases[] = {
      {"20000 unknown keys", document_with("/metadata", many_keys), "loaded"},
      {"a megabyte of blanks around", blanks + base_document().dump() + blanks, "loaded"},
      {"a 400000-digit fraction", document_with("/metadata/silhouette_score", long_fraction),
       "loaded"},
      {"a 400000-digit integer", document_with("/metadata/n_clusters", long_digits),
       "[json.exception.out_of_range.406] number overflow parsing '" + long_digits.substr(0, 61) +
           "..."},
      {"a megabyte of blanks inside an unclosed document", "{" + blanks, "parse_error 101"},
      {"an unterminated 4 MiB string", "{\"metadata\":\"" + long_name, "parse_error 101"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_outcome(c.text), c.outcome) << c.name;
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
  EXPECT_EQ(json_outcome(shaped("2147483647", "2147483647", "[[1],[2]]")),
            "invalid_argument: cluster_centers array size (2) does not match n_clusters "
            "(2147483647)");
  EXPECT_EQ(json_outcome(shaped("2147483648", "1", "[[1],[2]]")),
            "invalid_argument: n_clusters must fit a signed 32-bit integer, got 2147483648");
  EXPECT_EQ(json_outcome(shaped("2", "1e300", "[[1],[2]]")),
            "invalid_argument: feature_dim must fit a signed 32-bit integer, got 1e+300");
  if (!allocator_throws) GTEST_SKIP() << "the sanitizer's allocator cannot fail softly";
  // The matrix is sized from the declared shape before the rows are read: 2^17 rows of
  // 2^31 - 1 elements are a pebibyte or more, beyond any address space, in either precision.
  EXPECT_EQ(json_outcome(shaped("131072", "2147483647", empty_rows)), "bad_alloc");
  EXPECT_EQ(json_outcome(shaped("131072", "2147483647", empty_rows, "float64")), "bad_alloc");
  // Two rows of 2^31 - 1 floats are 16 GiB: refused, or reserved untouched and released when
  // the first row turns out short.
  const std::string two = json_outcome(shaped("2", "2147483647", "[[1,2,3],[4,5,6]]"));
  EXPECT_TRUE(two == "bad_alloc" || two == "invalid_argument: Invalid cluster center at index 0: "
                                           "expected 2147483647 dimensions, got 3")
      << two;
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
  EXPECT_THROW(infinite_rate.validate(), std::invalid_argument);
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"NaN", document_with("/metadata/silhouette_score", "NaN"), "parse_error 101"},
      {"Infinity", document_with("/models/0/error_rates/0", "Infinity"), "parse_error 101"},
      {"1e999", document_with("/models/0/error_rates/0", "1e999"),
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"byte ff in a string", document_with("/metadata/embedding_model", "\"a\xff\""),
       "parse_error 101"},
      {"a lone surrogate", document_with("/models/0/provider", "\"\\udc00\""), "parse_error 101"},
      {"an overlong slash", document_with("/models/0/model_name", "\"\xc0\xaf\""),
       "parse_error 101"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_outcome(c.text), c.outcome) << c.name;
}

TEST(HostileJson, EmptyAndHugeModelLists) {
  const RouterProfile none = RouterProfile::from_json_string(document_with("/models", "[]"));
  EXPECT_TRUE(none.models.empty());
  EXPECT_THROW(none.validate(), std::invalid_argument);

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
  EXPECT_EQ(json_outcome(document_with("/models", many + "{}]")),
            "[json.exception.out_of_range.403] key 'provider' not found");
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
    ASSERT_EQ(msgpack_outcome(bytes.substr(0, size)), "insufficient_bytes: insufficient bytes")
        << "cut after " << size << " of " << bytes.size() << " bytes";
  }
}

TEST(HostileMsgpack, HeadersClaimingMoreThanTheInputFailAtOnce) {
  // Before the unpacker was bounded by the input length, the first two asked for 64 and
  // 128 GiB before reading a single element.
  const std::string valid = valid_profile().to_binary_string();
  const char* short_input = "insufficient_bytes: insufficient bytes";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"array 32 of 2^32 - 1", unhex("dd ff ff ff ff 00")},
      {"map 32 of 2^32 - 1", unhex("df ff ff ff ff 00")},
      {"array 16 of 65535", unhex("dc ff ff c0")},
      {"map 16 of 65535", unhex("de ff ff a1 61 c0")},
      {"str 32 of 2^32 - 1", unhex("db ff ff ff ff 61")},
      {"bin 32 of 2^32 - 1", unhex("c6 ff ff ff ff 00")},
      {"ext 32 of 2^32 - 1", unhex("c9 ff ff ff ff 01 00")},
      {"models as array 32 of 2^31", replace_after_key(valid, "models", 1, unhex("dd 80 00 00 00"))},
      {"error rates as array 32 of 2^31",
       replace_after_key(valid, "error_rates", 1, unhex("dd 80 00 00 00"))},
      {"centre block as bin 32 of 2^32 - 1",
       replace_after_key(valid, "data", 2, unhex("c6 ff ff ff ff"))},
      {"metadata as map 32 of 2^31", replace_after_key(valid, "metadata", 1, unhex("df 80 00 00 00"))},
  };
  for (const Case& c : cases) EXPECT_EQ(msgpack_outcome(c.bytes), short_input) << c.name;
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
    std::string outcome;
  } cases[] = {
      {"a million nested arrays", deep, "type_error"},
      {"a million nested arrays as metadata", unhex("81 a8 6d 65 74 61 64 61 74 61") + deep,
       "type_error"},
      {"2^31 - 1 squared doubles",
       with_shape("d2 7f ff ff ff", "d2 7f ff ff ff", true),
       "invalid_argument: cluster_centers data size mismatch: expected 18446744073709551615 "
       "bytes (float64), got 48"},
      {"2^31 - 1 squared floats",
       with_shape("d2 7f ff ff ff", "d2 7f ff ff ff", false),
       "invalid_argument: cluster_centers data size mismatch: expected 18446744056529682436 "
       "bytes (float32), got 48"},
      {"n_clusters 2^32 - 1", with_shape("ce ff ff ff ff", "02", true), "type_error"},
      {"feature_dim -2^31", with_shape("03", "d2 80 00 00 00", true),
       "invalid_argument: feature_dim must be positive, got -2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(msgpack_outcome(c.bytes), c.outcome) << c.name;
}

TEST(HostileMsgpack, NonFiniteFloatsLoadAndOnlyTheRangeChecksCatchThem) {
  const std::string valid = valid_profile().to_binary_string();
  const std::string nan = unhex("ca 7f c0 00 00");
  const std::string inf = unhex("cb 7f f0 00 00 00 00 00 00");
  struct Case {
    const char* name;
    std::string bytes;
    std::string validation;
  } cases[] = {
      // NaN is neither below 0 nor above 1, so the range checks let it through.
      {"NaN error rate", replace_after_key(valid, "error_rates", 6, unhex("93") + nan), "valid"},
      {"NaN price", replace_after_key(valid, "cost_per_1m_input_tokens", 5, nan), "valid"},
      {"infinite price", replace_after_key(valid, "cost_per_1m_output_tokens", 5, inf), "valid"},
      {"infinite error rate", replace_after_key(valid, "error_rates", 6, unhex("93") + inf),
       "Model 0 error_rate[0] (inf) must be in range [0.0, 1.0]"},
      {"minus infinite price",
       replace_after_key(valid, "cost_per_1m_input_tokens", 5, unhex("ca ff 80 00 00")),
       "Model 0 cost_per_1m_input_tokens (-inf) must be non-negative"},
  };
  for (const Case& c : cases) {
    const RouterProfile profile = RouterProfile::from_binary_string(c.bytes);
    std::string validation = "valid";
    try {
      profile.validate();
    } catch (const std::invalid_argument& e) {
      validation = e.what();
    }
    EXPECT_EQ(validation, c.validation) << c.name;
    // The MessagePack form carries every bit; the JSON form writes null where the value was.
    EXPECT_EQ(RouterProfile::from_binary_string(profile.to_binary_string()).to_binary_string(),
              profile.to_binary_string())
        << c.name;
    EXPECT_EQ(json_outcome(profile.to_json_string()),
              "[json.exception.type_error.302] type must be number, but is null")
        << c.name;
  }
}

TEST(HostileMsgpack, StringsThatAreNotUtf8LoadButCannotBeWrittenAsJson) {
  const std::string valid = valid_profile().to_binary_string();
  const std::string bytes = replace_after_key(valid, "provider", 2, unhex("a2 ff fe"));
  const RouterProfile profile = RouterProfile::from_binary_string(bytes);
  EXPECT_EQ(profile.models[0].model_id, "\xff\xfe/a");
  EXPECT_EQ(profile.to_binary_string(), bytes);
  try {
    (void)profile.to_json_string();
    ADD_FAILURE() << "wrote invalid UTF-8 as JSON";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 316);
  }
}

TEST(HostileMsgpack, EmptyAndHugeModelLists) {
  RouterProfile profile = valid_profile();
  profile.models.clear();
  const RouterProfile none = RouterProfile::from_binary_string(profile.to_binary_string());
  EXPECT_TRUE(none.models.empty());
  EXPECT_THROW(none.validate(), std::invalid_argument);

  for (int i = 0; i < 30000; ++i) {
    const std::string name = std::to_string(i);
    profile.models.push_back({"p/" + name, "p", name, {0.0f, 0.5f, 1.0f}, 1.0f, 2.0f});
  }
  const std::string bytes = profile.to_binary_string();
  EXPECT_EQ(RouterProfile::from_binary_string(bytes), profile);
  // The same list cut short anywhere in its last model.
  EXPECT_EQ(msgpack_outcome(bytes.substr(0, bytes.size() - 7)),
            "insufficient_bytes: insufficient bytes");
}

}  // namespace
}  // namespace zelvic
