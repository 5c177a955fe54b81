// Tracked allocation and release against plain malloc/free, for block sizes
// from 64 B to 4 KiB, on 1 and 8 threads. Each iteration allocates a batch
// of blocks and releases them in allocation order.
//
// The heap keeps what is freed (no trimming, no separate mappings): else
// whether a batch of 4 KiB blocks finds its pages still mapped depends on
// what the process allocated before, and page faults (up to 10 times the
// allocator's own cost) come and go between runs, on both sides.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstdlib>

#include "kitbag/sys_mem.h"

namespace {

constexpr int kBatch = 64;

[[maybe_unused]] const bool heap_kept = [] {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  return true;
}();

void BM_TrackedAllocRelease(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::array<void*, kBatch> blocks{};
  for (auto _ : state) {
    for (auto& b : blocks) b = sys_memcalloc(size, nullptr, __FILE__, __LINE__);
    benchmark::DoNotOptimize(blocks.data());
    for (auto* b : blocks) sys_memrelease(b, nullptr, __FILE__, __LINE__);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PlainCallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::array<void*, kBatch> blocks{};
  for (auto _ : state) {
    for (auto& b : blocks) b = std::calloc(1, size);
    benchmark::DoNotOptimize(blocks.data());
    for (auto* b : blocks) std::free(b);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_TrackedAllocRelease)->RangeMultiplier(4)->Range(64, 4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainCallocFree)->RangeMultiplier(4)->Range(64, 4096)->Threads(1)->Threads(8)->UseRealTime();
