#pragma once

// Test-only stand-in for the TCP/IP stack: a packet device that answers ICMP echo
// requests to its own addresses, as a host would, so the WireGuard side can be tested
// against real peers before and apart from the stack.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/netstack/wire/checksum.hpp"

namespace burrow::tunnel::testing {

class EchoPacketDevice final : public PacketDevice {
 public:
  explicit EchoPacketDevice(std::vector<IpAddress> own, int mtu = 1420)
      : own_(std::move(own)), mtu_(mtu) {}

  int mtu() const override { return mtu_; }

  void put_inbound(Packet packet, Instant) override {
    if (to_reply(packet)) {
      ++answered_;
      queue_outbound(std::move(packet));
      note([](Seen& s) { ++s.answered; });
    } else {
      others_.push_back(std::move(packet));
      note([](Seen& s) { ++s.others; });
    }
  }

  std::optional<Packet> take_outbound() override {
    if (out_.empty()) return std::nullopt;
    Packet p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

  void on_outbound(std::function<void()> callback) override { on_outbound_ = std::move(callback); }
  void hold_outbound(bool held) override {
    holds_.push_back(held);
    note([held](Seen& s) {
      ++s.holds;
      s.held = held;
    });
  }

  // Queues an outbound packet as if the stack had sent it.
  void queue_outbound(Packet packet) {
    const bool was_empty = out_.empty();
    out_.push_back(std::move(packet));
    if (was_empty && on_outbound_) on_outbound_();
  }

  size_t answered() const { return answered_; }
  // Packets that came in and were not echo requests to us, oldest first.
  const std::vector<Packet>& others() const { return others_; }
  // What the device was told by hold_outbound(), in order.
  const std::vector<bool>& holds() const { return holds_; }

  // What has happened so far, as another thread may wait for it.
  struct Seen {
    size_t answered = 0;
    size_t others = 0;
    size_t holds = 0;
    bool held = false;
  };
  // On any thread: waits until `done(seen)` holds, each event waking it, and says whether it
  // came within `limit` (which only keeps a failing test from hanging).
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(seen_mutex_);
    return seen_changed_.wait_for(lock, limit, [&] { return done(seen_); });
  }

 private:
  bool ours(const uint8_t* wire_addr, bool v4) const {
    for (const IpAddress& a : own_) {
      if (a.is4() == v4 && std::equal(a.wire(), a.wire() + a.wire_size(), wire_addr)) return true;
    }
    return false;
  }

  // Turns an echo request to one of our addresses into its reply, in place.
  bool to_reply(Packet& p) {
    uint8_t* b = p.data();
    const size_t n = p.size();
    if (n >= 20 && b[0] >> 4 == 4) {
      const size_t ihl = size_t(b[0] & 15) * 4;
      if (ihl < 20 || n < ihl + 8 || load_be16(b + 2) != n || b[9] != 1 || b[ihl] != 8) {
        return false;
      }
      if (!ours(b + 16, true)) return false;
      swap_addresses(b + 12, 4);
      b[8] = 64;  // a fresh TTL, as a host's own reply has
      store_be16(b + 10, 0);
      store_be16(b + 10, net::internet_checksum({b, ihl}));
      b[ihl] = 0;  // echo reply
      store_be16(b + ihl + 2, 0);
      store_be16(b + ihl + 2, net::internet_checksum({b + ihl, n - ihl}));
      return true;
    }
    if (n >= 48 && b[0] >> 4 == 6) {
      if (load_be16(b + 4) != n - 40 || b[6] != 58 || b[40] != 128) return false;
      if (!ours(b + 24, false)) return false;
      swap_addresses(b + 8, 16);
      b[7] = 64;
      b[40] = 129;  // echo reply
      store_be16(b + 42, 0);
      std::array<uint8_t, 16> src, dst;
      std::copy(b + 8, b + 24, src.begin());
      std::copy(b + 24, b + 40, dst.begin());
      uint32_t sum =
          net::pseudo_header_sum(IpAddress::v6(src), IpAddress::v6(dst), 58, uint32_t(n - 40));
      store_be16(b + 42, net::checksum_finish(net::checksum_add({b + 40, n - 40}, sum)));
      return true;
    }
    return false;
  }

  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(seen_mutex_);
      change(seen_);
    }
    seen_changed_.notify_all();
  }

  static void swap_addresses(uint8_t* src, size_t len) {
    for (size_t i = 0; i < len; ++i) std::swap(src[i], src[len + i]);
  }

  std::vector<IpAddress> own_;
  int mtu_;
  std::deque<Packet> out_;
  std::vector<Packet> others_;
  std::vector<bool> holds_;
  std::function<void()> on_outbound_;
  size_t answered_ = 0;
  std::mutex seen_mutex_;
  std::condition_variable seen_changed_;
  Seen seen_;  // under seen_mutex_
};

}  // namespace burrow::tunnel::testing
