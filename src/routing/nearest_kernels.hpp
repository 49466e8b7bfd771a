/// @brief The nearest-centre kernels of each instruction set (internal: the backend picks one).
#pragma once

#include <cstdint>  // std::int32_t, std::int64_t

namespace zelvic::kernels {

// One definition per instruction set, each in its own translation unit compiled for it, with
// the signatures of kernels::NearestFn and kernels::NearestRowsFn (routing/cluster_backend.hpp).
// This header includes nothing that defines functions, so those units see no inline code they
// could compile for a wider instruction set than the rest of the program.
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

}  // namespace zelvic::kernels
