#include "src/tunnel/workers/open_path.hpp"

#include <numeric>

#include "src/tunnel/workers/worker_slots.hpp"

namespace burrow::tunnel {

OpenPath::OpenPath(asio::io_context& io, unsigned workers, Io in, const BusyGauge& busy)
    : io_(io),
      in_(std::move(in)),
      busy_(busy),
      workers_(
          "burrow-open", helper_count(workers),
          [](std::vector<wg::Inbound>& batch, unsigned worker) {
            for (wg::Inbound& in : batch) in.open(helper_slot(worker));
          },
          [this](std::vector<wg::Inbound>& batch, unsigned) {
            asio::post(io_, [this, alive = alive_, opened = std::move(batch)]() mutable {
              if (alive.valid()) on_opened(opened);
            });
          }),
      most_out_(2 * size_t(workers_.started())) {}  // two each keep every one busy

uint64_t OpenPath::lost() const {
  return workers_.overflowed() + workers_.failed();
}

OpenPath::~OpenPath() {
  stop();
}

void OpenPath::open(std::vector<wg::Inbound>& batch, const std::shared_ptr<const void>& buffer) {
  if (batch.empty()) return;
  const size_t bytes =
      std::transform_reduce(batch.begin(), batch.end(), size_t{0}, std::plus<>{},
                            [](const wg::Inbound& in) { return in.message().size(); });
  if (most_out_ > 0 && (out_ > 0 || (bytes >= kInlineBatchBytes && busy_.busy()))) {
    for (wg::Inbound& in : batch) in.received_in = buffer;
    if (!workers_.post(batch)) return;  // past the pool's hard cap: lost, as on a full link
    if (++out_ == most_out_) in_.pause_receiving(true);
    return;
  }
  for (wg::Inbound& in : batch) in.open(kNetworkThreadSlot);
  in_.deliver(batch, false);
  batch.clear();
}

void OpenPath::stop() {
  workers_.drain();
  exists_.revoke();
}

void OpenPath::on_opened(std::vector<wg::Inbound>& batch) {
  if (out_-- == most_out_) in_.pause_receiving(false);
  in_.deliver(batch, true);
}

}  // namespace burrow::tunnel
