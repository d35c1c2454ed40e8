#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/base/clock.hpp"

namespace burrow::net {

// The retransmission timer's value, RFC 6298.
//
// Minimum RTO: 200 ms, as Linux has used for decades, not the RFC's 1 s. Our paths run
// 20-200 ms; with a 1 s floor every tail loss that dupACKs cannot repair costs 5-50 RTTs
// of silence, and the RFC's own reason for the floor (coarse clocks, spurious timeouts)
// does not hold with a 1 ms timestamp clock and SRTT + 4·RTTVAR above it. Maximum 120 s
// (Linux TCP_RTO_MAX; RFC 6298 §2.5 allows any maximum of at least 60 s).
//
// Karn's rule is the caller's: feed only samples from segments that were not
// retransmitted, or from timestamps (RFC 7323 §4), which are never ambiguous.
class RttEstimator {
 public:
  static constexpr Duration kInitialRto =
      std::chrono::seconds(1);  // before any sample, RFC 6298 §2.1
  static constexpr Duration kFallbackRto =
      std::chrono::seconds(3);  // handshake retransmitted, RFC 6298 §5.7
  static constexpr Duration kMinRto = std::chrono::milliseconds(200);
  static constexpr Duration kMaxRto = std::chrono::seconds(120);
  static constexpr Duration kGranularity =
      std::chrono::milliseconds(1);  // G: the timestamp clock's tick

  // One RTT measurement. `samples_per_rtt` is how many samples a window yields when
  // every ACK is measured by timestamps; RFC 7323 Appendix G divides the gains by it
  // (ExpectedSamples = ceil(FlightSize / (2·SMSS))) so SRTT keeps about one RTT of
  // history. Pass 1 for one sample per RTT. Resets the backoff (RFC 6298 §5.7 note).
  void on_sample(Duration rtt, uint32_t samples_per_rtt = 1);
  // The retransmission timer expired: doubles the RTO up to the maximum (§5.5).
  void on_timeout();
  // The SYN-ACK was retransmitted and no sample came from the handshake: the RTO starts
  // at 3 s instead of 1 s (RFC 6298 §5.7). No effect once a sample exists.
  void on_handshake_retransmitted();

  // The timer value now: the base RTO times the backoff, within [kMinRto, kMaxRto].
  Duration rto() const;
  bool has_sample() const { return has_sample_; }
  Duration srtt() const { return srtt_; }
  Duration rttvar() const { return rttvar_; }
  // The smallest sample seen (for RACK's reordering window and for HyStart++).
  Duration min_rtt() const { return min_rtt_; }
  // How many times the timer has backed off since the last sample.
  uint32_t backoffs() const { return backoffs_; }

 private:
  Duration srtt_{0};
  Duration rttvar_{0};
  Duration min_rtt_ = Duration::max();
  Duration base_rto_ = kInitialRto;
  uint32_t backoffs_ = 0;
  bool has_sample_ = false;
};

// RFC 7323 timestamps on a 1 ms clock (§5.4 allows 1 ms to 1 s per tick). `offset` is a
// per-connection random value so TSval does not reveal the host's uptime.
uint32_t timestamp_now(Instant now, uint32_t offset);
// The RTT that an echoed TSecr measures (RTTM, RFC 7323 §4.1), or nothing when the echo
// cannot be a real one: from the future, or older than the maximum RTO.
std::optional<Duration> rtt_from_echo(uint32_t ts_now, uint32_t tsecr);

}  // namespace burrow::net
