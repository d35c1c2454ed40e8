#include "lib/base/ip_address.hpp"

#include <gtest/gtest.h>

namespace burrow {
namespace {

TEST(ParseIp, AcceptsTheUsualFormsOnly) {
  struct Case {
    std::string_view text;
    Zone zone;
    std::string_view canonical;  // empty: refused
  };
  const Case cases[] = {
      {"192.168.4.28", Zone::refused, "192.168.4.28"},
      {"0.0.0.0", Zone::refused, "0.0.0.0"},
      {"255.255.255.255", Zone::refused, "255.255.255.255"},
      {"192.168.04.28", Zone::refused, ""},  // leading zero
      {"192.168.4", Zone::refused, ""},
      {"192.168.4.256", Zone::refused, ""},
      {"0x7f.0.0.1", Zone::refused, ""},
      {" 192.168.4.28", Zone::refused, ""},
      {"192.168.4.28 ", Zone::refused, ""},
      {"", Zone::refused, ""},
      {"localhost", Zone::refused, ""},
      {"fd00::1", Zone::refused, "fd00::1"},
      {"FD00:0:0::01", Zone::refused, "fd00::1"},
      {"::", Zone::refused, "::"},
      {"::ffff:1.2.3.4", Zone::refused, "::ffff:1.2.3.4"},
      {"::ffff:1.2.03.4", Zone::refused, ""},
      {"1:2:3:4:5:6:7:8:9", Zone::refused, ""},
      {"fe80::1%eth0", Zone::refused, ""},
      {"fe80::1%eth0", Zone::allowed, "fe80::1"},
      {"fe80::1%", Zone::allowed, ""},
      {"1.2.3.4%eth0", Zone::allowed, ""},
      {"[fd00::1]", Zone::refused, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_ip(c.text, c.zone);
    if (c.canonical.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().text.find(std::string(c.text)), std::string::npos);
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->to_string(), c.canonical);
    }
  }
}

TEST(ParseIp, KeepsIpv4MappedAndFamiliesApart) {
  auto v4 = parse_ip("1.2.3.4");
  auto mapped = parse_ip("::ffff:1.2.3.4");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_TRUE(v4->is4());
  EXPECT_TRUE(mapped->is6() && mapped->is4in6());
  EXPECT_NE(*v4, *mapped);
  EXPECT_EQ(v4->bytes(), mapped->bytes());
  EXPECT_EQ(v4->v4_host_order(), 0x01020304u);
}

TEST(ParsePrefix, LengthsAndErrors) {
  EXPECT_EQ(parse_prefix("192.168.4.1/32")->to_string(), "192.168.4.1/32");
  EXPECT_EQ(parse_prefix("fd00::/8")->bits, 8);
  EXPECT_EQ(parse_prefix("fd00::1/32")->bits, 32);
  for (std::string_view bad : {"192.168.4.1", "192.168.4.1/33", "192.168.4.1/24/32", "1.2.3.4/",
                               "1.2.3.4/-1", "1.2.3.4/08", "fd00::/129", "/32", "host/32"}) {
    auto got = parse_prefix(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().text.find(std::string(bad)), std::string::npos) << got.error().text;
  }
}

TEST(Prefix, ContainsAndMasked) {
  auto p = *parse_prefix("10.1.2.3/16");
  EXPECT_TRUE(p.contains(*parse_ip("10.1.200.9")));
  EXPECT_FALSE(p.contains(*parse_ip("10.2.0.1")));
  EXPECT_FALSE(p.contains(*parse_ip("::ffff:10.1.0.1")));
  EXPECT_EQ(p.masked().to_string(), "10.1.0.0/16");
  auto q = *parse_prefix("fd00:1234:5678::1/20");
  EXPECT_EQ(q.masked().to_string(), "fd00:1000::/20");
  EXPECT_TRUE(q.contains(*parse_ip("fd00:1fff::")));
  EXPECT_TRUE(parse_prefix("0.0.0.0/0")->contains(*parse_ip("8.8.8.8")));
}

TEST(ParseAddrPort, EndpointsAndReasons) {
  struct Case {
    std::string_view text;
    std::string_view result;  // formatted endpoint, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"[fd00::1]:443", "[fd00::1]:443", true},
      {"[fe80::1%eth0]:1", "[fe80::1]:1", true},
      {"1.2.3.4:0080", "1.2.3.4:80", true},
      {"", "not an ip:port", false},
      {"1.2.3.4", "not an ip:port", false},
      {":51820", "no IP", false},
      {"1.2.3.4:", "no port", false},
      {"[fd00::1:80", "missing ]", false},
      {"example.com:51820", "invalid IP address \"example.com\"", false},
      {"1.2.3.4:65536", "invalid port \"65536\" in \"1.2.3.4:65536\"", false},
      {"1.2.3.4:http", "invalid port \"http\" in \"1.2.3.4:http\"", false},
      {"[1.2.3.4]:80", "invalid ip:port \"[1.2.3.4]:80\": brackets around an IPv4 address", false},
      {"fd00::1:80", "invalid ip:port \"fd00::1:80\": an IPv6 address needs brackets", false},
  };
  for (const auto& c : cases) {
    auto got = parse_addr_port(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    EXPECT_EQ(got ? format_addr_port(*got) : got.error().text, c.result);
  }
}

TEST(FormatAddrPort, UnspecifiedOrAbsentShowsOnlyThePort) {
  EXPECT_EQ(format_addr_port(std::nullopt, 16000), ":16000");
  EXPECT_EQ(format_addr_port(IpAddress::v4_any(), 80), ":80");
  EXPECT_EQ(format_addr_port(IpAddress::v6_any(), 80), ":80");
  EXPECT_EQ(format_addr_port(*parse_ip("fd00::1"), 443), "[fd00::1]:443");
  EXPECT_EQ(format_addr_port(*parse_ip("192.168.4.28"), 65535), "192.168.4.28:65535");
}

}  // namespace
}  // namespace burrow
