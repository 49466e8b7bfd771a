/// @brief Nearest-centroid assignment: the backend interface, its CPU implementation, the factory.
#pragma once

#include <cstdint>  // std::int32_t
#include <memory>   // std::unique_ptr
#include <utility>  // std::pair

#include "routing/col_matrix.hpp"
#include "routing/nearest_kernels.hpp"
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
/// one `assign` reads every centre element once and allocates nothing. The kernels are chosen
/// once, at construction, for the widest instruction set the CPU offers; all give equal bits.
template <typename T>
class ZELVIC_API CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  /// Uses the widest instruction set this CPU offers.
  CpuClusterBackendT();
  /// Uses `level`, or the widest this CPU offers when that is narrower (tests and benchmarks
  /// force each level this way).
  explicit CpuClusterBackendT(SimdLevel level);

  /// Records k and d first, then reshapes (reusing the block when k × d is unchanged) and
  /// copies. Throws std::bad_alloc when k × d elements cannot be sized or allocated.
  void load_centroids(const T* data, int n_clusters, int dim) override;
  /// Never throws. Equal distances keep the lowest index; a NaN distance never wins.
  std::pair<int, T> assign(const T* embedding, int dim) const override;
  int get_n_clusters() const override;
  int get_dim() const override;
  bool is_gpu_accelerated() const override;

  /// assign() for each of `n_rows` consecutive rows of `dim` values, into results[0 … n_rows):
  /// the same pairs, computed a few rows at a time so each block of centres loaded serves
  /// several rows. Never throws; allocates nothing.
  void assign_batch(const T* rows, std::int64_t n_rows, int dim,
                    std::pair<int, T>* results) const;
  /// The instruction set whose kernels this backend runs.
  SimdLevel simd_level() const { return level_; }

  ColMatrix<T> centroids;  ///< row j is cluster j, column c is component c
  std::int32_t n_clusters = 0;
  std::int32_t dim = 0;

 private:
  /// True when assign() can read the matrix for an embedding of `len` values.
  bool assignable(int len) const;

  SimdLevel level_;
  kernels::NearestKernels<T> kernels_;
};

/// The widest instruction set that both this build and this CPU support.
ZELVIC_API SimdLevel supported_simd_level();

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
