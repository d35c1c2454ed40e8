#pragma once

#include <cstdint>
#include <expected>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

inline constexpr size_t kUdpHeaderSize = 8;

// A checked view of a UDP datagram (RFC 768). parse() checks the length field against
// the segment; the checksum is checked apart with checksum_ok().
class UdpView {
 public:
  static std::expected<UdpView, Drop> parse(Bytes segment);

  uint16_t src_port() const { return load_be16(d_.data()); }
  uint16_t dst_port() const { return load_be16(d_.data() + 2); }
  uint16_t length() const { return load_be16(d_.data() + 4); }
  uint16_t checksum() const { return load_be16(d_.data() + 6); }
  Bytes payload() const { return d_.subspan(kUdpHeaderSize); }
  // The datagram as its length field gives it (bytes past it are not part of it).
  Bytes datagram() const { return d_; }

  // A zero checksum means "none" in IPv4 and is accepted there; IPv6 requires one.
  std::expected<void, Drop> check_checksum(const IpAddress& src, const IpAddress& dst) const;

 private:
  explicit UdpView(Bytes d) : d_(d) {}
  Bytes d_;
};

// Writes the 8-byte header in front of `payload_length` bytes that follow it at
// `datagram`, and the checksum over the pseudo-header, header and payload.
void write_udp_header(MutableBytes datagram, const IpAddress& src, const IpAddress& dst,
                      uint16_t src_port, uint16_t dst_port);

}  // namespace burrow::net
