// loadpeer: a WireGuard peer on a TUN interface, fast enough that the program it drives is
// always the slower side. It serves one peer; the interface's address, MTU and state are
// set with ip(8) once it runs. Stops on SIGINT or SIGTERM and prints its counters.
//
//   loadpeer -tun NAME -private-key-file FILE -peer-public-key KEY -listen-port PORT
//            [-endpoint IPV4:PORT] [-queues N] [-mtu 1420] [-no-coalesce]
//
// With -endpoint it starts the sessions itself (as a client would); without, it waits
// for the peer to start them.

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadpeer/peer_session.hpp"
#include "bench/loadpeer/tun_queues.hpp"
#include "bench/loadpeer/udp_io.hpp"
#include "bench/loadpeer/worker.hpp"
#include "lib/base/base64.hpp"

namespace {

using namespace burrow;
using namespace burrow::loadpeer;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "loadpeer: %s\n", text.c_str());
  std::exit(2);
}

std::array<uint8_t, 32> key_of(const std::string& text, const char* what) {
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != 32) die(std::string("bad ") + what);
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), bytes->data(), 32);
  secure_wipe(bytes->data(), bytes->size());
  return key;
}

std::string read_key_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) die("cannot read " + path);
  return text;
}

sockaddr_in ipv4_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &sin.sin_addr) != 1) {
    die("bad endpoint " + text);
  }
  sin.sin_port = htons(uint16_t(std::stoul(text.substr(colon + 1))));
  return sin;
}

// -name value pairs, and the few flags that stand alone.
std::map<std::string, std::string> parse_flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const std::string name(arg.substr(std::min(arg.find_first_not_of('-'), arg.size())));
    if (name == "no-coalesce") {
      flags[name] = std::string(1, '1');
    } else if (i + 1 < argc) {
      flags[name] = argv[++i];
    } else {
      die("flag " + name + " needs a value");
    }
  }
  for (const char* required : {"tun", "private-key-file", "peer-public-key", "listen-port"}) {
    if (!flags.contains(required)) die(std::string("missing -") + required);
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parse_flags(argc, argv);
  const size_t queues = flags.contains("queues") ? std::stoul(flags["queues"]) : 4;
  const size_t mtu = flags.contains("mtu") ? std::stoul(flags["mtu"]) : 1420;
  std::optional<sockaddr_in> endpoint;
  if (flags.contains("endpoint")) endpoint = ipv4_endpoint(flags["endpoint"]);

  // Signals are taken by sigwait below, never by a handler, so every thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto tun = TunQueues::open(flags["tun"], queues);
  if (!tun) die(tun.error().text);
  auto udp = open_udp_socket(uint16_t(std::stoul(flags["listen-port"])));
  if (!udp) die(udp.error().text);

  Secret<32> private_key(key_of(read_key_file(flags["private-key-file"]), "private key"));
  PeerSession peer(private_key, key_of(flags["peer-public-key"], "peer public key"), queues,
                   endpoint);
  std::vector<int> tun_fds;
  for (size_t i = 0; i < queues; ++i) tun_fds.push_back(tun->fd(i));
  Shared shared(*udp, tun_fds, peer, mtu, !flags.contains("no-coalesce"));

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < queues; ++i) {
    workers.push_back(std::make_unique<Worker>(shared, i));
    threads.emplace_back([w = workers.back().get()] { w->run(); });
  }
  std::fprintf(stderr, "loadpeer: %zu queues on %s\n", queues, flags["tun"].c_str());

  // This thread starts sessions when it is the initiator, and waits for the signal.
  const timespec tick{0, 100'000'000};
  UdpSender sender;
  while (sigtimedwait(&signals, nullptr, &tick) < 0) {
    const auto initiation = peer.initiation_due(Clock::now());
    if (!initiation.empty()) {
      const size_t size = initiation.size();
      sender.send(*udp, *endpoint, initiation.data(), std::span(&size, 1));
    }
  }
  shared.stop = true;
  for (auto& t : threads) t.join();
  WorkerStats total;
  for (const auto& w : workers) {
    const WorkerStats& s = w->stats();
    total.tun_reads += s.tun_reads;
    total.datagrams_sent += s.datagrams_sent;
    total.datagrams_received += s.datagrams_received;
    total.tun_writes += s.tun_writes;
    total.dropped += s.dropped;
  }
  std::fprintf(stderr,
               "loadpeer: tun reads %llu, datagrams sent %llu, received %llu, tun writes %llu, "
               "dropped %llu\n",
               (unsigned long long)total.tun_reads, (unsigned long long)total.datagrams_sent,
               (unsigned long long)total.datagrams_received, (unsigned long long)total.tun_writes,
               (unsigned long long)total.dropped);
  return 0;
}
