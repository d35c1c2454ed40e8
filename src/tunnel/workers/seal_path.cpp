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
          [](std::vector<Sealing>& lane, unsigned worker) {
            for (Sealing& s : lane) s.packet.seal(helper_slot(worker));
          },
          [this](std::vector<Sealing>& lane, unsigned worker) { send_on_worker(lane, worker); },
          {options_.lanes, options_.lane_of
                               ? [of = options_.lane_of](const Sealing& s) { return of(s.packet); }
                               : std::function<unsigned(const Sealing&)>{}}) {}

SealPath::~SealPath() {
  workers_.drain();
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
  if (worker_state_.empty() || io_out_.backlogged() || (bytes < kInlineBatchBytes && out() == 0)) {
    seal_here(batch);
    return;
  }
  auto record = std::make_unique<Batch>(numbered_, batch.size());
  for (wg::Outbound& o : batch) handing_.push_back({std::move(o), record.get()});
  numbered_ += batch.size();
  batches_out_.push_back(std::move(record));
  out_.fetch_add(batch.size(), std::memory_order_acq_rel);
  batch.clear();
  workers_.post(handing_);
  if (!stack_held_ && out() >= options_.hold_stack_at) {
    stack_held_ = true;
    io_out_.hold_stack(true);
  }
}

void SealPath::seal_here(std::vector<wg::Outbound>& batch) {
  for (wg::Outbound& o : batch) {
    o.seal(kNetworkThreadSlot);
    here_.push_back(std::move(o.datagram));
  }
  numbered_ += batch.size();
  batch.clear();
  io_out_.send_here(here_);
}

// While there is none, the worker that sends the last packet of the oldest batch out says
// so: the flag is set before the batch is looked at, and the worker clears it only after
// its count fell, so one of the two sees the other (both sequentially consistent).
size_t SealPath::room() {
  for (bool flagged = false;; flagged = true) {
    while (!batches_out_.empty() && batches_out_.front()->unsent.load() == 0) {
      batches_out_.pop_front();
    }
    const uint64_t oldest = batches_out_.empty() ? numbered_ : batches_out_.front()->first;
    const uint64_t spread = numbered_ - oldest;
    if (spread < kMostSpread) return kMostSpread - spread;
    if (flagged) return 0;
    waiting_for_room_.store(true);
  }
}

void SealPath::send_on_worker(std::vector<Sealing>& lane, unsigned worker) {
  Worker& mine = worker_state_[worker];
  Batch* batch = lane.front().batch;  // a lane's part is of one batch
  for (Sealing& s : lane) mine.sealed.push_back(std::move(s.packet.datagram));
  io_out_.send_from_worker(mine.sealed, mine.sender);
  mine.sealed.clear();
  sent_.publish(worker, mine.sender.counters);
  const size_t count = lane.size();
  const bool last_of_batch = batch->unsent.fetch_sub(count) == count;  // its last use here
  sent(count);
  if (last_of_batch && waiting_for_room_.exchange(false)) {
    asio::post(io_, [this, alive = alive_] {
      if (alive.valid()) io_out_.on_room();
    });
  }
}

// Each fall past the release mark has the network thread look whether to let the stack go
// on; the count may have risen again by then, and the next fall looks again.
void SealPath::sent(size_t count) {
  const size_t before = out_.fetch_sub(count, std::memory_order_acq_rel);
  const size_t mark = options_.release_stack_at;
  if (before > mark && before - count <= mark) {
    asio::post(io_, [this, alive = alive_] {
      if (alive.valid()) release_stack();
    });
  }
}

void SealPath::release_stack() {
  if (!stack_held_ || out() > options_.release_stack_at) return;
  stack_held_ = false;
  io_out_.hold_stack(false);
}

}  // namespace burrow::tunnel
