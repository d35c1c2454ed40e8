#include "src/proxy/listen_report.hpp"

#include <algorithm>

namespace burrow {

void ListenReport::expect(size_t rules) {
  std::lock_guard lock(mutex_);
  expected_ += rules;
}

void ListenReport::report(Listening listening) {
  std::lock_guard lock(mutex_);
  reports_.push_back(std::move(listening));
  if (reports_.size() >= expected_) done_.notify_all();
}

std::vector<Listening> ListenReport::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return reports_.size() >= expected_; });
  std::vector<Listening> out = reports_;
  std::sort(out.begin(), out.end(),
            [](const Listening& a, const Listening& b) { return a.protocol < b.protocol; });
  return out;
}

std::string listening_status(const std::vector<Listening>& listening) {
  if (listening.empty()) return "nothing to relay";
  std::string text;
  for (const Listening& l : listening) {
    if (!text.empty()) text += ", ";
    text += l.address ? l.protocol + " on " + *l.address : "no " + l.protocol + " listener";
  }
  return text;
}

}  // namespace burrow
