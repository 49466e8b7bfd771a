// The native side of `make bench`: the nearest-centre kernels at every instruction set this CPU
// runs, the plain scalar loop they must leave behind, the scorer, the typed router, profile
// loading and saving, and a probe of the CPU's peak FMA throughput. Every kernel is checked
// against the scalar loop, bit for bit, before anything is timed; a mismatch fails the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <cmath>       // std::sqrt
#include <cstdint>     // std::int64_t
#include <cstdio>      // std::fprintf
#include <cstring>     // std::memcmp
#include <filesystem>  // std::filesystem
#include <random>      // std::mt19937_64
#include <string>      // std::string
#include <utility>     // std::move
#include <vector>      // std::vector

#include "profile/router_profile.hpp"
#include "routing/cluster_backend.hpp"
#include "routing/model_scorer.hpp"
#include "routing/router.hpp"
#include "scalar_floor.hpp"
#if defined(ZELVIC_X86_PROBES)
#include "peak_probe.hpp"
#endif

namespace zelvic::bench {
namespace {

constexpr int cluster_counts[] = {16, 64, 256};
constexpr int dims[] = {384, 768, 1536};
constexpr int model_counts[] = {10, 100};
/// Embeddings cycled through by the per-call benchmarks.
constexpr int probe_rows = 64;
/// Rows of the batch benchmarks, as in the Python side.
constexpr int batch_rows = 10000;

template <typename T>
constexpr const char* type_name = sizeof(T) == 4 ? "f32" : "f64";

const char* level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::avx512:
      return "avx512";
    case SimdLevel::avx2:
      return "avx2";
    default:
      return "baseline";
  }
}

std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : {SimdLevel::baseline, SimdLevel::avx2, SimdLevel::avx512}) {
    if (level <= supported_simd_level()) levels.push_back(level);
  }
  return levels;
}

template <typename T>
std::vector<T> uniform_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<T> value(-1, 1);
  std::vector<T> out(n);
  for (T& v : out) v = value(rng);
  return out;
}

/// k × d row-major centres and models with one error rate per cluster.
template <typename T>
RouterProfile synthetic_profile(int k, int d, int n_models) {
  RouterProfile profile;
  RowMatrix<T> centres(k, d);
  const std::vector<T> values = uniform_values<T>(std::size_t(k) * d, 11);
  std::copy(values.begin(), values.end(), centres.data.get());
  profile.cluster_centers = std::move(centres);
  profile.metadata.n_clusters = k;
  profile.metadata.embedding_model = "bench-encoder";
  profile.metadata.dtype = sizeof(T) == 4 ? "float32" : "float64";
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < n_models; ++i) {
    ModelFeatures model;
    model.provider = "provider" + std::to_string(i % 5);
    model.model_name = "model-" + std::to_string(i);
    model.model_id = model.provider + "/" + model.model_name;
    for (int j = 0; j < k; ++j) model.error_rates.push_back(0.05f + 0.5f * unit(rng));
    model.cost_per_1m_input_tokens = 0.1f + 10 * unit(rng);
    model.cost_per_1m_output_tokens = 0.4f + 40 * unit(rng);
    profile.models.push_back(std::move(model));
  }
  return profile;
}

template <typename T>
RouterT<T> synthetic_router(int k, int d, int n_models) {
  auto result = RouterT<T>::from_profile(synthetic_profile<T>(k, d, n_models));
  if (!result.has_value()) throw std::runtime_error(result.error());
  return std::move(result.value());
}

template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ==== Checks before timing

/// Every kernel at every level, single and batched, against the scalar loop; the router's
/// batch against its single route. Prints the first difference and returns false.
template <typename T>
bool kernels_agree() {
  for (int k : cluster_counts) {
    for (int d : dims) {
      const std::vector<T> centres = uniform_values<T>(std::size_t(k) * d, 1);
      const std::vector<T> rows = uniform_values<T>(std::size_t(probe_rows) * d, 2);
      std::vector<std::pair<int, T>> batch(probe_rows);
      for (SimdLevel level : runnable_levels()) {
        CpuClusterBackendT<T> backend(level);
        backend.load_centroids(centres.data(), k, d);
        backend.assign_batch(rows.data(), probe_rows, d, batch.data());
        for (int i = 0; i < probe_rows; ++i) {
          const T* x = rows.data() + std::size_t(i) * d;
          const auto [index, squared] = scalar_nearest(centres.data(), k, d, x);
          const auto single = backend.assign(x, d);
          const T distance = std::sqrt(squared);
          if (single.first != index || !same_bits(single.second, distance) ||
              batch[i].first != index || !same_bits(batch[i].second, distance)) {
            std::fprintf(stderr, "MISMATCH assign %s %s k=%d d=%d row %d\n", type_name<T>,
                         level_name(level), k, d, i);
            return false;
          }
        }
      }
    }
  }
  const RouterT<T> router = synthetic_router<T>(64, 768, 100);
  const std::vector<T> rows = uniform_values<T>(std::size_t(probe_rows) * 768, 3);
  std::vector<RouteResponseT<T>> batch;
  router.route_batch(rows.data(), probe_rows, 768, 0.5f, {}, batch);
  for (int i = 0; i < probe_rows; ++i) {
    const auto single = router.route(rows.data() + std::size_t(i) * 768, 768, 0.5f, {});
    if (single.selected_model != batch[i].selected_model ||
        single.alternatives != batch[i].alternatives || single.cluster_id != batch[i].cluster_id ||
        !same_bits(single.cluster_distance, batch[i].cluster_distance)) {
      std::fprintf(stderr, "MISMATCH route_batch %s row %d\n", type_name<T>, i);
      return false;
    }
  }
  return true;
}

// ==== Benchmarks

/// 3 flops (subtract, multiply, add) per centre element.
benchmark::Counter flops_counter(double k, double d, double rows = 1) {
  return benchmark::Counter(3.0 * k * d * rows, benchmark::Counter::kIsIterationInvariantRate);
}

template <typename T>
void bm_assign(benchmark::State& state, SimdLevel level, int k, int d) {
  const std::vector<T> centres = uniform_values<T>(std::size_t(k) * d, 1);
  const std::vector<T> rows = uniform_values<T>(std::size_t(probe_rows) * d, 2);
  CpuClusterBackendT<T> backend(level);
  backend.load_centroids(centres.data(), k, d);
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = backend.assign(rows.data() + (i++ % probe_rows) * d, d);
    benchmark::DoNotOptimize(result);
  }
  state.counters["flops"] = flops_counter(k, d);
}

template <typename T>
void bm_scalar_floor(benchmark::State& state, int k, int d) {
  const std::vector<T> centres = uniform_values<T>(std::size_t(k) * d, 1);
  const std::vector<T> rows = uniform_values<T>(std::size_t(probe_rows) * d, 2);
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = scalar_nearest(centres.data(), k, d, rows.data() + (i++ % probe_rows) * d);
    benchmark::DoNotOptimize(result);
  }
  state.counters["flops"] = flops_counter(k, d);
}

template <typename T>
void bm_assign_batch(benchmark::State& state, SimdLevel level, int k, int d) {
  const std::vector<T> centres = uniform_values<T>(std::size_t(k) * d, 1);
  const std::vector<T> rows = uniform_values<T>(std::size_t(batch_rows) * d, 2);
  CpuClusterBackendT<T> backend(level);
  backend.load_centroids(centres.data(), k, d);
  std::vector<std::pair<int, T>> results(batch_rows);
  for (auto _ : state) {
    backend.assign_batch(rows.data(), batch_rows, d, results.data());
    benchmark::DoNotOptimize(results.data());
  }
  state.counters["flops"] = flops_counter(k, d, batch_rows);
}

void bm_score_models(benchmark::State& state, int n_models) {
  const RouterProfile profile = synthetic_profile<float>(64, 8, n_models);
  ModelScorer scorer;
  scorer.load_models(profile.models);
  int cluster = 0;
  for (auto _ : state) {
    auto scores = scorer.score_models(cluster, 0.5f, {});
    benchmark::DoNotOptimize(scores.data());
    cluster = (cluster + 1) % 64;
  }
}

template <typename T>
void bm_route(benchmark::State& state, int k, int d, int n_models) {
  const RouterT<T> router = synthetic_router<T>(k, d, n_models);
  const std::vector<T> rows = uniform_values<T>(std::size_t(probe_rows) * d, 2);
  std::size_t i = 0;
  for (auto _ : state) {
    auto response = router.route(rows.data() + (i++ % probe_rows) * d, d, 0.5f, {});
    benchmark::DoNotOptimize(response.cluster_id);
  }
}

template <typename T>
void bm_route_batch(benchmark::State& state, int k, int d, int n_models) {
  const RouterT<T> router = synthetic_router<T>(k, d, n_models);
  const std::vector<T> rows = uniform_values<T>(std::size_t(batch_rows) * d, 2);
  for (auto _ : state) {
    std::vector<RouteResponseT<T>> responses;
    responses.reserve(batch_rows);
    router.route_batch(rows.data(), batch_rows, d, 0.5f, {}, responses);
    benchmark::DoNotOptimize(responses.data());
  }
}

/// Loading and saving the large profile (k = 256, d = 1536, 100 models) through files.
struct ProfileFiles {
  std::filesystem::path dir;
  RouterProfile profile;

  ProfileFiles() : profile(synthetic_profile<float>(256, 1536, 100)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvic-bench-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    profile.to_json(path("profile.json"));
    profile.to_binary(path("profile.msgpack"));
  }
  ~ProfileFiles() { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

void bm_profile_io(benchmark::State& state, const ProfileFiles& files, const std::string& what) {
  const std::string json = files.path("profile.json");
  const std::string msgpack = files.path("profile.msgpack");
  const std::string out = files.path("out");
  for (auto _ : state) {
    if (what == "json_load") {
      benchmark::DoNotOptimize(RouterProfile::from_json(json).models.data());
    } else if (what == "msgpack_load") {
      benchmark::DoNotOptimize(RouterProfile::from_binary(msgpack).models.data());
    } else if (what == "json_save") {
      files.profile.to_json(out);
    } else {
      files.profile.to_binary(out);
    }
  }
}

#if defined(ZELVIC_X86_PROBES)
void bm_peak_fma(benchmark::State& state, SimdLevel level) {
  constexpr std::int64_t rounds = 1 << 20;
  const bool wide = level == SimdLevel::avx512;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wide ? fma_chains_avx512(rounds) : fma_chains_avx2(rounds));
  }
  // Each round: 12 FMAs of 16 or 8 lanes, two flops each.
  const double flops = 24.0 * (wide ? 16 : 8) * rounds;
  state.counters["flops"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
#endif

template <typename T>
void register_kernels() {
  for (int k : cluster_counts) {
    for (int d : dims) {
      const std::string shape = "/k:" + std::to_string(k) + "/d:" + std::to_string(d);
      for (SimdLevel level : runnable_levels()) {
        benchmark::RegisterBenchmark(
            (std::string("assign/") + type_name<T> + "/" + level_name(level) + shape).c_str(),
            [=](benchmark::State& s) { bm_assign<T>(s, level, k, d); });
      }
      benchmark::RegisterBenchmark((std::string("scalar_floor/") + type_name<T> + shape).c_str(),
                                   [=](benchmark::State& s) { bm_scalar_floor<T>(s, k, d); });
    }
  }
  for (SimdLevel level : runnable_levels()) {
    benchmark::RegisterBenchmark(
        (std::string("assign_batch/") + type_name<T> + "/" + level_name(level) +
         "/k:64/d:768/rows:" + std::to_string(batch_rows))
            .c_str(),
        [=](benchmark::State& s) { bm_assign_batch<T>(s, level, 64, 768); });
  }
  for (int n_models : model_counts) {
    const std::string suffix = "/k:64/d:768/models:" + std::to_string(n_models);
    benchmark::RegisterBenchmark((std::string("route/") + type_name<T> + suffix).c_str(),
                                 [=](benchmark::State& s) { bm_route<T>(s, 64, 768, n_models); });
    benchmark::RegisterBenchmark(
        (std::string("route_batch/") + type_name<T> + suffix + "/rows:" +
         std::to_string(batch_rows))
            .c_str(),
        [=](benchmark::State& s) { bm_route_batch<T>(s, 64, 768, n_models); });
  }
}

}  // namespace
}  // namespace zelvic::bench

int main(int argc, char** argv) {
  using namespace zelvic::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!kernels_agree<float>() || !kernels_agree<double>()) {
    std::fprintf(stderr, "kernel results differ from the scalar loop; nothing timed\n");
    return 1;
  }
  std::fprintf(stderr, "checked: every kernel equals the scalar loop bit for bit\n");

#if defined(ZELVIC_X86_PROBES)
  for (zelvic::SimdLevel level : runnable_levels()) {
    if (level == zelvic::SimdLevel::baseline) continue;
    benchmark::RegisterBenchmark((std::string("peak_fma/") + level_name(level)).c_str(),
                                 [=](benchmark::State& s) { bm_peak_fma(s, level); });
  }
#endif
  register_kernels<float>();
  register_kernels<double>();
  for (int n_models : model_counts) {
    benchmark::RegisterBenchmark(("score_models/models:" + std::to_string(n_models)).c_str(),
                                 [=](benchmark::State& s) { bm_score_models(s, n_models); });
  }
  const ProfileFiles files;
  for (const char* what : {"json_load", "msgpack_load", "json_save", "msgpack_save"}) {
    benchmark::RegisterBenchmark(
        (std::string("profile/") + what + "/k:256/d:1536/models:100").c_str(),
        [&files, what](benchmark::State& s) { bm_profile_io(s, files, what); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
