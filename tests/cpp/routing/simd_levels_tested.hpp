/// @brief levels_to_test: the instruction sets a test loops over, said aloud, so that a host
/// that cannot run the wider ones shows which it left out instead of passing in silence.
#pragma once

#include <gtest/gtest.h>

#include <iostream>  // std::cout
#include <string>    // std::string
#include <vector>    // std::vector

#include "routing/simd_level.hpp"

namespace zelvic::testing {

/// Every level, from the portable one up.
inline constexpr SimdLevel all_simd_levels[] = {SimdLevel::baseline, SimdLevel::avx2,
                                                SimdLevel::avx512, SimdLevel::avx512_vnni};

/// The levels this build and CPU run (runnable_simd_levels), recorded on the running test as
/// the properties simd_levels_tested and simd_levels_not_run (in --gtest_output reports) and
/// printed once per process on one line with those left out.
inline std::vector<SimdLevel> levels_to_test() {
  const std::vector<SimdLevel> runnable = runnable_simd_levels();
  std::string tested;
  std::string not_run;
  for (SimdLevel level : all_simd_levels) {
    bool runs = false;
    for (SimdLevel r : runnable) runs = runs || r == level;
    std::string& list = runs ? tested : not_run;
    if (!list.empty()) list += ' ';
    list += simd_level_name(level);
  }
  ::testing::Test::RecordProperty("simd_levels_tested", tested);
  ::testing::Test::RecordProperty("simd_levels_not_run", not_run.empty() ? "none" : not_run);
  static bool printed = false;
  if (!printed) {
    std::cout << "[ SIMD     ] tested: " << tested;
    if (!not_run.empty()) std::cout << "; not run on this host: " << not_run;
    std::cout << std::endl;
    printed = true;
  }
  return runnable;
}

}  // namespace zelvic::testing
