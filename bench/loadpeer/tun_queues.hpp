#pragma once

// A multi-queue TUN interface whose queues carry the virtio-net header, with the TCP
// offloads on: the kernel hands each queue segments of up to 64 KiB and takes the same
// back, so one read or write moves a whole train of packets.

#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace burrow::loadpeer {

class TunQueues {
 public:
  // Opens `count` queues of the interface `name` (made if missing) in the current
  // network namespace. Each queue is non-blocking.
  static Result<TunQueues> open(const std::string& name, size_t count);

  TunQueues(TunQueues&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  TunQueues& operator=(TunQueues&&) = delete;
  ~TunQueues();

  int fd(size_t queue) const { return fds_[queue]; }
  size_t size() const { return fds_.size(); }

 private:
  TunQueues() = default;
  std::vector<int> fds_;
};

}  // namespace burrow::loadpeer
