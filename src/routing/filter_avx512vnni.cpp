// Pre-filter kernels with AVX-512 VNNI, whose vpdpbusd multiplies 64 byte pairs and adds them
// into 16 sums in one instruction; this unit alone is compiled with -mavx512f -mavx512bw
// -mavx512vnni -mfma and is only called after the CPU reported all four.
#include "routing/filter_byte_dots.hpp"
#include "routing/filter_kernel_impl.hpp"
#include "routing/filter_kernels.hpp"

ZELVIC_DEFINE_FILTER_KERNELS(avx512vnni, 64, &code_dots_x86<VnniLanes>,
                             &code_dots_rows_x86<VnniLanes>)
