#include "tests/support/impairment.hpp"

#include <algorithm>
#include <utility>

namespace burrow::testing {

Impairment::Impairment(ImpairmentConfig config) : config_(config), random_(config.seed) {}

void Impairment::push(Packet packet, Instant now) {
  ++stats_.pushed;
  // Six draws for every packet, used or not: dropping, duplicating, and for the packet and
  // its possible copy, holding back and the jitter.
  double drop = draw(), duplicate = draw();
  double hold[2] = {draw(), draw()};
  double jitter[2] = {draw(), draw()};
  if (drop < config_.drop) {
    ++stats_.dropped;
    return;
  }
  std::optional<Packet> copy;
  if (duplicate < config_.duplicate) {
    ++stats_.duplicated;
    copy = Packet::copy_of(packet.bytes());
  }
  admit(std::move(packet), now, hold[0], jitter[0]);
  if (copy) admit(std::move(*copy), now, hold[1], jitter[1]);
}

void Impairment::admit(Packet packet, Instant now, double hold, double jitter) {
  auto sent = through_bottleneck(packet.size(), now);
  if (!sent) {
    ++stats_.queue_dropped;
    return;
  }
  auto spread = std::chrono::duration_cast<Duration>(config_.jitter * jitter);
  Instant due = *sent + config_.delay + spread;
  uint64_t admitted = admitted_++;
  if (hold < config_.reorder) {
    ++stats_.reordered;
    held_.push_back(
        {admitted, std::move(packet), config_.reorder_after, due + config_.reorder_hold});
    return;
  }
  scheduled_.emplace(due, Due{admitted, std::move(packet)});
}

std::optional<Instant> Impairment::through_bottleneck(size_t size, Instant now) {
  if (config_.rate == 0) return now;
  if (config_.queue_limit != 0) {
    double waiting = bottleneck_busy_until_ > now
                         ? std::chrono::duration<double>(bottleneck_busy_until_ - now).count() *
                               double(config_.rate)
                         : 0;
    if (waiting + double(size) > double(config_.queue_limit)) return std::nullopt;
  }
  Instant start = std::max(now, bottleneck_busy_until_);
  bottleneck_busy_until_ = start + Duration(size * 1'000'000'000 / config_.rate);
  return bottleneck_busy_until_;
}

Instant Impairment::next_release_time() const {
  if (!freed_.empty()) return freed_.front().since;
  Instant t = scheduled_.empty() ? kNever : scheduled_.begin()->first;
  for (const auto& h : held_) t = std::min(t, h.deadline);
  return t;
}

std::optional<Packet> Impairment::pop(Instant now) {
  auto release = [&](Packet p) {
    ++stats_.released;
    return std::optional<Packet>(std::move(p));
  };
  if (!freed_.empty()) {
    Packet p = std::move(freed_.front().packet);
    freed_.pop_front();
    return release(std::move(p));
  }
  auto oldest_held = std::min_element(held_.begin(), held_.end(),
                                      [](auto& a, auto& b) { return a.deadline < b.deadline; });
  Instant held_due = oldest_held == held_.end() ? kNever : oldest_held->deadline;
  Instant next_due = scheduled_.empty() ? kNever : scheduled_.begin()->first;
  if (std::min(held_due, next_due) > now) return std::nullopt;
  if (held_due < next_due) {
    Packet p = std::move(oldest_held->packet);
    held_.erase(oldest_held);
    return release(std::move(p));
  }
  auto it = scheduled_.begin();
  uint64_t admitted = it->second.admitted;
  Packet p = std::move(it->second.packet);
  scheduled_.erase(it);
  // The held packets that came in before this one count it; those that have seen enough
  // go out next, in order.
  for (auto h = held_.begin(); h != held_.end();) {
    if (h->admitted < admitted && --h->others_left <= 0) {
      freed_.push_back({std::move(h->packet), next_due});
      h = held_.erase(h);
    } else {
      ++h;
    }
  }
  return release(std::move(p));
}

}  // namespace burrow::testing
