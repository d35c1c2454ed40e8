#include "lib/wireguard/config_text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace burrow::wg {
namespace {

const std::string kKeyA = "a8dac1d8a70a751f0f699fb14ba1cff7b79cf4fbd8f09f44c6e4a90d0369604d";
const std::string kKeyB = "25fcaa5b68d4bd2f1b8b5a64a3a8c6d1d6a0b0d1ec3a47ed61ab0f4c59f50b29";

// The text the program builds from its settings, as the program builds it.
std::string program_text(const std::string& priv, const std::string& pub,
                         const std::string& server_ip, const std::string& endpoint) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "private_key=%s\npublic_key=%s\nallowed_ip=%s/32\nendpoint=%s\n"
                "persistent_keepalive_interval=5\n",
                priv.c_str(), pub.c_str(), server_ip.c_str(), endpoint.c_str());
  return buf;
}

struct ErrorCase {
  std::string name;
  std::string text;
  size_t ops_before;  // operations of the lines before the bad one
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class SetTextError : public testing::TestWithParam<ErrorCase> {};

TEST_P(SetTextError, StopsAtTheBadLineWithItsText) {
  const ErrorCase& c = GetParam();
  ParsedConfig parsed = parse_set_text(c.text);
  ASSERT_TRUE(parsed.error.has_value());
  EXPECT_EQ(parsed.error->text, c.error);
  EXPECT_EQ(parsed.ops.size(), c.ops_before);
}

const std::string kPeer = "public_key=" + kKeyB + "\n";

INSTANTIATE_TEST_SUITE_P(
    ProgramText, SetTextError,
    testing::Values(
        ErrorCase{"EmptyPrivateKey", program_text("", kKeyB, "10.0.0.1", "192.0.2.1:51820"), 0,
                  "IPC error -22: failed to set private_key: key must be 64 hex digits, got 0"},
        ErrorCase{"EmptyPublicKey", program_text(kKeyA, "", "10.0.0.1", "192.0.2.1:51820"), 1,
                  "IPC error -22: failed to get peer by public key: key must be 64 hex digits, "
                  "got 0"},
        ErrorCase{"NoFlagsAtAll", program_text("", "", "", ""), 0,
                  "IPC error -22: failed to set private_key: key must be 64 hex digits, got 0"},
        ErrorCase{"ServerIpAlreadyAPrefix",
                  program_text(kKeyA, kKeyB, "10.0.0.1/24", "192.0.2.1:51820"), 2,
                  "IPC error -22: failed to set allowed ip: invalid prefix \"10.0.0.1/24/32\": "
                  "invalid IP address \"10.0.0.1/24\""},
        ErrorCase{"EmptyEndpoint", program_text(kKeyA, kKeyB, "10.0.0.1", ""), 3,
                  "IPC error -22: failed to set endpoint : not an ip:port"},
        ErrorCase{"HostNameEndpoint",
                  program_text(kKeyA, kKeyB, "10.0.0.1", "vpn.example.com:51820"), 3,
                  "IPC error -22: failed to set endpoint vpn.example.com:51820: invalid IP "
                  "address \"vpn.example.com\""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Keys, SetTextError,
    testing::Values(
        ErrorCase{"ShortPrivateKey", "private_key=abcd\n", 0,
                  "IPC error -22: failed to set private_key: key must be 64 hex digits, got 4"},
        ErrorCase{"PrivateKeyNotHex", "private_key=" + kKeyA.substr(0, 63) + "g\n", 0,
                  "IPC error -22: failed to set private_key: key must be 64 hex digits, found "
                  "another character"},
        ErrorCase{"LongPublicKey", "public_key=" + kKeyB + "00\n", 0,
                  "IPC error -22: failed to get peer by public key: key must be 64 hex digits, "
                  "got 66"},
        ErrorCase{"ShortPresharedKey", kPeer + "preshared_key=00\n", 1,
                  "IPC error -22: failed to set preshared_key: key must be 64 hex digits, got 2"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Endpoint, SetTextError,
    testing::Values(
        ErrorCase{"NoIp", kPeer + "endpoint=:51820\n", 1,
                  "IPC error -22: failed to set endpoint :51820: no IP"},
        ErrorCase{"NoPort", kPeer + "endpoint=192.0.2.1:\n", 1,
                  "IPC error -22: failed to set endpoint 192.0.2.1:: no port"},
        ErrorCase{"MissingBracket", kPeer + "endpoint=[fd00::1:51820\n", 1,
                  "IPC error -22: failed to set endpoint [fd00::1:51820: missing ]"},
        ErrorCase{"PortTooBig", kPeer + "endpoint=192.0.2.1:65536\n", 1,
                  "IPC error -22: failed to set endpoint 192.0.2.1:65536: invalid port "
                  "\"65536\" in \"192.0.2.1:65536\""},
        ErrorCase{"BracketedV4", kPeer + "endpoint=[192.0.2.1]:51820\n", 1,
                  "IPC error -22: failed to set endpoint [192.0.2.1]:51820: invalid ip:port "
                  "\"[192.0.2.1]:51820\": brackets around an IPv4 address"},
        ErrorCase{"BareV6", kPeer + "endpoint=fd00::1:51820\n", 1,
                  "IPC error -22: failed to set endpoint fd00::1:51820: invalid ip:port "
                  "\"fd00::1:51820\": an IPv6 address needs brackets"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    OtherValues, SetTextError,
    testing::Values(
        ErrorCase{"ListenPortTooBig", "listen_port=65536\n", 0,
                  "IPC error -22: failed to set listen_port: \"65536\" is out of range 0 to 65535"},
        ErrorCase{"ListenPortEmpty", "listen_port=\n", 0,
                  "IPC error -22: failed to set listen_port: \"\" is not a decimal number"},
        ErrorCase{"ListenPortSigned", "listen_port=+1\n", 0,
                  "IPC error -22: failed to set listen_port: \"+1\" is not a decimal number"},
        ErrorCase{"FwmarkNegative", "fwmark=-1\n", 0,
                  "IPC error -22: failed to set fwmark: \"-1\" is not a decimal number"},
        ErrorCase{"FwmarkTooBig", "fwmark=4294967296\n", 0,
                  "IPC error -22: failed to set fwmark: \"4294967296\" is out of range 0 to "
                  "4294967295"},
        ErrorCase{"ReplacePeersFalse", "replace_peers=false\n", 0,
                  "IPC error -22: failed to set replace_peers: the only valid value is \"true\", "
                  "got \"false\""},
        ErrorCase{"RemoveYes", kPeer + "remove=yes\n", 1,
                  "IPC error -22: failed to set remove: the only valid value is \"true\", got "
                  "\"yes\""},
        ErrorCase{"UpdateOnlyOne", kPeer + "update_only=1\n", 1,
                  "IPC error -22: failed to set update_only: the only valid value is \"true\", "
                  "got \"1\""},
        ErrorCase{"ReplaceAllowedIpsUpper", kPeer + "replace_allowed_ips=TRUE\n", 1,
                  "IPC error -22: failed to replace allowed ips: the only valid value is "
                  "\"true\", got \"TRUE\""},
        ErrorCase{"KeepaliveTooBig", kPeer + "persistent_keepalive_interval=65536\n", 1,
                  "IPC error -22: failed to set persistent keepalive interval: \"65536\" is out "
                  "of range 0 to 65535"},
        ErrorCase{"PrefixTooLong", kPeer + "allowed_ip=10.0.0.0/33\n", 1,
                  "IPC error -22: failed to set allowed ip: invalid prefix \"10.0.0.0/33\": bad "
                  "prefix length"},
        ErrorCase{"PrefixWithoutLength", kPeer + "allowed_ip=10.0.0.1\n", 1,
                  "IPC error -22: failed to set allowed ip: invalid prefix \"10.0.0.1\": no "
                  "\"/\""},
        ErrorCase{"ProtocolVersion2", kPeer + "protocol_version=2\n", 1,
                  "IPC error -22: invalid protocol version \"2\""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Lines, SetTextError,
    testing::Values(ErrorCase{"UnknownDeviceKey", "listen_port=1\nbogus=1\n", 1,
                              "IPC error -22: unknown device key \"bogus\""},
                    ErrorCase{"PeerKeyBeforeAnyPeer", "endpoint=192.0.2.1:1\n", 0,
                              "IPC error -22: unknown device key \"endpoint\""},
                    ErrorCase{"DeviceKeyInPeerSection", kPeer + "listen_port=1\n", 1,
                              "IPC error -22: unknown peer key \"listen_port\""},
                    ErrorCase{"NoEqualsSign", "listen_port=1\nlisten_port 2\nlisten_port=3\n", 1,
                              "IPC error -71: failed to parse line \"listen_port 2\""},
                    ErrorCase{"NoEqualsSignQuoted", "a\"b\\c\td\x01\xff\n", 0,
                              "IPC error -71: failed to parse line \"a\\\"b\\\\c\\td\\x01\\xff\""},
                    ErrorCase{"LastLineWithoutLineFeed", "listen_port=1\nx", 1,
                              "IPC error -71: failed to parse line \"x\""}),
    [](const auto& info) { return info.param.name; });

std::array<uint8_t, 32> key_bytes(const std::string& hex) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(SetText, ProgramTextGivesFiveOperations) {
  ParsedConfig parsed = parse_set_text(program_text(kKeyA, kKeyB, "10.0.0.1", "192.0.2.1:51820"));
  ASSERT_FALSE(parsed.error) << parsed.error->text;
  ASSERT_EQ(parsed.ops.size(), 5u);
  EXPECT_EQ(std::get<op::PrivateKey>(parsed.ops[0]).key.array(), key_bytes(kKeyA));
  EXPECT_EQ(std::get<op::PeerSelect>(parsed.ops[1]).key, key_bytes(kKeyB));
  EXPECT_EQ(std::get<op::PeerAllowedIp>(parsed.ops[2]).prefix,
            (IpPrefix{IpAddress::v4({10, 0, 0, 1}), 32}));
  EXPECT_EQ(std::get<op::PeerEndpoint>(parsed.ops[3]).endpoint,
            (AddrPort{IpAddress::v4({192, 0, 2, 1}), 51820}));
  EXPECT_EQ(std::get<op::PeerPersistentKeepalive>(parsed.ops[4]).seconds, 5);
}

TEST(SetText, BracketedIpv6EndpointIsAccepted) {
  ParsedConfig parsed = parse_set_text(program_text(kKeyA, kKeyB, "10.0.0.1", "[fd00::1]:51820"));
  ASSERT_FALSE(parsed.error) << parsed.error->text;
  ASSERT_EQ(parsed.ops.size(), 5u);
  AddrPort ep = std::get<op::PeerEndpoint>(parsed.ops[3]).endpoint;
  EXPECT_EQ(ep.addr, *parse_ip("fd00::1"));
  EXPECT_EQ(ep.port, 51820);
}

TEST(SetText, Ipv6ServerIpGivesA32BitIpv6Prefix) {
  ParsedConfig parsed = parse_set_text(program_text(kKeyA, kKeyB, "fd00::1", "192.0.2.1:51820"));
  ASSERT_FALSE(parsed.error) << parsed.error->text;
  EXPECT_EQ(std::get<op::PeerAllowedIp>(parsed.ops[2]).prefix,
            (IpPrefix{*parse_ip("fd00::1"), 32}));
}

TEST(SetText, EveryKeyInOrder) {
  const std::string text = "private_key=" + std::string(64, '0') +
                           "\n"
                           "listen_port=51820\n"
                           "fwmark=4294967295\n"
                           "replace_peers=true\n"
                           "public_key=" +
                           kKeyB +
                           "\n"
                           "update_only=true\n"
                           "preshared_key=" +
                           kKeyA +
                           "\n"
                           "endpoint=[fe80::1%eth0]:1\n"
                           "persistent_keepalive_interval=0\n"
                           "replace_allowed_ips=true\n"
                           "allowed_ip=fd00::/64\n"
                           "protocol_version=1\n"
                           "public_key=" +
                           kKeyA +
                           "\n"
                           "remove=true\n";
  ParsedConfig parsed = parse_set_text(text);
  ASSERT_FALSE(parsed.error) << parsed.error->text;
  const auto& o = parsed.ops;
  ASSERT_EQ(o.size(), 14u);
  EXPECT_EQ(std::get<op::PrivateKey>(o[0]).key.array(), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(std::get<op::ListenPort>(o[1]).port, 51820);
  EXPECT_EQ(std::get<op::Fwmark>(o[2]).mark, 4294967295u);
  EXPECT_TRUE(std::holds_alternative<op::ReplacePeers>(o[3]));
  EXPECT_EQ(std::get<op::PeerSelect>(o[4]).key, key_bytes(kKeyB));
  EXPECT_TRUE(std::holds_alternative<op::PeerUpdateOnly>(o[5]));
  EXPECT_EQ(std::get<op::PeerPresharedKey>(o[6]).key.array(), key_bytes(kKeyA));
  EXPECT_EQ(std::get<op::PeerEndpoint>(o[7]).endpoint.addr, *parse_ip("fe80::1"));
  EXPECT_EQ(std::get<op::PeerPersistentKeepalive>(o[8]).seconds, 0);
  EXPECT_TRUE(std::holds_alternative<op::PeerReplaceAllowedIps>(o[9]));
  EXPECT_EQ(std::get<op::PeerAllowedIp>(o[10]).prefix, (IpPrefix{*parse_ip("fd00::"), 64}));
  EXPECT_EQ(std::get<op::PeerProtocolVersion>(o[11]).version, 1u);
  EXPECT_EQ(std::get<op::PeerSelect>(o[12]).key, key_bytes(kKeyA));
  EXPECT_TRUE(std::holds_alternative<op::PeerRemove>(o[13]));
}

TEST(SetText, UpperCaseHexIsTheSameKey) {
  std::string upper = kKeyA;
  for (char& c : upper) c = char(std::toupper(c));
  ParsedConfig parsed = parse_set_text("private_key=" + upper + "\n");
  ASSERT_FALSE(parsed.error) << parsed.error->text;
  EXPECT_EQ(std::get<op::PrivateKey>(parsed.ops[0]).key.array(), key_bytes(kKeyA));
}

TEST(SetText, EmptyLineEndsTheText) {
  ParsedConfig parsed = parse_set_text("listen_port=1\n\nthis line is never read\n");
  EXPECT_FALSE(parsed.error);
  EXPECT_EQ(parsed.ops.size(), 1u);
}

TEST(SetText, ValueMayHoldEqualsSigns) {
  // Only the first "=" separates key and value, so the value here is "1=2".
  ParsedConfig parsed = parse_set_text("listen_port=1=2\n");
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->text,
            "IPC error -22: failed to set listen_port: \"1=2\" is not a decimal number");
}

TEST(SetText, ErrorsNeverRepeatKeyMaterial) {
  const std::string almost = kKeyA.substr(0, 62) + "zz";
  for (const std::string& text : {"private_key=" + almost + "\n", "public_key=" + almost + "\n",
                                  kPeer + "preshared_key=" + almost + "\n"}) {
    ParsedConfig parsed = parse_set_text(text);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->text.find(kKeyA.substr(0, 8)), std::string::npos) << parsed.error->text;
  }
}

TEST(GetText, DocumentedFormInOrder) {
  DeviceSnapshot dev;
  dev.private_key = PrivateKey(key_bytes(kKeyA));
  dev.listen_port = 51820;
  PeerSnapshot peer;
  peer.public_key = key_bytes(kKeyB);
  peer.endpoint = AddrPort{*parse_ip("fd00::1"), 443};
  peer.last_handshake = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                              std::chrono::microseconds(250));
  peer.tx_bytes = 148;
  peer.rx_bytes = 92;
  peer.persistent_keepalive = 5;
  peer.allowed_ips = {IpPrefix{IpAddress::v4({10, 0, 0, 1}), 32},
                      IpPrefix{*parse_ip("fd00::"), 64}};
  dev.peers.push_back(peer);

  const std::string tail =
      "protocol_version=1\n"
      "endpoint=[fd00::1]:443\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=250000\n"
      "tx_bytes=148\n"
      "rx_bytes=92\n"
      "persistent_keepalive_interval=5\n"
      "allowed_ip=10.0.0.1/32\n"
      "allowed_ip=fd00::/64\n";
  EXPECT_EQ(format_get_text(dev, Secrets::shown),
            "private_key=" + kKeyA + "\nlisten_port=51820\npublic_key=" + kKeyB +
                "\npreshared_key=" + std::string(64, '0') + "\n" + tail);
  EXPECT_EQ(format_get_text(dev, Secrets::hidden),
            "private_key=(hidden)\nlisten_port=51820\npublic_key=" + kKeyB +
                "\npreshared_key=(hidden)\n" + tail);
}

TEST(GetText, SetTextReadsBackTheKeys) {
  DeviceSnapshot dev;
  dev.private_key = PrivateKey(key_bytes(kKeyA));
  dev.fwmark = 7;
  PeerSnapshot peer;
  peer.public_key = key_bytes(kKeyB);
  dev.peers.push_back(peer);
  // A "get" text without the statistics lines is a valid "set" text.
  std::string text;
  for (std::string_view line : {"private_key", "fwmark", "public_key", "preshared_key",
                                "protocol_version", "persistent_keepalive_interval"}) {
    std::string got = format_get_text(dev, Secrets::shown);
    size_t at = got.find(std::string(line) + "=");
    text += got.substr(at, got.find('\n', at) + 1 - at);
  }
  ParsedConfig parsed = parse_set_text(text);
  ASSERT_FALSE(parsed.error) << parsed.error->text;
  ASSERT_EQ(parsed.ops.size(), 6u);
  EXPECT_EQ(std::get<op::PrivateKey>(parsed.ops[0]).key.array(), key_bytes(kKeyA));
  EXPECT_EQ(std::get<op::Fwmark>(parsed.ops[1]).mark, 7u);
  EXPECT_EQ(std::get<op::PeerSelect>(parsed.ops[2]).key, key_bytes(kKeyB));
}

}  // namespace
}  // namespace burrow::wg
