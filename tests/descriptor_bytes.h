// A builder of PSD descriptor bytes for hand-made tagged blocks in tests: it needs
// nothing of the reader, so the import's tests, which see only psd.h, use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace psd_blocks {

// Builds descriptor bytes big-endian, field by field, for hand-made test blocks.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) { b.push_back(v); return *this; }
  Bytes& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    return *this;
  }
  Bytes& u64(uint64_t v) { u32(uint32_t(v >> 32)); return u32(uint32_t(v)); }
  Bytes& f64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return u64(bits);
  }
  Bytes& raw(const std::string& s) {
    for (char c : s) b.push_back(uint8_t(c));
    return *this;
  }
  // Key or class id: length 0 and four characters, or a length and the text.
  Bytes& id(const std::string& s) {
    if (s.size() == 4) return u32(0).raw(s);
    return u32(uint32_t(s.size())).raw(s);
  }
  Bytes& unicode(const std::u16string& s, bool nul = true) {
    u32(uint32_t(s.size() + (nul ? 1 : 0)));
    for (char16_t c : s) { b.push_back(uint8_t(c >> 8)); b.push_back(uint8_t(c)); }
    if (nul) { b.push_back(0); b.push_back(0); }
    return *this;
  }
  Bytes& header(const std::string& class_id, uint32_t count, const std::u16string& name = u"") {
    return unicode(name, !name.empty()).id(class_id).u32(count);
  }
};

}  // namespace psd_blocks
