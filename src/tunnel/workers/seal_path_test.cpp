#include "src/tunnel/workers/seal_path.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>

#include "src/tunnel/testing/wireguard_fixtures.hpp"

namespace burrow::tunnel {
namespace {

// A gauge that has seen its thread on a CPU all along, so large batches go to the workers.
struct AlwaysBusy : BusyGauge {
  AlwaysBusy() : BusyGauge([] { return Clock::now().time_since_epoch(); }) { update(Clock::now()); }
};

using testing::LoopThread;

constexpr unsigned kLanes = 8;

// A packet of `size` bytes that says its lane and its number in its first bytes. Without
// a key, sealing leaves it as it is.
wg::Outbound packet(unsigned lane, uint32_t number, size_t size) {
  Packet p(size);
  uint8_t* b = p.push_back(size);
  std::fill(b, b + size, 0);
  b[0] = uint8_t(lane);
  store_be32(b + 1, number);
  return {Datagram{std::move(p), {}}, nullptr};
}

// Stands for the transport and the stack: records what was sent, lane by lane, and what
// the stack was told. A lane may be stopped, so that its worker waits in the send.
class FakeWire {
 public:
  SealPath::Io io() {
    return {.send_here = [this](std::vector<Datagram>& batch) { record(batch, true); },
            .backlogged = [] { return false; },
            .send_from_worker = [this](std::vector<Datagram>& batch,
                                       UdpTransport::Sender&) { record(batch, false); },
            .hold_stack = [this](bool held) { change([&] { holds_.push_back(held); }); },
            .on_room = [this] { change([&] { ++rooms_; }); }};
  }

  void stop_lane(unsigned lane) {
    change([&] { stopped_ = lane; });
  }
  void go_on() {
    change([&] { stopped_ = kLanes; });
  }
  template <class Done>
  bool wait_until(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(*this); });
  }

  // Under the lock, through wait_until() or after the workers are drained.
  std::map<unsigned, std::vector<uint32_t>> by_lane;
  size_t sent = 0;
  size_t sent_here = 0;
  const std::vector<bool>& holds() const { return holds_; }
  size_t rooms() const { return rooms_; }
  bool waiting_in_stopped_lane() const { return waiting_; }

 private:
  void record(std::vector<Datagram>& batch, bool here) {
    std::unique_lock lock(mutex_);
    const unsigned lane = batch.front().bytes.data()[0];
    if (!here && lane == stopped_) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopped_ != lane; });
      waiting_ = false;
    }
    for (const Datagram& d : batch) {
      by_lane[d.bytes.data()[0]].push_back(load_be32(d.bytes.data() + 1));
    }
    sent += batch.size();
    if (here) sent_here += batch.size();
    batch.clear();
    changed_.notify_all();
  }
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned stopped_ = kLanes;
  bool waiting_ = false;
  std::vector<bool> holds_;
  size_t rooms_ = 0;
};

SealPath::Options options(size_t hold_at = 1 << 20, size_t release_at = 1 << 19) {
  return {.workers = 4,
          .hold_stack_at = hold_at,
          .release_stack_at = release_at,
          .lanes = kLanes,
          .lane_of = [](const wg::Outbound& o) { return unsigned(o.datagram.bytes.data()[0]); }};
}

// Small batches go inline while the workers are idle, large ones to the workers, mixed
// and in every lane: each lane's packets leave in order, every one once.
TEST(SealPath, NoPacketOvertakesOneOfItsLane) {
  LoopThread loop;
  FakeWire wire;
  AlwaysBusy busy;
  SealPath path(loop.io, options(), wire.io(), busy);
  uint32_t next[kLanes] = {};
  size_t handed = 0;
  for (int batch = 0; batch < 300; ++batch) {
    const bool large = batch % 3 != 0;
    const int count = large ? 40 : 3;
    std::vector<wg::Outbound> out;
    for (int i = 0; i < count; ++i) {
      const unsigned lane = unsigned(batch * 7 + i) % kLanes;
      out.push_back(packet(lane, next[lane]++, large ? 1400 : 60));
    }
    handed += out.size();
    loop.run([&] { path.send(out); });
  }
  ASSERT_TRUE(wire.wait_until([&](const FakeWire& w) { return w.sent == handed; }));
  path.drain();
  EXPECT_GT(wire.sent_here, 0u);
  EXPECT_LT(wire.sent_here, handed);
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    std::vector<uint32_t> want(next[lane]);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(wire.by_lane[lane], want) << "lane " << lane;
  }
}

// Past the hold mark the stack is held, and it is let go once the workers are down to the
// release mark, not before.
TEST(SealPath, HoldsTheStackWhileTheWorkersAreBehind) {
  LoopThread loop;
  FakeWire wire;
  AlwaysBusy busy;
  SealPath path(loop.io, options(64, 16), wire.io(), busy);
  wire.stop_lane(0);
  std::vector<wg::Outbound> out;
  for (uint32_t i = 0; i < 100; ++i) out.push_back(packet(0, i, 1400));
  loop.run([&] { path.send(out); });
  ASSERT_TRUE(wire.wait_until([](const FakeWire& w) { return w.waiting_in_stopped_lane(); }));
  EXPECT_EQ(loop.run([&] { return path.out(); }), 100u);
  EXPECT_EQ(wire.holds(), std::vector<bool>{true});
  wire.go_on();
  ASSERT_TRUE(wire.wait_until([](const FakeWire& w) { return w.holds().size() == 2; }));
  EXPECT_EQ(wire.holds(), (std::vector<bool>{true, false}));
  EXPECT_EQ(loop.run([&] { return path.out(); }), 0u);
}

// One lane's worker stuck in its send while the others' go on: the caller, giving out no
// more than room(), can number at most kMostSpread packets from the stuck one on, however
// many of the rest have gone; the room comes back, with a call, once the stuck one goes.
TEST(SealPath, KeepsTheCounterSpreadWithinItsBoundWhateverTheMarks) {
  LoopThread loop;
  FakeWire wire;
  AlwaysBusy busy;
  SealPath path(loop.io, options(), wire.io(), busy);  // marks far above the bound
  wire.stop_lane(0);
  uint32_t numbered = 0;
  auto send_what_fits = [&](bool with_stuck_lane) {
    return loop.run([&] {
      const size_t room = path.room();
      std::vector<wg::Outbound> out;
      for (size_t i = 0; i < std::min<size_t>(room, 64); ++i) {
        const unsigned lane = with_stuck_lane && i == 0 ? 0 : 1 + numbered % (kLanes - 1);
        out.push_back(packet(lane, numbered++, 1400));
      }
      path.send(out);
      return room;
    });
  };
  send_what_fits(true);
  ASSERT_TRUE(wire.wait_until([](const FakeWire& w) { return w.waiting_in_stopped_lane(); }));
  // Try to go past the bound: the room only shrinks while the oldest packet is stuck, and
  // stays 0 once every other packet has gone.
  while (send_what_fits(false) > 0) {
  }
  EXPECT_EQ(numbered, SealPath::kMostSpread);
  ASSERT_TRUE(wire.wait_until([&](const FakeWire& w) { return w.sent == numbered - 1; }));
  EXPECT_EQ(loop.run([&] { return path.room(); }), 0u);  // and now only the stuck one may call
  // A call says only that the room may be back; the caller looks again, and one of the
  // calls comes once the stuck packet has gone.
  wire.go_on();
  size_t room = 0;
  for (size_t calls = 0; room == 0; ++calls) {
    ASSERT_TRUE(wire.wait_until([&](const FakeWire& w) { return w.rooms() > calls; }));
    room = loop.run([&] { return path.room(); });
  }
  path.drain();
  EXPECT_EQ(loop.run([&] { return path.room(); }), SealPath::kMostSpread);
}

}  // namespace
}  // namespace burrow::tunnel
