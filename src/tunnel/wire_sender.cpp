#include "src/tunnel/wire_sender.hpp"

#include <pthread.h>

namespace burrow::tunnel {

WireSender::WireSender(Send send) : send_(std::move(send)), thread_([this] { run(); }) {}

WireSender::~WireSender() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void WireSender::post(std::vector<wg::Outbound>& batch) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(batch));
  }
  batch.clear();
  work_.notify_one();
}

bool WireSender::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && !busy_;
}

void WireSender::drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void WireSender::run() {
  pthread_setname_np(pthread_self(), "burrow-wire");  // for top -H and perf
  std::vector<Datagram> sealed;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything handed over is sent
    std::vector<wg::Outbound> batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    for (wg::Outbound& o : batch) {
      o.seal(kLane);
      sealed.push_back(std::move(o.datagram));
    }
    send_(sealed);
    sealed.clear();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace burrow::tunnel
