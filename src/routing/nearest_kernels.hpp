/// @brief Nearest-centre kernels, one set per instruction set, and how the backend picks one.
#pragma once

#include <cstdint>  // std::int32_t, std::int64_t

namespace zelvic {

/// Instruction sets the nearest-centre kernels are compiled for, from the portable one up.
/// Every level computes the same bits: only the vector width and the blocking differ.
enum class SimdLevel : int {
  baseline = 0,  ///< 16-byte vectors, available on every x86-64 and AArch64 CPU
  avx2 = 1,      ///< 32-byte vectors (x86-64 with AVX2 and FMA)
  avx512 = 2,    ///< 64-byte vectors (x86-64 with AVX-512F)
};

namespace kernels {

// All kernels read centres stored column-major: element (j, c) of k clusters at j + c × k.
// Each cluster's squared distance is summed in component order with separate subtract,
// multiply and add, so every level returns exactly the plain sequential sum in T. The argmin
// keeps the lowest index among equal distances, and a NaN distance never wins (nor is cluster
// 0 ever displaced when its own distance is NaN). They require k ≥ 1 and d ≥ 1.

/// Nearest centre of the d values at `x`: its index and its squared distance.
template <typename T>
using NearestFn = void (*)(const T* centres, std::int64_t k, std::int64_t d, const T* x,
                           std::int64_t* index, T* squared);

/// The same for n consecutive rows of d values each, one (index, squared distance) per row.
/// Rows are taken a few at a time so that every block of centres loaded serves several rows.
template <typename T>
using NearestRowsFn = void (*)(const T* centres, std::int64_t k, std::int64_t d, const T* rows,
                               std::int64_t n, std::int32_t* index, T* squared);

/// The kernels of one instruction set for one element type.
template <typename T>
struct NearestKernels {
  NearestFn<T> nearest = nullptr;
  NearestRowsFn<T> nearest_rows = nullptr;
};

// One definition per instruction set, each in its own translation unit compiled for it.
#define ZELVIC_DECLARE_NEAREST_KERNELS(isa)                                                    \
  void nearest_##isa(const float*, std::int64_t, std::int64_t, const float*, std::int64_t*,    \
                     float*);                                                                  \
  void nearest_##isa(const double*, std::int64_t, std::int64_t, const double*, std::int64_t*,  \
                     double*);                                                                 \
  void nearest_rows_##isa(const float*, std::int64_t, std::int64_t, const float*,              \
                          std::int64_t, std::int32_t*, float*);                                \
  void nearest_rows_##isa(const double*, std::int64_t, std::int64_t, const double*,            \
                          std::int64_t, std::int32_t*, double*);

ZELVIC_DECLARE_NEAREST_KERNELS(baseline)
#if defined(ZELVIC_X86_KERNELS)
ZELVIC_DECLARE_NEAREST_KERNELS(avx2)
ZELVIC_DECLARE_NEAREST_KERNELS(avx512)
#endif

#undef ZELVIC_DECLARE_NEAREST_KERNELS

}  // namespace kernels
}  // namespace zelvic
