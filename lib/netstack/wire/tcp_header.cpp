#include "lib/netstack/wire/tcp_header.hpp"

#include <cstring>

#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/wire/checksum.hpp"

namespace burrow::net {
namespace {

constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;
constexpr uint8_t kOptWindowScale = 3;
constexpr uint8_t kOptSackPermitted = 4;
constexpr uint8_t kOptSack = 5;
constexpr uint8_t kOptTimestamps = 8;

// Stores one option whose length byte matched its kind.
void take_option(uint8_t kind, Bytes body, TcpOptions& out) {
  switch (kind) {
    case kOptMss:
      if (body.size() == 2) out.mss = load_be16(body.data());
      break;
    case kOptWindowScale:
      if (body.size() == 1) out.window_scale = body[0];
      break;
    case kOptSackPermitted:
      if (body.empty()) out.sack_permitted = true;
      break;
    case kOptTimestamps:
      if (body.size() == 8) {
        out.timestamps = TcpTimestamps{load_be32(body.data()), load_be32(body.data() + 4)};
      }
      break;
    case kOptSack:
      if (!body.empty() && body.size() % 8 == 0 && body.size() / 8 <= kTcpMaxSackBlocks) {
        out.sack_count = uint8_t(body.size() / 8);
        for (size_t i = 0; i < out.sack_count; ++i) {
          out.sack[i] = {Seq(load_be32(&body[8 * i])), Seq(load_be32(&body[8 * i + 4]))};
        }
      }
      break;
    default:
      break;  // unknown kinds are skipped by their length (RFC 9293 MUST-68)
  }
}

}  // namespace

std::expected<TcpOptions, TcpParseError> parse_tcp_options(Bytes area) {
  TcpOptions out;
  size_t i = 0;
  while (i < area.size()) {
    const uint8_t kind = area[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= area.size()) return std::unexpected(TcpParseError::bad_option);
    const size_t len = area[i + 1];
    if (len < 2 || len > area.size() - i) return std::unexpected(TcpParseError::bad_option);
    take_option(kind, area.subspan(i + 2, len - 2), out);
    i += len;
  }
  return out;
}

std::expected<TcpSegment, TcpParseError> parse_tcp(Bytes segment, const IpAddress& src,
                                                   const IpAddress& dst, bool check_sum) {
  if (segment.size() < kTcpHeaderSize) return std::unexpected(TcpParseError::too_short);
  const uint8_t* p = segment.data();
  const size_t header_size = size_t(p[12] >> 4) * 4;
  if (header_size < kTcpHeaderSize || header_size > segment.size()) {
    return std::unexpected(TcpParseError::bad_data_offset);
  }
  if (check_sum) {
    uint32_t sum = pseudo_header_sum(src, dst, kProtoTcp, uint32_t(segment.size()));
    if (checksum_finish(checksum_add(segment, sum)) != 0) {
      return std::unexpected(TcpParseError::bad_checksum);
    }
  }
  auto options = parse_tcp_options(segment.subspan(kTcpHeaderSize, header_size - kTcpHeaderSize));
  if (!options) return std::unexpected(options.error());
  TcpSegment s;
  s.src_port = load_be16(p);
  s.dst_port = load_be16(p + 2);
  s.seq = Seq(load_be32(p + 4));
  s.ack = Seq(load_be32(p + 8));
  s.flags = p[13];
  s.window = load_be16(p + 14);
  s.urgent = load_be16(p + 18);
  s.options = *options;
  s.payload = segment.subspan(header_size);
  return s;
}

size_t tcp_options_size(const TcpOptions& o) {
  size_t n = 0;
  if (o.mss) n += 4;
  if (o.timestamps) {
    n += 12;  // SACK-permitted rides in the two bytes that would otherwise be NOP NOP
  } else if (o.sack_permitted) {
    n += 4;
  }
  if (o.window_scale) n += 4;
  if (o.sack_count) n += 4 + 8 * size_t(o.sack_count);
  return n;
}

size_t write_tcp_options(const TcpOptions& o, uint8_t* out) {
  uint8_t* p = out;
  if (o.mss) {
    *p++ = kOptMss;
    *p++ = 4;
    store_be16(p, *o.mss);
    p += 2;
  }
  if (o.timestamps || o.sack_permitted) {
    if (o.sack_permitted) {
      *p++ = kOptSackPermitted;
      *p++ = 2;
    } else {
      *p++ = kOptNop;
      *p++ = kOptNop;
    }
    if (o.timestamps) {
      *p++ = kOptTimestamps;
      *p++ = 10;
      store_be32(p, o.timestamps->value);
      store_be32(p + 4, o.timestamps->echo);
      p += 8;
    } else {
      *p++ = kOptNop;
      *p++ = kOptNop;
    }
  }
  if (o.window_scale) {
    *p++ = kOptNop;
    *p++ = kOptWindowScale;
    *p++ = 3;
    *p++ = *o.window_scale;
  }
  if (o.sack_count) {
    *p++ = kOptNop;
    *p++ = kOptNop;
    *p++ = kOptSack;
    *p++ = uint8_t(2 + 8 * o.sack_count);
    for (size_t i = 0; i < o.sack_count; ++i) {
      store_be32(p, o.sack[i].left.value);
      store_be32(p + 4, o.sack[i].right.value);
      p += 8;
    }
  }
  return size_t(p - out);
}

Packet build_tcp_segment(const TcpFields& f, const TcpOptions& options, Bytes payload_a,
                         Bytes payload_b, const IpAddress& src, const IpAddress& dst) {
  const size_t header_size = kTcpHeaderSize + tcp_options_size(options);
  const size_t total = header_size + payload_a.size() + payload_b.size();
  Packet packet(total);
  uint8_t* h = packet.push_back(header_size);
  store_be16(h, f.src_port);
  store_be16(h + 2, f.dst_port);
  store_be32(h + 4, f.seq.value);
  store_be32(h + 8, f.ack.value);
  h[12] = uint8_t(header_size / 4 << 4);
  h[13] = f.flags;
  store_be16(h + 14, f.window);
  store_be32(h + 16, 0);  // checksum and urgent pointer
  write_tcp_options(options, h + kTcpHeaderSize);
  packet.append(payload_a);
  packet.append(payload_b);
  const uint32_t sum = pseudo_header_sum(src, dst, kProtoTcp, uint32_t(total));
  store_be16(packet.data() + 16, checksum_finish(checksum_add(packet.bytes(), sum)));
  return packet;
}

}  // namespace burrow::net
