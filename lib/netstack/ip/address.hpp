#pragma once

#include "lib/base/ip_address.hpp"

namespace burrow::net {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for the IPv4 address a.b.c.d, as
// callers that keep every address in 16 bytes pass IPv4 addresses in.
inline IpAddress canonical(const IpAddress& a) {
  if (!a.is4in6()) return a;
  const uint8_t* b = a.bytes().data() + 12;
  return IpAddress::v4({b[0], b[1], b[2], b[3]});
}

}  // namespace burrow::net
