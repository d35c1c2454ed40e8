#pragma once

#include "lib/base/counters.hpp"

namespace burrow::net {

// Why the stack threw a packet (or a datagram, or a fragment) away. Every drop has one
// reason and bumps one counter, so a trace of counters tells what arrived malformed.
#define BURROW_NET_DROP_REASONS(X)                                                                 \
  X(ipv4_truncated)         /* shorter than the fixed header or than its header length */          \
  X(ipv4_bad_version)       /* version field not 4 */                                              \
  X(ipv4_bad_header_length) /* IHL below 5 */                                                      \
  X(ipv4_bad_total_length)  /* total length below the header or beyond the bytes received */       \
  X(ipv4_bad_checksum)                                                                             \
  X(ipv4_bad_options)  /* an option that runs past the header */                                   \
  X(ipv4_source_route) /* loose or strict source routing: nothing here is a router */              \
  X(ipv6_truncated)    /* shorter than the 40-byte fixed header */                                 \
  X(ipv6_bad_version)                                                                              \
  X(ipv6_bad_payload_length)    /* beyond the bytes received, or 0 (jumbograms are not taken) */   \
  X(ipv6_bad_extension_header)  /* an extension header that runs past the packet */                \
  X(ipv6_hop_by_hop_not_first)  /* RFC 8200 4.1: only directly after the fixed header */           \
  X(ipv6_unknown_option)        /* an option whose type says "discard if unknown" */               \
  X(ipv6_routing_segments_left) /* a routing header that asks us to forward */                     \
  X(ipv6_no_next_header)        /* next header 59: nothing to deliver */                           \
  X(ipv6_header_chain_too_long)                                                                    \
  X(not_our_address)     /* destination is not the interface's address: nothing is forwarded */    \
  X(bad_source)          /* multicast, broadcast, loopback, unspecified or our own address */      \
  X(fragment_bad_length) /* a non-last fragment whose length is not a multiple of 8, or empty */   \
  X(fragment_too_large)  /* the datagram would exceed 65535 bytes */                               \
  X(fragment_overlap)    /* the fragments of one datagram overlap: the datagram is dropped */      \
  X(fragment_duplicate)  /* an exact copy of a fragment already held */                            \
  X(fragment_too_many)   /* more fragments for one datagram than we keep */                        \
  X(fragment_first_incomplete) /* IPv6 first fragment without the whole header chain (RFC 7112) */ \
  X(reassembly_timeout)        /* the datagram did not complete in time */                         \
  X(reassembly_memory)         /* evicted to keep all pending datagrams under the memory cap */    \
  X(unknown_protocol)          /* no transport for this protocol number */                         \
  X(icmp_truncated)                                                                                \
  X(icmp_bad_checksum)                                                                             \
  X(icmp_unhandled_type)  /* a type the stack does not act on (redirects, ND, ...) */              \
  X(icmp_error_unmatched) /* an ICMP error whose quoted packet is not one of ours */               \
  X(echo_no_socket)       /* an echo reply that no echo socket waits for */                        \
  X(echo_queue_full)                                                                               \
  X(udp_truncated)                                                                                 \
  X(udp_bad_length) /* length field below 8 or beyond the segment */                               \
  X(udp_bad_checksum)                                                                              \
  X(udp_zero_checksum_v6) /* IPv6 requires a UDP checksum (RFC 8200 8.1) */                        \
  X(udp_no_socket)        /* nothing bound to the port: answered with port unreachable */          \
  X(udp_queue_full)       /* the socket's receive queue is full */                                 \
  X(outbound_queue_full)  /* nobody reads the packets the stack sends */                           \
  X(outbound_too_large)   /* a datagram no IP packet can carry, even in fragments */

BURROW_REASONS(Drop, BURROW_NET_DROP_REASONS)

using DropCounters = Counters<Drop>;

}  // namespace burrow::net
