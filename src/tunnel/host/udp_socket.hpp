#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/counters.hpp"
#include "lib/base/datagram.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/packet.hpp"
#include "lib/base/udp_receive_batch.hpp"

namespace burrow::tunnel {

// A datagram that arrived, with the address it came from. Its bytes lie where the socket
// received them (see UdpSocket::receive).
struct Received {
  Bytes bytes;
  AddrPort from;
};

// What the host UDP transport counts, for tests and diagnostics.
#define BURROW_UDP_EVENTS(X)                                                        \
  X(datagrams_sent)                                                                 \
  X(gso_messages) /* send calls' messages that carried more than one datagram */    \
  X(gso_refused)  /* such messages the kernel would not segment */                  \
  X(send_dropped) /* refused by the kernel (no route, too big, ...) or no socket */ \
  X(datagrams_received)                                                             \
  X(gro_messages)    /* received messages that held more than one datagram */       \
  X(receive_dropped) /* larger than the receive buffer */                           \
  X(backlogged)      /* found the socket full and waited for it to drain */         \
  X(backlog_dropped) /* the socket stayed full and the backlog overflowed */

BURROW_REASONS(UdpEvent, BURROW_UDP_EVENTS)

using UdpCounters = Counters<UdpEvent>;

// Why a socket could not be opened: the errno value and a text for a person.
struct SocketError {
  int code;
  std::string text;
};

// One non-blocking UDP socket of one address family, bound to a port on the wildcard
// address, that moves datagrams in batches: UDP GSO on send and UDP GRO on receive where
// the kernel has them, sendmmsg/recvmmsg otherwise. It does no waiting of its own.
class UdpSocket {
 public:
  // What a send call builds its messages in: one for each thread that sends.
  class SendScratch {
    friend class UdpSocket;
    std::vector<mmsghdr> msgs;
    std::vector<size_t> msg_datagrams;  // how many datagrams each message carries
    std::vector<iovec> iovs;
    std::vector<sockaddr_storage> addrs;
    std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> cmsgs;
  };

  static std::expected<UdpSocket, SocketError> open(int family, uint16_t port, bool offload);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();

  int fd() const { return fd_; }
  int family() const { return family_; }
  uint16_t port() const { return port_; }
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  bool gro() const { return gro_; }

  // Marks the socket's packets for policy routing (SO_MARK; 0 clears the mark). Needs
  // CAP_NET_ADMIN.
  Status set_mark(uint32_t mark);

  // Sends the datagrams in order, with as few system calls as the offloads allow. Returns
  // how many are done with (sent, or dropped where the kernel refused one of them); fewer
  // than all only when the socket's send buffer is full.
  size_t send(std::span<const Datagram> datagrams, UdpCounters& counters) {
    return send(datagrams, counters, scratch_);
  }
  // The same from another thread, which may send while others do, each with its own
  // scratch, at a time when the socket is neither moved nor closed.
  size_t send(std::span<const Datagram> datagrams, UdpCounters& counters, SendScratch& scratch);
  // Appends what one receive call finds waiting to `out`, each datagram left where the
  // kernel put it, in a buffer that the returned handle keeps alive: whoever must keep
  // the bytes past the next receive holds on to it, and later receives use other buffers
  // meanwhile. Returns null when nothing was waiting.
  std::shared_ptr<const void> receive(std::vector<Received>& out, UdpCounters& counters);

 private:
  UdpSocket(int fd, int family);
  // Fills `out` with messages for the datagrams from the front of `d`; returns how many.
  size_t build_messages(std::span<const Datagram> d, bool allow_gso, SendScratch& out) const;
  void drop_fd();

  int fd_ = -1;
  int family_ = AF_INET;
  uint16_t port_ = 0;
  // Learnt by whichever thread's send the kernel refused; the others follow.
  std::atomic<bool> gso_ = false;
  bool gro_ = false;
  // Segments of this size or more were refused for GSO (too big for the path).
  std::atomic<size_t> gso_refused_size_ = SIZE_MAX;

  SendScratch scratch_;  // the owning thread's, reused from call to call

  // Receive buffers, made when no free one is left: one is free once every handle to
  // the datagrams of its last receive has gone.
  struct ReceiveBuffer;
  std::shared_ptr<ReceiveBuffer>& free_receive_buffer();
  std::vector<std::shared_ptr<ReceiveBuffer>> rx_;
};

}  // namespace burrow::tunnel
