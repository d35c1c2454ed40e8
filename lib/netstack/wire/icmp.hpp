#pragma once

#include <cstdint>
#include <expected>

#include "lib/base/bytes.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

inline constexpr size_t kIcmpHeaderSize = 8;

namespace icmp4 {
inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint8_t kUnreachable = 3;
inline constexpr uint8_t kSourceQuench = 4;
inline constexpr uint8_t kEchoRequest = 8;
inline constexpr uint8_t kTimeExceeded = 11;
inline constexpr uint8_t kParameterProblem = 12;
inline constexpr uint8_t kCodeProtocolUnreachable = 2;
inline constexpr uint8_t kCodePortUnreachable = 3;
inline constexpr uint8_t kCodeFragmentationNeeded = 4;
inline constexpr uint8_t kCodeNetProhibited = 9;    // RFC 1122 3.2.2.1
inline constexpr uint8_t kCodeHostProhibited = 10;  // RFC 1122 3.2.2.1
inline constexpr uint8_t kCodeProhibited = 13;      // RFC 1812 5.2.7.1
}  // namespace icmp4

namespace icmp6 {
inline constexpr uint8_t kUnreachable = 1;
inline constexpr uint8_t kPacketTooBig = 2;
inline constexpr uint8_t kTimeExceeded = 3;
inline constexpr uint8_t kParameterProblem = 4;
inline constexpr uint8_t kEchoRequest = 128;
inline constexpr uint8_t kEchoReply = 129;
inline constexpr uint8_t kCodeProhibited = 1;
inline constexpr uint8_t kCodePortUnreachable = 4;
}  // namespace icmp6

// A checked view of an ICMPv4 or ICMPv6 message: every type the stack acts on has the
// same 8-byte header (type, code, checksum, four type-specific bytes), so parse() insists
// on those 8 bytes. The checksum is checked apart, since the two families sum differently.
class IcmpView {
 public:
  static std::expected<IcmpView, Drop> parse(Bytes message);

  uint8_t type() const { return m_[0]; }
  uint8_t code() const { return m_[1]; }
  uint16_t checksum() const { return load_be16(m_.data() + 2); }
  uint32_t rest_of_header() const { return load_be32(m_.data() + 4); }
  uint16_t identifier() const { return load_be16(m_.data() + 4); }
  uint16_t sequence() const { return load_be16(m_.data() + 6); }
  // After the 8-byte header: echo data, or the quoted packet of an error.
  Bytes body() const { return m_.subspan(kIcmpHeaderSize); }
  Bytes message() const { return m_; }

 private:
  explicit IcmpView(Bytes m) : m_(m) {}
  Bytes m_;
};

// ICMPv4 sums the message alone (RFC 792); ICMPv6 adds the pseudo-header (RFC 4443 2.3).
bool icmp4_checksum_ok(Bytes message);
bool icmp6_checksum_ok(const IpAddress& src, const IpAddress& dst, Bytes message);
// Computes and stores the checksum of a message held in `message` (its field ignored).
void write_icmp4_checksum(MutableBytes message);
void write_icmp6_checksum(const IpAddress& src, const IpAddress& dst, MutableBytes message);

}  // namespace burrow::net
