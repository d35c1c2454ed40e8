#include "lib/netstack/tcp/receiver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace burrow::net {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kMss = 1000;
const Seq kIrs{5000};
constexpr Instant kStart{100s};

class Receiving : public ::testing::Test {
 protected:
  Receiving() {
    config_.quick_acks = 0;  // the delayed-ACK rules alone
    receiver_.start(kIrs);
    receiver_.negotiate(kMss, true, 0);
    receiver_.on_syn_ack(65535);
    receiver_.on_ack_sent(kIrs + 1);
    receiver_.on_established(kStart);
  }
  // `len` bytes starting `offset` bytes past the first byte of the stream.
  void data(uint32_t offset, size_t len) {
    bytes_.assign(len, uint8_t(offset));
    receiver_.on_data(kIrs + 1 + offset, bytes_, kStart, rtt_);
  }
  std::vector<SackBlock> sack() const {
    std::array<SackBlock, 4> blocks;
    return {blocks.begin(), blocks.begin() + receiver_.sack_blocks(blocks)};
  }

  TcpConfig config_;
  TcpReceiver receiver_{config_};
  RttEstimator rtt_;
  std::vector<uint8_t> bytes_;
};

TEST_F(Receiving, AcksTwoFullSegmentsAtTheEndOfTheirBatchAndAtOnceAroundHoles) {
  data(0, kMss);
  EXPECT_FALSE(receiver_.ack_due());
  EXPECT_EQ(receiver_.delayed_ack_at(), kStart + config_.delayed_ack);
  data(kMss, kMss);
  EXPECT_FALSE(receiver_.ack_due()) << "in-order data waits for the rest of its batch";
  EXPECT_EQ(receiver_.delayed_ack_at(), kStart) << "two full segments wait no longer";
  receiver_.on_ack_sent(receiver_.rcv_nxt());
  EXPECT_EQ(receiver_.delayed_ack_at(), kNever);

  data(3 * kMss, kMss);  // a hole before it
  EXPECT_TRUE(receiver_.ack_due());
  const Seq hole = kIrs + 1 + 2 * kMss;
  EXPECT_EQ(receiver_.rcv_nxt(), hole);
  EXPECT_EQ(sack(), (std::vector<SackBlock>{{hole + kMss, hole + 2 * kMss}}));
  receiver_.on_ack_sent(receiver_.rcv_nxt());
  data(2 * kMss, kMss);  // fills it
  EXPECT_TRUE(receiver_.ack_due());
  EXPECT_EQ(receiver_.rcv_nxt(), hole + 2 * kMss);
  EXPECT_TRUE(sack().empty());
}

TEST_F(Receiving, DuplicateIsReportedFirstAndOnce) {
  data(0, kMss);
  data(2 * kMss, kMss);
  receiver_.on_ack_sent(receiver_.rcv_nxt());
  data(0, kMss);  // all of it below RCV.NXT
  EXPECT_TRUE(receiver_.ack_due());
  const Seq first = kIrs + 1;
  EXPECT_EQ(sack(),
            (std::vector<SackBlock>{{first, first + kMss}, {first + 2 * kMss, first + 3 * kMss}}));
  receiver_.on_ack_sent(receiver_.rcv_nxt());
  EXPECT_EQ(sack(), (std::vector<SackBlock>{{first + 2 * kMss, first + 3 * kMss}}));
}

TEST_F(Receiving, FinIsTakenOnceWhenEveryByteBeforeItArrived) {
  data(kMss, kMss);
  receiver_.on_fin_seen(kIrs + 1 + 2 * kMss);
  EXPECT_FALSE(receiver_.take_fin()) << "a hole lies before the FIN";
  data(0, kMss);
  EXPECT_TRUE(receiver_.take_fin());
  EXPECT_TRUE(receiver_.fin_received());
  EXPECT_EQ(receiver_.rcv_nxt(), kIrs + 2 + 2 * kMss);
  EXPECT_FALSE(receiver_.take_fin());
  std::vector<uint8_t> out(4 * kMss);
  EXPECT_EQ(receiver_.read(out), 2u * kMss);
}

// Unscaled, so every byte of the window shows in the field.
TEST(ReceiveWindow, EdgeNeverMovesLeftAndGrowsInSteps) {
  const TcpConfig config;
  TcpReceiver r(config);
  r.start(kIrs);
  r.negotiate(kMss, false, 0);
  r.on_syn_ack(65535);
  r.on_established(kStart);
  const auto right_edge = [&] { return r.rcv_nxt() + r.advertise(); };
  const Seq edge = kIrs + 1 + 65535;
  EXPECT_EQ(right_edge(), edge);
  const std::vector<uint8_t> in(40000, 1);
  r.on_data(kIrs + 1, in, kStart, RttEstimator{});  // unread: less room, the edge stays
  EXPECT_EQ(right_edge(), edge);
  std::vector<uint8_t> out(kMss / 2);
  r.read(out);  // room back, but less than a step
  EXPECT_FALSE(r.window_update_due());
  EXPECT_EQ(right_edge(), edge);
  out.resize(20000);
  r.read(out);  // the window was below half the buffer and can open by far more
  EXPECT_TRUE(r.window_update_due());
  EXPECT_EQ(right_edge(), r.rcv_nxt() + (65535 - 19500));
}

}  // namespace
}  // namespace burrow::net
