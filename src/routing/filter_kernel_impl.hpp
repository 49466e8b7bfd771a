/// @brief The pre-filter's kernels written once over the vector width, for the ISA units.
///
/// Included only by the filter_<isa>.cpp units, each compiled for its own instruction set.
/// As in nearest_kernel_impl.hpp, everything has internal linkage and no included header
/// defines functions with external linkage, so no unit lends another code compiled for a wider
/// instruction set.
#pragma once

#include <cstdint>  // std::int8_t, std::int32_t, std::int64_t, std::uint8_t (types only)
#if defined(__SSE2__)
#include <immintrin.h>  // always-inline intrinsics, never emitted out of line
#endif

#include "routing/filter_kernels.hpp"
#include "routing/vector_type.hpp"

// GCC vectorises an in-order sum by extracting every lane for the scalar additions: the same
// bits, but measured slower than the scalar loop whose additions it keeps in order anyway.
#if defined(__GNUC__) && !defined(__clang__)
#define ZELVIC_SCALAR_LOOP [[gnu::optimize("no-tree-vectorize")]]
#else
#define ZELVIC_SCALAR_LOOP
#endif

namespace zelvic::kernels {
namespace {

template <typename T>
inline T magnitude(T v) {
  return v < 0 ? -v : v;
}

// ==== Quantising a query

/// Stores the L codes of q (each within the byte range) as bytes.
template <int L>
inline void store_codes(std::int8_t* out, Vec<std::int32_t, L * 4> q) {
#if defined(__AVX512F__)
  // Masked forms with every lane selected: GCC 12 warns on the unmasked ones, which start
  // from an undefined vector.
  if constexpr (L == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm512_maskz_cvtepi32_epi8(0xffff, __builtin_bit_cast(__m512i, q)));
    return;
  }
#endif
#if defined(__AVX2__)
  if constexpr (L == 8) {
    const __m256i v = __builtin_bit_cast(__m256i, q);
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v, v), v);  // per 128-bit half
    const __m256i low =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(low));
    return;
  }
#endif
#if defined(__SSE2__)
  if constexpr (L == 4 || L == 2) {
    __m128i v;
    if constexpr (L == 4) {
      v = __builtin_bit_cast(__m128i, q);
    } else {
      v = _mm_cvtsi64_si128(__builtin_bit_cast(long long, q));
    }
    const int bytes = _mm_cvtsi128_si32(_mm_packs_epi16(_mm_packs_epi32(v, v), v));
    __builtin_memcpy(out, &bytes, L);
    return;
  }
#endif
  for (int l = 0; l < L; ++l) out[l] = static_cast<std::int8_t>(q[l]);
}

/// Each lane rounded to the nearest integer (|v| < 2^31) as a 32-bit integer.
template <typename V>
inline auto round_to_int32(V v) {
  using T = decltype(v[0] + 0);
  constexpr int L = sizeof(V) / sizeof(T);
  using I = Vec<std::int32_t, L * 4>;
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64 && sizeof(T) == 4) {
    return __builtin_bit_cast(I, _mm512_maskz_cvtps_epi32(0xffff, __builtin_bit_cast(__m512, v)));
  }
  if constexpr (sizeof(V) == 64 && sizeof(T) == 8) {
    return __builtin_bit_cast(I, _mm512_maskz_cvtpd_epi32(0xff, __builtin_bit_cast(__m512d, v)));
  }
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32 && sizeof(T) == 4) {
    return __builtin_bit_cast(I, _mm256_cvtps_epi32(__builtin_bit_cast(__m256, v)));
  }
  if constexpr (sizeof(V) == 32 && sizeof(T) == 8) {
    return __builtin_bit_cast(I, _mm256_cvtpd_epi32(__builtin_bit_cast(__m256d, v)));
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16 && sizeof(T) == 4) {
    return __builtin_bit_cast(I, _mm_cvtps_epi32(__builtin_bit_cast(__m128, v)));
  }
#endif
  constexpr T magic = sizeof(T) == 4 ? T(12582912.0) : T(6755399441055744.0);
  return __builtin_convertvector((v + magic) - magic, I);
}

/// Σ p² and Σ p over n codes (n a multiple of 64): four byte multiply-adds per 64 codes where
/// VNNI is available.
inline bool code_moments(const std::int8_t* codes, std::int64_t n, std::int64_t* squares,
                         std::int64_t* sum) {
#if defined(__AVX512VNNI__) && defined(__AVX512BW__)
  __m512i sq = _mm512_setzero_si512();
  __m512i total = _mm512_setzero_si512();
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::int64_t i = 0; i < n; i += 64) {
    const __m512i p = _mm512_loadu_si512(codes + i);
    const __m512i magnitude = _mm512_abs_epi8(p);  // at most 127: a valid unsigned byte
    sq = _mm512_dpbusd_epi32(sq, magnitude, magnitude);
    total = _mm512_dpbusd_epi32(total, ones, p);
  }
  std::int32_t lanes[2][16];
  _mm512_storeu_si512(lanes[0], sq);
  _mm512_storeu_si512(lanes[1], total);
  *squares = 0;
  *sum = 0;
  for (int l = 0; l < 16; ++l) {
    *squares += lanes[0][l];
    *sum += lanes[1][l];
  }
  return true;
#else
  (void)codes, (void)n, (void)squares, (void)sum;
  return false;
#endif
}

/// Codes of x (FilterKernels::quantise), over Bytes-wide vectors of T.
template <typename T, int Bytes>
void quantise(const T* x, std::int64_t d, std::int64_t quads, std::int8_t* codes,
              QueryCodeStats* stats) {
  using V = Vec<T, Bytes>;
  constexpr int L = Bytes / static_cast<int>(sizeof(T));
  constexpr T top = static_cast<T>(sizeof(T) == 4 ? 3.4028234663852886e38 : 1.7976931348623157e308);
  // The largest magnitude, and their sum: infinite or NaN exactly when a component is (or,
  // harmlessly, when finite magnitudes near the top of the range add up past it).
  V largest = {};
  V total = {};
  std::int64_t c = 0;
  for (; c + L <= d; c += L) {
    const V v = load<T, Bytes>(x + c);
    const V a = v < 0 ? -v : v;
    largest = a > largest ? a : largest;
    total += a;
  }
  T max_abs = 0;
  T all = 0;
  for (int l = 0; l < L; ++l) {
    max_abs = largest[l] > max_abs ? largest[l] : max_abs;
    all += total[l];
  }
  for (; c < d; ++c) {
    const T a = magnitude(x[c]);
    max_abs = a > max_abs ? a : max_abs;
    all += a;
  }
  if (!(all <= top)) {
    stats->finite = false;
    return;
  }
  const T scale = max_abs / 127;
  const T inverse = max_abs > 0 ? 127 / max_abs : T(0);
  for (c = 0; c + L <= d; c += L) {
    store_codes<L>(codes + c, round_to_int32(load<T, Bytes>(x + c) * inverse));
  }
  for (; c < d; ++c) {
    const T scaled = x[c] * inverse;
    codes[c] = static_cast<std::int8_t>(scaled < 0 ? scaled - T(0.5) : scaled + T(0.5));
  }
  for (; c < quads * 4; ++c) codes[c] = 0;
  std::int64_t squares = 0;
  std::int64_t sum = 0;
  if (!code_moments(codes, quads * 4, &squares, &sum)) {
    for (c = 0; c < d; ++c) {
      squares += codes[c] * codes[c];
      sum += codes[c];
    }
  }
  *stats = {static_cast<double>(scale), static_cast<double>(max_abs), squares, sum, true};
}

// ==== Byte dot products, portable

/// code_dots for one block of 16 clusters, plain loops the compiler vectorises as it can.
inline void block_dots_portable(const std::uint8_t* block, std::int64_t quads,
                                const std::int8_t* query, std::int32_t* raw) {
  std::int32_t acc[16] = {};
  for (std::int64_t g = 0; g < quads; ++g) {
    const std::uint8_t* line = block + g * 64;
    const std::int8_t* q = query + g * 4;
    for (int l = 0; l < 16; ++l) {
      std::int32_t sum = 0;
      for (int i = 0; i < 4; ++i) sum += std::int32_t{line[l * 4 + i]} * std::int32_t{q[i]};
      acc[l] += sum;
    }
  }
  for (int l = 0; l < 16; ++l) raw[l] = acc[l];
}

inline void code_dots_portable(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                               const std::int8_t* query, std::int32_t* raw) {
  for (std::int64_t b = 0; b < blocks; ++b) {
    block_dots_portable(codes + b * quads * 64, quads, query, raw + b * 16);
  }
}

/// code_dots_rows from code_dots, one query at a time.
template <void (*Dots)(const std::uint8_t*, std::int64_t, std::int64_t, const std::int8_t*,
                       std::int32_t*)>
void code_dots_each_row(const std::uint8_t* codes, std::int64_t quads, std::int64_t blocks,
                        const std::int8_t* queries, std::int64_t n, std::int32_t* raw) {
  for (std::int64_t r = 0; r < n; ++r) {
    Dots(codes, quads, blocks, queries + r * quads * 4, raw + r * blocks * 16);
  }
}

// ==== Bounding every cluster's distance

// Both kernels compute over vectors of doubles with a relative margin of 10^-12 and an
// absolute one of 2^-1000 wherever rounding could move a result the wrong way: far beyond
// the few roundings (each within 2^-53, or 2^-1075 in the subnormal range) they make.
constexpr double vector_margin = 1e-12;
constexpr double vector_tiny = 0x1p-1000;

/// FilterKernels::approx_clusters over Bytes-wide vectors of doubles: ‖ĉ − x̂‖² =
/// ‖ĉ‖² − 2 scale_c scale_x (q·p) + ‖x̂‖², the dot product exact.
template <int Bytes>
std::int64_t approx_clusters(const std::int32_t* raw, std::int64_t count, const double* norm,
                             const double* scale, const ScreenQuery& query, double* squared_low,
                             double* squared_high) {
  using D = Vec<double, Bytes>;
  using I = Vec<std::int64_t, Bytes>;
  constexpr std::int64_t L = Bytes / 8;
  const double scale_2 = 2 * query.scale;
  D lowest = D{} + __builtin_inf();
  I lowest_at = {};
  I lane = {};
  for (std::int64_t l = 0; l < L; ++l) lane[l] = l;
  for (std::int64_t j = 0; j < count; j += L) {
    const D dot =
        __builtin_convertvector(load<std::int32_t, Bytes / 2>(raw + j) - query.offset, D);
    const D cross = (load<double, Bytes>(scale + j) * scale_2) * dot;
    const D centre_norm = load<double, Bytes>(norm + j);
    const D approx = (centre_norm - cross) + query.norm;
    const D error =
        ((centre_norm + (cross < 0 ? -cross : cross)) + query.norm) * vector_margin + vector_tiny;
    const D low = approx - error;
    D high = (approx < 0 ? D{} : approx) + error;
    __builtin_memcpy(squared_low + j, &low, sizeof low);
    __builtin_memcpy(squared_high + j, &high, sizeof high);
    const I index = lane + j;
    high = index < count ? high : __builtin_inf();  // padding lanes never win
    const auto better = high < lowest;
    lowest = better ? high : lowest;
    lowest_at = better ? index : lowest_at;
  }
  std::int64_t best = 0;
  double value = __builtin_inf();
  for (std::int64_t l = 0; l < L; ++l) {
    if (lowest[l] < value || (lowest[l] == value && lowest_at[l] < best)) {
      value = lowest[l];
      best = lowest_at[l];
    }
  }
  return best;
}

/// FilterKernels::select_clusters over Bytes-wide vectors of doubles.
template <int Bytes>
std::int64_t select_clusters(const double* squared_low, const double* residual, std::int64_t count,
                             double radius, double reach, std::int32_t* out) {
  using D = Vec<double, Bytes>;
  constexpr std::int64_t L = Bytes / 8;
  std::int64_t n = 0;
  for (std::int64_t j = 0; j < count; j += L) {
    const D rho = (load<double, Bytes>(residual + j) + radius) * (1 + vector_margin) + vector_tiny;
    const D limit = (reach + rho) * (1 + vector_margin);
    const auto near =
        load<double, Bytes>(squared_low + j) <= limit * limit * (1 + vector_margin) + vector_tiny;
    for (std::int64_t l = 0; l < L; ++l) {
      if (near[l] != 0 && j + l < count) out[n++] = static_cast<std::int32_t>(j + l);
    }
  }
  return n;
}

// ==== Refining in double

/// Σ (centre_i − x_i)² in double, over Bytes-wide vectors of doubles with four accumulators.
template <typename T, int Bytes>
double refine(const T* centre, const T* x, std::int64_t d) {
  using D = Vec<double, Bytes>;
  constexpr std::int64_t L = Bytes / 8;
  D acc[4] = {};
  std::int64_t c = 0;
  auto widen = [](const T* p) {
    if constexpr (sizeof(T) == 8) {
      return load<double, Bytes>(p);
    } else {
      return __builtin_convertvector(load<float, Bytes / 2>(p), D);
    }
  };
  for (; c + 4 * L <= d; c += 4 * L) {
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a) {
      const D diff = widen(centre + c + a * L) - widen(x + c + a * L);
      acc[a] += diff * diff;
    }
  }
  for (; c + L <= d; c += L) {
    const D diff = widen(centre + c) - widen(x + c);
    acc[0] += diff * diff;
  }
  const D total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  double sum = 0;
  for (std::int64_t l = 0; l < L; ++l) sum += total[l];
  for (; c < d; ++c) {
    const double diff = static_cast<double>(centre[c]) - static_cast<double>(x[c]);
    sum += diff * diff;
  }
  return sum;
}

// ==== The plain loop's sum, exactly

/// The plain loop from `start` over components [begin, end).
template <typename T>
ZELVIC_SCALAR_LOOP inline T chain(T start, const T* centre, const T* x, std::int64_t begin,
                                  std::int64_t end) {
  T sum = start;
  for (std::int64_t c = begin; c < end; ++c) {
    const T diff = centre[c] - x[c];
    sum += diff * diff;
  }
  return sum;
}

/// FilterKernels::exact_sum: the plain loop itself. Its d additions depend on each other, so
/// it runs at the adder's latency; splitting it into segments summed side by side from
/// predicted start values (the running sum is exact per lane, the right lane picked once the
/// true start is known) measured no faster on AVX-512 hardware, so it stays plain.
template <typename T>
T exact_sum(const T* centre, const T* x, std::int64_t d) {
  return chain(T(0), centre, x, 0, d);
}

// ==== Many exact sums side by side

/// 0, 1, …, N − 1 as a pack (a type only, so this file still defines no shared function).
template <int... I>
struct Indices {};
template <int N, int... I>
struct MakeIndices : MakeIndices<N - 1, N - 1, I...> {};
template <int... I>
struct MakeIndices<0, I...> {
  using type = Indices<I...>;
};

/// Rows a (index bit `Bit` clear) and b (set) of a tile after swapping that bit between the
/// row and the column index: the low half of a 2 × 2 grid of Bit-wide blocks and the high.
template <int Bit, typename V, int... I>
inline void swap_bit(V& a, V& b, Indices<I...>) {
  constexpr int L = sizeof...(I);
  const V low = __builtin_shufflevector(a, b, ((I & Bit) != 0 ? L + (I & ~Bit) : I)...);
  const V high = __builtin_shufflevector(a, b, ((I & Bit) != 0 ? L + I : (I | Bit))...);
  a = low;
  b = high;
}

template <int Bit, typename V, int L>
inline void transpose_from(V (&t)[L]) {
  if constexpr (Bit < L) {
#pragma GCC unroll 16
    for (int i = 0; i < L; ++i) {
      if ((i & Bit) == 0) swap_bit<Bit>(t[i], t[i | Bit], typename MakeIndices<L>::type{});
    }
    transpose_from<Bit * 2>(t);
  }
}

/// Transposes the L × L tile t in place (t[i][l] becomes t[l][i]), L the lanes of a vector:
/// log2 L stages of L two-vector shuffles.
template <typename V, int L>
inline void transpose(V (&t)[L]) {
  transpose_from<1>(t);
}

/// FilterKernels::exact_sums: L pairs at a time, pair l in lane l. A tile of L components of
/// each pair's terms is computed row by row, transposed so that each vector holds one
/// component of every pair, and added in component order: each lane is the plain loop.
template <typename T, int Bytes>
void exact_sums(const T* const* centres, const T* const* queries, std::int64_t n, std::int64_t d,
                T* out) {
  using V = Vec<T, Bytes>;
  constexpr int L = Bytes / static_cast<int>(sizeof(T));
  for (std::int64_t first = 0; first < n; first += L) {
    const T* c[L];
    const T* x[L];
    for (int l = 0; l < L; ++l) {
      const std::int64_t at = first + l < n ? first + l : n - 1;  // spare lanes repeat a pair
      c[l] = centres[at];
      x[l] = queries[at];
    }
    V acc = {};
    std::int64_t c0 = 0;
    for (; c0 + L <= d; c0 += L) {
      V tile[L];
#pragma GCC unroll 16
      for (int l = 0; l < L; ++l) {
        const V diff = load<T, Bytes>(c[l] + c0) - load<T, Bytes>(x[l] + c0);
        tile[l] = diff * diff;
      }
      transpose(tile);
#pragma GCC unroll 16
      for (int i = 0; i < L; ++i) acc += tile[i];
    }
    alignas(64) T lanes[L];
    __builtin_memcpy(lanes, &acc, sizeof acc);
    for (int l = 0; l < L; ++l) {
      if (first + l < n) out[first + l] = chain(lanes[l], c[l], x[l], c0, d);
    }
  }
}

/// One instruction set's kernel set: its byte dot products, the rest written for its vector
/// width in bytes.
template <typename T, int Bytes, auto CodeDots, auto CodeDotsRows>
constexpr FilterKernels<T> filter_kernel_set() {
  return {.quantise = quantise<T, Bytes>,
          .code_dots = CodeDots,
          .code_dots_rows = CodeDotsRows,
          .approx_clusters = approx_clusters<Bytes>,
          .select_clusters = select_clusters<Bytes>,
          .refine = refine<T, Bytes>,
          .exact_sum = exact_sum<T>,
          .exact_sums = exact_sums<T, Bytes>};
}

}  // namespace
}  // namespace zelvic::kernels

/// Defines the two kernel-set getters of one instruction set from its vector width in bytes
/// and its byte dot-product kernels (one query, several queries).
#define ZELVIC_DEFINE_FILTER_KERNELS(isa, Bytes, CodeDots, CodeDotsRows) \
  namespace zelvic::kernels {                                            \
  FilterKernels<float> filter_kernels_float_##isa() {                    \
    return filter_kernel_set<float, Bytes, CodeDots, CodeDotsRows>();    \
  }                                                                      \
  FilterKernels<double> filter_kernels_double_##isa() {                  \
    return filter_kernel_set<double, Bytes, CodeDots, CodeDotsRows>();   \
  }                                                                      \
  }
