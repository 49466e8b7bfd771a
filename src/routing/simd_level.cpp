#include "routing/simd_level.hpp"

namespace zelvic {

SimdLevel supported_simd_level() {
#if defined(ZELVIC_X86_KERNELS)
  // The answer also covers the operating system: registers it does not save on a context
  // switch count as unsupported. Both x86 levels add on the FMA unit too, so both need FMA.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("fma")) return SimdLevel::baseline;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return __builtin_cpu_supports("avx512vnni") ? SimdLevel::avx512_vnni : SimdLevel::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
#endif
  return SimdLevel::baseline;
}

std::vector<SimdLevel> runnable_simd_levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level :
       {SimdLevel::baseline, SimdLevel::avx2, SimdLevel::avx512, SimdLevel::avx512_vnni}) {
    if (level <= supported_simd_level()) levels.push_back(level);
  }
  return levels;
}

}  // namespace zelvic
