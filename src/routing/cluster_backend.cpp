#include "routing/cluster_backend.hpp"

#include <algorithm>  // std::count, std::fill, std::max, std::min
#include <cmath>      // std::sqrt
#include <new>        // std::bad_alloc

#include "routing/nearest_filter.hpp"
#include "routing/nearest_kernels.hpp"

namespace zelvic {

namespace {

/// The kernels of `level` for element type T.
template <typename T>
kernels::NearestKernels<T> kernels_for(SimdLevel level) {
  using kernels::NearestFn;
  using kernels::NearestRowsFn;
  switch (level) {
#if defined(ZELVIC_X86_KERNELS)
    case SimdLevel::avx512_vnni:
    case SimdLevel::avx512:
      return {static_cast<NearestFn<T>>(kernels::nearest_avx512),
              static_cast<NearestRowsFn<T>>(kernels::nearest_rows_avx512)};
    case SimdLevel::avx2:
      return {static_cast<NearestFn<T>>(kernels::nearest_avx2),
              static_cast<NearestRowsFn<T>>(kernels::nearest_rows_avx2)};
#endif
    default:
      return {static_cast<NearestFn<T>>(kernels::nearest_baseline),
              static_cast<NearestRowsFn<T>>(kernels::nearest_rows_baseline)};
  }
}

/// Rows handed to the batch kernel at a time: the indices and squared distances of one chunk
/// live on the stack, so a batch allocates nothing.
constexpr std::int64_t batch_chunk = 256;
/// The most chunks the filter sits out in a row before it tries again.
constexpr std::int64_t max_pause = 16;

}  // namespace

template <typename T>
CpuClusterBackendT<T>::CpuClusterBackendT() : CpuClusterBackendT(supported_simd_level()) {}

template <typename T>
CpuClusterBackendT<T>::CpuClusterBackendT(SimdLevel level, Prefilter prefilter, SimdLevel offered)
    : level_(std::min({level, offered, supported_simd_level()})),
      prefilter_(prefilter),
      kernels_(kernels_for<T>(level_)) {}

template <typename T>
CpuClusterBackendT<T>::~CpuClusterBackendT() = default;

template <typename T>
void CpuClusterBackendT<T>::load_centroids(const T* data, int k, int d) {
  // The counts are recorded before the reshape so that they hold even if it throws.
  n_clusters = k;
  dim = d;
  filter_.reset();  // nothing to filter until the copy below
  centroids.resize(k, d);
  if (k <= 0 || d <= 0) return;
  for (std::int64_t j = 0; j < k; ++j) {
    const T* row = data + j * d;
    for (std::int64_t c = 0; c < d; ++c) centroids(j, c) = row[c];
  }
  constexpr bool is_float = sizeof(T) == 4;
  const bool always = prefilter_ == Prefilter::always;
  const bool automatic = prefilter_ == Prefilter::automatic;
  filter_single_ = always || (automatic && prefilter_pays(k, d, is_float, false));
  filter_batch_ = always || (automatic && prefilter_pays(k, d, is_float, true));
  if (!filter_single_ && !filter_batch_) return;
  try {
    // Forced, the filter decides whatever it costs, so that tests reach every path.
    filter_ = std::make_unique<NearestFilterT<T>>(level_, !always);
    filter_->load(data, k, d);
    filter_single_ = filter_single_ && filter_->pays_single();
    filter_batch_ = filter_batch_ && filter_->pays_batch();
    if (!filter_single_ && !filter_batch_) filter_.reset();
  } catch (const std::bad_alloc&) {
    // The filter only saves time: without room for its copy the full pass answers alone.
    filter_.reset();
  }
}

template <typename T>
bool CpuClusterBackendT<T>::assignable(int len) const {
  // Nothing loaded, a wrong length, or a matrix that does not match the recorded counts (left
  // by a load whose allocation failed): nothing to assign, and the embedding is not read.
  return n_clusters > 0 && len == dim && centroids.rows == n_clusters && centroids.cols == dim;
}

template <typename T>
std::pair<int, T> CpuClusterBackendT<T>::assign(const T* embedding, int len) const {
  if (!assignable(len)) return {-1, T(0)};
  // No components: every centre is at distance 0 (and the matrix holds no block to read).
  if (len == 0) return {0, T(0)};
  std::int64_t index = 0;
  T squared = T(0);
  if (!(filter_ && filter_single_ && filter_->nearest(embedding, &index, &squared))) {
    kernels_.nearest(centroids.data.get(), n_clusters, len, embedding, &index, &squared);
  }
  return {static_cast<int>(index), std::sqrt(squared)};
}

template <typename T>
void CpuClusterBackendT<T>::assign_batch(const T* rows, std::int64_t n_rows, int len,
                                         std::pair<int, T>* results) const {
  if (!assignable(len) || len == 0) {
    const std::pair<int, T> same =
        assignable(len) ? std::pair<int, T>{0, T(0)} : std::pair<int, T>{-1, T(0)};
    std::fill(results, results + n_rows, same);
    return;
  }
  std::int32_t index[batch_chunk];
  T squared[batch_chunk];
  bool decided[batch_chunk];
  // Where the filter leaves most rows of a chunk to the full pass (rows it cannot prune), it
  // sits out the next chunks, twice as many after each such chunk: a batch it cannot help
  // then costs little more than the full pass alone. Local to the call, like every decision.
  std::int64_t sit_out = 0;
  std::int64_t pause = 1;
  for (std::int64_t first = 0; first < n_rows; first += batch_chunk) {
    const std::int64_t count = std::min(batch_chunk, n_rows - first);
    const T* chunk = rows + first * len;
    if (filter_ && filter_batch_ && sit_out == 0) {
      filter_->nearest_rows(chunk, count, index, squared, decided);
      if (2 * std::count(decided, decided + count, true) < count) {
        sit_out = pause;
        pause = std::min<std::int64_t>(2 * pause, max_pause);
      } else {
        pause = 1;
      }
    } else {
      sit_out = std::max<std::int64_t>(0, sit_out - 1);
      std::fill(decided, decided + count, false);
    }
    // What the filter left undecided takes the full pass: runs of rows together.
    for (std::int64_t i = 0; i < count;) {
      if (decided[i]) {
        ++i;
        continue;
      }
      std::int64_t end = i + 1;
      while (end < count && !decided[end]) ++end;
      kernels_.nearest_rows(centroids.data.get(), n_clusters, len, chunk + i * len, end - i,
                            index + i, squared + i);
      i = end;
    }
    for (std::int64_t i = 0; i < count; ++i) {
      results[first + i] = {index[i], std::sqrt(squared[i])};
    }
  }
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

bool cuda_available() {
  return false;
}

template class IClusterBackendT<float>;
template class IClusterBackendT<double>;
template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;
template std::unique_ptr<IClusterBackendT<float>> create_cluster_backend<float>(ClusterBackendType);
template std::unique_ptr<IClusterBackendT<double>> create_cluster_backend<double>(
    ClusterBackendType);

}  // namespace zelvic
