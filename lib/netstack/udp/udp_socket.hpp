#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/ip/icmp_error_sender.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

class UdpLayer;

// One received datagram as receive() reports it.
struct UdpReceived {
  size_t size = 0;  // bytes placed in the buffer
  AddrPort from;
};

// A UDP socket bound to a local address and port, unconnected: it receives from anyone
// and sends to anyone. It does no I/O: receive() says when nothing is queued and
// on_readable tells when to try again. Sends never wait.
class UdpSocket {
 public:
  static constexpr size_t kMaxQueuedDatagrams = 512;
  static constexpr size_t kMaxQueuedBytes = 4 << 20;

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const AddrPort& local() const { return local_; }
  // Takes the oldest datagram, copying as much as `buffer` holds (the rest is dropped).
  std::optional<UdpReceived> receive(MutableBytes buffer);
  // Sends one datagram; the IP layer fragments it when it exceeds the MTU.
  Status send_to(Bytes data, const AddrPort& to);
  void on_readable(std::function<void()> callback) { on_readable_ = std::move(callback); }
  size_t queued() const { return queue_.size(); }

 private:
  friend class UdpLayer;
  struct Datagram {
    std::vector<uint8_t> data;
    AddrPort from;
  };
  UdpSocket(UdpLayer* owner, const AddrPort& local) : owner_(owner), local_(local) {}

  UdpLayer* owner_;
  AddrPort local_;
  std::deque<Datagram> queue_;
  size_t queued_bytes_ = 0;
  std::function<void()> on_readable_;
};

// UDP for the stack (RFC 768): binds sockets, checks and demultiplexes datagrams, and
// answers datagrams for closed ports with ICMP port unreachable.
class UdpLayer final : public Transport {
 public:
  UdpLayer(IpSender& ip, IcmpErrorSender& errors, Random& random, const IpAddress& local,
           DropCounters& drops)
      : ip_(ip), errors_(errors), random_(random), local_(local), drops_(drops) {}
  ~UdpLayer() override;

  // Binds a socket. Port 0 takes a free port from the ephemeral range. The unspecified
  // address of a family binds every address of it. An IPv4 address the interface does not
  // own is accepted (the socket never receives); an IPv6 one is refused.
  Result<std::unique_ptr<UdpSocket>> bind(const AddrPort& local);

  void receive(const IpInfo& ip, Bytes segment, Instant now) override;
  void receive_icmp_error(const IcmpError& error, Instant now) override;
  Instant next_deadline() const override { return kNever; }
  void on_timer(Instant) override {}

  uint64_t delivered() const { return delivered_; }

 private:
  friend class UdpSocket;
  bool in_use(const IpAddress& addr, uint16_t port) const;
  UdpSocket* find(const IpAddress& dst, uint16_t port) const;
  void close(UdpSocket* socket);
  Status send(const UdpSocket& from, Bytes data, const AddrPort& to);

  IpSender& ip_;
  IcmpErrorSender& errors_;
  Random& random_;
  IpAddress local_;
  DropCounters& drops_;
  std::unordered_map<uint16_t, std::vector<UdpSocket*>> ports_;
  uint64_t delivered_ = 0;
};

}  // namespace burrow::net
