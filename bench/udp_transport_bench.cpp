// Host UDP moves per core over loopback: 1452-byte datagrams (a full 1420-byte tunnel
// packet with its WireGuard overhead) sent in batches of 64 and read back, through the
// transport's batched socket with UDP GSO/GRO, with plain sendmmsg/recvmmsg, and one
// sendto/recv per datagram for reference.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "src/tunnel/host/udp_socket.hpp"

namespace burrow::tunnel {
namespace {

constexpr size_t kBatch = 64;
constexpr size_t kSize = 1452;

std::vector<Datagram> batch_to(uint16_t port) {
  std::vector<Datagram> batch;
  for (size_t i = 0; i < kBatch; ++i) {
    Packet p(kSize);
    std::memset(p.push_back(kSize), int(i), kSize);
    batch.push_back({std::move(p), {IpAddress::v4({127, 0, 0, 1}), port}});
  }
  return batch;
}

void BatchedSocket(benchmark::State& state) {
  const bool offload = state.range(0) != 0;
  auto tx = UdpSocket::open(AF_INET, 0, offload);
  auto rx = UdpSocket::open(AF_INET, 0, offload);
  if (!tx || !rx) {
    state.SkipWithError("cannot open sockets");
    return;
  }
  const std::vector<Datagram> batch = batch_to(rx->port());
  UdpCounters counters;
  std::vector<Received> got;
  for (auto _ : state) {
    tx->send(batch, counters);
    got.clear();
    while (got.size() < kBatch) rx->receive(got, counters);
    benchmark::DoNotOptimize(got.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kSize));
  state.counters["gso_msgs_per_batch"] =
      double(counters[UdpEvent::gso_messages]) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BatchedSocket)->ArgName("offload")->Arg(1)->Arg(0);

void SendtoPerDatagram(benchmark::State& state) {
  auto tx = UdpSocket::open(AF_INET, 0, false);
  auto rx = UdpSocket::open(AF_INET, 0, false);
  if (!tx || !rx) {
    state.SkipWithError("cannot open sockets");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rx->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> buf(kSize, 7), in(65536);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      sendto(tx->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (size_t i = 0; i < kBatch;) {
      if (recv(rx->fd(), in.data(), in.size(), 0) > 0) ++i;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kSize));
}
BENCHMARK(SendtoPerDatagram);

}  // namespace
}  // namespace burrow::tunnel

BENCHMARK_MAIN();
