#include "src/tunnel/tcp_loops/tcp_loops.hpp"

#include <string>
#include <utility>

#include "lib/netstack/tcp/tcp_connection.hpp"
#include "src/tunnel/tcp_loops/tcp_flow.hpp"
#include "src/tunnel/workers/thread_plan.hpp"

namespace burrow::tunnel {
namespace {

// Flows the table holds at most: past that, new ones go to their hashed loop.
constexpr size_t kMostFlows = 1 << 16;
// How often the loops are asked about flows that have gone quiet.
constexpr auto kSweepEvery = std::chrono::seconds(5);
// Room for a turn's segments to one loop, made at once: a vector grown one doubling at a
// time cost the network thread up to seven allocations a batch, each freed on the loop.
constexpr size_t kBatchRoom = 64;

// Leaves in `flows` only those that `tcp`, on the stack of address `local`, no longer knows.
void keep_unknown(std::vector<TcpFlow>& flows, const net::TcpLayer& tcp, const IpAddress& local) {
  std::erase_if(flows, [&](const TcpFlow& f) {
    return tcp.knows({local, f.local_port, f.peer, f.peer_port});
  });
}

}  // namespace

// The main stack's TCP: hands each segment, and each ICMP error about one, to the TCP of
// its connection: the network thread's own, in place, or a loop's. For a loop only what
// the fast path could not take comes here (reassembled fragments, segments behind IPv6
// extension headers, ICMP errors), so copying it is cheap.
class TcpLoops::Router final : public net::Transport {
 public:
  explicit Router(TcpLoops& loops) : loops_(loops), own_(loops.main_tcp_) {}

  // Once the main stack has it in its own TCP's place: a socket call that moves that
  // TCP's deadline moves this one's.
  void attached() {
    own_.on_deadline_moved([this] { deadline_moved(); });
  }

  void receive(const net::IpInfo& ip, Bytes segment, Instant now) override {
    size_t k = 0;  // too short to say: any loop drops it
    if (loops_.routed_to_network_) {
      k = loops_.network_place();
    } else if (segment.size() >= 4) {
      k = loops_.route({flow_of_received(ip.src, segment), opens_connection(segment)}, now);
    }
    if (k == loops_.network_place()) {
      own_.receive(ip, segment, now);
      return;
    }
    StackLoop& loop = loops_.loop(k);
    asio::post(loop.context(), [&loop, ip, bytes = Packet::copy_of(segment)] {
      loop.tcp().receive(ip, bytes.bytes(), loop.runner().now_for_call());
    });
  }

  void receive_icmp_error(const net::IcmpError& error, Instant now) override {
    // The quoted header is one of ours.
    const Bytes quoted = error.transport_header;
    if (quoted.size() < 4) return;
    const size_t k = loops_.route({flow_of_sent(error.dst, quoted), false}, now);
    if (k == loops_.network_place()) {
      own_.receive_icmp_error(error, now);
      return;
    }
    StackLoop& loop = loops_.loop(k);
    asio::post(loop.context(), [&loop, e = error, bytes = Packet::copy_of(quoted)]() mutable {
      e.transport_header = bytes.bytes();
      loop.tcp().receive_icmp_error(e, loop.runner().now_for_call());
    });
  }

  Instant next_deadline() const override { return own_.next_deadline(); }
  void on_timer(Instant now) override { own_.on_timer(now); }

  void on_path_restored(Instant now) override {
    own_.on_path_restored(now);
    on_every_loop([](net::Stack& stack, Instant now) { stack.on_path_restored(now); });
  }

  // Posted from the network thread alone, so every loop sees holds and releases in order.
  void hold_output(bool held, Instant now) override {
    own_.hold_output(held, now);
    for (size_t i = 0; i < loops_.size(); ++i) {
      asio::post(loops_.loop(i).context(), [this, i, held] {
        loops_.holds_[i].by_device = held;
        loops_.apply_holds(i);
      });
    }
  }

 private:
  // Runs `f` with each loop's stack and time, on that loop.
  template <class F>
  void on_every_loop(F f) {
    for (size_t i = 0; i < loops_.size(); ++i) {
      StackLoop& loop = loops_.loop(i);
      asio::post(loop.context(), [&loop, f] { f(loop.stack(), loop.runner().now_for_call()); });
    }
  }

  TcpLoops& loops_;
  net::TcpLayer& own_;  // the network thread's
};

TcpLoops::TcpLoops(StackRunner& main, net::TcpLayer& main_tcp)
    : main_(main), main_tcp_(main_tcp), sweep_timer_(main.context()) {}

Result<std::unique_ptr<TcpLoops>> TcpLoops::create(StackRunner& main, net::TcpLayer& main_tcp,
                                                   size_t count) {
  std::unique_ptr<TcpLoops> loops(new TcpLoops(main, main_tcp));
  const net::Stack& stack = main.stack();
  for (size_t i = 0; i < count; ++i) {
    auto loop = StackLoop::create(
        stack.local_address(), stack.dns_server(), stack.mtu(), "burrow-tcp-" + std::to_string(i),
        [l = loops.get(), i](std::vector<Packet>& batch) { l->put_from_loop(i, batch); });
    if (!loop) {
      if (i == 0) return std::unexpected(loop.error());
      break;
    }
    loops->loops_.push_back(std::move(*loop));
  }
  const size_t started = loops->loops_.size();
  log_threads_missing("TCP loop", unsigned(started), unsigned(count));
  loops->holds_.resize(started);
  loops->flows_.emplace(started, kMostFlows);
  loops->drops_.emplace(started);
  loops->inbound_.resize(started);
  loops->router_ = std::make_unique<Router>(*loops);
  main.stack().attach_tcp(loops->router_.get());
  loops->router_->attached();
  loops->sweep();
  return loops;
}

TcpLoops::~TcpLoops() {
  sweep_timer_.cancel();
  // The network stack gets its own TCP back. Only what create() attached is undone:
  // where no loop could start, that TCP stayed and served every connection.
  if (router_) main_.stack().attach_tcp(&main_tcp_);
  loops_.clear();  // each waits for its thread
  exists_.revoke();
}

void TcpLoops::put_inbound(Packet packet, Instant now) {
  if (heavy_.due(now)) look_for_heavy_flow(now);
  const auto segment = whole_segment_of(packet.bytes(), main_.stack().local_address());
  if (!segment) {
    main_.put_inbound(std::move(packet), now);
    return;
  }
  const size_t place = route(*segment, now);
  if (place == network_place()) {  // through the main stack to the Router, in place
    routed_to_network_ = true;
    main_.put_inbound(std::move(packet), now);
    routed_to_network_ = false;
    return;
  }
  std::vector<Packet>& batch = inbound_[place];
  if (batch.capacity() == 0) batch.reserve(kBatchRoom);  // it crossed to its loop with the last
  batch.push_back(std::move(packet));
  inbound_time_ = now;
  if (hand_over_posted_) return;
  hand_over_posted_ = true;
  asio::post(main_.context(), exists_.guard([this] { hand_over_inbound(); }));
}

void TcpLoops::look_for_heavy_flow(Instant now) {
  const FlowTable::Heaviest heaviest = flows_->take_heaviest_on_network();
  const uint32_t movable = movable_.contains(heaviest.flow) ? heaviest.segments : 0;
  if (heavy_.look(now, movable, heaviest.total)) ask_to_move(heaviest.flow);
}

bool TcpLoops::ask_to_move(const TcpFlow& flow) {
  const auto it = movable_.find(flow);
  if (it == movable_.end()) return false;
  it->second();
  return true;
}

void TcpLoops::offer(const net::FourTuple& tuple, std::function<void()> wanted) {
  movable_[flow_of(tuple)] = std::move(wanted);
}

// The loop's TCP takes the connection in a post ahead of any packet of it that is routed
// there from now on, as those cross in posts made later.
bool TcpLoops::move(const net::FourTuple& tuple, Then then) {
  std::shared_ptr<net::TcpConnection> connection = main_tcp_.release(tuple);
  if (!connection) return false;
  const TcpFlow flow = flow_of(tuple);
  movable_.erase(flow);
  const size_t to = flows_->emptiest_loop();
  flows_->move(flow, to, next_batch_);
  StackLoop& loop = *loops_[to];
  asio::post(loop.context(),
             [&loop, connection = std::move(connection), then = std::move(then)]() mutable {
               loop.tcp().adopt(connection, loop.runner().now_for_call());
               then(loop, std::move(connection));
             });
  return true;
}

// Once per turn of the network thread, so that a batch crosses to a loop whole.
void TcpLoops::hand_over_inbound() {
  hand_over_posted_ = false;
  for (size_t i = 0; i < size(); ++i) {
    if (inbound_[i].empty()) continue;
    StackLoop& loop = *loops_[i];
    const size_t count = inbound_[i].size();
    inbound_queued_.fetch_add(count, std::memory_order_relaxed);
    asio::post(loop.context(), [this, i, &loop, count, batch = std::move(inbound_[i]),
                                now = inbound_time_]() mutable {
      for (Packet& p : batch) loop.runner().put_inbound(std::move(p), now);
      drops_->publish(i, loop.stack().drops());
      taken_in(count);
    });
    inbound_[i].clear();
  }
  ++next_batch_;
  if (!inbound_behind_ && inbound_queued_.load(std::memory_order_relaxed) >= kBehindAt) {
    inbound_behind_ = true;
    if (on_inbound_backlog_) on_inbound_backlog_(true);
  }
}

// Only a fall past the mark has the network thread look: it set the backlog behind after
// seeing it at kBehindAt or more, so a fall to kCaughtUpAt comes after that, and is seen.
void TcpLoops::taken_in(size_t count) {
  const size_t before = inbound_queued_.fetch_sub(count, std::memory_order_relaxed);
  if (before > kCaughtUpAt && before - count <= kCaughtUpAt) {
    asio::post(main_.context(), [this, alive = alive_] {
      if (alive.valid()) look_at_inbound_backlog();
    });
  }
}

void TcpLoops::look_at_inbound_backlog() {
  if (!inbound_behind_ || inbound_queued_.load(std::memory_order_relaxed) > kCaughtUpAt) return;
  inbound_behind_ = false;
  if (on_inbound_backlog_) on_inbound_backlog_(false);
}

// Each loop is asked, after every batch handed to it so far, which of its flows that have
// gone quiet since the last sweep it no longer knows; the table lets go of those. The
// network thread's own TCP has taken everything routed to it, up to the batch being
// gathered.
void TcpLoops::sweep() {
  std::vector<TcpFlow> gone = flows_->idle(network_place(), swept_upto_);
  keep_unknown(gone, main_tcp_, main_.stack().local_address());
  flows_->forget(network_place(), gone, next_batch_);
  for (const TcpFlow& flow : gone) movable_.erase(flow);
  const uint64_t taken = next_batch_ - 1;  // the last batch handed over
  for (size_t i = 0; i < size(); ++i) {
    std::vector<TcpFlow> quiet = flows_->idle(i, swept_upto_);
    if (quiet.empty()) continue;
    StackLoop& loop = *loops_[i];
    asio::post(loop.context(),
               [this, i, &loop, quiet = std::move(quiet), taken, alive = alive_]() mutable {
                 keep_unknown(quiet, loop.tcp(), loop.stack().local_address());
                 if (quiet.empty()) return;
                 asio::post(main_.context(), [this, i, gone = std::move(quiet), taken, alive] {
                   if (alive.valid()) flows_->forget(i, gone, taken);
                 });
               });
  }
  swept_upto_ = next_batch_;
  sweep_timer_.expires_after(kSweepEvery);
  sweep_timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
    if (!ec && alive.valid()) sweep();
  });
}

// The count and the hold change under the lock that the network thread takes them down
// under, so that a loop never holds on a count the network thread has already let go.
void TcpLoops::put_from_loop(size_t i, std::vector<Packet>& batch) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queued_ += batch.size();
    from_loops_.insert(from_loops_.end(), std::make_move_iterator(batch.begin()),
                       std::make_move_iterator(batch.end()));
    if (queued_ >= kHoldLoopsAt) loops_held_.store(true, std::memory_order_relaxed);
    outbound_queued_.store(queued_, std::memory_order_relaxed);
    wake = !std::exchange(wake_posted_, true);
  }
  batch.clear();
  apply_holds(i);
  if (!wake) return;
  asio::post(main_.context(), [this, alive = alive_] {
    if (alive.valid() && on_outbound_) on_outbound_();
  });
}

void TcpLoops::apply_holds(size_t i) {
  Holds& holds = holds_[i];
  const bool held = holds.by_device || loops_held_.load(std::memory_order_relaxed);
  if (held == holds.applied) return;
  holds.applied = held;
  StackLoop& loop = *loops_[i];
  loop.stack().hold_output(held, loop.runner().now_for_call());
}

// A turn's packets are taken out of the shared queue at once and then handed out one by
// one; the count falls as each such lot is used up.
std::optional<Packet> TcpLoops::take_outbound() {
  if (auto p = main_.take_outbound()) return p;
  if (next_taken_ == taken_.size()) {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      queued_ -= taken_.size();
      if (loops_held_.load(std::memory_order_relaxed) && queued_ <= kReleaseLoopsAt) {
        loops_held_.store(false, std::memory_order_relaxed);
        release = true;
      }
      taken_.clear();
      next_taken_ = 0;
      taken_.swap(from_loops_);
      outbound_queued_.store(queued_, std::memory_order_relaxed);
      wake_posted_ = false;  // what the loops send from now on wakes us again
    }
    if (release) {
      for (size_t i = 0; i < size(); ++i)
        asio::post(loops_[i]->context(), [this, i] { apply_holds(i); });
    }
  }
  if (next_taken_ == taken_.size()) return std::nullopt;
  return std::move(taken_[next_taken_++]);
}

void TcpLoops::on_outbound(std::function<void()> callback) {
  on_outbound_ = callback;
  main_.on_outbound(std::move(callback));
}

}  // namespace burrow::tunnel
