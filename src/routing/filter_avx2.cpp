// Pre-filter kernels on 32-byte AVX2 vectors; this unit alone is compiled with -mavx2 -mfma
// and is only called after the CPU reported both. Contraction stays off (the exact sums).
#include "routing/filter_byte_dots.hpp"
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

namespace {
using namespace zelvic::kernels;

constexpr FilterKernels<float> avx2_float{.quantise = quantise<float, 32>,
                                          .code_dots = code_dots_x86<Avx2Lanes>,
                                          .code_dots_rows = code_dots_rows_x86<Avx2Lanes>,
                                          .approx_clusters = approx_clusters<32>,
                                          .select_clusters = select_clusters<32>,
                                          .refine = refine<float, 32>,
                                          .exact_sum = exact_sum<float>,
                                          .exact_sums = exact_sums<float, 32>};
constexpr FilterKernels<double> avx2_double{.quantise = quantise<double, 32>,
                                            .code_dots = code_dots_x86<Avx2Lanes>,
                                            .code_dots_rows = code_dots_rows_x86<Avx2Lanes>,
                                            .approx_clusters = approx_clusters<32>,
                                            .select_clusters = select_clusters<32>,
                                            .refine = refine<double, 32>,
                                            .exact_sum = exact_sum<double>,
                                            .exact_sums = exact_sums<double, 32>};
}  // namespace

ZELVIC_DEFINE_FILTER_KERNELS(avx2, avx2_float, avx2_double)
