#pragma once

#include <cstdint>

#include "lib/base/clock.hpp"

namespace burrow::net {

// Spreads what a connection sends over the round trip. An ACK clock alone lets whatever
// an ACK frees leave at once, and a batch of ACKs frees hundreds of segments: a burst that
// overflows the queue of the next hop (a WireGuard server's UDP receive buffer, a router)
// although the average rate would fit. Paced, segments leave at a rate derived from the
// congestion window and the smoothed RTT, as Linux's TCP paces: twice cwnd per SRTT
// while slow start still has far to go (cwnd below half of ssthresh), so slow start can
// double the window each round trip, and 1.2 times cwnd per SRTT after it.
//
// Small bursts stay allowed: after a pause up to burst_bytes() leave back to back (about
// a millisecond at the rate, at least an initial window, at most 64 KiB, the size of one
// coalesced send), so a driver that wakes up once per burst does not wake per segment,
// and a request/response flow is never delayed. Without an RTT sample nothing is paced.
//
// A token bucket in bytes: it fills at the rate up to a burst, and a segment may leave
// while it is not empty (the one that empties it may overdraw it).
class Pacer {
 public:
  // The window's limits and SRTT (zero: no sample yet), for segments of at most `mss`
  // bytes, from `now` on.
  void set_rate(uint32_t cwnd, uint32_t ssthresh, Duration srtt, uint32_t mss, Instant now);
  // Whether the next segment may leave at `now`.
  bool ready(Instant now) const { return now >= next_send(); }
  // When it may, if not now.
  Instant next_send() const;
  // `bytes` left at `now`.
  void on_sent(uint32_t bytes, Instant now);

  double bytes_per_second() const { return bytes_per_second_; }
  uint32_t burst_bytes() const { return burst_bytes_; }

 private:
  // The bucket's bytes at `now`: what was left at filled_at_ plus what the rate adds since.
  double tokens_at(Instant now) const;
  // A full bucket: one burst less the segment that may overdraw it.
  double full() const { return double(burst_bytes_ - mss_); }

  double bytes_per_second_ = 0;  // 0: not paced
  uint32_t burst_bytes_ = 0;
  uint32_t mss_ = 0;
  double tokens_ = 0;  // at filled_at_; below zero after the segment that overdrew it
  Instant filled_at_{};
};

}  // namespace burrow::net
