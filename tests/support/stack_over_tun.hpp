#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "lib/base/error.hpp"
#include "lib/base/ip_address.hpp"
#include "lib/base/random.hpp"
#include "lib/netstack/stack.hpp"
#include "lib/netstack/tcp/tcp_layer.hpp"
#include "tests/support/impairment.hpp"
#include "tests/support/memory_link.hpp"
#include "tests/support/tun_link.hpp"

namespace burrow::testing {

struct StackOverTunConfig {
  // The stack's one address; the kernel's TUN addresses route it onto the TUN.
  IpAddress local;
  TunLinkConfig tun;
  ImpairmentConfig to_kernel;
  ImpairmentConfig from_kernel;
  net::TcpConfig tcp;
  uint64_t seed = 1;
};

// A Stack with its TcpLayer against the Linux kernel behind a TunLink, driven on a thread of
// its own with the real clock: it waits for the TUN, for the stack's next deadline and for
// the impairments' next release, and moves packets both ways through the impairments.
//
// The stack and its sockets belong to that thread. A test touches them only inside call()
// or post(), whose functions run there between two turns of the loop.
class StackOverTun {
 public:
  static Result<std::unique_ptr<StackOverTun>> create(StackOverTunConfig config);
  ~StackOverTun();

  // Runs `f` on the stack's thread soon; it may post more work.
  void post(std::function<void()> f);
  // Runs `f` on the stack's thread and returns its result.
  template <typename F>
  auto call(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::move(f));
    auto done = task.get_future();
    post([&task] { task(); });
    return done.get();
  }

  // The kernel's side: run commands in its namespace from the test's thread.
  NetNamespace& netns() { return tun_.netns(); }
  // Only on the stack's thread.
  net::TcpLayer& tcp() { return *tcp_; }
  net::Stack& stack() { return *stack_; }
  MemoryLink& link() { return *link_; }

 private:
  StackOverTun(StackOverTunConfig config, TunLink tun, int wake_fd);
  void run();
  void run_tasks();
  void wait(Instant deadline);

  StackOverTunConfig config_;
  SeededRandom random_;
  TunLink tun_;
  std::unique_ptr<net::Stack> stack_;
  std::unique_ptr<net::TcpLayer> tcp_;
  std::unique_ptr<MemoryLink> link_;
  int wake_fd_;                 // an eventfd: tasks were posted or the loop must stop
  Instant now_ = Clock::now();  // the loop's clock for this pass (the stack's thread only)
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace burrow::testing
