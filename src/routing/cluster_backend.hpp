/// @brief Nearest-centroid assignment: the backend interface, its CPU implementation, the factory.
#pragma once

#include <cstdint>  // std::int32_t
#include <memory>   // std::unique_ptr
#include <utility>  // std::pair

#include "routing/col_matrix.hpp"
#include "routing/simd_level.hpp"
#include "support/export.hpp"

namespace zelvic {

/// Backend kind asked of the factory; every value currently yields the CPU backend.
enum class ClusterBackendType : int { auto_select = 0, cuda = 1, cpu = 2 };

/// When a backend runs its pre-filter before the full pass.
enum class Prefilter : int {
  off = 0,        ///< never: the full pass alone
  automatic = 1,  ///< where it measured faster (prefilter_pays) and the centres let it prune
                  ///< (NearestFilterT::pays_single, pays_batch)
  always = 2,     ///< whenever it applies (tests and benchmarks force it this way)
};

/// Whether the pre-filter measured faster than the full pass for k centres of dimension d
/// (`make bench`, native suite): from 32 centres on; with 16 centres, whose full pass fits one
/// vector register per component, only for batches of float32 rows of dimension 768 or more.
constexpr bool prefilter_pays(std::int64_t k, std::int64_t d, bool is_float, bool batch) {
  return k >= 32 || (batch && is_float && k >= 16 && d >= 768);
}

template <typename T>
class NearestFilterT;

namespace kernels {

// The kernels behind CpuClusterBackendT, one set per instruction set (routing/nearest_*.cpp).
// They read centres stored column-major: element (j, c) of k clusters at j + c × k. Each
// cluster's squared distance is summed in component order, the subtract, the multiply and the
// add each rounded on its own, so every level returns exactly the plain sequential sum in T.
// The argmin keeps the lowest index among equal distances, and a NaN distance never wins (nor
// is cluster 0 ever displaced when its own distance is NaN). They require k ≥ 1 and d ≥ 1.

/// Nearest centre of the d values at `x`: its index and its squared distance.
template <typename T>
using NearestFn = void (*)(const T* centres, std::int64_t k, std::int64_t d, const T* x,
                           std::int64_t* index, T* squared);

/// The same for n consecutive rows of d values each, one (index, squared distance) per row.
/// Rows are taken a few at a time so that every block of centres loaded serves several rows.
template <typename T>
using NearestRowsFn = void (*)(const T* centres, std::int64_t k, std::int64_t d, const T* rows,
                               std::int64_t n, std::int32_t* index, T* squared);

/// The kernels of one instruction set for one element type.
template <typename T>
struct NearestKernels {
  NearestFn<T> nearest = nullptr;
  NearestRowsFn<T> nearest_rows = nullptr;
};

}  // namespace kernels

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

/// Exact nearest-centroid search on the CPU, in two ways that give the same bits. The full pass
/// reads every centre: they are stored column-major so that the distances of a block of
/// clusters accumulate side by side in vector registers, each cluster's own sum still in
/// component order, equal to a plain sequential sum in T. Before it, a pre-filter
/// (NearestFilterT) bounds every distance from a one-byte-per-component copy of the centres and
/// sums exactly only the few centres the bounds cannot rule out; it leaves the full pass to
/// decide whenever a bound cannot be trusted (NaN or infinity, huge magnitudes) or the
/// centres are too nearly equidistant for it to pay. Suited to the profile sizes routing sees
/// (k up to some thousands, d up to some thousands): `assign` allocates nothing. The kernels
/// are chosen once, at construction, for the widest instruction set the CPU offers.
template <typename T>
class ZELVIC_API CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  // The constructors and the members after the five operations serve callers inside the
  // library (the router, and the tests and benchmarks, which link it statically). The shared
  // object exports only the operations: its callers obtain a backend from
  // create_cluster_backend.

  /// Uses the widest instruction set this CPU offers, with the pre-filter where it pays.
  [[gnu::visibility("hidden")]] CpuClusterBackendT();
  /// Uses `level`, narrowed to the widest this CPU runs and to `offered` (tests lower it to
  /// take the fall-back from wider levels on any CPU), and the pre-filter as `prefilter` says
  /// (tests and benchmarks force each path this way).
  [[gnu::visibility("hidden")]] explicit CpuClusterBackendT(
      SimdLevel level, Prefilter prefilter = Prefilter::automatic,
      SimdLevel offered = SimdLevel::avx512_vnni);
  [[gnu::visibility("hidden")]] ~CpuClusterBackendT() override;
  CpuClusterBackendT(const CpuClusterBackendT&) = delete;
  CpuClusterBackendT& operator=(const CpuClusterBackendT&) = delete;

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
  /// several rows. Never throws; allocates only the pre-filter's scratch for a group of rows
  /// (and without it, takes the full pass).
  [[gnu::visibility("hidden")]] void assign_batch(const T* rows, std::int64_t n_rows, int dim,
                                                  std::pair<int, T>* results) const;
  /// The instruction set whose kernels this backend runs.
  [[gnu::visibility("hidden")]] SimdLevel simd_level() const { return level_; }
  /// The pre-filter built for the centres loaded last, or null when neither a single search
  /// nor a batch runs it.
  [[gnu::visibility("hidden")]] const NearestFilterT<T>* prefilter() const { return filter_.get(); }

  ColMatrix<T> centroids;  ///< row j is cluster j, column c is component c
  std::int32_t n_clusters = 0;
  std::int32_t dim = 0;

 private:
  /// True when assign() can read the matrix for an embedding of `len` values.
  [[gnu::visibility("hidden")]] bool assignable(int len) const;

  SimdLevel level_;
  Prefilter prefilter_;
  bool filter_single_ = false;  ///< assign runs the filter (when there is one)
  bool filter_batch_ = false;   ///< assign_batch runs it
  kernels::NearestKernels<T> kernels_;
  std::unique_ptr<NearestFilterT<T>> filter_;  ///< null while the full pass runs alone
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
