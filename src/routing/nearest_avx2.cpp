// Nearest-centre kernels on 32-byte AVX vectors; this unit alone is compiled with -mavx2 -mfma
// and is only called after the CPU reported both. Contraction stays off: the square and the
// sum are rounded separately, and FMA serves only as an exact adder (a × 1 + b).
#include "routing/nearest_kernel_impl.hpp"
#include "routing/nearest_kernels.hpp"

namespace {
// Sixteen ymm registers: a single row keeps four accumulators; a batch block of four rows by
// two vectors keeps eight accumulators and two centre vectors (measured faster than two rows by
// four vectors: fewer registers, so nothing spills).
using Avx2Float = zelvic::kernels::KernelSet<float, 32, 4, 2, 4>;
using Avx2Double = zelvic::kernels::KernelSet<double, 32, 4, 2, 4>;
}  // namespace

ZELVIC_DEFINE_NEAREST_KERNELS(avx2, Avx2Float, Avx2Double)
