#include <cstdio>
#include <thread>
#include <vector>

#include "bench/e2e_load/rates.hpp"

namespace burrow::e2e_load {

void run_rate(const RateOptions& options, Tally (*worker)(const RateOptions&, Clock::time_point)) {
  const auto start = Clock::now();
  const auto until = start + options.length;
  std::vector<Tally> tallies(options.workers);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < options.workers; ++i) {
    threads.emplace_back([&, i] { tallies[i] = worker(options, until); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Tally total;
  for (const Tally& t : tallies) {
    total.done += t.done;
    total.failed += t.failed;
  }
  std::printf("per_second %.0f failures %llu\n", double(total.done) / seconds,
              (unsigned long long)total.failed);
}

}  // namespace burrow::e2e_load
