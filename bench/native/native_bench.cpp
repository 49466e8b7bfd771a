// The native side of `make bench`: the nearest-centre search at every instruction set this CPU
// runs, with the pre-filter and with the full pass alone, the plain scalar loop they must leave
// behind, the time to stream the centres from L2 (the floor of any full pass), each stage of
// the pre-filter and how many centres survive it (on routing-like, uniform and real
// embeddings), the scorer, the typed router, profile loading and saving, and a probe of the
// CPU's peak FMA throughput. Every search is checked against the scalar loop, bit for bit,
// before anything is timed; a mismatch fails the run.
//
//   zelvic_native_bench [--zelvic_real_data=FILE ...] [Google Benchmark flags]
//
// Each FILE holds centres and embeddings derived from the shared data (bench/run_bench.py writes
// it; format in bench_data.hpp).
#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>   // std::copy, std::min
#include <cmath>       // std::sqrt
#include <cstdint>     // std::int64_t
#include <cstdio>      // std::fprintf
#include <cstring>     // std::memcmp, std::strncmp
#include <filesystem>  // std::filesystem
#include <memory>      // std::unique_ptr
#include <random>      // std::mt19937_64
#include <stdexcept>   // std::runtime_error
#include <string>      // std::string
#include <utility>     // std::move, std::pair
#include <vector>      // std::vector

#include "bench_data.hpp"
#include "profile/router_profile.hpp"
#include "routing/cluster_backend.hpp"
#include "routing/model_scorer.hpp"
#include "routing/nearest_filter.hpp"
#include "routing/router.hpp"
#include "scalar_floor.hpp"
#if defined(ZELVIC_X86_PROBES)
#include "peak_probe.hpp"
#endif

namespace zelvic::bench {
namespace {

constexpr std::int64_t cluster_counts[] = {16, 64, 256};
constexpr std::int64_t dims[] = {384, 768, 1536};
constexpr int model_counts[] = {10, 100};
/// Embeddings cycled through by the per-call benchmarks.
constexpr std::int64_t probe_rows = 64;
/// Rows of the batch benchmarks, as in the Python side, and of the sweep over shapes.
constexpr std::int64_t batch_rows = 10000;
constexpr std::int64_t sweep_rows = 2000;
/// The configuration the targets are stated for.
constexpr std::int64_t target_k = 64;
constexpr std::int64_t target_d = 768;
/// Shapes where the backend as routing builds it is set against the plain exact search, on
/// Gaussian (the filter's worst case) and clustered embeddings.
constexpr std::pair<std::int64_t, std::int64_t> plain_shapes[] = {
    {32, 384}, {48, 384}, {64, 384}, {64, 768}, {128, 768}, {256, 768}, {256, 1536}};

template <typename T>
constexpr const char* type_name = sizeof(T) == 4 ? "f32" : "f64";

/// The pre-filter forced on or off, as the bool flags of most benchmarks say.
Prefilter forced(bool prefilter) {
  return prefilter ? Prefilter::always : Prefilter::off;
}

/// full: the full pass alone (the plain exact search); filter: the pre-filter forced to
/// decide; auto: the backend as routing builds it, the filter weighing its own costs.
const char* path_name(Prefilter prefilter) {
  switch (prefilter) {
    case Prefilter::off:
      return "full";
    case Prefilter::always:
      return "filter";
    default:
      return "auto";
  }
}

const char* path_name(bool prefilter) {
  return path_name(forced(prefilter));
}

std::string shape(std::int64_t k, std::int64_t d) {
  return "/k:" + std::to_string(k) + "/d:" + std::to_string(d);
}

/// A profile over the data's centres, and models with one error rate per cluster.
template <typename T>
RouterProfile bench_profile(const BenchData<T>& data, int n_models) {
  RouterProfile profile;
  RowMatrix<T> centres(data.k, data.d);
  std::copy(data.centres.begin(), data.centres.end(), centres.data.get());
  profile.cluster_centers = std::move(centres);
  profile.metadata.n_clusters = static_cast<std::int32_t>(data.k);
  profile.metadata.embedding_model = "bench-encoder";
  profile.metadata.dtype = sizeof(T) == 4 ? "float32" : "float64";
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < n_models; ++i) {
    ModelFeatures model;
    model.provider = "provider" + std::to_string(i % 5);
    model.model_name = "model-" + std::to_string(i);
    model.model_id = model.provider + "/" + model.model_name;
    for (std::int64_t j = 0; j < data.k; ++j) model.error_rates.push_back(0.05f + 0.5f * unit(rng));
    model.cost_per_1m_input_tokens = 0.1f + 10 * unit(rng);
    model.cost_per_1m_output_tokens = 0.4f + 40 * unit(rng);
    profile.models.push_back(std::move(model));
  }
  return profile;
}

template <typename T>
RouterT<T> bench_router(const BenchData<T>& data, int n_models) {
  auto result = RouterT<T>::from_profile(bench_profile(data, n_models));
  if (!result.has_value()) throw std::runtime_error(result.error());
  return std::move(result.value());
}

template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
std::unique_ptr<CpuClusterBackendT<T>> loaded_backend(const BenchData<T>& data, SimdLevel level,
                                                      Prefilter prefilter) {
  auto backend = std::make_unique<CpuClusterBackendT<T>>(level, prefilter);
  backend->load_centroids(data.centres.data(), static_cast<int>(data.k), static_cast<int>(data.d));
  return backend;
}

// ==== Checks before timing

/// Every search, at every level, with and without the pre-filter, alone and batched, against
/// the scalar loop. Prints the first difference and returns false.
template <typename T>
bool searches_agree(const BenchData<T>& data) {
  const std::int64_t n = std::min(data.n, probe_rows);
  std::vector<std::pair<int, T>> batch(n);
  for (SimdLevel level : runnable_simd_levels()) {
    for (Prefilter prefilter : {Prefilter::off, Prefilter::always, Prefilter::automatic}) {
      const auto backend = loaded_backend(data, level, prefilter);
      backend->assign_batch(data.rows.data(), n, static_cast<int>(data.d), batch.data());
      for (std::int64_t i = 0; i < n; ++i) {
        const T* x = data.row(i);
        const auto [index, squared] = scalar_nearest(data.centres.data(), data.k, data.d, x);
        const auto single = backend->assign(x, static_cast<int>(data.d));
        const T distance = std::sqrt(squared);
        if (single.first != index || !same_bits(single.second, distance) ||
            batch[i].first != index || !same_bits(batch[i].second, distance)) {
          std::fprintf(stderr, "MISMATCH assign %s %s %s %s k=%ld d=%ld row %ld\n", type_name<T>,
                       simd_level_name(level), path_name(prefilter), data.name.c_str(),
                       long(data.k), long(data.d), long(i));
          return false;
        }
      }
    }
  }
  return true;
}

template <typename T>
bool router_batch_agrees() {
  const BenchData<T> data = clustered_data<T>(target_k, target_d, probe_rows, 3);
  const RouterT<T> router = bench_router(data, 100);
  std::vector<RouteResponseT<T>> batch;
  router.route_batch(data.rows.data(), probe_rows, target_d, 0.5f, {}, batch);
  for (std::int64_t i = 0; i < probe_rows; ++i) {
    const auto single = router.route(data.row(i), target_d, 0.5f, {});
    if (single.selected_model != batch[i].selected_model ||
        single.alternatives != batch[i].alternatives || single.cluster_id != batch[i].cluster_id ||
        !same_bits(single.cluster_distance, batch[i].cluster_distance)) {
      std::fprintf(stderr, "MISMATCH route_batch %s row %ld\n", type_name<T>, long(i));
      return false;
    }
  }
  return true;
}

template <typename T>
bool everything_agrees(const std::vector<BenchData<T>>& real) {
  for (std::int64_t k : cluster_counts) {
    for (std::int64_t d : dims) {
      if (!searches_agree(clustered_data<T>(k, d, probe_rows, 1))) return false;
    }
  }
  if (!searches_agree(uniform_data<T>(target_k, target_d, probe_rows, 2))) return false;
  for (const auto& [k, d] : plain_shapes) {
    if (!searches_agree(gaussian_data<T>(k, d, probe_rows, 5))) return false;
  }
  for (const BenchData<T>& data : real) {
    if (!searches_agree(data)) return false;
  }
  return router_batch_agrees<T>();
}

// ==== Benchmarks

/// 3 flops (subtract, multiply, add) per centre element.
benchmark::Counter flops_counter(double k, double d, double rows = 1) {
  return benchmark::Counter(3.0 * k * d * rows, benchmark::Counter::kIsIterationInvariantRate);
}

/// How many centres the pre-filter leaves per embedding after the byte bounds and after the
/// double bounds, and the share of embeddings it decides alone, over `n` embeddings.
template <typename T>
void survivor_counters(benchmark::State& state, const NearestFilterT<T>& filter,
                       const BenchData<T>& data) {
  const std::int64_t n = std::min<std::int64_t>(data.n, 2000);
  double screened = 0;
  double refined = 0;
  double decided = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    FilterTrace trace;
    std::int64_t index = 0;
    T squared = 0;
    filter.nearest(data.row(i), &index, &squared, &trace);
    screened += static_cast<double>(trace.screened);
    refined += static_cast<double>(trace.refined);
    decided += trace.decided ? 1 : 0;
  }
  state.counters["after_bytes"] = screened / static_cast<double>(n);
  state.counters["after_doubles"] = refined / static_cast<double>(n);
  state.counters["decided"] = decided / static_cast<double>(n);
}

template <typename T>
void bm_assign(benchmark::State& state, const BenchData<T>& data, SimdLevel level,
               Prefilter prefilter) {
  const auto backend = loaded_backend(data, level, prefilter);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto result = backend->assign(data.row(i++), static_cast<int>(data.d));
    benchmark::DoNotOptimize(result);
  }
  state.counters["flops"] = flops_counter(double(data.k), double(data.d));
  if (prefilter == Prefilter::always) survivor_counters(state, *backend->prefilter(), data);
}

template <typename T>
void bm_scalar_floor(benchmark::State& state, const BenchData<T>& data) {
  std::int64_t i = 0;
  for (auto _ : state) {
    auto result = scalar_nearest(data.centres.data(), data.k, data.d, data.row(i++));
    benchmark::DoNotOptimize(result);
  }
  state.counters["flops"] = flops_counter(double(data.k), double(data.d));
}

template <typename T>
void bm_assign_batch(benchmark::State& state, const BenchData<T>& data, SimdLevel level,
                     Prefilter prefilter) {
  const auto backend = loaded_backend(data, level, prefilter);
  std::vector<std::pair<int, T>> results(data.n);
  for (auto _ : state) {
    backend->assign_batch(data.rows.data(), data.n, static_cast<int>(data.d), results.data());
    benchmark::DoNotOptimize(results.data());
  }
  state.counters["flops"] = flops_counter(double(data.k), double(data.d), double(data.n));
}

/// One stage of the pre-filter on its own, per embedding (per centre for the sums).
template <typename T>
void bm_filter_stage(benchmark::State& state, const BenchData<T>& data, const std::string& stage) {
  NearestFilterT<T> filter(supported_simd_level());
  filter.load(data.centres.data(), data.k, data.d);
  const CompactCentresT<T>& centres = filter.centres();
  const kernels::FilterKernels<T>& kernels = filter.kernels();
  alignas(64) std::int8_t codes[max_filtered_dim];
  alignas(64) std::int32_t raw[4096];
  alignas(64) double low[4096];
  alignas(64) double high[4096];
  std::int32_t near[4096];
  kernels::QueryCodeStats stats;
  kernels.quantise(data.row(0), data.d, centres.quads, codes, &stats);
  kernels.code_dots(centres.codes.get(), centres.quads, centres.blocks, codes, raw);
  const kernels::ScreenQuery query{stats.scale * stats.scale * double(stats.code_sq), stats.scale,
                                   static_cast<std::int32_t>(128 * stats.code_sum), 0.01};
  std::vector<const T*> pair_centres(16);
  std::vector<const T*> pair_rows(16);
  for (std::int64_t i = 0; i < 16; ++i) {
    pair_centres[i] = data.centres.data() + (i % data.k) * data.d;
    pair_rows[i] = data.row(i);
  }
  std::vector<T> sums(16);
  std::int64_t i = 0;
  for (auto _ : state) {
    const T* x = data.row(i);
    const T* centre = data.centres.data() + (i % data.k) * data.d;
    ++i;
    if (stage == "quantise") {
      kernels.quantise(x, data.d, centres.quads, codes, &stats);
    } else if (stage == "byte_dots") {
      kernels.code_dots(centres.codes.get(), centres.quads, centres.blocks, codes, raw);
    } else if (stage == "bounds") {
      const std::int64_t best = kernels.approx_clusters(raw, data.k, centres.code_norm.get(),
                                                        centres.scale.get(), query, low, high);
      benchmark::DoNotOptimize(best);
      benchmark::DoNotOptimize(kernels.select_clusters(low, centres.residual.get(), data.k,
                                                       query.radius, std::sqrt(high[best]), near));
    } else if (stage == "refine") {
      benchmark::DoNotOptimize(kernels.refine(centre, x, data.d));
    } else if (stage == "exact_sum") {
      benchmark::DoNotOptimize(kernels.exact_sum(centre, x, data.d));
    } else if (stage == "exact_sums_16") {
      kernels.exact_sums(pair_centres.data(), pair_rows.data(), 16, data.d, sums.data());
    } else {  // the plain loop over one centre, which exact_sum and exact_sums replace
      T sum = 0;
      for (std::int64_t c = 0; c < data.d; ++c) {
        const T diff = centre[c] - x[c];
        sum += diff * diff;
      }
      benchmark::DoNotOptimize(sum);
    }
    benchmark::ClobberMemory();
  }
}

void bm_score_models(benchmark::State& state, int n_models) {
  const RouterProfile profile = bench_profile(clustered_data<float>(64, 8, 1, 4), n_models);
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
void bm_route(benchmark::State& state, const BenchData<T>& data, int n_models) {
  const RouterT<T> router = bench_router(data, n_models);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto response = router.route(data.row(i++), data.d, 0.5f, {});
    benchmark::DoNotOptimize(response.cluster_id);
  }
}

template <typename T>
void bm_route_batch(benchmark::State& state, const BenchData<T>& data, int n_models) {
  const RouterT<T> router = bench_router(data, n_models);
  for (auto _ : state) {
    std::vector<RouteResponseT<T>> responses;
    responses.reserve(data.n);
    router.route_batch(data.rows.data(), data.n, data.d, 0.5f, {}, responses);
    benchmark::DoNotOptimize(responses.data());
  }
}

/// Loading and saving the large profile (k = 256, d = 1536, 100 models) through files.
struct ProfileFiles {
  std::filesystem::path dir;
  RouterProfile profile;

  ProfileFiles() : profile(bench_profile(uniform_data<float>(256, 1536, 1, 11), 100)) {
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
  const bool wide = level >= SimdLevel::avx512;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wide ? fma_chains_avx512(rounds) : fma_chains_avx2(rounds));
  }
  // Each round: 12 FMAs of 16 or 8 lanes, two flops each.
  const double flops = 24.0 * (wide ? 16 : 8) * rounds;
  state.counters["flops"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

/// Reading k × d values of T once, from L2: the centres of the target configuration do not
/// fit L1, so every full pass streams them from L2 at best.
void bm_l2_stream(benchmark::State& state, std::int64_t bytes) {
  const std::int64_t size = (bytes + 511) / 512 * 512;
  std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[size / 8 + 8]);
  auto* aligned = reinterpret_cast<std::uint64_t*>(
      (reinterpret_cast<std::uintptr_t>(block.get()) + 63) / 64 * 64);
  for (std::int64_t i = 0; i < size / 8; ++i) aligned[i] = static_cast<std::uint64_t>(i);
  for (auto _ : state) benchmark::DoNotOptimize(stream_avx512(aligned, size));
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate);
}
#endif

template <typename Fn>
void add(const std::string& name, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), fn);
}

template <typename T>
void register_searches(const std::vector<BenchData<T>>& real) {
  const std::string t = type_name<T>;
  // Data shared by the benchmarks, built once; the registered lambdas hold references.
  static std::vector<std::unique_ptr<BenchData<T>>> kept;
  auto keep = [](BenchData<T> data) -> const BenchData<T>& {
    kept.push_back(std::make_unique<BenchData<T>>(std::move(data)));
    return *kept.back();
  };
  for (std::int64_t k : cluster_counts) {
    for (std::int64_t d : dims) {
      const BenchData<T>& data = keep(clustered_data<T>(k, d, probe_rows, 1));
      for (SimdLevel level : runnable_simd_levels()) {
        for (bool prefilter : {false, true}) {
          add("assign/" + t + "/" + simd_level_name(level) + "/" + path_name(prefilter) +
                  shape(k, d),
              [&data, level, prefilter](benchmark::State& s) {
                bm_assign<T>(s, data, level, forced(prefilter));
              });
        }
      }
      add("scalar_floor/" + t + shape(k, d),
          [&data](benchmark::State& s) { bm_scalar_floor<T>(s, data); });
    }
  }
  // Survivors and time on other data: uniform and Gaussian values and the shared data's
  // embeddings.
  std::vector<const BenchData<T>*> others = {&keep(uniform_data<T>(target_k, target_d, 2000, 2))};
  for (const auto& [k, d] : plain_shapes) others.push_back(&keep(gaussian_data<T>(k, d, 2000, 5)));
  for (const BenchData<T>& data : real) others.push_back(&keep(data));
  for (const BenchData<T>* data : others) {
    for (bool prefilter : {false, true}) {
      add("assign_data/" + t + "/" + path_name(prefilter) + "/" + data->name +
              shape(data->k, data->d),
          [data, prefilter](benchmark::State& s) {
            bm_assign<T>(s, *data, supported_simd_level(), forced(prefilter));
          });
    }
  }
  const BenchData<T>& target = keep(clustered_data<T>(target_k, target_d, 2000, 1));
  for (const char* stage :
       {"quantise", "byte_dots", "bounds", "refine", "exact_sum", "exact_sums_16", "plain_loop"}) {
    add(std::string("filter_stage/") + t + "/" + stage + shape(target_k, target_d),
        [&target, stage](benchmark::State& s) { bm_filter_stage<T>(s, target, stage); });
  }
  const BenchData<T>& rows = keep(clustered_data<T>(target_k, target_d, batch_rows, 1));
  for (SimdLevel level : runnable_simd_levels()) {
    for (bool prefilter : {false, true}) {
      add("assign_batch/" + t + "/" + simd_level_name(level) + "/" + path_name(prefilter) +
              shape(target_k, target_d) + "/rows:" + std::to_string(batch_rows),
          [&rows, level, prefilter](benchmark::State& s) {
            bm_assign_batch<T>(s, rows, level, forced(prefilter));
          });
    }
  }
  // Every shape at the widest instruction set, on fewer rows: where the filter starts to pay.
  for (std::int64_t k : cluster_counts) {
    for (std::int64_t d : dims) {
      if (k == target_k && d == target_d) continue;
      const BenchData<T>& some = keep(clustered_data<T>(k, d, sweep_rows, 1));
      for (bool prefilter : {false, true}) {
        add("assign_batch/" + t + "/" + simd_level_name(supported_simd_level()) + "/" +
                path_name(prefilter) + shape(k, d) + "/rows:" + std::to_string(sweep_rows),
            [&some, prefilter](benchmark::State& s) {
              bm_assign_batch<T>(s, some, supported_simd_level(), forced(prefilter));
            });
      }
    }
  }
  // The backend as routing builds it against the plain exact search, one embedding at a
  // time and in batches: on Gaussian embeddings, where the filter cannot prune, it must not
  // cost more than the full pass; on clustered and real ones it should save.
  std::vector<const BenchData<T>*> versus;
  for (const auto& [k, d] : plain_shapes) {
    versus.push_back(&keep(gaussian_data<T>(k, d, sweep_rows, 5)));
    versus.push_back(&keep(clustered_data<T>(k, d, sweep_rows, 5)));
  }
  for (const BenchData<T>& data : real) versus.push_back(&keep(data));
  for (const BenchData<T>* data : versus) {
    for (Prefilter path : {Prefilter::off, Prefilter::automatic}) {
      const std::string suffix = std::string("/") + path_name(path) + shape(data->k, data->d);
      add("versus_plain/" + t + "/" + data->name + suffix, [data, path](benchmark::State& s) {
        bm_assign<T>(s, *data, supported_simd_level(), path);
      });
      add("versus_plain_batch/" + t + "/" + data->name + suffix +
              "/rows:" + std::to_string(data->n),
          [data, path](benchmark::State& s) {
            bm_assign_batch<T>(s, *data, supported_simd_level(), path);
          });
    }
  }
  // Routing at the call floor (one centre of dimension 8) and on each real profile, with the
  // same 10 models: what the search adds to a route.
  const BenchData<T>& floor = keep(clustered_data<T>(1, 8, probe_rows, 6));
  add("route_floor/" + t + shape(1, 8) + "/models:10",
      [&floor](benchmark::State& s) { bm_route<T>(s, floor, 10); });
  for (const BenchData<T>& data : real) {
    const BenchData<T>* kept_real = &keep(data);
    add("route_real/" + t + shape(data.k, data.d) + "/models:10",
        [kept_real](benchmark::State& s) { bm_route<T>(s, *kept_real, 10); });
  }
  // Per-call routing cycles through as few embeddings as the Python side's per-call timing
  // (they stay in cache there too), so the two compare.
  const BenchData<T>& probes = keep(clustered_data<T>(target_k, target_d, probe_rows, 1));
  for (int n_models : model_counts) {
    const std::string suffix = shape(target_k, target_d) + "/models:" + std::to_string(n_models);
    add("route/" + t + suffix,
        [&probes, n_models](benchmark::State& s) { bm_route<T>(s, probes, n_models); });
    add("route_batch/" + t + suffix + "/rows:" + std::to_string(batch_rows),
        [&rows, n_models](benchmark::State& s) { bm_route_batch<T>(s, rows, n_models); });
  }
}

/// Takes every --zelvic_real_data=FILE out of the arguments, before Google Benchmark sees them.
std::vector<std::string> take_real_data_flags(int* argc, char** argv) {
  const char* flag = "--zelvic_real_data=";
  std::vector<std::string> paths;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
      paths.emplace_back(argv[i] + std::strlen(flag));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return paths;
}

}  // namespace
}  // namespace zelvic::bench

int main(int argc, char** argv) {
  using namespace zelvic::bench;
  const std::vector<std::string> real_paths = take_real_data_flags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<BenchData<float>> real32;
  std::vector<BenchData<double>> real64;
  for (const std::string& path : real_paths) {
    auto as_float = read_data<float>(path);
    auto as_double = read_data<double>(path);
    if (!as_float || !as_double) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    real32.push_back(std::move(*as_float));
    real64.push_back(std::move(*as_double));
  }
  if (!everything_agrees(real32) || !everything_agrees(real64)) {
    std::fprintf(stderr, "search results differ from the scalar loop; nothing timed\n");
    return 1;
  }
  std::fprintf(stderr, "checked: every search equals the scalar loop bit for bit\n");

#if defined(ZELVIC_X86_PROBES)
  for (zelvic::SimdLevel level : zelvic::runnable_simd_levels()) {
    if (level == zelvic::SimdLevel::baseline || level == zelvic::SimdLevel::avx512_vnni) continue;
    add(std::string("peak_fma/") + simd_level_name(level),
        [level](benchmark::State& s) { bm_peak_fma(s, level); });
  }
  if (zelvic::supported_simd_level() >= zelvic::SimdLevel::avx512) {
    for (int bytes : {4, 8}) {
      const std::int64_t size = target_k * target_d * bytes;
      add(std::string("l2_stream/") + (bytes == 4 ? "f32" : "f64") + shape(target_k, target_d),
          [size](benchmark::State& s) { bm_l2_stream(s, size); });
    }
  }
#endif
  register_searches<float>(real32);
  register_searches<double>(real64);
  for (int n_models : model_counts) {
    add("score_models/models:" + std::to_string(n_models),
        [n_models](benchmark::State& s) { bm_score_models(s, n_models); });
  }
  const ProfileFiles files;
  for (const char* what : {"json_load", "msgpack_load", "json_save", "msgpack_save"}) {
    add(std::string("profile/") + what + "/k:256/d:1536/models:100",
        [&files, what](benchmark::State& s) { bm_profile_io(s, files, what); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
