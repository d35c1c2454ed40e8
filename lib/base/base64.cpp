#include "lib/base/base64.hpp"

#include <array>

namespace burrow {
namespace {

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_alphabet() {
  std::array<uint8_t, 256> map{};
  map.fill(kInvalid);
  constexpr std::string_view chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < chars.size(); ++i) map[uint8_t(chars[i])] = uint8_t(i);
  return map;
}
constexpr auto kAlphabet = make_alphabet();

bool is_line_break(char c) {
  return c == '\n' || c == '\r';
}

std::unexpected<Error> illegal_at(size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// Walks the text one group of four characters at a time. `pos` is the next byte to look
// at; every error offset below is where the text stops being valid base64.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  Result<std::vector<uint8_t>> run() {
    std::vector<uint8_t> out;
    out.reserve(text_.size() / 4 * 3);
    for (;;) {
      uint8_t group[4];
      size_t n = 0;
      while (n < 4) {
        if (pos_ == text_.size()) {
          if (n == 0) return out;
          // The text ends inside a group: the offset of that group's first character
          // when no line break stands inside it.
          return illegal_at(text_.size() - n);
        }
        char c = text_[pos_++];
        if (is_line_break(c)) continue;
        uint8_t v = kAlphabet[uint8_t(c)];
        if (v != kInvalid) {
          group[n++] = v;
          continue;
        }
        if (c != '=') return illegal_at(pos_ - 1);
        // Padding may stand only as the third or fourth character of the last group.
        if (n < 2) return illegal_at(pos_ - 1);
        if (n == 2) {
          skip_line_breaks();
          if (pos_ == text_.size()) return illegal_at(text_.size());
          if (text_[pos_] != '=') return illegal_at(pos_ - 1);
          ++pos_;
        }
        skip_line_breaks();
        if (pos_ != text_.size()) return illegal_at(pos_);
        emit(group, n, out);
        return out;
      }
      emit(group, 4, out);
    }
  }

 private:
  void skip_line_breaks() {
    while (pos_ < text_.size() && is_line_break(text_[pos_])) ++pos_;
  }

  static void emit(const uint8_t* g, size_t n, std::vector<uint8_t>& out) {
    uint32_t bits = uint32_t(g[0]) << 18 | uint32_t(g[1]) << 12;
    if (n > 2) bits |= uint32_t(g[2]) << 6;
    if (n > 3) bits |= g[3];
    out.push_back(uint8_t(bits >> 16));
    if (n > 2) out.push_back(uint8_t(bits >> 8));
    if (n > 3) out.push_back(uint8_t(bits));
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
  return Decoder(text).run();
}

std::string encode_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace burrow
