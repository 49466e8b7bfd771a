#include "routing/cluster_backend.hpp"

#include <cmath>    // std::sqrt
#include <cstring>  // std::memcpy

namespace zelvic {

namespace {

/// One 16-byte vector of T (four floats or two doubles), the register width every x86-64 and
/// AArch64 target has. Lane-wise arithmetic is plain IEEE arithmetic per lane (no
/// reassociation), so each lane's sum is exactly the sequential sum of its cluster.
template <typename T>
using Lanes [[gnu::vector_size(16)]] = T;
template <typename T>
constexpr std::int64_t lanes = 16 / sizeof(T);

/// Vectors accumulated side by side in the main loop: 64 bytes, one cache line of each column,
/// and enough independent additions in flight to hide their latency.
constexpr int wide_vectors = 4;

/// Squared distances of clusters j0 … j0 + V × lanes − 1 to x, each summed in component order,
/// stored to `out`. The accumulators are separate named vectors so they stay in registers.
template <typename T, int V>
inline void block_distances(const T* centres, std::int64_t k, std::int64_t j0, const T* x,
                            std::int64_t d, T* out) {
  Lanes<T> acc[V] = {};
  const T* column = centres + j0;
  for (std::int64_t c = 0; c < d; ++c, column += k) {
    const T xc = x[c];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      Lanes<T> centre;
      std::memcpy(&centre, column + v * lanes<T>, sizeof centre);  // unaligned load
      const Lanes<T> diff = centre - xc;
      acc[v] += diff * diff;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

/// Squared distance of cluster j alone, for the clusters of a matrix narrower than one vector.
template <typename T>
inline T cluster_distance(const T* centres, std::int64_t k, std::int64_t j, const T* x,
                          std::int64_t d) {
  T acc = T(0);
  const T* element = centres + j;
  for (std::int64_t c = 0; c < d; ++c, element += k) {
    const T diff = *element - x[c];
    acc += diff * diff;
  }
  return acc;
}

/// Running argmin over clusters offered in ascending index order. Cluster 0 seeds it; a later
/// cluster replaces the best only when strictly closer, so ties keep the lowest index and a NaN
/// distance neither wins nor is ever displaced from cluster 0.
template <typename T>
struct Nearest {
  std::int64_t index = 0;
  T squared = T(0);

  void offer(std::int64_t j, T sq) {
    if (j == 0 || sq < squared) {
      index = j;
      squared = sq;
    }
  }

  /// Scans clusters j0, j0 + N, … in blocks of N up to k; returns the first cluster not
  /// scanned. If some remain and k ≥ N, finishes with one block ending at k that overlaps the
  /// previous one, offering only the lanes not offered yet (their sums are recomputed exactly).
  template <int V>
  std::int64_t scan(const T* centres, std::int64_t k, std::int64_t j0, const T* x,
                    std::int64_t d) {
    constexpr std::int64_t N = V * lanes<T>;
    T sq[N];
    for (; j0 + N <= k; j0 += N) {
      block_distances<T, V>(centres, k, j0, x, d, sq);
      for (std::int64_t b = 0; b < N; ++b) offer(j0 + b, sq[b]);
    }
    if (j0 < k && k >= N) {
      const std::int64_t start = k - N;
      block_distances<T, V>(centres, k, start, x, d, sq);
      for (std::int64_t b = j0 - start; b < N; ++b) offer(start + b, sq[b]);
      j0 = k;
    }
    return j0;
  }
};

}  // namespace

template <typename T>
void CpuClusterBackendT<T>::load_centroids(const T* data, int k, int d) {
  // The counts are recorded before the reshape so that they hold even if it throws.
  n_clusters = k;
  dim = d;
  centroids.resize(k, d);
  if (k <= 0 || d <= 0) return;
  for (std::int64_t j = 0; j < k; ++j) {
    const T* row = data + j * d;
    for (std::int64_t c = 0; c < d; ++c) centroids(j, c) = row[c];
  }
}

template <typename T>
std::pair<int, T> CpuClusterBackendT<T>::assign(const T* embedding, int len) const {
  // Nothing loaded, a wrong length, or a matrix that does not match the recorded counts (left
  // by a load whose allocation failed): nothing to assign, and the embedding is not read.
  if (n_clusters <= 0 || len != dim || centroids.rows != n_clusters || centroids.cols != dim) {
    return {-1, T(0)};
  }
  // No components: every centre is at distance 0 (and the matrix holds no block to read).
  if (len == 0) return {0, T(0)};
  const std::int64_t k = n_clusters;
  const std::int64_t d = len;
  const T* centres = centroids.data.get();

  Nearest<T> nearest;
  std::int64_t j = nearest.template scan<wide_vectors>(centres, k, 0, embedding, d);
  if (j < k) j = nearest.template scan<1>(centres, k, j, embedding, d);
  for (; j < k; ++j) nearest.offer(j, cluster_distance(centres, k, j, embedding, d));
  return {static_cast<int>(nearest.index), std::sqrt(nearest.squared)};
}

template <typename T>
int CpuClusterBackendT<T>::get_n_clusters() const {
  return n_clusters;
}

template <typename T>
int CpuClusterBackendT<T>::get_dim() const {
  return dim;
}

template <typename T>
bool CpuClusterBackendT<T>::is_gpu_accelerated() const {
  return false;
}

template <typename T>
std::unique_ptr<IClusterBackendT<T>> create_cluster_backend(ClusterBackendType) {
  return std::make_unique<CpuClusterBackendT<T>>();
}

bool cuda_available() { return false; }

template class IClusterBackendT<float>;
template class IClusterBackendT<double>;
template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;
template std::unique_ptr<IClusterBackendT<float>> create_cluster_backend<float>(ClusterBackendType);
template std::unique_ptr<IClusterBackendT<double>> create_cluster_backend<double>(
    ClusterBackendType);

}  // namespace zelvic
