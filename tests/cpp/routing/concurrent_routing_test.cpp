// Several threads routing at once on one shared router must each get exactly the answers that
// single-threaded routing gives. Run under ThreadSanitizer by `make test-tsan`, which also
// reports any data race the routing path would have.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "routing/router.hpp"

namespace zelvic {
namespace {

constexpr std::int64_t k = 37;  // not a multiple of any vector width: every kernel tail runs
constexpr std::int64_t d = 24;
constexpr int n_models = 20;  // above the scorer's insertion-sort limit: the general sort runs
constexpr int n_threads = 4;

/// A deterministic profile: random centres, error rates and prices from a fixed seed.
template <typename T>
RouterProfile shared_profile() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  RowMatrix<T> centres(k, d);
  for (std::size_t i = 0; i < centres.size(); ++i) centres.data[i] = static_cast<T>(unit(rng));
  RouterProfile profile;
  profile.cluster_centers = std::move(centres);
  profile.metadata.n_clusters = static_cast<std::int32_t>(k);
  profile.metadata.dtype = std::is_same_v<T, double> ? "float64" : "float32";
  profile.metadata.routing.max_alternatives = 3;
  for (int m = 0; m < n_models; ++m) {
    ModelFeatures model;
    model.provider = "p";
    model.model_name = "m" + std::to_string(m);
    model.model_id = "p/" + model.model_name;
    for (std::int64_t c = 0; c < k; ++c) model.error_rates.push_back(static_cast<float>(unit(rng)));
    model.cost_per_1m_input_tokens = static_cast<float>(10 * unit(rng));
    model.cost_per_1m_output_tokens = static_cast<float>(30 * unit(rng));
    profile.models.push_back(std::move(model));
  }
  return profile;
}

/// One routing request: an embedding, a cost bias and an allowed list.
template <typename T>
struct Request {
  std::vector<T> embedding;
  float cost_bias;
  std::vector<std::string> models;
};

template <typename T>
std::vector<Request<T>> requests() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(-0.25, 1.25);
  const std::vector<std::vector<std::string>> filters = {{}, {"p/m3", "p/m5", "p/m19"}, {"none"}};
  std::vector<Request<T>> list;
  for (int i = 0; i < 150; ++i) {
    Request<T> request{std::vector<T>(d), static_cast<float>(i % 5) * 0.25f, filters[i % 3]};
    for (T& x : request.embedding) x = static_cast<T>(unit(rng));
    list.push_back(std::move(request));
  }
  return list;
}

/// The response as text, distance included bit for bit, so answers compare exactly.
template <typename T>
std::string answer(const RouteResponseT<T>& response) {
  std::string text = response.selected_model + "|" + std::to_string(response.cluster_id) + "|";
  text.append(reinterpret_cast<const char*>(&response.cluster_distance), sizeof(T));
  for (const std::string& alternative : response.alternatives) text += "|" + alternative;
  return text;
}

template <typename T>
class ConcurrentRouting : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ConcurrentRouting, ElementTypes);

TYPED_TEST(ConcurrentRouting, ThreadsSharingOneRouterGetTheSingleThreadedAnswers) {
  using T = TypeParam;
  auto built = RouterT<T>::from_profile(shared_profile<T>());
  ASSERT_TRUE(built.has_value());
  const RouterT<T>& router = built.value();
  const std::vector<Request<T>> list = requests<T>();

  std::vector<std::string> expected;
  for (const Request<T>& r : list) {
    expected.push_back(answer(router.route(r.embedding.data(), d, r.cost_bias, r.models)));
  }

  // Each thread walks the requests from its own starting point, several times, so that
  // different requests are in flight at the same moment; all start together.
  constexpr int rounds = 3;
  std::vector<std::vector<std::string>> got(n_threads, std::vector<std::string>(list.size()));
  std::latch start(n_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t n = 0; n < list.size(); ++n) {
          const std::size_t i = (n + static_cast<std::size_t>(t) * 41) % list.size();
          const Request<T>& r = list[i];
          std::string text = answer(router.route(r.embedding.data(), d, r.cost_bias, r.models));
          if (round > 0 && text != got[t][i]) text = "changed between rounds: " + text;
          got[t][i] = std::move(text);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < n_threads; ++t) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(got[t][i], expected[i]) << "thread " << t << ", request " << i;
    }
  }
}

}  // namespace
}  // namespace zelvic
