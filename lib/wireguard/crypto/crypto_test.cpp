#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "lib/base/random.hpp"
#include "lib/wireguard/crypto/aead.hpp"
#include "lib/wireguard/crypto/blake2s.hpp"
#include "lib/wireguard/crypto/tai64n.hpp"
#include "lib/wireguard/crypto/x25519.hpp"
#include "lib/wireguard/test_hex.hpp"

namespace burrow::wg::crypto {
namespace {

using testing::hex;
using testing::unhex;
using testing::unhex_array;

Secret<32> secret(std::string_view h) {
  return Secret<32>(unhex_array<32>(h));
}

Bytes text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 7748 section 5.2: the raw function, with the scalar clamped as X25519 requires.
TEST(X25519, Rfc7748FunctionVectors) {
  struct Row {
    const char* scalar;
    const char* u;
    const char* out;
  } rows[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Row& r : rows) {
    Secret<32> shared;
    ASSERT_TRUE(x25519(shared, secret(r.scalar), unhex_array<32>(r.u)));
    EXPECT_EQ(hex(bytes_of(shared)), r.out);
  }
}

TEST(X25519, Rfc7748Iterated) {
  Key32 k = unhex_array<32>("0900000000000000000000000000000000000000000000000000000000000000");
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    Secret<32> out;
    ASSERT_TRUE(x25519(out, Secret<32>(k), u));
    u = k;
    k = out.array();
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  Secret<32> alice = secret("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Secret<32> bob = secret("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key32 alice_pub = public_key_of(alice);
  Key32 bob_pub = public_key_of(bob);
  EXPECT_EQ(hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Secret<32> s1, s2;
  ASSERT_TRUE(x25519(s1, alice, bob_pub));
  ASSERT_TRUE(x25519(s2, bob, alice_pub));
  EXPECT_EQ(hex(bytes_of(s1)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(bytes_of(s1).size(), 32u);
  EXPECT_EQ(s1.array(), s2.array());
}

TEST(X25519, RefusesSmallOrderPoints) {
  Secret<32> priv = secret("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (uint8_t u0 : {0, 1}) {
    Key32 u{};
    u[0] = u0;
    Secret<32> shared;
    EXPECT_FALSE(x25519(shared, priv, u)) << int(u0);
    EXPECT_EQ(shared.array(), Key32{});
  }
}

TEST(X25519, GeneratedKeysAreClamped) {
  SeededRandom random(7);
  for (int i = 0; i < 16; ++i) {
    Secret<32> k = generate_private_key(random);
    EXPECT_EQ(k.data()[0] & 7, 0);
    EXPECT_EQ(k.data()[31] & 0xc0, 0x40);
  }
}

TEST(Blake2s, Hash) {
  EXPECT_EQ(hex(hash({text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(hash({text("a"), text(""), text("bc")}), hash({text("abc")}));
  // The protocol's two fixed starting values.
  Digest ci = hash({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(hex(ci), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hex(hash({ci, text("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Blake2s, KeyedMacHasSixteenByteDigestLength) {
  // A cookie of the protocol: MAC(secret, source address and port).
  auto key = unhex("45431a95355db6ba0556fa6220b0e3f47ef4d6967a7caa3ed88d1dce9e1df9b3");
  auto data = unhex("c0000201ca6c");
  EXPECT_EQ(hex(mac(key, data)), "e39bbc80c52561f368da7bdf9275eebb");
  // BLAKE2s-256 cut to 16 bytes would be a different value.
  EXPECT_NE(hex(mac(key, data)), hex(hash({data})).substr(0, 32));
}

// HMAC-BLAKE2s KDF vectors; KDF1 and KDF2 give prefixes of KDF3.
TEST(Blake2s, Kdf) {
  struct Row {
    std::string key, input, t1, t2, t3;
  } rows[] = {
      {"746573742d6b6579", "746573742d696e707574",
       "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633",
       "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a",
       "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24"},
      {"776972656775617264", "776972656775617264",
       "491d43bbfdaa8750aaf535e334ecbfe5129967cd64635101c566d4caefda96e8",
       "1e71a379baefd8a79aa4662212fcafe19a23e2b609a3db7d6bcba8f560e3d25f",
       "31e1ae48bddfbe5de38f295e5452b1909a1b4e38e183926af3780b0c1e1f0160"},
      {"", "", "8387b46bf43eccfcf349552a095d8315c4055beb90208fb1be23b894bc2ed5d0",
       "58a0e5f6faefccf4807bff1f05fa8a9217945762040bcec2f4b4a62bdfe0e86e",
       "0ce6ea98ec548f8e281e93e32db65621c45eb18dc6f0a7ad94178610a2f7338e"},
  };
  for (const Row& r : rows) {
    auto key = unhex(r.key), input = unhex(r.input);
    Secret<32> a, b, c;
    kdf3(a, b, c, key, input);
    EXPECT_EQ(hex(bytes_of(a)), r.t1);
    EXPECT_EQ(hex(bytes_of(b)), r.t2);
    EXPECT_EQ(hex(bytes_of(c)), r.t3);
    kdf2(a, b, key, input);
    EXPECT_EQ(hex(bytes_of(a)), r.t1);
    EXPECT_EQ(hex(bytes_of(b)), r.t2);
    kdf1(a, key, input);
    EXPECT_EQ(hex(bytes_of(a)), r.t1);
  }
}

TEST(Blake2s, KdfOutputMayAliasChainingKey) {
  Secret<32> ck(
      unhex_array<32>("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"));
  Secret<32> expected, k2, k3;
  kdf1(expected, bytes_of(ck), Bytes());
  kdf1(ck, bytes_of(ck), Bytes());
  EXPECT_EQ(ck.array(), expected.array());
  Secret<32> ck2 = ck, e1, e2;
  kdf2(e1, e2, bytes_of(ck2), text("x"));
  kdf2(ck2, k2, bytes_of(ck2), text("x"));
  EXPECT_EQ(ck2.array(), e1.array());
  EXPECT_EQ(k2.array(), e2.array());
}

const char* kLadies =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// RFC 8439 section 2.8.2, whose nonce does not start with four zero bytes: the nonce
// layout of the protocol is checked by the transport vectors instead.
TEST(Aead, Rfc8439Vector) {
  Secret<32> key = secret("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto nonce = unhex_array<12>("070000004041424344454647");
  std::vector<uint8_t> out(114 + kTagSize);
  seal_with_nonce(out.data(), key, nonce, text(kLadies), ad);
  EXPECT_EQ(
      hex(out),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back(114);
  ASSERT_TRUE(open_with_nonce(back.data(), key, nonce, out, ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), kLadies);
  out[20] ^= 1;  // A changed ciphertext byte.
  EXPECT_FALSE(open_with_nonce(back.data(), key, nonce, out, ad));
  out[20] ^= 1;
  ad[0] ^= 1;  // Changed associated data.
  EXPECT_FALSE(open_with_nonce(back.data(), key, nonce, out, ad));
}

TEST(Aead, XChaChaDraftVector) {
  Secret<32> key = secret("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::vector<uint8_t> out(114 + kTagSize);
  xseal(out.data(), key, nonce, text(kLadies), ad);
  EXPECT_EQ(
      hex(out),
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(114);
  ASSERT_TRUE(xopen(back.data(), key, nonce, out, ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), kLadies);
  out.back() ^= 0x80;  // A changed tag.
  EXPECT_FALSE(xopen(back.data(), key, nonce, out, ad));
}

// Transport messages of a WireGuard session (key T i->r), sealed by both data ciphers
// in place; this pins the nonce layout (four zero bytes, then the counter little endian).
TEST(Aead, TransportKeysSealAndOpenInPlace) {
  Secret<32> key = secret("258bdd4199a4db1b7b08f3ac4f587960bb20c2587b0d61e951c3e39f72c8c58d");
  struct Row {
    uint64_t counter;
    std::string plain, sealed;
  } rows[] = {
      {0, "", "c7da5ce7dbf359c41f2eb8ef06407e7f"},
      {1, "68656c6c6f0000000000000000000000",
       "41ed2e49d7e1a2412c75abc003fd883e32bc240d8029b600b9c9ab02cd1b7ff4"},
  };
  SodiumTransportKey sodium(key);
  EvpTransportKey evp_seal(key, EvpTransportKey::Direction::seal);
  EvpTransportKey evp_open(key, EvpTransportKey::Direction::open);
  for (const Row& r : rows) {
    for (int way = 0; way < 2; ++way) {
      std::vector<uint8_t> buf = unhex(r.plain);
      size_t len = buf.size();
      buf.resize(len + kTagSize);
      if (way == 0) sodium.seal_in_place(buf.data(), len, r.counter);
      if (way == 1) evp_seal.seal_in_place(buf.data(), len, r.counter);
      EXPECT_EQ(hex(buf), r.sealed) << way;
      std::vector<uint8_t> copy = buf;
      ASSERT_TRUE(sodium.open_in_place(copy.data(), copy.size(), r.counter));
      EXPECT_EQ(hex(Bytes(copy.data(), len)), r.plain);
      copy = buf;
      ASSERT_TRUE(evp_open.open_in_place(copy.data(), copy.size(), r.counter));
      EXPECT_EQ(hex(Bytes(copy.data(), len)), r.plain);
      // The wrong counter, or a flipped bit, fails to open in both.
      copy = buf;
      EXPECT_FALSE(sodium.open_in_place(copy.data(), copy.size(), r.counter + 1));
      EXPECT_FALSE(evp_open.open_in_place(copy.data(), copy.size(), r.counter + 1));
      copy = buf;
      copy[0] ^= 1;
      EXPECT_FALSE(evp_open.open_in_place(copy.data(), copy.size(), r.counter));
      // Shorter than a tag never opens.
      EXPECT_FALSE(evp_open.open_in_place(copy.data(), kTagSize - 1, r.counter));
      EXPECT_FALSE(sodium.open_in_place(copy.data(), kTagSize - 1, r.counter));
    }
  }
}

// Sizes on both sides of where the transport key switches library.
TEST(Aead, TransportKeyRoundTrips) {
  Secret<32> key = secret("0908808940eafda5a9a06e9510cc663839403f05891e0248ca81dbdaa5f8774f");
  TransportKey sealer(key, TransportKey::Direction::seal);
  TransportKey opener(key, TransportKey::Direction::open);
  SodiumTransportKey reference(key);
  SeededRandom random(4);
  for (size_t len : {0u, 16u, 112u, 128u, 144u, 1420u}) {
    std::vector<uint8_t> a(len + kTagSize);
    random.fill(MutableBytes(a.data(), len));
    std::vector<uint8_t> b = a, plain(a.begin(), a.begin() + len);
    sealer.seal_in_place(a.data(), len, len);
    reference.seal_in_place(b.data(), len, len);
    EXPECT_EQ(a, b) << len;
    // Opened elsewhere, the sealed bytes stay as they came.
    std::vector<uint8_t> out(len);
    ASSERT_TRUE(opener.open(out.data(), a.data(), a.size(), len)) << len;
    EXPECT_EQ(out, plain) << len;
    EXPECT_EQ(a, b) << len;
    ASSERT_TRUE(opener.open_in_place(a.data(), a.size(), len)) << len;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), a.begin())) << len;
    b[0] ^= 1;
    EXPECT_FALSE(opener.open_in_place(b.data(), b.size(), len)) << len;
    EXPECT_FALSE(opener.open(out.data(), b.data(), b.size(), len)) << len;
  }
}

TEST(Aead, EvpMatchesSodiumOnLargePackets) {
  Secret<32> key = secret("0908808940eafda5a9a06e9510cc663839403f05891e0248ca81dbdaa5f8774f");
  SodiumTransportKey sodium(key);
  EvpTransportKey evp(key, EvpTransportKey::Direction::seal);
  SeededRandom random(3);
  for (size_t len : {1u, 15u, 64u, 1420u, 9000u}) {
    std::vector<uint8_t> a(len + kTagSize);
    random.fill(MutableBytes(a.data(), len));
    std::vector<uint8_t> b = a;
    sodium.seal_in_place(a.data(), len, 77 + len);
    evp.seal_in_place(b.data(), len, 77 + len);
    EXPECT_EQ(a, b) << len;
  }
}

// Until sodium_init() has run, libsodium uses its slow reference code and is not safe from
// several threads. Each test runs in a process of its own, so this one sees the first use.
TEST(Aead, FirstSealingSetsLibsodiumUp) {
  SodiumTransportKey key(
      secret("0908808940eafda5a9a06e9510cc663839403f05891e0248ca81dbdaa5f8774f"));
  std::vector<uint8_t> packet(64 + kTagSize);
  key.seal_in_place(packet.data(), 64, 1);
  EXPECT_EQ(sodium_init(), 1);  // 1: it had already been set up
}

TEST(Tai64n, LabelAndRounding) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000) + nanoseconds(123456789)};
  EXPECT_EQ(hex(tai64n(t)), "400000006553f10a07000000");
  system_clock::time_point later = t + milliseconds(20);
  EXPECT_LT(tai64n(t), tai64n(later));
}

}  // namespace
}  // namespace burrow::wg::crypto
