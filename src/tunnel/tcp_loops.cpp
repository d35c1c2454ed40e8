#include "src/tunnel/tcp_loops.hpp"

#include <string>

#include "src/tunnel/tcp_flow.hpp"

namespace burrow::tunnel {

// The main stack's TCP: hands each segment, and each ICMP error about one, to the loop of
// its connection. Only what the fast path could not take comes here (reassembled
// fragments, segments behind IPv6 extension headers, ICMP errors), so copying it is cheap.
class TcpLoops::Router final : public net::Transport {
 public:
  explicit Router(TcpLoops& loops) : loops_(loops) {}

  void receive(const net::IpInfo& ip, Bytes segment, Instant) override {
    const size_t n = loops_.size();
    const size_t k = segment.size() < 4 ? 0
                                        : tcp_loop_of(ip.src, load_be16(segment.data()),
                                                      load_be16(segment.data() + 2), n);
    StackLoop& loop = loops_.loop(k);
    asio::post(loop.context(), [&loop, ip, bytes = Packet::copy_of(segment)] {
      loop.tcp().receive(ip, bytes.bytes(), loop.runner().now_for_call());
    });
  }

  void receive_icmp_error(const net::IcmpError& error, Instant) override {
    // The quoted header is one of ours: our port first, then the peer's.
    const Bytes quoted = error.transport_header;
    if (quoted.size() < 4) return;
    StackLoop& loop = loops_.loop(tcp_loop_of(error.dst, load_be16(quoted.data() + 2),
                                              load_be16(quoted.data()), loops_.size()));
    asio::post(loop.context(), [&loop, e = error, bytes = Packet::copy_of(quoted)]() mutable {
      e.transport_header = bytes.bytes();
      loop.tcp().receive_icmp_error(e, loop.runner().now_for_call());
    });
  }

  Instant next_deadline() const override { return kNever; }
  void on_timer(Instant) override {}

  void on_path_restored(Instant) override {
    for (size_t i = 0; i < loops_.size(); ++i) {
      StackLoop& loop = loops_.loop(i);
      asio::post(loop.context(),
                 [&loop] { loop.stack().on_path_restored(loop.runner().now_for_call()); });
    }
  }

 private:
  TcpLoops& loops_;
};

TcpLoops::TcpLoops(StackRunner& main) : main_(main) {}

Result<std::unique_ptr<TcpLoops>> TcpLoops::create(StackRunner& main, size_t count) {
  std::unique_ptr<TcpLoops> loops(new TcpLoops(main));
  const net::Stack& stack = main.stack();
  for (size_t i = 0; i < count; ++i) {
    auto loop = StackLoop::create(stack.local_address(), stack.dns_server(), stack.mtu(),
                                  "burrow-tcp-" + std::to_string(i),
                                  [l = loops.get()](Packet p) { l->put_from_loop(std::move(p)); });
    if (!loop) return std::unexpected(loop.error());
    loops->loops_.push_back(std::move(*loop));
  }
  loops->inbound_.resize(count);
  loops->router_ = std::make_unique<Router>(*loops);
  main.stack().attach_tcp(loops->router_.get());
  return loops;
}

TcpLoops::~TcpLoops() {
  main_.stack().attach_tcp(nullptr);
  loops_.clear();  // each waits for its thread
  exists_.revoke();
}

void TcpLoops::put_inbound(Packet packet, Instant now) {
  const auto k = tcp_loop_of_packet(packet.bytes(), main_.stack().local_address(), size());
  if (!k) {
    main_.put_inbound(std::move(packet), now);
    return;
  }
  inbound_[*k].push_back(std::move(packet));
  inbound_time_ = now;
  if (hand_over_posted_) return;
  hand_over_posted_ = true;
  asio::post(main_.context(), exists_.guard([this] { hand_over_inbound(); }));
}

// Once per turn of the network thread, so that a batch crosses to a loop whole.
void TcpLoops::hand_over_inbound() {
  hand_over_posted_ = false;
  for (size_t i = 0; i < size(); ++i) {
    if (inbound_[i].empty()) continue;
    StackLoop& loop = *loops_[i];
    asio::post(loop.context(),
               [&loop, batch = std::move(inbound_[i]), now = inbound_time_]() mutable {
                 for (Packet& p : batch) loop.runner().put_inbound(std::move(p), now);
               });
    inbound_[i].clear();
  }
}

void TcpLoops::put_from_loop(Packet packet) {
  {
    std::lock_guard lock(mutex_);
    from_loops_.push_back(std::move(packet));
    if (wake_posted_) return;
    wake_posted_ = true;
  }
  asio::post(main_.context(), [this, alive = alive_] {
    if (alive.valid() && on_outbound_) on_outbound_();
  });
}

std::optional<Packet> TcpLoops::take_outbound() {
  if (auto p = main_.take_outbound()) return p;
  if (next_taken_ == taken_.size()) {
    taken_.clear();
    next_taken_ = 0;
    std::lock_guard lock(mutex_);
    taken_.swap(from_loops_);
    wake_posted_ = false;  // what the loops send from now on wakes us again
  }
  if (next_taken_ == taken_.size()) return std::nullopt;
  return std::move(taken_[next_taken_++]);
}

void TcpLoops::on_outbound(std::function<void()> callback) {
  on_outbound_ = callback;
  main_.on_outbound(std::move(callback));
}

}  // namespace burrow::tunnel
