// The stack against the Linux kernel: the kernel sits in a network namespace at the far end
// of a TUN link, and this test moves packets between the TUN and the stack on the real
// clock.
//
//   kernel (netns)                         this process
//   192.168.4.1/24, fd00:4::1/64  <-TUN->  Stack 192.168.4.28 or fd00:4::28

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>

#include "lib/netstack/stack.hpp"
#include "lib/netstack/testing/packets.hpp"
#include "tests/support/tun_link.hpp"

namespace burrow::net {
namespace {

using namespace std::chrono_literals;
using burrow::testing::TunLink;
using testing::Buffer;
using testing::ip;

#define SKIP_WITHOUT_TUN()                                    \
  if (auto why = burrow::testing::tun_unavailable_reason()) { \
    GTEST_SKIP() << "needs root and /dev/net/tun: " << *why;  \
  }

struct Family {
  const char* ours;
  const char* kernel;
};
const Family kFamilies[] = {{"192.168.4.28", "192.168.4.1"}, {"fd00:4::28", "fd00:4::1"}};

// A Python script for the kernel's side, in a file that goes with the test.
class Script {
 public:
  explicit Script(const char* text)
      : path_("/tmp/burrow-netstack-" + std::to_string(::getpid()) + "-" +
              std::to_string(count_++) + ".py") {
    std::ofstream(path_) << text;
  }
  ~Script() { std::remove(path_.c_str()); }
  std::string command(const std::string& args) const { return "python3 " + path_ + " " + args; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

class LinuxLink : public ::testing::Test {
 protected:
  void start(const Family& family) {
    SKIP_WITHOUT_TUN();
    auto link = TunLink::create();
    ASSERT_TRUE(link) << link.error().text;
    link_.emplace(std::move(*link));
    stack_ = *Stack::create(ip(family.ours), ip("192.168.4.53"), kTunnelMtu, random_);
  }

  // Moves packets both ways until `done` says so or `rounds` of at most 10 ms have gone;
  // `between` runs after every round, to play the application.
  bool pump(const std::function<bool()>& done, const std::function<void()>& between = {},
            int rounds = 1000) {
    for (int i = 0; i < rounds; ++i) {
      if (auto p = link_->read(10ms)) stack_->put_inbound(p->bytes(), Clock::now());
      while (auto p = link_->try_read()) stack_->put_inbound(p->bytes(), Clock::now());
      if (stack_->next_deadline() <= Clock::now()) stack_->on_timer(Clock::now());
      if (between) between();
      while (auto p = stack_->take_outbound()) EXPECT_TRUE(link_->write(p->bytes()));
      if (done()) return true;
    }
    return false;
  }

  // Runs a command in the kernel's namespace while pumping, and returns how it ended.
  burrow::testing::CommandResult run(const std::string& command,
                                     const std::function<void()>& between = {}) {
    auto pid = link_->netns().start(command);
    EXPECT_TRUE(pid) << pid.error().text;
    if (!pid) return {};
    std::optional<burrow::testing::CommandResult> result;
    pump([&] { return (result = link_->netns().try_wait(*pid)).has_value(); }, between);
    return result ? *result : link_->netns().stop(*pid);
  }

  SeededRandom random_{11};
  std::optional<TunLink> link_;
  std::unique_ptr<Stack> stack_;
};

class LinuxPeer : public LinuxLink, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override { start(GetParam()); }
};

class LinuxPeer4 : public LinuxLink {
 protected:
  void SetUp() override { start(kFamilies[0]); }
};

// The icmp_seq of each reply ping reports, in the order they came.
std::vector<int> reply_sequences(const std::string& ping_output) {
  std::vector<int> seqs;
  std::istringstream lines(ping_output);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("icmp_seq=");
    if (line.find(" bytes from ") != std::string::npos && at != std::string::npos)
      seqs.push_back(std::atoi(line.c_str() + at + 9));
  }
  return seqs;
}

// With -c alone, ping waits only the longer of two round trips and the interval (here
// 200 ms) after its last request and then counts what is missing as lost, so a reply
// that is only late, because this process was not scheduled for a moment, would fail the
// test. With a deadline (-w) ping waits until it has three replies, sending further
// requests meanwhile, and reports every reply it reads by then. Requiring those to answer
// requests 1, 2, 3, ... without a gap still demands that no request goes unanswered; ping
// checks each reply's data.
TEST_P(LinuxPeer, KernelPingsUsIncludingFragmentedPings) {
  for (const char* size : {"56", "1", "4000"}) {
    auto r = run(std::string("ping -c 3 -i 0.2 -w 6 -s ") + size + " " + GetParam().ours);
    EXPECT_TRUE(r.ok()) << size << ": " << r.output;
    const std::vector<int> seqs = reply_sequences(r.output);
    std::vector<int> in_order(std::max<size_t>(seqs.size(), 3));
    std::iota(in_order.begin(), in_order.end(), 1);
    EXPECT_EQ(seqs, in_order) << r.output;
    for (const char* fault : {"wrong data", "truncated", "DUP!"})
      EXPECT_EQ(r.output.find(fault), std::string::npos) << r.output;
  }
  EXPECT_GE(stack_->counters()[IpEvent::reassembled], 3u);
  EXPECT_EQ(stack_->drops().total(), 0u);
}

TEST_P(LinuxPeer, UdpDatagramsBothWays) {
  auto socket = *stack_->udp().bind({ip(GetParam().ours), 0});
  const Script script(R"(import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((host, port))
for n in (0, 1, 1400, 8000):
    data = bytes((i * 7 + n) % 256 for i in range(n))
    s.send(data)
    r = s.recv(65535)
    print('size', n, 'ok' if r == data else 'bad %d' % len(r))
)");
  Buffer buf(65535);
  std::vector<size_t> seen;
  auto echo = [&] {
    while (auto r = socket->receive(buf)) {
      seen.push_back(r->size);
      EXPECT_TRUE(socket->send_to(Bytes(buf).first(r->size), r->from));
    }
  };
  auto r =
      run(script.command(std::string(GetParam().ours) + " " + std::to_string(socket->local().port)),
          echo);
  EXPECT_TRUE(r.ok()) << r.output;
  for (const char* line : {"size 0 ok", "size 1 ok", "size 1400 ok", "size 8000 ok"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 1400, 8000}));
}

TEST_P(LinuxPeer, ClosedPortIsRefused) {
  const Script script(R"(import socket, sys
s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((sys.argv[1], 9))
s.send(b'x')
try:
    s.recv(10)
except ConnectionRefusedError:
    print('refused')
)");
  auto r = run(script.command(GetParam().ours));
  EXPECT_NE(r.output.find("refused"), std::string::npos) << r.output;
  EXPECT_EQ(stack_->drops()[Drop::udp_no_socket], 1u);
}

TEST_F(LinuxPeer4, OurEchoSocketPingsTheKernel) {
  auto socket = *stack_->echo().open(kFamilies[0].kernel);
  const Buffer request = testing::icmp4(icmp4::kEchoRequest, 0, 0x00000007, testing::pattern(13));
  ASSERT_TRUE(socket->write(request));
  socket->set_read_deadline(Clock::now() + 5s);
  Buffer buf(21);
  std::optional<Result<std::optional<size_t>>> got;
  pump([&] {
    auto r = socket->read(buf, Clock::now());
    if (!r || *r) got = r;
    return got.has_value();
  });
  ASSERT_TRUE(got && *got) << (got ? got->error().text : "no answer");
  EXPECT_EQ(***got, 21u);
  auto reply = IcmpView::parse(buf);
  EXPECT_EQ(reply->type(), icmp4::kEchoReply);
  EXPECT_EQ(reply->identifier(), socket->identifier());
  EXPECT_EQ(reply->sequence(), 7);
  EXPECT_TRUE(std::ranges::equal(reply->body(), testing::pattern(13)));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, LinuxPeer, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) {
                           return ip(info.param.ours).is4() ? "IPv4" : "IPv6";
                         });

}  // namespace
}  // namespace burrow::net
