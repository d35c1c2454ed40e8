#pragma once

// The encrypted side of the load peer: one UDP socket shared by every worker, each with
// its own scratch. Runs of equal datagrams leave in one message with UDP GSO, and trains
// from the peer arrive in one message with UDP GRO.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/udp_receive_batch.hpp"

namespace burrow::loadpeer {

// A non-blocking UDP socket on `port` of every IPv4 address, with GRO on and buffers large
// enough that this side never drops.
Result<int> open_udp_socket(uint16_t port);

// Sends datagrams laid out back to back in memory, in order.
class UdpSender {
 public:
  // `sizes` are the lengths of the datagrams that follow one another from `data`.
  void send(int fd, const sockaddr_in& to, const uint8_t* data, std::span<const size_t> sizes);

 private:
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> cmsgs_;
};

// One received message: a datagram, or a train of datagrams of `segment` bytes each
// (the last may be shorter).
struct Received {
  uint8_t* data;
  size_t size;
  size_t segment;
  sockaddr_in from;
};

class UdpReceiver {
 public:
  UdpReceiver();
  // What one call finds waiting; empty when nothing was.
  std::span<Received> receive(int fd);

 private:
  UdpReceiveBatch batch_;
  std::vector<Received> out_;
};

}  // namespace burrow::loadpeer
