/// @brief Centres and embeddings for the native benchmarks: clustered, uniform, or real ones.
#pragma once

#include <cstdint>   // std::int64_t, std::uint64_t
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

namespace zelvic::bench {

/// k × d row-major centres and n × d row-major embeddings.
template <typename T>
struct BenchData {
  std::string name;
  std::int64_t k = 0;
  std::int64_t d = 0;
  std::int64_t n = 0;
  std::vector<T> centres;
  std::vector<T> rows;

  const T* row(std::int64_t i) const { return rows.data() + (i % n) * d; }
};

/// What routing sees (and what bench/workloads.py builds): unit-length centres in random
/// directions, embeddings of unit length drawn around them.
template <typename T>
BenchData<T> clustered_data(std::int64_t k, std::int64_t d, std::int64_t n, std::uint64_t seed);

/// Centres and embeddings uniform in [-1, 1]: every centre almost equidistant from every
/// embedding, the worst case for the pre-filter.
template <typename T>
BenchData<T> uniform_data(std::int64_t k, std::int64_t d, std::int64_t n, std::uint64_t seed);

/// Centres and embeddings drawn independently from the standard normal distribution: no
/// embedding near any centre, and in high dimension every centre almost equidistant from it.
template <typename T>
BenchData<T> gaussian_data(std::int64_t k, std::int64_t d, std::int64_t n, std::uint64_t seed);

/// The file bench/run_bench.py writes from the shared data's embeddings: three little-endian
/// int64 (k, d, n), then k × d centres and n × d embeddings as little-endian float32.
/// Nothing when the file cannot be read.
template <typename T>
std::optional<BenchData<T>> read_data(const std::string& path);

}  // namespace zelvic::bench
