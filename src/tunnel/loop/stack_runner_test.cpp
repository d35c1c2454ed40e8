#include "src/tunnel/loop/stack_runner.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/netstack/testing/packets.hpp"
#include "src/tunnel/sockets/stack_echo_socket.hpp"
#include "src/tunnel/sockets/tunnel_udp_socket.hpp"

namespace burrow::tunnel {
namespace {

using net::testing::Buffer;
using net::testing::ip;

const IpAddress kUs = ip("10.0.0.1");
const IpAddress kServer = ip("10.0.0.2");

// A stack on a network thread of its own, with a peer that sees every packet it sends.
class NetworkThread {
 public:
  explicit NetworkThread(std::function<void(NetworkThread&, const Buffer&)> peer)
      : peer_(std::move(peer)) {
    runner_.set_outbound_sink([this](std::vector<Packet>& batch) {
      for (const Packet& p : batch) {
        sent_.emplace_back(p.bytes().begin(), p.bytes().end());
        if (peer_) peer_(*this, sent_.back());
      }
      batch.clear();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~NetworkThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // From the peer: a packet into the stack, after the current operation.
  void inject(Buffer b) {
    asio::post(io_,
               [this, b = std::move(b)] { runner_.put_inbound(Packet::copy_of(b), Clock::now()); });
  }
  StackRunner& runner() { return runner_; }
  asio::io_context& io() { return io_; }
  // Only while the network thread is idle or from it.
  const std::vector<Buffer>& sent() const { return sent_; }

 private:
  SeededRandom random_{7};
  std::unique_ptr<net::Stack> stack_ = *net::Stack::create(kUs, ip("10.0.0.53"), 1420, random_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  StackRunner runner_{io_, *stack_};
  std::function<void(NetworkThread&, const Buffer&)> peer_;
  std::vector<Buffer> sent_;
  std::thread thread_;
};

// Answers echo requests the way the server in the tunnel would.
void echo_server(NetworkThread& net, const Buffer& packet) {
  auto v = net::Ipv4View::parse(packet);
  if (!v || v->protocol() != net::kProtoIcmp || v->payload()[0] != net::icmp4::kEchoRequest) return;
  Buffer reply(v->payload().begin(), v->payload().end());
  reply[0] = net::icmp4::kEchoReply;
  net::write_icmp4_checksum(reply);
  net.inject(net::testing::ipv4(kServer, kUs, net::kProtoIcmp, reply));
}

Buffer probe_request(uint16_t seq) {
  Buffer m = net::testing::icmp4(net::icmp4::kEchoRequest, 0, seq, net::testing::pattern(13));
  return m;  // identifier 0: the stack puts in its own
}

TEST(StackEchoSocket, BlockingRoundTripFromAnotherThread) {
  NetworkThread net(echo_server);
  auto s = StackEchoSocket::open_blocking(net.runner(), "10.0.0.2");
  ASSERT_TRUE(s) << s.error().text;
  (*s)->set_read_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const Buffer request = probe_request(4242);
  auto n = (*s)->write(request);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 21u);
  Buffer buf(21);
  auto r = (*s)->read(buf);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 21u);
  auto reply = net::IcmpView::parse(buf);
  EXPECT_EQ(reply->type(), net::icmp4::kEchoReply);
  EXPECT_EQ(reply->sequence(), 4242);
  EXPECT_TRUE(std::ranges::equal(reply->body(), net::testing::pattern(13)));
}

TEST(StackEchoSocket, ReadFailsWithTimeoutAtTheDeadline) {
  NetworkThread net(nullptr);  // a server that never answers
  auto s = *StackEchoSocket::open_blocking(net.runner(), "10.0.0.2");
  s->set_read_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  ASSERT_TRUE(s->write(probe_request(1)));
  Buffer buf(21);
  auto r = s->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "i/o timeout");
}

TEST(StackEchoSocket, DeadlinesMovedEitherWayStillEndTheRead) {
  NetworkThread net(nullptr);
  auto s = *StackEchoSocket::open_blocking(net.runner(), "10.0.0.2");
  const auto now = std::chrono::system_clock::now();
  // Later: the timer armed for the first deadline fires early and moves on to the second.
  s->set_read_deadline(now + std::chrono::milliseconds(10));
  s->set_read_deadline(now + std::chrono::milliseconds(60));
  Buffer buf(21);
  auto r = s->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "i/o timeout");
  // Earlier: the timer is brought forward from an hour to now.
  s->set_read_deadline(std::chrono::system_clock::now() + std::chrono::hours(1));
  s->set_read_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(10));
  r = s->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "i/o timeout");
}

TEST(StackEchoSocket, OpenErrors) {
  NetworkThread net(nullptr);
  auto v6 = StackEchoSocket::open_blocking(net.runner(), "fd00::2");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "dial: no suitable address found");
  auto s = *StackEchoSocket::open_blocking(net.runner(), "10.0.0.2");
  Buffer short_message(7);
  auto w = s->write(short_message);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().text.starts_with("ping write: ")) << w.error().text;
}

TEST(TunnelUdpSocket, ReceivesAndRepliesInACoroutine) {
  NetworkThread net(nullptr);
  std::promise<uint16_t> port;
  std::promise<std::string> done;
  // An echo service inside the tunnel, written like the forwarder's receive loop.
  asio::co_spawn(
      net.io(),
      [&]() -> asio::awaitable<void> {
        auto s = TunnelUdpSocket::open(net.runner(), {kUs, 0});
        if (!s) {
          done.set_value(s.error().text);
          co_return;
        }
        port.set_value(s->local_port());
        Buffer buf(65535);
        auto r = co_await s->receive_from(buf);
        if (!r) {
          done.set_value(r.error().text);
          co_return;
        }
        auto [size, from] = *r;
        auto sent = co_await s->send_to(Bytes(buf).first(size), from);
        done.set_value(sent ? format_addr_port(from) + " " + std::to_string(size)
                            : sent.error().text);
      },
      asio::detached);
  const uint16_t p = port.get_future().get();
  EXPECT_GE(p, 16000);
  const Buffer payload = net::testing::pattern(3000);
  net.inject(net::testing::ipv4(kServer, kUs, net::kProtoUdp,
                                net::testing::udp(kServer, kUs, 5000, p, payload)));
  EXPECT_EQ(done.get_future().get(), "10.0.0.2:5000 3000");
  // The reply left in fragments, each within the MTU.
  std::promise<std::vector<Buffer>> sent;
  asio::post(net.io(), [&] { sent.set_value(net.sent()); });
  auto packets = sent.get_future().get();
  ASSERT_EQ(packets.size(), 3u);
  for (const Buffer& b : packets) {
    auto v = net::Ipv4View::parse(b);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dst(), kServer);
    EXPECT_LE(b.size(), 1420u);
  }
}

}  // namespace
}  // namespace burrow::tunnel
