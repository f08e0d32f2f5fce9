// A multipart/form-data body (RFC 7578) read as it arrives, piece by piece: each
// part's header is handed over once, its content in pieces as the bytes come, so an
// upload of any size passes through a few kilobytes of memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace layova {

// The boundary parameter of a multipart/form-data Content-Type header value, or the
// empty text when the value is no multipart/form-data or names no boundary.
std::string multipart_boundary(const std::string& content_type);

struct MultipartPart {
  std::string name;      // the form field's name
  std::string filename;  // as the client sent it; empty when there is none
};

class MultipartReader {
 public:
  // Called at each part's header; false stops the reading.
  using PartStart = std::function<bool(const MultipartPart& part)>;
  // Called with the content of the part last started, in order; false stops.
  using PartData = std::function<bool(const char* data, size_t size)>;

  MultipartReader(std::string boundary, PartStart on_part, PartData on_data);

  // Takes the next piece of the body. False when the body is malformed (error() says
  // how) or a callback said stop; nothing more should be fed then.
  bool feed(const char* data, size_t size);
  // True once the closing delimiter has been read: every part's content is complete.
  bool complete() const { return state_ == State::kEpilogue; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue, kFailed };
  bool fail(const std::string& why);
  bool read_headers(std::string_view head);

  std::string delimiter_;  // CRLF "--" boundary
  PartStart on_part_;
  PartData on_data_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet taken: at most a delimiter's length, or a header
  std::string error_;
};

}  // namespace layova
