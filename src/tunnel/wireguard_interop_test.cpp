// Our WireGuard device against Debian's wireguard-go, each in a network namespace this
// test makes and removes. Needs root, /dev/net/tun, wireguard-go, wg and ip; skips
// without them.
//
//   netns <tag>-us                                  netns <tag>-wg
//   this test's network thread:                     wireguard-go on TUN <tag>
//   our device over an echo stack                   10.201.0.2/24, fd01::2/64
//   holding 10.201.0.1 and fd01::1                  UDP port 51820
//       veth <tag>a 10.200.0.1/24 fd00:200::1/64 <--> veth <tag>b 10.200.0.2/24 fd00:200::2/64
//
// The kernel on the wireguard-go side pings our tunnel addresses; our echo stack answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/random.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "src/tunnel/testing/echo_packet_device.hpp"
#include "src/tunnel/testing/wireguard_fixtures.hpp"
#include "src/tunnel/wireguard_runner.hpp"

namespace burrow::tunnel {
namespace {

using testing::EchoPacketDevice;
using testing::hex;
using testing::LoopThread;
using testing::RecordingLog;

int sh(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_output(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string base64(const std::array<uint8_t, 32>& key) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, key.data(), int(key.size()));
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

std::string why_skip() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const char* tool : {"wireguard-go", "wg", "ip", "ping"}) {
    if (sh(std::string("command -v ") + tool) != 0) return std::string("needs ") + tool;
  }
  return "";
}

class WireguardGoInterop : public ::testing::Test {
 protected:
  const std::string tag = "bwi" + std::to_string(getpid() % 1000000);
  const std::string us = tag + "-us", them = tag + "-wg";
  const std::string key_file = "/tmp/" + tag + ".key";
  const std::string go_log = "/tmp/" + tag + "-wireguard-go.log";  // kept for a failing run

  void SetUp() override {
    if (std::string why = why_skip(); !why.empty()) GTEST_SKIP() << why;
    made_ = true;
    ASSERT_EQ(sh("ip netns add " + us), 0);
    ASSERT_EQ(sh("ip netns add " + them), 0);
    ASSERT_EQ(sh("ip link add " + tag + "a netns " + us + " type veth peer name " + tag +
                 "b netns " + them),
              0);
    for (auto [ns, dev, n] : {std::tuple{us, tag + "a", 1}, std::tuple{them, tag + "b", 2}}) {
      const std::string ip = "ip -n " + ns + " ";
      ASSERT_EQ(sh(ip + "addr add 10.200.0." + std::to_string(n) + "/24 dev " + dev), 0);
      ASSERT_EQ(sh(ip + "addr add fd00:200::" + std::to_string(n) + "/64 dev " + dev + " nodad"),
                0);
      ASSERT_EQ(sh(ip + "link set " + dev + " up"), 0);
      ASSERT_EQ(sh(ip + "link set lo up"), 0);
    }
    start_wireguard_go();

    // Our side lives in its namespace: sockets belong to the namespace of the thread that
    // opens them, and the network thread inherits this thread's.
    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns_fd = open(("/run/netns/" + us).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns_fd, 0);
    ASSERT_EQ(setns(ns_fd, CLONE_NEWNET), 0);
    close(ns_fd);
    loop_ = std::make_unique<LoopThread>();
    our_key_ = wg::crypto::generate_private_key(random_);
    go_key_ = wg::crypto::generate_private_key(random_);
    runner_ = std::make_unique<WireGuardRunner>(loop_->io, echo_, log_, random_);
  }

  void TearDown() override {
    if (runner_) runner_->close();
    runner_.reset();
    loop_.reset();
    if (home_ns_ >= 0) {
      setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
    }
    if (go_pid_ > 0) {
      kill(go_pid_, SIGTERM);
      waitpid(go_pid_, nullptr, 0);
    }
    if (made_) {
      sh("ip netns del " + us);
      sh("ip netns del " + them);
    }
    unlink(key_file.c_str());
    if (!HasFailure()) unlink(go_log.c_str());
  }

  void start_wireguard_go() {
    go_pid_ = fork();
    ASSERT_GE(go_pid_, 0);
    if (go_pid_ == 0) {
      int log = open(go_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      setenv("LOG_LEVEL", "verbose", 1);  // its side of the story, for a failing run
      execlp("ip", "ip", "netns", "exec", them.c_str(), "wireguard-go", "-f", tag.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string sock = "/var/run/wireguard/" + tag + ".sock";
    for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << "wireguard-go did not start; see " << go_log;
  }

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
    ASSERT_EQ(sh(cmd), 0) << cmd;
    const std::string ip = "ip -n " + them + " ";
    ASSERT_EQ(sh(ip + "addr add 10.201.0.2/24 dev " + tag), 0);
    ASSERT_EQ(sh(ip + "addr add fd01::2/64 dev " + tag + " nodad"), 0);
    ASSERT_EQ(sh(ip + "link set " + tag + " up"), 0);
  }

  std::string our_config(const std::string& endpoint, int keepalive) {
    return "private_key=" + hex(our_key_.array()) +
           "\npublic_key=" + hex(wg::crypto::public_key_of(go_key_)) +
           "\nallowed_ip=10.201.0.2/32\nallowed_ip=fd01::2/128\nendpoint=" + endpoint +
           "\npersistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  }

  // The unix time of wireguard-go's last handshake with us, 0 if none.
  long last_handshake() {
    std::string out = sh_output("wg show " + tag + " latest-handshakes");
    size_t tab = out.find('\t');
    return tab == std::string::npos ? -1 : std::atol(out.c_str() + tab + 1);
  }

  int ping_us(const std::string& addr) {
    return sh("ip netns exec " + them + " ping -c 5 -i 0.2 -W 3 " + addr);
  }

  SystemRandom random_;
  EchoPacketDevice echo_{{IpAddress::v4({10, 201, 0, 1}), *parse_ip("fd01::1")}};
  RecordingLog log_;
  Secret<32> our_key_, go_key_;
  std::unique_ptr<LoopThread> loop_;
  std::unique_ptr<WireGuardRunner> runner_;
  pid_t go_pid_ = -1;
  int home_ns_ = -1;
  bool made_ = false;
};

TEST_F(WireguardGoInterop, WeStartTheHandshakeAndTheirKernelPingsUs) {
  configure_wireguard_go("");
  ASSERT_TRUE(runner_->apply(our_config("10.200.0.2:51820", 5)));
  ASSERT_TRUE(runner_->up());
  EXPECT_EQ(ping_us("10.201.0.1"), 0) << "see " << go_log;
  EXPECT_EQ(ping_us("fd01::1"), 0);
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
  EXPECT_EQ(ping_us("10.201.0.1"), 0) << "see " << go_log;
  EXPECT_EQ(ping_us("fd01::1"), 0);
  EXPECT_GT(last_handshake(), 0);
}

// Runs for a little over two minutes: we initiated the session, so at 120 s we start a new
// handshake while the pings flow, and the old session must carry them until the new one
// is ready.
TEST_F(WireguardGoInterop, PingsFlowAcrossARekeyWithoutLoss) {
  configure_wireguard_go("");
  ASSERT_TRUE(runner_->apply(our_config("10.200.0.2:51820", 5)));
  ASSERT_TRUE(runner_->up());
  ASSERT_EQ(ping_us("10.201.0.1"), 0) << "see " << go_log;
  const long first = last_handshake();
  ASSERT_GT(first, 0);

  const int count = 650;  // one every 0.2 s: 130 s
  const std::string out = sh_output("ip netns exec " + them + " ping -q -c " +
                                    std::to_string(count) + " -i 0.2 -W 2 10.201.0.1");
  EXPECT_NE(out.find(std::to_string(count) + " received"), std::string::npos) << out;
  EXPECT_GE(last_handshake(), first + 120) << "no rekey happened";
}

}  // namespace
}  // namespace burrow::tunnel
