// e2e_load: the small-message load of bench/e2e_bench.sh. An echo target, and clients that
// measure connection rates, UDP round trips and the echo round trip, in threads that keep
// many exchanges in flight, so that the tool is never what limits the figure.
//
//   e2e_load target PORT [-threads N]      TCP and UDP echo on every address, PORT both
//   e2e_load connect-rate HOST PORT SECONDS WORKERS [-concurrency N]
//   e2e_load udp-rate HOST PORT SECONDS WORKERS [-concurrency N]
//   e2e_load echo-rtt HOST PORT COUNT
//   e2e_load send-to HOST PORT BYTES SEED | send-on PORT BYTES SEED
//   e2e_load receive-from HOST PORT | receive-on PORT
//
// connect-rate: connect, one byte each way, close, as often as it can; prints
// "per_second N failures F". udp-rate: one datagram out, its echo back; the same line.
// echo-rtt: prints "median_us M p99_us P". Every wait is bounded (an exchange not done in
// two seconds has failed) and every client ends by itself. send-* and receive-* move a
// seeded pseudo-random stream over one connection, made (-to) or awaited (-on), and print
// "bytes N sha256 HEX mbit_s M" (bench/e2e_load/stream.hpp).

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_load/echo_rtt.hpp"
#include "bench/e2e_load/echo_target.hpp"
#include "bench/e2e_load/net.hpp"
#include "bench/e2e_load/rates.hpp"
#include "bench/e2e_load/stream.hpp"

namespace {

using namespace burrow::e2e_load;

struct Arguments {
  std::vector<std::string> words;
  std::map<std::string, std::string> flags;  // -name value
};

Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-') {
      if (i + 1 >= argc) die("flag " + arg + " needs a value");
      args.flags[arg.substr(1)] = argv[++i];
    } else {
      args.words.push_back(arg);
    }
  }
  return args;
}

size_t count(const std::string& text, const char* what) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n == 0) die(std::string("bad ") + what + " " + text);
  return size_t(n);
}

uint64_t number(const std::string& text, const char* what) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') die(std::string("bad ") + what + " " + text);
  return n;
}

size_t flag(const Arguments& args, const std::string& name, size_t fallback) {
  const auto it = args.flags.find(name);
  return it == args.flags.end() ? fallback : count(it->second, name.c_str());
}

void need(const Arguments& args, size_t words) {
  if (args.words.size() != words) die("usage: see the head of bench/e2e_load/main.cpp");
}

int rate(const Arguments& args, Tally (*worker)(const RateOptions&, Clock::time_point)) {
  need(args, 5);
  const double seconds = std::strtod(args.words[3].c_str(), nullptr);
  if (!(seconds > 0)) die("bad SECONDS " + args.words[3]);
  RateOptions options{
      ipv4_address(args.words[1], args.words[2]),
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
      count(args.words[4], "WORKERS"), flag(args, "concurrency", 16)};
  run_rate(options, worker);
  return 0;
}

// send-to HOST PORT BYTES SEED, send-on PORT BYTES SEED, receive-from HOST PORT,
// receive-on PORT.
int stream(const Arguments& args, bool send, bool listen) {
  need(args, (listen ? 2 : 3) + (send ? 2 : 0));
  const StreamPeer peer{
      listen, ipv4_address(listen ? "0.0.0.0" : args.words[1], args.words[listen ? 1 : 2])};
  if (!send) return run_stream_receive(peer);
  const size_t at = listen ? 2 : 3;
  return run_stream_send(peer, number(args.words[at], "BYTES"), number(args.words[at + 1], "SEED"));
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  if (args.words.empty()) need(args, 1);
  const std::string& mode = args.words[0];
  if (mode == "target") {
    need(args, 2);
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    run_echo_target(port_number(args.words[1]),
                    flag(args, "threads", std::clamp<size_t>(cores / 2, 1, 4)));
  }
  if (mode == "connect-rate") return rate(args, connect_worker);
  if (mode == "udp-rate") return rate(args, udp_worker);
  if (mode == "echo-rtt") {
    need(args, 4);
    return run_echo_rtt(ipv4_address(args.words[1], args.words[2]), count(args.words[3], "COUNT"));
  }
  if (mode == "send-to") return stream(args, true, false);
  if (mode == "send-on") return stream(args, true, true);
  if (mode == "receive-from") return stream(args, false, false);
  if (mode == "receive-on") return stream(args, false, true);
  die("unknown mode " + mode);
}
