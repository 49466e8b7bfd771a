// Pre-filter kernels on 16-byte vectors (SSE2 on x86-64, NEON on AArch64), compiled with the
// project's common flags only, so these run on every CPU the build targets. The byte dot
// products are plain loops left to the compiler.
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

namespace {
using namespace zelvic::kernels;

constexpr FilterKernels<float> baseline_float{
    .quantise = quantise<float, 16>,
    .code_dots = code_dots_portable,
    .code_dots_rows = code_dots_each_row<code_dots_portable>,
    .approx_clusters = approx_clusters<16>,
    .select_clusters = select_clusters<16>,
    .refine = refine<float, 16>,
    .exact_sum = exact_sum<float>,
    .exact_sums = exact_sums<float, 16>};
constexpr FilterKernels<double> baseline_double{
    .quantise = quantise<double, 16>,
    .code_dots = code_dots_portable,
    .code_dots_rows = code_dots_each_row<code_dots_portable>,
    .approx_clusters = approx_clusters<16>,
    .select_clusters = select_clusters<16>,
    .refine = refine<double, 16>,
    .exact_sum = exact_sum<double>,
    .exact_sums = exact_sums<double, 16>};
}  // namespace

ZELVIC_DEFINE_FILTER_KERNELS(baseline, baseline_float, baseline_double)
