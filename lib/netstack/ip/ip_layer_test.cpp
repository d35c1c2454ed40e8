// The IP layer seen through the stack: crafted packets in, emitted packets checked.

#include <gtest/gtest.h>

#include "lib/netstack/ip/reassembly.hpp"
#include "lib/netstack/testing/stack_fixture.hpp"

namespace burrow::net {
namespace {

using testing::Buffer;
using testing::ip;
using testing::StackFixture;

// The interface under test has one of the kUs addresses, and the kPeer address of the same family
// is the far end. Tests give the fixture the same address as text, so the two have to stay in
// step.
const IpAddress kUs4 = ip("10.0.0.1");
const IpAddress kPeer4 = ip("10.0.0.2");
const IpAddress kUs6 = ip("fd00::1");
const IpAddress kPeer6 = ip("fd00::2");

// Puts the payload of IPv4 packets (fragments or not) back together.
Buffer reassemble4(const std::vector<Buffer>& packets) {
  // One reassembler serves the whole list, so packets of a single datagram are expected; the first
  // complete payload ends the search.
  FragmentReassembler r{ReassemblyLimits{}};
  DropCounters drops;
  for (const Buffer& b : packets) {
    auto v = Ipv4View::parse(b);
    EXPECT_TRUE(v);
    if (!v) return {};
    // 1420 is the MTU of the fixture's stack, so this holds for whole packets and for each
    // fragment that is looked at.
    EXPECT_LE(b.size(), 1420u);
    if (!v->is_fragment()) return Buffer(v->payload().begin(), v->payload().end());
    auto whole =
        r.add({v->src(), v->dst(), v->identification(), v->protocol()}, v->fragment_offset(),
              v->more_fragments(), v->protocol(), v->payload(), Instant{}, drops);
    if (whole) return Buffer(whole->payload.bytes().begin(), whole->payload.bytes().end());
  }
  // An empty buffer means that the fragments never made a whole, which callers notice by comparing
  // sizes.
  return {};
}

// Works like reassemble4, but finds the fragment header by walking the extension chain.
// `protocol`, when given, receives the upper protocol of a whole packet or the next header of the
// reassembled one; it is left alone if nothing completes.
Buffer reassemble6(const std::vector<Buffer>& packets, uint8_t* protocol = nullptr) {
  FragmentReassembler r{ReassemblyLimits{}};
  DropCounters drops;
  for (const Buffer& b : packets) {
    auto v = Ipv6View::parse(b);
    EXPECT_TRUE(v);
    if (!v) return {};
    EXPECT_LE(b.size(), 1420u);
    auto chain = walk_ipv6_chain(v->next_header(), v->payload(), true);
    EXPECT_TRUE(chain);
    Bytes rest = v->payload().subspan(chain->offset);
    if (!chain->fragment) {
      if (protocol) *protocol = chain->protocol;
      return Buffer(rest.begin(), rest.end());
    }
    // Same key as in input6, with 0 in place of the protocol.
    auto whole =
        r.add({v->src(), v->dst(), chain->fragment->identification, 0}, chain->fragment->offset,
              chain->fragment->more, chain->fragment->next_header, rest, Instant{}, drops);
    if (whole) {
      if (protocol) *protocol = whole->protocol;
      return Buffer(whole->payload.bytes().begin(), whole->payload.bytes().end());
    }
  }
  return {};
}

// Splits an IPv4 packet's payload into fragments of `step` bytes.
std::vector<Buffer> fragments4(uint8_t protocol, const Buffer& payload, size_t step, uint16_t id) {
  std::vector<Buffer> out;
  for (size_t at = 0; at < payload.size(); at += step) {
    const size_t n = std::min(step, payload.size() - at);
    out.push_back(testing::ipv4(kPeer4, kUs4, protocol, Bytes(payload).subspan(at, n),
                                {.id = id, .mf = at + n < payload.size(), .offset = uint32_t(at)}));
  }
  return out;
}

// The IPv6 twin of fragments4: each piece gets a fragment header of its own behind the fixed
// header. Extension headers in `payload` would be split along with the data.
std::vector<Buffer> fragments6(uint8_t protocol, const Buffer& payload, size_t step, uint32_t id) {
  std::vector<Buffer> out;
  for (size_t at = 0; at < payload.size(); at += step) {
    const size_t n = std::min(step, payload.size() - at);
    Buffer f = testing::v6_fragment(protocol, uint32_t(at), at + n < payload.size(), id,
                                    Bytes(payload).subspan(at, n));
    out.push_back(testing::ipv6(kPeer6, kUs6, kIpv6Fragment, f));
  }
  return out;
}

// Each size goes through the same stack, so the counters at the end cover all five requests. The
// largest one exercises reassembly on the way in and fragmentation on the way out.
TEST(IpLayer, AnswersIpv4EchoRequestsByteForByte) {
  StackFixture f("10.0.0.1");
  // 1392 is the largest that fits the MTU unfragmented; 4000 leaves in fragments.
  for (size_t size : {0u, 1u, 13u, 1392u, 4000u}) {
    const Buffer request =
        testing::icmp4(icmp4::kEchoRequest, 0, 0xbeef0001, testing::pattern(size));
    Buffer whole = testing::ipv4(kPeer4, kUs4, kProtoIcmp, request);
    // 1392 bytes of data, 8 of ICMP header and 20 of IPv4 header make exactly 1420. The 4008-byte
    // message for 4000 comes in as 1480, 1480 and 1048 bytes.
    if (whole.size() <= 1420) {
      f.in(whole);
    } else {
      for (const Buffer& frag : fragments4(kProtoIcmp, request, 1480, 77)) f.in(frag);
    }
    auto out = f.out();
    // A fragment can carry 1420 - 20 = 1400 bytes, already a multiple of 8, so 4008 bytes need
    // three.
    ASSERT_EQ(out.size(), size == 4000 ? 3u : 1u) << size;
    auto v = Ipv4View::parse(out[0]);
    EXPECT_EQ(v->src(), kUs4);
    EXPECT_EQ(v->dst(), kPeer4);
    Buffer reply = reassemble4(out);
    ASSERT_EQ(reply.size(), request.size()) << size;
    EXPECT_EQ(reply[0], icmp4::kEchoReply);
    EXPECT_TRUE(icmp4_checksum_ok(reply));
    // The first four bytes are type, code and checksum, which the reply may change. From byte 4
    // on, the identifier, the sequence number and the data have to come back untouched.
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4)) << size;
  }
  // Five replies, although the last one left in three packets: the counter goes by datagram, not
  // by fragment.
  EXPECT_EQ(f.stack().counters()[IpEvent::echo_replies], 5u);
  EXPECT_EQ(f.stack().drops().total(), 0u);
}

TEST(IpLayer, AnswersIpv6EchoRequestsByteForByte) {
  StackFixture f("fd00::1");
  // 1372 is the IPv6 counterpart of 1392: 1372 + 8 + 40 = 1420.
  for (size_t size : {0u, 1u, 13u, 1372u, 4000u}) {
    const Buffer request =
        testing::icmp6(kPeer6, kUs6, icmp6::kEchoRequest, 0, 0xbeef0001, testing::pattern(size));
    Buffer whole = testing::ipv6(kPeer6, kUs6, kProtoIcmpV6, request);
    if (whole.size() <= 1420) {
      f.in(whole);
    } else {
      for (const Buffer& frag : fragments6(kProtoIcmpV6, request, 1448, 0x77)) f.in(frag);
    }
    auto out = f.out();
    // The fixed and fragment headers leave 1372 bytes, rounded down to 1368 for the 8-byte units,
    // so 4008 bytes again take three fragments.
    ASSERT_EQ(out.size(), size == 4000 ? 3u : 1u) << size;
    // Starts at 0 so that the check below fails if reassemble6 never finds a complete reply.
    uint8_t protocol = 0;
    Buffer reply = reassemble6(out, &protocol);
    EXPECT_EQ(protocol, kProtoIcmpV6);
    ASSERT_EQ(reply.size(), request.size()) << size;
    EXPECT_EQ(reply[0], icmp6::kEchoReply);
    // The ICMPv6 checksum covers the IP addresses, so it only holds for the swapped pair: from us
    // to the peer.
    EXPECT_TRUE(icmp6_checksum_ok(kUs6, kPeer6, reply));
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4)) << size;
  }
  EXPECT_EQ(f.stack().drops().total(), 0u);
}

// Each case puts one packet into a fresh stack and expects silence and exactly one drop, for the
// reason given. `local` chooses the interface address and with it the family.
TEST(IpLayer, DropsWhatIsNotOurs) {
  struct Case {
    const char* name;
    const char* local;
    Buffer packet;
    Drop reason;
  };
  const Buffer echo4 = testing::icmp4(icmp4::kEchoRequest, 0, 1, {});
  const Buffer echo6 = testing::icmp6(kPeer6, kUs6, icmp6::kEchoRequest, 0, 1, {});
  Buffer bad_icmp4 = echo4;
  // Flips a bit of the identifier after the checksum was computed, so the message stays well
  // formed but no longer adds up.
  bad_icmp4[5] ^= 1;
  // Some packets break more than one rule and so pin the order of the checks. echo6 is summed for
  // kPeer6, yet from a multicast source it has to count as bad_source, not as a bad checksum. The
  // cut header is the start of an ICMP message: its first byte is 8, so the version nibble is 0
  // and the IPv4 parser gets it, with only 5 bytes.
  const Case cases[] = {
      {"other IPv4 address", "10.0.0.1", testing::ipv4(kPeer4, ip("10.0.0.3"), 1, echo4),
       Drop::not_our_address},
      {"IPv4 to an IPv6 interface", "fd00::1", testing::ipv4(kPeer4, kUs4, 1, echo4),
       Drop::not_our_address},
      {"other IPv6 address", "fd00::1", testing::ipv6(kPeer6, ip("fd00::3"), 58, echo6),
       Drop::not_our_address},
      {"IPv6 to an IPv4 interface", "10.0.0.1", testing::ipv6(kPeer6, kUs6, 58, echo6),
       Drop::not_our_address},
      {"ICMP checksum", "10.0.0.1", testing::ipv4(kPeer4, kUs4, 1, bad_icmp4),
       Drop::icmp_bad_checksum},
      {"ICMP too short", "10.0.0.1", testing::ipv4(kPeer4, kUs4, 1, Buffer{8, 0, 0, 0}),
       Drop::icmp_truncated},
      {"redirect", "10.0.0.1",
       testing::ipv4(kPeer4, kUs4, 1, testing::icmp4(5, 0, 0, testing::pattern(28))),
       Drop::icmp_unhandled_type},
      {"neighbour solicitation", "fd00::1",
       testing::ipv6(kPeer6, kUs6, 58,
                     testing::icmp6(kPeer6, kUs6, 135, 0, 0, testing::pattern(16))),
       Drop::icmp_unhandled_type},
      {"IPv6 echo with a bad checksum", "fd00::1",
       testing::ipv6(ip("fd00::9"), kUs6, 58, echo6),  // summed for another source
       Drop::icmp_bad_checksum},
      {"multicast source", "10.0.0.1", testing::ipv4(ip("224.0.0.1"), kUs4, 1, echo4),
       Drop::bad_source},
      {"broadcast source", "10.0.0.1", testing::ipv4(ip("255.255.255.255"), kUs4, 1, echo4),
       Drop::bad_source},
      {"loopback source", "10.0.0.1", testing::ipv4(ip("127.0.0.1"), kUs4, 1, echo4),
       Drop::bad_source},
      {"our own source", "10.0.0.1", testing::ipv4(kUs4, kUs4, 1, echo4), Drop::bad_source},
      {"IPv6 multicast source", "fd00::1", testing::ipv6(ip("ff02::1"), kUs6, 58, echo6),
       Drop::bad_source},
      {"IPv6 unspecified source", "fd00::1", testing::ipv6(ip("::"), kUs6, 58, echo6),
       Drop::bad_source},
      {"empty", "10.0.0.1", Buffer{}, Drop::ipv4_truncated},
      {"IPv4 header cut", "10.0.0.1", Buffer(echo4.begin(), echo4.begin() + 5),
       Drop::ipv4_truncated},
  };
  for (const Case& c : cases) {
    StackFixture f(c.local);
    f.in(c.packet);
    EXPECT_TRUE(f.out().empty()) << c.name;
    EXPECT_EQ(f.drops(c.reason), 1u) << c.name << ": " << reason_name(c.reason);
    // The total shows that no second reason was counted for the same packet.
    EXPECT_EQ(f.stack().drops().total(), 1u) << c.name;
  }
}

// Follows three packets through one stack: a chain of options that has to be skipped, an atomic
// fragment, and a first fragment whose chain is incomplete.
TEST(IpLayer, Ipv6ExtensionHeadersAreWalkedBeforeDelivery) {
  StackFixture f("fd00::1");
  const Buffer echo = testing::icmp6(kPeer6, kUs6, icmp6::kEchoRequest, 0, 9, testing::pattern(5));
  // Hop-by-hop (PadN) and destination options in front of the echo request.
  Buffer chain = {kIpv6DestinationOptions, 0, 1, 4, 0, 0, 0, 0, 58, 0, 1, 4, 0, 0, 0, 0};
  // Both option headers take 8 bytes: next header, a length of 0, then PadN with 4 bytes of
  // padding. The echo request therefore starts at payload byte 16, where delivery has to find it.
  chain.insert(chain.end(), echo.begin(), echo.end());
  f.in(testing::ipv6(kPeer6, kUs6, kIpv6HopByHop, chain));
  ASSERT_EQ(f.out().size(), 1u);
  // An atomic fragment is the datagram itself (RFC 6946), whatever is pending.
  f.in(fragments6(58, echo, 8, 5)[0]);  // starts a reassembly with id 5
  // Uses identification 5 again. Added to the pending reassembly, it would overlap the 8 bytes
  // already there and no reply would come.
  f.in(testing::ipv6(kPeer6, kUs6, kIpv6Fragment, testing::v6_fragment(58, 0, false, 5, echo)));
  EXPECT_EQ(f.out().size(), 1u);
  // A first fragment that cuts the header chain short is refused (RFC 7112).
  Buffer cut =
      testing::v6_fragment(kIpv6DestinationOptions, 0, true, 6, Buffer{58, 1, 0, 0, 0, 0, 0, 0});
  // The options header gives its length as 1, which means 16 bytes, but only 8 are there. These 8
  // bytes satisfy the multiple-of-8 rule, so the packet gets past that check to the walk of the
  // chain.
  f.in(testing::ipv6(kPeer6, kUs6, kIpv6Fragment, cut));
  EXPECT_EQ(f.drops(Drop::fragment_first_incomplete), 1u);
}

// Pointers count from the start of the IPv6 header, so the first byte after the fixed header is
// 40.
TEST(IpLayer, Ipv6ParameterProblemsPointAtTheOffendingByte) {
  const Buffer echo = testing::icmp6(kPeer6, kUs6, icmp6::kEchoRequest, 0, 9, testing::pattern(8));
  // Puts the valid echo request behind the given headers, so that only those headers can be at
  // fault.
  auto with = [&](Buffer chain) {
    chain.insert(chain.end(), echo.begin(), echo.end());
    return chain;
  };
  struct Case {
    const char* name;
    uint8_t first;
    Buffer rest;
    // The two top bits of an option type choose the action: 0x81 gives 10 and 0xc1 gives 11, which
    // are answered here, while 0x41 gives 01, a silent drop.
    Drop reason;
    std::optional<uint8_t> code;  // no code: dropped without a word
    // With 0x81 at payload byte 2 the pointer is 42; with 0xc1 at byte 4, behind an empty PadN, it
    // is 44. The misplaced hop-by-hop header is blamed on the next header byte that announces it,
    // at 40. The fragment of 12 bytes points at the payload length, byte 4, and 65528 + 16 = 65544
    // points at the offset field, 42.
    uint32_t pointer;
  } cases[] = {
      {"unknown option, action 10", kIpv6DestinationOptions, with({58, 0, 0x81, 0, 1, 2, 0, 0}),
       Drop::ipv6_unknown_option, 2, 42},
      {"unknown option, action 11", kIpv6HopByHop, with({58, 0, 1, 0, 0xc1, 0, 0, 0}),
       Drop::ipv6_unknown_option, 2, 44},
      {"unknown option, action 01", kIpv6DestinationOptions, with({58, 0, 0x41, 0, 1, 2, 0, 0}),
       Drop::ipv6_unknown_option, std::nullopt, 0},
      {"routing header with segments left", kIpv6Routing, with({58, 0, 4, 1, 0, 0, 0, 0}),
       Drop::ipv6_routing_segments_left, 0, 42},
      {"hop-by-hop after destination options", kIpv6DestinationOptions,
       with({0, 0, 1, 4, 0, 0, 0, 0, 58, 0, 1, 4, 0, 0, 0, 0}), Drop::ipv6_hop_by_hop_not_first, 1,
       40},
      {"fragment not a multiple of 8", kIpv6Fragment,
       testing::v6_fragment(58, 0, true, 1, testing::pattern(12)), Drop::fragment_bad_length, 0, 4},
      {"fragment past 65535", kIpv6Fragment,
       testing::v6_fragment(58, 65528, false, 1, testing::pattern(16)), Drop::fragment_too_large, 0,
       42},
      {"first fragment without the upper header", kIpv6Fragment,
       testing::v6_fragment(kIpv6DestinationOptions, 0, true, 1, Buffer{58, 1, 0, 0, 0, 0, 0, 0}),
       Drop::fragment_first_incomplete, 3, 0},
  };
  for (const Case& c : cases) {
    // A new stack for each case starts with a full error bucket and drop counters at zero.
    StackFixture f("fd00::1");
    const Buffer packet = testing::ipv6(kPeer6, kUs6, c.first, c.rest);
    f.in(packet);
    EXPECT_EQ(f.drops(c.reason), 1u) << c.name;
    auto out = f.out();
    if (!c.code) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    auto v = Ipv6View::parse(out[0]);
    EXPECT_EQ(v->dst(), kPeer6);
    auto icmp = IcmpView::parse(v->payload());
    EXPECT_EQ(icmp->type(), icmp6::kParameterProblem) << c.name;
    EXPECT_EQ(icmp->code(), *c.code) << c.name;
    EXPECT_EQ(icmp->rest_of_header(), c.pointer) << c.name;
    EXPECT_TRUE(icmp6_checksum_ok(kUs6, kPeer6, v->payload()));
    // Compares the whole packet, not just a prefix: these are short enough to be quoted in full,
    // with the extension headers that the pointer refers to.
    EXPECT_TRUE(std::ranges::equal(icmp->body(), packet)) << c.name;  // quoted as it came
  }
}

TEST(IpLayer, FragmentedDatagramsInAnyOrderAndOverlapping) {
  // With its 8-byte header the message has 3008 bytes, so steps of 1000 give four fragments.
  const Buffer request = testing::icmp4(icmp4::kEchoRequest, 0, 3, testing::pattern(3000));
  {
    StackFixture f("10.0.0.1");
    auto frags = fragments4(kProtoIcmp, request, 1000, 9);
    // The short last fragment now arrives first, so the total length is known before any of the
    // data in front of it.
    std::reverse(frags.begin(), frags.end());
    for (const Buffer& b : frags) f.in(b);
    EXPECT_EQ(reassemble4(f.out()).size(), request.size());
  }
  {
    // IPv6: fragments overlapping by 8 bytes drop the whole datagram, with no reply.
    StackFixture f("fd00::1");
    const Buffer r6 =
        testing::icmp6(kPeer6, kUs6, icmp6::kEchoRequest, 0, 3, testing::pattern(3000));
    auto frags = fragments6(kProtoIcmpV6, r6, 1000, 9);
    // Covers bytes 992 to 1007: the last 8 of the first fragment and the first 8 of the second.
    // The data is identical to theirs, so it is the overlap itself that is refused, not a
    // contradiction.
    Buffer overlap = testing::v6_fragment(58, 992, true, 9, Bytes(r6).subspan(992, 16));
    f.in(frags[0]);
    f.in(testing::ipv6(kPeer6, kUs6, kIpv6Fragment, overlap));
    // The rest of the datagram still arrives, and must not bring it back to life.
    for (size_t i = 1; i < frags.size(); ++i) f.in(frags[i]);
    EXPECT_TRUE(f.out().empty());
    EXPECT_EQ(f.drops(Drop::fragment_overlap), 1u);
  }
}

// A protocol without a transport is both dropped and answered, in the form its IP version
// prescribes. The TCP case shows that a well-known protocol gets the same treatment while its slot
// is empty.
TEST(IpLayer, UnknownProtocolsAreAnswered) {
  struct Case {
    const char* local;
    uint8_t protocol;
    uint8_t type, code;
    uint32_t rest;
  } cases[] = {
      {"10.0.0.1", 132, icmp4::kUnreachable, 2, 0},        // protocol unreachable
      {"10.0.0.1", kProtoTcp, icmp4::kUnreachable, 2, 0},  // no TCP attached
      {"fd00::1", 132, icmp6::kParameterProblem, 1, 6},    // unknown next header, at byte 6
  };
  for (const Case& c : cases) {
    StackFixture f(c.local);
    const bool v4 = ip(c.local).is4();
    // The bytes need not form a real header, since the IP layer only quotes them.
    const Buffer segment = testing::pattern(20);
    f.in(v4 ? testing::ipv4(kPeer4, kUs4, c.protocol, segment)
            : testing::ipv6(kPeer6, kUs6, c.protocol, segment));
    EXPECT_EQ(f.drops(Drop::unknown_protocol), 1u);
    auto out = f.out();
    ASSERT_EQ(out.size(), 1u) << c.local << " " << int(c.protocol);
    Bytes message = v4 ? Ipv4View::parse(out[0])->payload() : Ipv6View::parse(out[0])->payload();
    auto icmp = IcmpView::parse(message);
    EXPECT_EQ(icmp->type(), c.type);
    EXPECT_EQ(icmp->code(), c.code);
    EXPECT_EQ(icmp->rest_of_header(), c.rest);
    EXPECT_TRUE(v4 ? icmp4_checksum_ok(message) : icmp6_checksum_ok(kUs6, kPeer6, message));
    // The quote: an IP header naming the protocol, then the segment's start.
    Bytes quote = icmp->body();
    // The protocol is byte 9 of an IPv4 header and the next header is byte 6 of an IPv6 one.
    // deliver passes on only the info and the segment, so the quoted header is written anew, and
    // the segment has to follow it after 20 or 40 bytes.
    EXPECT_EQ(quote[v4 ? 9 : 6], c.protocol);
    EXPECT_TRUE(std::equal(segment.begin(), segment.end(), quote.begin() + (v4 ? 20 : 40)));
  }
}

// Two datagrams are left incomplete, one with its first fragment and one without. Both time out,
// but only the first can be reported, because an error has to quote the start of the datagram.
TEST(IpLayer, IncompleteDatagramsTimeOut) {
  const Buffer request = testing::icmp4(icmp4::kEchoRequest, 0, 3, testing::pattern(3000));
  StackFixture f("10.0.0.1");
  auto frags = fragments4(kProtoIcmp, request, 1000, 9);
  f.in(frags[0]);
  // Leaves holes at 1000 and at 3000, so the datagram cannot complete.
  f.in(frags[2]);
  auto late = fragments4(kProtoIcmp, request, 1000, 10);
  f.in(late[1]);  // a datagram whose first fragment never comes
  // Both datagrams began at the same instant, so the 30 s limit for IPv4 gives them one common
  // deadline.
  EXPECT_EQ(f.stack().next_deadline(), f.now() + std::chrono::seconds(30));
  f.advance(std::chrono::seconds(30));
  EXPECT_EQ(f.drops(Drop::reassembly_timeout), 2u);
  // With nothing left to reassemble there is no deadline at all.
  EXPECT_EQ(f.stack().next_deadline(), kNever);
  // Only the datagram whose first fragment came is reported: time exceeded, code 1.
  auto out = f.out();
  ASSERT_EQ(out.size(), 1u);
  auto icmp = IcmpView::parse(Ipv4View::parse(out[0])->payload());
  EXPECT_EQ(icmp->type(), icmp4::kTimeExceeded);
  EXPECT_EQ(icmp->code(), 1);
  // The quote carries the header of the expired datagram, so its sender can tell which protocol it
  // belonged to.
  EXPECT_EQ(Ipv4View::parse_quoted(icmp->body())->protocol(), kProtoIcmp);
  f.in(frags[1]);  // too late: starts a datagram of its own that cannot complete
  EXPECT_TRUE(f.out().empty());
}

// Records what the IP layer hands to a transport.
class RecordingTransport final : public Transport {
 public:
  void receive(const IpInfo& info, Bytes segment, Instant) override {
    // Copies the bytes, because a segment is only a view: for a reassembled datagram it points
    // into a buffer that goes away once input4 or input6 returns.
    segments.emplace_back(segment.begin(), segment.end());
    infos.push_back(info);
  }
  void receive_icmp_error(const IcmpError& e, Instant) override {
    errors.push_back(e);
    // The transport header in a stored error is a view as well, so tests read the copy kept here,
    // at the same index as in `errors`.
    quoted.emplace_back(e.transport_header.begin(), e.transport_header.end());
  }
  Instant next_deadline() const override { return deadline; }
  void on_timer(Instant now) override { timers.push_back(now); }

  std::vector<Buffer> segments;
  std::vector<IpInfo> infos;
  std::vector<IcmpError> errors;
  std::vector<Buffer> quoted;
  std::vector<Instant> timers;
  // kNever keeps this transport out of the stack's next deadline until a test sets a time.
  Instant deadline = kNever;
};

// Covers the whole contract of a transport: segments and their info on the way in, the shared
// timer, and the way out through the IP sender.
TEST(IpLayer, TcpPlugsIntoItsSlot) {
  StackFixture f("10.0.0.1");
  RecordingTransport tcp;
  f.stack().attach_tcp(&tcp);
  const Buffer segment = testing::pattern(40);
  f.in(testing::ipv4(kPeer4, kUs4, kProtoTcp, segment, {.ttl = 9}));
  ASSERT_EQ(tcp.segments.size(), 1u);
  EXPECT_EQ(tcp.segments[0], segment);
  EXPECT_EQ(tcp.infos[0].src, kPeer4);
  EXPECT_EQ(tcp.infos[0].ttl, 9);
  // Its deadline is the stack's, and the stack's timer reaches it.
  tcp.deadline = f.now() + std::chrono::milliseconds(200);
  // No reassembly is pending, so the transport's 200 ms are the earliest deadline.
  EXPECT_EQ(f.stack().next_deadline(), tcp.deadline);
  f.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(tcp.timers.size(), 1u);
  // What it sends through the IP output leaves with DF set.
  Packet p = Packet::copy_of(segment);
  f.stack().ip_sender().send(kUs4, kPeer4, kProtoTcp, std::move(p));
  auto out = f.out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(Ipv4View::parse(out[0])->dont_fragment());
  EXPECT_EQ(f.stack().ip_sender().mtu(), 1420u);
  EXPECT_TRUE(f.stack().owns(kUs4));
  // An IPv4-mapped IPv6 address counts as ours too, because owns compares canonical forms.
  EXPECT_TRUE(f.stack().owns(ip("::ffff:10.0.0.1")));
  EXPECT_FALSE(f.stack().owns(kPeer4));
}

// Sends an error about a packet of ours for each kind and checks that the transport gets it
// translated, the same way for both families.
TEST(IpLayer, IcmpErrorsReachTheTransportThatSent) {
  struct Case {
    const char* name;
    const char* local;
    uint8_t type, code;
    uint32_t rest;
    IcmpError::Kind kind;
    // Stays 0 for the kinds that report no MTU; for packet_too_big it is the value from the rest
    // of the ICMP header.
    uint32_t mtu;
  } cases[] = {
      {"v4 port unreachable", "10.0.0.1", 3, 3, 0, IcmpError::Kind::port_unreachable, 0},
      {"v4 fragmentation needed", "10.0.0.1", 3, 4, 1200, IcmpError::Kind::packet_too_big, 1200},
      {"v4 host unreachable", "10.0.0.1", 3, 1, 0, IcmpError::Kind::unreachable, 0},
      {"v4 time exceeded", "10.0.0.1", 11, 0, 0, IcmpError::Kind::time_exceeded, 0},
      {"v6 packet too big", "fd00::1", 2, 0, 1280, IcmpError::Kind::packet_too_big, 1280},
      {"v6 port unreachable", "fd00::1", 1, 4, 0, IcmpError::Kind::port_unreachable, 0},
      {"v6 time exceeded", "fd00::1", 3, 0, 0, IcmpError::Kind::time_exceeded, 0},
  };
  for (const Case& c : cases) {
    StackFixture f(c.local);
    RecordingTransport tcp;
    f.stack().attach_tcp(&tcp);
    const bool v4 = ip(c.local).is4();
    const IpAddress us = v4 ? kUs4 : kUs6, peer = v4 ? kPeer4 : kPeer6;
    const Buffer tcp_header = testing::pattern(20);
    // The packet being complained about runs from us to the peer, the opposite way to the error
    // itself.
    const Buffer original = v4 ? testing::ipv4(us, peer, kProtoTcp, tcp_header)
                               : testing::ipv6(us, peer, kProtoTcp, tcp_header);
    // The sender is neither us nor the peer, like a router on the path, so the error has to be
    // matched by its quote and not by its source.
    const Buffer error = v4 ? testing::icmp4(c.type, c.code, c.rest, original)
                            : testing::icmp6(ip("fd00::99"), us, c.type, c.code, c.rest, original);
    f.in(v4 ? testing::ipv4(ip("10.9.9.9"), us, kProtoIcmp, error)
            : testing::ipv6(ip("fd00::99"), us, kProtoIcmpV6, error));
    ASSERT_EQ(tcp.errors.size(), 1u) << c.name;
    EXPECT_EQ(tcp.errors[0].kind, c.kind) << c.name;
    EXPECT_EQ(tcp.errors[0].mtu, c.mtu) << c.name;
    // These addresses come from the quoted packet, so `src` is our own side.
    EXPECT_EQ(tcp.errors[0].src, us);
    EXPECT_EQ(tcp.errors[0].dst, peer);
    EXPECT_EQ(tcp.errors[0].protocol, kProtoTcp);
    EXPECT_EQ(tcp.quoted[0], tcp_header) << c.name;
  }
}

TEST(IpLayer, IcmpErrorsAboutOthersPacketsAreDropped) {
  StackFixture f("10.0.0.1");
  RecordingTransport tcp;
  f.stack().attach_tcp(&tcp);
  const Buffer not_ours = testing::ipv4(ip("10.0.0.7"), kPeer4, kProtoTcp, testing::pattern(20));
  // A proper packet of ours that is cut below to 27 bytes: the 20-byte header and 7 bytes of TCP,
  // one short of the 8 that hold the ports and the sequence number.
  const Buffer too_short = testing::ipv4(kUs4, kPeer4, kProtoTcp, testing::pattern(20));
  for (const Buffer& quote : {not_ours, Buffer(too_short.begin(), too_short.begin() + 27)}) {
    f.in(testing::ipv4(kPeer4, kUs4, kProtoIcmp, testing::icmp4(3, 3, 0, quote)));
  }
  EXPECT_TRUE(tcp.errors.empty());
  // A foreign source address and a quote that is too short count under the same reason.
  EXPECT_EQ(f.drops(Drop::icmp_error_unmatched), 2u);
}

}  // namespace
}  // namespace burrow::net
