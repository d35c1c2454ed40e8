#pragma once

#include <asio.hpp>
#include <memory>

namespace burrow {

// The C library keeps freed memory for reuse: once a burst of connections or of waiting
// datagrams has ended, most of the heap is free but stays resident at the burst's peak
// for as long as the process lives. This hands the free pages back to the system once
// the releases have died down, a second after the last one: steady traffic does not pay
// for pages it would only fault back in.
class MemoryReturn {
 public:
  explicit MemoryReturn(asio::any_io_executor executor);

  // Something that held memory (a relayed connection, a UDP worker) has ended. On any
  // thread.
  void released();

  // Calls released() when it goes, however its scope is left.
  class OnExit {
   public:
    explicit OnExit(MemoryReturn& memory) : memory_(memory) {}
    ~OnExit() { memory_.released(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

   private:
    MemoryReturn& memory_;
  };

 private:
  struct State;
  static void wait_for_quiet(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the pending wait, which may outlive a move
};

}  // namespace burrow
