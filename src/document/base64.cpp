/*
 * Turns bytes into padded Base64 and back, packing three bytes or four characters into one 24-bit
 * number and handling a shorter last group after the main loop. The decoder builds its lookup from
 * the encoder's alphabet, so the two agree.
 */
#include "document/base64.h"

#include <array>

namespace layova {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void append_base64(std::string& out, const uint8_t* data, size_t size) {
  size_t start = out.size();
  // Grows once to the final length, 4 characters for each started group of 3 bytes: 5 bytes add (5
  // + 2) / 3 * 4 = 8. The write pointer is taken afterwards because resizing may move the buffer.
  out.resize(start + (size + 2) / 3 * 4);
  char* dst = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *dst++ = kBase64Alphabet[(v >> 18) & 63];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = kBase64Alphabet[(v >> 6) & 63];
    *dst++ = kBase64Alphabet[v & 63];
  }
  size_t rest = size - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    *dst++ = kBase64Alphabet[(v >> 18) & 63];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::string base64_encode(const uint8_t* data, size_t size) {
  std::string out;
  append_base64(out, data, size);
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Character to its 6-bit value, 64 for anything outside the alphabet.
  static const std::array<uint8_t, 256> kValue = [] {
    std::array<uint8_t, 256> t{};
    t.fill(64);
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
    return t;
  }();
  while (!text.empty() && text.back() == '=' && text.size() % 4 != 1) text.remove_suffix(1);
  // A single leftover character carries 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Leftovers of 2 or 3 characters give 1 or 2 bytes: 7 characters make 3 + 2 = 5.
  std::vector<uint8_t> out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* dst = out.data();
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t a = kValue[src[i]], b = kValue[src[i + 1]], c = kValue[src[i + 2]], d = kValue[src[i + 3]];
    // Valid values are 0 to 63, so bit 6 is set only by the mark 64, and one test covers all four
    // characters.
    if ((a | b | c | d) & 64) return std::nullopt;
    uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    *dst++ = static_cast<uint8_t>(bits >> 16);
    *dst++ = static_cast<uint8_t>(bits >> 8);
    *dst++ = static_cast<uint8_t>(bits);
  }
  size_t rest = text.size() - i;
  if (rest > 0) {
    uint32_t a = kValue[src[i]], b = kValue[src[i + 1]], c = rest == 3 ? kValue[src[i + 2]] : 0;
    if ((a | b | c) & 64) return std::nullopt;
    uint32_t bits = (a << 18) | (b << 12) | (c << 6);
    *dst++ = static_cast<uint8_t>(bits >> 16);
    if (rest == 3) *dst++ = static_cast<uint8_t>(bits >> 8);
  }
  return out;
}

}  // namespace layova
