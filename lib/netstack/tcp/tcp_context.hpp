#pragma once

#include <cstddef>
#include <functional>

#include "lib/base/clock.hpp"
#include "lib/base/counters.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/tcp/isn.hpp"
#include "lib/netstack/tcp/tcp_types.hpp"

namespace burrow::net {

class TcpConnection;

// What the TCP layer counts: why segments were dropped or answered, and how often loss
// recovery ran. For diagnostics and tests.
#define BURROW_TCP_EVENTS(X)                                                      \
  X(segments)                                                                     \
  X(malformed) /* bad length, data offset, option or port 0 */                    \
  X(bad_checksum)                                                                 \
  X(resets_sent)    /* for segments that reached no socket */                     \
  X(resets_limited) /* RSTs not sent because of the rate limit */                 \
  X(syns_dropped)   /* accept queue full */                                       \
  X(cookies_sent)                                                                 \
  X(cookies_accepted)                                                             \
  X(out_of_window)       /* failed the acceptability test (RFC 9293 3.10.7.4) */  \
  X(paws_rejected)       /* an old timestamp (RFC 7323 5) */                      \
  X(no_timestamp)        /* a segment without the negotiated timestamps */        \
  X(bad_acks)            /* acknowledging unsent data, or far below SND.UNA */    \
  X(challenge_acks)      /* sent (RFC 5961), after the rate limit */              \
  X(retransmissions)     /* segments sent again */                                \
  X(timeouts)            /* retransmission timer expiries */                      \
  X(tail_probes)         /* tail loss probes sent (RFC 8985 section 7) */         \
  X(recoveries)          /* fast retransmit / SACK recovery episodes */           \
  X(undone)              /* recoveries proved spurious and taken back */          \
  X(handshakes_refused)  /* half-open connections dropped on a hard ICMP error */ \
  X(time_wait_overflows) /* closed without TIME-WAIT: its table was full */

BURROW_REASONS(TcpEvent, BURROW_TCP_EVENTS)

using TcpCounters = Counters<TcpEvent>;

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
  virtual IpSender& ip() = 0;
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
  // Whether the link is held (Transport::hold_output); if so, the connection is called
  // back with on_output_released() once it is not.
  virtual bool output_held(TcpConnection& connection) = 0;
};

}  // namespace burrow::net
