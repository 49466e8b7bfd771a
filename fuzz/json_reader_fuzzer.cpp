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
  require(profile.is_float64() == (profile.metadata.dtype == "float64"),
          "the precision follows metadata.dtype exactly");
  std::visit(
      [](const auto& matrix) {
        require(matrix.rows > 0 && matrix.cols > 0, "a loaded matrix has a positive shape");
        require(matrix.data != nullptr, "a loaded matrix owns its elements");
      },
      profile.cluster_centers);
  for (const ModelFeatures& model : profile.models) {
    require(model.model_id == model.provider + "/" + model.model_name,
            "model_id is provider/model_name");
  }
  // JSON text is always valid UTF-8, so the profile can be written back.
  require(all_utf8(profile), "strings read from JSON are valid UTF-8");
  const std::string text = profile.to_json_string();
  try {
    profile.validate();
  } catch (const std::invalid_argument&) {
  }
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
