/// @brief Byte dot products of centre codes with query codes, on x86 vector extensions.
///
/// Included only by the filter_avx2/avx512/avx512vnni units, each compiled for its own
/// instruction set; internal linkage throughout (see filter_kernel_impl.hpp).
#pragma once

#include <immintrin.h>  // always-inline intrinsics, never emitted out of line

#include <cstdint>  // std::int8_t, std::int32_t, std::int64_t, std::uint8_t (types only)

namespace zelvic::kernels {
namespace {

/// Four query codes as one 32-bit value.
inline std::int32_t query_quad(const std::int8_t* q) {
  std::int32_t v;
  __builtin_memcpy(&v, q, 4);
  return v;
}

// Each instruction set supplies a Lanes type: an accumulator for one block of 16 clusters,
// `add` of one quad of codes (64 bytes) times one query quad, and `store` of the 16 sums.
// Integer sums are exact in any order, so quads can be split over several accumulators.

#if defined(__AVX512VNNI__)
/// One 64-byte vector per block; one vpdpbusd multiplies 64 byte pairs and adds them in
/// fours into the 16 lanes.
struct VnniLanes {
  __m512i acc = _mm512_setzero_si512();
  struct Query {
    __m512i v;
    explicit Query(const std::int8_t* q) : v(_mm512_set1_epi32(query_quad(q))) {}
  };
  void add(const std::uint8_t* line, const Query& q) {
    acc = _mm512_dpbusd_epi32(acc, _mm512_load_si512(line), q.v);
  }
  void merge(const VnniLanes& other) { acc = _mm512_add_epi32(acc, other.acc); }
  void store(std::int32_t* out) const { _mm512_storeu_si512(out, acc); }
};
#endif

#if defined(__AVX512BW__)
// The masked forms with every lane selected: GCC 12 warns on the unmasked ones, which start
// from an undefined vector.
constexpr __mmask8 all_8 = 0xff;

/// Codes widened to 16 bits, 32 a vector (8 clusters × 4 components); vpmaddwd sums
/// component pairs into 32-bit lanes, two per cluster, which `store` adds together.
struct Avx512Lanes {
  __m512i low = _mm512_setzero_si512();
  __m512i high = _mm512_setzero_si512();
  struct Query {
    __m512i v;
    explicit Query(const std::int8_t* q)
        : v(_mm512_maskz_broadcastq_epi64(all_8,
                                          _mm_cvtepi8_epi16(_mm_cvtsi32_si128(query_quad(q))))) {}
  };
  void add(const std::uint8_t* line, const Query& q) {
    const __m512i a =
        _mm512_cvtepu8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(line)));
    const __m512i b =
        _mm512_cvtepu8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(line + 32)));
    low = _mm512_add_epi32(low, _mm512_madd_epi16(a, q.v));
    high = _mm512_add_epi32(high, _mm512_madd_epi16(b, q.v));
  }
  void merge(const Avx512Lanes& other) {
    low = _mm512_add_epi32(low, other.low);
    high = _mm512_add_epi32(high, other.high);
  }
  static __m256i pairs(__m512i v) {
    return _mm512_maskz_cvtepi64_epi32(all_8,
                                       _mm512_add_epi32(v, _mm512_maskz_srli_epi64(all_8, v, 32)));
  }
  void store(std::int32_t* out) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pairs(low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), pairs(high));
  }
};
#endif

#if defined(__AVX2__)
/// As Avx512Lanes on 32-byte vectors: four vectors of 4 clusters × 4 components per block.
struct Avx2Lanes {
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  struct Query {
    __m256i v;
    explicit Query(const std::int8_t* q)
        : v(_mm256_broadcastq_epi64(_mm_cvtepi8_epi16(_mm_cvtsi32_si128(query_quad(q))))) {}
  };
  void add(const std::uint8_t* line, const Query& q) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const __m256i a =
          _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(line + 16 * i)));
      acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(a, q.v));
    }
  }
  void merge(const Avx2Lanes& other) {
    for (int i = 0; i < 4; ++i) acc[i] = _mm256_add_epi32(acc[i], other.acc[i]);
  }
  void store(std::int32_t* out) const {
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (int i = 0; i < 4; ++i) {
      const __m256i sums = _mm256_add_epi32(acc[i], _mm256_srli_epi64(acc[i], 32));
      const __m256i packed = _mm256_permutevar8x32_epi32(sums, even);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm256_castsi256_si128(packed));
    }
  }
};
#endif

/// B blocks of one query, each block's quads spread over 8 / B accumulators so that enough
/// independent sums run to hide the multiply-add latency.
template <typename Lanes, int B>
inline void block_group_dots(const std::uint8_t* codes, std::int64_t quads,
                             const std::int8_t* query, std::int32_t* raw) {
  constexpr int A = 8 / B;
  Lanes acc[B][A];
  for (std::int64_t g = 0; g < quads; g += A) {
#pragma GCC unroll 8
    for (int a = 0; a < A; ++a) {
      const typename Lanes::Query q(query + (g + a) * 4);
#pragma GCC unroll 4
      for (int v = 0; v < B; ++v) acc[v][a].add(codes + (v * quads + g + a) * 64, q);
    }
  }
  for (int v = 0; v < B; ++v) {
    for (int a = 1; a < A; ++a) acc[v][0].merge(acc[v][a]);
    acc[v][0].store(raw + v * 16);
  }
}

template <typename Lanes>
void code_dots_x86(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                   const std::int8_t* query, std::int32_t* raw) {
  std::int64_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    block_group_dots<Lanes, 4>(codes + b * quads * 64, quads, query, raw + b * 16);
  }
  for (; b + 2 <= blocks; b += 2) {
    block_group_dots<Lanes, 2>(codes + b * quads * 64, quads, query, raw + b * 16);
  }
  for (; b < blocks; ++b) {
    block_group_dots<Lanes, 1>(codes + b * quads * 64, quads, query, raw + b * 16);
  }
}

/// R queries × B blocks: each quad of codes loaded once serves R queries (a register-blocked
/// matrix product of bytes).
template <typename Lanes, int R, int B>
inline void row_group_dots(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                           const std::int8_t* queries, std::int32_t* raw) {
  Lanes acc[R][B];
  const std::int64_t stride = quads * 4;
  for (std::int64_t g = 0; g < quads; ++g) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const typename Lanes::Query q(queries + r * stride + g * 4);
#pragma GCC unroll 4
      for (int v = 0; v < B; ++v) acc[r][v].add(codes + (v * quads + g) * 64, q);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < B; ++v) acc[r][v].store(raw + r * blocks * 16 + v * 16);
  }
}

template <typename Lanes, int R>
inline void row_dots(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                     const std::int8_t* queries, std::int32_t* raw) {
  std::int64_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    row_group_dots<Lanes, R, 4>(codes + b * quads * 64, quads, blocks, queries, raw + b * 16);
  }
  for (; b + 2 <= blocks; b += 2) {
    row_group_dots<Lanes, R, 2>(codes + b * quads * 64, quads, blocks, queries, raw + b * 16);
  }
  for (; b < blocks; ++b) {
    row_group_dots<Lanes, R, 1>(codes + b * quads * 64, quads, blocks, queries, raw + b * 16);
  }
}

template <typename Lanes>
void code_dots_rows_x86(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                        const std::int8_t* queries, std::int64_t n, std::int32_t* raw) {
  const std::int64_t stride = quads * 4;
  std::int64_t r = 0;
  for (; r + 4 <= n; r += 4) {
    row_dots<Lanes, 4>(codes, quads, blocks, queries + r * stride, raw + r * blocks * 16);
  }
  for (; r < n; ++r) {
    code_dots_x86<Lanes>(codes, quads, blocks, queries + r * stride, raw + r * blocks * 16);
  }
}

}  // namespace
}  // namespace zelvic::kernels
