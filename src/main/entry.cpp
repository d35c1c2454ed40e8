#include "src/main/entry.hpp"

#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/ip_address.hpp"
#include "lib/base/log.hpp"
#include "lib/base/packet_device.hpp"
#include "lib/base/secret.hpp"
#include "lib/wireguard/device_log.hpp"
#include "src/main/fix_key.hpp"
#include "src/main/service_notify.hpp"
#include "src/main/settings.hpp"
#include "src/probe/ping.hpp"
#include "src/proxy/proxy_manager.hpp"
#include "src/tunnel/tunnel.hpp"

namespace burrow {
namespace {

// Start-up address texts end the process with a crash report naming the bad text.
IpAddress address_or_crash(std::string_view text) {
  auto addr = parse_ip(text, Zone::allowed);
  if (!addr) crash(addr.error().text);
  return *addr;
}

std::vector<std::string> split_targets(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(text.substr(start, comma - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The first SIGINT or SIGTERM, taken by a handler that only posts a semaphore: further
// signals post again, which nobody waits for, and never end the process.
sem_t signalled;

void on_signal(int) {
  sem_post(&signalled);
}

void take_signals() {
  sem_init(&signalled, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void wait_for_signal() {
  while (sem_wait(&signalled) != 0 && errno == EINTR) {
  }
}

// Under a service manager that waits for word (Type=notify), the service is ready once
// the tunnel is proved and every listener is open, and its status says where they listen.
void tell_service_manager_ready(ProxyManager& manager) {
  if (!service_manager_listens()) return;
  notify_service_manager("READY=1\nSTATUS=" + listening_status(manager.WaitForListeners()));
}

// How long the tunnel stays up after its connections were reset. A peer takes our reset
// only when it carries exactly the next sequence number it expects (RFC 5961); one that
// has not yet received all we sent answers with a challenge ACK instead, which the stack,
// now without the connection, answers with a reset at the number the ACK names. That
// takes one round trip through the tunnel; the relays close their host sockets meanwhile.
constexpr std::chrono::milliseconds kResetLinger{200};

std::string configuration_text(const std::string& private_hex, const std::string& public_hex,
                               const Settings& s) {
  return "private_key=" + private_hex + "\npublic_key=" + public_hex +
         "\nallowed_ip=" + s.server_ip + "/32\nendpoint=" + s.endpoint +
         "\npersistent_keepalive_interval=5\n";
}

// Every relayed connection and every waiting UDP worker holds a host descriptor. The
// soft limit's usual 1024 is there for programs that use select(); this one does not, so
// it takes what the hard limit allows, which stays the cap.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

int run(std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  Settings settings = settings_from_command_line(int(argv.size()), argv.data());
  for (std::string& a : arguments) wipe(a);
  raise_descriptor_limit();
  const IpAddress tunnel_address = address_or_crash(settings.tunnel_ip);
  const IpAddress dns_address = address_or_crash(settings.dns);

  auto tunnel = tunnel::Tunnel::create(tunnel_address, dns_address, kTunnelMtu);
  if (!tunnel) log_fatal(tunnel.error().text);
  static wg::StdoutDeviceLog device_log(2, "");
  (*tunnel)->create_device(device_log);

  std::string private_hex = fixKey(settings.private_key);
  wipe(settings.private_key);
  const std::string public_hex = fixKey(settings.public_key);
  std::string config = configuration_text(private_hex, public_hex, settings);
  wipe(private_hex);
  auto configured = (*tunnel)->configure(config);
  wipe(config);
  if (!configured) log_fatal(configured.error().text);
  if (auto up = (*tunnel)->up(); !up) log_fatal(up.error().text);

  tunnel::TunnelNet& tnet = (*tunnel)->net();
  ping(tnet, settings.server_ip);

  ProxyManager manager = NewProxyManager(tnet);
  if (!settings.tcp_targets.empty()) {
    manager.AddTarget("tcp", settings.listen_ip, split_targets(settings.tcp_targets));
  }
  if (!settings.udp_targets.empty()) {
    manager.AddTarget("udp", settings.listen_ip, split_targets(settings.udp_targets));
  }
  if (auto started = manager.Start(); !started) log_fatal(started.error().text);

  take_signals();
  tell_service_manager_ready(manager);
  wait_for_signal();
  notify_service_manager("STOPPING=1");
  // Every relayed connection ends with a reset on both sides, so that no peer waits on
  // a transfer that will never finish, nor takes a cut one for complete.
  if ((*tunnel)->reset_connections() > 0) std::this_thread::sleep_for(kResetLinger);
  (*tunnel)->close();
  // The serving tasks are neither told to stop nor waited for: they end with the
  // process, so it ends here without tearing down what they still use.
  std::_Exit(0);
}

}  // namespace burrow
