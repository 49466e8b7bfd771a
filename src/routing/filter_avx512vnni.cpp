// Pre-filter kernels with AVX-512 VNNI, whose vpdpbusd multiplies 64 byte pairs and adds them
// into 16 sums in one instruction; this unit alone is compiled with -mavx512f -mavx512bw
// -mavx512vnni -mfma and is only called after the CPU reported all four.
#include "routing/filter_byte_dots.hpp"
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

namespace {
using namespace zelvic::kernels;

constexpr FilterKernels<float> vnni_float{.quantise = quantise<float, 64>,
                                          .code_dots = code_dots_x86<VnniLanes>,
                                          .code_dots_rows = code_dots_rows_x86<VnniLanes>,
                                          .approx_clusters = approx_clusters<64>,
                                          .select_clusters = select_clusters<64>,
                                          .refine = refine<float, 64>,
                                          .exact_sum = exact_sum<float>,
                                          .exact_sums = exact_sums<float, 64>};
constexpr FilterKernels<double> vnni_double{.quantise = quantise<double, 64>,
                                            .code_dots = code_dots_x86<VnniLanes>,
                                            .code_dots_rows = code_dots_rows_x86<VnniLanes>,
                                            .approx_clusters = approx_clusters<64>,
                                            .select_clusters = select_clusters<64>,
                                            .refine = refine<double, 64>,
                                            .exact_sum = exact_sum<double>,
                                            .exact_sums = exact_sums<double, 64>};
}  // namespace

ZELVIC_DEFINE_FILTER_KERNELS(avx512vnni, vnni_float, vnni_double)
