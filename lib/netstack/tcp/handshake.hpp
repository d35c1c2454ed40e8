#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/base/ip_address.hpp"
#include "lib/netstack/tcp/tcp_context.hpp"
#include "lib/netstack/tcp/tcp_types.hpp"
#include "lib/netstack/wire/tcp_header.hpp"

namespace burrow::net {

// What a passive open settles with its peer: the segment sizes each end uses, the window
// scale we offer, and the SYN-ACK that offers them. A connection and a SYN cookie both
// answer a SYN through here, so the two answers cannot drift apart.

// Smaller MSS values only make a peer cost us more per byte (Linux TCP_MIN_MSS).
inline constexpr uint16_t kMinMss = 88;

// The MSS to assume when a SYN carries none: RFC 9293 section 3.7.1's 536 for IPv4, and
// for IPv6 what its minimum MTU of 1280 leaves (RFC 8200 section 5).
uint16_t default_mss(const IpAddress& local);

// The largest payload that a TCP segment without options has in an IP packet of `mtu`
// bytes to or from `local`'s family: our MSS (RFC 9293 3.7.1, RFC 6691).
uint16_t mss_for_mtu(size_t mtu, const IpAddress& local);

// The window-scale shift we offer: enough for the largest receive buffer (RFC 7323 2.3).
uint8_t receive_window_shift(const TcpConfig& config);

// The window of our SYN-ACK, never scaled (RFC 7323 2.2): the initial receive buffer.
uint16_t syn_ack_window(const TcpConfig& config);

// What a SYN-ACK offers beside our MSS, each only because the SYN asked for it.
struct SynAckOffer {
  bool window_scale = false;
  bool sack_permitted = false;
  std::optional<TcpTimestamps> timestamps;
};

struct SynAck {
  TcpFields fields;
  TcpOptions options;
};

// The SYN-ACK on `tuple` with our ISN `iss`, acknowledging the SYN up to `rcv_nxt`, for an
// interface of `mtu` bytes.
SynAck make_syn_ack(const FourTuple& tuple, Seq iss, Seq rcv_nxt, size_t mtu,
                    const TcpConfig& config, const SynAckOffer& offer);

}  // namespace burrow::net
