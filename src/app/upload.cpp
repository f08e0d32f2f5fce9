/*
 * Sorts a multipart body into its destinations while it arrives. feed() counts the bytes and
 * passes them to the multipart reader, which calls back into start_part() for each part and
 * take_data() for its bytes; start_part() sets which destination is current, and take_data()
 * relies on that. A false from either callback means stop, with the reason left in limit_passed_
 * or failure_. outcome() is called last, turns those reasons into one result and drops the data
 * unless everything arrived.
 */
#include "app/upload.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/ascii.h"
#include "app/text_util.h"

namespace layova {

namespace {

// The shift drops any remainder, so a limit of 1.5 MiB would read "1 MB".
std::string megabytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

UploadKind upload_kind(const std::string& filename) {
  std::string name = lower_ascii(filename);
  if (ends_with(name, ".layova") || ends_with(name, ".json")) return UploadKind::kProject;
  if (ends_with(name, ".png") || ends_with(name, ".jpg") || ends_with(name, ".jpeg")) return UploadKind::kImage;
  return UploadKind::kDocument;
}

// The reader's callbacks capture `this`, so the receiver must stay at the same address while it is
// fed.
UploadReceiver::UploadReceiver(const std::string& boundary, std::string spool_dir, UploadLimits limits,
                               uint64_t declared_size)
    : spool_dir_(std::move(spool_dir)),
      limits_(limits),
      reader_(
          boundary, [this](const MultipartPart& part) { return start_part(part); },
          [this](const char* data, size_t size) { return take_data(data, size); }),
      declared_size_(declared_size) {}

// Returns false so that callers can pass it straight on as their stop signal. clear() alone would
// keep the strings' memory, hence the shrink_to_fit() calls.
bool UploadReceiver::too_large(const std::string& what) {
  limit_passed_ = what;
  spool_.reset();
  content_.clear();
  content_.shrink_to_fit();
  for (auto& [name, kept] : kept_) {
    kept.content.clear();
    kept.content.shrink_to_fit();
  }
  return false;
}

// The shared empty field lets a reference be returned for an unknown name without adding it to the
// map.
const UploadReceiver::KeptField& UploadReceiver::field(const std::string& name) const {
  static const KeptField kNone;
  auto it = kept_.find(name);
  return it == kept_.end() ? kNone : it->second;
}

bool UploadReceiver::start_part(const MultipartPart& part) {
  // Only the first field "file" counts, and the first of each field asked for; other
  // fields pass by unread.
  in_kept_ = nullptr;
  // Kept fields are looked up first, so one registered under the name "file" takes the first such
  // part. A repeated kept field fails the `found` test and is passed by.
  if (auto kept = kept_.find(part.name); kept != kept_.end() && !kept->second.found) {
    in_kept_ = &kept->second;
    in_kept_->found = true;
    in_kept_->filename = part.filename;
    in_file_ = false;
    return true;
  }
  // A second "file" part leaves in_file_ false, and take_data() then skips its bytes.
  in_file_ = !found_ && part.name == "file";
  if (!in_file_) return true;
  found_ = true;
  filename_ = part.filename;
  kind_ = upload_kind(filename_);
  if (kind_ != UploadKind::kDocument) {
    size_t limit = kind_ == UploadKind::kProject ? limits_.project : limits_.image;
    // The whole body's size: a little more than the file's, never past the limit.
    content_.reserve(static_cast<size_t>(std::min<uint64_t>(declared_size_, limit)));
    return true;
  }
  try {
    spool_.emplace(spool_dir_);
  } catch (const std::exception& e) {
    failure_ = e.what();
    return false;
  }
  return true;
}

bool UploadReceiver::take_data(const char* data, size_t size) {
  if (in_kept_) {
    // Tested before appending, so the content never grows past its limit.
    if (in_kept_->content.size() + size > in_kept_->limit) {
      // The field's name is only the map's key, so it is found again by comparing addresses; map
      // entries do not move.
      for (const auto& [name, kept] : kept_)
        if (&kept == in_kept_) return too_large("the field \"" + name + "\" is limited to " + megabytes(kept.limit));
    }
    in_kept_->content.append(data, size);
    return true;
  }
  if (!in_file_) return true;
  switch (kind_) {
    case UploadKind::kDocument:
      try {
        spool_->write(data, size);
      } catch (const std::exception& e) {
        failure_ = e.what();
        spool_.reset();
        return false;
      }
      return true;
    case UploadKind::kProject:
      if (content_.size() + size > limits_.project)
        return too_large("a project file is limited to " + megabytes(limits_.project));
      break;
    case UploadKind::kImage:
      if (content_.size() + size > limits_.image)
        return too_large("an image is limited to " + megabytes(limits_.image));
      break;
  }
  content_.append(data, size);
  return true;
}

bool UploadReceiver::feed(const char* data, size_t size) {
  // Counts raw bytes, part headers and boundaries included, and stops before the piece over the
  // limit reaches the reader.
  received_ += size;
  if (received_ > limits_.body) return too_large("an upload is limited to " + megabytes(limits_.body));
  return reader_.feed(data, size);
}

UploadReceiver::Outcome UploadReceiver::outcome(bool read_all) {
  Outcome result = Outcome::kComplete;
  // The order matters: stopping at a limit or a failed write also leaves the body incomplete, so
  // those causes are tested before kMalformed, which would otherwise hide them.
  if (!limit_passed_.empty()) {
    result = Outcome::kTooLarge;
  } else if (!failure_.empty()) {
    result = Outcome::kFailed;
  } else if (!read_all || !reader_.complete()) {
    result = Outcome::kMalformed;
  } else if (!found_) {
    result = Outcome::kNoFile;
  }
  if (result != Outcome::kComplete) {
    spool_.reset();
    content_.clear();
    for (auto& [name, kept] : kept_) kept.content.clear();
  }
  return result;
}

}  // namespace layova
