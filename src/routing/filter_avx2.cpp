// Pre-filter kernels on 32-byte AVX2 vectors; this unit alone is compiled with -mavx2 -mfma
// and is only called after the CPU reported both. Contraction stays off (the exact sums).
#include "routing/filter_byte_dots.hpp"
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

ZELVIC_DEFINE_FILTER_KERNELS(avx2, 32, &code_dots_x86<Avx2Lanes>, &code_dots_rows_x86<Avx2Lanes>)
