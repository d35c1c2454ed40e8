#pragma once

#include <cstddef>
#include <functional>

#include "lib/base/clock.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/tcp/isn.hpp"
#include "lib/netstack/tcp/tcp_types.hpp"

namespace burrow::net {

class TcpConnection;

// What the TCP layer counts: why segments were dropped or answered, and how often loss
// recovery ran. For diagnostics and tests.
struct TcpCounters {
  uint64_t segments = 0;
  uint64_t malformed = 0;  // bad length, data offset, option or port 0
  uint64_t bad_checksum = 0;
  uint64_t resets_sent = 0;     // for segments that reached no socket
  uint64_t resets_limited = 0;  // RSTs not sent because of the rate limit
  uint64_t syns_dropped = 0;    // accept queue full
  uint64_t cookies_sent = 0;
  uint64_t cookies_accepted = 0;
  uint64_t out_of_window = 0;        // failed the acceptability test (RFC 9293 3.10.7.4)
  uint64_t paws_rejected = 0;        // an old timestamp (RFC 7323 5)
  uint64_t no_timestamp = 0;         // a segment without the negotiated timestamps
  uint64_t bad_acks = 0;             // acknowledging unsent data, or far below SND.UNA
  uint64_t challenge_acks = 0;       // sent (RFC 5961), after the rate limit
  uint64_t retransmissions = 0;      // segments sent again
  uint64_t timeouts = 0;             // retransmission timer expiries
  uint64_t tail_probes = 0;          // tail loss probes sent (RFC 8985 section 7)
  uint64_t recoveries = 0;           // fast retransmit / SACK recovery episodes
  uint64_t undone = 0;               // recoveries proved spurious and taken back
  uint64_t handshakes_refused = 0;   // half-open connections dropped on a hard ICMP error
  uint64_t time_wait_overflows = 0;  // closed without TIME-WAIT: its table was full
};

// A connection's key: both ends, seen from this stack.
struct FourTuple {
  IpAddress local_addr;
  uint16_t local_port = 0;
  IpAddress remote_addr;
  uint16_t remote_port = 0;
  friend bool operator==(const FourTuple&, const FourTuple&) = default;

  AddrPort local() const { return {local_addr, local_port}; }
  AddrPort remote() const { return {remote_addr, remote_port}; }
};

struct FourTupleHash {
  size_t operator()(const FourTuple& t) const;
};

// What a connection needs from the layer that owns it.
class TcpContext {
 public:
  virtual ~TcpContext() = default;
  virtual IpOutput& ip() = 0;
  virtual const TcpConfig& config() const = 0;
  virtual const IsnGenerator& isn() const = 0;
  // The current time, for operations that come from the application rather than from a
  // packet or a timer.
  virtual Instant now() const = 0;
  // The per-tuple random offset of the timestamp clock (RFC 7323 section 7.1).
  virtual uint32_t timestamp_offset(const FourTuple& tuple) const = 0;
  virtual TcpCounters& tally() = 0;
  // Called after every operation on a connection: it may have a new deadline, or be closed.
  virtual void changed(TcpConnection& connection) = 0;
};

}  // namespace burrow::net
