#pragma once

// The load peer's one WireGuard peer: the handshake, in either role, and the sessions it
// yields, shared by every worker thread. The device of lib/wireguard seals and opens
// inside one object owned by one thread; a peer that spreads its packets over several
// cores needs the session keys in each of them, so it is put together here from the same
// library's handshake, cookie, cipher and replay-window parts.

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/random.hpp"
#include "lib/wireguard/cookie.hpp"
#include "lib/wireguard/crypto/aead.hpp"
#include "lib/wireguard/noise.hpp"
#include "lib/wireguard/replay_window.hpp"

namespace burrow::loadpeer {

// One session: its indices, and for each worker its own cipher contexts (an OpenSSL
// context holds per-call state, so threads cannot share one).
struct Session {
  Session(const wg::SessionKeys& keys, size_t workers, Instant now);

  uint32_t local_index;
  uint32_t remote_index;
  Instant created;
  std::vector<wg::crypto::TransportKey> seal;
  std::vector<wg::crypto::TransportKey> open;
  std::atomic<uint64_t> send_counter{0};
  std::atomic<bool> confirmed;  // the responder's session is used only once the peer sent on it
  std::mutex replay_mutex;
  wg::ReplayWindow replay;
};

// What a worker needs to send: the session and where the peer is.
struct SendPath {
  std::shared_ptr<Session> session;
  sockaddr_in endpoint{};
};

class PeerSession {
 public:
  PeerSession(const Secret<32>& private_key, const wg::Key& peer_public, size_t workers,
              std::optional<sockaddr_in> endpoint);

  // A handshake message from `from`; returns the datagram to answer with, if any (a
  // response, or the keepalive that confirms a session we started). `worker` names the
  // calling thread's ciphers.
  std::vector<uint8_t> on_handshake(std::span<const uint8_t> msg, const sockaddr_in& from,
                                    Instant now, size_t worker);
  // An initiation to send, when we have an endpoint and no fresh session.
  std::vector<uint8_t> initiation_due(Instant now);

  // The current session, or none yet.
  std::optional<SendPath> send_path();
  // The session with our index `local_index`.
  std::shared_ptr<Session> find(uint32_t local_index);
  // Data arrived on a session not yet confirmed: it becomes the current one.
  void confirm(const std::shared_ptr<Session>& session);

 private:
  std::vector<uint8_t> answer_initiation(std::span<const uint8_t> msg, const sockaddr_in& from,
                                         Instant now);
  std::vector<uint8_t> answer_response(std::span<const uint8_t> msg, const sockaddr_in& from,
                                       Instant now, size_t worker);
  uint32_t new_index();

  std::mutex mutex_;
  SystemRandom random_;
  const size_t workers_;
  wg::Identity identity_;
  wg::CookieChecker checker_;
  wg::CookieSender cookies_;
  wg::Handshake handshake_;
  std::optional<sockaddr_in> endpoint_;
  bool initiating_ = false;  // a configured endpoint makes us the side that starts sessions
  std::optional<Instant> last_initiation_;
  std::shared_ptr<Session> current_, previous_, next_;
};

}  // namespace burrow::loadpeer
