/// @brief Nearest-centroid assignment: the backend interface, its CPU implementation, the factory.
#pragma once

#include <cstdint>  // std::int32_t
#include <memory>   // std::unique_ptr
#include <utility>  // std::pair

#include "routing/col_matrix.hpp"
#include "support/export.hpp"

namespace zelvic {

/// Backend kind asked of the factory; every value currently yields the CPU backend.
enum class ClusterBackendType : int { auto_select = 0, cuda = 1, cpu = 2 };

/// Holds k cluster centres of dimension d and finds the one nearest to an embedding.
template <typename T>
class ZELVIC_API IClusterBackendT {
 public:
  virtual ~IClusterBackendT() = default;

  /// Copies k × d row-major centres (centre 0's components first); the caller keeps `data`.
  virtual void load_centroids(const T* data, int n_clusters, int dim) = 0;
  /// (nearest cluster index, Euclidean distance), or (-1, 0) when nothing can be assigned.
  virtual std::pair<int, T> assign(const T* embedding, int dim) const = 0;
  virtual int get_n_clusters() const = 0;
  virtual int get_dim() const = 0;
  virtual bool is_gpu_accelerated() const = 0;
};

/// Exact nearest-centroid search on the CPU. The centres are stored column-major so that the
/// distances of a block of clusters accumulate side by side in vector registers; each cluster's
/// own sum still runs in component order, so the result equals a plain sequential sum in T.
/// Suited to the profile sizes routing sees (k up to some thousands, d up to some thousands):
/// one `assign` reads every centre element once and allocates nothing.
template <typename T>
class ZELVIC_API CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  /// Records k and d first, then reshapes (reusing the block when k × d is unchanged) and
  /// copies. Throws std::bad_alloc when k × d elements cannot be sized or allocated.
  void load_centroids(const T* data, int n_clusters, int dim) override;
  /// Never throws. Equal distances keep the lowest index; a NaN distance never wins.
  std::pair<int, T> assign(const T* embedding, int dim) const override;
  int get_n_clusters() const override;
  int get_dim() const override;
  bool is_gpu_accelerated() const override;

  ColMatrix<T> centroids;  ///< row j is cluster j, column c is component c
  std::int32_t n_clusters = 0;
  std::int32_t dim = 0;
};

/// A new, empty CPU backend whatever the requested kind.
template <typename T>
ZELVIC_API std::unique_ptr<IClusterBackendT<T>> create_cluster_backend(ClusterBackendType type);

/// Always false: this build carries no GPU backend.
ZELVIC_API bool cuda_available();

extern template class IClusterBackendT<float>;
extern template class IClusterBackendT<double>;
extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;
extern template std::unique_ptr<IClusterBackendT<float>> create_cluster_backend<float>(
    ClusterBackendType);
extern template std::unique_ptr<IClusterBackendT<double>> create_cluster_backend<double>(
    ClusterBackendType);

}  // namespace zelvic
