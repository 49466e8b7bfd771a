/// @brief SimdLevel: the instruction sets the routing kernels are compiled for, and which of
/// them this CPU runs.
#pragma once

#include <vector>  // std::vector

namespace zelvic {

/// Instruction sets the nearest-centre kernels are compiled for, from the portable one up.
/// Every level computes the same bits: only the vector width and the blocking differ.
enum class SimdLevel : int {
  baseline = 0,     ///< 16-byte vectors, available on every x86-64 and AArch64 CPU
  avx2 = 1,         ///< 32-byte vectors (x86-64 with AVX2 and FMA)
  avx512 = 2,       ///< 64-byte vectors (x86-64 with AVX-512F, AVX-512BW and FMA)
  avx512_vnni = 3,  ///< avx512, and the pre-filter's byte products by AVX-512 VNNI
};

/// The width of the level's vectors in bytes.
constexpr int vector_bytes(SimdLevel level) {
  return level >= SimdLevel::avx512 ? 64 : level == SimdLevel::avx2 ? 32 : 16;
}

/// The level's short name, as benchmark names and test traces spell it.
constexpr const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::avx512_vnni:
      return "avx512vnni";
    case SimdLevel::avx512:
      return "avx512";
    case SimdLevel::avx2:
      return "avx2";
    case SimdLevel::baseline:
      break;
  }
  return "baseline";
}

/// The widest instruction set that both this build and this CPU support.
SimdLevel supported_simd_level();

/// Every instruction set this build and this CPU run, from the portable one up to the widest.
std::vector<SimdLevel> runnable_simd_levels();

}  // namespace zelvic
