#include "src/tunnel/workers/seal_path.hpp"

#include <algorithm>
#include <numeric>

#include "src/tunnel/workers/worker_slots.hpp"

namespace burrow::tunnel {

SealPath::SealPath(asio::io_context& io, Options options, Io out, const BusyGauge& busy)
    : io_(io),
      options_(std::move(options)),
      io_out_(std::move(out)),
      busy_(busy),
      worker_state_(helper_count(options_.workers)),
      sent_(std::max<size_t>(1, worker_state_.size())),
      workers_(
          "burrow-wire", unsigned(worker_state_.size()),
          [](std::vector<wg::Outbound>& lane, unsigned worker) {
            for (wg::Outbound& o : lane) o.seal(helper_slot(worker));
          },
          [this](std::vector<wg::Outbound>& lane, unsigned worker) {
            send_on_worker(lane, worker);
          },
          {options_.lanes, options_.lane_of},
          {.on_finished = [this](uint64_t) { on_finished(); }}) {}

SealPath::~SealPath() {
  workers_.drain();
}

uint64_t SealPath::lost() const {
  return workers_.overflowed() + workers_.failed();
}

// Whichever way a batch goes, it overtakes none: the workers get batches only while the
// transport has nothing queued of its own, and this thread sends only while they have
// nothing out, or while the transport's queue (which formed while they had nothing) has
// yet to drain. Once something is out, what follows goes the same way until it is sent.
void SealPath::send(std::vector<wg::Outbound>& batch) {
  if (batch.empty()) return;
  const size_t bytes =
      std::transform_reduce(batch.begin(), batch.end(), size_t{0}, std::plus<>{},
                            [](const wg::Outbound& o) { return o.datagram.bytes.size(); });
  const bool spread = out() > 0 || (bytes >= kInlineBatchBytes && busy_.busy());
  if (workers_.started() == 0 || io_out_.backlogged() || !spread) {
    seal_here(batch);
    return;
  }
  const Batch handed{numbered_, batch.size()};
  numbered_ += handed.packets;
  if (!workers_.post(batch)) return;  // past the pool's hard cap: lost, as on a full link
  batches_out_.push_back(handed);
  out_ += handed.packets;
  if (!stack_held_ && out_ >= options_.hold_stack_at) {
    stack_held_ = true;
    io_out_.hold_stack(true);
    want_wake();
  }
}

void SealPath::seal_here(std::vector<wg::Outbound>& batch) {
  for (wg::Outbound& o : batch) {
    o.seal(kNetworkThreadSlot);
    here_sealed_.push_back(std::move(o.datagram));
  }
  numbered_ += batch.size();
  batch.clear();
  io_out_.send_here(here_sealed_);
}

// The pool counts a batch finished once every lane has let it through, sent or dropped,
// and in the order they were handed over: the front of batches_out_ first.
void SealPath::forget_finished() {
  const uint64_t finished = workers_.finished();
  while (forgotten_ < finished && !batches_out_.empty()) {
    out_ -= batches_out_.front().packets;
    batches_out_.pop_front();
    ++forgotten_;
  }
}

size_t SealPath::out() {
  forget_finished();
  return out_;
}

// While there is none, the next batch to finish brings this thread back to look again.
size_t SealPath::room() {
  forget_finished();
  const uint64_t oldest = batches_out_.empty() ? numbered_ : batches_out_.front().first;
  const uint64_t spread = numbered_ - oldest;
  if (spread < kMostSpread) return kMostSpread - spread;
  if (!waiting_for_room_) {
    waiting_for_room_ = true;
    want_wake();
  }
  return 0;
}

void SealPath::send_on_worker(std::vector<wg::Outbound>& lane, unsigned worker) {
  Worker& mine = worker_state_[worker];
  for (wg::Outbound& o : lane) mine.sealed.push_back(std::move(o.datagram));
  io_out_.send_from_worker(mine.sealed, mine.sender);
  mine.sealed.clear();
  sent_.publish(worker, mine.sender.counters);
}

void SealPath::on_finished() {
  if (!wake_wanted_.exchange(false)) return;
  asio::post(io_, [this, alive = alive_] {
    if (alive.valid()) look_again();
  });
}

// Each wake-up has this thread look whether the stack may go on and whether there is room
// again; where it must still wait, it asks for the next.
void SealPath::look_again() {
  forget_finished();
  if (stack_held_ && out_ <= options_.release_stack_at) {
    stack_held_ = false;
    io_out_.hold_stack(false);
  }
  if (waiting_for_room_ && room() > 0) {
    waiting_for_room_ = false;
    io_out_.on_room();
  }
  if (stack_held_ || waiting_for_room_) want_wake();
}

// The flag is set before the count is looked at again, and a worker reads it after the
// count grew, so one of the two sees the other.
void SealPath::want_wake() {
  wake_wanted_.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (workers_.finished() > forgotten_) look_again();
}

}  // namespace burrow::tunnel
