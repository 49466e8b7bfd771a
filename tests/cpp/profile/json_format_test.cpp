/*
 * Exercises RouterProfile's JSON reading and writing with GoogleTest. Documents are built by
 * applying pointer edits to one small valid base document and loading the result through
 * from_json_string. Each result is either compared field by field with an expected record, or
 * checked through ends_as for the exact exception type and message of the first check that fails.
 * The record-level from_json and to_json overloads are tested on their own. Then come the writer's
 * exact text, non-finite floats, invalid UTF-8, and round trips of edge-value profiles with float
 * and double centres, followed by the file open, overwrite and failure paths.
 */
#include "profile/json_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/expect_throw.hpp"
#include "common/temp_dir.hpp"
#include "profile/router_profile.hpp"

namespace zelvic {
namespace {

using json = nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

/// A small valid float32 document: two clusters of three dimensions, one model, only the
/// required keys.
json base_document() {
  // The centres hold 2 rows of 3 values, matching both n_clusters fields, and the one model has
  // two error rates. Tests that expect a successful load rely on these counts agreeing. Values
  // such as 0.125, 0.25 and 0.5 are exact in float, so equality checks need no tolerance.
  return json::parse(R"({
    "metadata": {"n_clusters": 2, "embedding_model": "mini"},
    "cluster_centers": {"n_clusters": 2, "feature_dim": 3,
                        "cluster_centers": [[1, 0, 0.5], [0, 1, -0.5]]},
    "models": [{"provider": "openai", "model_name": "gpt", "cost_per_1m_input_tokens": 1.5,
                "cost_per_1m_output_tokens": 6, "error_rates": [0.125, 0.25]}]
  })");
}

/// Sets the value at a JSON pointer, or removes the key when the value is `removed`.
struct Edit {
  // A JSON pointer such as "/models/0/provider". Setting an array index one past the end appends
  // an element, which the "three rows" and "second model empty" cases rely on.
  std::string pointer;
  json value;
};
// A discarded value marks a removal, so it cannot be confused with a real replacement such as
// null. Its dump() in SCOPED_TRACE prints "<discarded>".
const json removed(json::value_t::discarded);

// Applies the edits in order to a fresh copy of the base document and returns its compact text, so
// a later edit sees the effect of an earlier one. Removal looks up the parent with at(), which
// throws if the parent is absent; setting through operator[] creates missing object parents.
std::string edited_document(const std::vector<Edit>& edits) {
  json document = base_document();
  for (const Edit& edit : edits) {
    json::json_pointer pointer(edit.pointer);
    if (edit.value.is_discarded()) {
      // Erases by key, so every removal in these tests targets an object member.
      document.at(pointer.parent_pointer()).erase(pointer.back());
    } else {
      document[pointer] = edit.value;
    }
  }
  return document.dump();
}

using testing::ends_as;
using testing::thrown;
using testing::Thrown;

/// Loading a document, as a call whose failure a table states.
std::function<void()> loading(std::string text) {
  // The text is moved into the closure so each table row owns its document; the loaded profile is
  // dropped because ends_as only looks at what is thrown.
  return [text = std::move(text)] { RouterProfile::from_json_string(text); };
}

/// The JSON library's errors; each message repeats the kind and id.
Thrown missing(const std::string& key) {
  // out_of_range id 403, raised by at() on an absent key; callers pass the quoted key plus " not
  // found" as the rest of the message.
  return thrown<json::out_of_range>("[json.exception.out_of_range.403] key " + key);
}
Thrown not_object(const std::string& type) {
  // type_error id 304: at() applied to a non-object. For example, a whole document that is an
  // array gives "cannot use at() with array".
  return thrown<json::type_error>("[json.exception.type_error.304] cannot use at() with " + type);
}
Thrown value_on(const std::string& type) {
  // type_error id 306: value() applied to a non-object, which these tests reach through the
  // clustering and routing sub-objects.
  return thrown<json::type_error>("[json.exception.type_error.306] cannot use value() with " +
                                  type);
}
Thrown must_be(const std::string& types) {
  // type_error id 302: a value of the wrong JSON type in a conversion, written as "expected, but
  // is actual", e.g. "number, but is string".
  return thrown<json::type_error>("[json.exception.type_error.302] type must be " + types);
}
/// A syntax error, id 101; its message goes on to quote the input.
const Thrown syntax_error =
    testing::thrown_beginning<json::parse_error>("[json.exception.parse_error.101] ");
/// The reader's own content checks.
Thrown invalid(const std::string& message) { return thrown<std::invalid_argument>(message); }

// ==== Reading ====

TEST(JsonRead, RequiredKeysOnlyLoadWithEveryDefault) {
  // Trailing spaces, tabs and newlines after the document are accepted, while the malformed-text
  // table shows that any other trailing content is a syntax error.
  RouterProfile profile = RouterProfile::from_json_string(base_document().dump() + " \n\t\r\n");

  // Only the two required fields differ from a default ProfileMetadata, so every optional key
  // takes its default: dtype, silhouette score, trust flag, clustering and routing.
  ProfileMetadata expected_metadata;
  expected_metadata.n_clusters = 2;
  expected_metadata.embedding_model = "mini";
  EXPECT_EQ(profile.metadata, expected_metadata);

  ASSERT_TRUE(profile.is_float32());
  // With no dtype anywhere, the centres are float32, stored row-major, so row 1 starts at data[3].
  const auto& centers = std::get<RowMatrix<float>>(profile.cluster_centers);
  ASSERT_EQ(centers.rows, 2);
  ASSERT_EQ(centers.cols, 3);
  const float expected_centers[] = {1, 0, 0.5f, 0, 1, -0.5f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(centers.data[i], expected_centers[i]) << i;

  ASSERT_EQ(profile.models.size(), 1u);
  // model_id is built as provider + "/" + model_name, and the integer output cost 6 becomes 6.0f.
  EXPECT_EQ(profile.models[0],
            (ModelFeatures{"openai/gpt", "openai", "gpt", {0.125f, 0.25f}, 1.5f, 6.0f}));
}

TEST(JsonRead, EveryKeyIsReadAndUnknownKeysAreIgnored) {
  // Every optional key is present, next to keys no reader knows: "x" in clustering and routing,
  // "extra" in the centres, "model_id" in a model and a top-level "version". None of them changes
  // the result.
  const std::string text = R"({
    "metadata": {"n_clusters": 1, "embedding_model": "e5", "dtype": "float64",
                 "silhouette_score": 0.5, "allow_trust_remote_code": true, "comment": "x",
                 "clustering": {"max_iter": 7, "random_state": -1, "n_init": 3,
                                "algorithm": "elkan", "normalization_strategy": "none", "x": 0},
                 "routing": {"lambda_min": 0.25, "lambda_max": 4, "default_cost_preference": 1,
                             "max_alternatives": 0, "x": []}},
    "cluster_centers": {"n_clusters": 1, "feature_dim": 2, "dtype": "float32",
                        "cluster_centers": [[0.1, -2]], "extra": null},
    "models": [{"provider": "a", "model_name": "b", "cost_per_1m_input_tokens": 0,
                "cost_per_1m_output_tokens": 0.5, "error_rates": [1], "model_id": "ignored"},
               {"provider": "c", "model_name": "d", "cost_per_1m_input_tokens": 2,
                "cost_per_1m_output_tokens": 3, "error_rates": []}],
    "version": 9
  })";
  RouterProfile expected;
  // The metadata dtype float64 selects double centres even though the centre block says float32.
  // The model's own "model_id" is replaced by the computed "a/b".
  expected.metadata = {1,    "e5", "float64", 0.5f, true, {7, -1, 3, "elkan", "none"},
                       {0.25f, 4.0f, 1.0f, 0}};
  RowMatrix<double> centers(1, 2);
  centers(0, 0) = 0.1;
  centers(0, 1) = -2.0;
  expected.cluster_centers = std::move(centers);
  // An empty error_rates array loads without complaint.
  expected.models = {{"a/b", "a", "b", {1.0f}, 0.0f, 0.5f}, {"c/d", "c", "d", {}, 2.0f, 3.0f}};

  EXPECT_EQ(RouterProfile::from_json_string(text), expected);
}

TEST(JsonRead, PrecisionFollowsOnlyTheExactMetadataDtype) {
  // Each case sets or removes both dtype keys; float64 is the precision the load should pick.
  struct Case {
    json metadata_dtype;  // removed: no key
    json centers_dtype;
    bool float64;
  };
  // Only the exact metadata string "float64" gives double centres. Other letter cases, a trailing
  // space, other widths and the empty string fall back to float32, and the centres' own dtype
  // never changes the outcome.
  const Case cases[] = {
      {removed, "float64", false},  {"float32", "float64", false}, {"FLOAT64", removed, false},
      {"Float64", "float64", false}, {"float64 ", removed, false},  {"float16", removed, false},
      {"", removed, false},          {"float64", "float32", true},  {"float64", removed, true},
  };
  for (const Case& c : cases) {
    // dump() of the discarded marker prints a placeholder, so removed keys still label the trace.
    SCOPED_TRACE(c.metadata_dtype.dump() + " / " + c.centers_dtype.dump());
    RouterProfile profile = RouterProfile::from_json_string(edited_document(
        {{"/metadata/dtype", c.metadata_dtype}, {"/cluster_centers/dtype", c.centers_dtype}}));
    EXPECT_EQ(profile.is_float64(), c.float64);
    EXPECT_EQ(profile.is_float32(), !c.float64);
    // The stored dtype is the input text as given: "FLOAT64" stays "FLOAT64" even though the
    // centres are float32. It becomes "float32" only when the key is absent.
    EXPECT_EQ(profile.metadata.dtype, c.metadata_dtype.is_discarded()
                                          ? "float32"
                                          : c.metadata_dtype.get<std::string>());
  }
}

TEST(JsonRead, Float64CentresKeepEveryDigit) {
  // Row 1 is replaced while row 0 keeps the base values, so both a new row and an untouched row
  // are checked.
  RouterProfile profile = RouterProfile::from_json_string(
      edited_document({{"/metadata/dtype", "float64"},
                       {"/cluster_centers/cluster_centers/1", json::parse("[0.1, 1e-300, 3]")}}));
  const auto& centers = std::get<RowMatrix<double>>(profile.cluster_centers);
  EXPECT_EQ(centers(0, 2), 0.5);
  EXPECT_EQ(centers(1, 0), 0.1);
  // 1e-300 lies below float's range, so this equality holds only if the float64 path never goes
  // through float.
  EXPECT_EQ(centers(1, 1), 1e-300);
  EXPECT_EQ(centers(1, 2), 3.0);
}

TEST(JsonRead, NumberTargetsConvertLikeTheLibrary) {
  // Integers truncate toward zero, booleans count as 1 or 0 (also in float32 centres), and any
  // number kind fits a float target.
  RouterProfile profile = RouterProfile::from_json_string(edited_document({
      {"/metadata/clustering", json::parse(R"({"max_iter": 2147483647.9,
          "random_state": -2147483648.9, "n_init": -7.9})")},
      {"/metadata/routing", json::parse(R"({"max_alternatives": true, "lambda_max": 3})")},
      {"/metadata/silhouette_score", -3},
      {"/metadata/n_clusters", 2.99},
      {"/cluster_centers/n_clusters", 2.5},
      {"/cluster_centers/feature_dim", 3.1},
      {"/cluster_centers/cluster_centers/0", json::parse("[true, false, 18446744073709551615]")},
      {"/models/0/cost_per_1m_input_tokens", true},
      {"/models/0/error_rates", json::parse("[false, 1]")},
  }));
  // 2147483647.9 truncates to INT32_MAX and -2147483648.9 to INT32_MIN. A fraction past either
  // bound is still accepted, while the fault table shows that -2147483649.0 and 2^31 are refused.
  EXPECT_EQ(profile.metadata.clustering.max_iter, 2147483647);
  // -2147483647 - 1 spells INT32_MIN without the literal 2147483648, which does not fit int.
  EXPECT_EQ(profile.metadata.clustering.random_state, -2147483647 - 1);
  EXPECT_EQ(profile.metadata.clustering.n_init, -7);
  EXPECT_EQ(profile.metadata.routing.max_alternatives, 1);
  EXPECT_EQ(profile.metadata.routing.lambda_max, 3.0f);
  EXPECT_EQ(profile.metadata.silhouette_score, -3.0f);
  // Metadata n_clusters 2.99 becomes 2, and the centre block's 2.5 and 3.1 become 2 and 3, so the
  // shape check against 2 rows of 3 still passes.
  EXPECT_EQ(profile.metadata.n_clusters, 2);
  const auto& centers = std::get<RowMatrix<float>>(profile.cluster_centers);
  EXPECT_EQ(centers(0, 0), 1.0f);
  EXPECT_EQ(centers(0, 1), 0.0f);
  // 2^64 - 1, read as an unsigned JSON integer, rounds to the nearest float, which is the same
  // value the float literal produces.
  EXPECT_EQ(centers(0, 2), 18446744073709551615.0f);
  EXPECT_EQ(profile.models[0].cost_per_1m_input_tokens, 1.0f);
  // Booleans count as 0 and 1 in float fields, so false and 1 give 0.0f and 1.0f.
  EXPECT_EQ(profile.models[0].error_rates, (std::vector<float>{0.0f, 1.0f}));
}

TEST(JsonRead, ModelIdIsThePlainConcatenationOfTheTwoNames) {
  // Each row is provider, model_name, expected model_id. Empty names, slashes inside a name,
  // spaces and non-ASCII text are all joined unchanged around a single '/'.
  const std::vector<std::string> cases[] = {
      {"openai", "gpt", "openai/gpt"},  {"", "gpt", "/gpt"},
      {"openai", "", "openai/"},         {"meta", "llama/3/8b", "meta/llama/3/8b"},
      {" a ", " b", " a / b"},           {"zürich", "naïve", "zürich/naïve"},
  };
  for (const auto& c : cases) {
    RouterProfile profile = RouterProfile::from_json_string(
        edited_document({{"/models/0/provider", c[0]}, {"/models/0/model_name", c[1]}}));
    // The id is not checked for emptiness or uniqueness: "/gpt" and "openai/" both load.
    EXPECT_EQ(profile.models[0].model_id, c[2]);
    EXPECT_EQ(profile.models[0].provider, c[0]);
    EXPECT_EQ(profile.models[0].model_name, c[1]);
  }
}

TEST(JsonRead, DocumentsThatOnlyValidateRejectsStillLoad) {
  // Loading checks the centre shape only; the cross-field invariants are validate's job.
  RouterProfile mismatch = RouterProfile::from_json_string(
      edited_document({{"/metadata/n_clusters", 3}, {"/models/0/error_rates", json::array()}}));
  EXPECT_EQ(mismatch.metadata.n_clusters, 3);
  EXPECT_EQ(std::get<RowMatrix<float>>(mismatch.cluster_centers).rows, 2);

  RouterProfile no_models =
      RouterProfile::from_json_string(edited_document({{"/models", json::array()}}));
  EXPECT_TRUE(no_models.models.empty());

  // Empty clustering and routing objects give default records, and the trust flag is stored as
  // read.
  RouterProfile trusting = RouterProfile::from_json_string(
      edited_document({{"/metadata/allow_trust_remote_code", true},
                       {"/metadata/clustering", json::object()},
                       {"/metadata/routing", json::object()}}));
  EXPECT_TRUE(trusting.metadata.allow_trust_remote_code);
  EXPECT_EQ(trusting.metadata.clustering, ClusteringConfig{});
  EXPECT_EQ(trusting.metadata.routing, RoutingConfig{});
}

TEST(JsonRead, MalformedTextIsTheLibrarysError) {
  // Syntax errors cover empty or blank input, trailing content, comments and trailing commas, so
  // comments are not accepted. A root that is not an object fails at the first at() lookup, and an
  // empty object fails on the first required key, metadata.
  const std::pair<std::string, Thrown> cases[] = {
      {"", syntax_error},
      {" \n ", syntax_error},
      {"{} x", syntax_error},
      {"{}{}", syntax_error},
      {"{} // comment", syntax_error},
      {R"({"metadata": {},})", syntax_error},
      {R"({"metadata": )", syntax_error},
      {"[]", not_object("array")},
      {"null", not_object("null")},
      {"\"profile\"", not_object("string")},
      {"{}", missing("'metadata' not found")},
  };
  // The text labels any failing row.
  for (const auto& [text, expected] : cases) {
    EXPECT_TRUE(ends_as(loading(text), expected)) << text;
  }
}

TEST(JsonRead, EachFaultIsReportedByTheFirstCheckThatSeesIt) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    Thrown expected;
  };
  // Prefix of the per-row dimension error; the rest gives the row index, the expected D and the
  // row's size.
  const auto row = [](const std::string& rest) {
    return invalid("Invalid cluster center at index " + rest);
  };
  // Prefix of the row-count error; the rest is the library size() of whatever sits there and the
  // expected N. size() is 0 for null, 1 for a string or number and the member count for an object.
  // A non-array fails even when that size equals N, giving a message whose two numbers agree, as
  // the object case with 2 members shows.
  const auto size = [](const std::string& rest) {
    return invalid("cluster_centers array size (" + rest);
  };
  // Each case breaks the document in one or two places. When two are broken, the expected error
  // names the field checked first, which fixes the reading order: metadata keys in sequence, then
  // the centre lookups, N, D, the row array and each row, then models and each model's keys. N and
  // D must be positive before the rows are looked at. Booleans are refused as float64 centre
  // elements though the float32 path accepts them. Range errors print doubles in exponent form,
  // such as 1e+20, but integral values in full.
  const Case cases[] = {
      // metadata, in the order of its keys
      {"metadata missing", {{"/metadata", removed}}, missing("'metadata' not found")},
      {"metadata an array", {{"/metadata", json::array()}}, not_object("array")},
      {"n_clusters before embedding_model",
       {{"/metadata/n_clusters", removed}, {"/metadata/embedding_model", removed}},
       missing("'n_clusters' not found")},
      {"embedding_model missing", {{"/metadata/embedding_model", removed}},
       missing("'embedding_model' not found")},
      {"n_clusters a string", {{"/metadata/n_clusters", "2"}}, must_be("number, but is string")},
      {"n_clusters null", {{"/metadata/n_clusters", nullptr}}, must_be("number, but is null")},
      {"embedding_model a number", {{"/metadata/embedding_model", 1}},
       must_be("string, but is number")},
      {"dtype before silhouette_score",
       {{"/metadata/dtype", 64}, {"/metadata/silhouette_score", "x"}},
       must_be("string, but is number")},
      {"dtype null", {{"/metadata/dtype", nullptr}}, must_be("string, but is null")},
      {"silhouette_score a string", {{"/metadata/silhouette_score", "x"}},
       must_be("number, but is string")},
      {"trust flag a number, before clustering",
       {{"/metadata/allow_trust_remote_code", 1}, {"/metadata/clustering", nullptr}},
       must_be("boolean, but is number")},
      {"trust flag a string", {{"/metadata/allow_trust_remote_code", "true"}},
       must_be("boolean, but is string")},
      {"clustering null, before routing",
       {{"/metadata/clustering", nullptr}, {"/metadata/routing", json::array()}},
       value_on("null")},
      {"clustering a string", {{"/metadata/clustering", "lloyd"}}, value_on("string")},
      {"routing an array", {{"/metadata/routing", json::array()}}, value_on("array")},
      {"max_iter a string", {{"/metadata/clustering", {{"max_iter", "300"}}}},
       must_be("number, but is string")},
      {"algorithm a number", {{"/metadata/clustering", {{"algorithm", 1}}}},
       must_be("string, but is number")},
      {"lambda_min null", {{"/metadata/routing", {{"lambda_min", nullptr}}}},
       must_be("number, but is null")},
      {"max_alternatives an array", {{"/metadata/routing", {{"max_alternatives", json::array()}}}},
       must_be("number, but is array")},
      {"metadata before centres",
       {{"/metadata/embedding_model", removed}, {"/cluster_centers", removed}},
       missing("'embedding_model' not found")},

      // cluster_centers: the three lookups, then N, D, the array and each row
      {"centres missing", {{"/cluster_centers", removed}}, missing("'cluster_centers' not found")},
      {"centres given as the rows", {{"/cluster_centers", json::parse("[[1, 0, 0], [0, 1, 0]]")}},
       not_object("array")},
      {"N missing", {{"/cluster_centers/n_clusters", removed}}, missing("'n_clusters' not found")},
      {"D missing, though N is 0",
       {{"/cluster_centers/n_clusters", 0}, {"/cluster_centers/feature_dim", removed}},
       missing("'feature_dim' not found")},
      {"rows missing, though N and D are 0",
       {{"/cluster_centers/n_clusters", 0},
        {"/cluster_centers/feature_dim", 0},
        {"/cluster_centers/cluster_centers", removed}},
       missing("'cluster_centers' not found")},
      {"N a string", {{"/cluster_centers/n_clusters", "2"}}, must_be("number, but is string")},
      {"D null", {{"/cluster_centers/feature_dim", nullptr}}, must_be("number, but is null")},
      {"N 0 with no rows",
       {{"/cluster_centers/n_clusters", 0}, {"/cluster_centers/cluster_centers", json::array()}},
       invalid("n_clusters must be positive, got 0")},
      {"N 0.5 truncates to 0", {{"/cluster_centers/n_clusters", 0.5}},
       invalid("n_clusters must be positive, got 0")},
      {"N before D", {{"/cluster_centers/n_clusters", -3}, {"/cluster_centers/feature_dim", -1}},
       invalid("n_clusters must be positive, got -3")},
      {"D -1", {{"/cluster_centers/feature_dim", -1}},
       invalid("feature_dim must be positive, got -1")},
      {"D before the array",
       {{"/cluster_centers/feature_dim", 0}, {"/cluster_centers/cluster_centers", nullptr}},
       invalid("feature_dim must be positive, got 0")},
      {"rows null", {{"/cluster_centers/cluster_centers", nullptr}},
       size("0) does not match n_clusters (2)")},
      {"three rows", {{"/cluster_centers/cluster_centers/2", json::array({0, 0, 1})}},
       size("3) does not match n_clusters (2)")},
      {"rows an object of N members",
       {{"/cluster_centers/cluster_centers", {{"a", json::array()}, {"b", json::array()}}}},
       size("2) does not match n_clusters (2)")},
      {"rows a string", {{"/cluster_centers/cluster_centers", "[[1,0,0],[0,1,0]]"}},
       size("1) does not match n_clusters (2)")},
      {"row an object of D members",
       {{"/cluster_centers/cluster_centers/1", {{"x", 0}, {"y", 1}, {"z", 0}}}},
       row("1: expected 3 dimensions, got 3")},
      {"row too short", {{"/cluster_centers/cluster_centers/0", json::array({1, 0})}},
       row("0: expected 3 dimensions, got 2")},
      {"row null", {{"/cluster_centers/cluster_centers/1", nullptr}},
       row("1: expected 3 dimensions, got 0")},
      {"row a number", {{"/cluster_centers/cluster_centers/0", 7}},
       row("0: expected 3 dimensions, got 1")},
      {"element a string", {{"/cluster_centers/cluster_centers/1/2", "0"}},
       must_be("number, but is string")},
      {"element null", {{"/cluster_centers/cluster_centers/0/0", nullptr}},
       must_be("number, but is null")},
      {"boolean element of a float64 profile",
       {{"/metadata/dtype", "float64"}, {"/cluster_centers/cluster_centers/1/2", true}},
       must_be("number, but is boolean")},
      {"rows before models",
       {{"/cluster_centers/cluster_centers/1", json::array()}, {"/models", removed}},
       row("1: expected 3 dimensions, got 0")},

      // models, each in the order of its keys
      {"models missing", {{"/models", removed}}, missing("'models' not found")},
      {"models an object", {{"/models", base_document()["models"][0]}},
       must_be("array, but is object")},
      {"models null", {{"/models", nullptr}}, must_be("array, but is null")},
      {"model a number", {{"/models/0", 1}}, not_object("number")},
      {"second model empty", {{"/models/1", json::object()}}, missing("'provider' not found")},
      {"provider before model_name",
       {{"/models/0/provider", removed}, {"/models/0/model_name", 1}},
       missing("'provider' not found")},
      {"model_name missing", {{"/models/0/model_name", removed}},
       missing("'model_name' not found")},
      {"provider a number", {{"/models/0/provider", 5}}, must_be("string, but is number")},
      {"input cost missing", {{"/models/0/cost_per_1m_input_tokens", removed}},
       missing("'cost_per_1m_input_tokens' not found")},
      {"output cost missing", {{"/models/0/cost_per_1m_output_tokens", removed}},
       missing("'cost_per_1m_output_tokens' not found")},
      {"costs before error_rates",
       {{"/models/0/cost_per_1m_output_tokens", "1"}, {"/models/0/error_rates", "x"}},
       must_be("number, but is string")},
      {"error_rates missing", {{"/models/0/error_rates", removed}},
       missing("'error_rates' not found")},
      {"error_rates a string", {{"/models/0/error_rates", "0.1"}},
       must_be("array, but is string")},
      {"error rate null", {{"/models/0/error_rates/1", nullptr}}, must_be("number, but is null")},

      // integer fields refuse numbers beyond the signed 32-bit range instead of wrapping
      {"max_iter 1e20", {{"/metadata/clustering", {{"max_iter", 1e20}}}},
       invalid("max_iter must fit a signed 32-bit integer, got 1e+20")},
      {"random_state below the range", {{"/metadata/clustering", {{"random_state", -2147483649}}}},
       invalid("random_state must fit a signed 32-bit integer, got -2147483649")},
      {"n_init above the range", {{"/metadata/clustering", {{"n_init", 2147483648u}}}},
       invalid("n_init must fit a signed 32-bit integer, got 2147483648")},
      {"max_alternatives just below the range",
       {{"/metadata/routing", {{"max_alternatives", -2147483649.0}}}},
       invalid("max_alternatives must fit a signed 32-bit integer, got -2147483649")},
      {"metadata n_clusters 2^31", {{"/metadata/n_clusters", 2147483648.0}},
       invalid("n_clusters must fit a signed 32-bit integer, got 2147483648")},
      {"centre N 1e300", {{"/cluster_centers/n_clusters", 1e300}},
       invalid("n_clusters must fit a signed 32-bit integer, got 1e+300")},
      {"D 2^64 - 1", {{"/cluster_centers/feature_dim", 18446744073709551615u}},
       invalid("feature_dim must fit a signed 32-bit integer, got 18446744073709551615")},
  };
  // Each case starts from a fresh base document, and the case name labels any failure.
  for (const Case& c : cases) {
    EXPECT_TRUE(ends_as(loading(edited_document(c.edits)), c.expected)) << c.name;
  }
}

// ==== Record conversions ====

TEST(JsonRecords, ConfigReadersAssignEveryFieldFromItsKeyOrItsDefault) {
  // Starting from non-default values shows that an empty object resets every field rather than
  // leaving it. A partial object sets the keys it lists and defaults the rest: max_iter 300,
  // random_state 42, n_init 10, "lloyd", "l2".
  ClusteringConfig clustering{1, 2, 3, "elkan", "none"};
  from_json(json::object(), clustering);
  EXPECT_EQ(clustering, ClusteringConfig{});
  from_json(json{{"n_init", 4}, {"algorithm", "elkan"}}, clustering);
  EXPECT_EQ(clustering, (ClusteringConfig{300, 42, 4, "elkan", "l2"}));

  // The second check shows the routing defaults: lambda_min 0, default_cost_preference 0.5 and
  // max_alternatives 5, with lambda_max set here to 8.
  RoutingConfig routing{1.0f, 1.0f, 1.0f, 1};
  from_json(json::object(), routing);
  EXPECT_EQ(routing, RoutingConfig{});
  from_json(json{{"lambda_max", 8}}, routing);
  EXPECT_EQ(routing, (RoutingConfig{0.0f, 8.0f, 0.5f, 5}));
}

TEST(JsonRecords, MetadataReaderKeepsHeldNestedRecordsWhenTheirKeysAreAbsent) {
  // Every field starts away from its default, so the check below can tell fields reset to defaults
  // apart from fields left as they were.
  ProfileMetadata metadata{9, "old", "float64", 0.5f, true, {1, 2, 3, "a", "b"}, {1, 2, 3, 4}};
  from_json(json{{"n_clusters", 4}, {"embedding_model", "new"}}, metadata);
  // dtype, silhouette_score and the flag go back to their defaults; the nested records stay.
  EXPECT_EQ(metadata, (ProfileMetadata{4, "new", "float32", 0.0f, false, {1, 2, 3, "a", "b"},
                                       {1, 2, 3, 4}}));
}

TEST(JsonRecords, WritersReplaceTheValueWithEveryKeyOfTheRecord) {
  // Starting from an array shows that to_json replaces the whole value with an object instead of
  // merging into it.
  json j = json::array({1, 2});
  to_json(j, ClusteringConfig{});
  EXPECT_EQ(j, json::parse(R"({"max_iter": 300, "random_state": 42, "n_init": 10,
                               "algorithm": "lloyd", "normalization_strategy": "l2"})"));

  to_json(j, RoutingConfig{0.1f, 2.0f, 0.5f, 5});
  // 0.1f is written as the double it widens to, 0.10000000149011612; float values are not rounded
  // back to short decimals.
  EXPECT_EQ(j, json::parse(R"({"lambda_min": 0.10000000149011612, "lambda_max": 2.0,
                               "default_cost_preference": 0.5, "max_alternatives": 5})"));

  // model_id is not written, only provider and model_name, and the reader rebuilds the id from
  // those two.
  to_json(j, ModelFeatures{"not/written", "p", "m", {0.1f}, 1.0f, 0.25f});
  EXPECT_EQ(j, json::parse(R"({"provider": "p", "model_name": "m", "error_rates":
                                 [0.10000000149011612], "cost_per_1m_input_tokens": 1.0,
                               "cost_per_1m_output_tokens": 0.25})"));

  to_json(j, ProfileMetadata{3, "e", "float64", 0.5f, true, {}, {}});
  // The nested records appear exactly as their own writers produce them.
  EXPECT_EQ(j, (json{{"n_clusters", 3},
                     {"embedding_model", "e"},
                     {"dtype", "float64"},
                     {"silhouette_score", 0.5},
                     {"allow_trust_remote_code", true},
                     {"clustering", ClusteringConfig{}},
                     {"routing", RoutingConfig{}}}));
  // n_clusters stays a JSON integer and silhouette_score a JSON float, which decides whether the
  // text shows 3 or 3.0.
  EXPECT_TRUE(j["n_clusters"].is_number_integer());
  EXPECT_TRUE(j["silhouette_score"].is_number_float());
}

// ==== Writing ====

RouterProfile small_profile() {
  // Every value is exact in float so the printed text is predictable. Metadata n_clusters matches
  // the two rows, and the model has two error rates.
  RouterProfile profile;
  RowMatrix<float> centers(2, 2);
  centers(0, 0) = 0.5f;
  centers(0, 1) = -1.0f;
  centers(1, 0) = 0.25f;
  centers(1, 1) = 2.0f;
  profile.cluster_centers = std::move(centers);
  profile.metadata.n_clusters = 2;
  profile.metadata.embedding_model = "mini";
  profile.metadata.silhouette_score = 0.75f;
  profile.models = {{"openai/gpt", "openai", "gpt", {0.125f, 0.5f}, 1.5f, 6.0f}};
  return profile;
}

TEST(JsonWrite, SmallProfileText) {
  // The expected text shows the writer's layout: two-space indentation, object keys in
  // alphabetical order at every level, floats always with a fractional part such as -1.0, and no
  // trailing newline. The centre block carries its own n_clusters, feature_dim and dtype.
  EXPECT_EQ(small_profile().to_json_string(), R"({
  "cluster_centers": {
    "cluster_centers": [
      [
        0.5,
        -1.0
      ],
      [
        0.25,
        2.0
      ]
    ],
    "dtype": "float32",
    "feature_dim": 2,
    "n_clusters": 2
  },
  "metadata": {
    "allow_trust_remote_code": false,
    "clustering": {
      "algorithm": "lloyd",
      "max_iter": 300,
      "n_init": 10,
      "normalization_strategy": "l2",
      "random_state": 42
    },
    "dtype": "float32",
    "embedding_model": "mini",
    "n_clusters": 2,
    "routing": {
      "default_cost_preference": 0.5,
      "lambda_max": 2.0,
      "lambda_min": 0.0,
      "max_alternatives": 5
    },
    "silhouette_score": 0.75
  },
  "models": [
    {
      "cost_per_1m_input_tokens": 1.5,
      "cost_per_1m_output_tokens": 6.0,
      "error_rates": [
        0.125,
        0.5
      ],
      "model_name": "gpt",
      "provider": "openai"
    }
  ]
})");
}

// The centre block's n_clusters comes from metadata, its feature_dim from the matrix columns and
// its dtype from the variant alternative held, not from metadata.dtype.
TEST(JsonWrite, CentreHeaderComesFromMetadataMatrixAndHeldAlternative) {
  RouterProfile profile = small_profile();
  RowMatrix<double> centers(2, 3);
  for (int i = 0; i < 6; ++i) centers.data[i] = 0.1 * i;
  profile.cluster_centers = std::move(centers);
  profile.metadata.n_clusters = 5;
  profile.metadata.dtype = "float32";

  // The written n_clusters of 5 disagrees with the two rows, so the file the writer produced is
  // one the reader rejects.
  json written = json::parse(profile.to_json_string());
  EXPECT_EQ(written["cluster_centers"]["n_clusters"], 5);
  EXPECT_EQ(written["cluster_centers"]["feature_dim"], 3);
  EXPECT_EQ(written["cluster_centers"]["dtype"], "float64");
  EXPECT_TRUE(ends_as(loading(written.dump()),
                      invalid("cluster_centers array size (2) does not match n_clusters (5)")));

  // With the counts agreeing it reads back, as float32 centres because metadata says so.
  profile.metadata.n_clusters = 2;
  RouterProfile reread = RouterProfile::from_json_string(profile.to_json_string());
  ASSERT_TRUE(reread.is_float32());
  // Element (1, 2) is data[5] = 0.1 * 5, and narrowing it to float on reading gives 0.5f.
  EXPECT_EQ(std::get<RowMatrix<float>>(reread.cluster_centers)(1, 2), 0.5f);
}

TEST(JsonWrite, DefaultProfileIsWrittenButDoesNotLoad) {
  // A default profile writes an empty float32 centre block with zero counts and an empty models
  // array.
  const std::string text = RouterProfile{}.to_json_string();
  EXPECT_EQ(json::parse(text)["cluster_centers"],
            json::parse(R"({"cluster_centers": [], "dtype": "float32", "feature_dim": 0,
                            "n_clusters": 0})"));
  EXPECT_EQ(json::parse(text)["models"], json::array());
  // Reading fails at the positive n_clusters check, so the writer produces documents that do not
  // load.
  EXPECT_TRUE(ends_as(loading(text), invalid("n_clusters must be positive, got 0")));
}

TEST(JsonWrite, Float32ValuesAreWidenedExactly) {
  RouterProfile profile = small_profile();
  profile.models[0].cost_per_1m_input_tokens = 0.1f;
  const std::string text = profile.to_json_string();
  // 0.1f widens to 0.10000000149011612 on writing. Reading that double back and narrowing it gives
  // exactly 0.1f, so float fields survive a round trip even though the text differs from 0.1.
  EXPECT_NE(text.find("\"cost_per_1m_input_tokens\": 0.10000000149011612,"), std::string::npos);
  EXPECT_EQ(RouterProfile::from_json_string(text).models[0].cost_per_1m_input_tokens, 0.1f);
}

TEST(JsonWrite, NonFiniteValuesAreWrittenAsNullAndDoNotLoad) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each case spoils one value of a fresh small profile and names the pointer where null should
  // appear.
  struct Case {
    const char* pointer;
    std::function<void(RouterProfile&)> spoil;
  };
  const Case cases[] = {
      {"/models/0/cost_per_1m_input_tokens",
       [&](RouterProfile& p) { p.models[0].cost_per_1m_input_tokens = nan; }},
      {"/models/0/cost_per_1m_output_tokens",
       [&](RouterProfile& p) { p.models[0].cost_per_1m_output_tokens = -inf; }},
      {"/models/0/error_rates/1", [&](RouterProfile& p) { p.models[0].error_rates[1] = inf; }},
      {"/metadata/silhouette_score", [&](RouterProfile& p) { p.metadata.silhouette_score = nan; }},
      {"/metadata/routing/lambda_max",
       [&](RouterProfile& p) { p.metadata.routing.lambda_max = inf; }},
      {"/cluster_centers/cluster_centers/1/0",
       [&](RouterProfile& p) { std::get<RowMatrix<float>>(p.cluster_centers)(1, 0) = nan; }},
      {"/cluster_centers/cluster_centers/0/1",
       [&](RouterProfile& p) {
         // Switches to double centres with metadata float64, so the double path is the one that
         // meets the null.
         RowMatrix<double> centers(2, 2);
         for (int i = 0; i < 4; ++i) centers.data[i] = 1.0;
         centers(0, 1) = -std::numeric_limits<double>::infinity();
         p.cluster_centers = std::move(centers);
         p.metadata.dtype = "float64";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    RouterProfile profile = small_profile();
    c.spoil(profile);
    const std::string text = profile.to_json_string();
    // NaN and both infinities are written as null, so writing does not throw on them; reading then
    // fails because a number is required at that place.
    EXPECT_TRUE(json::parse(text).at(json::json_pointer(c.pointer)).is_null());
    EXPECT_TRUE(ends_as(loading(text), must_be("number, but is null")));
  }
}

TEST(JsonWrite, StringsAreWrittenAsHeldAndMustBeValidUtf8) {
  RouterProfile profile = small_profile();
  profile.metadata.embedding_model = "e5-große \"v2\"\n";
  const std::string text = profile.to_json_string();
  // Quotes and the newline are escaped on writing while the non-ASCII characters stay raw UTF-8,
  // and reading gives back the original string.
  EXPECT_NE(text.find(R"("embedding_model": "e5-große \"v2\"\n",)"), std::string::npos);
  EXPECT_EQ(RouterProfile::from_json_string(text).metadata.embedding_model, "e5-große \"v2\"\n");

  profile.models[0].model_name = "bad\xff";
  // The byte cannot occur in valid UTF-8, so the library's dump throws type_error 316 naming its
  // index, and to_json_string passes that exception on.
  EXPECT_TRUE(testing::throws<json::type_error>(
      [&] { profile.to_json_string(); },
      "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF"));
}

// A typed suite that runs once with float centres and once with double centres.
template <typename T>
class JsonRoundTrip : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(JsonRoundTrip, ElementTypes);

/// Values at the edges of what each field holds, so every conversion has to be exact.
template <typename T>
RouterProfile edge_profile() {
  using limits = std::numeric_limits<T>;
  RouterProfile profile;
  RowMatrix<T> centers(3, 4);
  // Twelve values fill the 3x4 matrix: the largest, lowest, smallest normal and smallest subnormal
  // values, negative zero, and values with no short decimal form. A lossy conversion on writing or
  // reading therefore changes at least one entry.
  const T values[] = {T(0.1),        T(1) / T(3),          limits::max(), limits::lowest(),
                      limits::min(),  limits::denorm_min(), T(-0.0),       T(1e-7),
                      T(123456789.0), T(-2.5),              T(0.3),        T(7)};
  for (int i = 0; i < 12; ++i) centers.data[i] = values[i];
  profile.cluster_centers = std::move(centers);
  // n_clusters 3 matches the three rows, and the dtype matches T, so the reader picks the same
  // variant alternative. The integer fields sit at the int32 limits and the routing floats at
  // float's subnormal and near-maximum values.
  profile.metadata = {3,
                      "sentence/\"mini\" ✓",
                      sizeof(T) == 8 ? "float64" : "float32",
                      -0.123456789f,
                      true,
                      {std::numeric_limits<std::int32_t>::max(),
                       std::numeric_limits<std::int32_t>::min(), 0, "k-means++", ""},
                      {std::numeric_limits<float>::denorm_min(), 3.4e38f, 1.0f / 3.0f, -1}};
  // The second model has an empty provider and name, so its id "/" must equal the rebuilt
  // concatenation. The error rate counts differ from n_clusters, which loading does not check.
  profile.models = {
      {"a/b/c", "a", "b/c", {0.0f, 1.0f, 0.1f}, 0.1f, std::numeric_limits<float>::max()},
      {"/", "", "", {}, 1e-45f, 0.0f},
  };
  return profile;
}

TYPED_TEST(JsonRoundTrip, TextGivesBackAnEqualProfile) {
  const RouterProfile profile = edge_profile<TypeParam>();
  // The parts are compared before the whole so a failure points at the part that differs. The last
  // check shows that writing a read-back profile gives identical text.
  const RouterProfile reread = RouterProfile::from_json_string(profile.to_json_string());
  EXPECT_EQ(reread.metadata, profile.metadata);
  EXPECT_EQ(reread.models, profile.models);
  EXPECT_EQ(reread.cluster_centers.index(), profile.cluster_centers.index());
  EXPECT_EQ(reread.cluster_centers, profile.cluster_centers);
  EXPECT_EQ(reread, profile);
  EXPECT_EQ(reread.to_json_string(), profile.to_json_string());
}

TYPED_TEST(JsonRoundTrip, FileHoldsExactlyTheTextAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("profile.json");
  // The old content is longer than the new text, so leftover bytes would show if the writer did
  // not truncate.
  write_file(path, std::string(100000, 'x'));  // a longer old content must not survive
  const RouterProfile profile = edge_profile<TypeParam>();
  // to_json(path) writes the same text as to_json_string, and from_json(path) reads it back into
  // an equal profile.
  profile.to_json(path);
  EXPECT_EQ(read_file(path), profile.to_json_string());
  EXPECT_EQ(RouterProfile::from_json(path), profile);
}

// ==== Files ====

TEST(JsonFile, MissingFileFailsToOpen) {
  TempDir dir;
  const std::string path = dir.file("absent.json");
  // The message ends with the path exactly as given.
  EXPECT_TRUE(testing::throws<std::runtime_error>([&] { RouterProfile::from_json(path); },
                                                 "Failed to open profile file: " + path));
}

TEST(JsonFile, EmptyFileIsAParseError) {
  TempDir dir;
  const std::string path = dir.file("empty.json");
  write_file(path, "");
  // An empty file opens fine and reaches the parser, so it fails with syntax error 101 rather than
  // the open error.
  EXPECT_TRUE(ends_as([&] { RouterProfile::from_json(path); }, syntax_error));
}

TEST(JsonFile, MissingDirectoryFailsToOpenAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir.file("absent/profile.json");
  // Writing does not create a missing parent directory; opening fails with the path in the
  // message.
  EXPECT_TRUE(testing::throws<std::runtime_error>(
      [&] { small_profile().to_json(path); },
      "Failed to open profile file for writing: " + path));
  // The directory stays empty, so the failed open leaves no partial file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(JsonFile, SerialisationErrorLeavesTheFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("profile.json");
  write_file(path, "previous");
  RouterProfile profile = small_profile();
  // A lone lead byte makes an incomplete UTF-8 string, so serialisation throws while writing the
  // file.
  profile.metadata.embedding_model = "\xc3";
  EXPECT_TRUE(testing::throws<json::type_error>(
      [&] { profile.to_json(path); },
      "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3"));
  // The file keeps its old text, and the directory still holds only that one file, so the failed
  // write leaves no other file behind.
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace zelvic
