#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/bytes.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/wire/drop.hpp"

namespace burrow::net {

class EchoSockets;

// An ICMPv4 echo socket connected to one address. It sends echo requests under an
// identifier of its own and receives the echo replies that carry it. It does no I/O: a
// read that finds nothing says so, and on_readable tells when to try again.
class EchoSocket {
 public:
  static constexpr size_t kMaxQueued = 64;

  ~EchoSocket();
  EchoSocket(const EchoSocket&) = delete;
  EchoSocket& operator=(const EchoSocket&) = delete;

  uint16_t identifier() const { return id_; }
  const IpAddress& remote() const { return remote_; }

  // Sends one echo request (type 8, code 0, at least 8 bytes) with the socket's identifier
  // written into bytes 4-5 and the checksum computed again. Returns the bytes written.
  Result<size_t> write(Bytes message);
  // Takes the oldest queued reply and copies as much of it as `buffer` holds, from the
  // ICMP header on; the rest is dropped. Nothing (std::nullopt) when none is queued. Once
  // the read deadline has passed the read fails with "i/o timeout".
  Result<std::optional<size_t>> read(MutableBytes buffer, Instant now);
  // An absolute deadline for reads; kNever removes it.
  void set_read_deadline(Instant deadline);
  // Called whenever a reply is queued or the read deadline passes.
  void on_readable(std::function<void()> callback) { on_readable_ = std::move(callback); }
  size_t queued() const { return queue_.size(); }

 private:
  friend class EchoSockets;
  EchoSocket(EchoSockets* owner, uint16_t id, const IpAddress& local, const IpAddress& remote)
      : owner_(owner), id_(id), local_(local), remote_(remote) {}
  void notify() {
    if (on_readable_) on_readable_();
  }

  EchoSockets* owner_;
  uint16_t id_;
  IpAddress local_;
  IpAddress remote_;
  std::deque<std::vector<uint8_t>> queue_;
  Instant deadline_ = kNever;
  bool deadline_told_ = false;
  std::function<void()> on_readable_;
};

// All echo sockets of the stack: the consumer of the ICMPv4 echo replies the IP layer
// receives, keyed by identifier.
class EchoSockets final : public Transport {
 public:
  EchoSockets(IpSender& ip, Random& random, const IpAddress& local, DropCounters& drops)
      : ip_(ip), random_(random), local_(local), drops_(drops) {}
  ~EchoSockets() override;

  // Opens a socket towards the address in `remote_text`. An IPv6 address fails with
  // "dial: no suitable address found": these sockets speak ICMPv4 only.
  Result<std::unique_ptr<EchoSocket>> open(std::string_view remote_text);

  void receive(const IpInfo& ip, Bytes message, Instant now) override;
  void receive_icmp_error(const IcmpError& error, Instant now) override;
  Instant next_deadline() const override;
  void on_timer(Instant now) override;

 private:
  friend class EchoSocket;
  void close(EchoSocket* socket) { sockets_.erase(socket->id_); }

  IpSender& ip_;
  Random& random_;
  IpAddress local_;
  DropCounters& drops_;
  std::unordered_map<uint16_t, EchoSocket*> sockets_;
};

}  // namespace burrow::net
