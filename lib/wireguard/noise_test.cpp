#include "lib/wireguard/noise.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "lib/wireguard/test_hex.hpp"

namespace burrow::wg {
namespace {

using testing::hex;
using testing::unhex;
using testing::unhex_array;

// Hands out exactly the bytes it was given, so a handshake uses the vector's ephemerals.
class ScriptedRandom final : public Random {
 public:
  void add(std::string_view h) {
    for (uint8_t b : unhex(h)) bytes_.push_back(b);
  }
  void fill(MutableBytes out) override {
    for (uint8_t& b : out) {
      if (bytes_.empty()) std::abort();  // The test gave too few bytes.
      b = bytes_.front();
      bytes_.pop_front();
    }
  }

 private:
  std::deque<uint8_t> bytes_;
};

// The handshake vector of the protocol reference: fixed statics, ephemerals, indices and
// timestamp, with and without a preshared key.
struct Vector {
  const char* psk;
  const char* response_empty;
  const char* response_mac1;
  const char* send_i;
  const char* send_r;
};

constexpr const char* kStaticI = "98885ba63638d0d424f3b8f3595fae668ae0fc82e89f92bf787b075b3bae6a70";
constexpr const char* kStaticR = "f0c7635f1dd43bf25ad1fd5b85b1182bed4c50243a7b1899f0c83216cc9ec758";
constexpr const char* kEphemeralI =
    "784c252bf4e72c95bb3e0bddd05eb224fb302c150aaeef109cf9533e66351947";
constexpr const char* kEphemeralR =
    "682843a9019dfc8daa00619c450466ac7223c171adcff5e9838b3d61e751ad65";
constexpr const char* kMessage1 =
    "01000000 44332211 9cc92d88ac6a1ee35ba3bf3347cfa62706175e7f0772bb08aba88bbdb252a270"
    "8e6318712e0ec48198a69b825faf492eabb5909d2165451eab27e0e5132e6532a3e9d0355d840f243928130865094a"
    "43"
    "928e81db8628b07b400df1133c491790c23bc02cabb05d55f4e5ac35 a10fcb92a6aa22f9ab59e154f9c167e0"
    "00000000000000000000000000000000";

const Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "b4a1edd55d00ead129a8f0dbfa332318", "51f2aeb24e23d55fa4c87c559d71ab6d",
     "258bdd4199a4db1b7b08f3ac4f587960bb20c2587b0d61e951c3e39f72c8c58d",
     "0908808940eafda5a9a06e9510cc663839403f05891e0248ca81dbdaa5f8774f"},
    {"b0f937f7780b07526c906be72a047d2f534c5db7607ad6b7dc908f0ca99a916f",
     "9a5bd49adf3f25eb6921fb1b2f46b247", "db42d9ed25a7cd8a6e1ca03853c61156",
     "d8dad548f3dd84b4ffc41cd1d570dd29e5877cd705cbd55d9a324001f7a04797",
     "f0cedf136cd713ac820784832fbba92c953b094d379aeac8233d5cccbe921b2c"},
};

struct Side {
  explicit Side(const char* priv, const Key& peer)
      : identity(Secret<32>(unhex_array<32>(priv))), handshake(peer) {
    handshake.set_identity(&identity);
    checker.set_public_key(identity.public_key);
    sender.set_peer_public_key(peer);
  }
  Identity identity;
  Handshake handshake;
  CookieChecker checker;
  CookieSender sender;
};

const Instant kT0 = Instant() + std::chrono::hours(1);

TEST(Noise, ReferenceHandshakeVector) {
  const Key pub_i = crypto::public_key_of(Secret<32>(unhex_array<32>(kStaticI)));
  const Key pub_r = crypto::public_key_of(Secret<32>(unhex_array<32>(kStaticR)));
  EXPECT_EQ(hex(pub_i), "d10dabdf5feda26fda568f8614ebfcf41e199b56a679240f37756dcb1fa72076");
  EXPECT_EQ(hex(pub_r), "9fd16de9d89f1f33c8fce0f70c247206bb423f3cbde0a86d0ac12138fd30883a");
  const auto timestamp = unhex_array<12>("400000006553f10a00000000");
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.psk);
    Side initiator(kStaticI, pub_r), responder(kStaticR, pub_i);
    Secret<32> psk(unhex_array<32>(v.psk));
    initiator.handshake.set_preshared_key(psk);
    responder.handshake.set_preshared_key(psk);

    ScriptedRandom random;
    random.add(kEphemeralI);
    std::array<uint8_t, kInitiationSize> m1;
    ASSERT_TRUE(initiator.handshake.create_initiation(m1, 0x11223344, timestamp, random));
    initiator.sender.add_macs(m1, kT0);
    EXPECT_EQ(hex(m1), hex(unhex(kMessage1)));

    ASSERT_TRUE(responder.checker.mac1_valid(m1));
    auto view1 = InitiationView::parse(m1);
    ASSERT_TRUE(view1);
    auto opened = open_initiation(responder.identity, *view1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->remote_static, pub_i);
    ASSERT_TRUE(responder.handshake.consume_initiation(*opened, kT0));

    random.add(kEphemeralR);
    std::array<uint8_t, kResponseSize> m2;
    ASSERT_TRUE(responder.handshake.create_response(m2, 0x55667788, random));
    responder.sender.add_macs(m2, kT0);
    EXPECT_EQ(hex(m2), std::string("02000000887766554433221") + "1" +
                           "a3d7661eb92d4667346dd54e82b75c9f1a20311c63694a9a536e4277f0d1fd5b" +
                           v.response_empty + v.response_mac1 + std::string(32, '0'));

    ASSERT_TRUE(initiator.checker.mac1_valid(m2));
    auto view2 = ResponseView::parse(m2);
    ASSERT_TRUE(view2);
    ASSERT_TRUE(initiator.handshake.consume_response(*view2));
    auto keys_i = initiator.handshake.derive_keys();
    auto keys_r = responder.handshake.derive_keys();
    ASSERT_TRUE(keys_i && keys_r);
    EXPECT_EQ(hex(crypto::bytes_of(keys_i->send)), v.send_i);
    EXPECT_EQ(hex(crypto::bytes_of(keys_i->recv)), v.send_r);
    EXPECT_EQ(keys_r->send.array(), keys_i->recv.array());
    EXPECT_EQ(keys_r->recv.array(), keys_i->send.array());
    EXPECT_TRUE(keys_i->initiator);
    EXPECT_FALSE(keys_r->initiator);
    EXPECT_EQ(keys_i->local_index, 0x11223344u);
    EXPECT_EQ(keys_i->remote_index, 0x55667788u);
    EXPECT_EQ(keys_r->remote_index, 0x11223344u);
    EXPECT_EQ(initiator.handshake.state(), Handshake::State::zeroed);
  }
}

// A fresh pair of sides and one created initiation, for the negative cases.
struct Exchange {
  Exchange()
      : initiator(kStaticI, crypto::public_key_of(Secret<32>(unhex_array<32>(kStaticR)))),
        responder(kStaticR, crypto::public_key_of(Secret<32>(unhex_array<32>(kStaticI)))) {}
  std::array<uint8_t, kInitiationSize> initiation(uint8_t ts_last) {
    auto ts = unhex_array<12>("400000006553f10a00000000");
    ts[11] = ts_last;
    std::array<uint8_t, kInitiationSize> m;
    EXPECT_TRUE(initiator.handshake.create_initiation(m, 7, ts, random));
    initiator.sender.add_macs(m, kT0);
    return m;
  }
  bool consume(const std::array<uint8_t, kInitiationSize>& m, Instant now) {
    auto opened = open_initiation(responder.identity, *InitiationView::parse(m));
    return opened && responder.handshake.consume_initiation(*opened, now);
  }
  SeededRandom random{11};
  Side initiator, responder;
};

TEST(Noise, InitiationReplayAndFloodAreRefused) {
  Exchange x;
  auto first = x.initiation(5);
  EXPECT_TRUE(x.consume(first, kT0));
  // The same bytes again: the timestamp is not newer.
  EXPECT_FALSE(x.consume(first, kT0 + std::chrono::seconds(1)));
  // A newer timestamp within 20 ms of the last accepted initiation: a flood.
  EXPECT_FALSE(x.consume(x.initiation(6), kT0 + std::chrono::milliseconds(10)));
  // An older timestamp, later on: a replay.
  EXPECT_FALSE(x.consume(x.initiation(4), kT0 + std::chrono::seconds(2)));
  EXPECT_TRUE(x.consume(x.initiation(7), kT0 + std::chrono::seconds(2)));
}

TEST(Noise, TamperedMessagesAreRefused) {
  Exchange x;
  auto m = x.initiation(1);
  for (size_t at : {size_t(9), size_t(50), size_t(100), size_t(120)}) {
    auto bad = m;
    bad[at] ^= 1;
    bool mac_ok = x.responder.checker.mac1_valid(bad);
    EXPECT_FALSE(mac_ok && x.consume(bad, kT0)) << at;
    EXPECT_FALSE(mac_ok) << at;
  }
  // An initiation for another responder does not open.
  Side stranger("a8885ba63638d0d424f3b8f3595fae668ae0fc82e89f92bf787b075b3bae6a70",
                x.initiator.identity.public_key);
  EXPECT_FALSE(open_initiation(stranger.identity, *InitiationView::parse(m)));
  EXPECT_TRUE(x.consume(m, kT0));
}

TEST(Noise, ResponseMustAnswerOurInitiation) {
  Exchange x;
  auto m1 = x.initiation(1);
  ASSERT_TRUE(x.consume(m1, kT0));
  std::array<uint8_t, kResponseSize> m2;
  ASSERT_TRUE(x.responder.handshake.create_response(m2, 9, x.random));
  auto wrong_index = m2;
  wrong_index[response::kReceiver] ^= 1;
  EXPECT_FALSE(x.initiator.handshake.consume_response(*ResponseView::parse(wrong_index)));
  auto tampered = m2;
  tampered[response::kEmpty] ^= 1;
  EXPECT_FALSE(x.initiator.handshake.consume_response(*ResponseView::parse(tampered)));
  EXPECT_EQ(x.initiator.handshake.state(), Handshake::State::initiation_created);
  EXPECT_TRUE(x.initiator.handshake.consume_response(*ResponseView::parse(m2)));
  // Consumed once; the same response again finds no initiation waiting.
  EXPECT_FALSE(x.initiator.handshake.consume_response(*ResponseView::parse(m2)));
}

TEST(Noise, PresharedKeyMismatchFailsTheResponse) {
  Exchange x;
  x.responder.handshake.set_preshared_key(Secret<32>(unhex_array<32>(kVectors[1].psk)));
  ASSERT_TRUE(x.consume(x.initiation(1), kT0));
  std::array<uint8_t, kResponseSize> m2;
  ASSERT_TRUE(x.responder.handshake.create_response(m2, 9, x.random));
  EXPECT_FALSE(x.initiator.handshake.consume_response(*ResponseView::parse(m2)));
}

TEST(Noise, LowOrderPeerKeyCannotHandshake) {
  Identity self(Secret<32>(unhex_array<32>(kStaticI)));
  Handshake h(Key{});  // the all-zero point
  h.set_identity(&self);
  std::array<uint8_t, kInitiationSize> m;
  SeededRandom random(1);
  EXPECT_FALSE(h.create_initiation(m, 1, {}, random));
}

// The cookie path of the reference vector: a responder under load answers message 1 from
// 192.0.2.1:51820 with a cookie reply; the initiator's next mac2 is made from that cookie.
TEST(Cookie, ReferenceVector) {
  Exchange x;
  ScriptedRandom random;
  random.add("45431a95355db6ba0556fa6220b0e3f47ef4d6967a7caa3ed88d1dce9e1df9b3");  // R_m
  random.add("000102030405060708090a0b0c0d0e0f1011121314151617");                  // nonce
  auto m1 = unhex_array<kInitiationSize>(kMessage1);
  x.initiator.sender.add_macs(m1, kT0);  // remembers this mac1
  const AddrPort from{IpAddress::v4({192, 0, 2, 1}), 51820};
  std::array<uint8_t, kCookieReplySize> reply;
  auto view = InitiationView::parse(m1);
  x.responder.checker.create_reply(reply, 0x11223344, view->mac1(), from, kT0, random);
  EXPECT_EQ(hex(reply),
            "0300000044332211000102030405060708090a0b0c0d0e0f1011121314151617"
            "4d2b6ae3934aa57d5beca383ad0f97c37e3e08c78b7f13f3b250a8fe2baa050e");
  EXPECT_FALSE(x.responder.checker.mac2_valid(m1, from, kT0, random));

  ASSERT_TRUE(x.initiator.sender.consume_reply(*CookieReplyView::parse(reply), kT0));
  // A second reply to the same message is ignored.
  EXPECT_FALSE(x.initiator.sender.consume_reply(*CookieReplyView::parse(reply), kT0));
  x.initiator.sender.add_macs(m1, kT0 + std::chrono::seconds(1));
  EXPECT_EQ(hex(std::span(m1).subspan(132)), "f2aadb8819a9539b731d71a46af15957");
  EXPECT_TRUE(x.responder.checker.mac2_valid(m1, from, kT0 + std::chrono::seconds(1), random));
  // From another port the cookie is another one.
  EXPECT_FALSE(x.responder.checker.mac2_valid(m1, {from.addr, 51821}, kT0, random));
  // The cookie is no longer used once it is too old.
  x.initiator.sender.add_macs(m1, kT0 + kCookieUsableFor);
  EXPECT_EQ(hex(std::span(m1).subspan(132)), std::string(32, '0'));
}

TEST(Cookie, ReplyToAnotherMessageDoesNotOpen) {
  Exchange x;
  x.initiation(1);  // the message the initiator waits for a reply to
  const AddrPort from{IpAddress::v4({192, 0, 2, 1}), 1};
  std::array<uint8_t, kCookieReplySize> reply;
  auto other_mac1 = unhex_array<16>("00112233445566778899aabbccddeeff");
  x.responder.checker.create_reply(reply, 7, other_mac1, from, kT0, x.random);
  EXPECT_FALSE(x.initiator.sender.consume_reply(*CookieReplyView::parse(reply), kT0));
}

TEST(Messages, TypeNeedsExactLengthAndZeroReservedBytes) {
  std::vector<uint8_t> m(kInitiationSize, 0);
  m[0] = 1;
  EXPECT_EQ(message_type(m), MessageType::initiation);
  m[1] = 1;
  EXPECT_EQ(message_type(m), std::nullopt);
  m[1] = 0;
  m.push_back(0);
  EXPECT_EQ(message_type(m), std::nullopt);
  std::vector<uint8_t> d(kKeepaliveSize - 1, 0);
  d[0] = 4;
  EXPECT_EQ(message_type(d), std::nullopt);
  d.push_back(0);
  EXPECT_EQ(message_type(d), MessageType::data);
  EXPECT_FALSE(InitiationView::parse(d));
  EXPECT_TRUE(DataView::parse(d));
  EXPECT_EQ(message_type(Bytes()), std::nullopt);
}

}  // namespace
}  // namespace burrow::wg
