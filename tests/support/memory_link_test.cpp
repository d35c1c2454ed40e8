#include "tests/support/memory_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/base/bytes.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/queue_device.hpp"

namespace burrow::testing {
namespace {

using namespace std::chrono_literals;

Packet numbered(uint32_t id) {
  Packet p(20);
  store_be32(p.push_back(20), id);
  return p;
}
uint32_t id_of(const Packet& p) {
  return load_be32(p.data());
}

std::vector<uint32_t> ids(std::deque<Packet>& q) {
  std::vector<uint32_t> v;
  for (auto& p : q) v.push_back(id_of(p));
  return v;
}

// Sends back at once every packet put into it, with its number plus one.
class Echo final : public PacketDevice {
 public:
  int mtu() const override { return 1420; }
  void put_inbound(Packet packet, Instant) override {
    store_be32(packet.data(), id_of(packet) + 1);
    out_.push_back(std::move(packet));
  }
  std::optional<Packet> take_outbound() override {
    if (out_.empty()) return std::nullopt;
    Packet p = std::move(out_.front());
    out_.pop_front();
    return p;
  }
  void on_outbound(std::function<void()>) override {}

 private:
  std::deque<Packet> out_;
};

TEST(FakeClock, MovesOnlyForwardAndOnlyWhenTold) {
  FakeClock clock;
  Instant start = clock.now();
  EXPECT_GT(start, Instant{});
  clock.advance(5ms);
  EXPECT_EQ(clock.now(), start + 5ms);
  clock.advance_to(start);
  clock.advance(-1s);
  EXPECT_EQ(clock.now(), start + 5ms);
  clock.advance_to(start + 1s);
  EXPECT_EQ(clock.now(), start + 1s);
}

TEST(MemoryLink, CarriesPacketsBothWaysInOrder) {
  QueueDevice a, b;
  MemoryLink link(a, b);
  for (uint32_t i = 1; i <= 3; ++i) a.queue_outbound(numbered(i));
  b.queue_outbound(numbered(9));
  FakeClock clock;
  EXPECT_EQ(link.pump(clock.now()), 4u);
  EXPECT_EQ(ids(b.inbound()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ids(a.inbound()), (std::vector<uint32_t>{9}));
  EXPECT_EQ(link.next_release_time(), kNever);
}

TEST(MemoryLink, ImpairmentsOfEachDirectionApplyOnTheFakeClock) {
  QueueDevice a;
  Echo b;
  MemoryLink link(a, b, {.delay = 10ms}, {.delay = 5ms});
  FakeClock clock;
  Instant start = clock.now();
  a.queue_outbound(numbered(41));
  // Step from release to release, as a simulation does; bounded by the number of steps.
  std::optional<Instant> answered;
  for (int step = 0; step < 10 && !answered; ++step) {
    link.pump(clock.now());
    if (!a.inbound().empty()) answered = clock.now();
    clock.advance_to(link.next_release_time());
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, start + 15ms);
  EXPECT_EQ(ids(a.inbound()), (std::vector<uint32_t>{42}));
  EXPECT_EQ(link.a_to_b().stats().released, 1u);
  EXPECT_EQ(link.b_to_a().stats().released, 1u);
}

TEST(MemoryLink, ImmediateRepliesMoveInOnePumpAndARunawayExchangeStops) {
  QueueDevice a;
  Echo b;
  MemoryLink once(a, b);
  a.queue_outbound(numbered(1));
  EXPECT_EQ(once.pump(Instant(1h)), 2u);
  EXPECT_EQ(ids(a.inbound()), (std::vector<uint32_t>{2}));

  Echo left, right;
  MemoryLink forever(left, right);
  left.put_inbound(numbered(0),
                   Instant(1h));  // left now has a packet to send; the two echo without end
  EXPECT_GE(forever.pump(Instant(1h)), 1'000'000u);
}

TEST(MemoryLink, CapturesWhatItHandsOver) {
  std::string path = ::testing::TempDir() + "memory_link_" + std::to_string(::getpid()) + ".pcap";
  {
    auto pcap = PcapWriter::open(path);
    ASSERT_TRUE(pcap) << pcap.error().text;
    QueueDevice a, b;
    MemoryLink link(a, b, {.drop = 1});
    link.capture(&*pcap);
    a.queue_outbound(numbered(1));  // lost on the way: not captured
    b.queue_outbound(numbered(2));
    link.pump(Instant(1h));
  }
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path.c_str());
  ASSERT_EQ(file.size(), 24u + 16u + 20u);
  EXPECT_EQ(load_be32(reinterpret_cast<const uint8_t*>(&file[40])), 2u);
}

}  // namespace
}  // namespace burrow::testing
