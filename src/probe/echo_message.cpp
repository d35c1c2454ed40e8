#include "src/probe/echo_message.hpp"

#include <cstdio>

#include "lib/netstack/wire/checksum.hpp"

namespace burrow {

std::vector<uint8_t> echo_request_bytes(const EchoBody& request) {
  std::vector<uint8_t> out(8 + request.data.size());
  out[0] = kIcmpEchoRequest;
  out[1] = 0;
  store_be16(&out[4], request.identifier);
  store_be16(&out[6], request.sequence);
  std::copy(request.data.begin(), request.data.end(), out.begin() + 8);
  store_be16(&out[2], net::internet_checksum(out));
  return out;
}

Result<IcmpMessage> parse_icmp_message(Bytes bytes) {
  ByteReader r(bytes);
  IcmpMessage m;
  m.type = r.u8();
  m.code = r.u8();
  m.checksum = r.be16();
  if (!r.ok()) return fail("message too short");
  if (m.type == kIcmpEchoReply || m.type == kIcmpEchoRequest) {
    EchoBody body;
    body.identifier = r.be16();
    body.sequence = r.be16();
    if (!r.ok()) return fail("message too short");
    Bytes data = r.rest();
    body.data.assign(data.begin(), data.end());
    m.body = std::move(body);
  } else {
    Bytes rest = r.rest();
    m.body = OtherBody{{rest.begin(), rest.end()}};
  }
  return m;
}

std::string record_text(const EchoBody& body) {
  std::string text =
      "&{" + std::to_string(body.identifier) + " " + std::to_string(body.sequence) + " [";
  for (size_t i = 0; i < body.data.size(); ++i) {
    if (i) text += ' ';
    text += std::to_string(body.data[i]);
  }
  return text + "]}";
}

std::string record_text(const IcmpMessage& message) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&message.body));
  return "&{" + icmp_type_name(message.type) + " " + std::to_string(message.code) + " " +
         std::to_string(message.checksum) + " " + address + "}";
}

std::string icmp_type_name(uint8_t type) {
  // The names of the IANA ICMP type registry, in lower case.
  switch (type) {
    case 0:
      return "echo reply";
    case 3:
      return "destination unreachable";
    case 4:
      return "source quench";
    case 5:
      return "redirect";
    case 8:
      return "echo";
    case 9:
      return "router advertisement";
    case 10:
      return "router solicitation";
    case 11:
      return "time exceeded";
    case 12:
      return "parameter problem";
    case 13:
      return "timestamp";
    case 14:
      return "timestamp reply";
    case 15:
      return "information request";
    case 16:
      return "information reply";
    case 17:
      return "address mask request";
    case 18:
      return "address mask reply";
    case 30:
      return "traceroute";
    case 40:
      return "photuris";
    case 42:
      return "extended echo request";
    case 43:
      return "extended echo reply";
    default:
      return std::to_string(type);
  }
}

}  // namespace burrow
