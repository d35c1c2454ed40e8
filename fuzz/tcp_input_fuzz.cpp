#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/netstack/ip/transport.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "lib/netstack/wire/checksum.hpp"

// Any bytes as a TCP segment from the tunnel. The checksum is fixed up first, so that the
// mutations reach the state machine rather than die at the checksum; the layer keeps its
// connections across inputs, and the application side accepts, reads, writes and closes.
namespace {

using namespace burrow;
using namespace burrow::net;

class NullIp final : public IpSender {
 public:
  void send(const IpAddress&, const IpAddress&, uint8_t, Packet) override {}
  size_t mtu() const override { return 1420; }
};

struct Target {
  SeededRandom random{1};
  NullIp ip;
  Instant now{};
  const IpAddress local = IpAddress::v4({10, 0, 0, 1});
  const IpAddress peer = IpAddress::v4({10, 0, 0, 2});
  TcpLayer layer{ip, random, [this](const IpAddress& a) { return a == local; },
                 [this] { return now; }};
  std::shared_ptr<TcpListener> listener = *layer.listen(std::nullopt, 80);
  std::vector<std::shared_ptr<TcpConnection>> accepted;

  void run(const uint8_t* data, size_t size) {
    std::vector<uint8_t> seg(data, data + size);
    if (seg.size() >= 20) {
      seg[2] = 0;  // every segment goes to the listener's port
      seg[3] = 80;
      seg[16] = seg[17] = 0;
      const uint32_t sum = pseudo_header_sum(peer, local, kProtoTcp, uint32_t(seg.size()));
      store_be16(&seg[16], checksum_finish(checksum_add(seg, sum)));
    }
    now += std::chrono::milliseconds(size > 0 ? data[size - 1] * 10 : 1);
    layer.receive({peer, local, kProtoTcp, 64, 0}, seg, now);
    if (layer.next_deadline() <= now) layer.on_timer(now);
    while (true) {
      auto c = listener->try_accept();
      if (!c || !*c) break;
      accepted.push_back(*c);
    }
    uint8_t buf[4096];
    for (auto& c : accepted) {
      (void)c->read(buf);
      (void)c->write({data, size});
    }
    if (accepted.size() > 8) {
      accepted.front()->close();
      accepted.erase(accepted.begin());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  target.run(data, size);
  return 0;
}
