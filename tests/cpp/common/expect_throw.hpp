/// @brief throws<E>(call, message): the one check that a call fails with exactly this
/// exception, and Outcome tables for calls that may also return normally.
#pragma once

#include <cxxabi.h>  // abi::__cxa_demangle
#include <gtest/gtest.h>

#include <cstdlib>      // std::free
#include <exception>    // std::exception
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional, std::nullopt
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <typeindex>    // std::type_index
#include <typeinfo>     // std::type_info
#include <utility>      // std::move

namespace zelvic::testing {

/// The exception a call is expected to end in: its exact dynamic type (a type derived from it
/// does not match) and its message. The message is the whole what(), or, for library messages
/// that go on to quote the offending input (megabytes of it, at times), how what() begins.
struct Thrown {
  std::type_index type;
  std::string message;
  bool whole_message = true;
};

template <typename E>
Thrown thrown(std::string message) {
  return {typeid(E), std::move(message), true};
}

template <typename E>
Thrown thrown_beginning(std::string start) {
  return {typeid(E), std::move(start), false};
}

/// What a table row expects of a call: that exception, or none (`returns`).
using Outcome = std::optional<Thrown>;
inline constexpr std::nullopt_t returns = std::nullopt;

/// The readable name of a type, inline namespaces and all.
inline std::string type_name(std::type_index type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 ? name.get() : type.name();
}

/// Passes when `call` ends as `expected` says; otherwise tells what it did instead.
inline ::testing::AssertionResult ends_as(const std::function<void()>& call,
                                          const Outcome& expected) {
  const auto describe = [](std::type_index type, std::string_view text) {
    // Messages quoting a huge input are cut for the report, never for the comparison.
    constexpr std::size_t shown = 300;
    std::string quoted(text.substr(0, shown));
    if (text.size() > shown) quoted += "...";
    return type_name(type) + " \"" + quoted + "\"";
  };
  std::string wanted = "a normal return";
  if (expected) {
    wanted = describe(expected->type, expected->message);
    if (!expected->whole_message) wanted = "a message beginning with " + wanted;
  }
  try {
    call();
  } catch (const std::exception& e) {
    const std::string_view what = e.what();
    if (expected && std::type_index(typeid(e)) == expected->type &&
        (expected->whole_message ? what == expected->message
                                 : what.substr(0, expected->message.size()) == expected->message)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "threw " << describe(typeid(e), what) << "\n  expected " << wanted;
  } catch (...) {
    return ::testing::AssertionFailure()
           << "threw something that is not a std::exception\n  expected " << wanted;
  }
  if (!expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "returned normally\n  expected " << wanted;
}

/// Passes when `call` throws an E, exactly, whose what() is exactly `message`:
///   EXPECT_TRUE(throws<std::invalid_argument>([&] { profile.validate(); }, "..."));
template <typename E>
::testing::AssertionResult throws(const std::function<void()>& call, std::string message) {
  return ends_as(call, thrown<E>(std::move(message)));
}

}  // namespace zelvic::testing
