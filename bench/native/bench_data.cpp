/*
 * Builds the centres and embeddings the native benchmarks run on. Three seeded generators each
 * fill a BenchData with k × d centres and n × d rows, both row-major, and read_data loads the same
 * shape from a file. Every generator seeds its own engine, so equal arguments give equal data.
 */
#include "bench_data.hpp"

#include <cmath>    // std::sqrt
#include <fstream>  // std::ifstream
#include <random>   // std::mt19937_64, distributions

namespace zelvic::bench {

template <typename T>
BenchData<T> clustered_data(std::int64_t k, std::int64_t d, std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  BenchData<T> data{"clustered", k, d, n, std::vector<T>(k * d), std::vector<T>(n * d)};
  std::vector<double> v(d);
  // Scales the shared scratch vector v to unit length and writes it to out, so each caller must
  // fill v before calling.
  auto unit_into = [&](T* out) {
    double norm = 0;
    for (double x : v) norm += x * x;
    for (std::int64_t c = 0; c < d; ++c) out[c] = static_cast<T>(v[c] / std::sqrt(norm));
  };
  for (std::int64_t j = 0; j < k; ++j) {
    for (double& x : v) x = normal(rng);
    unit_into(data.centres.data() + j * d);
  }
  std::uniform_int_distribution<std::int64_t> member(0, k - 1);
  // Noise shrinks with dimension so its expected length stays near 0.5 whatever d is: for d = 384,
  // spread ≈ 0.0255 and 0.0255 × √384 ≈ 0.5. Each row is then renormalised onto the unit sphere
  // near its centre's direction.
  const double spread = 0.5 / std::sqrt(static_cast<double>(d));
  for (std::int64_t i = 0; i < n; ++i) {
    // Picks one of the k centres uniformly, so k must be at least 1.
    const T* centre = data.centres.data() + member(rng) * d;
    for (std::int64_t c = 0; c < d; ++c) v[c] = centre[c] + spread * normal(rng);
    unit_into(data.rows.data() + i * d);
  }
  return data;
}

template <typename T>
BenchData<T> uniform_data(std::int64_t k, std::int64_t d, std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Values are drawn directly in T, whereas the normal draws are made in double and then cast.
  std::uniform_real_distribution<T> value(-1, 1);
  BenchData<T> data{"uniform", k, d, n, std::vector<T>(k * d), std::vector<T>(n * d)};
  for (T& x : data.centres) x = value(rng);
  for (T& x : data.rows) x = value(rng);
  return data;
}

template <typename T>
BenchData<T> gaussian_data(std::int64_t k, std::int64_t d, std::int64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  BenchData<T> data{"gaussian", k, d, n, std::vector<T>(k * d), std::vector<T>(n * d)};
  for (T& x : data.centres) x = static_cast<T>(normal(rng));
  for (T& x : data.rows) x = static_cast<T>(normal(rng));
  return data;
}

template <typename T>
std::optional<BenchData<T>> read_data(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t shape[3];
  // The header is read in the host's byte order, and a missing or short file yields nullopt.
  if (!in.read(reinterpret_cast<char*>(shape), sizeof shape)) return std::nullopt;
  const auto [k, d, n] = shape;
  if (k <= 0 || d <= 0 || n <= 0) return std::nullopt;
  // The file always stores float32, and for T = double assign widens each value. For example, k =
  // 64, n = 2000 and d = 768 give 1,585,152 floats.
  std::vector<float> values((k + n) * d);
  if (!in.read(reinterpret_cast<char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)))) {
    return std::nullopt;
  }
  BenchData<T> data{"real", k, d, n, {}, {}};
  // The first k·d values are the centres and the rest are the rows, in file order.
  data.centres.assign(values.begin(), values.begin() + k * d);
  data.rows.assign(values.begin() + k * d, values.end());
  return data;
}

// The templates are defined here rather than in the header, so these lines instantiate the float
// and double versions the benchmarks link against.
template BenchData<float> clustered_data<float>(std::int64_t, std::int64_t, std::int64_t,
                                                std::uint64_t);
template BenchData<double> clustered_data<double>(std::int64_t, std::int64_t, std::int64_t,
                                                  std::uint64_t);
template BenchData<float> uniform_data<float>(std::int64_t, std::int64_t, std::int64_t,
                                              std::uint64_t);
template BenchData<double> uniform_data<double>(std::int64_t, std::int64_t, std::int64_t,
                                                std::uint64_t);
template BenchData<float> gaussian_data<float>(std::int64_t, std::int64_t, std::int64_t,
                                               std::uint64_t);
template BenchData<double> gaussian_data<double>(std::int64_t, std::int64_t, std::int64_t,
                                                 std::uint64_t);
template std::optional<BenchData<float>> read_data<float>(const std::string&);
template std::optional<BenchData<double>> read_data<double>(const std::string&);

}  // namespace zelvic::bench
