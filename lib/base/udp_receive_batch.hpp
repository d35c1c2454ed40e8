#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace burrow {

// The buffers of one recvmmsg call: a number of messages of up to 64 KiB each (room for
// a UDP_GRO train), their source addresses, and the control data that carries each
// train's segment size. Shared by the program's host transport and the load peer.
class UdpReceiveBatch {
 public:
  static constexpr size_t kSlotSize = 65536;

  struct Message {
    std::span<uint8_t> bytes;
    size_t segment;  // the GRO segment size, 0 for a single datagram
    const sockaddr_storage& from;
    bool truncated;  // longer than a slot: the kernel cut it
  };

  explicit UdpReceiveBatch(size_t slots);
  // Takes what waits on `fd` in one call (retried on EINTR): how many messages, 0 when
  // none waited or the call failed (errno tells).
  size_t receive(int fd, int flags);
  // Message `k` of the last receive().
  Message operator[](size_t k);

 private:
  std::unique_ptr<uint8_t[]> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> cmsgs_;
};

}  // namespace burrow
