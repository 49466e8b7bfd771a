/// @brief The nearest-centre kernels written once over the vector width, for the ISA units.
///
/// Included only by the nearest_<isa>.cpp units, each compiled for its own instruction set.
/// Everything here has internal linkage, so no unit can lend another an inline function
/// compiled for a wider instruction set than the caller's CPU has. For the same reason the
/// file includes no header that defines functions with external linkage.
#pragma once

#include <cstdint>  // std::int32_t, std::int64_t (types only)
#if defined(__FMA__)
#include <immintrin.h>  // _mm*_fmadd_*; always-inline intrinsics, never emitted out of line
#endif

#include "routing/vector_type.hpp"

namespace zelvic::kernels {
namespace {

// Each lane's sum over a `Vec` is exactly the sequential sum of its cluster.

template <typename T, int Bytes>
constexpr std::int64_t lanes = Bytes / static_cast<int>(sizeof(T));

/// a + b, on the FMA unit where the build has one: a × 1 + b is rounded once from the exact
/// sum, which is exactly the rounding of the addition, so the bits are those of a + b. Cores
/// that add on fewer pipes than they multiply-add (AMD's, for one) then spread a distance's
/// subtract, multiply and add over all their floating-point pipes. `one` is 1 in every lane,
/// passed in so the compiler cannot turn the FMA back into the addition.
template <typename T, int Bytes>
inline Vec<T, Bytes> add_on_fma_unit(Vec<T, Bytes> a, Vec<T, Bytes> b, Vec<T, Bytes> one) {
#if defined(__AVX512F__)
  if constexpr (Bytes == 64 && sizeof(T) == 4) return _mm512_fmadd_ps(a, one, b);
  if constexpr (Bytes == 64 && sizeof(T) == 8) return _mm512_fmadd_pd(a, one, b);
#endif
#if defined(__FMA__)
  if constexpr (Bytes == 32 && sizeof(T) == 4) return _mm256_fmadd_ps(a, one, b);
  if constexpr (Bytes == 32 && sizeof(T) == 8) return _mm256_fmadd_pd(a, one, b);
  if constexpr (Bytes == 16 && sizeof(T) == 4) return _mm_fmadd_ps(a, one, b);
  if constexpr (Bytes == 16 && sizeof(T) == 8) return _mm_fmadd_pd(a, one, b);
#endif
  (void)one;
  return a + b;
}

/// Running argmin over clusters offered in ascending index order. Cluster 0 seeds it; a later
/// cluster replaces the best only when strictly closer, so ties keep the lowest index and a NaN
/// distance neither wins nor is ever displaced from cluster 0.
template <typename T>
struct Nearest {
  std::int64_t index = 0;
  T squared = T(0);

  void offer(std::int64_t j, T sq) {
    if (j == 0 || sq < squared) {
      index = j;
      squared = sq;
    }
  }
};

/// Squared distances of R rows (row r at rows + r × d) to the V × lanes clusters from j0, to
/// out[r × V × lanes + b]. Per component, the V centre vectors are loaded once and serve all
/// R rows; the R × V accumulators stay in registers across the whole component loop.
template <typename T, int Bytes, int V, int R>
inline void block_distances(const T* centres, std::int64_t k, std::int64_t j0, const T* rows,
                            std::int64_t d, T* out) {
  using W = Vec<T, Bytes>;
  constexpr std::int64_t L = lanes<T, Bytes>;
  W acc[R][V] = {};
  W one = W{} + T(1);
#if defined(__FMA__)
  asm("" : "+x"(one));  // hides the value, so the compiler keeps the FMA an FMA
#endif
  const T* column = centres + j0;
  for (std::int64_t c = 0; c < d; ++c, column += k) {
    W centre[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) centre[v] = load<T, Bytes>(column + v * L);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const T xc = rows[r * d + c];
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        const W diff = centre[v] - xc;
        // With enough independent sums, every other accumulation goes to the FMA unit and the
        // rest to the adder: with the subtractions on the adder and the squares on the
        // multiplier, both units get half the work. With fewer, the sums' latency limits, and
        // the adder's is the shorter.
        if (R * V >= 4 && (r * V + v) % 2 == 0) {
          acc[r][v] = add_on_fma_unit<T, Bytes>(diff * diff, acc[r][v], one);
        } else {
          acc[r][v] += diff * diff;
        }
      }
    }
  }
  __builtin_memcpy(out, acc, sizeof acc);
}

/// Offers every block of V vectors' worth of clusters from j0 that fits below k; returns the
/// first cluster not offered.
template <typename T, int Bytes, int V, int R>
inline std::int64_t scan_blocks(const T* centres, std::int64_t k, std::int64_t j0,
                                const T* rows, std::int64_t d, Nearest<T>* best) {
  constexpr std::int64_t N = V * lanes<T, Bytes>;
  T sq[R * N];
  for (; j0 + N <= k; j0 += N) {
    block_distances<T, Bytes, V, R>(centres, k, j0, rows, d, sq);
    for (int r = 0; r < R; ++r) {
      for (std::int64_t b = 0; b < N; ++b) best[r].offer(j0 + b, sq[r * N + b]);
    }
  }
  return j0;
}

/// Offers clusters j0 … k − 1 (fewer than one vector's worth), one cluster at a time.
template <typename T, int R>
inline void scan_single(const T* centres, std::int64_t k, std::int64_t j0, const T* rows,
                        std::int64_t d, Nearest<T>* best) {
  for (int r = 0; r < R; ++r) {
    const T* x = rows + r * d;
    for (std::int64_t j = j0; j < k; ++j) {
      T acc = T(0);
      const T* element = centres + j;
      for (std::int64_t c = 0; c < d; ++c, element += k) {
        const T diff = *element - x[c];
        acc += diff * diff;
      }
      best[r].offer(j, acc);
    }
  }
}

/// Offers clusters j0 … k − 1: blocks of V vectors while they fit, then blocks of half as
/// many (each block's sums are independent, so a wide block hides the add latency that one
/// vector alone would wait on), then, when at least one vector of clusters exists, one vector
/// ending at k that overlaps clusters already offered (their sums are recomputed exactly; only
/// the new lanes are offered). Narrower vectors take over when k is below one vector.
///
/// With several rows, blocks keep two vectors as long as possible, narrowing the vectors
/// instead: every row broadcasts its component once per block, and a block of a single vector
/// would spend one broadcast on every three operations.
template <typename T, int Bytes, int V, int R>
inline void scan_from(const T* centres, std::int64_t k, std::int64_t j0, const T* rows,
                      std::int64_t d, Nearest<T>* best) {
  j0 = scan_blocks<T, Bytes, V, R>(centres, k, j0, rows, d, best);
  if (j0 == k) return;
  if constexpr (V > 2 || (V == 2 && (R == 1 || Bytes == 16))) {
    scan_from<T, Bytes, V / 2, R>(centres, k, j0, rows, d, best);
  } else if constexpr (V == 2) {
    scan_from<T, Bytes / 2, 2, R>(centres, k, j0, rows, d, best);
  } else {
    constexpr std::int64_t L = lanes<T, Bytes>;
    if (k >= L) {
      const std::int64_t start = k - L;
      T sq[R * L];
      block_distances<T, Bytes, 1, R>(centres, k, start, rows, d, sq);
      for (int r = 0; r < R; ++r) {
        for (std::int64_t b = j0 - start; b < L; ++b) best[r].offer(start + b, sq[r * L + b]);
      }
    } else if constexpr (Bytes > 16) {
      scan_from<T, Bytes / 2, 1, R>(centres, k, j0, rows, d, best);
    } else {
      scan_single<T, R>(centres, k, j0, rows, d, best);
    }
  }
}

/// The nearest centre of each of R rows.
template <typename T, int Bytes, int V, int R>
inline void nearest_of_rows(const T* centres, std::int64_t k, std::int64_t d, const T* rows,
                            Nearest<T>* best) {
  scan_from<T, Bytes, V, R>(centres, k, 0, rows, d, best);
}

/// The kernel pair of one instruction set: `Bytes` wide vectors, V of them for a single row,
/// and blocks of RV vectors times R rows for batches.
template <typename T, int Bytes, int V, int RV, int R>
struct KernelSet {
  static void nearest(const T* centres, std::int64_t k, std::int64_t d, const T* x,
                      std::int64_t* index, T* squared) {
    Nearest<T> best;
    nearest_of_rows<T, Bytes, V, 1>(centres, k, d, x, &best);
    *index = best.index;
    *squared = best.squared;
  }

  static void nearest_rows(const T* centres, std::int64_t k, std::int64_t d, const T* rows,
                           std::int64_t n, std::int32_t* index, T* squared) {
    std::int64_t i = 0;
    for (; i + R <= n; i += R) {
      Nearest<T> best[R];
      nearest_of_rows<T, Bytes, RV, R>(centres, k, d, rows + i * d, best);
      for (int r = 0; r < R; ++r) {
        index[i + r] = static_cast<std::int32_t>(best[r].index);
        squared[i + r] = best[r].squared;
      }
    }
    for (; i < n; ++i) {
      std::int64_t one = 0;
      nearest(centres, k, d, rows + i * d, &one, squared + i);
      index[i] = static_cast<std::int32_t>(one);
    }
  }
};

}  // namespace
}  // namespace zelvic::kernels

/// Defines the four exported kernels of one instruction set from its float and double sets.
#define ZELVIC_DEFINE_NEAREST_KERNELS(isa, FloatSet, DoubleSet)                                   \
  namespace zelvic::kernels {                                                                     \
  void nearest_##isa(const float* centres, std::int64_t k, std::int64_t d, const float* x,        \
                     std::int64_t* index, float* squared) {                                      \
    FloatSet::nearest(centres, k, d, x, index, squared);                                          \
  }                                                                                               \
  void nearest_##isa(const double* centres, std::int64_t k, std::int64_t d, const double* x,      \
                     std::int64_t* index, double* squared) {                                     \
    DoubleSet::nearest(centres, k, d, x, index, squared);                                         \
  }                                                                                               \
  void nearest_rows_##isa(const float* centres, std::int64_t k, std::int64_t d,                   \
                          const float* rows, std::int64_t n, std::int32_t* index,                 \
                          float* squared) {                                                       \
    FloatSet::nearest_rows(centres, k, d, rows, n, index, squared);                               \
  }                                                                                               \
  void nearest_rows_##isa(const double* centres, std::int64_t k, std::int64_t d,                  \
                          const double* rows, std::int64_t n, std::int32_t* index,                \
                          double* squared) {                                                      \
    DoubleSet::nearest_rows(centres, k, d, rows, n, index, squared);                              \
  }                                                                                               \
  }
