#include "lib/netstack/icmp/echo_socket.hpp"

#include <algorithm>

#include "lib/netstack/ip/address.hpp"
#include "lib/netstack/wire/icmp.hpp"
#include "lib/netstack/wire/ipv4.hpp"

namespace burrow::net {

EchoSocket::~EchoSocket() {
  if (owner_) owner_->close(this);
}

Result<size_t> EchoSocket::write(Bytes message) {
  if (!owner_) return fail("ping write: socket closed");
  if (message.size() < kIcmpHeaderSize) return fail("ping write: message too short");
  if (message[0] != icmp4::kEchoRequest || message[1] != 0) {
    return fail("ping write: not an echo request");
  }
  if (message.size() > 65535 - kIpv4HeaderSize) return fail("ping write: message too long");
  Packet p = Packet::copy_of(message);
  store_be16(p.data() + 4, id_);
  write_icmp4_checksum(p.bytes());
  owner_->ip_.send(local_, remote_, kProtoIcmp, std::move(p));
  return message.size();
}

Result<std::optional<size_t>> EchoSocket::read(MutableBytes buffer, Instant now) {
  // A passed deadline fails the read even when a reply waits, as the deadline promises.
  if (now >= deadline_) return fail("i/o timeout");
  if (queue_.empty()) {
    if (!owner_) return fail("ping read: socket closed");
    return std::optional<size_t>();
  }
  const std::vector<uint8_t>& reply = queue_.front();
  const size_t n = std::min(reply.size(), buffer.size());
  std::copy_n(reply.begin(), n, buffer.begin());
  queue_.pop_front();
  return std::optional<size_t>(n);
}

void EchoSocket::set_read_deadline(Instant deadline) {
  deadline_ = deadline;
  deadline_told_ = false;
  if (owner_) owner_->deadline_moved();
}

EchoSockets::~EchoSockets() {
  for (auto& [id, socket] : sockets_) socket->owner_ = nullptr;
}

Result<std::unique_ptr<EchoSocket>> EchoSockets::open(std::string_view remote_text) {
  auto parsed = parse_ip(remote_text);
  if (!parsed) return fail("dial: " + parsed.error().text);
  const IpAddress remote = canonical(*parsed);
  if (!remote.is4()) return fail("dial: no suitable address found");
  if (!local_.is4()) return fail("dial: no route to host");
  // A random identifier not in use, searched upwards from a random start.
  const uint32_t start = random_.below(65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    const auto id = uint16_t(start + i);
    if (sockets_.contains(id)) continue;
    std::unique_ptr<EchoSocket> s(new EchoSocket(this, id, local_, remote));
    sockets_.emplace(id, s.get());
    return s;
  }
  return fail("dial: no free echo identifier");
}

void EchoSockets::receive(const IpInfo& ip, Bytes message, Instant) {
  auto icmp = IcmpView::parse(message);
  if (!icmp || icmp->type() != icmp4::kEchoReply) return drops_.add(Drop::echo_no_socket);
  auto it = sockets_.find(icmp->identifier());
  if (it == sockets_.end() || it->second->remote_ != ip.src) {
    return drops_.add(Drop::echo_no_socket);
  }
  EchoSocket& s = *it->second;
  if (s.queue_.size() >= EchoSocket::kMaxQueued) return drops_.add(Drop::echo_queue_full);
  s.queue_.emplace_back(message.begin(), message.end());
  s.notify();
}

// An echo socket waits for one reply; an error about its request changes nothing there,
// and the deadline ends the wait.
void EchoSockets::receive_icmp_error(const IcmpError&, Instant) {}

Instant EchoSockets::next_deadline() const {
  Instant next = kNever;
  for (const auto& [id, s] : sockets_) {
    if (!s->deadline_told_) next = std::min(next, s->deadline_);
  }
  return next;
}

void EchoSockets::on_timer(Instant now) {
  std::vector<EchoSocket*> due;
  for (const auto& [id, s] : sockets_) {
    if (!s->deadline_told_ && s->deadline_ <= now) due.push_back(s);
  }
  for (EchoSocket* s : due) {
    s->deadline_told_ = true;
    s->notify();
  }
}

}  // namespace burrow::net
