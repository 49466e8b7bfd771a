// Nearest-centre kernels on 64-byte AVX-512 vectors; this unit alone is compiled with
// -mavx512f -mfma and is only called after the CPU reported both.
#include "routing/nearest_kernel_impl.hpp"
#include "routing/nearest_kernels.hpp"

namespace {
// Thirty-two zmm registers: a single row keeps four accumulators (64 floats or 32 doubles per
// pass); a batch block of four rows by four vectors keeps sixteen accumulators and four centre
// vectors, so each centre load serves four rows.
using Avx512Float = zelvic::kernels::KernelSet<float, 64, 4, 4, 4>;
using Avx512Double = zelvic::kernels::KernelSet<double, 64, 4, 4, 4>;
}  // namespace

ZELVIC_DEFINE_NEAREST_KERNELS(avx512, Avx512Float, Avx512Double)
