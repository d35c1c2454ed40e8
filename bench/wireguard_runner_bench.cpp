// The whole WireGuard data path on one network thread: device a seals 1420-byte IP
// packets, the transport sends them over loopback (UDP GSO, or plain sendmmsg with
// offload:0), device b's transport reads them (GRO) and b opens them for its stack.
// Both devices share the one thread, so the rate is per core for sealing and opening.

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <thread>

#include "lib/base/random.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"
#include "src/tunnel/device/wireguard_runner.hpp"

namespace burrow::tunnel {
namespace {

constexpr size_t kPacketSize = 1420;
constexpr int kBurst = 256;

// A stack that sends what it is given and counts what arrives.
class QueueDevice final : public PacketDevice {
 public:
  int mtu() const override { return 1420; }
  void put_inbound(Packet, Instant) override { received.fetch_add(1, std::memory_order_release); }
  std::optional<Packet> take_outbound() override {
    if (out.empty()) return std::nullopt;
    Packet p = std::move(out.front());
    out.pop_front();
    return p;
  }
  void on_outbound(std::function<void()> cb) override { readable = std::move(cb); }
  void send(Packet p) {
    out.push_back(std::move(p));
    if (out.size() == 1 && readable) readable();
  }
  std::deque<Packet> out;
  std::function<void()> readable;
  std::atomic<size_t> received{0};
};

// An IPv4 UDP packet from 10.8.0.1 to 10.8.0.2 of kPacketSize bytes.
Packet ip_packet() {
  Packet p(kPacketSize);
  uint8_t* b = p.push_back(kPacketSize);
  std::fill(b, b + kPacketSize, 0xab);
  b[0] = 0x45;
  store_be16(b + 2, kPacketSize);
  b[8] = 64;
  b[9] = 17;
  const uint8_t addrs[8] = {10, 8, 0, 1, 10, 8, 0, 2};
  std::copy(addrs, addrs + 8, b + 12);
  store_be16(b + 10, 0);
  store_be16(b + 10, net::internet_checksum({b, 20}));
  return p;
}

void RunnerDataPath(benchmark::State& state) {
  testing::LoopThread loop;
  SystemRandom random;
  testing::RecordingLog log_a, log_b;
  QueueDevice stack_a, stack_b;
  const WireGuardRunner::Options options{.transport = {state.range(0) != 0}};
  WireGuardRunner a(loop.io, stack_a, log_a, random, options);
  WireGuardRunner b(loop.io, stack_b, log_b, random, options);
  Secret<32> key_a = wg::crypto::generate_private_key(random);
  Secret<32> key_b = wg::crypto::generate_private_key(random);
  using testing::hex;
  auto text = [](const Secret<32>& self, const Secret<32>& peer, const char* ip,
                 const std::string& endpoint) {
    return "private_key=" + hex(self.array()) +
           "\npublic_key=" + hex(wg::crypto::public_key_of(peer)) + "\nallowed_ip=" + ip + "/32\n" +
           endpoint;
  };
  if (!b.apply(text(key_b, key_a, "10.8.0.1", "")) || !b.up()) {
    state.SkipWithError("b did not come up");
    return;
  }
  const std::string b_at = "endpoint=127.0.0.1:" + std::to_string(b.port()) + "\n";
  if (!a.apply(text(key_a, key_b, "10.8.0.2", b_at + "persistent_keepalive_interval=1\n")) ||
      !a.up()) {
    state.SkipWithError("a did not come up");
    return;
  }
  // Wait out the handshake, which the first keepalive started.
  for (int i = 0;
       i < 500 && loop.run([&] { return b.get_text(); }).find("rx_bytes=0\n") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  size_t expected = stack_b.received.load();
  size_t lost = 0;
  for (auto _ : state) {
    expected += kBurst;
    loop.run([&] {
      for (int i = 0; i < kBurst; ++i) stack_a.send(ip_packet());
    });
    // Wait for the burst to arrive; should some be lost, give up after a bounded wait.
    size_t now = 0;
    for (int spin = 0; spin < 1000000 && (now = stack_b.received.load()) < expected; ++spin) {
      std::this_thread::yield();
    }
    if (now < expected) {
      lost += expected - now;
      expected = now;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * int64_t(kPacketSize));
  state.counters["lost"] = double(lost);
  a.close();
  b.close();
}
BENCHMARK(RunnerDataPath)->ArgName("offload")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace burrow::tunnel

BENCHMARK_MAIN();
