// The pre-filter must give exactly what the plain loop gives (index and the bits of the
// distance) on every input, at every instruction set, alone and in batches. These cases aim at
// its bounds: ties, sums one unit in the last place apart, centres closer than the byte codes
// can tell apart, extreme magnitudes, NaN and infinity, and shapes around the vector widths.
// Each case also states whether the filter must have decided (so that a case cannot pass by
// always falling back to the full pass).
#include "routing/nearest_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference_routing.hpp"
#include "routing/cluster_backend.hpp"
#include "simd_levels_tested.hpp"

namespace zelvic {
namespace {

using testing::levels_to_test;
using testing::reference_nearest;
using testing::same_bits;

/// Whether the filter must decide a case on its own.
enum class Expect { decided, either, full_pass };

template <typename T>
struct Case {
  std::string name;
  RowMatrix<T> centres;
  std::vector<std::vector<T>> queries;
  Expect expect = Expect::either;
};

template <typename T>
RowMatrix<T> matrix(std::int64_t k, std::int64_t d, const std::vector<T>& values) {
  RowMatrix<T> m(k, d);
  std::copy(values.begin(), values.end(), m.data.get());
  return m;
}

/// The plain loop's squared sum of the distance between centre j and x.
template <typename T>
T plain_sum(const RowMatrix<T>& centres, std::int64_t j, const std::vector<T>& x) {
  T sum = 0;
  for (std::int64_t c = 0; c < centres.cols; ++c) {
    const T diff = centres(j, c) - x[static_cast<std::size_t>(c)];
    sum += diff * diff;
  }
  return sum;
}

/// Runs every query of the case through the filter, the filtered backend (alone and in one
/// batch) at every level, and compares each with the plain loop, bit for bit.
template <typename T>
void check_case(const Case<T>& c) {
  SCOPED_TRACE(c.name);
  const auto k = static_cast<int>(c.centres.rows);
  const auto d = static_cast<int>(c.centres.cols);
  std::vector<T> rows;
  for (const auto& q : c.queries) rows.insert(rows.end(), q.begin(), q.end());
  for (SimdLevel level : levels_to_test()) {
    SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(level));
    CpuClusterBackendT<T> backend(level, Prefilter::always);
    backend.load_centroids(c.centres.data.get(), k, d);
    ASSERT_NE(backend.prefilter(), nullptr);
    std::vector<std::pair<int, T>> batch(c.queries.size());
    backend.assign_batch(rows.data(), static_cast<std::int64_t>(c.queries.size()), d, batch.data());
    for (std::size_t i = 0; i < c.queries.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "query " << i);
      const std::vector<T>& x = c.queries[i];
      const auto expected = reference_nearest(c.centres, x.data());
      const auto single = backend.assign(x.data(), d);
      EXPECT_EQ(single.first, expected.first);
      EXPECT_TRUE(same_bits(single.second, expected.second))
          << single.second << " vs " << expected.second;
      EXPECT_EQ(batch[i].first, expected.first);
      EXPECT_TRUE(same_bits(batch[i].second, expected.second))
          << batch[i].second << " vs " << expected.second;

      FilterTrace trace;
      std::int64_t index = -1;
      T squared = 0;
      const bool decided = backend.prefilter()->nearest(x.data(), &index, &squared, &trace);
      EXPECT_EQ(decided, trace.decided);
      if (c.expect == Expect::decided) {
        EXPECT_TRUE(decided);
      }
      if (c.expect == Expect::full_pass) {
        EXPECT_FALSE(decided);
      }
      if (decided) {
        EXPECT_EQ(index, expected.first);
        EXPECT_TRUE(same_bits(squared, plain_sum(c.centres, index, x)));
      }
    }
  }
}

/// Unit-length centres in random directions and queries around them: what routing sees.
template <typename T>
Case<T> clustered(std::int64_t k, std::int64_t d, int n_queries, std::uint64_t seed,
                  double spread = 0.5) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> centres(static_cast<std::size_t>(k * d));
  for (std::int64_t j = 0; j < k; ++j) {
    double norm = 0;
    for (std::int64_t c = 0; c < d; ++c) {
      centres[j * d + c] = normal(rng);
      norm += centres[j * d + c] * centres[j * d + c];
    }
    for (std::int64_t c = 0; c < d; ++c) centres[j * d + c] /= std::sqrt(norm);
  }
  Case<T> out;
  out.name = "clustered k=" + std::to_string(k) + " d=" + std::to_string(d);
  out.centres = RowMatrix<T>(k, d);
  for (std::size_t i = 0; i < centres.size(); ++i) {
    out.centres.data[i] = static_cast<T>(centres[i]);
  }
  std::uniform_int_distribution<std::int64_t> pick(0, k - 1);
  for (int q = 0; q < n_queries; ++q) {
    const std::int64_t j = pick(rng);
    std::vector<T> x(static_cast<std::size_t>(d));
    for (std::int64_t c = 0; c < d; ++c) {
      x[c] = static_cast<T>(centres[j * d + c] + normal(rng) * spread / std::sqrt(double(d)));
    }
    out.queries.push_back(std::move(x));
  }
  return out;
}

template <typename T>
class NearestFilterTest : public ::testing::Test {};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NearestFilterTest, ElementTypes);

TYPED_TEST(NearestFilterTest, DecidesRoutingShapesExactly) {
  using T = TypeParam;
  // Shapes around the vector widths and the code blocks (16 clusters, quads of 4 components,
  // groups of 8 quads), k = 1 and k = 4096.
  struct Shape {
    std::int64_t k;
    std::int64_t d;
  };
  for (Shape s : {Shape{1, 1}, Shape{1, 700}, Shape{2, 3}, Shape{5, 17}, Shape{16, 32},
                  Shape{17, 33}, Shape{31, 63}, Shape{64, 384}, Shape{65, 385}, Shape{129, 127},
                  Shape{64, 769}, Shape{256, 1536}, Shape{4096, 24}}) {
    Case<T> c = clustered<T>(s.k, s.d, 24, static_cast<std::uint64_t>(s.k * 1000 + s.d));
    c.expect = s.d >= 8 ? Expect::decided : Expect::either;
    check_case(c);
  }
}

TYPED_TEST(NearestFilterTest, ClustersCloserThanTheByteCodesStillGiveTheExactNearest) {
  using T = TypeParam;
  // Centres 1e-7 apart relative to their size, 1e-12 in double: the byte bounds cannot order
  // them, the double bounds sometimes can, the exact sums always do.
  for (double gap : {1e-3, 1e-7, 1e-12}) {
    Case<T> c = clustered<T>(8, 96, 1, 3);
    c.name = "near-duplicate centres, gap " + std::to_string(gap);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0, 1);
    for (std::int64_t j = 1; j < 8; ++j) {
      for (std::int64_t i = 0; i < 96; ++i) {
        c.centres(j, i) = static_cast<T>(c.centres(0, i) * (1 + gap * normal(rng)));
      }
    }
    c.queries.clear();
    for (int q = 0; q < 16; ++q) {
      std::vector<T> x(96);
      for (std::int64_t i = 0; i < 96; ++i) {
        x[i] = static_cast<T>(c.centres(0, i) + 0.01 * normal(rng) / std::sqrt(96.0));
      }
      c.queries.push_back(std::move(x));
    }
    check_case(c);
  }
}

TYPED_TEST(NearestFilterTest, SumsOneUnitInTheLastPlaceApartAndExactTies) {
  using T = TypeParam;
  const std::int64_t d = 200;
  Case<T> base = clustered<T>(2, d, 1, 5);
  const std::vector<T> x = base.queries[0];
  // Centre 1 becomes centre 0 with its last component nudged one representable step at a
  // time until the plain loop's sum grows by exactly one unit in the last place.
  RowMatrix<T> centres(3, d);
  for (std::int64_t i = 0; i < d; ++i) {
    for (std::int64_t j = 0; j < 3; ++j) centres(j, i) = base.centres(0, i);
  }
  const T target = std::nextafter(plain_sum(centres, 0, x), std::numeric_limits<T>::infinity());
  const T direction = centres(1, d - 1) >= x[d - 1] ? std::numeric_limits<T>::infinity()
                                                    : -std::numeric_limits<T>::infinity();
  int steps = 0;
  while (plain_sum(centres, 1, x) < target && steps < 1000000) {
    centres(1, d - 1) = std::nextafter(centres(1, d - 1), direction);
    ++steps;
  }
  ASSERT_TRUE(same_bits(plain_sum(centres, 1, x), target));

  // Orders: one ulp closer first or last, and an exact tie (centre 2 equals centre 0).
  Case<T> c;
  c.name = "one ulp apart";
  c.queries = {x};
  for (auto order : {std::vector<int>{0, 1, 2}, {1, 0, 2}, {1, 2, 0}, {2, 1, 0}}) {
    c.centres = RowMatrix<T>(3, d);
    for (std::int64_t j = 0; j < 3; ++j) {
      for (std::int64_t i = 0; i < d; ++i) c.centres(j, i) = centres(order[j], i);
    }
    check_case(c);
  }
}

TYPED_TEST(NearestFilterTest, TiesEquidistantCentresAndQueriesOnACentre) {
  using T = TypeParam;
  const std::int64_t d = 40;
  // ±e_i: every centre at distance 1 from the origin, and at distance √2 or 2 from each other.
  Case<T> axes;
  axes.name = "all centres equidistant";
  axes.centres = RowMatrix<T>(2 * d, d);
  for (std::int64_t j = 0; j < 2 * d; ++j) {
    for (std::int64_t i = 0; i < d; ++i) axes.centres(j, i) = 0;
    axes.centres(j, j / 2) = j % 2 == 0 ? T(1) : T(-1);
  }
  axes.queries = {std::vector<T>(d, T(0))};
  // Midpoints between two centres: a tie between them and no other.
  for (std::int64_t j : {std::int64_t{0}, std::int64_t{7}, 2 * d - 2}) {
    std::vector<T> x(d, T(0));
    x[j / 2] = axes.centres(j, j / 2) / 2;
    x[(j / 2 + 1) % d] = T(0.5);
    axes.queries.push_back(x);
  }
  // Each centre itself, as a query: distance exactly 0.
  for (std::int64_t j = 0; j < 2 * d; j += 9) {
    std::vector<T> x(d);
    for (std::int64_t i = 0; i < d; ++i) x[i] = axes.centres(j, i);
    axes.queries.push_back(x);
  }
  check_case(axes);

  Case<T> on_centre = clustered<T>(100, 300, 0, 9);
  on_centre.name = "queries on a centre";
  on_centre.expect = Expect::decided;
  for (std::int64_t j = 0; j < 100; j += 7) {
    std::vector<T> x(300);
    for (std::int64_t i = 0; i < 300; ++i) x[i] = on_centre.centres(j, i);
    on_centre.queries.push_back(x);
  }
  check_case(on_centre);
}

TYPED_TEST(NearestFilterTest, ExtremeMagnitudes) {
  using T = TypeParam;
  constexpr bool is_float = sizeof(T) == 4;
  // Large enough that squares near overflow (the filter must step aside), small enough that
  // squares underflow to subnormals or zero, and the ordinary range between.
  const std::vector<double> scales =
      is_float ? std::vector<double>{1e18, 1e15, 1e-10, 1e-20, 1e-38, 1e-44}
               : std::vector<double>{1e150, 1e140, 1e-100, 1e-160, 1e-305, 1e-320};
  for (double scale : scales) {
    Case<T> c = clustered<T>(40, 64, 16, 13);
    c.name = "scaled by " + std::to_string(scale);
    for (std::size_t i = 0; i < c.centres.size(); ++i) {
      c.centres.data[i] = static_cast<T>(c.centres.data[i] * scale);
    }
    for (auto& x : c.queries) {
      for (T& v : x) v = static_cast<T>(v * scale);
    }
    check_case(c);
  }
  // A huge centre beside ordinary ones, and a query with one huge component.
  Case<T> mixed = clustered<T>(20, 50, 8, 17);
  mixed.name = "one huge centre";
  const T huge = std::numeric_limits<T>::max() / 4;
  mixed.centres(3, 5) = huge;
  mixed.queries[2][7] = huge;
  check_case(mixed);
}

TYPED_TEST(NearestFilterTest, NanAndInfinityInQueriesAndCentres) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  Case<T> queries = clustered<T>(30, 70, 6, 19);
  queries.name = "NaN or infinite query components";
  queries.queries[0][3] = nan;
  queries.queries[1][69] = inf;
  queries.queries[2][0] = -inf;
  queries.queries[3][10] = inf;
  queries.queries[3][11] = -inf;
  check_case(queries);

  for (auto [j, value] : {std::pair<int, T>{0, nan}, {17, nan}, {29, inf}, {0, -inf}}) {
    Case<T> centres = clustered<T>(30, 70, 6, 23);
    centres.name = "a NaN or infinite centre";
    centres.expect = Expect::full_pass;  // no bound holds: the filter stays out of the way
    centres.centres(j, 35) = value;
    check_case(centres);
  }
}

TYPED_TEST(NearestFilterTest, RandomisedAgainstThePlainLoopAtEveryLevel) {
  using T = TypeParam;
  std::mt19937_64 rng(424242);
  std::uniform_int_distribution<std::int64_t> k_of(1, 300);
  std::uniform_int_distribution<std::int64_t> d_of(1, 1100);
  std::uniform_real_distribution<double> spread_of(0.01, 3.0);
  for (int round = 0; round < 40; ++round) {
    const std::int64_t k = k_of(rng);
    const std::int64_t d = d_of(rng);
    Case<T> c = clustered<T>(k, d, 6, rng(), spread_of(rng));
    if (round % 4 == 1) {
      // Uniform values: every centre nearly equidistant, the hard case for the bounds.
      std::uniform_real_distribution<double> uniform(-1, 1);
      for (std::size_t i = 0; i < c.centres.size(); ++i) {
        c.centres.data[i] = static_cast<T>(uniform(rng));
      }
      for (auto& x : c.queries) {
        for (T& v : x) v = static_cast<T>(uniform(rng));
      }
    }
    check_case(c);
  }
}

/// The exact squared distance of values of T, in a format wide enough that its own rounding
/// cannot reorder sums one unit in the last place of T apart.
template <typename T>
auto exact_squared(const RowMatrix<T>& centres, std::int64_t j, const std::vector<T>& x) {
#if defined(__x86_64__) && defined(__GNUC__)
  using Wide = __float128;
#else
  using Wide = long double;
#endif
  Wide sum = 0;
  for (std::int64_t c = 0; c < centres.cols; ++c) {
    const Wide diff = Wide(centres(j, c)) - Wide(x[static_cast<std::size_t>(c)]);
    sum += diff * diff;
  }
  return sum;
}

TYPED_TEST(NearestFilterTest, BoundsHoldAndAreTightWhereTheResidualsAlign) {
  using T = TypeParam;
  // Centres whose largest component is 127 (code scale 1) and whose other components sit
  // 0.45 past their code 126, away from the origin (centre 0) or towards it (centre 1). For
  // the query at the origin (no residual of its own) centre 0's residual points along ĉ − x̂
  // but for one component in 2,000, so the triangle inequality is all but an equality: the
  // byte range's upper end must be the sum itself, give or take the loop's rounding; for
  // centre 1 the lower end must. Likewise a query whose components all sit 0.49 past their
  // code, seen from the zero centre 4, makes its own residual bound count in full. A residual
  // bound short by a fraction fails here. A random query checks that every range holds.
  const std::int64_t d = 2000;
  Case<T> c;
  c.centres = RowMatrix<T>(5, d);
  std::mt19937_64 rng(5);
  std::bernoulli_distribution sign(0.5);
  std::normal_distribution<double> normal(0, 1);
  std::vector<T> random_x(d);
  std::vector<T> aligned_x(d);
  for (std::int64_t i = 0; i < d; ++i) {
    const T s = sign(rng) ? T(1) : T(-1);
    c.centres(0, i) = i == 0 ? T(127) : s * T(126.45);  // residual away from the origin
    c.centres(1, i) = i == 0 ? T(127) : s * T(125.55);  // residual towards it
    c.centres(2, i) = i == 0 ? T(127) : s * T(3.0);     // no residual
    c.centres(3, i) = static_cast<T>(40 * normal(rng));
    c.centres(4, i) = 0;
    random_x[i] = static_cast<T>(60 * normal(rng));
    aligned_x[i] = i == 0 ? T(127) : s * T(126.49);
  }
  const std::vector<T> origin(d, T(0));
  for (SimdLevel level : levels_to_test()) {
    NearestFilterT<T> filter(level);
    filter.load(c.centres.data.get(), 5, d);
    const std::vector<T>* queries[] = {&origin, &random_x, &aligned_x};
    for (int q = 0; q < 3; ++q) {
      const std::vector<T>* x = queries[q];
      for (std::int64_t j = 0; j < 5; ++j) {
        SCOPED_TRACE(::testing::Message()
                     << "level " << static_cast<int>(level) << " centre " << j << " query " << q);
        double byte_low = 0, byte_high = 0, refined_low = 0, refined_high = 0;
        ASSERT_TRUE(
            filter.ranges_of(x->data(), j, &byte_low, &byte_high, &refined_low, &refined_high));
        const double sum = plain_sum(c.centres, j, *x);
        EXPECT_LE(byte_low, sum);
        EXPECT_GE(byte_high, sum);
        EXPECT_LE(refined_low, sum);
        EXPECT_GE(refined_high, sum);
        EXPECT_LE(refined_high - refined_low, sum * 1e-3 + 1e-30);
        if (x == &aligned_x && j == 4) {
          EXPECT_LE(byte_high, sum * (1 + 1e-3));
        }
        if (x != &origin) continue;
        if (j == 0 || j == 2) {
          EXPECT_LE(byte_high, sum * (1 + 1e-3));
        }
        if (j == 1 || j == 2) {
          EXPECT_GE(byte_low, sum * (1 - 1e-3));
        }
      }
    }
  }
}

TYPED_TEST(NearestFilterTest, FollowsThePlainLoopWhereItsRoundingReordersTwoCentres) {
  using T = TypeParam;
  // Pairs of centres whose exact distances order one way and whose sums in T the other: the
  // plain loop's answer is the one whose sum in T is smaller, and so must the filter's be.
  const std::int64_t d = 100;
  std::mt19937_64 rng(31);
  std::normal_distribution<double> normal(0, 1);
  int found = 0;
  for (int attempt = 0; attempt < 20000 && found < 6; ++attempt) {
    Case<T> c = clustered<T>(2, d, 1, rng());
    const double step = sizeof(T) == 4 ? 1e-7 : 1e-16;
    for (std::int64_t i = 0; i < d; ++i) {
      c.centres(1, i) = static_cast<T>(c.centres(0, i) * (1 + step * normal(rng)));
    }
    const std::vector<T>& x = c.queries[0];
    const auto exact_0 = exact_squared(c.centres, 0, x);
    const auto exact_1 = exact_squared(c.centres, 1, x);
    const T sum_0 = plain_sum(c.centres, 0, x);
    const T sum_1 = plain_sum(c.centres, 1, x);
    if (!((exact_0 < exact_1 && sum_1 < sum_0) || (exact_1 < exact_0 && sum_0 < sum_1))) continue;
    ++found;
    c.name = "rounding reorders the pair";
    c.expect = Expect::decided;
    check_case(c);
  }
  EXPECT_EQ(found, 6);
}

TYPED_TEST(NearestFilterTest, ExactSumsOfEveryLevelAreThePlainLoop) {
  using T = TypeParam;
  // Sums whose running value crosses many binades, terms far apart in size, terms that all
  // round the same way, zeros and subnormals; one pair at a time and many side by side (with
  // pair counts and lengths around the vector widths).
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  auto draw = [&](std::int64_t d, int kind, std::vector<T>& centre, std::vector<T>& x) {
    centre.resize(static_cast<std::size_t>(d));
    x.resize(static_cast<std::size_t>(d));
    for (std::int64_t i = 0; i < d; ++i) {
      double a = normal(rng);
      double b = normal(rng);
      if (kind == 1) a *= std::exp(20 * unit(rng));           // sizes far apart
      if (kind == 2) b = a + std::ldexp(3.0, -20) * (i % 2);  // equal steps
      if (kind == 3 && i % 3 != 0) b = a;                     // zero terms
      if (kind == 4) {                                        // subnormal squares
        a *= sizeof(T) == 4 ? 1e-22 : 1e-160;
        b *= sizeof(T) == 4 ? 1e-22 : 1e-160;
      }
      if (kind == 5) b = a * (1 + std::ldexp(1.0, -12));  // tiny, similar terms
      centre[i] = static_cast<T>(a);
      x[i] = static_cast<T>(b);
    }
  };
  auto loop = [](const std::vector<T>& centre, const std::vector<T>& x) {
    T sum = 0;
    for (std::size_t i = 0; i < centre.size(); ++i) {
      const T diff = centre[i] - x[i];
      sum += diff * diff;
    }
    return sum;
  };
  for (SimdLevel level : levels_to_test()) {
    NearestFilterT<T> filter(level);
    for (std::int64_t d : {1, 7, 15, 16, 17, 255, 768, 1001}) {
      for (int n : {1, 3, 8, 16, 17, 40}) {
        std::vector<std::vector<T>> centres(n);
        std::vector<std::vector<T>> xs(n);
        std::vector<const T*> centre_at(n);
        std::vector<const T*> x_at(n);
        for (int i = 0; i < n; ++i) {
          draw(d, i % 6, centres[i], xs[i]);
          centre_at[i] = centres[i].data();
          x_at[i] = xs[i].data();
        }
        std::vector<T> sums(n);
        filter.kernels().exact_sums(centre_at.data(), x_at.data(), n, d, sums.data());
        for (int i = 0; i < n; ++i) {
          const T expected = loop(centres[i], xs[i]);
          const T single = filter.kernels().exact_sum(centres[i].data(), xs[i].data(), d);
          ASSERT_TRUE(same_bits(sums[i], expected))
              << "level " << static_cast<int>(level) << " d=" << d << " pair " << i << " of " << n
              << ": " << sums[i] << " vs " << expected;
          ASSERT_TRUE(same_bits(single, expected));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelvic
