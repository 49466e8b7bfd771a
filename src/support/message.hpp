/// @brief format_message: fills `{}` fields left to right, the project's one message formatter.
///
/// Integers print in plain decimal, 32-bit floats in the shortest form that reads back as the
/// same value (1.5, -2, 1e-05), texts unchanged. Doubles use their own shortest form.
#pragma once

#include <charconv>     // std::to_chars
#include <concepts>     // std::integral, std::floating_point
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace zelvic {

namespace detail {

template <typename V>
void append_field(std::string& out, const V& value) {
  if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<V> || std::floating_point<V>) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  } else {
    out += std::string_view(value);
  }
}

}  // namespace detail

/// Replaces each `{}` in `pattern` with the next argument; surplus fields stay as written.
template <typename... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  [[maybe_unused]] auto fill_next = [&](const auto& value) {
    auto field = pattern.find("{}");
    if (field == std::string_view::npos) return;
    out.append(pattern.substr(0, field));
    detail::append_field(out, value);
    pattern.remove_prefix(field + 2);
  };
  (fill_next(args), ...);
  out.append(pattern);
  return out;
}

}  // namespace zelvic
