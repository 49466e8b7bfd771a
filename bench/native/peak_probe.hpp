/// @brief The CPU's peak single-core FMA throughput, measured by independent FMA chains.
#pragma once

#include <cstdint>  // std::int64_t

namespace zelvic::bench {

/// Runs `rounds` rounds of twelve independent vector FMA chains on float32 lanes and returns
/// a value depending on all of them (so nothing is optimised away). Each round does
/// 12 × lanes FMAs, that is 24 × lanes flops.
float fma_chains_avx512(std::int64_t rounds);  ///< 16 lanes
float fma_chains_avx2(std::int64_t rounds);    ///< 8 lanes

}  // namespace zelvic::bench
