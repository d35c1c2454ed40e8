#include "bench/loadpeer/peer_session.hpp"

#include "lib/wireguard/crypto/tai64n.hpp"
#include "lib/wireguard/messages.hpp"

namespace burrow::loadpeer {

using Direction = wg::crypto::TransportKey::Direction;

Session::Session(const wg::SessionKeys& keys, size_t workers, Instant now)
    : local_index(keys.local_index),
      remote_index(keys.remote_index),
      created(now),
      confirmed(keys.initiator) {
  seal.reserve(workers);
  open.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    seal.emplace_back(keys.send, Direction::seal);
    open.emplace_back(keys.recv, Direction::open);
  }
}

PeerSession::PeerSession(const Secret<32>& private_key, const wg::Key& peer_public, size_t workers,
                         std::optional<sockaddr_in> endpoint)
    : workers_(workers),
      identity_(private_key),
      handshake_(peer_public),
      endpoint_(endpoint),
      initiating_(endpoint.has_value()) {
  checker_.set_public_key(identity_.public_key);
  cookies_.set_peer_public_key(peer_public);
  handshake_.set_identity(&identity_);
}

std::vector<uint8_t> PeerSession::on_handshake(std::span<const uint8_t> msg,
                                               const sockaddr_in& from, Instant now,
                                               size_t worker) {
  std::lock_guard lock(mutex_);
  switch (wg::message_type(msg).value_or(wg::MessageType::data)) {
    case wg::MessageType::initiation:
      return answer_initiation(msg, from, now);
    case wg::MessageType::response:
      return answer_response(msg, from, now, worker);
    default:
      return {};  // cookie replies: this peer is never under load, nor its partner
  }
}

std::vector<uint8_t> PeerSession::answer_initiation(std::span<const uint8_t> msg,
                                                    const sockaddr_in& from, Instant now) {
  if (!checker_.mac1_valid(msg)) return {};
  auto opened = wg::open_initiation(identity_, *wg::InitiationView::parse(msg));
  if (!opened || opened->remote_static != handshake_.remote_static() ||
      !handshake_.consume_initiation(*opened, now)) {
    return {};
  }
  std::vector<uint8_t> out(wg::kResponseSize);
  std::span<uint8_t, wg::kResponseSize> bytes(out.data(), wg::kResponseSize);
  if (!handshake_.create_response(bytes, new_index(), random_)) return {};
  cookies_.add_macs(bytes, now);
  auto keys = handshake_.derive_keys();
  if (!keys) return {};
  // As a responder's session it waits until the initiator sends on it.
  previous_.reset();
  next_ = std::make_shared<Session>(*keys, workers_, now);
  endpoint_ = from;
  return out;
}

std::vector<uint8_t> PeerSession::answer_response(std::span<const uint8_t> msg,
                                                  const sockaddr_in& from, Instant now,
                                                  size_t worker) {
  if (!checker_.mac1_valid(msg) || !handshake_.consume_response(*wg::ResponseView::parse(msg))) {
    return {};
  }
  auto keys = handshake_.derive_keys();
  if (!keys) return {};
  auto session = std::make_shared<Session>(*keys, workers_, now);
  previous_ = std::move(current_);
  current_ = session;
  next_.reset();
  endpoint_ = from;
  // A keepalive on the new session confirms it to the responder at once.
  std::vector<uint8_t> out(wg::kKeepaliveSize);
  const uint64_t counter = session->send_counter++;
  store_le32(out.data(), uint32_t(wg::MessageType::data));
  store_le32(out.data() + wg::data::kReceiver, session->remote_index);
  store_le64(out.data() + wg::data::kCounter, counter);
  session->seal[worker].seal_in_place(out.data() + wg::kDataHeaderSize, 0, counter);
  return out;
}

std::vector<uint8_t> PeerSession::initiation_due(Instant now) {
  std::lock_guard lock(mutex_);
  if (!initiating_ || !endpoint_) return {};
  if (current_ && now - current_->created < wg::kRekeyAfterTime) return {};
  if (last_initiation_ && now - *last_initiation_ < wg::kRekeyTimeout) return {};
  std::vector<uint8_t> out(wg::kInitiationSize);
  std::span<uint8_t, wg::kInitiationSize> bytes(out.data(), wg::kInitiationSize);
  const auto timestamp = wg::crypto::tai64n(std::chrono::system_clock::now());
  if (!handshake_.create_initiation(bytes, new_index(), timestamp, random_)) return {};
  cookies_.add_macs(bytes, now);
  last_initiation_ = now;
  return out;
}

std::optional<SendPath> PeerSession::send_path() {
  std::lock_guard lock(mutex_);
  if (!current_ || !endpoint_) return std::nullopt;
  return SendPath{current_, *endpoint_};
}

std::shared_ptr<Session> PeerSession::find(uint32_t local_index) {
  std::lock_guard lock(mutex_);
  for (const auto* s : {&current_, &next_, &previous_}) {
    if (*s && (*s)->local_index == local_index) return *s;
  }
  return nullptr;
}

void PeerSession::confirm(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  if (session != next_) return;
  previous_ = std::move(current_);
  current_ = std::move(next_);
  current_->confirmed = true;
}

uint32_t PeerSession::new_index() {
  for (;;) {
    const uint32_t index = random_.u32();
    bool used = false;
    for (const auto* s : {&current_, &next_, &previous_}) used |= *s && (*s)->local_index == index;
    if (!used) return index;
  }
}

}  // namespace burrow::loadpeer
