#include "lib/wireguard/config_text.hpp"

#include <charconv>

namespace burrow::wg {
namespace {

// The reason of a failed line; the error number says which kind of failure it was.
struct LineError {
  int number;
  std::string reason;
};
using LineResult = std::expected<void, LineError>;

std::unexpected<LineError> invalid(std::string reason) {
  return std::unexpected(LineError{kIpcInvalid, std::move(reason)});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes 64 hex digits into `out`. The texts never repeat any part of the value: it may
// be a secret key.
Status parse_key(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 2 * out.size()) {
    return fail("key must be 64 hex digits, got " + std::to_string(text.size()));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("key must be 64 hex digits, found another character");
    out[i] = uint8_t(hi << 4 | lo);
  }
  return {};
}

// A decimal number from 0 to max: digits only, no sign, no blanks.
template <class T>
Result<T> parse_number(std::string_view text, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return fail(quote(text) + " is not a decimal number");
  }
  if (ec == std::errc::result_out_of_range || value > max) {
    return fail(quote(text) + " is out of range 0 to " + std::to_string(max));
  }
  return value;
}

// The boolean keys take the literal "true" and nothing else.
bool is_true(std::string_view value) {
  return value == "true";
}

class SetTextParser {
 public:
  LineResult line(std::string_view key, std::string_view value) {
    return in_peer_ ? peer_line(key, value) : device_line(key, value);
  }
  std::vector<ConfigOp> take_ops() { return std::move(ops_); }

 private:
  LineResult device_line(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      op::PrivateKey o;
      if (auto s = parse_key(value, o.key.array()); !s) {
        return invalid("failed to set private_key: " + s.error().text);
      }
      ops_.push_back(std::move(o));
    } else if (key == "listen_port") {
      auto port = parse_number<uint16_t>(value, 65535);
      if (!port) return invalid("failed to set listen_port: " + port.error().text);
      ops_.push_back(op::ListenPort{*port});
    } else if (key == "fwmark") {
      auto mark = parse_number<uint32_t>(value, 4294967295u);
      if (!mark) return invalid("failed to set fwmark: " + mark.error().text);
      ops_.push_back(op::Fwmark{*mark});
    } else if (key == "replace_peers") {
      if (!is_true(value)) return invalid("failed to set replace_peers: " + not_true(value));
      ops_.push_back(op::ReplacePeers{});
    } else if (key == "public_key") {
      in_peer_ = true;
      return peer_line(key, value);
    } else {
      return invalid("unknown device key " + quote(key));
    }
    return {};
  }

  LineResult peer_line(std::string_view key, std::string_view value) {
    if (key == "public_key") {
      op::PeerSelect o;
      if (auto s = parse_key(value, o.key); !s) {
        return invalid("failed to get peer by public key: " + s.error().text);
      }
      ops_.push_back(o);
    } else if (key == "remove") {
      if (!is_true(value)) return invalid("failed to set remove: " + not_true(value));
      ops_.push_back(op::PeerRemove{});
    } else if (key == "update_only") {
      if (!is_true(value)) return invalid("failed to set update_only: " + not_true(value));
      ops_.push_back(op::PeerUpdateOnly{});
    } else if (key == "preshared_key") {
      op::PeerPresharedKey o;
      if (auto s = parse_key(value, o.key.array()); !s) {
        return invalid("failed to set preshared_key: " + s.error().text);
      }
      ops_.push_back(std::move(o));
    } else if (key == "endpoint") {
      auto ep = parse_addr_port(value);
      if (!ep) {
        return invalid("failed to set endpoint " + std::string(value) + ": " + ep.error().text);
      }
      ops_.push_back(op::PeerEndpoint{*ep});
    } else if (key == "persistent_keepalive_interval") {
      auto secs = parse_number<uint16_t>(value, 65535);
      if (!secs)
        return invalid("failed to set persistent keepalive interval: " + secs.error().text);
      ops_.push_back(op::PeerPersistentKeepalive{*secs});
    } else if (key == "replace_allowed_ips") {
      if (!is_true(value)) return invalid("failed to replace allowed ips: " + not_true(value));
      ops_.push_back(op::PeerReplaceAllowedIps{});
    } else if (key == "allowed_ip") {
      auto prefix = parse_prefix(value);
      if (!prefix) return invalid("failed to set allowed ip: " + prefix.error().text);
      ops_.push_back(op::PeerAllowedIp{*prefix});
    } else if (key == "protocol_version") {
      // Version 1 is the only one there is.
      if (value != "1") return invalid("invalid protocol version " + quote(value));
      ops_.push_back(op::PeerProtocolVersion{1});
    } else {
      return invalid("unknown peer key " + quote(key));
    }
    return {};
  }

  static std::string not_true(std::string_view value) {
    return "the only valid value is \"true\", got " + quote(value);
  }

  bool in_peer_ = false;
  std::vector<ConfigOp> ops_;
};

}  // namespace

ParsedConfig parse_set_text(std::string_view text) {
  SetTextParser parser;
  ParsedConfig out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) break;  // an empty line ends a "set"

    size_t eq = line.find('=');
    LineResult r =
        eq == std::string_view::npos
            ? std::unexpected(LineError{kIpcProtocol, "failed to parse line " + quote(line)})
            : parser.line(line.substr(0, eq), line.substr(eq + 1));
    if (!r) {
      out.error = Error{"IPC error " + std::to_string(r.error().number) + ": " + r.error().reason};
      break;
    }
  }
  out.ops = parser.take_ops();
  return out;
}

namespace {

void append_hex(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

void append_line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

void append_key_line(std::string& out, std::string_view key, const uint8_t* p, Secrets secrets) {
  out.append(key).append("=");
  if (secrets == Secrets::shown) {
    append_hex(out, p, 32);
  } else {
    out += "(hidden)";
  }
  out += "\n";
}

}  // namespace

std::string format_get_text(const DeviceSnapshot& device, Secrets secrets) {
  std::string out;
  if (device.private_key) append_key_line(out, "private_key", device.private_key->data(), secrets);
  if (device.listen_port != 0) append_line(out, "listen_port", std::to_string(device.listen_port));
  if (device.fwmark != 0) append_line(out, "fwmark", std::to_string(device.fwmark));
  for (const PeerSnapshot& peer : device.peers) {
    out += "public_key=";
    append_hex(out, peer.public_key.data(), peer.public_key.size());
    out += "\n";
    const PresharedKey none;
    append_key_line(out, "preshared_key",
                    peer.preshared_key ? peer.preshared_key->data() : none.data(), secrets);
    append_line(out, "protocol_version", "1");
    if (peer.endpoint) append_line(out, "endpoint", format_addr_port(*peer.endpoint));
    auto since_epoch = peer.last_handshake ? peer.last_handshake->time_since_epoch()
                                           : std::chrono::system_clock::duration{};
    auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    append_line(out, "last_handshake_time_sec", std::to_string(secs.count()));
    append_line(out, "last_handshake_time_nsec", std::to_string(nsecs.count()));
    append_line(out, "tx_bytes", std::to_string(peer.tx_bytes));
    append_line(out, "rx_bytes", std::to_string(peer.rx_bytes));
    append_line(out, "persistent_keepalive_interval", std::to_string(peer.persistent_keepalive));
    for (const IpPrefix& p : peer.allowed_ips) append_line(out, "allowed_ip", p.to_string());
  }
  return out;
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += char(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out + "\"";
}

}  // namespace burrow::wg
