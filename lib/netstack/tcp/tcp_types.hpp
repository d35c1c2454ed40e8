#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "lib/base/clock.hpp"
#include "lib/netstack/tcp/congestion.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// The connection states of RFC 9293 section 3.3.2 that a passive-only TCP enters. LISTEN
// belongs to TcpListener, SYN-SENT is never entered.
enum class TcpState {
  syn_received,
  established,
  fin_wait_1,
  fin_wait_2,
  closing,
  time_wait,
  close_wait,
  last_ack,
  closed,
};

const char* to_string(TcpState state);

// RFC 9293 3.10.7.4's acceptability test (its Table 6): whether a segment of `len`
// sequence numbers at `seq` falls in the receive window [rcv_nxt, rcv_nxt + wnd).
constexpr bool segment_acceptable(Seq seq, uint32_t len, Seq rcv_nxt, uint32_t wnd) {
  const Seq end = rcv_nxt + wnd;
  if (len == 0) return wnd == 0 ? seq == rcv_nxt : seq_in(seq, rcv_nxt, end);
  if (wnd == 0) return false;
  return seq_in(seq, rcv_nxt, end) || seq_in(seq + (len - 1), rcv_nxt, end);
}

// What a non-blocking read or write did when it did not fail.
struct IoResult {
  enum class Kind { bytes, end_of_stream, would_block };
  Kind kind = Kind::bytes;
  size_t bytes = 0;

  static IoResult done(size_t n) { return {Kind::bytes, n}; }
  static IoResult end() { return {Kind::end_of_stream, 0}; }
  static IoResult would_block() { return {Kind::would_block, 0}; }
  bool operator==(const IoResult&) const = default;
};

// Tunables of the TCP layer. The defaults are what the tunnel wants; tests shrink some.
struct TcpConfig {
  // Completed connections waiting for try_accept, per listener.
  size_t backlog = 4096;
  // Half-open connections per listener; past it SYNs are answered with SYN cookies.
  size_t syn_queue = 1024;
  // The receive buffer starts at this window and auto-tunes up to receive_buffer_max.
  size_t receive_buffer_initial = 64 * 1024;
  size_t receive_buffer_max = 4 * 1024 * 1024;
  // The most a writer may queue ahead of the peer's acknowledgements; below it the send
  // buffer follows the congestion window (twice cwnd, at least 64 KiB). It also bounds
  // the bytes in flight, so it must cover the path's bandwidth-delay product.
  size_t send_buffer_max = 4 * 1024 * 1024;
  // TIME-WAIT lasts 2*MSL; 60 s as Linux has it rather than RFC 9293's 4 minutes.
  Duration time_wait = std::chrono::seconds(60);
  // TIME-WAIT records kept at most (about 140 bytes each: 2.2 MB in all). At 60 s each
  // that takes some 270 closes per second without loss, far more than the services of
  // one host see; past it a flood of short connections cannot grow memory. A connection
  // that finds the table full closes at once, as common hosts do: the peer's timestamps
  // still guard the next incarnation (RFC 6191).
  size_t time_wait_max = 16384;
  // An orphaned FIN-WAIT-2 (the application closed, the peer never sends its FIN).
  Duration fin_wait_2_timeout = std::chrono::seconds(60);
  // A connection whose retransmissions go unanswered this long is given up (R2 of RFC
  // 9293 section 3.8.3); about what 15 retries of a backed-off RTO take on Linux.
  Duration user_timeout = std::chrono::minutes(15);
  // SYN-ACK retransmissions before a half-open connection is dropped (Linux: 5).
  int synack_retries = 5;
  // Delayed ACK: a lone segment waits at most this long; two full-sized segments or more
  // are acknowledged at the end of the batch of packets they came in.
  Duration delayed_ack = std::chrono::milliseconds(40);
  // In-order bytes that one ACK covers at most, however long the batch (a coalescing
  // receiver's largest segment).
  size_t batch_ack_bytes = 64 * 1024;
  // Data segments ACKed at once after the handshake and after the peer was silent for an
  // RTO: a sender in slow start needs prompt ACKs to grow its window, and a delayed ACK
  // there reads to it as a longer round trip (CUBIC's HyStart then leaves slow start).
  uint32_t quick_acks = 16;
  // The least time between two challenge ACKs or duplicate-ACK replies of one connection
  // (RFC 5961 section 7, per connection as Linux does it).
  Duration challenge_ack_interval = std::chrono::milliseconds(500);
  // RSTs answering segments for no socket, per second (a scan must not become a flood).
  uint32_t reset_rate = 1000;
  CongestionAlgorithm congestion = CongestionAlgorithm::cubic;
};

}  // namespace burrow::net
