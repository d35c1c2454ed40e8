#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/datagram.hpp"
#include "lib/wireguard/device.hpp"

namespace burrow::tunnel {

// Seals and sends the WireGuard device's datagrams on a thread of its own. In a download
// the sealing and the send system calls are over half of the network thread's time; here
// they run beside the stack instead of in turn with it. Batches are handed over whole,
// so the packets cross to the other core once, and they go out in the order given.
class WireSender {
 public:
  // Runs on the wire thread with each batch, sealed: sends it, waiting if it must.
  using Send = std::function<void(std::vector<Datagram>& batch)>;

  explicit WireSender(Send send);
  // Sends what was handed over, then stops.
  ~WireSender();
  WireSender(const WireSender&) = delete;
  WireSender& operator=(const WireSender&) = delete;

  // Hands the batch over and returns at once; `batch` is left empty.
  void post(std::vector<wg::Outbound>& batch);
  // Nothing waits and nothing is being sent: a batch sent elsewhere now overtakes none.
  bool idle();
  // Returns once everything handed over has been sent.
  void drain();

 private:
  // The thread's lane on the session keys; the network thread seals on lane 0.
  static constexpr unsigned kLane = 1;
  static_assert(kLane < wg::crypto::TransportKey::kLanes);
  void run();

  Send send_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::deque<std::vector<wg::Outbound>> queue_;  // under mutex_
  bool busy_ = false;                            // under mutex_
  bool stop_ = false;                            // under mutex_
  std::thread thread_;
};

}  // namespace burrow::tunnel
