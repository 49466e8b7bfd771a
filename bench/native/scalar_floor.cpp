// Kept in its own unit so the compiler sees nothing but the loop and the project's flags.
#include "scalar_floor.hpp"

namespace zelvic::bench {

template <typename T>
std::pair<std::int64_t, T> scalar_nearest(const T* centres, std::int64_t k, std::int64_t d,
                                          const T* x) {
  std::int64_t best = 0;
  T best_sq = T(0);
  for (std::int64_t j = 0; j < k; ++j) {
    const T* centre = centres + j * d;
    T sum = T(0);
    for (std::int64_t c = 0; c < d; ++c) {
      const T diff = centre[c] - x[c];
      sum += diff * diff;
    }
    if (j == 0 || sum < best_sq) {
      best = j;
      best_sq = sum;
    }
  }
  return {best, best_sq};
}

template std::pair<std::int64_t, float> scalar_nearest(const float*, std::int64_t, std::int64_t,
                                                       const float*);
template std::pair<std::int64_t, double> scalar_nearest(const double*, std::int64_t,
                                                        std::int64_t, const double*);

}  // namespace zelvic::bench
