#include "document/json_text.h"

#include <algorithm>

namespace layova {

namespace {

// Plain strings at least this long become pieces of their own, pointed to in place;
// shorter ones are copied into the short runs.
constexpr size_t kReferencedStringBytes = 4096;

// Printable ASCII other than '"' and '\\': what the JSON writer leaves unchanged.
// Tested a block at a time without a branch per byte, so the compiler tests 16 bytes
// at once (20x faster): the data URIs that make up nearly all of a reply pass here.
bool plain(const std::string& s) {
  constexpr size_t kBlock = 256;
  for (size_t at = 0; at < s.size(); at += kBlock) {
    const size_t end = std::min(s.size(), at + kBlock);
    unsigned char bad = 0;
    for (size_t i = at; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      bad |= static_cast<unsigned char>(c - 0x20) >= 0x5f;  // below 0x20 or from 0x7f up
      bad |= c == '"';
      bad |= c == '\\';
    }
    if (bad) return false;
  }
  return true;
}

std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Walks the value, appending short text to `own_` and recording where pieces begin.
// Short runs are recorded as offsets into `own_` first (it may still move) and turned
// into pointers once it is complete.
class JsonPieces::Builder {
 public:
  explicit Builder(JsonPieces& out) : out_(out) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        text("{");
        bool first = true;
        for (const auto& [key, member] : v.items()) {
          if (!first) text(",");
          first = false;
          string(key);
          text(":");
          value(member);
        }
        text("}");
        break;
      }
      case Json::value_t::array: {
        text("[");
        bool first = true;
        for (const Json& item : v) {
          if (!first) text(",");
          first = false;
          value(item);
        }
        text("]");
        break;
      }
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      default:
        text(library_text(v));
        break;
    }
  }

  void finish() {
    close_run();
    for (size_t i = 0; i < out_.pieces_.size(); ++i)
      if (!out_.pieces_[i].data) out_.pieces_[i].data = out_.own_.data() + run_offsets_[i];
  }

 private:
  void string(const std::string& s) {
    if (!plain(s)) {
      text(library_text(Json(s)));
      return;
    }
    if (s.size() < kReferencedStringBytes) {
      text("\"");
      text(s);
      text("\"");
      return;
    }
    text("\"");
    close_run();
    add(s.data(), s.size(), 0);
    text("\"");
  }

  void text(std::string_view t) {
    if (!in_run_) {
      in_run_ = true;
      run_start_ = out_.own_.size();
    }
    out_.own_.append(t);
  }

  void close_run() {
    if (!in_run_) return;
    in_run_ = false;
    add(nullptr, out_.own_.size() - run_start_, run_start_);
  }

  // data null: a short run at `own_offset` in own_.
  void add(const char* data, size_t size, size_t own_offset) {
    out_.pieces_.push_back({out_.size_, data, size});
    run_offsets_.push_back(own_offset);
    out_.size_ += size;
  }

  JsonPieces& out_;
  std::vector<size_t> run_offsets_;  // per piece: where its short run starts in own_
  bool in_run_ = false;
  size_t run_start_ = 0;
};

JsonPieces::JsonPieces(const Json& body) {
  Builder b(*this);
  b.value(body);
  b.finish();
}

std::string_view JsonPieces::at(size_t offset, size_t max) const {
  if (offset >= size_) return {};
  // The last piece starting at or before offset (no piece is empty, so starts rise).
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](size_t off, const Piece& p) { return off < p.start; });
  const Piece& p = *(it - 1);
  const size_t skip = offset - p.start;
  return {p.data + skip, std::min(max, p.size - skip)};
}

std::string json_text(const Json& body) {
  JsonPieces pieces(body);
  std::string out;
  out.reserve(pieces.size());
  for (size_t at = 0; at < pieces.size();) {
    std::string_view v = pieces.at(at, pieces.size());
    out.append(v);
    at += v.size();
  }
  return out;
}

}  // namespace layova
