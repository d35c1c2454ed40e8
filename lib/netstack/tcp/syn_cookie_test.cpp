#include "lib/netstack/tcp/syn_cookie.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::net {
namespace {

using std::chrono::seconds;

const std::array<uint8_t, 16> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const AddrPort kLocal{IpAddress::v4(0x0a000001), 443};
const AddrPort kRemote{*parse_ip("fd00::2"), 51000};
// The start of a counter period, so ages are easy to state.
const Instant kT0{seconds(64 * 100000)};
constexpr Seq kPeerIsn(0xfffffffe);  // its +1 wraps
constexpr uint32_t kTsNow = 0x12345678;

struct Handshake {
  SynCookies::Issued issued;
  Seq ack_seq;                    // the final ACK's SEQ: peer ISN + 1
  Seq ack_ack;                    // the final ACK's ACK: our ISN + 1
  std::optional<uint32_t> tsecr;  // what the peer echoes
};

Handshake handshake(const SynCookies& cookies, const CookieParams& p) {
  Handshake h;
  h.issued = cookies.make(kLocal, kRemote, kPeerIsn, p, kT0, kTsNow);
  h.ack_seq = kPeerIsn + 1;
  h.ack_ack = h.issued.isn + 1;
  h.tsecr = h.issued.tsval;
  return h;
}

TEST(SynCookies, CarryWhatTheSynAskedFor) {
  struct Case {
    CookieParams in;
    CookieParams out;
  };
  const std::vector<Case> cases = {
      {{1380, false, std::nullopt, false}, {1380, false, std::nullopt, false}},
      {{1460, true, 7, true}, {1460, true, 7, true}},
      {{1360, true, 0, false}, {1360, true, 0, false}},
      {{1400, true, 14, true}, {1380, true, 14, true}},    // MSS rounds down
      {{9000, true, 20, false}, {1460, true, 14, false}},  // shift > 14 is 14
      {{536, true, std::nullopt, true}, {536, true, std::nullopt, true}},
      {{100, false, 3, true}, {88, false, std::nullopt, false}},  // no TS: options lost
  };
  const SynCookies cookies(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.mss);
    const Handshake h = handshake(cookies, c.in);
    EXPECT_EQ(h.issued.tsval.has_value(), c.in.timestamps);
    if (h.issued.tsval) {
      EXPECT_LE(int32_t(*h.issued.tsval - kTsNow), 0);  // never ahead of the clock
      EXPECT_GT(int32_t(*h.issued.tsval - kTsNow), -128);
    }
    const auto got = cookies.check(kLocal, kRemote, h.ack_seq, h.ack_ack, h.tsecr, kT0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->mss, c.out.mss);
    EXPECT_EQ(got->timestamps, c.out.timestamps);
    EXPECT_EQ(got->wscale, c.out.wscale);
    EXPECT_EQ(got->sack_permitted, c.out.sack_permitted);
  }
}

TEST(SynCookies, FailWhenAnythingIsAltered) {
  const SynCookies cookies(kKey);
  const Handshake h = handshake(cookies, {1380, true, 7, true});
  auto check = [&](const AddrPort& local, const AddrPort& remote, Seq seq, Seq ack,
                   std::optional<uint32_t> tsecr) {
    return cookies.check(local, remote, seq, ack, tsecr, kT0).has_value();
  };
  ASSERT_TRUE(check(kLocal, kRemote, h.ack_seq, h.ack_ack, h.tsecr));
  for (int bit = 0; bit < 32; ++bit) {
    EXPECT_FALSE(check(kLocal, kRemote, h.ack_seq, Seq(h.ack_ack.value ^ 1u << bit), h.tsecr))
        << "cookie bit " << bit;
  }
  for (int bit = 0; bit < 6; ++bit) {
    EXPECT_FALSE(check(kLocal, kRemote, h.ack_seq, h.ack_ack, *h.tsecr ^ 1u << bit))
        << "option bit " << bit;
  }
  EXPECT_FALSE(check(kLocal, kRemote, h.ack_seq, h.ack_ack, std::nullopt));  // TS dropped
  EXPECT_FALSE(check(kLocal, kRemote, h.ack_seq + 1, h.ack_ack, h.tsecr));
  EXPECT_FALSE(check({kLocal.addr, 444}, kRemote, h.ack_seq, h.ack_ack, h.tsecr));
  EXPECT_FALSE(check(kLocal, {kRemote.addr, 51001}, h.ack_seq, h.ack_ack, h.tsecr));
  EXPECT_FALSE(check(kLocal, {*parse_ip("fd00::3"), 51000}, h.ack_seq, h.ack_ack, h.tsecr));
  auto other_key = kKey;
  other_key[15] ^= 0x80;
  EXPECT_FALSE(SynCookies(other_key).check(kLocal, kRemote, h.ack_seq, h.ack_ack, h.tsecr, kT0));
}

TEST(SynCookies, ExpireAfterTwoFurtherPeriods) {
  const SynCookies cookies(kKey);
  const Handshake h = handshake(cookies, {1380, false, std::nullopt, false});
  struct Case {
    Instant at;
    bool valid;
  };
  const Case cases[] = {
      {kT0, true},
      {kT0 + seconds(63), true},
      {kT0 + seconds(191), true},
      {kT0 + seconds(192), false},
      {kT0 + seconds(256), false},  // the same 2 counter bits as kT0, four periods on
      {kT0 - seconds(1), false},    // from a period that has not come yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookies.check(kLocal, kRemote, h.ack_seq, h.ack_ack, h.tsecr, c.at).has_value(),
              c.valid)
        << (c.at - kT0).count();
  }
}

}  // namespace
}  // namespace burrow::net
