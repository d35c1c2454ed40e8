// ICMP errors about our segments: which ones end a handshake, and which are only soft.
#include "lib/netstack/tcp/tcp_script.hpp"
#include "lib/netstack/wire/icmp.hpp"

namespace burrow::net::testing {
namespace {

struct ErrorCase {
  const char* name;
  bool v6;
  IcmpError::Kind kind;
  uint8_t type;
  uint8_t code;
};

class IcmpErrors : public TcpScript {
 protected:
  // The error a router or the peer host sends about `sent`, quoting its first 8 bytes.
  IcmpError error_about(const Sent& sent, const ErrorCase& c, uint32_t seq_delta = 0) {
    // Eight bytes hold just the two ports and the sequence number, which is all the layer gets to
    // match the error to a connection.
    quote_.assign(sent.bytes.begin(), sent.bytes.begin() + 8);
    // The sequence number starts at byte 4 of the TCP header. A non-zero seq_delta makes the quote
    // name a segment other than the one sent.
    store_be32(quote_.data() + 4, sent.seg.seq.value + seq_delta);
    IcmpError e;
    e.kind = c.kind;
    e.type = c.type;
    e.code = c.code;
    // These are the addresses of the quoted packet, so src is our own end and not the sender of
    // the error.
    e.src = sent.src;
    e.dst = sent.dst;
    e.protocol = kProtoTcp;
    e.transport_header = quote_;
    return e;
  }
  // A SYN from the peer; the SYN-ACK is returned.
  Sent syn(bool v6) {
    v6_ = v6;
    ++peer_port_;
    in(kTcpSyn, peer_iss_, Seq(0), 65535, {});
    Sent sa = out();
    EXPECT_EQ(sa.seg.flags, kTcpSyn | kTcpAck);
    // Moves the script past the SYN, so that a following ack() or data() starts at the number the
    // receiver expects.
    peer_seq_ = peer_iss_ + 1;
    return sa;
  }

  // A member, so the quoted bytes stay in place after error_about() returns, until its next call
  // overwrites them.
  std::vector<uint8_t> quote_;
};

// Errors that end a handshake still in SYN-RECEIVED. The soft-error test picks rows by index (1 is
// the IPv4 port error, 3 the IPv6 one), so the order matters.
constexpr ErrorCase kHard[] = {
    {"v4 protocol unreachable", false, IcmpError::Kind::unreachable, icmp4::kUnreachable,
     icmp4::kCodeProtocolUnreachable},
    {"v4 port unreachable", false, IcmpError::Kind::port_unreachable, icmp4::kUnreachable,
     icmp4::kCodePortUnreachable},
    {"v4 administratively prohibited", false, IcmpError::Kind::unreachable, icmp4::kUnreachable,
     icmp4::kCodeProhibited},
    {"v6 port unreachable", true, IcmpError::Kind::port_unreachable, icmp6::kUnreachable,
     icmp6::kCodePortUnreachable},
    {"v6 administratively prohibited", true, IcmpError::Kind::unreachable, icmp6::kUnreachable,
     icmp6::kCodeProhibited},
};

TEST_F(IcmpErrors, HardErrorQuotingOurSynAckDropsTheHandshakeQuietly) {
  uint64_t refused = 0;
  for (const ErrorCase& c : kHard) {
    SCOPED_TRACE(c.name);
    const Sent sa = syn(c.v6);
    ASSERT_EQ(layer_.connection_count(), 1u);
    layer_.receive_icmp_error(error_about(sa, c), now_);
    EXPECT_TRUE(nothing_sent()) << "no RST for a refused handshake";
    EXPECT_EQ(layer_.connection_count(), 0u);
    EXPECT_EQ(listener_->half_open(), 0u);
    // The counter runs on across rows, so each error must add exactly one.
    EXPECT_EQ(layer_.counters()[TcpEvent::handshakes_refused], ++refused);
    // The peer's ACK now finds no connection, and no cookie to rebuild one from.
    ack(sa.seg.seq + 1);
    Sent rst = out();
    EXPECT_EQ(rst.seg.flags & kTcpRst, kTcpRst);
    EXPECT_EQ(rst.seg.seq, sa.seg.seq + 1);
    auto accepted = listener_->try_accept();
    // An empty queue is a successful result holding a null connection, so both parts are checked:
    // the call did not fail, and there was nothing to accept.
    EXPECT_TRUE(accepted && !*accepted) << "nothing reaches the accept queue";
  }
}

TEST_F(IcmpErrors, SoftErrorsAndOtherQuotesLeaveTheHandshakeAlone) {
  struct Case {
    ErrorCase error;
    uint32_t seq_delta;  // added to the SYN-ACK's sequence number in the quote
  };
  // The first three rows use hard errors with a wrong sequence number; uint32_t(-1) wraps round to
  // one below the ISS. The others quote the SYN-ACK correctly but carry codes that routing may
  // recover from.
  const Case cases[] = {
      {kHard[1], 1},  // not our ISS: not our SYN-ACK
      {kHard[1], uint32_t(-1)},
      {kHard[3], 1000},
      {{"v4 net unreachable", false, IcmpError::Kind::unreachable, icmp4::kUnreachable, 0}, 0},
      {{"v4 host unreachable", false, IcmpError::Kind::unreachable, icmp4::kUnreachable, 1}, 0},
      {{"v4 time exceeded", false, IcmpError::Kind::time_exceeded, icmp4::kTimeExceeded, 0}, 0},
      {{"v6 no route", true, IcmpError::Kind::unreachable, icmp6::kUnreachable, 0}, 0},
      {{"v6 address unreachable", true, IcmpError::Kind::unreachable, icmp6::kUnreachable, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error.name) + " +" + std::to_string(c.seq_delta));
    const Sent sa = syn(c.error.v6);
    layer_.receive_icmp_error(error_about(sa, c.error, c.seq_delta), now_);
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(layer_.connection_count(), 1u);
    ack(sa.seg.seq + 1);
    // The ACK completes the handshake without a reply, so an error that had damaged the connection
    // would show up here as a RST.
    EXPECT_TRUE(nothing_sent());
    auto accepted = listener_->try_accept();
    ASSERT_TRUE(accepted && *accepted) << "the handshake completes";
    EXPECT_EQ((*accepted)->state(), TcpState::established);
    (*accepted)->abort();
    // Whatever abort() sends is cleared here, because the next row expects a quiet wire and
    // exactly one connection.
    drain();
  }
  EXPECT_EQ(layer_.counters()[TcpEvent::handshakes_refused], 0u);
}

TEST_F(IcmpErrors, HardErrorForAnEstablishedConnectionIsSoft) {
  for (const ErrorCase& c : kHard) {
    SCOPED_TRACE(c.name);
    v6_ = c.v6;
    ++peer_port_;
    Sent syn_ack;
    auto conn = open({}, &syn_ack);
    ASSERT_TRUE(conn->write(pattern(100)));
    // Left unacknowledged on purpose, so the first error quotes data that is still in flight.
    const Sent data_seg = out();
    // About data in flight, and about the handshake's SYN-ACK: neither ends it.
    layer_.receive_icmp_error(error_about(data_seg, c), now_);
    // During the handshake this same quote would have dropped the connection; once established,
    // the state alone makes it harmless.
    layer_.receive_icmp_error(error_about(syn_ack, c), now_);
    EXPECT_EQ(conn->state(), TcpState::established);
    // Acknowledging the 100 bytes and then delivering three more shows that both directions still
    // work, which the state check alone would not.
    ack(our_nxt_);
    data({1, 2, 3});
    EXPECT_EQ(read_all(*conn), (std::vector<uint8_t>{1, 2, 3}));
    conn->abort();
    drain();
  }
  EXPECT_EQ(layer_.counters()[TcpEvent::handshakes_refused], 0u);
}

}  // namespace
}  // namespace burrow::net::testing
