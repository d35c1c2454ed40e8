// Per-segment costs of the TCP building blocks in their steady state. A 1368-byte
// segment is a full segment over the tunnel with timestamps (MSS 1380 less 12).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "lib/netstack/storage/byte_ring.hpp"
#include "lib/netstack/storage/reassembler.hpp"
#include "lib/netstack/tcp/congestion.hpp"
#include "lib/netstack/tcp/isn.hpp"
#include "lib/netstack/tcp/scoreboard.hpp"
#include "lib/netstack/tcp/syn_cookie.hpp"

namespace burrow::net {
namespace {

constexpr size_t kSegment = 1368;
constexpr size_t kBuffer = 4 << 20;

// Sender side: the application writes a segment, the ACK frees one, and a retransmission
// would read from the spans.
void BM_RingWriteSpansConsume(benchmark::State& state) {
  ByteRing ring(kBuffer);
  std::vector<uint8_t> seg(kSegment, 0x5a);
  for (int i = 0; i < 1000; ++i) ring.write(seg);  // a window in flight
  for (auto _ : state) {
    ring.write(seg);
    benchmark::DoNotOptimize(ring.spans(ring.size() - kSegment, kSegment));
    ring.consume(kSegment);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSegment));
}
BENCHMARK(BM_RingWriteSpansConsume);

// Receiver side: segments arrive (in order, or every pair swapped) and the reader takes
// 32 KiB at a time.
void BM_ReassemblerReceive(benchmark::State& state) {
  const bool swapped = state.range(0) != 0;
  ByteRing ring(kBuffer);
  OutOfOrderAssembler assembler;
  std::vector<uint8_t> seg(kSegment, 0x5a), out(32 << 10);
  size_t delivered = 0;
  for (auto _ : state) {
    if (swapped) {
      assembler.insert(ring, kSegment, seg);
      delivered += assembler.insert(ring, 0, seg).delivered;
    } else {
      delivered += assembler.insert(ring, 0, seg).delivered;
    }
    if (ring.size() >= out.size()) ring.read(out);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(int64_t(delivered));
}
BENCHMARK(BM_ReassemblerReceive)->Arg(0)->Arg(1);

// The sender's per-ACK loss bookkeeping with a 300-segment window: update from an ACK
// carrying three SACK blocks, then pipe and NextSeg for the next transmission.
void BM_ScoreboardAck(benchmark::State& state) {
  const uint32_t mss = kSegment;
  Scoreboard sb(Seq(1), mss, true);
  Seq una(1), nxt(1);
  nxt += 300 * mss;
  sb.on_send(nxt);
  for (auto _ : state) {
    const std::array<SackBlock, 3> blocks = {SackBlock{una + 2 * mss, una + 3 * mss},
                                             SackBlock{una + 4 * mss, una + 5 * mss},
                                             SackBlock{una + 6 * mss, una + 7 * mss}};
    una += mss;
    benchmark::DoNotOptimize(sb.update(una, blocks));
    benchmark::DoNotOptimize(sb.pipe());
    benchmark::DoNotOptimize(sb.next_seg(true));
    nxt += mss;
    sb.on_send(nxt);
  }
}
BENCHMARK(BM_ScoreboardAck);

void BM_CubicOnAck(benchmark::State& state) {
  Cubic cc(kSegment);
  cc.on_congestion_event(Instant{}, 1000 * kSegment);
  AckSample ack;
  ack.now = Instant{std::chrono::seconds(1)};
  ack.bytes_acked = 2 * kSegment;
  ack.srtt = std::chrono::milliseconds(50);
  for (auto _ : state) {
    ack.now += std::chrono::microseconds(10);
    cc.on_ack(ack);
    benchmark::DoNotOptimize(cc.cwnd());
  }
}
BENCHMARK(BM_CubicOnAck);

const AddrPort kLocal{IpAddress::v4(0x0a000001), 443};
const AddrPort kRemote{IpAddress::v4(0x0a000002), 50000};

void BM_IsnGenerate(benchmark::State& state) {
  const IsnGenerator gen(std::array<uint8_t, 16>{1});
  Instant now{};
  for (auto _ : state) {
    now += std::chrono::microseconds(1);
    benchmark::DoNotOptimize(gen.generate(kLocal, kRemote, now));
  }
}
BENCHMARK(BM_IsnGenerate);

void BM_SynCookieMakeAndCheck(benchmark::State& state) {
  const SynCookies cookies(std::array<uint8_t, 16>{2});
  const CookieParams params{1380, true, 7, true};
  const Instant now{std::chrono::seconds(1000)};
  for (auto _ : state) {
    const auto issued = cookies.make(kLocal, kRemote, Seq(12345), params, now, 777777);
    benchmark::DoNotOptimize(
        cookies.check(kLocal, kRemote, Seq(12346), issued.isn + 1, issued.tsval, now));
  }
}
BENCHMARK(BM_SynCookieMakeAndCheck);

}  // namespace
}  // namespace burrow::net
