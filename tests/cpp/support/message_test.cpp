/*
 * Tests format_message, which replaces each {} with the next argument from left to right. Floats
 * print in the shortest form that reads back to the same value, and integers print in plain
 * decimal.
 */
#include "support/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zelvic {
namespace {

TEST(FormatMessage, FillsFieldsLeftToRight) {
  EXPECT_EQ(format_message("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", 2, 3, 1.5f),
            "Model 2 error_rate[3] (1.5) must be in range [0.0, 1.0]");
  EXPECT_EQ(format_message("model '{}' at {}", std::string("p/a"), std::int64_t{-7}),
            "model 'p/a' at -7");
  EXPECT_EQ(format_message("no fields"), "no fields");
}

// For example, 0.1f prints as 0.1 and not its longer exact expansion; 1e-05 and 1e+20 show the
// exponent format used once a value leaves the fixed-point range.
TEST(FormatMessage, FloatsTakeTheShortestFormThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1.5f, "1.5"},          {-2.0f, "-2"},   {1e-05f, "1e-05"}, {0.1f, "0.1"},
      {0.0f, "0"},            {1e20f, "1e+20"}, {123456.0f, "123456"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_message("{}", c.value), c.text) << c.text;
}

// The uint64 maximum checks that unsigned values print as unsigned; read as a signed 64-bit value
// the same bits give -1.
TEST(FormatMessage, IntegersAreDecimalWithSignOnlyWhenNegative) {
  EXPECT_EQ(format_message("{} {} {}", 0, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::uint64_t>::max()),
            "0 -2147483648 18446744073709551615");
}

}  // namespace
}  // namespace zelvic
