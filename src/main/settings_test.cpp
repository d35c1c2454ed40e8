#include "src/main/settings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow {
namespace {

ParsedFlags parse(std::vector<const char*> args) {
  args.insert(args.begin(), "burrow");
  return parse_flags(int(args.size()), args.data());
}

Settings settings_of(std::vector<const char*> args) {
  auto parsed = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<Settings>(parsed));
  return std::holds_alternative<Settings>(parsed) ? std::get<Settings>(parsed) : Settings{};
}

TEST(Flags, DefaultsWithoutArguments) {
  Settings s = settings_of({});
  EXPECT_EQ(s.tunnel_ip, "192.168.4.28");
  EXPECT_EQ(s.listen_ip, "192.168.4.28");
  EXPECT_EQ(s.server_ip, "192.168.4.1");
  EXPECT_EQ(s.dns, "8.8.8.8");
  EXPECT_EQ(s.private_key + s.public_key + s.endpoint + s.tcp_targets + s.udp_targets, "");
}

TEST(Flags, FourEquivalentFormsAndLastWins) {
  for (auto args : std::vector<std::vector<const char*>>{{"-dns", "1.1.1.1"},
                                                         {"--dns", "1.1.1.1"},
                                                         {"-dns=1.1.1.1"},
                                                         {"--dns=1.1.1.1"},
                                                         {"-dns", "9.9.9.9", "--dns=1.1.1.1"}}) {
    EXPECT_EQ(settings_of(args).dns, "1.1.1.1");
  }
}

TEST(Flags, ValuesAreTakenVerbatim) {
  Settings s = settings_of(
      {"-tunnel-ip", " 10.0.0.1", "-endpoint", "-x", "--tcp-targets=", "-udp-targets=a=b,,c "});
  EXPECT_EQ(s.tunnel_ip, " 10.0.0.1");
  EXPECT_EQ(s.endpoint, "-x");
  EXPECT_EQ(s.tcp_targets, "");
  EXPECT_EQ(s.udp_targets, "a=b,,c ");
}

TEST(Flags, ParsingStopsAtTheFirstNonFlag) {
  EXPECT_EQ(settings_of({"word", "-tunnel-ip", "10.0.0.1"}).tunnel_ip, "192.168.4.28");
  EXPECT_EQ(settings_of({"-", "-dns", "1.1.1.1"}).dns, "8.8.8.8");
  EXPECT_EQ(settings_of({"--", "-dns", "1.1.1.1"}).dns, "8.8.8.8");
  EXPECT_EQ(settings_of({"-dns", "1.1.1.1", "--", "-nope"}).dns, "1.1.1.1");
  EXPECT_EQ(settings_of({"-dns", "1.1.1.1", "x", "-nope"}).dns, "1.1.1.1");
}

TEST(Flags, HelpAndErrors) {
  for (auto arg : {"-h", "--h", "-help", "--help", "-help=no", "--h=1"}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({arg}))) << arg;
  }
  struct Case {
    std::vector<const char*> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-dns=1.1.1.1", "-H"}, "flag provided but not defined: -H"},
      {{"---dns"}, "bad flag syntax: ---dns"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-dns"}, "flag needs an argument: -dns"},
      {{"-dns", "1.1.1.1", "--endpoint"}, "flag needs an argument: -endpoint"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<FlagError>(parsed)) << c.message;
    EXPECT_EQ(std::get<FlagError>(parsed).message, c.message);
  }
}

TEST(Flags, HidePrivateKeyOverwritesOnlyKeyValues) {
  std::string args[] = {"burrow", "-private-key", "SECRET1=",       "--private-key=SECRET2",
                        "-dns",   "1.1.1.1",      "-public-key=PUB"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  hide_private_key(int(argv.size()), argv.data());
  EXPECT_EQ(args[1], "-private-key");
  EXPECT_EQ(args[2], "xxxxxxxx");
  EXPECT_EQ(args[3], "--private-key=xxxxxxx");
  EXPECT_EQ(args[5], "1.1.1.1");
  EXPECT_EQ(args[6], "-public-key=PUB");
}

TEST(Flags, UsageTextByteForByte) {
  EXPECT_EQ(usage_text("./burrow"),
            "Usage of ./burrow:\n"
            "  -dns string\n"
            "    \tDNS server to use (default \"8.8.8.8\")\n"
            "  -endpoint string\n"
            "    \tWireGuard endpoint (host:port)\n"
            "  -listen-ip string\n"
            "    \tIP to listen for incoming connections (default \"192.168.4.28\")\n"
            "  -private-key string\n"
            "    \tWireGuard private key\n"
            "  -public-key string\n"
            "    \tWireGuard public key\n"
            "  -server-ip string\n"
            "    \tIP to filter and ping on the server side. Inside tunnel... (default "
            "\"192.168.4.1\")\n"
            "  -tcp-targets string\n"
            "    \tComma-separated list of TCP targets (host:port)\n"
            "  -tunnel-ip string\n"
            "    \tTunnel IP address (default \"192.168.4.28\")\n"
            "  -udp-targets string\n"
            "    \tComma-separated list of UDP targets (host:port)\n");
}

}  // namespace
}  // namespace burrow
