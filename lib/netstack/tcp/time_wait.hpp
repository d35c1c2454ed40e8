#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "lib/base/clock.hpp"
#include "lib/netstack/tcp/tcp_context.hpp"
#include "lib/netstack/wire/seq.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::net {

// What TIME-WAIT keeps of a connection once its control block is gone (RFC 9293 3.6.1):
// enough to acknowledge a retransmitted FIN, to judge a new SYN for the tuple (RFC 6191)
// and to run PAWS, and nothing else.
struct TimeWaitState {
  Instant expires;
  Instant last_challenge;  // the last challenge ACK, for its rate limit
  Seq rcv_nxt;             // just past the peer's FIN
  Seq snd_nxt;             // just past our FIN: this incarnation's final sequence number
  uint32_t ts_recent = 0;
  uint32_t ts_offset = 0;   // our timestamp clock's offset for the tuple
  uint32_t ack_window = 0;  // ACKs further below SND.NXT are blind (RFC 5961 5.2)
  uint16_t window = 0;      // the window field we advertise, scaled already
  uint8_t window_shift = 0;
  bool timestamps = false;
  bool sack = false;
};

// The connections in TIME-WAIT, as small records in a hash map by 4-tuple. TIME-WAIT has
// one fixed length, so a list threaded through the records in the order they entered (or
// last restarted) is also the order they expire in: one deadline, at the list's head,
// and no timer of their own.
class TimeWaitTable {
 public:
  explicit TimeWaitTable(TcpContext& ctx) : ctx_(ctx) {}
  TimeWaitTable(const TimeWaitTable&) = delete;
  TimeWaitTable& operator=(const TimeWaitTable&) = delete;

  // Keeps the record, unless the table holds config().time_wait_max already: then the
  // connection closes without TIME-WAIT (counted), and the peer's timestamps protect the
  // next incarnation (RFC 6191).
  bool add(const FourTuple& tuple, const TimeWaitState& state);
  // A SYN that may open a new incarnation of a tuple in TIME-WAIT ends the record; the
  // old incarnation's final sequence number is returned, for the new ISN to lie beyond.
  std::optional<Seq> reuse(const FourTuple& tuple, const TcpSegment& syn);
  // Answers a segment for a tuple in TIME-WAIT; false when the tuple has no record.
  bool on_segment(const FourTuple& tuple, const TcpSegment& seg, Instant now);

  Instant next_deadline() const;
  void expire(Instant now);
  size_t size() const { return records_.size(); }
  bool contains(const FourTuple& tuple) const { return records_.contains(tuple); }

 private:
  struct Record;
  using Node = std::pair<const FourTuple, Record>;
  struct Record {
    TimeWaitState state;
    Node* prev = nullptr;  // toward the list's head: expires sooner
    Node* next = nullptr;
  };

  void answer(Node& n, const TcpSegment& seg, Instant now);
  bool passes_paws(Node& n, const TcpSegment& seg, Instant now);
  void on_unacceptable(Node& n, const TcpSegment& seg, Instant now);
  void send_ack(const Node& n, Instant now, std::optional<SackBlock> dsack = std::nullopt);
  void send_challenge_ack(Node& n, Instant now);
  void restart(Node& n, Instant now);
  void link_last(Node& n);
  void unlink(Node& n);
  void erase(Node& n);

  TcpContext& ctx_;
  // Nodes of an unordered_map stay where they are when it rehashes: the list may point
  // at them.
  std::unordered_map<FourTuple, Record, FourTupleHash> records_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace burrow::net
