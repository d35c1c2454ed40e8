#pragma once

// The WireGuard wire format and the protocol's constants, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/base/bytes.hpp"

namespace burrow::wg {

using namespace std::chrono_literals;

// Every message starts with a little-endian 32-bit type: the type byte and three zero
// bytes. Anything else, and any length not listed here, is dropped unread.
enum class MessageType : uint32_t { initiation = 1, response = 2, cookie_reply = 3, data = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeepaliveSize = kDataHeaderSize + kTagSize;

// Field offsets.
namespace initiation {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88;
inline constexpr size_t kStaticSize = 48, kTimestampSize = 28;
}  // namespace initiation
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44;
}  // namespace response
namespace cookie_reply {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
inline constexpr size_t kCookieSize = 32;  // the 16-byte cookie and its tag
}  // namespace cookie_reply
namespace data {
inline constexpr size_t kReceiver = 4, kCounter = 8;
}  // namespace data
// mac1 and mac2 close both handshake messages: mac1 covers all before it, mac2 all
// before it including mac1.
inline constexpr size_t mac1_offset(size_t message_size) {
  return message_size - 32;
}
inline constexpr size_t mac2_offset(size_t message_size) {
  return message_size - 16;
}

// Session limits and timers.
inline constexpr uint64_t kRekeyAfterMessages = 1ULL << 60;
inline constexpr uint64_t kRejectAfterMessages = ~0ULL - (1ULL << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
// Retries of an initiation before giving up: REKEY_ATTEMPT_TIME / REKEY_TIMEOUT.
inline constexpr int kMaxHandshakeAttempts = 90 / 5;
// Initiation retries and the new-handshake timer add up to this much random delay, so
// that two peers do not keep colliding.
inline constexpr auto kRekeyJitterMax = 333ms;
// A receive-only initiator rekeys this long after its session started, before the
// peer would stop accepting it.
inline constexpr auto kRekeyOnReceiveAfter = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Keys are wiped when nothing has renewed them for this long.
inline constexpr auto kZeroKeysAfter = kRejectAfterTime * 3;
// At most 50 initiations a second are accepted from one peer.
inline constexpr auto kMinInitiationInterval = 20ms;
inline constexpr auto kCookieSecretLifetime = 120s;
// A cookie is used for mac2 a little less long than the sender keeps its secret.
inline constexpr auto kCookieUsableFor = 115s;
inline constexpr size_t kMaxStagedPackets = 128;
inline constexpr size_t kPaddingMultiple = 16;

// The type of a datagram whose header and length are those of a WireGuard message.
inline std::optional<MessageType> message_type(Bytes datagram) {
  if (datagram.size() < 4) return std::nullopt;
  switch (load_le32(datagram.data())) {
    case 1:
      if (datagram.size() == kInitiationSize) return MessageType::initiation;
      break;
    case 2:
      if (datagram.size() == kResponseSize) return MessageType::response;
      break;
    case 3:
      if (datagram.size() == kCookieReplySize) return MessageType::cookie_reply;
      break;
    case 4:
      if (datagram.size() >= kKeepaliveSize) return MessageType::data;
      break;
  }
  return std::nullopt;
}

// Checked views of received messages: made only by parse(), which checks type and length,
// so every accessor reads inside the message.
template <MessageType kType, size_t kMinSize, bool kExact>
class MessageView {
 public:
  static std::optional<MessageView> parse(Bytes datagram) {
    auto t = message_type(datagram);
    if (t != kType || datagram.size() < kMinSize || (kExact && datagram.size() != kMinSize)) {
      return std::nullopt;
    }
    return MessageView(datagram);
  }
  Bytes bytes() const { return bytes_; }
  uint32_t le32_at(size_t offset) const { return load_le32(bytes_.data() + offset); }
  Bytes field(size_t offset, size_t size) const { return bytes_.subspan(offset, size); }
  // What mac1 and mac2 cover, and the macs themselves (handshake messages only).
  Bytes before_mac1() const { return bytes_.first(mac1_offset(kMinSize)); }
  Bytes mac1() const { return bytes_.subspan(mac1_offset(kMinSize), 16); }
  Bytes before_mac2() const { return bytes_.first(mac2_offset(kMinSize)); }
  Bytes mac2() const { return bytes_.subspan(mac2_offset(kMinSize), 16); }

 private:
  explicit MessageView(Bytes b) : bytes_(b) {}
  Bytes bytes_;
};

using InitiationView = MessageView<MessageType::initiation, kInitiationSize, true>;
using ResponseView = MessageView<MessageType::response, kResponseSize, true>;
using CookieReplyView = MessageView<MessageType::cookie_reply, kCookieReplySize, true>;
using DataView = MessageView<MessageType::data, kKeepaliveSize, false>;

}  // namespace burrow::wg
