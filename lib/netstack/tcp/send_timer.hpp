#pragma once

#include "lib/base/clock.hpp"

namespace burrow::net {

// The send side's timer. A connection waits for at most one of four things at a time,
// so one deadline serves them all and the kind says which is armed: the SYN-ACK's
// retransmission during the handshake; the retransmission timeout (RFC 6298) while data
// is in flight; a tail loss probe (RFC 8985 section 7) that fires before the RTO would;
// the persist timer (RFC 9293 3.8.6.1) that probes a window closed to nothing.
class SendTimer {
 public:
  enum class Kind { none, syn_ack, retransmit, tail_probe, persist };

  void arm(Kind kind, Instant at) {
    kind_ = kind;
    at_ = kind == Kind::none ? kNever : at;
  }
  void stop() { arm(Kind::none, kNever); }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  bool armed() const { return kind_ != Kind::none; }
  Instant at() const { return at_; }

  // At expiry: what was armed, the timer stopped (the handler may arm it again).
  Kind take_expired(Instant now) {
    if (at_ > now) return Kind::none;
    const Kind kind = kind_;
    stop();
    return kind;
  }

 private:
  Kind kind_ = Kind::none;
  Instant at_ = kNever;
};

}  // namespace burrow::net
