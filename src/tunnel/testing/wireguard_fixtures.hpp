#pragma once

// Small fixtures for the tests of the WireGuard glue: a network thread, a logger that
// keeps its lines, hex text and ICMP echo requests.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/netstack/wire/checksum.hpp"
#include "lib/wireguard/device_log.hpp"

namespace burrow::tunnel::testing {

// Puts the calling thread into a named network namespace (one of /run/netns) until it
// goes out of scope. Sockets stay in the namespace of the thread that opened them, and
// threads started meanwhile inherit it.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& name) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~ScopedNetns() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// An io_context run by a thread of its own, as the program's network thread runs it.
class LoopThread {
 public:
  LoopThread() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  // Runs f on the loop and returns what it returns.
  template <class F>
  std::invoke_result_t<F> run(F f) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto result = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return result.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A device logger that keeps its lines, for tests that check what was logged.
class RecordingLog final : public wg::DeviceLog {
 public:
  void verbose(std::string_view m) override { add("DEBUG: ", m); }
  void error(std::string_view m) override { add("ERROR: ", m); }
  bool has_error(std::string_view m) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), "ERROR: " + std::string(m)) != lines_.end();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(const char* tag, std::string_view m) {
    std::lock_guard lock(mutex_);
    lines_.push_back(tag + std::string(m));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string hex(const std::array<uint8_t, 32>& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// An ICMP or ICMPv6 echo request as ping sends it: identifier 0x1234, sequence `seq`,
// `payload` bytes counting up from 0.
inline Packet icmp_echo_request(const IpAddress& src, const IpAddress& dst, uint16_t seq,
                                size_t payload) {
  const bool v4 = src.is4();
  const size_t ip = v4 ? 20 : 40, total = ip + 8 + payload;
  Packet p(total);
  uint8_t* b = p.push_back(total);
  std::fill(b, b + total, 0);
  for (size_t i = 0; i < payload; ++i) b[ip + 8 + i] = uint8_t(i);
  if (v4) {
    b[0] = 0x45;
    store_be16(b + 2, uint16_t(total));
    b[8] = 63;
    b[9] = 1;
    std::copy(src.v4_bytes(), src.v4_bytes() + 4, b + 12);
    std::copy(dst.v4_bytes(), dst.v4_bytes() + 4, b + 16);
    store_be16(b + 10, net::internet_checksum({b, 20}));
    b[20] = 8;
  } else {
    b[0] = 0x60;
    store_be16(b + 4, uint16_t(8 + payload));
    b[6] = 58;
    b[7] = 63;
    std::copy(src.bytes().begin(), src.bytes().end(), b + 8);
    std::copy(dst.bytes().begin(), dst.bytes().end(), b + 24);
    b[40] = 128;
  }
  store_be16(b + ip + 4, 0x1234);
  store_be16(b + ip + 6, seq);
  uint32_t sum = v4 ? 0 : net::pseudo_header_sum(src, dst, 58, uint32_t(8 + payload));
  store_be16(b + ip + 2, net::checksum_finish(net::checksum_add({b + ip, 8 + payload}, sum)));
  return p;
}

}  // namespace burrow::tunnel::testing
