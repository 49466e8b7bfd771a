/// @brief centres_spread_apart: whether a profile's centres lie far from equidistant, which is
/// what lets the pre-filter rule most of them out for the embeddings routed to them.
///
/// Internal to the library.
#pragma once

#include <cstdint>  // std::int64_t

namespace zelvic {

/// The median, over up to 32 centres spread through the k × d row-major centres, of the
/// squared distance to the nearest other centre over the mean squared distance to the others
/// (up to 512 of them). Independent random directions in many dimensions give ratios near 1
/// (0.86 to 0.92 for Gaussian centres of 384 to 1536 dimensions: every centre almost
/// equidistant from every other); k-means centres of real sentence embeddings about 0.4.
/// Returns 0 for fewer than 2 centres.
template <typename T>
double nearest_to_mean_ratio(const T* data, std::int64_t k, std::int64_t d);

/// Below this ratio the centres have the structure the pre-filter prunes with.
inline constexpr double structured_ratio = 0.7;

extern template double nearest_to_mean_ratio<float>(const float*, std::int64_t, std::int64_t);
extern template double nearest_to_mean_ratio<double>(const double*, std::int64_t, std::int64_t);

}  // namespace zelvic
