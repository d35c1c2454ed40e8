#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/netstack/storage/byte_ring.hpp"
#include "lib/netstack/storage/reassembler.hpp"
#include "lib/netstack/tcp/rtt_estimator.hpp"
#include "lib/netstack/tcp/tcp_types.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// The receive side of a connection (RFC 9293 section 3.3.1's receive sequence space):
// the bytes the peer sent, in order for the application and out of order ahead of them,
// up to its FIN; what our next ACK says (RCV.NXT, the window, SACK and D-SACK blocks) and
// when it is due; and how far the window may grow.
//
// It sends nothing itself: the connection asks ack_due() and delayed_ack_at() when to
// send an ACK, builds it from rcv_nxt(), advertise() and sack_blocks(), and reports it
// with on_ack_sent().
class TcpReceiver {
 public:
  explicit TcpReceiver(const TcpConfig& config);
  // The connection moved to a layer with this configuration, which it follows from now on.
  void move_to(const TcpConfig& config) { config_ = &config; }

  // --- the handshake ---

  // The peer's SYN had sequence number `irs`.
  void start(Seq irs);
  // What the handshake settled: the MSS we advertised, whether the window is scaled,
  // and the option bytes every segment carries.
  void negotiate(uint16_t local_mss, bool window_scale, size_t option_bytes);
  // Our SYN-ACK advertised `window`, unscaled.
  void on_syn_ack(uint16_t window) { rcv_adv_ = rcv_nxt_ + window; }
  // The handshake is complete: data may come, and a sender in slow start wants every
  // early segment acknowledged at once.
  void on_established(Instant now);

  Seq irs() const { return irs_; }
  Seq rcv_nxt() const { return rcv_nxt_; }
  uint8_t shift() const { return shift_; }
  size_t limit() const { return buffer_.limit(); }

  // --- segments ---

  // RCV.WND: what we advertised, or more if the buffer takes more by now.
  uint32_t window() const;
  // RFC 9293 3.10.7.4's acceptability test for `len` sequence numbers at `seq`.
  bool acceptable(Seq seq, uint32_t len) const {
    return segment_acceptable(seq, len, rcv_nxt_, window());
  }
  // An unacceptable segment of `len` data bytes at `seq`: the peer gets an ACK at once,
  // reporting a duplicate if the bytes are below RCV.NXT.
  void on_unacceptable(Seq seq, size_t len);
  // The text of an acceptable segment. `rtt` tells how long a silence is, and when the
  // window may grow.
  void on_data(Seq seq, Bytes data, Instant now, const RttEstimator& rtt);
  // The segment's FIN, at sequence number `fin`, noted if it lies in the window.
  void on_fin_seen(Seq fin);
  // Consumes the FIN once every byte before it arrived; true then, once.
  bool take_fin();
  bool fin_received() const { return fin_received_; }

  // --- ACKs ---

  void ack_now() { ack_due_ = true; }
  // An ACK must go before the segment at hand is left.
  bool ack_due() const { return ack_due_; }
  // When the ACK held back goes: the time of the batch that brought two full segments
  // (so at its end), or a delayed-ACK time after a lone segment.
  Instant delayed_ack_at() const { return ack_at_; }
  void cancel_delayed_ack() { ack_at_ = kNever; }
  // An ACK went out acknowledging `ack`: what it reported need not be reported again.
  void on_ack_sent(Seq ack);
  // RCV.NXT as the last ACK sent had it (RFC 7323's Last.ACK.sent).
  Seq last_ack_sent() const { return last_ack_sent_; }
  // The window field for the next segment; moves the advertised right edge.
  uint16_t advertise();
  // The window grew enough since it was last advertised to be worth an ACK of its own.
  bool window_update_due() const;
  // The SACK blocks for the next ACK (RFC 2018, D-SACK first per RFC 2883), at most
  // out.size(). Returns how many were written.
  size_t sack_blocks(std::span<SackBlock> out) const;

  // --- the application's side ---

  // Copies in-order bytes out; returns how many.
  size_t read(MutableBytes out);
  bool readable() const { return !buffer_.empty(); }
  // Bytes that arrived, in order or not, and were never read.
  bool holds_unread() const { return !buffer_.empty() || !ooo_.empty(); }

  // --- memory ---

  // Heap bytes held.
  size_t footprint() const;
  // An empty buffer that still holds memory.
  bool idle_memory() const { return buffer_.empty() && buffer_.capacity() > 0; }
  void shrink_if_empty();
  // Drops every unread byte and gives the memory back.
  void discard();

 private:
  void grant_quick_acks(uint32_t segments) { quick_acks_ = std::max(quick_acks_, segments); }
  void schedule_ack(Instant now);
  // Of the window advertised, what lies beyond RCV.NXT.
  uint32_t advertised_room() const;
  void autotune(Instant now, const RttEstimator& rtt);
  // The least step by which the advertised window moves (RFC 9293 3.8.6.2.2).
  uint32_t window_step() const;

  const TcpConfig* config_;  // its layer's, which may change (move_to)
  Seq irs_, rcv_nxt_;
  Seq rcv_adv_;  // the right edge we have advertised
  uint8_t shift_ = 0;
  uint16_t local_mss_ = 0;    // set by negotiate()
  size_t full_segments_ = 0;  // payload bytes of two full-sized segments
  // Unread bytes and, ahead of them, out-of-order bytes placed by ooo_.
  ByteRing buffer_;
  OutOfOrderAssembler ooo_;
  std::optional<Seq> fin_seq_;  // the peer's FIN, seen but perhaps not yet reached
  bool fin_received_ = false;   // RCV.NXT has passed the peer's FIN

  // ACK scheduling.
  std::optional<SackBlock> dsack_;  // a duplicate to report in the next ACK
  size_t bytes_since_ack_ = 0;
  bool ack_due_ = false;
  uint32_t quick_acks_ = 0;  // data segments still to be ACKed without delay
  Instant ack_at_ = kNever;  // delayed ACK
  Instant last_data_at_{};   // when the last data segment arrived
  Seq last_ack_sent_;

  // Auto-tuning: bytes the application read, in all and when the current measuring
  // round began.
  uint64_t read_total_ = 0;
  uint64_t tune_read_ = 0;
  Instant tune_at_{};
};

}  // namespace burrow::net
