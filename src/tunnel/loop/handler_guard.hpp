#pragma once

#include <memory>
#include <utility>

namespace burrow::tunnel {

// Handlers queued on the loop can outlive the object that queued them, or run after it
// was closed. Such an object keeps one guard, named for what it guards, and lets its
// handlers run only through it: once the guard is revoked (or destroyed with its owner),
// handlers queued before return at once.
class HandlerGuard {
 public:
  class Ticket {
   public:
    bool valid() const { return !standing_.expired(); }

   private:
    friend class HandlerGuard;
    explicit Ticket(std::weak_ptr<const bool> standing) : standing_(std::move(standing)) {}
    std::weak_ptr<const bool> standing_;
  };

  Ticket ticket() const { return Ticket(standing_); }
  // `f`, to run only while this guard stands.
  template <class F>
  auto guard(F f) const {
    return [ticket = ticket(), f = std::move(f)](auto&&... args) mutable {
      if (ticket.valid()) f(std::forward<decltype(args)>(args)...);
    };
  }
  void revoke() { standing_.reset(); }
  // Stands again, for handlers queued from now on (those from before stay revoked).
  void renew() { standing_ = std::make_shared<const bool>(true); }

 private:
  std::shared_ptr<const bool> standing_ = std::make_shared<const bool>(true);
};

}  // namespace burrow::tunnel
