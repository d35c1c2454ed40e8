#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"

namespace burrow::testing {

// A packet device a test plays by hand: what it send()s waits to be read by the other side,
// and what the other side writes is kept in received(). Stands in for a stack or a tunnel
// end where a test needs to craft and inspect single packets.
class QueueDevice final : public PacketDevice {
 public:
  explicit QueueDevice(int mtu = 1420) : mtu_(mtu) {}

  int mtu() const override { return mtu_; }
  void write(Packet packet, Instant) override { received_.push_back(std::move(packet)); }
  std::optional<Packet> read() override {
    if (outbox_.empty()) return std::nullopt;
    Packet p = std::move(outbox_.front());
    outbox_.pop_front();
    return p;
  }
  void on_readable(std::function<void()> callback) override { on_readable_ = std::move(callback); }

  // Queues a packet for read(), telling the reader when the queue was empty.
  void send(Packet packet) {
    outbox_.push_back(std::move(packet));
    if (outbox_.size() == 1 && on_readable_) on_readable_();
  }
  std::deque<Packet>& received() { return received_; }

 private:
  int mtu_;
  std::deque<Packet> outbox_;
  std::deque<Packet> received_;
  std::function<void()> on_readable_;
};

}  // namespace burrow::testing
