#include "lib/netstack/udp/udp_socket.hpp"

#include <algorithm>

#include "lib/netstack/ip/address.hpp"
#include "lib/netstack/ip/ports.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"
#include "lib/netstack/wire/udp.hpp"

namespace burrow::net {
namespace {

// Two bindings clash on one port when they are of one family and one of them is the
// unspecified address or both are the same address.
bool overlaps(const IpAddress& a, const IpAddress& b) {
  return a.is4() == b.is4() && (a == b || a.is_unspecified() || b.is_unspecified());
}

std::string describe(const char* op, const AddrPort& local, const char* reason) {
  return std::string(op) + " udp " + format_addr_port(local) + ": " + reason;
}

}  // namespace

UdpSocket::~UdpSocket() {
  if (owner_) owner_->close(this);
}

std::optional<UdpReceived> UdpSocket::receive(MutableBytes buffer) {
  if (queue_.empty()) return std::nullopt;
  Datagram& d = queue_.front();
  const size_t n = std::min(d.data.size(), buffer.size());
  std::copy_n(d.data.begin(), n, buffer.begin());
  UdpReceived r{n, d.from};
  queued_bytes_ -= d.data.size();
  queue_.pop_front();
  return r;
}

Status UdpSocket::send_to(Bytes data, const AddrPort& to) {
  if (!owner_) return fail(describe("write", local_, "socket closed"));
  return owner_->send(*this, data, to);
}

UdpLayer::~UdpLayer() {
  for (auto& [port, sockets] : ports_) {
    for (UdpSocket* s : sockets) s->owner_ = nullptr;
  }
}

bool UdpLayer::in_use(const IpAddress& addr, uint16_t port) const {
  auto it = ports_.find(port);
  if (it == ports_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const UdpSocket* s) { return overlaps(s->local_.addr, addr); });
}

Result<std::unique_ptr<UdpSocket>> UdpLayer::bind(const AddrPort& requested) {
  AddrPort local{canonical(requested.addr), requested.port};
  if (local.addr.is6() && !local.addr.is_unspecified() && local.addr != local_) {
    return fail(describe("listen", local, "bad local address"));
  }
  if (local.port == 0) {
    auto port = pick_ephemeral_port(random_, [&](uint16_t p) { return in_use(local.addr, p); });
    if (!port) return fail(describe("listen", local, "no free port"));
    local.port = *port;
  } else if (in_use(local.addr, local.port)) {
    return fail(describe("listen", local, "address already in use"));
  }
  std::unique_ptr<UdpSocket> s(new UdpSocket(this, local));
  ports_[local.port].push_back(s.get());
  return s;
}

void UdpLayer::close(UdpSocket* socket) {
  auto it = ports_.find(socket->local_.port);
  if (it == ports_.end()) return;
  std::erase(it->second, socket);
  if (it->second.empty()) ports_.erase(it);
}

UdpSocket* UdpLayer::find(const IpAddress& dst, uint16_t port) const {
  auto it = ports_.find(port);
  if (it == ports_.end()) return nullptr;
  UdpSocket* wildcard = nullptr;
  for (UdpSocket* s : it->second) {
    if (s->local_.addr == dst) return s;  // the exact address wins over a wildcard
    if (s->local_.addr.is_unspecified() && s->local_.addr.is4() == dst.is4()) wildcard = s;
  }
  return wildcard;
}

void UdpLayer::receive(const IpInfo& ip, Bytes segment, Instant now) {
  auto udp = UdpView::parse(segment);
  if (!udp) return drops_.add(udp.error());
  if (!ip.link_authenticated) {
    if (auto ok = udp->check_checksum(ip.src, ip.dst); !ok) return drops_.add(ok.error());
  }
  UdpSocket* s = find(ip.dst, udp->dst_port());
  if (!s) {
    drops_.add(Drop::udp_no_socket);
    return errors_.send_port_unreachable(ip, udp->datagram(), now);
  }
  const Bytes payload = udp->payload();
  if (s->queue_.size() >= UdpSocket::kMaxQueuedDatagrams ||
      s->queued_bytes_ + payload.size() > UdpSocket::kMaxQueuedBytes) {
    return drops_.add(Drop::udp_queue_full);
  }
  s->queue_.push_back({{payload.begin(), payload.end()}, {ip.src, udp->src_port()}});
  s->queued_bytes_ += payload.size();
  ++delivered_;
  if (s->on_readable_) s->on_readable_();
}

// Unconnected sockets do not report errors (as in the BSD socket tradition): a datagram
// that did not arrive is the sender's loss either way.
void UdpLayer::receive_icmp_error(const IcmpError&, Instant) {}

Status UdpLayer::send(const UdpSocket& from, Bytes data, const AddrPort& to_in) {
  const AddrPort to{canonical(to_in.addr), to_in.port};
  auto error = [&](const char* reason) {
    return fail("write udp " + format_addr_port(from.local_) + "->" + format_addr_port(to) + ": " +
                reason);
  };
  if (to.port == 0) return error("invalid port 0");
  if (to.addr.is4() != from.local_.addr.is4()) return error("address family mismatch");
  if (to.addr.is4() != local_.is4()) return error("no route to host");
  const size_t limit = 65535 - kUdpHeaderSize - (to.addr.is4() ? kIpv4HeaderSize : 0);
  if (data.size() > limit) return error("message too long");
  const IpAddress src = from.local_.addr.is_unspecified() ? local_ : from.local_.addr;
  Packet p(kUdpHeaderSize + data.size());
  p.push_back(kUdpHeaderSize);
  p.append(data);
  write_udp_header(p.bytes(), src, to.addr, from.local_.port, to.port);
  ip_.send(src, to.addr, kProtoUdp, std::move(p));
  return {};
}

}  // namespace burrow::net
