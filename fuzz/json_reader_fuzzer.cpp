// Fuzz target: RouterProfile::from_json_string on arbitrary text.
//
// Every input must end in a profile or in one of the reader's documented failures: the JSON
// library's exceptions, std::invalid_argument for a bad shape or an out-of-range integer, and
// std::bad_alloc for a centre matrix that cannot be allocated. Anything else, a crash, a leak or
// undefined behaviour is a finding. A loaded profile must also keep the reader's guarantees.

#include <nlohmann/json.hpp>

#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::invalid_argument
#include <string>     // std::string

#include "fuzz_support.hpp"
#include "profile/router_profile.hpp"

namespace zelvic::fuzz {
namespace {

void check_loaded(const RouterProfile& profile) {
  check_reader_guarantees(profile);
  // JSON text is always valid UTF-8, so the profile can be written back without an error.
  require(all_utf8(profile), "strings read from JSON are valid UTF-8");
  profile.to_json_string();
}

}  // namespace
}  // namespace zelvic::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    zelvic::fuzz::check_loaded(zelvic::RouterProfile::from_json_string(text));
  } catch (const nlohmann::json::exception&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
