#include "tests/support/tun_link.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/wire/checksum.hpp"
#include "tests/support/memory_link.hpp"

namespace burrow::testing {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_TUN() \
  if (auto why = tun_unavailable_reason()) GTEST_SKIP() << *why

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Turns an ICMP echo request (IPv4 or IPv6, no extension headers) into its reply in place,
// the way a far host would answer. False if the packet is not such a request.
bool make_echo_reply(MutableBytes p) {
  if (p.size() >= 28 && p[0] >> 4 == 4 && p[9] == 1) {
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl + 8 || p[ihl] != 8) return false;
    std::swap_ranges(&p[12], &p[16], &p[16]);
    p[8] = 64;
    store_be16(&p[10], 0);
    store_be16(&p[10], net::internet_checksum(p.first(ihl)));
    p[ihl] = 0;
    store_be16(&p[ihl + 2], 0);
    store_be16(&p[ihl + 2], net::internet_checksum(p.subspan(ihl)));
    return true;
  }
  if (p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 58 && p[40] == 128) {
    std::swap_ranges(&p[8], &p[24], &p[24]);
    auto addr = [&](size_t at) {
      std::array<uint8_t, 16> b;
      std::copy_n(&p[at], 16, b.begin());
      return IpAddress::v6(b);
    };
    auto icmp = p.subspan(40);
    icmp[0] = 129;
    store_be16(&icmp[2], 0);
    uint32_t sum = net::pseudo_header_sum(addr(8), addr(24), 58, uint32_t(icmp.size()));
    store_be16(&icmp[2], net::checksum_finish(net::checksum_add(icmp, sum)));
    return true;
  }
  return false;
}

TEST(TunUnavailable, GivesAReasonOrNothing) {
  // Either way the answer must not change between calls.
  EXPECT_EQ(tun_unavailable_reason(), tun_unavailable_reason());
}

class TunLinkPing : public ::testing::TestWithParam<const char*> {};

// The kernel pings a far address routed onto the TUN; this test is the far host.
TEST_P(TunLinkPing, KernelPingIsAnsweredThroughTheTun) {
  SKIP_WITHOUT_TUN();
  auto link = TunLink::create();
  ASSERT_TRUE(link) << link.error().text;
  auto pid = link->netns().start(std::string("ping -c 3 -i 0.2 -W 2 ") + GetParam());
  ASSERT_TRUE(pid) << pid.error().text;

  int requests = 0;
  std::optional<CommandResult> done;
  for (int i = 0; i < 200 && !done; ++i) {  // 200 rounds of at most 100 ms bound the loop
    if (auto packet = link->read(100ms)) {
      if (make_echo_reply(packet->bytes())) {
        ++requests;
        ASSERT_TRUE(link->write(packet->bytes()));
      }
    }
    done = link->netns().try_wait(*pid);
  }
  ASSERT_TRUE(done) << "ping did not end";
  EXPECT_EQ(done->exit_status, 0) << done->output;
  EXPECT_NE(done->output.find("3 received"), std::string::npos) << done->output;
  EXPECT_EQ(requests, 3);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, TunLinkPing, ::testing::Values("192.168.4.28", "fd00:4::28"),
                         [](const auto& info) {
                           return std::string(info.param).find(':') == std::string::npos ? "IPv4"
                                                                                         : "IPv6";
                         });

// A far host for the kernel's pings, as a packet device: each echo request put into it
// becomes a reply waiting to be taken.
class EchoResponder final : public PacketDevice {
 public:
  int mtu() const override { return 1420; }
  void put_inbound(Packet packet, Instant) override {
    if (make_echo_reply(packet.bytes())) replies_.push_back(std::move(packet));
  }
  std::optional<Packet> take_outbound() override {
    if (replies_.empty()) return std::nullopt;
    Packet p = std::move(replies_.front());
    replies_.pop_front();
    return p;
  }
  void on_outbound(std::function<void()>) override {}

 private:
  std::deque<Packet> replies_;
};

// The replies cross a lossy, slow path on the real clock, through a MemoryLink between the
// responder and the TUN: ping counts exactly the replies the impairment let through.
TEST(TunLink, ImpairedRepliesReachTheKernelAsTheImpairmentDecides) {
  SKIP_WITHOUT_TUN();
  auto link = TunLink::create();
  ASSERT_TRUE(link) << link.error().text;
  EchoResponder responder;
  MemoryLink wire(responder, *link, {.seed = 2, .drop = 0.3, .delay = 20ms});
  auto pid = link->netns().start("ping -c 10 -i 0.05 -W 2 192.168.4.28");
  ASSERT_TRUE(pid) << pid.error().text;

  std::optional<CommandResult> done;
  for (int i = 0; i < 1000 && !done; ++i) {  // each round waits at most 20 ms
    Instant now = Clock::now();
    wire.pump(now);
    auto wait = std::clamp<Duration>(wire.next_release_time() - now, Duration::zero(), 20ms);
    pollfd p{link->fd(), POLLIN, 0};
    ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    done = link->netns().try_wait(*pid);
  }
  ASSERT_TRUE(done) << "ping did not end";
  const auto& replies = wire.a_to_b().stats();
  EXPECT_EQ(replies.pushed, 10u);
  EXPECT_GT(replies.dropped, 0u);
  std::string received = std::to_string(replies.released) + " received";
  EXPECT_NE(done->output.find(received), std::string::npos) << received << "\n" << done->output;
}

// A test can wait on the descriptor in its own loop and take what is there without blocking.
TEST(TunLink, DescriptorBecomesReadableWhenTheKernelSends) {
  SKIP_WITHOUT_TUN();
  auto link = TunLink::create();
  ASSERT_TRUE(link) << link.error().text;
  // Without a link-local address the kernel sends nothing unasked, and nothing is waiting.
  EXPECT_FALSE(link->try_read());
  auto r = link->netns().run(
      "echo -n hello | socat -u - UDP4-SENDTO:192.168.4.28:7000,sourceport=5000", 10s);
  ASSERT_TRUE(r.ok()) << r.output;

  std::optional<Packet> udp;
  for (int i = 0; i < 20 && !udp; ++i) {
    pollfd p{link->fd(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 100), 0);
    while (auto packet = link->try_read()) {
      if (packet->size() >= 28 && packet->data()[0] == 0x45 && packet->data()[9] == 17)
        udp = std::move(packet);
    }
  }
  ASSERT_TRUE(udp) << "no UDP datagram came out of the TUN";
  Bytes b = udp->bytes();
  EXPECT_EQ(IpAddress::v4(load_be32(&b[12])).to_string(), "192.168.4.1");
  EXPECT_EQ(IpAddress::v4(load_be32(&b[16])).to_string(), "192.168.4.28");
  EXPECT_EQ(load_be16(&b[20]), 5000);
  EXPECT_EQ(load_be16(&b[22]), 7000);
  EXPECT_EQ(std::string(b.begin() + 28, b.end()), "hello");
}

TEST(TunLink, InterfaceCarriesTheConfiguredAddressesAndMtu) {
  SKIP_WITHOUT_TUN();
  auto link = TunLink::create({.kernel_addresses = {"10.9.0.1/24", "fd00:9::1/64"}, .mtu = 1280});
  ASSERT_TRUE(link) << link.error().text;
  auto r = link->netns().run("ip -o addr show dev " + link->ifname() + "; ip -o link show dev " +
                             link->ifname());
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("inet 10.9.0.1/24"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("inet6 fd00:9::1/64"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("mtu 1280"), std::string::npos) << r.output;
  EXPECT_EQ(link->mtu(), 1280);
  // The device lives only inside the namespace.
  EXPECT_FALSE(exists("/sys/class/net/" + link->ifname()));
}

TEST(TunLink, TwoLinksAtOnceAndNothingLeftAfterward) {
  SKIP_WITHOUT_TUN();
  std::string ns1, ns2;
  pid_t sleeper = -1;
  {
    auto a = TunLink::create();
    auto b = TunLink::create();
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE(b) << b.error().text;
    ns1 = a->netns_name();
    ns2 = b->netns_name();
    EXPECT_NE(ns1, ns2);
    EXPECT_NE(a->ifname(), b->ifname());
    EXPECT_TRUE(exists("/run/netns/" + ns1));
    auto pid = a->netns().start("sleep 60");
    ASSERT_TRUE(pid) << pid.error().text;
    sleeper = *pid;
    EXPECT_TRUE(exists("/proc/" + std::to_string(sleeper)));
  }
  EXPECT_FALSE(exists("/run/netns/" + ns1));
  EXPECT_FALSE(exists("/run/netns/" + ns2));
  EXPECT_FALSE(exists("/proc/" + std::to_string(sleeper)));
}

TEST(NetNamespace, RunReportsStatusOutputAndTimeout) {
  SKIP_WITHOUT_TUN();
  auto ns = NetNamespace::create();
  ASSERT_TRUE(ns) << ns.error().text;
  auto r = ns->run("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "out\nerr\n");

  auto slow = ns->run("sleep 30", 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());

  auto pid = ns->start("sleep 30");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(ns->try_wait(*pid));
  EXPECT_EQ(ns->stop(*pid).exit_status, 128 + SIGTERM);
}

// Under a prefix of its own: every other test's create() removes the dead ones of the
// common prefix, and could remove this one while `ip` is still making it.
TEST(NetNamespace, RemovesNamespacesOfDeadTestProcesses) {
  SKIP_WITHOUT_TUN();
  const std::string prefix = "burrowstale";
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  std::string stale = prefix + "-" + std::to_string(dead) + "-0";
  const CommandResult stale_added = run_command({"ip", "netns", "add", stale});
  ASSERT_TRUE(stale_added.ok()) << stale_added.output;
  std::string alive = prefix + "-" + std::to_string(::getpid()) + "-999999";
  const CommandResult alive_added = run_command({"ip", "netns", "add", alive});
  ASSERT_TRUE(alive_added.ok()) << alive_added.output;

  auto ns = NetNamespace::create(prefix);
  ASSERT_TRUE(ns) << ns.error().text;
  EXPECT_FALSE(exists("/run/netns/" + stale));
  EXPECT_TRUE(exists("/run/netns/" + alive));
  run_command({"ip", "netns", "delete", alive});
  run_command({"ip", "netns", "delete", stale});
}

}  // namespace
}  // namespace burrow::testing
