#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/storage/byte_ring.hpp"
#include "lib/netstack/tcp/congestion.hpp"
#include "lib/netstack/tcp/loss_undo.hpp"
#include "lib/netstack/tcp/pacer.hpp"
#include "lib/netstack/tcp/prr.hpp"
#include "lib/netstack/tcp/rack.hpp"
#include "lib/netstack/tcp/receiver.hpp"
#include "lib/netstack/tcp/rtt_estimator.hpp"
#include "lib/netstack/tcp/scoreboard.hpp"
#include "lib/netstack/tcp/send_log.hpp"
#include "lib/netstack/tcp/send_timer.hpp"
#include "lib/netstack/tcp/syn_cookie.hpp"
#include "lib/netstack/tcp/tcp_context.hpp"
#include "lib/netstack/tcp/tcp_types.hpp"
#include "lib/netstack/tcp/time_wait.hpp"
#include "lib/netstack/wire/seq.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::net {

class TcpListener;

// One TCP connection: its control block (RFC 9293 section 3.3.1), its state machine and
// its buffers. It does no I/O itself: segments come in through on_segment, leave through
// the context's IpSender, and on_timer runs its timers at deadline().
//
// The socket side is non-blocking: read and write report would-block, and the
// on_readable / on_writable callbacks say when trying again may succeed. Callbacks run on
// the stack's thread, after the connection has finished handling the event.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // --- socket API ---

  // Copies received bytes into `out`. End of stream once the peer's FIN has been read
  // past; an error once the connection was reset or given up.
  Result<IoResult> read(MutableBytes out);
  // Queues as much of `data` as the send buffer takes and sends what the windows allow.
  // Would-block when the buffer is full; an error after shutdown_write, close or a reset.
  Result<IoResult> write(Bytes data);
  // Sends FIN after the queued data; reading goes on.
  void shutdown_write();
  // Ends the application's use of the connection: FIN after queued data, or RST when
  // received bytes were left unread (RFC 9293 section 3.6.1). Callbacks are dropped.
  void close();
  // Sends RST at once and forgets the connection (RFC 9293 section 3.10.5, ABORT); a
  // pending reader or writer is called back.
  void abort();

  void set_on_readable(std::function<void()> f) { on_readable_ = std::move(f); }
  void set_on_writable(std::function<void()> f) { on_writable_ = std::move(f); }

  const FourTuple& tuple() const { return tuple_; }
  AddrPort local() const { return {tuple_.local_addr, tuple_.local_port}; }
  AddrPort remote() const { return {tuple_.remote_addr, tuple_.remote_port}; }
  TcpState state() const { return state_; }
  // Bytes this connection holds on the heap beyond its own object.
  size_t buffer_footprint() const;
  size_t send_mss() const { return mss_; }
  size_t receive_window_limit() const { return receiver_.limit(); }

  // --- the layer's side ---

  // A connection for a SYN that a listener accepted; sends the SYN-ACK.
  static std::shared_ptr<TcpConnection> from_syn(TcpContext& ctx, const FourTuple& tuple,
                                                 const TcpSegment& syn, Seq iss,
                                                 std::weak_ptr<TcpListener> listener, Instant now);
  // A connection rebuilt from the ACK that completed a SYN-cookie handshake.
  static std::shared_ptr<TcpConnection> from_cookie(TcpContext& ctx, const FourTuple& tuple,
                                                    const TcpSegment& ack,
                                                    const CookieParams& params, Instant now);
  TcpConnection(TcpContext& ctx, const FourTuple& tuple);
  // Binds the connection to another layer (TcpLayer::adopt): every later call goes there,
  // none to the old one. What the handshake settled (MSS, window scale, the timestamp
  // offset, the congestion algorithm) stays as the peer knows it.
  void move_to(TcpContext& ctx);

  void on_segment(const TcpSegment& seg, Instant now);
  void on_timer(Instant now);
  // The path works again after an outage: a retransmission whose timer has backed off
  // goes now, once; if it is lost too, the back-off goes on from there.
  void on_path_restored(Instant now);
  // The link held this connection's output back and now takes it again.
  void on_output_released(Instant now);
  // ICMP news that the path takes packets of at most `mtu` bytes, for data at `seq`.
  void on_packet_too_big(uint32_t mtu, Seq seq, Instant now);
  // ICMP news that the peer refuses what we sent at `seq` (a hard error).
  void on_hard_error(Seq seq, Instant now);
  Instant deadline() const;
  // The listener still waiting to hand this connection out, if any.
  std::shared_ptr<TcpListener> listener() const { return listener_.lock(); }
  void forget_listener() { listener_.reset(); }
  // What TIME-WAIT keeps, for the layer to hold instead of this control block; the
  // connection is closed then, its unread bytes still readable.
  TimeWaitState leave_for_time_wait(Instant now);

  // The layer's index of connections by deadline keeps its own key here.
  Instant scheduled_at = kNever;
  // The layer noted this connection as waiting for a held link.
  bool output_waits = false;
  // The latest time of the layer that released it (TcpLayer::release): the one that
  // adopts it must not run earlier, or a TSval could go below one already sent.
  Instant released_at{};

 private:
  // Creation (tcp_connection.cpp). What every connection learns from the SYN (or the
  // cookie that stands for it), `seg` being the segment that carries the peer's TSval.
  void start(Seq irs, Seq iss, const TcpSegment& seg, const TcpOptions& options, bool timestamps,
             Instant now);
  // The peer acknowledged our SYN with `ack`: the one step into ESTABLISHED that a
  // handshake and a SYN cookie share.
  void synchronize(const TcpSegment& ack, Instant now);

  // Input (tcp_input.cpp), in the order of RFC 9293 section 3.10.7.4.
  void on_syn_received_segment(const TcpSegment& seg, Instant now);
  void on_synchronized_segment(const TcpSegment& seg, Instant now);
  void establish(const TcpSegment& seg, Instant now);
  bool passes_paws(const TcpSegment& seg, Instant now);
  bool acceptable(const TcpSegment& seg) const;
  void on_reset(const TcpSegment& seg, Instant now);
  bool on_ack(const TcpSegment& seg, Instant now);
  void on_new_ack(const TcpSegment& seg, const Scoreboard::Update& update, Instant now);
  // The jobs of an ACK of new data, in order. The send buffer lets go of what `ack`
  // covers (true when that includes our FIN); the RTT and the congestion controller take
  // their samples; the retransmission timer restarts; a FIN acknowledged moves the state.
  bool release_acked(Seq ack);
  std::optional<Duration> sample_rtt(const TcpSegment& seg, uint32_t flight, Instant now);
  void sample_congestion(uint32_t delivered, std::optional<Duration> rtt, Instant now);
  void restart_retransmit_timer(Instant now);
  void on_fin_acked(Instant now);
  void update_send_window(const TcpSegment& seg);
  void update_ts_recent(const TcpSegment& seg, Instant now);
  void on_text(const TcpSegment& seg, Instant now);
  void on_fin(Instant now);
  void size_send_buffer();
  void take_peer_options(const TcpOptions& o, bool has_timestamps);
  bool can_receive_data() const;

  // Output (tcp_output.cpp).
  void output(Instant now);
  // After a pass: whether the flight came up to cwnd, judged over a window of data, so
  // that cwnd grows only while it is used (RFC 7661).
  void note_window_use();
  bool window_used() const;
  // What the congestion state lets go now: PRR's quota in recovery, else cwnd - pipe.
  uint32_t send_budget() const;
  // Whether the pacer lets a segment leave now; if not, its timer is set for when it does.
  bool paced_out(Instant now);
  // What the peer's window takes beyond SND.NXT.
  uint32_t window_room() const;
  // The next segment of new data, if it fits `room`; its length, or 0 if it must wait.
  uint32_t send_fresh(uint32_t room, Instant now);
  // `len` bytes of new data at SND.NXT, with the FIN if they are the last.
  uint32_t send_new_data(uint32_t len, Instant now);
  // The scoreboard's `segment` again, if it fits `room`; its length, or 0.
  uint32_t resend(Scoreboard::Segment segment, uint32_t room, Instant now);
  uint32_t transmit(Seq seq, uint32_t len, Instant now);
  void send_packet(const TcpFields& fields, const TcpOptions& options, Bytes a, Bytes b);
  TcpOptions segment_options(Instant now) const;
  void send_ack(Instant now);
  void send_challenge_ack(Instant now);
  void send_reset(Seq seq);
  void send_syn_ack(Instant now);
  size_t option_bytes() const;
  size_t segment_payload_max() const;
  bool can_send_data() const;
  void arm_retransmit(Instant now);
  void enter_recovery(Instant now);
  void undo_recovery(Instant now);
  void note_retransmission(Seq seq, uint32_t len, Instant now);
  void on_synack_timeout(Instant now);
  void on_retransmit_timeout(Instant now);
  void on_persist_timeout(Instant now);
  void on_probe_timeout(Instant now);

  // Loss recovery beside the scoreboard (tcp_recovery.cpp): RACK and PRR.
  void on_ack_recovery(const TcpSegment& seg, const Scoreboard::Update& update, bool dupack,
                       Instant now);
  void rack_delivered(const SendLog::Record& r, const TcpSegment& seg, Instant now);
  void rack_detect_losses(Instant now);
  void detect_lost_retransmissions(Instant now);
  void on_reorder_timeout(Instant now);

  // State changes (tcp_connection.cpp).
  // What closing does with bytes that arrived and were not read yet.
  enum class Unread { keep_readable, discard };
  void enter(TcpState next, Instant now);
  void leave_syn_received();
  void release_on_close();
  void become_closed(Unread unread, Instant now);
  void fail(std::string reason, Instant now);
  void notify();
  void maybe_shrink(Instant now);
  void schedule_shrink();
  Result<IoResult> fail_result(const char* text) const;

  Seq data_end() const { return send_seq_ + uint32_t(send_.size()); }
  uint32_t unsent() const {
    return seq_gt(data_end(), snd_nxt_) ? seq_len(snd_nxt_, data_end()) : 0;
  }
  bool fin_pending() const { return fin_queued_ && !fin_sent_; }

  TcpContext* ctx_;  // the owning layer, never null
  FourTuple tuple_;
  TcpState state_ = TcpState::syn_received;
  std::weak_ptr<TcpListener> listener_;

  // Send sequence space. Bytes of send_ start at send_seq_ (SND.UNA once the SYN is
  // acknowledged); the FIN, once queued, follows them.
  // SND.NXT is also the highest sequence number sent: retransmissions come from the
  // scoreboard's holes, never by moving SND.NXT back.
  Seq iss_, snd_una_, snd_nxt_, snd_wl1_, snd_wl2_, send_seq_;
  uint32_t snd_wnd_ = 0;
  uint32_t max_snd_wnd_ = 0;
  uint8_t snd_shift_ = 0;  // the peer's window scale
  ByteRing send_;
  bool fin_queued_ = false;
  bool fin_sent_ = false;

  // Receive sequence space, its buffer, and when and what to acknowledge.
  TcpReceiver receiver_;

  // Options.
  uint16_t mss_;  // payload bytes per segment before options (Eff.snd.MSS)
  bool ws_ok_ = false;
  bool ts_ok_ = false;
  bool sack_ok_ = false;
  uint32_t ts_offset_ = 0;
  uint32_t ts_recent_ = 0;
  Instant ts_recent_at_{};

  // Loss recovery and congestion control.
  RttEstimator rtt_;
  std::unique_ptr<CongestionControl> cc_;
  Scoreboard scoreboard_;
  SendLog send_log_;  // with SACK only: per-segment send times for RACK
  Rack rack_;
  Prr prr_;
  LossUndo undo_;
  TailLossProbe tlp_;
  Pacer pacer_;
  // The window in use since window_mark_: whether a pass left the flight within a
  // segment of cwnd, and the largest flight a pass left.
  Seq window_mark_;
  bool window_full_ = false;
  uint32_t most_flight_ = 0;
  // Without timestamps one segment at a time is timed: the sequence number whose
  // acknowledgement ends the measurement, and when it was sent.
  std::optional<std::pair<Seq, Instant>> timed_;

  // Timers.
  SendTimer send_timer_;
  bool probe_sent_ = false;     // one probe per flight, until new data is acknowledged
  Instant reo_at_ = kNever;     // RACK's reordering window ends for a segment
  Instant pace_at_ = kNever;    // the pacer lets the next segment go
  Instant end_at_ = kNever;     // TIME-WAIT's end, orphaned FIN-WAIT-2
  Instant shrink_at_ = kNever;  // give idle buffers back
  Instant unanswered_since_ = kNever;
  Instant last_ack_at_{};
  Instant last_send_at_{};
  int synack_sent_ = 0;
  Instant synack_at_{};
  Instant last_challenge_{};
  Instant last_activity_{};

  // The application's side.
  bool app_closed_ = false;
  bool write_shut_ = false;
  std::optional<Error> error_;
  std::function<void()> on_readable_;
  std::function<void()> on_writable_;
  bool want_readable_ = false;
  bool want_writable_ = false;
};

}  // namespace burrow::net
