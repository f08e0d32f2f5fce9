// The upload of "/parse" as it arrives: the multipart body is read piece by piece and
// the field "file" goes straight to where its branch reads it: a document into a
// spool file in the base folder, a project file or a flat image into memory, each
// under a size limit of its own; fields named beforehand beside it ("/save_psd" sends
// its edits so, "/replace_contents" its new picture) are kept in memory. Nothing of it
// stays behind when the reading stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/import/spool_file.h"
#include "app/multipart.h"

namespace layova {

// Size limits of "/parse". A request over a limit is answered 413 and what was
// received of it is dropped.
// Whole request body. Documents go to disk as they arrive, so this bounds the disk the
// spool file takes, not memory; large PSB files pass a gigabyte.
inline constexpr uint64_t kMaxUploadBytes = uint64_t{4} << 30;
// A project file is read into memory and handed back whole; the page's projects hold
// every layer as Base64 PNG, about the size of the document they came from.
inline constexpr size_t kMaxProjectBytes = size_t{1} << 30;
// A flat PNG or JPEG is decoded from memory; its decoded pixels are limited by the
// image module (16384 pixels a side), which no larger file is needed for.
inline constexpr size_t kMaxImageUploadBytes = size_t{512} << 20;

// Imports (documents and images) that run at once; more wait their turn, holding
// only their spool file or their bytes. Each import already spreads its layers over
// every core (the shared worker pool), so a third one at once would only share the
// same cores, while it holds a document's worth of layer buffers: peak memory stays
// that of two imports, whatever the number of uploads.
inline constexpr int kMaxConcurrentImports = 2;

// Where the route table's pre-routing keeps an upload request's Content-Type while the
// server hands its body over as raw bytes; the upload routes read the boundary from it.
inline constexpr char kUploadContentTypeHeader[] = "X-Layova-Parse-Content-Type";

struct UploadLimits {
  uint64_t body = kMaxUploadBytes;
  size_t project = kMaxProjectBytes;
  size_t image = kMaxImageUploadBytes;
};

// The upload dispatch on the lower-cased file name: ".layova"/".json" a project file,
// ".png"/".jpg"/".jpeg" a flat image, every other name (none included) a document.
enum class UploadKind { kProject, kImage, kDocument };
UploadKind upload_kind(const std::string& filename);

class UploadReceiver {
 public:
  enum class Outcome {
    kComplete,   // the field "file" was read whole
    kNoFile,     // the body is complete and holds no field "file"
    kMalformed,  // the body is no valid multipart/form-data (or ends early)
    kTooLarge,   // a limit was passed
    kFailed,     // the spool file could not be made or written: failure() says why
  };

  // `declared_size`: the body's Content-Length, 0 when unknown; a project or an image
  // is given that much memory at once instead of growing step by step.
  UploadReceiver(const std::string& boundary, std::string spool_dir, UploadLimits limits = {},
                 uint64_t declared_size = 0);

  // The next piece of the body as it came off the connection. False: stop reading,
  // outcome() says why.
  bool feed(const char* data, size_t size);
  // Once the reading has ended (`read_all`: the connection delivered the whole body).
  // Anything but kComplete has removed the spool file.
  Outcome outcome(bool read_all);

  // Keeps the first field named `name` (a text beside "file", under the project
  // limit) instead of passing it by; call before the first feed().
  void keep_text_field(std::string name) {
    text_name_ = name;
    keep_field(std::move(name), limits_.project);
  }
  // That field's text; empty when the body held none.
  const std::string& text_field() const { return field(text_name_).content; }
  bool has_text_field() const { return field(text_name_).found; }

  // A field kept beside "file": its bytes and the file name the client gave it.
  struct KeptField {
    std::string content;
    std::string filename;
    bool found = false;
    size_t limit = 0;
  };
  // Keeps the first field named `name`, of at most `limit` bytes (more answers
  // kTooLarge); call before the first feed(). Several fields may be kept.
  void keep_field(std::string name, size_t limit) { kept_[std::move(name)].limit = limit; }
  // The kept field of that name; an empty one, not found, when the body held none.
  const KeptField& field(const std::string& name) const;

  const std::string& filename() const { return filename_; }
  UploadKind kind() const { return kind_; }
  // The content of a project file or an image; empty for a document.
  std::string& content() { return content_; }
  // The spool file of a document, written, not yet closed.
  SpoolFile& spool() { return *spool_; }
  const std::string& failure() const { return failure_; }
  const std::string& limit_passed() const { return limit_passed_; }

 private:
  bool start_part(const MultipartPart& part);
  bool take_data(const char* data, size_t size);
  bool too_large(const std::string& what);

  std::string spool_dir_;
  UploadLimits limits_;
  MultipartReader reader_;
  uint64_t declared_size_ = 0;
  uint64_t received_ = 0;
  bool in_file_ = false;
  bool found_ = false;
  std::string text_name_;
  std::map<std::string, KeptField> kept_;
  KeptField* in_kept_ = nullptr;  // the kept field being read, if any
  std::string filename_;
  UploadKind kind_ = UploadKind::kDocument;
  std::string content_;
  std::optional<SpoolFile> spool_;
  std::string failure_;
  std::string limit_passed_;
};

}  // namespace layova
