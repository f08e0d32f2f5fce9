#include "document/binary_reply.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "document/base64.h"
#include "document/json_text.h"
#include "app/import/timing.h"
#include "app/import/worker_pool.h"

namespace layova {

namespace {

constexpr std::string_view kPngDataUriPrefix = "data:image/png;base64,";

// The reference of a picture whose bytes lie at `offset`.
Json reference(uint64_t offset, size_t length) { return Json{{"pngOffset", offset}, {"pngLength", length}}; }

// Replaces the pictures of a document's members by references and moves their PNG
// bytes into `images`. A picture with the bytes of the one before it (a thumbnail
// that is its image's own PNG, right after it) gets the same reference.
void take_pictures(Json& members, std::vector<std::vector<uint8_t>>& images) {
  uint64_t offset = 0;
  Json previous;
  for (Json* value : pictures_in(members)) {
    Json::binary_t& png = value->get_binary();
    if (!images.empty() && static_cast<const std::vector<uint8_t>&>(png) == images.back()) {
      *value = previous;
      continue;
    }
    previous = reference(offset, png.size());
    offset += png.size();
    images.push_back(std::move(static_cast<std::vector<uint8_t>&>(png)));
    *value = previous;
  }
}

// The PNG files of Base64 texts, in text order: each text's reference, or nullopt
// where the text is no Base64 and stays as it is; the files go into `images`. A
// thumbnail that fits already is its image's data URI again, right after it: it gets
// the same reference. The texts are decoded on the import's worker pool, since a large
// project's hundred megabytes of them would otherwise be decoded on one core while
// the page waits.
std::vector<std::optional<Json>> take_pngs(const std::vector<std::string_view>& base64,
                                           std::vector<std::vector<uint8_t>>& images) {
  std::vector<bool> repeat(base64.size(), false);
  for (size_t i = 1; i < base64.size(); ++i) repeat[i] = base64[i] == base64[i - 1];
  std::vector<std::optional<std::vector<uint8_t>>> pngs(base64.size());
  WorkerPool::shared().parallel_for(base64.size(), [&](size_t i) {
    if (!repeat[i]) pngs[i] = base64_decode(base64[i]);
  });
  std::vector<std::optional<Json>> refs(base64.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < base64.size(); ++i) {
    if (repeat[i]) {
      refs[i] = refs[i - 1];
    } else if (pngs[i]) {
      refs[i] = reference(offset, pngs[i]->size());
      offset += pngs[i]->size();
      images.push_back(std::move(*pngs[i]));
    }
  }
  return refs;
}

// A PNG data URI string in a JSON text: where the string lies, quotes included, and
// the Base64 text inside it.
struct UriInText {
  size_t begin = 0, end = 0;
  std::string_view base64;
};

// Every string value of a JSON text that is a PNG data URI, in text order. Object keys
// are left alone, and so is text inside other strings, where a quote is escaped and
// starts nothing.
std::vector<UriInText> find_images_in_text(std::string_view text) {
  std::vector<UriInText> found;
  const std::string_view opening = "\"data:image/png;base64,";
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    if (text.compare(i, opening.size(), opening) == 0) {
      const size_t start = i + opening.size();
      const size_t close = text.find('"', start);
      if (close == std::string_view::npos) break;
      const std::string_view inside = text.substr(start, close - start);
      // Base64 needs no escapes, so such a string ends at the first quote.
      if (inside.find('\\') == std::string_view::npos) {
        const size_t next = text.find_first_not_of(" \t\r\n", close + 1);
        if (next == std::string_view::npos || text[next] != ':') found.push_back({i, close + 1, inside});
        i = close + 1;
        continue;
      }
    }
    // Any other string: on past its closing quote.
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        ++i;
        break;
      }
    }
  }
  return found;
}

// take_images on a JSON text as it is (a project file): each PNG data URI string is
// replaced by its reference in the text itself, and every other byte is kept.
std::string take_images_from_text(std::string text, std::vector<std::vector<uint8_t>>& images) {
  const std::vector<UriInText> uris = find_images_in_text(text);
  if (uris.empty()) return text;
  std::vector<std::string_view> base64;
  for (const UriInText& u : uris) base64.push_back(u.base64);
  const std::vector<std::optional<Json>> refs = take_pngs(base64, images);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t i = 0; i < uris.size(); ++i) {
    out.append(text, at, uris[i].begin - at);
    at = uris[i].end;
    if (refs[i]) out += refs[i]->dump();
    else out.append(text, uris[i].begin, uris[i].end - uris[i].begin);
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

void BinaryReply::finish() {
  head_.assign(kBinaryReplyMagic, sizeof kBinaryReplyMagic);
  uint64_t length = json_.size();
  for (int i = 0; i < 8; ++i) head_ += static_cast<char>((length >> (8 * i)) & 0xff);
  starts_.clear();
  size_ = 0;
  starts_.push_back(size_);
  size_ += head_.size();
  starts_.push_back(size_);
  size_ += json_.size();
  for (const auto& image : images_) {
    starts_.push_back(size_);
    size_ += image.size();
  }
}

std::string_view BinaryReply::at(size_t offset, size_t max) const {
  if (offset >= size_) return {};
  // The last piece starting at or before offset; empty pieces are skipped past.
  size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  std::string_view piece;
  if (k == 0) {
    piece = head_;
  } else if (k == 1) {
    piece = json_;
  } else {
    const auto& image = images_[k - 2];
    piece = std::string_view(reinterpret_cast<const char*>(image.data()), image.size());
  }
  piece.remove_prefix(offset - starts_[k]);
  return piece.substr(0, max);
}

BinaryReply binary_reply(Reply reply) {
  BinaryReply out;
  timing::Scope scope(timing::kJson);
  if (reply.document) {
    Json members = document_members(std::move(*reply.document));
    take_pictures(members, out.images_);
    out.json_ = json_text(members);
  } else if (!reply.raw_json.empty()) {
    out.json_ = take_images_from_text(std::move(reply.raw_json), out.images_);
  } else {
    out.json_ = json_text(reply.body);
  }
  out.finish();
  return out;
}

}  // namespace layova
