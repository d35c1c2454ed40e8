#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/error.hpp"
#include "src/tunnel/loop/handler_guard.hpp"
#include "src/tunnel/host/udp_socket.hpp"

namespace burrow::tunnel {

// host/: the host's side of the tunnel, the only place burrow sends and receives the
// encrypted datagrams. A batched UDP socket (recvmmsg and sendmmsg, GSO and GRO where the
// kernel has them) and, over it, the transport of both families on one port that the
// device's runner drives. Nothing here knows WireGuard.
//
// The host UDP transport of the WireGuard device: an IPv4 socket and, where the host has
// IPv6, an IPv6 socket, both on one port, driven by the network thread's io_context.
// Every member, and the receive callback, runs on that thread.
class UdpTransport {
 public:
  struct Options {
    // UDP GSO and GRO where the kernel has them. false forces plain sendmmsg/recvmmsg.
    bool offload = true;
  };
  // Called with each batch of datagrams read in one go. Their bytes live as long as
  // `buffer` is held, which the handler may do past the call. It may send and may close
  // the transport, but must not destroy it.
  using ReceiveHandler =
      std::function<void(std::span<Received> batch, const std::shared_ptr<const void>& buffer)>;

  UdpTransport(asio::io_context& io, ReceiveHandler on_receive, Options options);
  UdpTransport(asio::io_context& io, ReceiveHandler on_receive)
      : UdpTransport(io, std::move(on_receive), Options{}) {}
  ~UdpTransport();
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // Binds the sockets to `port`, 0 letting the system choose one port for both, and starts
  // reading; sockets already open are replaced. Fails with the system's error text if no
  // socket can be opened, and then the sockets already open stay as they were.
  Status open(uint16_t port = 0);
  // Closes the sockets and drops what was waiting to be sent. open() may follow.
  void close();
  bool is_open() const { return v4_ || v6_; }
  uint16_t port() const;
  bool has_ipv4() const { return v4_ != nullptr; }
  bool has_ipv6() const { return v6_ != nullptr; }
  // Whether the offloads are in use on the IPv4 socket (or the IPv6 one if alone).
  bool gso() const;
  bool gro() const;

  // Marks the packets of both sockets, now and after every open(); 0 clears the mark.
  Status set_fwmark(uint32_t mark);

  // Sends each datagram to its destination through the socket of its family, in order.
  // What the kernel cannot take at once waits, bounded, until the socket drains. Takes the
  // datagrams out of `batch` and leaves it empty.
  void send(std::vector<Datagram>& batch);
  // What a thread other than the loop's sends with, of its own.
  struct Sender {
    UdpCounters counters;
    UdpSocket::SendScratch scratch;
  };
  // The same for another thread, at a time when no open() or close() runs: a full socket
  // is waited for (up to a second at a time) instead of queued for the loop, and what it
  // still cannot take is dropped. Several threads may do this at once, each its own
  // `sender`; their datagrams interleave.
  void send_waiting(std::vector<Datagram>& batch, Sender& sender);
  // Whether send() has datagrams queued for a socket to drain.
  bool backlogged() const;

  // Stops taking datagrams from the sockets until resume_receiving(), for a receiver that
  // has fallen behind: what arrives meanwhile waits in the kernel's socket buffer, which
  // drops what it cannot hold, as a full link would. open() and close() resume.
  void pause_receiving() { paused_ = true; }
  void resume_receiving();

  const UdpCounters& counters() const { return counters_; }

 private:
  struct Endpoint;
  std::unique_ptr<Endpoint> make_endpoint(UdpSocket socket);
  void send_on(Endpoint& ep, std::span<Datagram> datagrams);
  // Calls `to_socket` with each longest run of datagrams of one family, in order.
  template <class F>
  void by_family(std::vector<Datagram>& batch, UdpCounters& counters, F&& to_socket);
  void arm_read(Endpoint& ep);
  void arm_write(Endpoint& ep);
  void on_readable(Endpoint& ep);
  void on_writable(Endpoint& ep);
  Endpoint* endpoint_for(const AddrPort& to) const;

  asio::io_context& io_;
  ReceiveHandler on_receive_;
  Options options_;
  std::unique_ptr<Endpoint> v4_;
  std::unique_ptr<Endpoint> v6_;
  // Revoked on close(), so that handlers queued before it leave the endpoints alone.
  HandlerGuard sockets_open_;
  uint32_t fwmark_ = 0;
  bool paused_ = false;
  std::vector<Received> rx_batch_;
  UdpCounters counters_;
};

}  // namespace burrow::tunnel
