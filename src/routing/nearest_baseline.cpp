// Nearest-centre kernels on 16-byte vectors: SSE2 on x86-64, NEON on AArch64. Compiled with the
// project's common flags only, so these run on every CPU the build targets.
#include "routing/nearest_kernel_impl.hpp"
#include "routing/nearest_kernels.hpp"

namespace {
// A single row: four vectors (16 floats or 8 doubles) hide the add latency. Batches: two rows
// share each load of four vectors, within the sixteen vector registers.
using BaselineFloat = zelvic::kernels::KernelSet<float, 16, 4, 4, 2>;
using BaselineDouble = zelvic::kernels::KernelSet<double, 16, 4, 4, 2>;
}  // namespace

ZELVIC_DEFINE_NEAREST_KERNELS(baseline, BaselineFloat, BaselineDouble)
