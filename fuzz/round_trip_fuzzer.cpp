// Fuzz target: load, validate, save in both formats, load again, and route.
//
// The first byte picks the reader for the rest of the input: even for JSON ('J'), odd for
// MessagePack ('M'). A profile that passes validate() must come back from either form equal to
// itself and route a fixed embedding exactly as before. Two documented exceptions are checked
// rather than skipped: a NaN or infinite value is written to JSON as null, which then fails to
// load with type error 302; a string that is not UTF-8 (only MessagePack can carry one) makes
// the JSON writer throw type error 316.

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::invalid_argument, std::out_of_range
#include <string>     // std::string

#include "fuzz_support.hpp"
#include "profile/router_profile.hpp"

namespace zelvic::fuzz {
namespace {

void check_msgpack_round_trip(const RouterProfile& profile, const RoutingReplay& routing) {
  const std::string bytes = profile.to_binary_string();
  const RouterProfile again = RouterProfile::from_binary_string(bytes);
  require(again.to_binary_string() == bytes, "MessagePack bytes encode again unchanged");
  if (all_finite(profile)) require(again == profile, "MessagePack gives back an equal profile");
  require(replay_routing(again) == routing, "MessagePack copy routes the same");
}

void check_json_round_trip(const RouterProfile& profile, const RoutingReplay& routing) {
  std::string text;
  try {
    text = profile.to_json_string();
  } catch (const nlohmann::json::type_error& e) {
    require(e.id == 316 && !all_utf8(profile), "only a non-UTF-8 string stops the JSON writer");
    return;
  }
  require(all_utf8(profile), "a non-UTF-8 string is refused by the JSON writer");
  if (!all_finite(profile)) {
    try {
      RouterProfile::from_json_string(text);
    } catch (const nlohmann::json::type_error& e) {
      require(e.id == 302, "a value written as null fails with type error 302");
      return;
    }
    require(false, "a value written as null does not load");
  }
  const RouterProfile again = RouterProfile::from_json_string(text);
  require(again == profile, "JSON gives back an equal profile");
  require(again.to_json_string() == text, "JSON text writes again unchanged");
  require(replay_routing(again) == routing, "JSON copy routes the same");
}

void check_round_trips(const RouterProfile& profile) {
  try {
    profile.validate();
  } catch (const std::invalid_argument&) {
    return;
  }
  const RoutingReplay routing = replay_routing(profile);
  check_msgpack_round_trip(profile, routing);
  check_json_round_trip(profile, routing);
}

RouterProfile load(const std::uint8_t* data, std::size_t size) {
  const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) return RouterProfile::from_json_string(document);
  return RouterProfile::from_binary_string(document);
}

}  // namespace
}  // namespace zelvic::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  zelvic::RouterProfile profile;
  try {
    profile = zelvic::fuzz::load(data, size);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const msgpack::unpack_error&) {
    return 0;
  } catch (const msgpack::type_error&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  zelvic::fuzz::check_round_trips(profile);
  return 0;
}
