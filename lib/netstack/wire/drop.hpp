#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace burrow::net {

// Why the stack threw a packet (or a datagram, or a fragment) away. Every drop has one
// reason and bumps one counter, so a trace of counters tells what arrived malformed.
enum class Drop : uint8_t {
  ipv4_truncated,          // shorter than the fixed header or than its header length
  ipv4_bad_version,        // version field not 4
  ipv4_bad_header_length,  // IHL below 5
  ipv4_bad_total_length,   // total length below the header or beyond the bytes received
  ipv4_bad_checksum,
  ipv6_truncated,  // shorter than the 40-byte fixed header
  ipv6_bad_version,
  ipv6_bad_payload_length,     // beyond the bytes received, or 0 (jumbograms are not taken)
  ipv6_bad_extension_header,   // an extension header that runs past the packet
  ipv6_hop_by_hop_not_first,   // RFC 8200 4.1: only directly after the fixed header
  ipv6_unknown_option,         // an option whose type says "discard if unknown"
  ipv6_routing_segments_left,  // a routing header that asks us to forward
  ipv6_no_next_header,         // next header 59: nothing to deliver
  ipv6_header_chain_too_long,
  not_our_address,            // destination is not the interface's address: nothing is forwarded
  fragment_bad_length,        // a non-last fragment whose length is not a multiple of 8, or empty
  fragment_too_large,         // the datagram would exceed 65535 bytes
  fragment_overlap,           // the fragments of one datagram overlap: the datagram is dropped
  fragment_duplicate,         // an exact copy of a fragment already held
  fragment_too_many,          // more fragments for one datagram than we keep
  fragment_first_incomplete,  // IPv6 first fragment without the whole header chain (RFC 7112)
  reassembly_timeout,         // the datagram did not complete in time
  reassembly_memory,          // evicted to keep all pending datagrams under the memory cap
  unknown_protocol,           // no transport for this protocol number
  icmp_truncated,
  icmp_bad_checksum,
  icmp_unhandled_type,   // a type the stack does not act on (redirects, ND, ...)
  icmp_error_unmatched,  // an ICMP error whose quoted packet is not one of ours
  echo_no_socket,        // an echo reply that no echo socket waits for
  echo_queue_full,
  udp_truncated,
  udp_bad_length,  // length field below 8 or beyond the segment
  udp_bad_checksum,
  udp_zero_checksum_v6,  // IPv6 requires a UDP checksum (RFC 8200 8.1)
  udp_no_socket,         // nothing bound to the port: answered with port unreachable
  udp_queue_full,        // the socket's receive queue is full
  output_queue_full,     // nobody reads the packets the stack sends
  output_too_large,      // a datagram no IP packet can carry, even in fragments
  count_
};

inline constexpr size_t kDropReasons = size_t(Drop::count_);

// The reason's name as it appears in diagnostics, e.g. "ipv4_bad_checksum".
const char* drop_name(Drop reason);

struct DropStats {
  std::array<uint64_t, kDropReasons> counts{};

  void add(Drop reason) { ++counts[size_t(reason)]; }
  uint64_t operator[](Drop reason) const { return counts[size_t(reason)]; }
  uint64_t total() const;
};

}  // namespace burrow::net
