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
  // Called after every operation on a connection: it may have a new deadline, or be closed.
  virtual void changed(TcpConnection& connection) = 0;
};

}  // namespace burrow::net
