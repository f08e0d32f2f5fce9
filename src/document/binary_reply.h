// The binary form of a "/parse" reply, for the page: the same JSON document with each
// picture as raw PNG bytes after it. The page receives no Base64, and an import's
// pictures never become Base64 at all. The layout is documented in the README
// ("/parse_binary").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"

namespace layova {

// First bytes of every binary reply; the last one is the layout's version.
inline constexpr char kBinaryReplyMagic[8] = {'L', 'A', 'Y', 'O', 'V', 'A', 'B', '1'};
inline constexpr char kBinaryReplyType[] = "application/octet-stream";

// The reply's bytes in order, as pieces: the head (magic and JSON length), the JSON
// text, then every image's PNG bytes. Nothing is joined into one buffer.
class BinaryReply {
 public:
  size_t size() const { return size_; }
  // Up to `max` bytes from `offset` on (empty at or past the end), without copying.
  std::string_view at(size_t offset, size_t max) const;

  // The JSON text and the images, for tests and the bench.
  const std::string& json() const { return json_; }
  const std::vector<std::vector<uint8_t>>& images() const { return images_; }

 private:
  friend BinaryReply binary_reply(Reply reply);
  void finish();

  std::string head_;
  std::string json_;
  std::vector<std::vector<uint8_t>> images_;
  std::vector<size_t> starts_;  // offset of each piece: head, json, images...
  size_t size_ = 0;
};

// Turns a successful reply (status 200) into its binary form. Every picture of its
// layer document becomes the object {"pngOffset": o, "pngLength": n}: the PNG file is
// the n bytes at o, counted from the first byte after the JSON text; the rest of the
// JSON is the document as "/parse" writes it. A picture with the bytes of the one
// before it (an image and its thumbnail with the same PNG) shares them. A reply given
// as raw JSON text (a project file) has every string that is a PNG data URI taken out
// of the text itself: every other byte of it stays as it was.
BinaryReply binary_reply(Reply reply);

}  // namespace layova
