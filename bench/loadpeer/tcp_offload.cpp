#include "bench/loadpeer/tcp_offload.hpp"

#include <algorithm>
#include <cstring>

#include "lib/base/bytes.hpp"
#include "lib/netstack/wire/checksum.hpp"

namespace burrow::loadpeer {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr size_t kVnet = sizeof(VnetHeader);
constexpr size_t kMaxIpPacket = 65535;

// The IP header's length and whether a TCP header follows it directly; 0 when it does
// not (options, extension headers, fragments, or not TCP at all).
size_t tcp_ip_header(std::span<const uint8_t> p) {
  if (p.size() < 20) return 0;
  if (p[0] >> 4 == 4) {
    const bool fragment = (load_be16(&p[6]) & 0x3fff) != 0;
    return (p[0] & 0x0f) == 5 && p[9] == kTcp && !fragment ? 20 : 0;
  }
  if (p[0] >> 4 == 6) return p.size() >= 40 && p[6] == kTcp ? 40 : 0;
  return 0;
}

// The TCP pseudo-header's sum, for a TCP segment of `tcp_len` bytes behind `ip`.
uint32_t pseudo_sum(const uint8_t* ip, size_t tcp_len) {
  const bool v6 = ip[0] >> 4 == 6;
  uint32_t sum = v6 ? net::checksum_add({ip + 8, 32}) : net::checksum_add({ip + 12, 8});
  const uint8_t tail[4] = {0, kTcp, uint8_t(tcp_len >> 8), uint8_t(tcp_len)};
  return net::checksum_add(tail, sum);
}

// Sets the IP header's length field (and for IPv4 its checksum) for a packet of `len`.
void set_ip_length(uint8_t* ip, size_t ip_header, size_t len) {
  if (ip[0] >> 4 == 6) {
    store_be16(ip + 4, uint16_t(len - 40));
    return;
  }
  store_be16(ip + 2, uint16_t(len));
  store_be16(ip + 10, 0);
  store_be16(ip + 10, net::internet_checksum({ip, ip_header}));
}

// Fills in the checksum the kernel left to us: the field already holds the pseudo-header
// sum, so the checksum of everything from csum_start covers it.
bool complete_checksum(const VnetHeader& hdr, std::span<uint8_t> p) {
  const size_t start = hdr.csum_start, field = start + hdr.csum_offset;
  if (field + 2 > p.size()) return false;
  store_be16(&p[field], net::internet_checksum(p.subspan(start)));
  return true;
}

}  // namespace

size_t split_packet(const VnetHeader& hdr, std::span<uint8_t> p, size_t mtu,
                    const PacketSink& sink) {
  const uint8_t gso = hdr.gso_type & ~VnetHeader::kGsoEcn;
  if (gso == VnetHeader::kGsoNone) {
    if ((hdr.flags & VnetHeader::kNeedsChecksum) && !complete_checksum(hdr, p)) return 0;
    uint8_t* out = p.size() <= mtu ? sink(p.size()) : nullptr;
    if (out == nullptr) return 0;
    std::memcpy(out, p.data(), p.size());
    return 1;
  }
  if (gso != VnetHeader::kGsoTcp4 && gso != VnetHeader::kGsoTcp6) return 0;
  const size_t ip_header = tcp_ip_header(p);
  if (ip_header == 0 || p.size() < ip_header + 20) return 0;
  const size_t headers = ip_header + (p[ip_header + 12] >> 4) * 4;
  if (headers > p.size() || headers >= mtu) return 0;
  const size_t mss = std::min<size_t>(hdr.gso_size, mtu - headers);
  if (mss == 0) return 0;
  const uint8_t* tcp = &p[ip_header];
  const uint32_t seq = load_be32(tcp + 4);
  const uint16_t ip_id = load_be16(&p[4]);
  const uint8_t flags = tcp[13];
  const size_t payload = p.size() - headers;
  size_t count = 0;
  for (size_t off = 0; off < payload; off += mss, ++count) {
    const size_t n = std::min(mss, payload - off);
    uint8_t* out = sink(headers + n);
    if (out == nullptr) break;
    std::memcpy(out, p.data(), headers);
    std::memcpy(out + headers, &p[headers + off], n);
    set_ip_length(out, ip_header, headers + n);
    if (ip_header == 20) {  // each segment its own identification, as the kernel's TSO does
      store_be16(out + 4, uint16_t(ip_id + count));
      store_be16(out + 10, 0);
      store_be16(out + 10, net::internet_checksum({out, ip_header}));
    }
    uint8_t* t = out + ip_header;
    store_be32(t + 4, seq + uint32_t(off));
    uint8_t f = flags;
    if (off + n < payload) f &= uint8_t(~(kFin | kPsh));  // FIN and PSH end the train
    if (off > 0) f &= uint8_t(~kCwr);                     // CWR only on its first segment
    t[13] = f;
    store_be16(t + 16, 0);
    const size_t tcp_len = headers - ip_header + n;
    store_be16(t + 16,
               net::checksum_finish(net::checksum_add({t, tcp_len}, pseudo_sum(out, tcp_len))));
  }
  return count;
}

bool Coalescer::extends(std::span<const uint8_t> p) const {
  if (segments_ == 0 || closed_ || tcp_ip_header(p) != ip_header_ || p.size() <= headers_)
    return false;
  const uint8_t* f = frame() + kVnet;
  const size_t ih = ip_header_;
  if (((p[ih + 12] >> 4) * 4) != headers_ - ih) return false;
  const size_t n = p.size() - headers_;
  if (n > segment_size_ || len() - kVnet + n > kMaxIpPacket) return false;
  if (load_be32(&p[ih + 4]) != next_seq_) return false;
  if ((p[ih + 13] & ~kPsh) != kAck) return false;
  if (ih == 20) {  // same TOS, TTL, protocol and addresses; version and IHL checked above
    if (p[1] != f[1] || std::memcmp(&p[8], f + 8, 2) != 0 || std::memcmp(&p[12], f + 12, 8) != 0) {
      return false;
    }
  } else if (std::memcmp(&p[0], f, 4) != 0 || std::memcmp(&p[6], f + 6, 34) != 0) {
    return false;
  }
  // Ports, acknowledgement, offset, window, urgent pointer and options as the first's.
  const uint8_t* t = f + ih;
  return std::memcmp(&p[ih], t, 4) == 0 && std::memcmp(&p[ih + 8], t + 8, 5) == 0 &&
         std::memcmp(&p[ih + 14], t + 14, 2) == 0 &&
         std::memcmp(&p[ih + 18], t + 18, headers_ - ih - 18) == 0;
}

void Coalescer::start(std::span<const uint8_t> p) {
  ip_header_ = tcp_ip_header(p);
  headers_ = ip_header_ + (p[ip_header_ + 12] >> 4) * 4;
  segment_size_ = p.size() - headers_;
  start_ = out_.bytes.size();
  out_.bytes.resize(start_ + kVnet);  // the header, zero until finish() knows it
  append(p);
  segments_ = 1;
  next_seq_ = load_be32(&p[ip_header_ + 4]) + uint32_t(segment_size_);
  closed_ = (p[ip_header_ + 13] & kPsh) != 0;
}

void Coalescer::add(std::span<const uint8_t> p) {
  if (extends(p)) {
    const size_t n = p.size() - headers_;
    append(p.subspan(headers_));
    ++segments_;
    next_seq_ += uint32_t(n);
    if (p[ip_header_ + 13] & kPsh) frame()[kVnet + ip_header_ + 13] |= kPsh;
    closed_ = n < segment_size_ || (p[ip_header_ + 13] & kPsh);
    return;
  }
  finish();
  const size_t ih = tcp_ip_header(p);
  const size_t tcp_header = ih != 0 && p.size() >= ih + 20 ? size_t(p[ih + 12] >> 4) * 4 : 0;
  // A TCP header of at least its fixed 20 bytes, and payload behind it.
  const bool joinable =
      tcp_header >= 20 && (p[ih + 13] & ~kPsh) == kAck && p.size() > ih + tcp_header;
  if (joinable) {
    start(p);
  } else {
    pass_through(p);
  }
}

void Coalescer::finish() {
  if (segments_ == 0) return;
  if (segments_ > 1) {
    // The kernel takes the train as a segment whose checksum is left to do: the field
    // holds the pseudo-header's sum, and the header says where the sum starts.
    uint8_t* ip = frame() + kVnet;
    const size_t packet = len() - kVnet;
    set_ip_length(ip, ip_header_, packet);
    uint8_t* t = ip + ip_header_;
    store_be16(t + 16, uint16_t(~net::checksum_finish(pseudo_sum(ip, packet - ip_header_))));
    VnetHeader hdr{};
    hdr.flags = VnetHeader::kNeedsChecksum;
    hdr.gso_type = ip_header_ == 20 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6;
    hdr.gso_size = uint16_t(segment_size_);
    hdr.hdr_len = uint16_t(headers_);
    hdr.csum_start = uint16_t(ip_header_);
    hdr.csum_offset = 16;
    std::memcpy(frame(), &hdr, kVnet);
  }
  out_.sizes.push_back(len());
  ++frames_;
  segments_ = 0;
}

void Coalescer::pass_through(std::span<const uint8_t> p) {
  if (p.size() > kMaxIpPacket) return;
  out_.bytes.resize(out_.bytes.size() + kVnet);  // no offload asked for: all zero
  append(p);
  out_.sizes.push_back(kVnet + p.size());
  ++frames_;
}

}  // namespace burrow::loadpeer
