// JSON text of a reply, fast for the layer document: the Base64 data URIs that make
// up nearly all of it are copied in whole instead of being escaped byte by byte, or
// not copied at all when the text is sent as pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"

namespace layova {

// The reply's JSON text as pieces in order: short runs of text made here, and long
// plain strings (the Base64 data URIs) pointed to where they lie in `body`. `body`
// must outlive this object and stay unchanged. Sending the pieces one after another
// sends json_text(body) without ever holding a second copy of the images.
class JsonPieces {
 public:
  explicit JsonPieces(const Json& body);
  JsonPieces(const JsonPieces&) = delete;
  JsonPieces& operator=(const JsonPieces&) = delete;

  size_t size() const { return size_; }
  // Up to `max` bytes of the text from `offset` on (empty at or past the end), without
  // copying: the rest of the piece that holds `offset`.
  std::string_view at(size_t offset, size_t max) const;

 private:
  struct Piece {
    size_t start = 0;  // offset in the whole text
    const char* data = nullptr;
    size_t size = 0;
  };
  class Builder;
  std::string own_;  // the short runs, one after another
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// The same text as body.dump(-1, ' ', false, Json::error_handler_t::replace): compact,
// UTF-8 kept, invalid UTF-8 replaced by U+FFFD. Strings of plain printable ASCII are
// copied as they are; every other value goes through the JSON library's writer.
std::string json_text(const Json& body);

}  // namespace layova
