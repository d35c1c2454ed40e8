#include "lib/netstack/wire/drop.hpp"

#include <numeric>

namespace burrow::net {

const char* drop_name(Drop reason) {
  static constexpr const char* kNames[kDropReasons] = {
      "ipv4_truncated",
      "ipv4_bad_version",
      "ipv4_bad_header_length",
      "ipv4_bad_total_length",
      "ipv4_bad_checksum",
      "ipv6_truncated",
      "ipv6_bad_version",
      "ipv6_bad_payload_length",
      "ipv6_bad_extension_header",
      "ipv6_hop_by_hop_not_first",
      "ipv6_unknown_option",
      "ipv6_routing_segments_left",
      "ipv6_no_next_header",
      "ipv6_header_chain_too_long",
      "not_our_address",
      "fragment_bad_length",
      "fragment_too_large",
      "fragment_overlap",
      "fragment_duplicate",
      "fragment_too_many",
      "fragment_first_incomplete",
      "reassembly_timeout",
      "reassembly_memory",
      "unknown_protocol",
      "icmp_truncated",
      "icmp_bad_checksum",
      "icmp_unhandled_type",
      "icmp_error_unmatched",
      "echo_no_socket",
      "echo_queue_full",
      "udp_truncated",
      "udp_bad_length",
      "udp_bad_checksum",
      "udp_zero_checksum_v6",
      "udp_no_socket",
      "udp_queue_full",
      "output_queue_full",
      "output_too_large",
  };
  return size_t(reason) < kDropReasons ? kNames[size_t(reason)] : "unknown";
}

uint64_t DropStats::total() const {
  return std::accumulate(counts.begin(), counts.end(), uint64_t(0));
}

}  // namespace burrow::net
