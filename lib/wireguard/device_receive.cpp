// The receiving half of the device: handshake messages, cookie replies and data.

#include <cstring>

#include "lib/wireguard/device.hpp"
#include "lib/wireguard/inner_packet.hpp"

namespace burrow::wg {

void Device::put_inbound(Packet datagram, const AddrPort& from, Instant now) {
  if (std::optional<Inbound> data = put_inbound_unopened(std::move(datagram), from, now)) {
    data->open(0);
    put_opened(std::move(*data), now);
  }
}

std::optional<Inbound> Device::put_inbound_unopened(Packet datagram, const AddrPort& from,
                                                    Instant now) {
  if (!up_) {
    drops_.add(Drop::down);
    return std::nullopt;
  }
  auto type = message_type(datagram.bytes());
  if (!type) {
    drops_.add(Drop::malformed);
    return std::nullopt;
  }
  switch (*type) {
    case MessageType::initiation:
      receive_initiation(datagram, from, now);
      break;
    case MessageType::response:
      receive_response(datagram, from, now);
      break;
    case MessageType::cookie_reply:
      receive_cookie_reply(datagram, now);
      break;
    case MessageType::data:
      if (auto key = receive_key(datagram.bytes(), now)) {
        return Inbound{std::move(datagram), from, std::move(key), Opened::not_yet, {}, nullptr};
      }
      break;
  }
  return std::nullopt;
}

std::optional<Inbound> Device::put_inbound_unopened(Bytes datagram, const AddrPort& from,
                                                    Instant now) {
  if (!up_ || message_type(datagram) != MessageType::data) {
    return put_inbound_unopened(Packet::copy_of(datagram), from, now);
  }
  if (auto key = receive_key(datagram, now)) {
    return Inbound{Packet(), from, std::move(key), Opened::not_yet, datagram, nullptr};
  }
  return std::nullopt;
}

// mac1 always; under load also mac2 (else a cookie reply goes back instead) and a rate
// per source.
bool Device::admit_handshake(Bytes msg, const AddrPort& from, Instant now) {
  if (!cookie_checker_.mac1_valid(msg)) {
    drops_.add(Drop::bad_mac);
    return false;
  }
  if (!load_.count(now)) return true;
  if (!cookie_checker_.mac2_valid(msg, from, now, random_)) {
    Packet reply(kCookieReplySize);
    std::span<uint8_t, kCookieReplySize> bytes(reply.push_back(kCookieReplySize), kCookieReplySize);
    const uint32_t sender = load_le32(msg.data() + 4);  // both messages keep it there
    cookie_checker_.create_reply(bytes, sender, msg.subspan(mac1_offset(msg.size()), 16), from, now,
                                 random_);
    outbound_.push_back(Outbound{Datagram{std::move(reply), from}, nullptr});
    return false;
  }
  if (!source_limiter_.allow(from.addr, now)) {
    drops_.add(Drop::handshake_refused);
    return false;
  }
  return true;
}

void Device::receive_initiation(Packet& datagram, const AddrPort& from, Instant now) {
  if (!identity_) {
    drops_.add(Drop::no_private_key);
    return;
  }
  if (!admit_handshake(datagram.bytes(), from, now)) return;
  auto opened = open_initiation(*identity_, *InitiationView::parse(datagram.bytes()));
  Peer* peer = opened ? find_peer(opened->remote_static) : nullptr;
  if (peer == nullptr || !peer->started || !peer->handshake.consume_initiation(*opened, now)) {
    drops_.add(Drop::handshake_refused);
    return;
  }
  peer->rx_bytes += datagram.size();
  verbose(*peer, "handshake initiation received");
  set_endpoint(*peer, from);
  on_authenticated_received(*peer);
  on_traversal(*peer, now);
  send_response(*peer, now);
}

void Device::receive_response(Packet& datagram, const AddrPort& from, Instant now) {
  if (!identity_) {
    drops_.add(Drop::no_private_key);
    return;
  }
  if (!admit_handshake(datagram.bytes(), from, now)) return;
  auto view = ResponseView::parse(datagram.bytes());
  auto it = indices_.find(view->le32_at(response::kReceiver));
  if (it == indices_.end() || it->second.keypair != nullptr) {
    drops_.add(Drop::unknown_index);
    return;
  }
  Peer& peer = *it->second.peer;
  if (!peer.handshake.consume_response(*view)) {
    drops_.add(Drop::handshake_refused);
    return;
  }
  peer.rx_bytes += datagram.size();
  verbose(peer, "handshake response received");
  set_endpoint(peer, from);
  on_authenticated_received(peer);
  on_traversal(peer, now);
  begin_session(peer, now);
  on_handshake_complete(peer);
  // Staged data, or else a keepalive, confirms the session to the responder at once.
  send_keepalive(peer, now);
}

// A cookie reply is not authenticated as the peer's: it only stores the cookie.
void Device::receive_cookie_reply(const Packet& datagram, Instant now) {
  auto view = CookieReplyView::parse(datagram.bytes());
  auto it = indices_.find(view->le32_at(cookie_reply::kReceiver));
  if (it == indices_.end()) {
    drops_.add(Drop::unknown_index);
    return;
  }
  Peer& peer = *it->second.peer;
  if (!peer.cookies.consume_reply(*view, now)) {
    drops_.add(Drop::handshake_refused);
    return;
  }
  verbose(peer, "cookie reply received; the next handshake carries it");
}

std::shared_ptr<const crypto::TransportKey> Device::receive_key(Bytes data_message, Instant now) {
  auto it = indices_.find(DataView::parse(data_message)->le32_at(data::kReceiver));
  if (it == indices_.end() || it->second.keypair == nullptr) {
    drops_.add(Drop::unknown_index);
    return nullptr;
  }
  if (!it->second.keypair->can_receive(now)) {
    drops_.add(Drop::expired_key);
    return nullptr;
  }
  return it->second.keypair->recv;
}

void Inbound::open(unsigned slot) {
  if (!received.empty()) {
    // Copied out as it is opened: the message's bytes are read once, where they came.
    datagram = Packet(received.size());
    std::memcpy(datagram.push_back(kDataHeaderSize), received.data(), kDataHeaderSize);
    datagram.push_back(received.size() - kDataHeaderSize);
  }
  const Bytes message = this->message();
  const bool authentic = open_with->open(
      datagram.data() + kDataHeaderSize, message.data() + kDataHeaderSize,
      message.size() - kDataHeaderSize, load_le64(message.data() + data::kCounter), slot);
  opened = authentic ? Opened::authentic : Opened::forged;
  received = {};
  received_in.reset();
}

void Device::put_opened(Inbound inbound, Instant now) {
  if (!up_) {
    drops_.add(Drop::down);
    return;
  }
  Packet& datagram = inbound.datagram;
  // The index names the session it was opened for only if that session still lives.
  auto it = indices_.find(load_le32(datagram.data() + data::kReceiver));
  if (it == indices_.end() || it->second.keypair == nullptr ||
      it->second.keypair->recv != inbound.open_with) {
    drops_.add(Drop::unknown_index);
    return;
  }
  Peer& peer = *it->second.peer;
  Keypair& keypair = *it->second.keypair;
  // Only an authentic counter may move the replay window.
  if (inbound.opened != Opened::authentic) {
    drops_.add(Drop::bad_tag);
    return;
  }
  const uint64_t counter = load_le64(datagram.data() + data::kCounter);
  if (!keypair.replay.accept(counter)) {
    drops_.add(Drop::replayed);
    return;
  }
  peer.rx_bytes += datagram.size();
  set_endpoint(peer, inbound.from);
  if (peer.keypairs.received_with(&keypair)) {
    verbose(peer, "keypair " + std::to_string(keypair.serial) + " confirmed by the peer");
    on_handshake_complete(peer);
    send_staged(peer, now);
  }
  // Once per session, cleared when a handshake completes.
  Keypair* current = peer.keypairs.current();
  if (current != nullptr && current->wants_rekey_after_receive(now) &&
      !peer.timers.sent_lastminute_handshake) {
    peer.timers.sent_lastminute_handshake = true;
    start_handshake(peer, now, false);
  }
  on_authenticated_received(peer);
  on_traversal(peer, now);
  datagram.pull_front(kDataHeaderSize);
  datagram.truncate(datagram.size() - kTagSize);
  if (datagram.empty()) {
    verbose(peer, "keepalive received");
    return;
  }
  on_data_received(peer, now);
  deliver_inner(peer, std::move(datagram));
}

// Strips the padding, and keeps the packet only if its source belongs to the sender.
void Device::deliver_inner(Peer& peer, Packet packet) {
  auto inner = parse_inner(packet.bytes());
  if (!inner) {
    drops_.add(Drop::malformed);
    return;
  }
  if (allowed_ips_.lookup(inner->source) != &peer) {
    drops_.add(Drop::wrong_source);
    return;
  }
  packet.truncate(inner->length);
  inbound_.push_back(std::move(packet));
}

// Roaming: the peer is where its last authentic packet came from.
void Device::set_endpoint(Peer& peer, const AddrPort& from) {
  if (peer.endpoint == from) return;
  peer.endpoint = from;
  verbose(peer, "endpoint now " + format_addr_port(from));
}

}  // namespace burrow::wg
