#include "bench/loadpeer/tcp_offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/bytes.hpp"

namespace burrow::loadpeer {
namespace {

using Packet = std::vector<uint8_t>;

constexpr size_t kMtu = 1420;
constexpr size_t kTcpHeader = 32;  // with the timestamp option, as Linux sends it
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// The one's-complement sum, written out here rather than taken from the netstack, so that
// the checks do not share a mistake with the code under test.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

size_t ip_header(const Packet& p) {
  return p[0] >> 4 == 4 ? 20 : 40;
}

// The pseudo-header's sum for the transport part of `p`, of protocol `proto`.
uint32_t pseudo(const Packet& p, uint8_t proto) {
  const size_t ih = ip_header(p), len = p.size() - ih;
  const uint32_t addresses = ih == 20 ? sum16(&p[12], 8) : sum16(&p[8], 32);
  return addresses + proto + uint32_t(len);
}

// What a receiving kernel checks: the IPv4 header sums to all ones, and so do the
// pseudo-header and the whole transport segment.
void expect_checksums_verify(const Packet& p, uint8_t proto = 6) {
  const size_t ih = ip_header(p);
  if (ih == 20) {
    EXPECT_EQ(fold(sum16(p.data(), 20)), 0xffff) << "IPv4 header";
  }
  EXPECT_EQ(fold(sum16(&p[ih], p.size() - ih, pseudo(p, proto))), 0xffff) << "transport";
}

// The stream byte at sequence number `seq`, so that joined and cut payloads can be told
// apart from misplaced ones.
uint8_t stream_byte(uint32_t seq) {
  return uint8_t(seq * 131 + 17);
}

// What a test segment carries: family, sequence, payload length, flags, ports and IDs.
struct SegmentShape {
  bool v6 = false;
  uint32_t seq = 1000;
  size_t payload = 0;
  uint8_t flags = kAck;
  uint16_t src_port = 40000;
  uint32_t ack = 77;
  uint16_t id = 300;
};

// A TCP segment as the kernel would send it, checksums complete.
Packet segment(const SegmentShape& s) {
  const size_t ih = s.v6 ? 40 : 20;
  Packet p(ih + kTcpHeader + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    store_be16(&p[4], uint16_t(kTcpHeader + s.payload));
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1;   // fd00::1
    p[24] = 0xfd, p[39] = 2;  // fd00::2
  } else {
    p[0] = 0x45;
    store_be16(&p[2], uint16_t(p.size()));
    store_be16(&p[4], s.id);
    p[6] = 0x40;  // don't fragment
    p[8] = 64, p[9] = 6;
    const uint8_t addresses[8] = {192, 168, 4, 1, 192, 168, 4, 28};
    std::memcpy(&p[12], addresses, 8);
    store_be16(&p[10], uint16_t(~fold(sum16(p.data(), 20))));
  }
  uint8_t* t = &p[ih];
  store_be16(t, s.src_port);
  store_be16(t + 2, 5201);
  store_be32(t + 4, s.seq);
  store_be32(t + 8, s.ack);
  t[12] = uint8_t(kTcpHeader / 4) << 4;
  t[13] = s.flags;
  store_be16(t + 14, 512);
  const uint8_t timestamps[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 5};
  std::memcpy(t + 20, timestamps, 12);
  for (size_t i = 0; i < s.payload; ++i) t[kTcpHeader + i] = stream_byte(s.seq + uint32_t(i));
  store_be16(t + 16, uint16_t(~fold(sum16(t, p.size() - ih, pseudo(p, 6)))));
  return p;
}

// Runs split_packet into a list of packets; `room` limits how many the sink takes.
std::vector<Packet> split(const VnetHeader& hdr, Packet p, size_t room = 1000) {
  std::vector<Packet> out;
  const PacketSink sink = [&](size_t len) -> uint8_t* {
    if (out.size() == room) return nullptr;
    return out.emplace_back(len).data();
  };
  const size_t count = split_packet(hdr, p, kMtu, sink);
  EXPECT_EQ(count, out.size());
  return out;
}

// A TSO segment as a TUN queue hands it over: the checksum field holds the pseudo-header
// sum and the virtio-net header says how to cut it.
VnetHeader tso_header(const Packet& p, uint16_t gso_size) {
  VnetHeader hdr{};
  hdr.flags = VnetHeader::kNeedsChecksum;
  hdr.gso_type = ip_header(p) == 20 ? VnetHeader::kGsoTcp4 : VnetHeader::kGsoTcp6;
  hdr.gso_size = gso_size;
  hdr.hdr_len = uint16_t(ip_header(p) + kTcpHeader);
  hdr.csum_start = uint16_t(ip_header(p));
  hdr.csum_offset = 16;
  return hdr;
}

Packet tso(const SegmentShape& s) {
  Packet p = segment(s);
  store_be16(&p[ip_header(p) + 16], fold(pseudo(p, 6)));
  return p;
}

struct SplitCase {
  const char* name;
  bool v6;
  uint16_t gso_size;
  size_t payload;
  size_t expected_mss;
};

class SplitTso : public testing::TestWithParam<SplitCase> {};

// Every piece is a segment a receiver takes: its lengths, identification, sequence
// number and checksums right, the payload the next stretch of the stream, CWR only on the
// first and PSH and FIN only on the last.
TEST_P(SplitTso, CutsIntoSegmentsThatEachVerify) {
  const SplitCase& c = GetParam();
  const SegmentShape shape{.v6 = c.v6, .payload = c.payload, .flags = kAck | kPsh | kFin | kCwr};
  const Packet big = tso(shape);
  const std::vector<Packet> parts = split(tso_header(big, c.gso_size), big);
  ASSERT_EQ(parts.size(), (c.payload + c.expected_mss - 1) / c.expected_mss);
  const size_t headers = ip_header(big) + kTcpHeader;
  size_t offset = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& p = parts[i];
    const size_t n = std::min(c.expected_mss, c.payload - offset);
    ASSERT_EQ(p.size(), headers + n);
    ASSERT_LE(p.size(), kMtu);
    if (c.v6) {
      EXPECT_EQ(load_be16(&p[4]), p.size() - 40);
    } else {
      EXPECT_EQ(load_be16(&p[2]), p.size());
      EXPECT_EQ(load_be16(&p[4]), uint16_t(shape.id + i));
    }
    const uint8_t* t = &p[ip_header(p)];
    EXPECT_EQ(load_be32(t + 4), shape.seq + offset);
    const bool last = i + 1 == parts.size();
    EXPECT_EQ(t[13], kAck | (i == 0 ? kCwr : 0) | (last ? kPsh | kFin : 0));
    expect_checksums_verify(p);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(t[kTcpHeader + k], stream_byte(shape.seq + uint32_t(offset + k))) << k;
    }
    offset += n;
  }
  EXPECT_EQ(offset, c.payload);
}

// IPv4 headers are 52 bytes and IPv6 ones 72, so the MTU allows 1368 and 1348 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, SplitTso,
                         testing::Values(SplitCase{"one_short_of_mss", false, 1368, 1367, 1368},
                                         SplitCase{"exactly_mss", false, 1368, 1368, 1368},
                                         SplitCase{"one_past_mss", false, 1368, 1369, 1368},
                                         SplitCase{"short_last", false, 1368, 3 * 1368 - 1, 1368},
                                         SplitCase{"largest", false, 1368, 65535 - 52, 1368},
                                         SplitCase{"gso_size_below_mtu", false, 500, 1200, 500},
                                         SplitCase{"gso_size_past_mtu", false, 9000, 5000, 1368},
                                         SplitCase{"v6_one_past_mss", true, 1348, 1349, 1348},
                                         SplitCase{"v6_many", true, 1348, 20000, 1348}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitPacket, StopsWhereTheSinkHasNoRoom) {
  const Packet big = tso({.payload = 10 * 1368});
  EXPECT_EQ(split(tso_header(big, 1368), big, 4).size(), 4u);
}

// A packet without GSO goes out as it came, with the checksum the kernel left to do
// filled in, whatever its transport.
TEST(SplitPacket, CompletesTheChecksumOfAPacketNotCut) {
  struct Case {
    const char* name;
    uint8_t proto;
    uint16_t csum_offset;
  };
  for (const Case& c : {Case{"tcp", 6, 16}, Case{"udp", 17, 6}}) {
    SCOPED_TRACE(c.name);
    Packet p = segment({.payload = 333});
    p[9] = c.proto;
    store_be16(&p[10], 0);
    store_be16(&p[10], uint16_t(~fold(sum16(p.data(), 20))));
    if (c.proto == 17) store_be16(&p[24], uint16_t(p.size() - 20));  // UDP length
    store_be16(&p[20 + c.csum_offset], fold(pseudo(p, c.proto)));
    VnetHeader hdr{};
    hdr.flags = VnetHeader::kNeedsChecksum;
    hdr.csum_start = 20;
    hdr.csum_offset = c.csum_offset;
    const std::vector<Packet> out = split(hdr, p);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), p.size());
    expect_checksums_verify(out[0], c.proto);
  }
}

TEST(SplitPacket, RefusesWhatItCannotCut) {
  VnetHeader plain{};
  EXPECT_TRUE(split(plain, segment({.payload = kMtu})).empty()) << "past the MTU, no GSO";
  VnetHeader bad_field{};
  bad_field.flags = VnetHeader::kNeedsChecksum;
  bad_field.csum_start = 80;
  bad_field.csum_offset = 16;
  EXPECT_TRUE(split(bad_field, segment({.payload = 4})).empty()) << "checksum field past end";
  const Packet big = tso({.payload = 3000});
  VnetHeader udp = tso_header(big, 1368);
  udp.gso_type = 5;  // UDP segmentation
  EXPECT_TRUE(split(udp, big).empty()) << "not TCP segmentation";
  Packet options = big;
  options[0] = 0x46;  // an IPv4 option would shift the TCP header
  EXPECT_TRUE(split(tso_header(big, 1368), options).empty()) << "IPv4 options";
}

// A run of segments: each is `payload` bytes (the MSS unless set) and follows the one
// before unless `gap`; the other fields are those of the flow's first segment unless set.
constexpr size_t kFull = SIZE_MAX;
struct Step {
  size_t payload = kFull;
  uint8_t flags = kAck;
  uint32_t gap = 0;
  uint16_t src_port = 40000;
  uint32_t ack = 77;
};

struct JoinCase {
  const char* name;
  bool v6;
  std::vector<Step> steps;
  std::vector<size_t> frames;  // segments in each frame written, in order
};

class Coalesce : public testing::TestWithParam<JoinCase> {};

// Each frame is either one segment as it came, with an empty virtio-net header, or a
// large segment the kernel can take: a GSO header that describes it, lengths and the
// partial checksum right (the kernel finishes the sum from csum_start, and then it
// verifies), and cut again at the MSS it gives back exactly the segments joined.
TEST_P(Coalesce, JoinsRunsAndStopsAtAFlagOrAGap) {
  const JoinCase& c = GetParam();
  const size_t mss = kMtu - (c.v6 ? 40 : 20) - kTcpHeader;
  std::vector<Packet> in;
  uint32_t seq = 1000;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    seq += s.gap;
    const size_t n = s.payload == kFull ? mss : s.payload;
    in.push_back(segment({.v6 = c.v6,
                          .seq = seq,
                          .payload = n,
                          .flags = s.flags,
                          .src_port = s.src_port,
                          .ack = s.ack,
                          .id = uint16_t(300 + i)}));
    seq += uint32_t(n);
  }
  Frames out;
  auto coalescer = std::make_unique<Coalescer>(out);
  for (const Packet& p : in) coalescer->add(p);
  coalescer->finish();
  std::vector<Packet> frames;
  size_t at = 0;
  for (size_t size : out.sizes) {
    ASSERT_LE(at + size, out.bytes.size());
    frames.emplace_back(out.bytes.begin() + ptrdiff_t(at),
                        out.bytes.begin() + ptrdiff_t(at + size));
    at += size;
  }
  EXPECT_EQ(at, out.bytes.size());  // nothing written between or behind the frames
  ASSERT_EQ(frames.size(), c.frames.size());
  EXPECT_EQ(coalescer->frames(), frames.size());
  size_t next = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    VnetHeader hdr;
    std::memcpy(&hdr, frames[f].data(), sizeof hdr);
    Packet p(frames[f].begin() + sizeof hdr, frames[f].end());
    const std::vector<Packet> joined(in.begin() + ptrdiff_t(next),
                                     in.begin() + ptrdiff_t(next + c.frames[f]));
    next += c.frames[f];
    if (joined.size() == 1) {
      EXPECT_EQ(hdr.flags, 0);
      EXPECT_EQ(hdr.gso_type, VnetHeader::kGsoNone);
      EXPECT_EQ(p, joined[0]);
      continue;
    }
    const size_t ih = ip_header(p);
    EXPECT_EQ(hdr.flags, VnetHeader::kNeedsChecksum);
    EXPECT_EQ(hdr.gso_type, c.v6 ? VnetHeader::kGsoTcp6 : VnetHeader::kGsoTcp4);
    EXPECT_EQ(hdr.gso_size, joined[0].size() - ih - kTcpHeader);
    EXPECT_EQ(hdr.hdr_len, ih + kTcpHeader);
    EXPECT_EQ(hdr.csum_start, ih);
    EXPECT_EQ(hdr.csum_offset, 16);
    EXPECT_EQ(load_be16(&p[c.v6 ? 4 : 2]), c.v6 ? p.size() - 40 : p.size());
    Packet done = p;
    store_be16(&done[hdr.csum_start + hdr.csum_offset],
               uint16_t(~fold(sum16(&done[hdr.csum_start], done.size() - hdr.csum_start))));
    expect_checksums_verify(done);
    EXPECT_EQ(split(hdr, p), joined) << "cut again";
  }
  EXPECT_EQ(next, in.size());
}

// `n` full segments and then `last`.
std::vector<Step> full_then(size_t n, Step last) {
  std::vector<Step> steps(n);
  steps.push_back(last);
  return steps;
}

const Step kShort{.payload = 100};
const Step kPushed{.flags = kAck | kPsh};

INSTANTIATE_TEST_SUITE_P(
    Runs, Coalesce,
    testing::Values(JoinCase{"full_run", false, {{}, {}, {}}, {3}},
                    JoinCase{"v6_full_run", true, {{}, {}, {}}, {3}},
                    JoinCase{"short_segment_ends_it", false, {{}, {}, kShort, {}}, {3, 1}},
                    JoinCase{"push_ends_it", false, {{}, kPushed, {}}, {2, 1}},
                    JoinCase{"pushed_first_stands_alone", false, {kPushed, {}, {}}, {1, 2}},
                    JoinCase{"gap_in_sequence", false, {{}, {.gap = 1}, {}}, {1, 2}},
                    JoinCase{"larger_than_the_first", false, {kShort, {}, {}}, {1, 2}},
                    JoinCase{
                        "fin_passes_alone", false, {{}, {.flags = kAck | kFin}, {}}, {1, 1, 1}},
                    JoinCase{"syn_passes_alone", false, {{.flags = kSyn | kAck}, {}, {}}, {1, 2}},
                    JoinCase{"other_flow", false, {{}, {.src_port = 40001}, {}}, {1, 1, 1}},
                    JoinCase{"other_ack", false, {{}, {}, {.ack = 78}}, {2, 1}},
                    JoinCase{"pure_ack_passes_alone", false, {{}, {.payload = 0}, {}}, {1, 1, 1}},
                    // 52 bytes of headers and 47 segments of 1368 leave 1187 of the 65535 bytes an
                    // IP packet can hold.
                    JoinCase{"fills_64k", false, full_then(47, {.payload = 1187}), {48}},
                    JoinCase{"stops_at_64k", false, full_then(47, {.payload = 1188}), {47, 1}},
                    JoinCase{"next_frame_after_64k", false, std::vector<Step>(50), {47, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::loadpeer
