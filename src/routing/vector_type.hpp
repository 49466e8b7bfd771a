/// @brief The vector type the kernel units are written over, and its unaligned load.
///
/// Internal linkage, as in the kernel headers that include it: each instruction-set unit gets
/// its own copy, compiled for that unit's instruction set.
#pragma once

#include <cstdint>  // std::int64_t (types only)

namespace zelvic::kernels {
namespace {

/// `Bytes` bytes of T handled as one vector. Lane-wise arithmetic is plain IEEE arithmetic per
/// lane (no reassociation, no fusing: the build turns contraction off).
template <typename T, int Bytes>
using Vec [[gnu::vector_size(Bytes)]] = T;

template <typename T, int Bytes>
inline Vec<T, Bytes> load(const T* p) {
  Vec<T, Bytes> v;
  __builtin_memcpy(&v, p, sizeof v);  // an unaligned vector load
  return v;
}

}  // namespace
}  // namespace zelvic::kernels
