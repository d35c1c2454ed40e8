#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace burrow {

// The kernel's UDP offloads in a message's control data: the segment size that
// UDP_SEGMENT (GSO) cuts a send buffer into, and the one UDP_GRO reports for a coalesced
// receive. Shared by the program's host transport and the benchmark's load peer.

// Asks the kernel to cut `m`'s payload into datagrams of `segment` bytes. The message's
// control buffer must already be set and hold CMSG_SPACE(sizeof(uint16_t)).
inline void set_gso_segment(msghdr& m, uint16_t segment) {
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

// The gso_size of a received message, or 0 when it holds a single datagram.
inline size_t gro_segment_size(const msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? size_t(size) : 0;
    }
  }
  return 0;
}

}  // namespace burrow
