// Our WireGuard device against Debian's wireguard-go, each in a network namespace this
// test makes and removes. Needs root, /dev/net/tun, wireguard-go, wg and ping; skips
// without them.
//
//   netns "us"                                      netns "them"
//   this test's network thread:                     wireguard-go on TUN <tag>
//   our device over an echo stack                   10.201.0.2/24, fd01::2/64
//   holding 10.201.0.1 and fd01::1                  UDP port 51820
//   veth-us 10.200.0.1/24 fd00:200::1/64 <------> veth-them 10.200.0.2/24 fd00:200::2/64
//
// The kernel on the wireguard-go side pings our tunnel addresses; our echo stack answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/random.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "src/tunnel/device/wireguard_runner.hpp"
#include "src/tunnel/loop/stack_runner.hpp"
#include "src/tunnel/testing/echo_packet_device.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"
#include "tests/support/netns.hpp"

namespace burrow::tunnel {
namespace {

using burrow::testing::NetNamespace;
using testing::EchoPacketDevice;
using testing::hex;
using testing::LoopThread;
using testing::RecordingLog;
using testing::ScopedNetns;

std::string base64(const std::array<uint8_t, 32>& key) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, key.data(), int(key.size()));
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

std::string why_skip() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const char* tool : {"wireguard-go", "wg", "ping"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
      return std::string("needs ") + tool;
    }
  }
  return "";
}

class WireguardGoInterop : public ::testing::Test {
 protected:
  // wireguard-go's UAPI socket is named after its interface in one directory for all
  // namespaces, so the name must be unique on the host.
  const std::string tag = "bwi" + std::to_string(getpid() % 1000000);
  const std::string key_file = "/tmp/" + tag + ".key";

  void SetUp() override {
    if (std::string why = why_skip(); !why.empty()) GTEST_SKIP() << why;
    auto us = NetNamespace::create("bwi-us");
    auto them = NetNamespace::create("bwi-wg");
    ASSERT_TRUE(us && them);
    us_.emplace(std::move(*us));
    them_.emplace(std::move(*them));
    ASSERT_TRUE(in_us("ip link add veth-us type veth peer name veth-them netns " + them_->name()));
    for (auto [n, dev] : {std::pair{1, "veth-us"}, std::pair{2, "veth-them"}}) {
      const std::string d = dev, i = std::to_string(n);
      const std::string cmd = "ip addr add 10.200.0." + i + "/24 dev " + d +
                              " && ip addr add fd00:200::" + i + "/64 dev " + d +
                              " nodad && ip link set " + d + " up";
      ASSERT_TRUE(n == 1 ? in_us(cmd) : in_them(cmd)) << cmd;
    }
    auto go = them_->start("LOG_LEVEL=verbose exec wireguard-go -f " + tag);
    ASSERT_TRUE(go) << go.error().text;
    go_pid_ = *go;
    const std::string sock = "/var/run/wireguard/" + tag + ".sock";
    for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << them_->output(go_pid_);

    // Our side lives in its namespace: sockets belong to the namespace of the thread that
    // opens them, and the network thread inherits this thread's.
    {
      ScopedNetns in(us_->name());
      ASSERT_TRUE(in.entered());
      loop_ = std::make_unique<LoopThread>();
    }
    our_key_ = wg::crypto::generate_private_key(random_);
    go_key_ = wg::crypto::generate_private_key(random_);
    runner_ = std::make_unique<WireGuardRunner>(loop_->io, echo_, log_, random_);
  }

  void TearDown() override {
    if (runner_) runner_->close();
    runner_.reset();
    if (loop_) loop_->run([&] { stack_runner_.reset(), stack_.reset(); });
    loop_.reset();
    if (HasFailure() && go_pid_ > 0) {
      std::printf("wireguard-go said:\n%s\n", them_->output(go_pid_).c_str());
    }
    them_.reset();  // stops wireguard-go, which takes its TUN device along
    us_.reset();
    unlink(key_file.c_str());
  }

  bool in_us(const std::string& cmd) { return us_->run(cmd).ok(); }
  bool in_them(const std::string& cmd) { return them_->run(cmd).ok(); }

  // Gives wireguard-go its key, our device as its peer, and its tunnel addresses.
  void configure_wireguard_go(const std::string& endpoint_of_us) {
    {
      int fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      const std::string text = base64(go_key_.array()) + "\n";
      ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
      close(fd);
    }
    std::string cmd = "wg set " + tag + " private-key " + key_file + " listen-port 51820 peer " +
                      base64(wg::crypto::public_key_of(our_key_)) +
                      " allowed-ips 10.201.0.1/32,fd01::1/128";
    if (!endpoint_of_us.empty()) cmd += " endpoint " + endpoint_of_us;
    ASSERT_TRUE(in_them(cmd)) << cmd;
    ASSERT_TRUE(in_them("ip addr add 10.201.0.2/24 dev " + tag + " && ip addr add fd01::2/64 dev " +
                        tag + " nodad && ip link set " + tag + " up"));
  }

  std::string our_config(const std::string& endpoint, int keepalive) {
    return "private_key=" + hex(our_key_.array()) +
           "\npublic_key=" + hex(wg::crypto::public_key_of(go_key_)) +
           "\nallowed_ip=10.201.0.2/32\nallowed_ip=fd01::2/128\nendpoint=" + endpoint +
           "\npersistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  }

  // The unix time of wireguard-go's last handshake with us, 0 if none.
  long last_handshake() {
    std::string out = them_->run("wg show " + tag + " latest-handshakes").output;
    size_t tab = out.find('\t');
    return tab == std::string::npos ? -1 : std::atol(out.c_str() + tab + 1);
  }

  bool ping_us(const std::string& addr, const std::string& options = "") {
    return in_them("ping -c 5 -i 0.2 -W 3 " + options + " " + addr);
  }

  SystemRandom random_;
  EchoPacketDevice echo_{{IpAddress::v4({10, 201, 0, 1}), *parse_ip("fd01::1")}};
  RecordingLog log_;
  Secret<32> our_key_, go_key_;
  std::unique_ptr<LoopThread> loop_;
  std::unique_ptr<WireGuardRunner> runner_;
  std::unique_ptr<net::Stack> stack_;  // made, used and dropped on the network thread
  std::unique_ptr<StackRunner> stack_runner_;
  std::optional<NetNamespace> us_, them_;
  pid_t go_pid_ = -1;
};

TEST_F(WireguardGoInterop, WeStartTheHandshakeAndTheirKernelPingsUs) {
  configure_wireguard_go("");
  ASSERT_TRUE(runner_->apply(our_config("10.200.0.2:51820", 5)));
  ASSERT_TRUE(runner_->up());
  EXPECT_TRUE(ping_us("10.201.0.1"));
  EXPECT_TRUE(ping_us("fd01::1"));
  EXPECT_GE(loop_->run([&] { return echo_.answered(); }), 10u);
  EXPECT_GT(last_handshake(), 0);
}

TEST_F(WireguardGoInterop, TheyStartTheHandshakeOverIpv6) {
  // Without a keepalive our side sends nothing by itself, so the handshake that carries
  // the pings can only come from wireguard-go, which knows our endpoint.
  ASSERT_TRUE(runner_->apply(our_config("[fd00:200::2]:51820", 0)));
  ASSERT_TRUE(runner_->up());
  const uint16_t port = runner_->port();
  configure_wireguard_go("[fd00:200::1]:" + std::to_string(port));
  EXPECT_EQ(last_handshake(), 0);
  EXPECT_TRUE(ping_us("10.201.0.1"));
  EXPECT_TRUE(ping_us("fd01::1"));
  EXPECT_GT(last_handshake(), 0);
}

TEST_F(WireguardGoInterop, OurStackAnswersTheirKernelThroughTheTunnel) {
  // The echo stand-in gives way to the real stack.
  runner_->close();
  loop_->run([&] {
    auto made = net::Stack::create(IpAddress::v4({10, 201, 0, 1}), IpAddress::v4({10, 201, 0, 2}),
                                   net::kTunnelMtu, random_);
    ASSERT_TRUE(made) << made.error().text;
    stack_ = std::move(*made);
    stack_runner_ = std::make_unique<StackRunner>(loop_->io, *stack_);
  });
  ASSERT_TRUE(stack_runner_);
  runner_ = std::make_unique<WireGuardRunner>(loop_->io, *stack_runner_, log_, random_);
  configure_wireguard_go("");
  ASSERT_TRUE(runner_->apply(our_config("10.200.0.2:51820", 5)));
  ASSERT_TRUE(runner_->up());
  EXPECT_TRUE(ping_us("10.201.0.1"));
  // Large echoes too: 1392 bytes of payload fill the 1420-byte tunnel MTU exactly.
  EXPECT_TRUE(ping_us("10.201.0.1", "-s 1392 -M do"));
}

// Runs for a little over two minutes: we initiated the session, so at 120 s we start a new
// handshake while the pings flow, and the old session must carry them until the new one
// is ready.
TEST_F(WireguardGoInterop, PingsFlowAcrossARekeyWithoutLoss) {
  configure_wireguard_go("");
  ASSERT_TRUE(runner_->apply(our_config("10.200.0.2:51820", 5)));
  ASSERT_TRUE(runner_->up());
  ASSERT_TRUE(ping_us("10.201.0.1"));
  const long first = last_handshake();
  ASSERT_GT(first, 0);

  const int count = 650;  // one every 0.2 s: 130 s
  const std::string out =
      them_
          ->run("ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 10.201.0.1",
                std::chrono::seconds(200))
          .output;
  EXPECT_NE(out.find(std::to_string(count) + " received"), std::string::npos) << out;
  EXPECT_GE(last_handshake(), first + 120) << "no rekey happened";
}

}  // namespace
}  // namespace burrow::tunnel
