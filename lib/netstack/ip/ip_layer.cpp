#include "lib/netstack/ip/ip_layer.hpp"

#include <algorithm>

#include "lib/netstack/ip/address.hpp"
#include "lib/netstack/ip/fragmenter.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"

namespace burrow::net {
namespace {

ReassemblyLimits limits_for(bool v6) {
  ReassemblyLimits l;
  // RFC 8200 4.5 fixes 60 s for IPv6; for IPv4 30 s sits between RFC 791's 15 s and the
  // 60-120 s of RFC 1122, and frees memory sooner on a tunnel where loss is rare.
  l.timeout = v6 ? std::chrono::seconds(60) : std::chrono::seconds(30);
  // The IPv4 total length counts its 20-byte header, so at most 65515 bytes of payload can exist;
  // the IPv6 payload length leaves the fixed header out.
  l.max_payload = v6 ? 65535 : 65535 - kIpv4HeaderSize;
  return l;
}

// Sources no datagram can come from (RFC 1122 3.2.1.3, RFC 4443 2.4): multicast,
// broadcast, loopback, unspecified, and our own address, which only we use. Also an
// IPv4-mapped IPv6 source, which never travels in an IPv6 header (RFC 4291 2.5.5.2) and
// which the stack, keeping IPv4 addresses in that form, would answer over IPv4.
bool impossible_source(const IpAddress& src, const IpAddress& local) {
  if (src == local || src.is_unspecified()) return true;
  if (src.is4()) {
    const uint8_t first = src.v4_bytes()[0];
    return first == 127 || first >= 224;  // loopback; multicast, reserved and broadcast
  }
  const auto& b = src.bytes();
  const bool loopback = src == IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return b[0] == 0xff || loopback || src.is4in6();
}

constexpr double kErrorBurst = 10;
constexpr double kErrorsPerSecond = 50;
constexpr uint8_t kTtl = 64;

}  // namespace

IpLayer::IpLayer(const IpAddress& local, size_t mtu, Random& random, const Timekeeper& time)
    : local_(canonical(local)),
      mtu_(mtu),
      random_(random),
      time_(time),
      next_id4_(uint16_t(random.u32())),
      reassembly4_(limits_for(false)),
      reassembly6_(limits_for(true)),
      error_tokens_(kErrorBurst) {}

bool IpLayer::owns(const IpAddress& a) const {
  return canonical(a) == local_;
}

bool IpLayer::routes(const IpAddress& dst) const {
  return canonical(dst).is4() == local_.is4();
}

void IpLayer::put_inbound(Bytes packet, Instant now) {
  counters_.add(IpEvent::received);
  // Has to come before packet[0] is read. Any version nibble other than 6 goes to the IPv4 parser,
  // whose error becomes the drop reason.
  if (packet.empty()) {
    drops_.add(Drop::ipv4_truncated);
    return;
  }
  if (packet[0] >> 4 == 6) {
    input6(packet, now);
  } else {
    input4(packet, now);
  }
}

void IpLayer::input4(Bytes bytes, Instant now) {
  auto v = Ipv4View::parse(bytes);
  if (!v) return drops_.add(v.error());
  if (v->dst() != local_) return drops_.add(Drop::not_our_address);
  if (impossible_source(v->src(), local_)) return drops_.add(Drop::bad_source);
  const IpInfo info{v->src(), v->dst(), v->protocol(), v->ttl(), v->ecn(), link_authenticated_};
  if (!v->is_fragment()) return deliver(info, v->payload(), now);
  auto whole = reassembly4_.add({info.src, info.dst, v->identification(), info.protocol},
                                v->fragment_offset(), v->more_fragments(), info.protocol,
                                v->payload(), now, drops_);
  if (!whole) return;
  counters_.add(IpEvent::reassembled);
  deliver(info, whole->payload.bytes(), now);
}

void IpLayer::input6(Bytes bytes, Instant now) {
  auto v = Ipv6View::parse(bytes);
  if (!v) return drops_.add(v.error());
  if (v->dst() != local_) return drops_.add(Drop::not_our_address);
  if (impossible_source(v->src(), local_)) return drops_.add(Drop::bad_source);
  std::optional<Ipv6Problem> problem;
  auto chain = walk_ipv6_chain(v->next_header(), v->payload(), true, &problem);
  if (!chain) {
    drops_.add(chain.error());
    if (problem) parameter_problem(*v, problem->code, uint32_t(40 + problem->pointer), now);
    return;
  }
  IpInfo info{v->src(), v->dst(), chain->protocol, v->hop_limit(), v->ecn(), link_authenticated_};
  Bytes rest = v->payload().subspan(chain->offset);
  if (!chain->fragment) return deliver(info, rest, now);

  // RFC 8200 4.5: fragments that cannot be part of a valid datagram are reported.
  const Ipv6FragmentInfo frag = *chain->fragment;
  const uint32_t frag_field = uint32_t(kIpv6HeaderSize + chain->fragment_header_at + 2);
  if (frag.more && (rest.empty() || rest.size() % 8 != 0)) {
    drops_.add(Drop::fragment_bad_length);
    return parameter_problem(*v, 0, 4, now);  // pointing at the payload length
  }
  if (frag.offset + rest.size() > 65535) {
    drops_.add(Drop::fragment_too_large);
    return parameter_problem(*v, 0, frag_field, now);
  }
  if (frag.offset == 0) {
    // The first fragment must hold the whole header chain (RFC 7112); an atomic fragment
    // (offset 0, no more) is simply the datagram (RFC 6946).
    auto inner = walk_ipv6_chain(frag.next_header, rest, false);
    if (!inner) {
      if (inner.error() != Drop::ipv6_bad_extension_header) return drops_.add(inner.error());
      drops_.add(Drop::fragment_first_incomplete);
      return parameter_problem(*v, 3, 0, now);
    }
    if (!frag.more) {
      info.protocol = inner->protocol;
      return deliver(info, rest.subspan(inner->offset), now);
    }
  }
  auto whole = reassembly6_.add({info.src, info.dst, frag.identification, 0}, frag.offset,
                                frag.more, frag.next_header, rest, now, drops_);
  if (!whole) return;
  counters_.add(IpEvent::reassembled);
  auto inner = walk_ipv6_chain(whole->protocol, whole->payload.bytes(), false);
  if (!inner) return drops_.add(inner.error());
  info.protocol = inner->protocol;
  deliver(info, whole->payload.bytes().subspan(inner->offset), now);
}

void IpLayer::deliver(const IpInfo& info, Bytes segment, Instant now) {
  if (info.protocol == kProtoIcmp && info.dst.is4()) return icmp4_input(info, segment, now);
  if (info.protocol == kProtoIcmpV6 && info.dst.is6()) return icmp6_input(info, segment, now);
  // ICMPv4 inside IPv6 gets this far; without the nullptr it would reach the echo consumer
  // attached to slot 1.
  Transport* t = info.protocol == kProtoIcmp ? nullptr : transports_[info.protocol];
  if (!t) {
    drops_.add(Drop::unknown_protocol);
    // IPv4 protocol unreachable (RFC 1122 3.2.2.1); IPv6 parameter problem code 1 pointing
    // at the next header field, which is at 6 in the quoted header (RFC 8200 4).
    if (info.dst.is4()) return send_error(info, icmp4::kUnreachable, 2, 0, segment, now);
    return send_error(info, icmp6::kParameterProblem, 1, 6, segment, now);
  }
  counters_.add(IpEvent::delivered);
  t->receive(info, segment, now);
}

void IpLayer::send(const IpAddress& src_in, const IpAddress& dst_in, uint8_t protocol,
                   Packet segment) {
  const IpAddress src = canonical(src_in);
  const IpAddress dst = canonical(dst_in);
  if (dst.is4()) {
    Ipv4Fields f{src, dst, protocol, kTtl, 0, next_id4_++};
    // TCP sizes its segments to the path and asks routers not to split them (RFC 1191).
    f.dont_fragment = protocol == kProtoTcp;
    const size_t total = kIpv4HeaderSize + segment.size();
    if (total <= mtu_) {
      f.total_length = uint16_t(total);
      write_ipv4_header(segment.push_front(kIpv4HeaderSize), f);
      return enqueue(std::move(segment));
    }
    if (total > 65535) return drops_.add(Drop::outbound_too_large);
    counters_.add(IpEvent::fragmented);
    for (Packet& p : fragment_ipv4(f, segment.bytes(), mtu_)) enqueue(std::move(p));
    return;
  }
  Ipv6Fields f{src, dst, protocol, kTtl, 0, uint16_t(segment.size())};
  // TCP fits its segments to the path itself, so only other protocols are split to the learned
  // path MTU.
  const size_t mtu = protocol == kProtoTcp ? mtu_ : path_mtu(dst);
  if (kIpv6HeaderSize + segment.size() <= mtu) {
    write_ipv6_header(segment.push_front(kIpv6HeaderSize), f);
    return enqueue(std::move(segment));
  }
  if (segment.size() > 65535 - kIpv6FragmentHeaderSize) return drops_.add(Drop::outbound_too_large);
  counters_.add(IpEvent::fragmented);
  // A random identification, so that outsiders cannot predict it (RFC 7739).
  for (Packet& p : fragment_ipv6(f, protocol, random_.u32(), segment.bytes(), mtu)) {
    enqueue(std::move(p));
  }
}

void IpLayer::enqueue(Packet packet) {
  if (outbound_.size() >= kMaxQueuedOutbound) return drops_.add(Drop::outbound_queue_full);
  counters_.add(IpEvent::sent);
  outbound_.push_back(std::move(packet));
  // The packet is queued first, so the callback can already take it. While packets remain queued
  // no further call comes, so the consumer has to drain until take_outbound returns nullopt.
  if (outbound_.size() == 1 && on_outbound_) on_outbound_();
}

std::optional<Packet> IpLayer::take_outbound() {
  if (outbound_.empty()) return std::nullopt;
  Packet p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

Instant IpLayer::next_deadline() const {
  return std::min(reassembly4_.next_deadline(), reassembly6_.next_deadline());
}

void IpLayer::on_timer(Instant now) {
  // Time exceeded, code 1: fragment reassembly time exceeded.
  for (auto& e : reassembly4_.expire(now, drops_)) {
    send_error({e.key.src, e.key.dst, e.protocol, kTtl, 0}, icmp4::kTimeExceeded, 1, 0, e.head,
               now);
  }
  for (auto& e : reassembly6_.expire(now, drops_)) {
    send_error({e.key.src, e.key.dst, e.protocol, kTtl, 0}, icmp6::kTimeExceeded, 1, 0, e.head,
               now);
  }
}

void IpLayer::note_path_mtu(const IpAddress& dst, uint32_t reported, Instant now) {
  constexpr size_t kIpv6MinimumMtu = 1280;  // never below it (RFC 8200 5, RFC 8201 4)
  constexpr size_t kMaxPaths = 64;
  constexpr auto kAge = std::chrono::minutes(10);  // then try the full MTU again (RFC 8201 4)
  const size_t mtu = std::max<size_t>(reported, kIpv6MinimumMtu);
  // Reports only ever lower the value. A repeat of the current one is ignored too, so it does not
  // extend the expiry.
  if (mtu >= path_mtu(dst)) return;
  // Makes room by evicting the lowest address in map order, not the oldest entry.
  if (path_mtu_.size() >= kMaxPaths && !path_mtu_.contains(dst)) path_mtu_.erase(path_mtu_.begin());
  path_mtu_[dst] = {mtu, now + kAge};
}

size_t IpLayer::path_mtu(const IpAddress& dst) const {
  auto it = path_mtu_.find(dst);
  if (it == path_mtu_.end() || it->second.expires <= time_.now()) return mtu_;
  return it->second.mtu;
}

// A true result has already spent a token and counted the error as sent. Ten errors may go at
// once; the eleventh is refused until 20 ms have refilled one token.
bool IpLayer::error_allowed(Instant now) {
  // A default Instant marks the first call, when there is no earlier time to refill from.
  if (error_refill_ != Instant{}) {
    const double seconds = std::chrono::duration<double>(now - error_refill_).count();
    error_tokens_ =
        std::min(kErrorBurst, error_tokens_ + std::max(0.0, seconds) * kErrorsPerSecond);
  }
  error_refill_ = now;
  if (error_tokens_ < 1) {
    counters_.add(IpEvent::icmp_errors_limited);
    return false;
  }
  error_tokens_ -= 1;
  counters_.add(IpEvent::icmp_errors_sent);
  return true;
}

}  // namespace burrow::net
