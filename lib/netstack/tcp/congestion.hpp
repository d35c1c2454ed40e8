#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/base/clock.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// What one ACK tells the congestion controller.
struct AckSample {
  Instant now;
  // Bytes newly delivered: the cumulative advance plus bytes newly SACKed, each byte
  // counted once (Scoreboard::Update::delivered).
  uint32_t bytes_acked = 0;
  // The smoothed RTT (0 before the first sample) and the sample this ACK gave, if any.
  Duration srtt{0};
  Duration rtt_sample{0};
  bool has_rtt_sample = false;
  // SND.UNA after this ACK and SND.NXT now: delimit rounds for HyStart++.
  Seq snd_una;
  Seq snd_nxt;
  // During loss recovery the window does not grow (RFC 6675 §5, RFC 9438 §4.6).
  bool in_recovery = false;
  // The sender has not been using its window lately (its writer, its send buffer or the
  // peer's window held it back): the window is not grown beyond what is used, or it
  // would balloon and burst later (RFC 7661, RFC 9438 §5.8).
  bool app_limited = false;
};

enum class CongestionAlgorithm { cubic, new_reno };

// The sender's congestion window (RFC 5681), with the algorithm behind it replaceable.
//
// Division of work with the connection: the connection detects loss (dupACKs, the SACK
// scoreboard, RTO), decides when recovery starts and ends (RecoveryPoint, RFC 6675 §5 /
// RFC 6582 `recover`), and limits sending by `pipe` against cwnd() during recovery
// (RFC 6675 §5, step 4.3), which replaces NewReno's window inflation and deflation: the
// scoreboard's non-SACK fallback turns dupACKs into pipe reductions and partial ACKs
// into retransmissions, so cwnd itself stays at ssthresh through recovery (Prr in
// prr.hpp can pace that sending per ACK instead of cwnd − pipe). This class only sizes
// the window at those events. All windows are in bytes.
class CongestionControl {
 public:
  explicit CongestionControl(uint32_t mss);
  virtual ~CongestionControl() = default;

  // New data was acknowledged (grows the window in slow start or avoidance).
  virtual void on_ack(const AckSample& ack) = 0;
  // Loss detected by dupACKs or SACK: recovery starts. Called once per recovery.
  // `flight_size` is the data outstanding when the loss was detected.
  virtual void on_congestion_event(Instant now, uint32_t flight_size) = 0;
  // The cumulative ACK reached the recovery point.
  virtual void on_recovery_exit(Instant now);
  // The retransmission timer expired (first expiry of a loss episode; later backoffs of
  // the same episode do not reduce further: the caller calls this once per episode).
  virtual void on_rto(Instant now, uint32_t flight_size) = 0;
  // The last reduction was spurious (D-SACK or timestamps proved the data arrived,
  // RFC 9438 §4.9): restore the window from before it.
  virtual void on_spurious_reduction(Instant now);
  // Nothing was sent for more than one RTO: restart from min(cwnd, IW) (RFC 5681 §4.1).
  virtual void on_idle_restart(Instant now);
  // The sending MSS changed (path MTU): windows keep their size in segments.
  void set_mss(uint32_t mss);

  virtual std::string_view name() const = 0;

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  uint32_t mss() const { return mss_; }
  bool in_slow_start() const { return cwnd_ < ssthresh_; }
  // RFC 6928: min(10·MSS, max(2·MSS, 14600)).
  static uint32_t initial_window(uint32_t mss);

 protected:
  // Slow start by RFC 3465 byte counting, every acknowledged byte counted: the window
  // doubles per RTT whatever the ACK pattern. A per-ACK limit (RFC 3465's L) would
  // starve it behind receivers that coalesce ACKs, as Linux under load does (one ACK
  // for 30 segments and more), and the burst it guards against is sent anyway: the ACK
  // freed that much of the window. Returns the acknowledged bytes left over once cwnd
  // reached ssthresh, for the caller to count in congestion avoidance.
  uint32_t slow_start(uint32_t bytes_acked);
  // max(min(flight_size, cwnd)·factor, 2·SMSS). With SACK the flight (SND.NXT −
  // SND.UNA) counts the SACKed data above a hole, so while a hole is repaired it grows
  // well past cwnd: cut from there, a loss would leave the window as it was. An
  // application-limited flight below cwnd is what is cut from, as RFC 5681 says.
  uint32_t reduced(uint32_t flight_size, double factor) const;

  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_ = UINT32_MAX;  // "arbitrarily high" until the first loss
  // Saved before each reduction for on_spurious_reduction().
  uint32_t prior_cwnd_ = 0;
  uint32_t prior_ssthresh_ = UINT32_MAX;
};

// Reno/NewReno window sizing (RFC 5681, RFC 6582): halve on loss, additive increase of
// one SMSS per window acknowledged in congestion avoidance.
class NewReno final : public CongestionControl {
 public:
  explicit NewReno(uint32_t mss) : CongestionControl(mss) {}
  void on_ack(const AckSample& ack) override;
  void on_congestion_event(Instant now, uint32_t flight_size) override;
  void on_rto(Instant now, uint32_t flight_size) override;
  std::string_view name() const override { return "newreno"; }

 private:
  uint32_t avoidance_bytes_ = 0;  // acknowledged bytes not yet turned into growth
};

// CUBIC (RFC 9438), the default: beta 0.7, C 0.4, fast convergence, the Reno-friendly
// region, and HyStart++ (RFC 9406) to leave slow start before it overshoots.
class Cubic final : public CongestionControl {
 public:
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;

  explicit Cubic(uint32_t mss) : CongestionControl(mss) {}
  void on_ack(const AckSample& ack) override;
  void on_congestion_event(Instant now, uint32_t flight_size) override;
  void on_recovery_exit(Instant now) override;
  void on_rto(Instant now, uint32_t flight_size) override;
  void on_spurious_reduction(Instant now) override;
  void on_idle_restart(Instant now) override;
  std::string_view name() const override { return "cubic"; }

  // For tests and diagnostics: W_max in segments (0 before the first congestion event),
  // K in seconds, and whether HyStart++ has the sender in conservative slow start.
  double w_max_segments() const { return w_max_; }
  double k_seconds() const { return k_; }
  bool in_conservative_slow_start() const { return hs_.in_css; }

 private:
  void start_epoch(Instant now);
  void avoidance(const AckSample& ack, uint32_t bytes);
  // Slow start (with HyStart++ the first time); returns the acknowledged bytes left
  // for congestion avoidance.
  uint32_t slow_start_step(const AckSample& ack);
  uint32_t hystart_slow_start(const AckSample& ack);
  double w_cubic(double t) const;

  // The congestion-avoidance epoch (RFC 9438 §4.2); windows in segments.
  bool epoch_started_ = false;
  bool reset_w_max_ = false;  // after a timeout: the next epoch has K = 0 (§4.8)
  Instant epoch_start_{};
  double w_max_ = 0;  // 0 until the first congestion event
  double k_ = 0;      // seconds
  double w_est_ = 0;  // the Reno-friendly estimate (§4.3)
  double cwnd_prior_ = 0;
  double carry_bytes_ = 0;  // growth below one byte, kept for the next ACK
  double prior_w_max_ = 0;  // for on_spurious_reduction()

  // HyStart++ (RFC 9406 §4), in the first slow start only.
  struct HyStart {
    bool done = false;    // slow start was left once; plain slow start from now on
    bool in_css = false;  // conservative slow start
    bool round_open = false;
    Seq window_end;  // the round ends when SND.UNA reaches this
    Duration last_round_min = Duration::max();
    Duration current_round_min = Duration::max();
    uint32_t samples = 0;
    Duration css_baseline = Duration::max();
    uint32_t css_rounds = 0;
  } hs_;
};

std::unique_ptr<CongestionControl> make_congestion_control(CongestionAlgorithm algorithm,
                                                           uint32_t mss);

}  // namespace burrow::net
