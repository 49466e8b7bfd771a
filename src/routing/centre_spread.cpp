/*
 * Estimates how far centres are from equidistant. For a spread sample of centres, it takes the
 * squared distance to the nearest compared centre over the mean squared distance to those centres,
 * then reduces these ratios to their median. Sampling caps the cost at 32 × 512 distance
 * computations whatever k is.
 */
#include "routing/centre_spread.hpp"

#include <algorithm>  // std::min, std::nth_element
#include <cmath>      // std::isfinite
#include <limits>     // std::numeric_limits
#include <vector>     // std::vector

namespace zelvic {

namespace {

constexpr std::int64_t sampled_centres = 32;
constexpr std::int64_t compared_centres = 512;

template <typename T>
double squared_distance(const T* a, const T* b, std::int64_t d) {
  double sum = 0;
  for (std::int64_t c = 0; c < d; ++c) {
    const double diff = static_cast<double>(a[c]) - static_cast<double>(b[c]);
    sum += diff * diff;
  }
  return sum;
}

}  // namespace

template <typename T>
double nearest_to_mean_ratio(const T* data, std::int64_t k, std::int64_t d) {
  if (k < 2) return 0;
  const std::int64_t samples = std::min(k, sampled_centres);
  const std::int64_t others = std::min(k, compared_centres);
  std::vector<double> ratios;
  ratios.reserve(static_cast<std::size_t>(samples));
  for (std::int64_t s = 0; s < samples; ++s) {
    // Indices s × k / samples spread evenly. With k = 100, the sampled centres are 0, 3, 6, …, 96;
    // with k ≤ 32, every centre is sampled.
    const std::int64_t j = s * k / samples;
    double nearest = std::numeric_limits<double>::infinity();
    double total = 0;
    std::int64_t counted = 0;
    for (std::int64_t o = 0; o < others; ++o) {
      const std::int64_t i = o * k / others;
      // With k ≥ 2, at least one compared index differs from j, so counted is never zero in the
      // division below.
      if (i == j) continue;
      const double sq = squared_distance(data + j * d, data + i * d, d);
      nearest = std::min(nearest, sq);
      total += sq;
      ++counted;
    }
    const double mean = total / static_cast<double>(counted);
    // Equal centres (mean 0) are as far from equidistant as centres get; distances beyond
    // double's range tell nothing, and count as equidistant.
    const double ratio = mean > 0 ? nearest / mean : 0;
    ratios.push_back(std::isfinite(ratio) ? ratio : 1);
  }
  // For 32 ratios this is index 16, the upper of the two middle values; nth_element only partly
  // orders the rest.
  auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  return *middle;
}

template double nearest_to_mean_ratio<float>(const float*, std::int64_t, std::int64_t);
template double nearest_to_mean_ratio<double>(const double*, std::int64_t, std::int64_t);

}  // namespace zelvic
