// The device's data path against the raw AEAD underneath it, for 1420-byte packets.
// Both sides do the same buffer work per packet (a Packet made and filled), so the
// difference is what the device adds: routing, counters, padding, timers, replay window.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/allocation_count.hpp"
#include "lib/wireguard/crypto/aead.hpp"
#include "lib/wireguard/device_test_fixture.hpp"

namespace burrow::wg {
namespace {

constexpr size_t kSize = 1420;

// Allocations per iteration, counted over the timed loop only.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state) {}
  ~AllocationCounter() {
    state_.counters["allocs_per_packet"] =
        double(allocation_count() - start_ - excluded_) / double(state_.iterations());
  }
  // Allocations made while the timer was paused do not count.
  void exclude(uint64_t n) { excluded_ += n; }

 private:
  benchmark::State& state_;
  uint64_t start_ = allocation_count();
  uint64_t excluded_ = 0;
};

// Two devices with a session, a the sender.
struct Pair {
  Pair() {
    net.up();
    net.send(net.a, net.b, 0, kSize);
    net.send(net.b, net.a, 0, kSize);
    template_packet = testing::ip_packet(net.a.tunnel, net.b.tunnel, 1, kSize);
  }
  Packet packet() const { return Packet::copy_of(template_packet.bytes()); }
  testing::TwoDevices net;
  Packet template_packet;
};

void BM_RawSeal1420(benchmark::State& state) {
  Secret<32> key;
  crypto::TransportKey k(key, crypto::TransportKey::Direction::seal);
  Pair pair;
  uint64_t counter = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    Packet p = pair.packet();
    p.push_front(kDataHeaderSize);
    k.seal_in_place(p.data() + kDataHeaderSize, kSize, counter++);
    p.push_back(kTagSize);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_DeviceSend1420(benchmark::State& state) {
  Pair pair;
  Device& a = pair.net.a.device;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    a.put_outbound(pair.packet(), pair.net.now);
    auto d = a.take_outbound();
    benchmark::DoNotOptimize(d->bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

constexpr size_t kBatch = 2048;

void BM_RawOpen1420(benchmark::State& state) {
  Secret<32> key;
  crypto::TransportKey sealer(key, crypto::TransportKey::Direction::seal);
  crypto::TransportKey opener(key, crypto::TransportKey::Direction::open);
  Pair pair;
  std::vector<Packet> batch;
  uint64_t counter = 0;
  auto refill = [&] {
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i) {
      Packet p = pair.packet();
      p.push_front(kDataHeaderSize);
      store_le64(p.data() + data::kCounter, counter);
      sealer.seal_in_place(p.data() + kDataHeaderSize, kSize, counter++);
      p.push_back(kTagSize);
      batch.push_back(std::move(p));
    }
  };
  size_t next = kBatch;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      uint64_t before = allocation_count();
      refill();
      next = 0;
      allocations.exclude(allocation_count() - before);
      state.ResumeTiming();
    }
    Packet p = std::move(batch[next++]);
    uint64_t n = load_le64(p.data() + data::kCounter);
    if (!opener.open_in_place(p.data() + kDataHeaderSize, p.size() - kDataHeaderSize, n)) {
      state.SkipWithError("open failed");
    }
    p.pull_front(kDataHeaderSize);
    p.truncate(kSize);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_DeviceReceive1420(benchmark::State& state) {
  Pair pair;
  auto& net = pair.net;
  std::vector<Packet> batch;
  auto refill = [&] {
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i) {
      net.a.device.put_outbound(pair.packet(), net.now);
      batch.push_back(std::move(net.a.device.take_outbound()->bytes));
    }
  };
  size_t next = kBatch;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      uint64_t before = allocation_count();
      refill();
      next = 0;
      allocations.exclude(allocation_count() - before);
      state.ResumeTiming();
    }
    net.b.device.put_inbound(std::move(batch[next++]), net.a.address, net.now);
    auto ip = net.b.device.take_inbound();
    if (!ip) state.SkipWithError("packet not delivered");
    benchmark::DoNotOptimize(ip->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

BENCHMARK(BM_RawSeal1420);
BENCHMARK(BM_DeviceSend1420);
BENCHMARK(BM_RawOpen1420);
BENCHMARK(BM_DeviceReceive1420);

}  // namespace
}  // namespace burrow::wg
