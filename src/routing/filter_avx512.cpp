// Pre-filter kernels on 64-byte AVX-512 vectors without the byte dot-product instructions;
// this unit alone is compiled with -mavx512f -mavx512bw -mfma and is only called after the
// CPU reported all three.
#include "routing/filter_byte_dots.hpp"
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

ZELVIC_DEFINE_FILTER_KERNELS(avx512, 64, &code_dots_x86<Avx512Lanes>,
                             &code_dots_rows_x86<Avx512Lanes>)
