#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "lib/base/packet.hpp"
#include "lib/base/packet_device.hpp"

namespace burrow::testing {

// A packet device a test plays by hand: what it queue_outbound()s waits to be taken by the
// other side, and what the other side puts inbound is kept in inbound(). Stands in for a
// stack or a tunnel end where a test needs to craft and inspect single packets.
class QueueDevice final : public PacketDevice {
 public:
  explicit QueueDevice(int mtu = 1420) : mtu_(mtu) {}

  int mtu() const override { return mtu_; }
  void put_inbound(Packet packet, Instant) override { inbound_.push_back(std::move(packet)); }
  std::optional<Packet> take_outbound() override {
    if (outbox_.empty()) return std::nullopt;
    Packet p = std::move(outbox_.front());
    outbox_.pop_front();
    return p;
  }
  void on_outbound(std::function<void()> callback) override { on_outbound_ = std::move(callback); }

  // Queues a packet for take_outbound(), telling the taker when the queue was empty.
  void queue_outbound(Packet packet) {
    outbox_.push_back(std::move(packet));
    if (outbox_.size() == 1 && on_outbound_) on_outbound_();
  }
  std::deque<Packet>& inbound() { return inbound_; }

 private:
  int mtu_;
  std::deque<Packet> outbox_;
  std::deque<Packet> inbound_;
  std::function<void()> on_outbound_;
};

}  // namespace burrow::testing
