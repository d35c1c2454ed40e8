#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/main/settings.hpp"

// The command line as the program reads it: the input, cut at its NUL bytes, is the list
// of arguments after the program's name. What must hold: a refusal is one of the three
// messages the program knows; hiding the private key leaves every argument its length
// (the kernel shows the command line from those bytes) and changes nothing but the key,
// so that the hidden line reads back to the same settings with the key all "x".
namespace {

bool known_refusal(const std::string& message) {
  for (std::string_view start :
       {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -"}) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"burrow"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    const size_t end = std::min(rest.find('\0'), rest.size());
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  const int argc = int(argv.size());

  const burrow::ParsedFlags parsed = burrow::parse_flags(argc, argv.data());
  if (auto* e = std::get_if<burrow::FlagError>(&parsed); e && !known_refusal(e->message)) {
    __builtin_trap();
  }

  const std::vector<std::string> before = args;
  burrow::hide_private_key(argc, argv.data());
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::strlen(argv[i]) != before[i].size()) __builtin_trap();
  }
  const auto* settings = std::get_if<burrow::Settings>(&parsed);
  if (!settings) return 0;
  const burrow::ParsedFlags again = burrow::parse_flags(argc, argv.data());
  const auto* hidden = std::get_if<burrow::Settings>(&again);
  if (!hidden) __builtin_trap();
  burrow::Settings expected = *settings;
  expected.private_key = std::string(settings->private_key.size(), 'x');
  const auto fields = [](const burrow::Settings& s) {
    return std::vector<std::string>{s.tunnel_ip, s.private_key, s.public_key,
                                    s.endpoint,  s.tcp_targets, s.udp_targets,
                                    s.listen_ip, s.server_ip,   s.dns};
  };
  if (fields(*hidden) != fields(expected)) __builtin_trap();
  return 0;
}
