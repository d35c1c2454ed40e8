#pragma once

#include <cstdint>

namespace burrow::net {

// Proportional Rate Reduction (RFC 6937): how much to send on each ACK during loss
// recovery. Without it, a sender that enters recovery with pipe above the new cwnd
// falls silent until pipe drains, then bursts; PRR spreads the reduction over the
// recovery round instead, sending ssthresh/RecoverFS bytes per byte delivered, and when
// heavy loss has pushed pipe below ssthresh it climbs back no faster than slow start
// (the slow-start reduction bound, the RFC's recommended variant).
//
// Use: start() when recovery begins (after the congestion controller set ssthresh), then
// per ACK in recovery on_ack() with Scoreboard::Update::delivered and the new pipe;
// send segments while quota() covers them, reporting each with on_sent(). A quota
// smaller than a segment is not lost: it is earned again, with more, on the next ACK.
class Prr {
 public:
  void start(uint32_t recover_fs, uint32_t ssthresh, uint32_t mss);
  // Returns the bytes that may be sent in answer to this ACK (also quota()).
  uint32_t on_ack(uint32_t delivered, uint32_t pipe);
  void on_sent(uint32_t bytes);
  uint32_t quota() const { return quota_; }

 private:
  uint64_t delivered_ = 0;  // prr_delivered
  uint64_t out_ = 0;        // prr_out
  uint32_t recover_fs_ = 1;
  uint32_t ssthresh_ = 0;
  uint32_t mss_ = 0;
  uint32_t quota_ = 0;
};

}  // namespace burrow::net
