// Pre-filter kernels on 16-byte vectors (SSE2 on x86-64, NEON on AArch64), compiled with the
// project's common flags only, so these run on every CPU the build targets. The byte dot
// products are plain loops left to the compiler.
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

ZELVIC_DEFINE_FILTER_KERNELS(baseline, 16, &code_dots_portable,
                             &code_dots_each_row<code_dots_portable>)
