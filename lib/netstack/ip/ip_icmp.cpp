// The ICMP half of the IP layer: echo replies, errors about packets we sent, and the
// errors we originate.

#include <algorithm>

#include "lib/netstack/ip/ip_layer.hpp"
#include "lib/netstack/wire/ipv4.hpp"
#include "lib/netstack/wire/ipv6.hpp"

namespace burrow::net {
namespace {

// RFC 1812 4.3.2.3: an ICMPv4 error stays within 576 bytes; RFC 4443 2.4(c): an ICMPv6
// error within the IPv6 minimum MTU.
constexpr size_t kMaxIcmp4Error = 576;
constexpr size_t kMaxIcmp6Error = 1280;

}  // namespace

void IpLayer::icmp4_input(const IpInfo& info, Bytes message, Instant now) {
  auto icmp = IcmpView::parse(message);
  if (!icmp) return drops_.add(icmp.error());
  if (!icmp4_checksum_ok(message)) return drops_.add(Drop::icmp_bad_checksum);
  switch (icmp->type()) {
    case icmp4::kEchoRequest:
      return echo_reply(info, message, icmp4::kEchoReply);
    case icmp4::kEchoReply:
      if (!transports_[kProtoIcmp]) return drops_.add(Drop::echo_no_socket);
      counters_.add(IpEvent::delivered);
      return transports_[kProtoIcmp]->receive(info, message, now);
    case icmp4::kUnreachable:
    case icmp4::kTimeExceeded:
    case icmp4::kParameterProblem:
      return icmp_error4(*icmp, now);
    default:  // source quench (RFC 6633), redirects (a host has one route), and the rest
      return drops_.add(Drop::icmp_unhandled_type);
  }
}

void IpLayer::icmp6_input(const IpInfo& info, Bytes message, Instant now) {
  auto icmp = IcmpView::parse(message);
  if (!icmp) return drops_.add(icmp.error());
  if (!icmp6_checksum_ok(info.src, info.dst, message)) return drops_.add(Drop::icmp_bad_checksum);
  switch (icmp->type()) {
    case icmp6::kEchoRequest:
      return echo_reply(info, message, icmp6::kEchoReply);
    case icmp6::kEchoReply:
      if (!transports_[kProtoIcmpV6]) return drops_.add(Drop::echo_no_socket);
      counters_.add(IpEvent::delivered);
      return transports_[kProtoIcmpV6]->receive(info, message, now);
    case icmp6::kUnreachable:
    case icmp6::kPacketTooBig:
    case icmp6::kTimeExceeded:
    case icmp6::kParameterProblem:
      return icmp_error6(*icmp, now);
    default:  // neighbour discovery and MLD have no use on a point-to-point tunnel
      return drops_.add(Drop::icmp_unhandled_type);
  }
}

// The reply carries the request's identifier, sequence number and data unchanged, from
// the address the request was sent to (RFC 792, RFC 4443 4.2).
void IpLayer::echo_reply(const IpInfo& info, Bytes request, uint8_t reply_type) {
  Packet reply = Packet::copy_of(request);
  MutableBytes m = reply.bytes();
  m[0] = reply_type;
  if (info.dst.is4()) {
    write_icmp4_checksum(m);
  } else {
    write_icmp6_checksum(info.dst, info.src, m);
  }
  counters_.add(IpEvent::echo_replies);
  send(info.dst, info.src, info.protocol, std::move(reply));
}

void IpLayer::icmp_error4(const IcmpView& icmp, Instant now) {
  auto quoted = Ipv4View::parse_quoted(icmp.body());
  // Only errors about packets we sent, and about their first fragment, name a transport.
  if (!quoted || !owns(quoted->src()) || quoted->fragment_offset() != 0) {
    return drops_.add(Drop::icmp_error_unmatched);
  }
  IcmpError e;
  e.type = icmp.type();
  e.code = icmp.code();
  e.src = quoted->src();
  e.dst = quoted->dst();
  e.protocol = quoted->protocol();
  if (icmp.type() == icmp4::kTimeExceeded) {
    e.kind = IcmpError::Kind::time_exceeded;
  } else if (icmp.type() == icmp4::kParameterProblem) {
    e.kind = IcmpError::Kind::parameter_problem;
  } else if (icmp.code() == icmp4::kCodePortUnreachable) {
    e.kind = IcmpError::Kind::port_unreachable;
  } else if (icmp.code() == icmp4::kCodeFragmentationNeeded) {
    e.kind = IcmpError::Kind::packet_too_big;
    e.mtu = icmp.rest_of_header() & 0xffff;  // RFC 1191 4: next-hop MTU, or 0 from old routers
  } else {
    e.kind = IcmpError::Kind::unreachable;
  }
  hand_error(std::move(e), quoted->payload(), now);
}

void IpLayer::icmp_error6(const IcmpView& icmp, Instant now) {
  auto quoted = Ipv6View::parse_quoted(icmp.body());
  if (!quoted || !owns(quoted->src())) return drops_.add(Drop::icmp_error_unmatched);
  // Whatever packet of ours it quotes, even a later fragment, the path is narrower.
  if (icmp.type() == icmp6::kPacketTooBig) note_path_mtu(quoted->dst(), icmp.rest_of_header(), now);
  auto chain = walk_ipv6_chain(quoted->next_header(), quoted->payload(), true);
  if (!chain) return drops_.add(Drop::icmp_error_unmatched);
  Bytes upper = quoted->payload().subspan(chain->offset);
  uint8_t protocol = chain->protocol;
  if (chain->fragment) {
    if (chain->fragment->offset != 0) return drops_.add(Drop::icmp_error_unmatched);
    auto inner = walk_ipv6_chain(chain->fragment->next_header, upper, false);
    if (!inner) return drops_.add(Drop::icmp_error_unmatched);
    upper = upper.subspan(inner->offset);
    protocol = inner->protocol;
  }
  IcmpError e;
  e.type = icmp.type();
  e.code = icmp.code();
  e.src = quoted->src();
  e.dst = quoted->dst();
  e.protocol = protocol;
  switch (icmp.type()) {
    case icmp6::kPacketTooBig:
      e.kind = IcmpError::Kind::packet_too_big;
      e.mtu = icmp.rest_of_header();
      break;
    case icmp6::kTimeExceeded:
      e.kind = IcmpError::Kind::time_exceeded;
      break;
    case icmp6::kParameterProblem:
      e.kind = IcmpError::Kind::parameter_problem;
      break;
    default:
      e.kind = icmp.code() == icmp6::kCodePortUnreachable ? IcmpError::Kind::port_unreachable
                                                          : IcmpError::Kind::unreachable;
  }
  hand_error(std::move(e), upper, now);
}

void IpLayer::hand_error(IcmpError error, Bytes transport_header, Instant now) {
  // Eight bytes name the ports (RFC 792); fewer cannot be matched to anything.
  Transport* t = transports_[error.protocol];
  if (transport_header.size() < 8 || !t) return drops_.add(Drop::icmp_error_unmatched);
  error.transport_header = transport_header;
  t->receive_icmp_error(error, now);
}

void IpLayer::send_port_unreachable(const IpInfo& ip, Bytes segment, Instant now) {
  if (ip.dst.is4())
    return send_error(ip, icmp4::kUnreachable, icmp4::kCodePortUnreachable, 0, segment, now);
  send_error(ip, icmp6::kUnreachable, icmp6::kCodePortUnreachable, 0, segment, now);
}

void IpLayer::send_error(const IpInfo& ip, uint8_t type, uint8_t code, uint32_t rest, Bytes segment,
                         Instant now) {
  // The quote starts with the offending packet's IP header, rebuilt from what we know of
  // it (addresses, protocol, length): the datagram may have come in fragments, and peers
  // match errors on those fields and the ports.
  uint8_t header[kIpv6HeaderSize];
  const bool v4 = ip.dst.is4();
  if (v4) {
    write_ipv4_header(header, {ip.src, ip.dst, ip.protocol, ip.ttl, 0, 0, false, false, 0,
                               uint16_t(kIpv4HeaderSize + segment.size())});
  } else {
    write_ipv6_header(header, {ip.src, ip.dst, ip.protocol, ip.ttl, 0, uint16_t(segment.size())});
  }
  emit_error(ip.src, ip.dst, type, code, rest, {header, ip_header_size(ip.dst)}, segment, now);
}

void IpLayer::parameter_problem(const Ipv6View& packet, uint8_t code, uint32_t pointer,
                                Instant now) {
  emit_error(packet.src(), packet.dst(), icmp6::kParameterProblem, code, pointer, {},
             packet.packet(), now);
}

void IpLayer::emit_error(const IpAddress& to, const IpAddress& from, uint8_t type, uint8_t code,
                         uint32_t rest, Bytes head, Bytes tail, Instant now) {
  // Never about a packet from nobody in particular (RFC 1122 3.2.2, RFC 4443 2.4(e)).
  const bool v4 = from.is4();
  if (to.is_unspecified() || (v4 ? (to.v4_bytes()[0] >= 224) : (to.bytes()[0] == 0xff))) return;
  if (!error_allowed(now)) return;
  const size_t room =
      (v4 ? kMaxIcmp4Error : kMaxIcmp6Error) - ip_header_size(from) - kIcmpHeaderSize;
  head = head.first(std::min(head.size(), room));
  tail = tail.first(std::min(tail.size(), room - head.size()));
  Packet p(kIcmpHeaderSize + head.size() + tail.size());
  uint8_t* m = p.push_back(kIcmpHeaderSize);
  m[0] = type;
  m[1] = code;
  store_be16(m + 2, 0);
  store_be32(m + 4, rest);
  p.append(head);
  p.append(tail);
  if (v4) {
    write_icmp4_checksum(p.bytes());
  } else {
    write_icmp6_checksum(from, to, p.bytes());
  }
  send(from, to, v4 ? kProtoIcmp : kProtoIcmpV6, std::move(p));
}

}  // namespace burrow::net
