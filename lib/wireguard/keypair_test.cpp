#include "lib/wireguard/keypair.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace burrow::wg {
namespace {

using namespace std::chrono_literals;

struct Recorder final : KeypairRetirer {
  void retire(const Keypair& k) override { retired.push_back(k.serial); }
  std::vector<uint64_t> retired;
};

const Instant kT0 = Instant() + 1h;

std::unique_ptr<Keypair> keypair(uint64_t serial, bool initiator) {
  SessionKeys keys;
  keys.initiator = initiator;
  keys.local_index = uint32_t(serial);
  return std::make_unique<Keypair>(keys, kT0, serial);
}

uint64_t serial(const Keypair* k) {
  return k ? k->serial : 0;
}

// previous / current / next after each event, 0 for an empty slot.
struct Slots {
  uint64_t previous, current, next;
  friend bool operator==(const Slots&, const Slots&) = default;
};
Slots slots(const Keypairs& k) {
  return {serial(k.previous()), serial(k.current()), serial(k.next())};
}

TEST(Keypairs, SlotRules) {
  Recorder r;
  Keypairs k(r);
  k.add(keypair(1, true));  // initiator: current at once
  EXPECT_EQ(slots(k), (Slots{0, 1, 0}));
  k.add(keypair(2, true));
  EXPECT_EQ(slots(k), (Slots{1, 2, 0}));
  k.add(keypair(3, false));  // responder: waits in next, previous has no future
  EXPECT_EQ(slots(k), (Slots{0, 2, 3}));
  EXPECT_FALSE(k.received_with(k.current()));  // only next gets promoted
  EXPECT_TRUE(k.received_with(k.next()));
  EXPECT_EQ(slots(k), (Slots{2, 3, 0}));
  k.add(keypair(4, false));
  k.add(keypair(5, true));  // initiator while a next is pending: next becomes previous
  EXPECT_EQ(slots(k), (Slots{4, 5, 0}));
  k.clear();
  EXPECT_EQ(slots(k), (Slots{0, 0, 0}));
  EXPECT_EQ(r.retired, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(Keypair, TimeAndMessageLimits) {
  auto k = keypair(1, true);
  EXPECT_TRUE(k->can_send(kT0 + kRejectAfterTime - 1ms));
  EXPECT_FALSE(k->can_send(kT0 + kRejectAfterTime));
  EXPECT_TRUE(k->can_receive(kT0 + kRejectAfterTime - 1ms));
  EXPECT_FALSE(k->can_receive(kT0 + kRejectAfterTime));
  k->send_counter = kRejectAfterMessages - 1;
  EXPECT_TRUE(k->can_send(kT0));
  k->send_counter = kRejectAfterMessages;
  EXPECT_FALSE(k->can_send(kT0));
}

TEST(Keypair, RekeyRules) {
  struct Row {
    bool initiator;
    Duration age;
    uint64_t sent;
    bool after_send, after_receive;
  } rows[] = {
      {true, 119s, 0, false, false},
      {true, 120s, 0, true, false},  // REKEY_AFTER_TIME, initiator only
      {false, 179s, 0, false, false},
      {true, 164s, 0, true, false},
      {true, 165s, 0, true, true},  // REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT
      {false, 1s, kRekeyAfterMessages, false, false},
      {false, 1s, kRekeyAfterMessages + 1, true, false},  // either side, on count
      {true, 1s, kRekeyAfterMessages + 1, true, false},
  };
  for (const Row& r : rows) {
    auto k = keypair(1, r.initiator);
    k->send_counter = r.sent;
    const Instant now = kT0 + r.age;
    EXPECT_EQ(k->wants_rekey_after_send(now), r.after_send) << r.age.count() << " " << r.sent;
    EXPECT_EQ(k->wants_rekey_after_receive(now), r.after_receive) << r.age.count();
    k->sending = false;  // a session that can no longer send asks for nothing
    EXPECT_FALSE(k->wants_rekey_after_send(now));
    EXPECT_FALSE(k->wants_rekey_after_receive(now));
  }
}

}  // namespace
}  // namespace burrow::wg
