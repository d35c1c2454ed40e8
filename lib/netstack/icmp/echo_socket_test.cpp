#include "lib/netstack/icmp/echo_socket.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/netstack/testing/stack_fixture.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;
using testing::StackFixture;

const IpAddress kUs = ip("10.0.0.1");
const IpAddress kServer = ip("10.0.0.2");

Buffer request(uint16_t id, uint16_t seq, size_t data = 13) {
  return testing::icmp4(icmp4::kEchoRequest, 0, uint32_t(id) << 16 | seq, testing::pattern(data));
}

Buffer reply_packet(const IpAddress& from, uint16_t id, uint16_t seq, size_t data = 13,
                    uint8_t type = icmp4::kEchoReply) {
  return testing::ipv4(from, kUs, kProtoIcmp,
                       testing::icmp4(type, 0, uint32_t(id) << 16 | seq, testing::pattern(data)));
}

class EchoSocketTest : public ::testing::Test {
 protected:
  StackFixture f_{"10.0.0.1"};
  std::unique_ptr<EchoSocket> s_ = *f_.stack().echo().open("10.0.0.2");
};

TEST_F(EchoSocketTest, WriteRewritesIdentifierAndChecksum) {
  auto n = s_->write(request(0, 4242));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 21u);
  auto out = f_.out();
  ASSERT_EQ(out.size(), 1u);
  auto v = Ipv4View::parse(out[0]);
  EXPECT_EQ(v->src(), kUs);
  EXPECT_EQ(v->dst(), kServer);
  EXPECT_EQ(v->protocol(), kProtoIcmp);
  auto icmp = IcmpView::parse(v->payload());
  EXPECT_EQ(icmp->identifier(), s_->identifier());
  EXPECT_EQ(icmp->sequence(), 4242);
  EXPECT_TRUE(icmp4_checksum_ok(v->payload()));
  EXPECT_TRUE(std::ranges::equal(icmp->body(), testing::pattern(13)));
}

TEST_F(EchoSocketTest, WriteRefusesAnythingButEchoRequests) {
  Buffer other_type = request(0, 1);
  other_type[0] = icmp4::kEchoReply;
  Buffer other_code = request(0, 1);
  other_code[1] = 1;
  Buffer short_one = request(0, 1);
  short_one.resize(7);
  for (const Buffer& m : {short_one, other_type, other_code}) {
    auto n = s_->write(m);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().text.starts_with("ping write: ")) << n.error().text;
  }
  EXPECT_TRUE(s_->write(request(0, 1, 0)));  // exactly 8 bytes is enough
  EXPECT_EQ(f_.out().size(), 1u);
}

TEST_F(EchoSocketTest, ReceivesOnlyItsOwnRepliesOldestFirst) {
  const uint16_t id = s_->identifier();
  int woken = 0;
  s_->on_readable([&] { ++woken; });
  f_.in(reply_packet(kServer, uint16_t(id + 1), 1));             // another identifier
  f_.in(reply_packet(ip("10.0.0.3"), id, 2));                    // another address
  f_.in(reply_packet(kServer, id, 3, 13, icmp4::kEchoRequest));  // a request, answered by the stack
  f_.in(reply_packet(kServer, id, 4));
  f_.in(reply_packet(kServer, id, 5, 100));
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(f_.drops(Drop::echo_no_socket), 2u);

  Buffer buf(21);
  auto n = s_->read(buf, f_.now());
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 21u);
  EXPECT_EQ(IcmpView::parse(buf)->sequence(), 4);
  n = s_->read(buf, f_.now());  // 108 bytes cut to the 21 the buffer holds
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 21u);
  EXPECT_EQ(IcmpView::parse(buf)->sequence(), 5);
  n = s_->read(buf, f_.now());
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);  // nothing left: the read would block
}

TEST_F(EchoSocketTest, DeadlineFailsTheReadWithTimeout) {
  int woken = 0;
  s_->on_readable([&] { ++woken; });
  s_->set_read_deadline(f_.now() + std::chrono::seconds(10));
  EXPECT_EQ(f_.stack().next_deadline(), f_.now() + std::chrono::seconds(10));
  Buffer buf(21);
  EXPECT_FALSE(*s_->read(buf, f_.now()));
  f_.advance(std::chrono::seconds(10));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(f_.stack().next_deadline(), kNever);
  // A reply that comes after the deadline is never examined.
  f_.in(reply_packet(kServer, s_->identifier(), 1));
  auto n = s_->read(buf, f_.now());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "i/o timeout");
}

TEST_F(EchoSocketTest, OpenRules) {
  auto v6 = f_.stack().echo().open("fd00::2");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "dial: no suitable address found");
  EXPECT_TRUE(f_.stack().echo().open("::ffff:10.0.0.2"));  // an IPv4 address all the same
  auto bad = f_.stack().echo().open("server");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("dial: ")) << bad.error().text;
  // Identifiers are unique among open sockets.
  std::set<uint16_t> ids = {s_->identifier()};
  std::vector<std::unique_ptr<EchoSocket>> more;
  for (int i = 0; i < 200; ++i) {
    more.push_back(*f_.stack().echo().open("10.0.0.2"));
    EXPECT_TRUE(ids.insert(more.back()->identifier()).second);
  }
}

TEST_F(EchoSocketTest, IdentifiersAreRandomAndSkipThoseInUse) {
  testing::FixedRandom fixed(0xffffffff);  // always the top of the range: 65535
  DropCounters drops;
  EchoSockets sockets(f_.stack().ip_sender(), fixed, kUs, drops);
  auto a = *sockets.open("10.0.0.2");
  auto b = *sockets.open("10.0.0.2");
  EXPECT_EQ(a->identifier(), 65535);
  EXPECT_EQ(b->identifier(), 0);  // the search wraps
  StackFixture other("10.0.0.1", 99);
  EXPECT_NE((*other.stack().echo().open("10.0.0.2"))->identifier(), s_->identifier());
}

TEST_F(EchoSocketTest, ClosedSocketsLeaveTheTable) {
  const uint16_t id = s_->identifier();
  s_.reset();
  f_.in(reply_packet(kServer, id, 1));
  EXPECT_EQ(f_.drops(Drop::echo_no_socket), 1u);
}

}  // namespace
}  // namespace burrow::net
