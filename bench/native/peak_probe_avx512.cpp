// Compiled for AVX512 with FMA; called only when the CPU reports it.
#include <immintrin.h>

#include "peak_probe.hpp"

namespace zelvic::bench {

float fma_chains_avx512(std::int64_t rounds) {
  // Twelve chains cover the FMA latency times the number of FMA units on current cores.
  __m512 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(0.001f * float(i));
  const __m512 scale = _mm512_set1_ps(0.999999f);
  const __m512 shift = _mm512_set1_ps(1e-7f);
  for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], scale, shift);
  }
  __m512 sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm512_add_ps(sum, acc[i]);
  float lanes[16];
  __builtin_memcpy(lanes, &sum, sizeof lanes);
  return lanes[0];
}

std::uint64_t stream_avx512(const void* data, std::int64_t bytes) {
  const auto* p = static_cast<const __m512i*>(data);
  __m512i acc[8];
  for (int i = 0; i < 8; ++i) acc[i] = _mm512_setzero_si512();
  for (std::int64_t i = 0; i < bytes / 64; i += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) acc[j] = _mm512_xor_si512(acc[j], _mm512_load_si512(p + i + j));
  }
  for (int i = 1; i < 8; ++i) acc[0] = _mm512_xor_si512(acc[0], acc[i]);
  std::uint64_t lanes[8];
  __builtin_memcpy(lanes, &acc[0], sizeof lanes);
  return lanes[0] ^ lanes[7];
}

}  // namespace zelvic::bench
