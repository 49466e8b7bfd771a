/// @brief The CPU's peak single-core FMA throughput and read bandwidth, measured directly.
#pragma once

#include <cstdint>  // std::int64_t

namespace zelvic::bench {

/// Runs `rounds` rounds of twelve independent vector FMA chains on float32 lanes and returns
/// a value depending on all of them (so nothing is optimised away). Each round does
/// 12 × lanes FMAs, that is 24 × lanes flops.
float fma_chains_avx512(std::int64_t rounds);  ///< 16 lanes
float fma_chains_avx2(std::int64_t rounds);    ///< 8 lanes

/// Reads `bytes` (a multiple of 512) at `data`, 64-byte aligned, with 64-byte loads into eight
/// independent accumulators, and returns a value depending on all of them: the time it takes
/// is the floor for any pass that reads that much from where the data lies.
std::uint64_t stream_avx512(const void* data, std::int64_t bytes);

}  // namespace zelvic::bench
