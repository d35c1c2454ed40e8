#include "src/main/entry.hpp"

#include "lib/base/ip_address.hpp"
#include "lib/base/log.hpp"
#include "src/main/settings.hpp"

namespace burrow {
namespace {

// Start-up address texts end the process with a crash report naming the bad text.
IpAddress address_or_crash(std::string_view text) {
  auto addr = parse_ip(text, Zone::allowed);
  if (!addr) crash(addr.error().text);
  return *addr;
}

}  // namespace

int run(int argc, char** argv) {
  const Settings settings = settings_from_command_line(argc, argv);
  const IpAddress tunnel_address = address_or_crash(settings.tunnel_ip);
  const IpAddress dns_address = address_or_crash(settings.dns);
  (void)tunnel_address;
  (void)dns_address;
  log_fatal("the tunnel is not built yet");
}

}  // namespace burrow
