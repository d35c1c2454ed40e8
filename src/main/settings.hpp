#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace burrow {

// The nine settings, each the text given on the command line or its default, unchanged.
struct Settings {
  std::string tunnel_ip = "192.168.4.28";
  std::string private_key;
  std::string public_key;
  std::string endpoint;
  std::string tcp_targets;
  std::string udp_targets;
  std::string listen_ip = "192.168.4.28";
  std::string server_ip = "192.168.4.1";
  std::string dns = "8.8.8.8";
};

// What reading the command line came to.
struct HelpRequested {};
struct FlagError {
  std::string message;  // one line, without the line feed
};
using ParsedFlags = std::variant<Settings, HelpRequested, FlagError>;

// Where one flag's value stands on the command line: argv[arg], from byte `offset` on.
struct ValuePlace {
  std::string_view flag;
  int arg = 0;
  size_t offset = 0;
};

// Reads the flags after argv[0]. Only the syntax is checked, never a value. `places`, if
// given, receives where each value stood.
ParsedFlags parse_flags(int argc, const char* const* argv,
                        std::vector<ValuePlace>* places = nullptr);

// Overwrites every private-key value in argv with "x", so the key cannot be read from
// the process's command line by other users of the host; the rest stays as it was.
void hide_private_key(int argc, char** argv);

// The usage text: "Usage of <program>:" and one entry per flag, sorted by name.
std::string usage_text(std::string_view program);

// Parses the command line the way the program does on start: writes the usage text (and
// the error before it) to standard error and exits with status 0 for help, 2 on error.
Settings settings_from_command_line(int argc, const char* const* argv);

}  // namespace burrow
