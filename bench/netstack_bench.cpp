// Packets per second through the stack's IPv4 + UDP paths, and checksum throughput, on one
// core. Run: cmake --preset bench && cmake --build --preset bench &&
// build/bench/bench/netstack_bench

#include <benchmark/benchmark.h>

#include "lib/netstack/stack.hpp"
#include "lib/netstack/testing/packets.hpp"
#include "lib/netstack/wire/checksum.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;

void BM_Checksum(benchmark::State& state) {
  const Buffer data = testing::pattern(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(internet_checksum(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(20)->Arg(64)->Arg(1420)->Arg(65535);

struct Bench {
  SeededRandom random{1};
  std::unique_ptr<Stack> stack =
      *Stack::create(ip("10.0.0.1"), ip("10.0.0.53"), kTunnelMtu, random);
  std::unique_ptr<UdpSocket> socket = *stack->udp().bind({ip("10.0.0.1"), 0});
};

// A datagram from the tunnel: IPv4 and UDP parsed, checksums checked, queued on the socket,
// and taken by the application.
void BM_UdpInput(benchmark::State& state) {
  Bench b;
  const Buffer packet =
      testing::ipv4(ip("10.0.0.2"), ip("10.0.0.1"), kProtoUdp,
                    testing::udp(ip("10.0.0.2"), ip("10.0.0.1"), 5000, b.socket->local().port,
                                 testing::pattern(size_t(state.range(0)))));
  Buffer buf(65535);
  const Instant now = Clock::now();
  for (auto _ : state) {
    b.stack->put_inbound(packet, now);
    benchmark::DoNotOptimize(b.socket->receive(buf));
  }
  if (b.stack->drops().total() != 0) state.SkipWithError("packets were dropped");
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UdpInput)->Arg(64)->Arg(1372);

// A datagram from the application: UDP and IPv4 headers written, checksums computed, and
// the packet taken by the tunnel.
void BM_UdpOutput(benchmark::State& state) {
  Bench b;
  const Buffer payload = testing::pattern(size_t(state.range(0)));
  const AddrPort peer{ip("10.0.0.2"), 5000};
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.socket->send_to(payload, peer));
    benchmark::DoNotOptimize(b.stack->take_outbound());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UdpOutput)->Arg(64)->Arg(1372);

}  // namespace
}  // namespace burrow::net

BENCHMARK_MAIN();
