#include <cstdint>
#include <memory>
#include <vector>

#include "lib/netstack/stack.hpp"

// Any bytes from the tunnel: the stack checks them, maybe answers, and never reads past
// what it was given. Two stacks (one per family) live across inputs, so fragments of
// several inputs meet in reassembly and time moves on to expire them.
namespace {

struct Target {
  burrow::SeededRandom random{1};
  std::unique_ptr<burrow::net::Stack> stack;
  std::unique_ptr<burrow::net::UdpSocket> udp;
  std::unique_ptr<burrow::net::EchoSocket> echo;

  explicit Target(const char* local) {
    stack = *burrow::net::Stack::create(*burrow::parse_ip(local), *burrow::parse_ip("10.0.0.53"),
                                        burrow::net::kTunnelMtu, random);
    udp = *stack->udp().bind({*burrow::parse_ip(local), 5000});
    if (auto e = stack->echo().open("10.0.0.2")) echo = std::move(*e);
  }

  void run(const uint8_t* data, size_t size, burrow::Instant now) {
    stack->put_inbound({data, size}, now);
    stack->on_timer(now);
    while (stack->take_outbound()) {
    }
    std::vector<uint8_t> buf(65535);
    while (udp->receive(buf)) {
    }
    if (echo) (void)echo->read(buf, now);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target v4("10.0.0.1");
  static Target v6("fd00::1");
  static burrow::Instant now{};
  now += std::chrono::seconds(1);
  (size > 0 && data[0] >> 4 == 6 ? v6 : v4).run(data, size, now);
  return 0;
}
