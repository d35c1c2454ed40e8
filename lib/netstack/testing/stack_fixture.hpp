#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/base/random.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/netstack/testing/packets.hpp"

namespace burrow::net::testing {

// A stack on one address, driven by hand: packets in, emitted packets collected.
class StackFixture {
 public:
  explicit StackFixture(const char* local, uint64_t seed = 1)
      : random_(seed), stack_(*Stack::create(ip(local), ip("10.0.0.53"), kTunnelMtu, random_)) {}

  Stack& stack() { return *stack_; }
  Instant now() const { return now_; }
  void advance(Duration d) {
    now_ += d;
    stack_->on_timer(now_);
  }
  void in(Bytes packet) { stack_->put_inbound(packet, now_); }
  // Every packet the stack has queued since the last call.
  std::vector<Buffer> out() {
    std::vector<Buffer> all;
    while (auto p = stack_->take_outbound()) all.emplace_back(p->bytes().begin(), p->bytes().end());
    return all;
  }
  uint64_t drops(Drop reason) const { return stack_->drops()[reason]; }

 private:
  SeededRandom random_;
  std::unique_ptr<Stack> stack_;
  Instant now_ = Instant{} + std::chrono::hours(1);
};

// A Random that always yields the same 32-bit value, to pin down choices drawn from it.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(uint32_t value) : value_(value) {}
  void fill(MutableBytes out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(value_ >> (8 * (i % 4)));
  }

 private:
  uint32_t value_;
};

}  // namespace burrow::net::testing
