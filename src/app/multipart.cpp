#include "app/multipart.h"

#include <utility>

#include "app/ascii.h"

namespace layova {

namespace {

// A part's header block larger than this is refused: browsers send two or three short
// lines, and the block is held in memory until its end is seen.
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
// RFC 2046: a boundary has 1 to 70 characters.
inline constexpr size_t kMaxBoundaryLength = 70;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.psd"`:
// calls fn(name, value) for each, values unquoted (backslash escapes undone).
template <typename Fn>
void for_each_parameter(std::string_view value, Fn fn) {
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    size_t eq = value.find('=', at);
    if (eq == std::string_view::npos) return;
    std::string_view name = trim(value.substr(at, eq - at));
    size_t pos = eq + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::string text;
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        text += value[pos];
      }
      at = value.find(';', pos);
    } else {
      size_t end = value.find(';', pos);
      text = std::string(trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
      at = end;
    }
    fn(name, text);
  }
}

}  // namespace

std::string multipart_boundary(const std::string& content_type) {
  std::string_view value(content_type);
  std::string_view type = trim(value.substr(0, value.find(';')));
  if (!iequals(type, "multipart/form-data")) return "";
  std::string boundary;
  for_each_parameter(value, [&](std::string_view name, const std::string& text) {
    if (iequals(name, "boundary") && boundary.empty()) boundary = text;
  });
  return boundary.size() <= kMaxBoundaryLength ? boundary : "";
}

MultipartReader::MultipartReader(std::string boundary, PartStart on_part, PartData on_data)
    : delimiter_("\r\n--" + boundary), on_part_(std::move(on_part)), on_data_(std::move(on_data)) {
  // The first delimiter may open the body without a line break before it.
  pending_ = "\r\n";
}

bool MultipartReader::fail(const std::string& why) {
  state_ = State::kFailed;
  if (error_.empty()) error_ = why;
  pending_.clear();
  return false;
}

bool MultipartReader::read_headers(std::string_view head) {
  MultipartPart part;
  bool form_data = false;
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a part's header line has no colon");
    if (!iequals(trim(line.substr(0, colon)), "content-disposition")) continue;
    std::string_view value = trim(line.substr(colon + 1));
    form_data = iequals(trim(value.substr(0, value.find(';'))), "form-data");
    for_each_parameter(value, [&](std::string_view name, const std::string& text) {
      if (iequals(name, "name")) part.name = text;
      if (iequals(name, "filename")) part.filename = text;
    });
  }
  if (!form_data) return fail("a part has no Content-Disposition: form-data header");
  if (!on_part_(part)) return fail("stopped");
  return true;
}

bool MultipartReader::feed(const char* data, size_t size) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kEpilogue) return true;  // whatever follows the close is ignored
  // The bytes are read where they lie; only what is left over (a part of a delimiter
  // or header still to come) waits in pending_ for the next piece.
  std::string_view input(data, size);
  if (!pending_.empty()) {
    pending_.append(data, size);
    input = pending_;
  }
  size_t at = 0;  // bytes of input taken
  for (;;) {
    std::string_view rest = input.substr(at);
    if (state_ == State::kPreamble || state_ == State::kContent) {
      size_t hit = rest.find(delimiter_);
      if (hit == std::string_view::npos) {
        // Keep what could still begin a delimiter; the rest is content (or preamble).
        size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        while (keep > 0 && rest.substr(rest.size() - keep) != std::string_view(delimiter_).substr(0, keep)) --keep;
        size_t take = rest.size() - keep;
        if (state_ == State::kContent && take > 0 && !on_data_(rest.data(), take)) return fail("stopped");
        at += take;
        break;
      }
      if (state_ == State::kContent && hit > 0 && !on_data_(rest.data(), hit)) return fail("stopped");
      at += hit + delimiter_.size();
      state_ = State::kAfterDelimiter;
    } else if (state_ == State::kAfterDelimiter) {
      // "--" closes the body; otherwise optional blanks, then CRLF before the header.
      if (rest.size() < 2) break;
      if (rest.compare(0, 2, "--") == 0) {
        state_ = State::kEpilogue;
        pending_.clear();
        return true;
      }
      size_t blanks = 0;
      while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
      if (rest.size() - blanks < 2) {
        if (blanks > kMaxPartHeaderBytes) return fail("a delimiter line does not end");
        break;
      }
      if (rest.compare(blanks, 2, "\r\n") != 0) return fail("a delimiter is followed by neither CRLF nor \"--\"");
      at += blanks + 2;
      state_ = State::kHeaders;
    } else if (state_ == State::kHeaders) {
      // An empty header block is allowed: the blank line then comes at once.
      size_t end = rest.compare(0, 2, "\r\n") == 0 ? 0 : rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxPartHeaderBytes) return fail("a part's header is larger than 16 KB");
        break;
      }
      if (end > kMaxPartHeaderBytes) return fail("a part's header is larger than 16 KB");
      if (!read_headers(rest.substr(0, end))) return false;
      at += end == 0 ? 2 : end + 4;
      state_ = State::kContent;
    } else {
      break;
    }
  }
  if (pending_.empty()) pending_.assign(input.substr(at));
  else pending_.erase(0, at);
  return true;
}

}  // namespace layova
