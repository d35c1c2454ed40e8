#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/error.hpp"

namespace burrow {

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;

// The body of an ICMPv4 echo request or reply (RFC 792).
struct EchoBody {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> data;
};

// The body of any other ICMPv4 message, kept as it came.
struct OtherBody {
  std::vector<uint8_t> bytes;
};

struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t checksum = 0;  // as received; not verified
  std::variant<EchoBody, OtherBody> body;
};

// The wire form of an echo request: 8 header bytes and the data, checksum included.
std::vector<uint8_t> echo_request_bytes(const EchoBody& request);

// Parses the bytes of an ICMPv4 message, from its header on. Fails with "message too
// short" below 4 bytes, or for an echo message whose body is shorter than 4 bytes.
Result<IcmpMessage> parse_icmp_message(Bytes bytes);

// Record forms for messages: "&{4660 7 [104 105]}" for an echo body; for a message,
// its type's name, code, checksum and the address of its body.
std::string record_text(const EchoBody& body);
std::string record_text(const IcmpMessage& message);
// "echo reply", "destination unreachable", ... or the number for a type without a name.
std::string icmp_type_name(uint8_t type);

}  // namespace burrow
