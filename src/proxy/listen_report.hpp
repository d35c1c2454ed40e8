#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace burrow {

// What one serving task made of its listener: the protocol ("TCP", "UDP") and the
// address and port it listens on, or none when the listener could not be opened.
struct Listening {
  std::string protocol;
  std::optional<std::string> address;
};

// Collects what the serving tasks made of their listeners, for a thread that waits until
// every rule has opened its listener or failed to.
class ListenReport {
 public:
  // Each of `rules` serving tasks will report once.
  void expect(size_t rules);
  // From a serving task, on any thread.
  void report(Listening listening);
  // Blocks until every expected report is in; TCP before UDP.
  std::vector<Listening> wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t expected_ = 0;
  std::vector<Listening> reports_;
};

// The service's status line: "TCP on 192.168.4.28:21906, UDP on 192.168.4.28:3333", a
// listener that failed as "no TCP listener", and without rules "nothing to relay".
std::string listening_status(const std::vector<Listening>& listening);

}  // namespace burrow
