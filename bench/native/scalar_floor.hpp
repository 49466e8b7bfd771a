/// @brief The nearest-centre search as a plain scalar loop: the floor the kernels must beat.
#pragma once

#include <cstdint>  // std::int64_t
#include <utility>  // std::pair

namespace zelvic::bench {

/// Row-major centres, one cluster after the other, each distance summed in component order:
/// the loop anyone would write first. Returns (index, squared distance).
template <typename T>
std::pair<std::int64_t, T> scalar_nearest(const T* centres, std::int64_t k, std::int64_t d,
                                          const T* x);

}  // namespace zelvic::bench
