#pragma once

// The virtio-net header that a TUN queue with IFF_VNET_HDR puts before each packet (the
// kernel's virtio_net_hdr, little endian on this host). Declared here because the
// kernel's own header does not compile as C++ (a member is named `class`).

#include <cstdint>

namespace burrow::loadpeer {

struct VnetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;  // fill in the checksum from csum_start
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;

  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;      // IP and TCP header bytes (a hint)
  uint16_t gso_size;     // payload bytes of each segment but the last
  uint16_t csum_start;   // where the checksummed bytes begin
  uint16_t csum_offset;  // where, from csum_start, the checksum goes
};
static_assert(sizeof(VnetHeader) == 10);

}  // namespace burrow::loadpeer
