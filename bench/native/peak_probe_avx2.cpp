// Compiled for AVX2 with FMA; called only when the CPU reports it.
#include <immintrin.h>

#include "peak_probe.hpp"

namespace zelvic::bench {

float fma_chains_avx2(std::int64_t rounds) {
  // Twelve chains cover the FMA latency times the number of FMA units on current cores.
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(0.001f * float(i));
  const __m256 scale = _mm256_set1_ps(0.999999f);
  const __m256 shift = _mm256_set1_ps(1e-7f);
  for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], scale, shift);
  }
  __m256 sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, acc[i]);
  float lanes[8];
  __builtin_memcpy(lanes, &sum, sizeof lanes);
  return lanes[0];
}

}  // namespace zelvic::bench
