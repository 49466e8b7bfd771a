// Fuzz target: RouterProfile::from_binary_string on arbitrary bytes.
//
// Every input must end in a profile or in one of the reader's documented failures: the
// MessagePack library's "insufficient bytes" and "parse error", its type error, std::out_of_range
// for a missing key, std::invalid_argument for a bad shape, std::bad_alloc. A size-overflow error
// must never escape: the reader bounds the unpacker by the input length and reports a header
// that claims more than that as input cut short. Anything else is a finding.

#include <msgpack.hpp>

#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint8_t
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::invalid_argument, std::out_of_range
#include <string>     // std::string

#include "fuzz_support.hpp"
#include "profile/router_profile.hpp"

namespace zelvic::fuzz {
namespace {

void check_loaded(const RouterProfile& profile, const std::string& bytes) {
  check_reader_guarantees(profile);
  // Bytes after the first object never change the result.
  const std::string encoded = profile.to_binary_string();
  const RouterProfile longer = RouterProfile::from_binary_string(bytes + std::string(64, '\xc1'));
  require(longer.to_binary_string() == encoded, "trailing bytes are ignored");
}

}  // namespace
}  // namespace zelvic::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    zelvic::fuzz::check_loaded(zelvic::RouterProfile::from_binary_string(bytes), bytes);
  } catch (const msgpack::size_overflow&) {
    zelvic::fuzz::require(false, "a size-overflow error escaped the reader");
  } catch (const msgpack::insufficient_bytes&) {
  } catch (const msgpack::parse_error&) {
  } catch (const msgpack::type_error&) {
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
