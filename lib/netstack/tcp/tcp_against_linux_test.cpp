// Our TCP against the Linux kernel's, over a TUN device in a network namespace made for each
// test. The kernel is the client (python3, testdata/tcp_peer.py); our side sinks,
// sources or echoes. Both sides hash what they sent and received, and the hashes must agree.
//
//   kernel (netns)                      this process
//   192.168.4.1/24, fd00:4::1/64  TUN  <-> [impairment each way] <-> Stack 192.168.4.28
//   python3 tcp_peer.py                                              or fd00:4::28
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/random.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "tests/support/stack_over_tun.hpp"

namespace burrow::net {
namespace {

using namespace std::chrono_literals;
using burrow::testing::ImpairmentConfig;
using burrow::testing::StackOverTun;

constexpr size_t kMiB = 1024 * 1024;

const std::string& peer_script() {
  static const std::string path =
      (std::filesystem::path(__FILE__).parent_path() / "testdata" / "tcp_peer.py").string();
  return path;
}

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(Bytes b) { crypto_hash_sha256_update(&state_, b.data(), b.size()); }
  std::string hex() {
    uint8_t out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state copy = state_;
    crypto_hash_sha256_final(&copy, out);
    char text[2 * sizeof out + 1];
    sodium_bin2hex(text, sizeof text, out, sizeof out);
    return text;
  }

 private:
  crypto_hash_sha256_state state_;
};

// What our side of one connection does: send `send` bytes of its own (at once, or once the
// peer's FIN came), or echo what it reads; then shut down its sending side and read to the
// peer's FIN, then close.
struct Role {
  size_t send = 0;
  bool after_eof = false;
  bool echo = false;
  bool hold_reads = false;  // read nothing until release()
  size_t close_after = 0;   // close once this many bytes came (0: at the end), unread or not
};

// Our side of one connection, on the stack's thread, driven by its readiness callbacks.
class Session {
 public:
  Session(std::shared_ptr<TcpConnection> c, Role role, uint64_t seed)
      : c_(std::move(c)), role_(role), random_(seed) {
    c_->set_on_readable([this] { pump(); });
    c_->set_on_writable([this] { pump(); });
    pump();
  }
  ~Session() {
    if (!closed_) c_->close();
  }

  void release() {
    role_.hold_reads = false;
    pump();
  }
  bool done() const { return closed_ || error_; }
  const std::optional<std::string>& error() const { return error_; }
  size_t sent() const { return sent_; }
  size_t received() const { return received_; }
  std::string sent_sha() { return sent_hash_.hex(); }
  std::string received_sha() { return received_hash_.hex(); }

 private:
  void pump() {
    for (bool progress = true; progress && !done();) {
      const bool read = read_some();  // both, whatever the first did
      progress = write_some() || read;
      if (eof_ && shut_) {
        c_->close();
        closed_ = true;
      }
    }
  }

  // An echo reads no further than it has written back, so a slow peer slows it down.
  bool read_some() {
    if (eof_ || role_.hold_reads || (role_.echo && out_at_ < out_.size())) return false;
    uint8_t buf[64 * 1024];
    auto r = c_->read(buf);
    if (!r) return fail(r.error().text);
    if (r->kind == IoResult::Kind::would_block) return false;
    if (r->kind == IoResult::Kind::end_of_stream) return eof_ = true;
    Bytes got(buf, r->bytes);
    received_ += got.size();
    received_hash_.update(got);
    if (role_.close_after != 0 && received_ >= role_.close_after) {
      c_->close();
      closed_ = true;
      return false;
    }
    if (role_.echo) {
      out_.assign(got.begin(), got.end());
      out_at_ = 0;
    }
    return true;
  }

  bool write_some() {
    if (shut_ || (role_.after_eof && !eof_)) return false;
    if (out_at_ == out_.size()) refill();
    if (out_at_ == out_.size()) {
      if (role_.echo && !eof_) return false;
      c_->shutdown_write();
      return shut_ = true;
    }
    auto w = c_->write(Bytes(out_).subspan(out_at_));
    if (!w) return fail(w.error().text);
    if (w->kind == IoResult::Kind::would_block) return false;
    out_at_ += w->bytes;
    return true;
  }

  // Our own bytes to send: the next chunk of a seeded stream.
  void refill() {
    if (role_.echo || sent_ == role_.send) return;
    out_.resize(std::min<size_t>(256 * 1024, role_.send - sent_));
    random_.fill(out_);
    out_at_ = 0;
    sent_ += out_.size();
    sent_hash_.update(out_);
  }

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::shared_ptr<TcpConnection> c_;
  Role role_;
  SeededRandom random_;
  std::vector<uint8_t> out_;
  size_t out_at_ = 0;
  size_t sent_ = 0;  // own bytes (an echo counts in received_)
  size_t received_ = 0;
  Sha256 sent_hash_, received_hash_;
  bool eof_ = false;
  bool shut_ = false;
  bool closed_ = false;
  std::optional<std::string> error_;
};

// A listener that gives every connection it accepts a Session with the same role.
class Server {
 public:
  Server(TcpLayer& tcp, const IpAddress& local, Role role) : role_(role) {
    listener_ = *tcp.listen(local, 0);
    listener_->set_on_acceptable([this] { accept(); });
  }
  ~Server() { listener_->close(); }

  uint16_t port() const { return listener_->port(); }
  void release_reads() {
    role_.hold_reads = false;
    for (auto& s : sessions_) s->release();
  }
  std::vector<std::unique_ptr<Session>>& sessions() { return sessions_; }
  size_t finished() const {
    size_t n = 0;
    for (auto& s : sessions_) n += s->done();
    return n;
  }

 private:
  void accept() {
    for (size_t i = 0; i < 4096; ++i) {
      auto c = listener_->try_accept();
      if (!c || !*c) return;
      sessions_.push_back(std::make_unique<Session>(std::move(*c), role_, sessions_.size() + 1));
    }
  }

  Role role_;
  std::shared_ptr<TcpListener> listener_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// The kernel's report of one connection, parsed from tcp_peer.py's output.
struct PeerReport {
  size_t sent = 0, received = 0;
  std::string sent_sha, received_sha;
};

std::optional<PeerReport> parse_report(const std::string& output) {
  static const std::regex line(
      "sent=(\\d+) sent_sha=([0-9a-f]{64}) received=(\\d+) received_sha=([0-9a-f]{64})");
  std::smatch m;
  if (!std::regex_search(output, m, line)) return std::nullopt;
  return PeerReport{std::stoul(m[1]), std::stoul(m[3]), m[2], m[4]};
}

struct Family {
  const char* name;
  const char* local;
};
constexpr Family kIpv4{"ipv4", "192.168.4.28"};
constexpr Family kIpv6{"ipv6", "fd00:4::28"};

// A stack on one address over a TUN link to the kernel, the link impaired as asked, and our
// Server on it; the kernel's side runs tcp_peer.py.
class KernelLink {
 public:
  KernelLink(const Family& family, ImpairmentConfig to_kernel = {},
             ImpairmentConfig from_kernel = {}) {
    testing::StackOverTunConfig config;
    config.local = *parse_ip(family.local);
    config.to_kernel = to_kernel;
    config.from_kernel = from_kernel;
    auto made = StackOverTun::create(config);
    if (!made) {
      error_ = made.error().text;
      return;
    }
    net_ = std::move(*made);
    local_ = config.local;
  }
  ~KernelLink() {
    if (net_) net_->call([this] { server_.reset(); });
  }

  const std::optional<std::string>& error() const { return error_; }
  StackOverTun& net() { return *net_; }

  uint16_t serve(Role role) {
    return net_->call([&] {
      server_ = std::make_unique<Server>(net_->tcp(), local_, role);
      return server_->port();
    });
  }
  void release_reads() {
    net_->call([&] { server_->release_reads(); });
  }
  // Starts tcp_peer.py in the namespace against our listener.
  Result<pid_t> start_peer(uint16_t port, const std::string& flags, Duration timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return net_->netns().start("python3 " + peer_script() + " " + local_.to_string() + " " +
                               std::to_string(port) + " --timeout " + std::to_string(seconds - 5) +
                               " " + flags);
  }
  testing::CommandResult run_peer(uint16_t port, const std::string& flags, Duration timeout) {
    auto pid = start_peer(port, flags, timeout);
    if (!pid) return {.output = pid.error().text};
    return net_->netns().wait(*pid, timeout);
  }
  // Waits (bounded) until `n` sessions have finished on our side.
  bool wait_finished(size_t n, Duration timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (net_->call([&] { return server_->finished() >= n; })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Runs `f` on the stack's thread with our side's sessions.
  template <typename F>
  auto with_sessions(F f) {
    return net_->call([&] { return f(server_->sessions()); });
  }

 private:
  std::optional<std::string> error_;
  std::unique_ptr<StackOverTun> net_;
  IpAddress local_;
  std::unique_ptr<Server> server_;
};

#define SKIP_WITHOUT_TUN() \
  if (auto why = burrow::testing::tun_unavailable_reason()) GTEST_SKIP() << *why

// One connection: who sends how much and when, and the link's impairments.
struct TransferCase {
  const char* name;
  size_t kernel_sends;
  bool kernel_after_eof;
  size_t we_send;
  bool we_after_eof;
  ImpairmentConfig impairment;  // both ways, each with its own seed
  // Neither side reads for the first seconds, so each fills the other's window to zero.
  bool hold_reads = false;
  int timeout_s = 60;
};

// Runs one transfer and checks that each side received exactly what the other sent.
void check_transfer(const Family& family, const TransferCase& t) {
  ImpairmentConfig to_kernel = t.impairment, from_kernel = t.impairment;
  from_kernel.seed = t.impairment.seed + 1000;
  KernelLink env(family, to_kernel, from_kernel);
  ASSERT_FALSE(env.error()) << *env.error();
  const uint16_t port = env.serve({t.we_send, t.we_after_eof, false, t.hold_reads});
  std::string flags = "--send " + std::to_string(t.kernel_sends);
  if (t.kernel_after_eof) flags += " --after-eof";
  if (t.hold_reads) flags += " --hold-reads 2";
  const auto timeout = std::chrono::seconds(t.timeout_s);
  auto pid = env.start_peer(port, flags, timeout);
  ASSERT_TRUE(pid) << pid.error().text;
  if (t.hold_reads) {
    std::this_thread::sleep_for(2s);
    env.release_reads();
  }
  auto result = env.net().netns().wait(*pid, timeout);
  ASSERT_TRUE(result.ok()) << result.output;
  auto report = parse_report(result.output);
  ASSERT_TRUE(report) << result.output;
  ASSERT_TRUE(env.wait_finished(1, 20s));
  env.with_sessions([&](auto& sessions) {
    ASSERT_EQ(sessions.size(), 1u);
    auto& s = *sessions[0];
    ASSERT_FALSE(s.error()) << *s.error();
    EXPECT_EQ(report->sent, t.kernel_sends);
    EXPECT_EQ(s.received(), t.kernel_sends);
    EXPECT_EQ(s.received_sha(), report->sent_sha);
    EXPECT_EQ(s.sent(), t.we_send);
    EXPECT_EQ(report->received, t.we_send);
    EXPECT_EQ(report->received_sha, s.sent_sha());
  });
}

class TcpLinuxTransfer : public ::testing::TestWithParam<std::tuple<Family, TransferCase>> {};

TEST_P(TcpLinuxTransfer, EachSideReceivesExactlyWhatTheOtherSent) {
  SKIP_WITHOUT_TUN();
  check_transfer(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

ImpairmentConfig loss(double p) {
  return {.seed = 7, .drop = p};
}
ImpairmentConfig reordering() {
  return {.seed = 8, .reorder = 0.02};
}
ImpairmentConfig duplication() {
  return {.seed = 9, .duplicate = 0.02};
}
ImpairmentConfig delay(Duration d) {
  return {.seed = 10, .delay = d};
}
ImpairmentConfig hostile_path() {
  return {
      .seed = 11, .drop = 0.02, .duplicate = 0.01, .reorder = 0.02, .delay = 20ms, .jitter = 5ms};
}

const TransferCase kTransfers[] = {
    // Bulk each way over a clean link.
    {"upload_64MiB", 64 * kMiB, false, 0, false, {}},
    {"download_64MiB", 0, false, 64 * kMiB, false, {}},
    // Half-close: one side's FIN first, then the other keeps sending.
    {"kernel_closes_first", 1 * kMiB, false, 4 * kMiB, true, {}},
    {"we_close_first", 4 * kMiB, true, 1 * kMiB, false, {}},
    // Both ways at once under the link's impairments.
    {"both_ways_loss_1pct", 8 * kMiB, false, 8 * kMiB, false, loss(0.01)},
    {"both_ways_loss_5pct", 8 * kMiB, false, 8 * kMiB, false, loss(0.05), false, 120},
    {"both_ways_reordering", 8 * kMiB, false, 8 * kMiB, false, reordering()},
    {"both_ways_duplication", 8 * kMiB, false, 8 * kMiB, false, duplication()},
    {"both_ways_delay_50ms", 8 * kMiB, false, 8 * kMiB, false, delay(50ms)},
    {"both_ways_all_impairments", 2 * kMiB, false, 2 * kMiB, false, hostile_path(), false, 90},
    // Zero windows both ways, then reads resume: window updates and persist probes.
    {"zero_window_each_way", 8 * kMiB, false, 8 * kMiB, false, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Linux, TcpLinuxTransfer,
                         ::testing::Combine(::testing::Values(kIpv4, kIpv6),
                                            ::testing::ValuesIn(kTransfers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Aborts in each direction: RST from the kernel fails our side's next read or write; our
// close with bytes left unread resets the kernel's connection instead of ending it cleanly.
class TcpLinuxReset : public ::testing::TestWithParam<Family> {};

TEST_P(TcpLinuxReset, KernelResetFailsOurSide) {
  SKIP_WITHOUT_TUN();
  KernelLink env(GetParam());
  ASSERT_FALSE(env.error()) << *env.error();
  const uint16_t port = env.serve({.send = 64 * kMiB});
  auto result = env.run_peer(port, "--reset-after 1000000", 60s);
  ASSERT_TRUE(result.ok()) << result.output;
  ASSERT_NE(result.output.find("reset sent"), std::string::npos) << result.output;
  ASSERT_TRUE(env.wait_finished(1, 20s));
  env.with_sessions([&](auto& sessions) {
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_TRUE(sessions[0]->error());
    EXPECT_NE(sessions[0]->error()->find("reset"), std::string::npos) << *sessions[0]->error();
  });
}

TEST_P(TcpLinuxReset, OurCloseWithUnreadBytesResetsTheKernel) {
  SKIP_WITHOUT_TUN();
  KernelLink env(GetParam());
  ASSERT_FALSE(env.error()) << *env.error();
  const uint16_t port = env.serve({.close_after = 1 * kMiB});
  auto result = env.run_peer(port, "--send " + std::to_string(64 * kMiB), 60s);
  ASSERT_TRUE(result.ok()) << result.output;
  EXPECT_NE(result.output.find("reset by peer"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Linux, TcpLinuxReset, ::testing::Values(kIpv4, kIpv6),
                         [](const auto& info) { return std::string(info.param.name); });

// A thousand connections at once, each with bytes of its own, each echoed back whole; over a
// clean link and over one that loses and reorders (SYNs, FINs and data alike).
class TcpLinuxMany : public ::testing::TestWithParam<ImpairmentConfig> {};

TEST_P(TcpLinuxMany, ThousandConcurrentConnectionsAreEachEchoedIntact) {
  SKIP_WITHOUT_TUN();
  constexpr int kConnections = 1000;
  ImpairmentConfig from_kernel = GetParam();
  from_kernel.seed += 1000;
  KernelLink env(kIpv4, GetParam(), from_kernel);
  ASSERT_FALSE(env.error()) << *env.error();
  const uint16_t port = env.serve({.echo = true});
  auto result =
      env.run_peer(port, "--echo --send 16384 --connections " + std::to_string(kConnections), 90s);
  ASSERT_TRUE(result.ok()) << result.output;
  EXPECT_NE(result.output.find("echoed 1000 of 1000"), std::string::npos) << result.output;
  ASSERT_TRUE(env.wait_finished(kConnections, 30s));
  env.with_sessions([&](auto& sessions) {
    ASSERT_EQ(sessions.size(), size_t(kConnections));
    for (auto& s : sessions) {
      ASSERT_FALSE(s->error()) << *s->error();
      EXPECT_EQ(s->received(), 16384u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Linux, TcpLinuxMany,
                         ::testing::Values(ImpairmentConfig{},
                                           ImpairmentConfig{
                                               .seed = 12, .drop = 0.01, .reorder = 0.01}),
                         [](const auto& info) { return info.index == 0 ? "clean" : "lossy"; });

}  // namespace
}  // namespace burrow::net
