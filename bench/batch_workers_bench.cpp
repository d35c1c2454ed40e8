// BatchWorkers as the wire path uses it: four workers, sixteen lanes, a first step that
// costs about what sealing does per item and a second that costs about what a send does.
// "Burst" hands over 64 batches at once and waits for them, as a download does when the
// stack is held; "Trickle" hands them over with work of its own between, as a single
// stream does, which is where wake-ups cost most. Each run reports items per
// second and the voluntary context switches of the whole process per batch: every one is a
// thread that went to sleep and had to be woken.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "src/tunnel/workers/batch_workers.hpp"

namespace burrow::tunnel {
namespace {

constexpr unsigned kWorkers = 4;
constexpr unsigned kLanes = 16;
constexpr int kItems = 32;

// Work that the compiler cannot drop, about `rounds` multiplications long.
uint64_t spin(uint64_t x, int rounds) {
  for (int i = 0; i < rounds; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
  return x;
}

long switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

constexpr int kBatches = 64;
constexpr int kFirstRounds = 300;
constexpr int kSecondRounds = 150;

// Hands over kBatches batches, with `own_rounds` of work per item between two, and waits.
void run(benchmark::State& state, int own_rounds) {
  BatchWorkers<uint64_t> workers(
      "bench", kWorkers,
      [](std::vector<uint64_t>& items, unsigned) {
        for (uint64_t& x : items) x = spin(x, kFirstRounds);
      },
      [](std::vector<uint64_t>& items, unsigned) {
        for (uint64_t& x : items) benchmark::DoNotOptimize(spin(x, kSecondRounds));
      },
      {kLanes, [](const uint64_t& x) { return unsigned(x % kLanes); }});
  std::vector<uint64_t> batch;
  uint64_t next = 0, own = 0;
  int64_t handed = 0;
  const long switches_before = switches();
  for (auto _ : state) {
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kItems; ++i) batch.push_back(next++);
      workers.post(batch);
      ++handed;
      own = spin(own, kItems * own_rounds);
    }
    workers.drain();
  }
  benchmark::DoNotOptimize(own);
  state.SetItemsProcessed(handed * kItems);
  state.counters["switches_per_batch"] = double(switches() - switches_before) / double(handed);
}

void Burst(benchmark::State& state) {
  run(state, 0);
}
// The batches come about as fast as one worker does their first step.
void Trickle(benchmark::State& state) {
  run(state, kFirstRounds);
}

BENCHMARK(Burst)->UseRealTime();
BENCHMARK(Trickle)->UseRealTime();

}  // namespace
}  // namespace burrow::tunnel

BENCHMARK_MAIN();
