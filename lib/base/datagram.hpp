#pragma once

#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"

namespace burrow {

// A UDP payload and where it goes: what the WireGuard device hands out and the host UDP
// transport sends, one type so that it passes between them as it is.
struct Datagram {
  Packet bytes;
  AddrPort to;
};

}  // namespace burrow
