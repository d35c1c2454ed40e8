#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/netstack/wire/seq.hpp"

namespace burrow::net {

// Control bits of the TCP header (RFC 9293 section 3.1, RFC 3168 for ECE and CWR).
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;

inline constexpr size_t kTcpHeaderSize = 20;
inline constexpr size_t kTcpMaxOptionsSize = 40;
inline constexpr size_t kTcpMaxSackBlocks = kMaxSackBlocks;
// RFC 7323 section 2.3: the largest window-scale shift; a larger one is taken as this.
inline constexpr uint8_t kMaxWindowShift = 14;

struct TcpTimestamps {
  uint32_t value = 0;  // TSval
  uint32_t echo = 0;   // TSecr
  friend bool operator==(const TcpTimestamps&, const TcpTimestamps&) = default;
};

// The options of one segment that this stack understands; others are skipped.
struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;  // the shift as sent, not yet capped
  bool sack_permitted = false;
  std::optional<TcpTimestamps> timestamps;
  uint8_t sack_count = 0;
  std::array<SackBlock, kTcpMaxSackBlocks> sack{};

  std::span<const SackBlock> sack_blocks() const { return {sack.data(), sack_count}; }
};

// A TCP segment whose header, options and checksum have been checked. Its payload points
// into the bytes it was parsed from.
struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  Seq seq;
  Seq ack;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t urgent = 0;
  TcpOptions options;
  Bytes payload;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // The sequence space the segment occupies: its data plus one each for SYN and FIN.
  uint32_t seq_len() const {
    return uint32_t(payload.size()) + (has(kTcpSyn) ? 1 : 0) + (has(kTcpFin) ? 1 : 0);
  }
};

enum class TcpParseError { too_short, bad_data_offset, bad_checksum, bad_option };

// Checks the segment's length, data offset, checksum (over the pseudo-header of src and
// dst) and option lengths. Options of a known kind but a wrong length are ignored, as an
// unknown option is; an option length that is below 2 or runs past the header is an error.
// Without `check_sum` the checksum is taken as it comes (the link proved the bytes whole).
std::expected<TcpSegment, TcpParseError> parse_tcp(Bytes segment, const IpAddress& src,
                                                   const IpAddress& dst, bool check_sum = true);
// The options area alone (the bytes between the fixed header and the data).
std::expected<TcpOptions, TcpParseError> parse_tcp_options(Bytes area);

// The header fields a sender chooses.
struct TcpFields {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  Seq seq;
  Seq ack;
  uint8_t flags = 0;
  uint16_t window = 0;
};

// Bytes that write_tcp_options uses for these options (always a multiple of 4).
size_t tcp_options_size(const TcpOptions& options);
// Writes the options in a 32-bit aligned layout: MSS, SACK-permitted and timestamps
// (NOP NOP padded where one is absent), window scale, then SACK blocks. `out` must hold
// tcp_options_size bytes. Returns that size.
size_t write_tcp_options(const TcpOptions& options, uint8_t* out);

// Builds a whole segment in a fresh Packet that has the full headroom in front for the IP
// layer: header, options, the payload (given in up to two pieces, as a ring buffer holds
// it) and the checksum over the pseudo-header of src and dst.
Packet build_tcp_segment(const TcpFields& fields, const TcpOptions& options, Bytes payload_a,
                         Bytes payload_b, const IpAddress& src, const IpAddress& dst);

}  // namespace burrow::net
