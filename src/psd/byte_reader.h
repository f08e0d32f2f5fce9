// Bounds-checked big-endian reader over a byte range. Every parser of the PSD reader
// goes through it; a read past the end throws psd::Error naming what was being read.
#pragma once

#include "psd/private.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "psd/psd.h"

namespace psd::detail {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size, std::string what = "data")
      : data_(data), size_(size), what_(std::move(what)) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ >= size_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* cursor() const { return data_ + pos_; }
  const std::string& what() const { return what_; }

  void seek(size_t pos) {
    if (pos > size_)
      fail("seek to " + std::to_string(pos) + " past the end (" + std::to_string(size_) + " bytes)",
           ErrorCode::Truncated);
    pos_ = pos;
  }
  void skip(uint64_t n) {
    need(n);
    pos_ += static_cast<size_t>(n);
  }
  // Throws unless n more bytes are available.
  void need(uint64_t n) const {
    if (n > remaining())
      fail("needs " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) + ", " +
           std::to_string(remaining()) + " left",
           ErrorCode::Truncated);
  }

  uint8_t u8() { need(1); return data_[pos_++]; }
  int8_t i8() { return static_cast<int8_t>(u8()); }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  int16_t i16() { return static_cast<int16_t>(u16()); }
  uint32_t u32() {
    need(4);
    uint32_t v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
                 (uint32_t(data_[pos_ + 2]) << 8) | uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  double f64() {
    uint64_t bits = u64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  float f32() {
    uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Length field of 4 bytes in PSD, 8 bytes in PSB for the sections that widen.
  uint64_t length(bool wide) { return wide ? u64() : u32(); }

  std::string bytes_as_string(size_t n) {
    need(n);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string key4() { return bytes_as_string(4); }

  // A sub-reader over the next n bytes; advances past them.
  ByteReader sub(uint64_t n, std::string what) {
    need(n);
    ByteReader r(data_ + pos_, static_cast<size_t>(n), std::move(what));
    pos_ += static_cast<size_t>(n);
    return r;
  }

  [[noreturn]] void fail(const std::string& msg, ErrorCode code = ErrorCode::Damaged) const {
    throw Error(what_ + ": " + msg, code);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string what_;
};

}  // namespace psd::detail
