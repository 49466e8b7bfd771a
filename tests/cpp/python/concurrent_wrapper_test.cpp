// The router a Python process holds, shared by several native threads: batch and single
// routing from all of them at once give the single-threaded answers. Run under ThreadSanitizer
// by `make test-tsan`.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "python/router_wrapper.hpp"

namespace zelvic {
namespace {

// The centres are k × d and every query row has d components; rows is the batch size shared by the
// reference run and each thread.
constexpr std::int64_t k = 21;
constexpr std::int64_t d = 13;
constexpr std::uint64_t rows = 64;

// Built from fixed seed 3, so every run gets the same profile. Model m costs 1 + m and 2m, and its
// rate for cluster c is ((7c + 3m) mod 10) / 10. For example, m = 1 and c = 2 give 17 mod 10 = 7,
// a rate of 0.7.
RouterProfile float64_profile() {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  RowMatrix<double> centres(k, d);
  for (std::size_t i = 0; i < centres.size(); ++i) centres.data[i] = normal(rng);
  RouterProfile profile;
  profile.cluster_centers = std::move(centres);
  profile.metadata.n_clusters = static_cast<std::int32_t>(k);
  profile.metadata.dtype = "float64";
  for (int m = 0; m < 6; ++m) {
    ModelFeatures model{"v/" + std::to_string(m), "v", std::to_string(m), {}, 1.0f + m, 2.0f * m};
    for (std::int64_t c = 0; c < k; ++c) {
      model.error_rates.push_back(static_cast<float>((c * 7 + m * 3) % 10) / 10);
    }
    profile.models.push_back(std::move(model));
  }
  return profile;
}

// Flattens the responses into one string so a single comparison covers every field. The distance
// goes in as its raw 8 bytes, so equal strings mean bit-identical distances, not just equal
// printed values.
std::string answers(const std::vector<RouteResponseT<double>>& responses) {
  std::string text;
  for (const auto& r : responses) {
    text += r.selected_model + " " + std::to_string(r.cluster_id) + " ";
    text.append(reinterpret_cast<const char*>(&r.cluster_distance), sizeof(double));
    for (const std::string& alternative : r.alternatives) text += " " + alternative;
    text += "\n";
  }
  return text;
}

TEST(ConcurrentWrapper, BatchAndSingleRoutingFromManyThreadsMatchOneThread) {
  // One wrapper shared by every thread; it is const, so only its const methods are called from
  // them.
  const RouterWrapper router(float64_profile());
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> batch(rows * d);
  for (double& x : batch) x = normal(rng);
  const std::vector<std::string> all;
  // The reference answer is computed on this thread before any worker starts.
  const std::string expected = answers(router.route_batch(batch.data(), rows, d, 0.5f, all));

  constexpr int n_threads = 4;
  // Each thread writes only its own slot, and join completes before the reads, so these vectors
  // need no lock.
  std::vector<std::string> by_batch(n_threads);
  std::vector<std::string> by_row(n_threads);
  // Every thread waits at the latch until all four have arrived, so their routing calls begin
  // together and run concurrently.
  std::latch start(n_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      by_batch[t] = answers(router.route_batch(batch.data(), rows, d, 0.5f, all));
      std::vector<RouteResponseT<double>> singles;
      for (std::uint64_t i = 0; i < rows; ++i) {
        // Row i of the batch starts at offset i × d.
        singles.push_back(router.route(batch.data() + i * d, d, 0.5f, all));
      }
      by_row[t] = answers(singles);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < n_threads; ++t) {
    EXPECT_EQ(by_batch[t], expected) << "thread " << t;
    EXPECT_EQ(by_row[t], expected) << "thread " << t;
  }
}

}  // namespace
}  // namespace zelvic
