#include "routing/nearest_filter.hpp"

#include <algorithm>  // std::max, std::min
#include <cmath>      // std::sqrt
#include <limits>     // std::numeric_limits
#include <memory>     // std::unique_ptr
#include <new>        // std::nothrow

#include "routing/centre_spread.hpp"
#include "routing/distance_bounds.hpp"
#include "routing/search_costs.hpp"

namespace zelvic {

namespace {

template <typename T>
kernels::FilterKernels<T> filter_kernels_for(SimdLevel level) {
  constexpr bool is_float = sizeof(T) == 4;
  switch (level) {
#if defined(ZELVIC_X86_KERNELS)
    case SimdLevel::avx512_vnni:
      if constexpr (is_float)
        return kernels::filter_kernels_float_avx512vnni();
      else
        return kernels::filter_kernels_double_avx512vnni();
    case SimdLevel::avx512:
      if constexpr (is_float)
        return kernels::filter_kernels_float_avx512();
      else
        return kernels::filter_kernels_double_avx512();
    case SimdLevel::avx2:
      if constexpr (is_float)
        return kernels::filter_kernels_float_avx2();
      else
        return kernels::filter_kernels_double_avx2();
#endif
    default:
      if constexpr (is_float)
        return kernels::filter_kernels_float_baseline();
      else
        return kernels::filter_kernels_double_baseline();
  }
}

/// Blocks of clusters whose byte dot products are taken and screened at a time (their sums
/// and bounds live on the stack: 10 KiB).
constexpr std::int64_t blocks_per_pass = 32;
/// Rows quantised and screened together in a batch.
constexpr std::int64_t rows_per_group = 16;

/// The query's share of the byte bounds, and the rounding of the plain loop it is compared by.
struct QueryBounds {
  kernels::ScreenQuery screen;
  bounds::ChainError chain;
};

/// False when no bound can be trusted for this query: a NaN or infinite component, or
/// magnitudes whose squared distances could come near overflow (in T or in the bounds).
template <typename T>
bool make_query_bounds(const CompactCentresT<T>& centres, const kernels::QueryCodeStats& stats,
                       QueryBounds* out) {
  if (!stats.finite) return false;
  // Every distance, and every quantity the bounds compute, is below (|x| + |c|)² d.
  const double spread = stats.max_abs + centres.max_abs;
  const double limit = std::sqrt(static_cast<double>(std::numeric_limits<T>::max()) / 16 /
                                 static_cast<double>(centres.d));
  if (!(spread <= limit)) return false;
  out->screen.scale = stats.scale;
  out->screen.norm = stats.scale * stats.scale * static_cast<double>(stats.code_sq);
  out->screen.offset = static_cast<std::int32_t>(128 * stats.code_sum);
  // Every code is within 0.5 + 1024 u of x_i / scale (QueryCodeStats).
  const double unit = std::numeric_limits<T>::epsilon() / 2;
  out->screen.radius = bounds::up(bounds::up(std::sqrt(static_cast<double>(centres.d))) *
                                  bounds::up(stats.scale * (0.5 + 1024 * unit)));
  out->chain = bounds::ChainError::of<T>(centres.d);
  return true;
}

/// The range of the plain loop's sum for a cluster whose ‖ĉ − x̂‖² lies in [low, high]: the
/// triangle inequality with both residual bounds, then the loop's own rounding.
inline bounds::SquaredRange byte_range(double low, double high, double residual,
                                       const QueryBounds& query) {
  const double radius = bounds::up(residual + query.screen.radius);
  return bounds::computed_range(bounds::widen({low, high}, radius), query.chain);
}

/// The range of the plain loop's sum from the sum in double.
template <typename T>
bounds::SquaredRange refined_range(const kernels::FilterKernels<T>& kernels, const T* centre,
                                   const T* x, std::int64_t d, const QueryBounds& query) {
  return bounds::computed_range(bounds::refined_range(kernels.refine(centre, x, d), d),
                                query.chain);
}

/// One query's search: the clusters that may still be nearest, by the byte bounds so far.
template <typename T>
class Search {
 public:
  Search(const CompactCentresT<T>& centres, const kernels::FilterKernels<T>& kernels,
         const QueryBounds& query)
      : centres_(centres), kernels_(kernels), query_(query) {}

  /// Screens `count` clusters from `first` (a multiple of code_block), whose code dot products
  /// are at raw[j − first]. The cluster likeliest nearest sets the smallest upper bound first;
  /// the vector screen then keeps only the clusters whose distance can be within its reach.
  void add_clusters(const std::int32_t* raw, std::int64_t first, std::int64_t count) {
    alignas(64) double low[blocks_per_pass * code_block];
    alignas(64) double high[blocks_per_pass * code_block];
    const double* norm = centres_.code_norm.get() + first;
    const double* scale = centres_.scale.get() + first;
    const double* residual = centres_.residual.get() + first;
    const std::int64_t best =
        kernels_.approx_clusters(raw, count, norm, scale, query_.screen, low, high);
    tighten(byte_range(low[best], high[best], residual[best], query_).high);
    std::int32_t near[blocks_per_pass * code_block];
    const std::int64_t n =
        kernels_.select_clusters(low, residual, count, query_.screen.radius, reach_, near);
    for (std::int64_t i = 0; i < n && !overflow_; ++i) {
      const std::int64_t j = near[i];
      const bounds::SquaredRange range = byte_range(low[j], high[j], residual[j], query_);
      tighten(range.high);
      if (range.low <= theta_) keep(first + j, range.low);
    }
  }

  /// Chooses how the clusters left by the byte bounds are decided, by what each way costs:
  /// summing them all exactly, first narrowing them with the double bounds, or giving up for
  /// the full pass. `shared`: the exact sums share their lanes with other rows of a batch.
  /// False when the filter gives up; otherwise survivors() lists the clusters whose exact sums
  /// decide, in cluster order.
  bool settle(const T* x, const SearchCosts& costs, bool shared, FilterTrace* trace) {
    if (overflow_) return false;
    int n = 0;
    for (int i = 0; i < count_; ++i) {
      if (list_[i].low <= theta_) list_[n++] = list_[i];
    }
    if (trace != nullptr) trace->screened = n;
    if (n == 0) return false;
    const double full = shared ? costs.full_row : costs.full_single;
    auto exact = [&](int m) { return shared ? costs.exact_shared(m) : costs.exact_single(m); };
    // Narrowing usually leaves the nearest centre alone.
    const double narrowed = costs.refine_each * n + exact(1);
    if (std::min(exact(n), narrowed) >= full) return false;
    if (n > 1 && narrowed < exact(n)) {
      double theta = theta_;
      for (int i = 0; i < n; ++i) {
        const bounds::SquaredRange range = refined_range(
            kernels_, centres_.rows.get() + list_[i].index * centres_.d, x, centres_.d, query_);
        list_[i].low = std::max(list_[i].low, range.low);
        theta = std::min(theta, range.high);
      }
      int kept = 0;
      for (int i = 0; i < n; ++i) {
        if (list_[i].low <= theta) list_[kept++] = list_[i];
      }
      n = kept;
      if (exact(n) >= full) return false;
    }
    count_ = n;
    if (trace != nullptr) trace->refined = n;
    return n > 0;
  }

  int survivors() const { return count_; }
  std::int64_t survivor(int i) const { return list_[i].index; }

  /// Candidates a search holds; more than these and the filter gives up.
  static constexpr int capacity = 64;

 private:
  struct Candidate {
    std::int64_t index;
    double low;  ///< lower bound of the plain loop's sum
  };

  /// A new upper bound of the nearest centre's sum lowers theta, and with it the reach: the
  /// largest distance at which a centre's sum can still be at most theta.
  void tighten(double high) {
    if (!(high < theta_)) return;
    theta_ = high;
    reach_ = bounds::up(
        std::sqrt(bounds::up(bounds::up(theta_ + query_.chain.slack) / query_.chain.low)));
  }

  void keep(std::int64_t j, double low) {
    if (count_ == capacity) {
      int n = 0;
      for (int i = 0; i < count_; ++i) {
        if (list_[i].low <= theta_) list_[n++] = list_[i];
      }
      count_ = n;
      if (count_ == capacity) {
        overflow_ = true;  // too many close calls for the filter to pay
        return;
      }
    }
    list_[count_++] = {j, low};
  }

  const CompactCentresT<T>& centres_;
  const kernels::FilterKernels<T>& kernels_;
  const QueryBounds& query_;
  double theta_ = std::numeric_limits<double>::infinity();  ///< smallest upper bound so far
  double reach_ = std::numeric_limits<double>::infinity();  ///< largest distance still wanted
  int count_ = 0;
  bool overflow_ = false;
  Candidate list_[capacity];  // in cluster order
};

}  // namespace

template <typename T>
NearestFilterT<T>::NearestFilterT(SimdLevel level, bool weigh_costs)
    : level_(level), weigh_costs_(weigh_costs), kernels_(filter_kernels_for<T>(level)) {}

template <typename T>
void NearestFilterT<T>::load(const T* data, std::int64_t k, std::int64_t d) {
  centres_.build(data, k, d);
  costs_ = weigh_costs_ ? SearchCosts::of(level_, sizeof(T), k)
                        : SearchCosts::unlimited(level_, sizeof(T));
  const bool structured =
      !weigh_costs_ || (centres_.usable && nearest_to_mean_ratio(data, k, d) < structured_ratio);
  pays_batch_ = structured;
  pays_single_ = structured && (!weigh_costs_ || costs_.single_can_pay());
}

template <typename T>
bool NearestFilterT<T>::nearest(const T* x, std::int64_t* index, T* squared,
                                FilterTrace* trace) const {
  if (!centres_.usable) return false;
  alignas(64) std::int8_t codes[max_filtered_dim];
  kernels::QueryCodeStats stats;
  kernels_.quantise(x, centres_.d, centres_.quads, codes, &stats);
  QueryBounds query;
  if (!make_query_bounds(centres_, stats, &query)) return false;
  if (centres_.k == 1) {
    *index = 0;
    *squared = kernels_.exact_sum(centres_.rows.get(), x, centres_.d);
    if (trace != nullptr) *trace = {1, 1, true};
    return true;
  }
  Search<T> search(centres_, kernels_, query);
  alignas(64) std::int32_t raw[blocks_per_pass * code_block];
  for (std::int64_t b = 0; b < centres_.blocks; b += blocks_per_pass) {
    const std::int64_t n = std::min(blocks_per_pass, centres_.blocks - b);
    kernels_.code_dots(centres_.codes.get() + b * centres_.quads * 64, centres_.quads, n, codes,
                       raw);
    search.add_clusters(raw, b * code_block, std::min(n * code_block, centres_.k - b * code_block));
  }
  if (!search.settle(x, costs_, false, trace)) return false;
  // The plain loop's sums over the survivors, side by side, compared in cluster order with
  // its strict less-than.
  const int n = search.survivors();
  const T* rows = centres_.rows.get();
  T sums[Search<T>::capacity];
  if (n == 1) {
    sums[0] = kernels_.exact_sum(rows + search.survivor(0) * centres_.d, x, centres_.d);
  } else {
    const T* pair_centres[Search<T>::capacity];
    const T* pair_rows[Search<T>::capacity];
    for (int i = 0; i < n; ++i) {
      pair_centres[i] = rows + search.survivor(i) * centres_.d;
      pair_rows[i] = x;
    }
    kernels_.exact_sums(pair_centres, pair_rows, n, centres_.d, sums);
  }
  std::int64_t best = search.survivor(0);
  T best_sq = sums[0];
  for (int i = 1; i < n; ++i) {
    if (sums[i] < best_sq) {
      best = search.survivor(i);
      best_sq = sums[i];
    }
  }
  *index = best;
  *squared = best_sq;
  if (trace != nullptr) trace->decided = true;
  return true;
}

template <typename T>
bool NearestFilterT<T>::ranges_of(const T* x, std::int64_t j, double* byte_low, double* byte_high,
                                  double* refined_low, double* refined_high) const {
  if (!centres_.usable || j < 0 || j >= centres_.k) return false;
  alignas(64) std::int8_t codes[max_filtered_dim];
  kernels::QueryCodeStats stats;
  kernels_.quantise(x, centres_.d, centres_.quads, codes, &stats);
  QueryBounds query;
  if (!make_query_bounds(centres_, stats, &query)) return false;
  const std::int64_t block = j / code_block;
  const std::int64_t first = block * code_block;
  alignas(64) std::int32_t raw[code_block];
  alignas(64) double low[code_block];
  alignas(64) double high[code_block];
  kernels_.code_dots(centres_.codes.get() + block * centres_.quads * 64, centres_.quads, 1, codes,
                     raw);
  kernels_.approx_clusters(raw, std::min(code_block, centres_.k - first),
                           centres_.code_norm.get() + first, centres_.scale.get() + first,
                           query.screen, low, high);
  const std::int64_t lane = j - first;
  const bounds::SquaredRange bytes =
      byte_range(low[lane], high[lane], centres_.residual[static_cast<std::size_t>(j)], query);
  const bounds::SquaredRange refined =
      refined_range(kernels_, centres_.rows.get() + j * centres_.d, x, centres_.d, query);
  *byte_low = bytes.low;
  *byte_high = bytes.high;
  *refined_low = refined.low;
  *refined_high = refined.high;
  return true;
}

template <typename T>
void NearestFilterT<T>::nearest_rows(const T* rows, std::int64_t n, std::int32_t* index, T* squared,
                                     bool* decided) const {
  std::fill(decided, decided + n, false);
  if (!centres_.usable || n <= 0) return;
  const std::int64_t d = centres_.d;
  const std::int64_t code_bytes = centres_.quads * 4;
  const std::int64_t pass = std::min(blocks_per_pass, centres_.blocks);
  // Scratch for one group of rows: their codes and one pass of their dot products.
  std::unique_ptr<std::int8_t[]> codes(new (std::nothrow)
                                           std::int8_t[rows_per_group * code_bytes + 64]);
  std::unique_ptr<std::int32_t[]> raw(new (std::nothrow)
                                          std::int32_t[rows_per_group * pass * code_block]);
  if (!codes || !raw) return;
  QueryBounds query[rows_per_group];
  bool usable[rows_per_group];
  for (std::int64_t first = 0; first < n; first += rows_per_group) {
    const std::int64_t count = std::min(rows_per_group, n - first);
    for (std::int64_t r = 0; r < count; ++r) {
      kernels::QueryCodeStats stats;
      kernels_.quantise(rows + (first + r) * d, d, centres_.quads, codes.get() + r * code_bytes,
                        &stats);
      usable[r] = make_query_bounds(centres_, stats, &query[r]);
    }
    if (centres_.k == 1) {
      for (std::int64_t r = 0; r < count; ++r) {
        if (!usable[r]) continue;
        index[first + r] = 0;
        squared[first + r] = kernels_.exact_sum(centres_.rows.get(), rows + (first + r) * d, d);
        decided[first + r] = true;
      }
      continue;
    }
    // Search holds references and fixed arrays; built in place for each group.
    alignas(Search<T>) unsigned char storage[rows_per_group][sizeof(Search<T>)];
    Search<T>* searches[rows_per_group];
    for (std::int64_t r = 0; r < count; ++r) {
      searches[r] = new (storage[r]) Search<T>(centres_, kernels_, query[r]);
    }
    for (std::int64_t b = 0; b < centres_.blocks; b += pass) {
      const std::int64_t blocks = std::min(pass, centres_.blocks - b);
      kernels_.code_dots_rows(centres_.codes.get() + b * centres_.quads * 64, centres_.quads,
                              blocks, codes.get(), count, raw.get());
      for (std::int64_t r = 0; r < count; ++r) {
        if (usable[r]) {
          searches[r]->add_clusters(raw.get() + r * blocks * code_block, b * code_block,
                                    std::min(blocks * code_block, centres_.k - b * code_block));
        }
      }
    }
    // Every survivor of every row of the group summed exactly, side by side.
    const T* pair_centres[rows_per_group * Search<T>::capacity];
    const T* pair_rows[rows_per_group * Search<T>::capacity];
    T sums[rows_per_group * Search<T>::capacity];
    std::int64_t pairs = 0;
    for (std::int64_t r = 0; r < count; ++r) {
      const T* x = rows + (first + r) * d;
      if (!usable[r] || !searches[r]->settle(x, costs_, true, nullptr)) {
        usable[r] = false;
        continue;
      }
      for (int i = 0; i < searches[r]->survivors(); ++i) {
        pair_centres[pairs] = centres_.rows.get() + searches[r]->survivor(i) * d;
        pair_rows[pairs++] = x;
      }
    }
    kernels_.exact_sums(pair_centres, pair_rows, pairs, d, sums);
    std::int64_t at = 0;
    for (std::int64_t r = 0; r < count; ++r) {
      if (!usable[r]) continue;
      std::int64_t best = searches[r]->survivor(0);
      T best_sq = sums[at++];
      for (int i = 1; i < searches[r]->survivors(); ++i) {
        const T sq = sums[at++];
        if (sq < best_sq) {
          best = searches[r]->survivor(i);
          best_sq = sq;
        }
      }
      index[first + r] = static_cast<std::int32_t>(best);
      squared[first + r] = best_sq;
      decided[first + r] = true;
    }
  }
}

template class NearestFilterT<float>;
template class NearestFilterT<double>;

}  // namespace zelvic
