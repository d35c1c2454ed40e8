// Passive open: listeners, the SYN-ACK's options, SYN cookies, and RSTs for no socket.
#include <map>

#include "lib/netstack/tcp/tcp_script.hpp"

namespace burrow::net::testing {
namespace {

using Handshake = TcpScript;

// One row: the options the peer puts in its SYN and the MSS we must advertise back. PeerOptions is
// filled by position, as MSS, window scale, SACK permitted, timestamps. The expected MSS is an MTU
// of 1420 less 40 header bytes on IPv4 (1380) or 60 on IPv6 (1360).
struct OptionMix {
  const char* name;
  PeerOptions peer;
  bool v6;
  uint16_t expect_mss;
};

TEST_F(Handshake, SynAckAnswersEachOptionMix) {
  const OptionMix mixes[] = {
      {"everything", {1460, 7, true, true}, false, 1380},
      {"nothing", {std::nullopt, std::nullopt, false, false}, false, 1380},
      {"small peer mss", {536, std::nullopt, false, false}, false, 1380},
      {"window scale only", {1460, 14, false, false}, false, 1380},
      {"timestamps and sack", {1460, std::nullopt, true, true}, false, 1380},
      {"ipv6 everything", {1440, 9, true, true}, true, 1360},
  };
  for (const auto& m : mixes) {
    SCOPED_TRACE(m.name);
    v6_ = m.v6;
    // A new peer port gives each row its own address tuple, so its SYN cannot land on the
    // connection opened by the row before.
    ++peer_port_;
    Sent sa;
    auto c = open(m.peer, &sa);
    ASSERT_TRUE(c);
    const TcpOptions& o = sa.seg.options;
    EXPECT_EQ(sa.seg.ack, peer_iss_ + 1);
    EXPECT_EQ(o.mss, m.expect_mss);  // our MSS from the MTU, whatever the peer's
    EXPECT_EQ(o.window_scale.has_value(), m.peer.window_scale.has_value());
    // Shift 6 would reach only 65535 * 64 = 4194240 bytes, just short of 4 MiB (4194304), so 7 is
    // the smallest that covers it. value_or(7) lets rows without the option pass here, since the
    // line above has already checked its presence.
    EXPECT_EQ(o.window_scale.value_or(7), 7);  // enough for a 4 MiB buffer
    EXPECT_EQ(o.sack_permitted, m.peer.sack_permitted);
    EXPECT_EQ(o.timestamps.has_value(), m.peer.timestamps);
    // The echo must be the value the SYN carried, which is 10 behind what peer_tsval() gives once
    // open() has returned. Without the option both sides of the comparison are 0.
    EXPECT_EQ(o.timestamps.value_or(TcpTimestamps{}).echo, o.timestamps ? peer_tsval() - 10 : 0);
    EXPECT_EQ(sa.seg.window, 65535);  // never scaled in a SYN-ACK
    EXPECT_EQ(c->state(), TcpState::established);
    EXPECT_EQ(c->remote().port, peer_port_);
    // The send MSS is the smaller of the two ends', less the timestamp option.
    const size_t peer_mss = m.peer.mss.value_or(m.v6 ? 1220 : 536);
    // "everything" gives min(1460, 1380) = 1380, and "nothing" gives min(536, 1380) = 536, because
    // a missing MSS option means the protocol's default and not our own value.
    EXPECT_EQ(c->send_mss(), std::min<size_t>(peer_mss, m.expect_mss));
    EXPECT_TRUE(nothing_sent());
  }
}

TEST_F(Handshake, DataOnTheFinalAckIsDelivered) {
  // Timestamps stay off for the whole exchange. Had the SYN negotiated them, a final ACK without
  // them would be dropped and the handshake would not complete.
  peer_ts_ = false;
  in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
  out();
  // The SYN takes one sequence number, so the first data byte sits at ISS + 1, exactly where the
  // receiver expects it.
  peer_seq_ = peer_iss_ + 1;
  data({1, 2, 3});
  // One segment both establishes the connection and carries text: on_syn_received_segment() queues
  // the connection on the listener and then passes the same segment to on_text(), so the bytes are
  // readable at the first accept.
  auto c = *listener_->try_accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(*c), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Handshake, SynAckIsRetransmittedThenGivenUp) {
  in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
  const Seq iss = out().seg.seq;
  // 1 s, then doubling: 2, 4, 8, 16 s; after the fifth retry the half-open entry goes.
  Duration expected = 1s;
  for (int i = 0; i < 5; ++i) {
    // Stopping 1 ms short and then stepping over the deadline pins each retry to the millisecond:
    // they fall 1, 3, 7, 15 and 31 s after the first SYN-ACK.
    advance(expected - 1ms);
    EXPECT_TRUE(nothing_sent()) << i;
    advance(1ms);
    Sent s = out();
    EXPECT_EQ(s.seg.flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(s.seg.seq, iss);
    expected *= 2;
  }
  // The loop leaves expected at 32 s, so the entry is given up 63 s after the first SYN-ACK, with
  // no sixth retry and no RST.
  advance(expected);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(layer_.connection_count(), 0u);
  // The peer's late ACK now meets only the listener, which refuses it.
  peer_ts_ = false;
  in(kTcpAck, peer_iss_ + 1, iss + 1, 65535);
  Sent rst = out();
  EXPECT_EQ(rst.seg.flags, kTcpRst);
  // A reset that answers an ACK takes its sequence number from that ACK, which is the number the
  // peer expects next from us.
  EXPECT_EQ(rst.seg.seq, iss + 1);
}

TEST_F(Handshake, RetransmittedSynGetsTheSameSynAck) {
  in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
  const Seq iss = out().seg.seq;
  // The same sequence number marks this as a repeat of the SYN, so the SYN-ACK goes out at once,
  // with no time advanced, rather than at the retransmission timer. Such resends are spaced by
  // challenge_ack_interval.
  in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
  Sent again = out();
  EXPECT_EQ(again.seg.flags, kTcpSyn | kTcpAck);
  // A new ISS would break a peer that had already received the first SYN-ACK: its ACK would no
  // longer match and would be answered with a reset.
  EXPECT_EQ(again.seg.seq, iss);
}

TEST_F(Handshake, ResetInSynReceivedReturnsToListen) {
  in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
  out();
  peer_ts_ = false;
  in(kTcpRst, peer_iss_ + 100, Seq(0), 0);  // in the window, not exact: challenge ACK
  EXPECT_EQ(out().seg.flags, kTcpAck);
  // ISS + 1 is exactly RCV.NXT, so this RST is believed and closes the half-open connection
  // without a reply.
  in(kTcpRst, peer_iss_ + 1, Seq(0), 0);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(layer_.connection_count(), 0u);
  // The slot in the SYN queue must be released along with the connection, or reset handshakes
  // would use up the queue.
  EXPECT_EQ(listener_->half_open(), 0u);
}

TEST_F(Handshake, BadAckInSynReceivedIsReset) {
  in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
  const Seq iss = out().seg.seq;
  peer_ts_ = false;
  // Only our SYN is outstanding, so ISS + 1 is the one acceptable acknowledgment; ISS + 5 covers
  // data never sent.
  in(kTcpAck, peer_iss_ + 1, iss + 5, 65535);
  Sent rst = out();
  EXPECT_EQ(rst.seg.flags & kTcpRst, kTcpRst);
  EXPECT_EQ(rst.seg.seq, iss + 5);
  // The reset path returns without closing, so a stray ACK cannot destroy a handshake that the
  // right ACK could still complete.
  EXPECT_EQ(layer_.connection_count(), 1u);  // the half-open connection stays
}

// One segment sent to a port without a listener, and the reset it must draw. seq_from_ack tells
// the two reset forms apart: with an ACK in the segment, the RST reuses that number as its
// sequence; without one, it has sequence 0 and acknowledges the segment.
struct NoSocketCase {
  const char* name;
  uint8_t flags;
  uint32_t payload;
  uint8_t expect_flags;  // 0: nothing is sent
  bool seq_from_ack;
};

TEST_F(Handshake, SegmentsForNoSocketAreResetByTheRules) {
  const NoSocketCase cases[] = {
      {"syn", kTcpSyn, 0, kTcpRst | kTcpAck, false},
      {"data without ack", kTcpPsh, 10, kTcpRst | kTcpAck, false},
      {"fin without ack", kTcpFin, 0, kTcpRst | kTcpAck, false},
      {"ack", kTcpAck, 0, kTcpRst, true},
      {"data with ack", kTcpAck, 5, kTcpRst, true},
      {"rst", kTcpRst, 0, 0, false},
      {"rst ack", kTcpRst | kTcpAck, 0, 0, false},
  };
  peer_ts_ = false;
  port_ = 9999;  // nobody listens here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in(c.flags, Seq(5000), Seq(777), 100, {}, std::vector<uint8_t>(c.payload, 1));
    // A reset is never answered with a reset, or two stacks could go on resetting each other
    // forever.
    if (c.expect_flags == 0) {
      EXPECT_TRUE(nothing_sent());
      continue;
    }
    Sent r = out();
    EXPECT_EQ(r.seg.flags, c.expect_flags);
    if (c.seq_from_ack) {
      EXPECT_EQ(r.seg.seq, Seq(777));
    } else {
      EXPECT_EQ(r.seg.seq, Seq(0));
      // SYN and FIN each take one sequence number, as each payload byte does: the bare SYN is
      // acknowledged as 5001 and the 10 data bytes as 5010.
      const uint32_t len = c.payload + ((c.flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
      EXPECT_EQ(r.seg.ack, Seq(5000 + len));
    }
  }
}

TEST_F(Handshake, ListenChoosesAnEphemeralPortAndChecksTheAddress) {
  auto any = layer_.listen(std::nullopt, 0);
  ASSERT_TRUE(any);
  // Port 0 asks the layer to pick one; the listener then reports the chosen port, not 0.
  EXPECT_GE((*any)->port(), 16000);
  EXPECT_FALSE((*any)->address());
  EXPECT_EQ(format_addr_port((*any)->address(), (*any)->port()),
            ":" + std::to_string((*any)->port()));

  auto foreign4 = layer_.listen(IpAddress::v4({192, 0, 2, 1}), 0);
  EXPECT_TRUE(foreign4) << "an IPv4 address the stack does not own is accepted";

  // Unlike IPv4 above, an IPv6 address the stack does not own is refused. The error text keeps the
  // requested port 0.
  auto foreign6 = layer_.listen(*parse_ip("fd00::9"), 0);
  ASSERT_FALSE(foreign6);
  EXPECT_EQ(foreign6.error().text, "listen tcp [fd00::9]:0: bad local address");

  auto mapped = layer_.listen(*parse_ip("::ffff:10.7.0.1"), 0);
  ASSERT_TRUE(mapped);
  ASSERT_TRUE((*mapped)->address());
  EXPECT_TRUE((*mapped)->address()->is4()) << "a mapped address is the IPv4 address";

  // The listener already on this port covers every address, so asking for one specific address
  // there still collides.
  auto taken = layer_.listen(local_, port_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "listen tcp 10.7.0.1:8080: address already in use");
}

TEST_F(Handshake, ListenerScopesPickTheirConnections) {
  // port_ has a listener on every address (SetUp); add one on each family elsewhere.
  auto v4_only = *layer_.listen(IpAddress::v4_any(), 7000);
  auto exact6 = *layer_.listen(local6_, 7001);
  auto foreign = *layer_.listen(IpAddress::v4({192, 0, 2, 1}), 7002);
  // A null expect means no listener may take the SYN. Port 7000 is bound to the IPv4 wildcard and
  // so ignores IPv6, while 7002 is bound to an address these SYNs are not sent to.
  struct Case {
    bool v6;
    uint16_t port;
    TcpListener* expect;
  } cases[] = {
      {false, port_, listener_.get()}, {true, port_, listener_.get()}, {false, 7000, v4_only.get()},
      {true, 7000, nullptr},           {true, 7001, exact6.get()},     {false, 7001, nullptr},
      {false, 7002, nullptr},
  };
  peer_ts_ = false;
  std::map<TcpListener*, size_t> half_open;
  for (const auto& c : cases) {
    v6_ = c.v6;
    const uint16_t saved = port_;
    port_ = c.port;
    ++peer_port_;
    in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
    Sent s = out();
    port_ = saved;
    // This is read after the SYN was answered, so it already includes the new half-open
    // connection: the listener on every address shows 1 after the first row and 2 after the
    // second.
    const size_t before = c.expect ? c.expect->half_open() : 0;
    EXPECT_EQ(s.seg.flags == (kTcpSyn | kTcpAck), c.expect != nullptr)
        << "port " << c.port << (c.v6 ? " v6" : " v4");
    if (c.expect) {
      EXPECT_EQ(before, ++half_open[c.expect]);
    }
  }
}

class CookieHandshake : public TcpScript {
 protected:
  // Static because the result is an argument to the base constructor, which runs before this
  // object's own members exist.
  static TcpConfig config() {
    TcpConfig c;
    c.syn_queue = 0;  // every SYN is answered with a cookie
    return c;
  }
  CookieHandshake() : TcpScript(config()) {}
};

TEST_F(CookieHandshake, CookieKeepsNoStateAndCompletesWithOptions) {
  TcpOptions syn;
  syn.mss = 1400;
  syn.window_scale = 8;
  syn.sack_permitted = true;
  syn.timestamps = TcpTimestamps{peer_tsval(), 0};
  in(kTcpSyn, peer_iss_, Seq(0), 65535, syn);
  Sent sa = out();
  EXPECT_EQ(sa.seg.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(layer_.connection_count(), 0u) << "a cookie keeps no state";
  EXPECT_EQ(sa.seg.options.window_scale, 7);
  EXPECT_TRUE(sa.seg.options.sack_permitted);
  // The handshake is done by hand here, so the script's sequence numbers must be moved past both
  // SYNs before data() builds a segment whose ACK returns the cookie.
  peer_seq_ = peer_iss_ + 1;
  our_nxt_ = sa.seg.seq + 1;
  data({9, 8, 7});
  // The counter shows that the connection was rebuilt from the cookie and did not come from a
  // stored half-open entry.
  EXPECT_EQ(layer_.counters()[TcpEvent::cookies_accepted], 1u);
  // A young connection acknowledges data at once rather than waiting to piggyback it.
  Sent ack = out();
  EXPECT_EQ(ack.seg.flags, kTcpAck);
  EXPECT_TRUE(ack.seg.payload.empty());
  auto c = *listener_->try_accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(*c), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(c->send_mss(), 1380u);  // the table's value nearest below the peer's 1400
  // 2000 bytes overfill one segment, so the first is full-sized and shows the real limit: 1368
  // bytes, leaving 632 for drain() to clear before the next reply is read.
  ASSERT_TRUE(c->write(pattern(2000)));
  Sent first = out();
  EXPECT_EQ(first.seg.payload.size(), 1380u - 12);  // less the timestamp option
  EXPECT_TRUE(first.seg.options.timestamps);
  drain();
  // A forged ACK (wrong cookie) is refused with RST.
  ++peer_port_;
  in(kTcpAck, Seq(1), Seq(12345), 100);
  EXPECT_EQ(out().seg.flags, kTcpRst);
}

// A full SYN queue answers with a cookie instead of a connection; the peer must not be
// able to tell the two SYN-ACKs apart by what they offer.
class CookieOrNot : public TcpScript {
 protected:
  static TcpConfig config() {
    TcpConfig c;
    c.syn_queue = 1;  // the first SYN of a case gets a connection, the second a cookie
    return c;
  }
  CookieOrNot() : TcpScript(config()) {}

  // The caller names the peer port, so two otherwise identical SYNs count as separate connection
  // attempts.
  Sent syn_ack_for(const TcpOptions& syn, uint16_t port) {
    in(kTcpSyn, peer_iss_, Seq(0), 65535, syn, {}, port);
    return out();
  }
};

TEST_F(CookieOrNot, BothSynAcksOfferTheSame) {
  struct Case {
    const char* name;
    PeerOptions peer;
    bool v6;
    size_t mtu;
  };
  const Case cases[] = {
      {"everything", {1460, 7, true, true}, false, 1420},
      {"everything v6", {1440, 9, true, true}, true, 1420},
      {"timestamps only", {1460, std::nullopt, false, true}, false, 1420},
      {"nothing", {std::nullopt, std::nullopt, false, false}, false, 1420},
      {"nothing v6", {std::nullopt, std::nullopt, false, false}, true, 1420},
      {"an MTU past the MSS option's 16 bits", {1460, 7, true, true}, false, 65600},
  };
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v6_ = c.v6;
    ip_.mtu_ = c.mtu;
    peer_ts_ = false;  // the SYNs carry exactly the options of the case
    TcpOptions syn;
    syn.mss = c.peer.mss;
    syn.window_scale = c.peer.window_scale;
    syn.sack_permitted = c.peer.sack_permitted;
    if (c.peer.timestamps) syn.timestamps = TcpTimestamps{peer_tsval(), 0};
    const uint16_t stateful_port = port++;
    const Sent stateful = syn_ack_for(syn, stateful_port);
    // Read between the two SYNs, so the increase checked below can only come from the second.
    // Without that check, two stateful answers would compare equal and prove nothing.
    const uint64_t cookies = layer_.counters()[TcpEvent::cookies_sent];
    const Sent cookie = syn_ack_for(syn, port++);
    ASSERT_EQ(layer_.counters()[TcpEvent::cookies_sent], cookies + 1);
    // Flags, acknowledgment, window and options must match. The sequence number is not compared,
    // because a cookie is carried in it.
    EXPECT_EQ(cookie.seg.flags, stateful.seg.flags);
    EXPECT_EQ(cookie.seg.ack, stateful.seg.ack);
    EXPECT_EQ(cookie.seg.window, stateful.seg.window);
    const TcpOptions& a = stateful.seg.options;
    const TcpOptions& b = cookie.seg.options;
    EXPECT_EQ(b.mss, a.mss);
    // 1420 gives 1380 on IPv4 and 1360 on IPv6. An MTU of 65600 would give 65560, which does not
    // fit the 16-bit option and is capped at 65535.
    EXPECT_EQ(a.mss, std::min<size_t>(65535, c.mtu - (c.v6 ? 60 : 40)));
    EXPECT_EQ(b.window_scale, a.window_scale);
    EXPECT_EQ(b.sack_permitted, a.sack_permitted);
    // This has to be an ASSERT, since b.timestamps is dereferenced below on the strength of
    // a.timestamps alone.
    ASSERT_EQ(b.timestamps.has_value(), a.timestamps.has_value());
    if (a.timestamps) {
      EXPECT_EQ(b.timestamps->echo, a.timestamps->echo);
    }
    // The half-open connection goes, so the next case starts with an empty SYN queue.
    in(kTcpRst, peer_iss_ + 1, Seq(0), 0, {}, {}, stateful_port);
    ASSERT_EQ(listener_->half_open(), 0u);
  }
}

}  // namespace
}  // namespace burrow::net::testing
