#include "src/main/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "lib/base/log.hpp"
#include "lib/base/secret.hpp"

namespace burrow {
namespace {

struct FlagDef {
  std::string_view name;
  std::string Settings::*field;
  std::string_view usage;
};

// In the order of definition; the usage text sorts them by name. Constant, so that it is
// there before any initialiser runs: the key is hidden earlier than that (main.cpp).
constexpr std::array<FlagDef, 9> kFlags = {{
    {"tunnel-ip", &Settings::tunnel_ip, "Tunnel IP address"},
    {"private-key", &Settings::private_key, "WireGuard private key"},
    {"public-key", &Settings::public_key, "WireGuard public key"},
    {"endpoint", &Settings::endpoint, "WireGuard endpoint (host:port)"},
    {"tcp-targets", &Settings::tcp_targets, "Comma-separated list of TCP targets (host:port)"},
    {"udp-targets", &Settings::udp_targets, "Comma-separated list of UDP targets (host:port)"},
    {"listen-ip", &Settings::listen_ip, "IP to listen for incoming connections"},
    {"server-ip", &Settings::server_ip,
     "IP to filter and ping on the server side. Inside tunnel..."},
    {"dns", &Settings::dns, "DNS server to use"},
}};

const FlagDef* find_flag(std::string_view name) {
  auto it =
      std::find_if(kFlags.begin(), kFlags.end(), [&](const FlagDef& f) { return f.name == name; });
  return it == kFlags.end() ? nullptr : &*it;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

ParsedFlags parse_flags(int argc, const char* const* argv, std::vector<ValuePlace>* places) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return FlagError{"bad flag syntax: " + std::string(arg)};
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* flag = find_flag(name);
    if (!flag) {
      if (name == "h" || name == "help") return HelpRequested{};
      return FlagError{"flag provided but not defined: -" + std::string(name)};
    }
    if (!value) {
      if (i + 1 == argc) return FlagError{"flag needs an argument: -" + std::string(name)};
      value = argv[++i];
    }
    if (places) places->push_back({flag->name, i, size_t(value->data() - argv[i])});
    settings.*flag->field = std::string(*value);
  }
  return settings;
}

std::string usage_text(std::string_view program) {
  std::array<const FlagDef*, kFlags.size()> sorted;
  std::transform(kFlags.begin(), kFlags.end(), sorted.begin(), [](const FlagDef& f) { return &f; });
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  const Settings defaults;
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef* f : sorted) {
    text += "  -" + std::string(f->name) + " string\n    \t" + std::string(f->usage);
    const std::string& def = defaults.*f->field;
    if (!def.empty()) text += " (default " + quoted(def) + ")";
    text += "\n";
  }
  return text;
}

void hide_private_key(int argc, char** argv) {
  std::vector<ValuePlace> places;
  ParsedFlags parsed = parse_flags(argc, argv, &places);
  // Only the places are wanted: the copy of the key goes before its memory is freed.
  if (auto* settings = std::get_if<Settings>(&parsed)) {
    secure_wipe(settings->private_key.data(), settings->private_key.size());
  }
  for (const ValuePlace& p : places) {
    if (p.flag != "private-key") continue;
    for (char* c = argv[p.arg] + p.offset; *c; ++c) *c = 'x';
  }
}

Settings settings_from_command_line(int argc, const char* const* argv) {
  ParsedFlags parsed = parse_flags(argc, argv);
  if (auto* settings = std::get_if<Settings>(&parsed)) return *settings;
  std::string text;
  if (auto* error = std::get_if<FlagError>(&parsed)) text = error->message + "\n";
  text += usage_text(argc > 0 ? argv[0] : "");
  write_all(STDERR_FILENO, text);
  std::exit(std::holds_alternative<HelpRequested>(parsed) ? 0 : 2);
}

}  // namespace burrow
