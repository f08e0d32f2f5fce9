// The file a PSD import reads its document from: the upload's bytes on disk in the
// base folder, under a fresh name per import so imports run side by side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace layova {

// Created exclusively, owner-only, as "temp_upload_<32 random hex digits>.psd" (a name
// no other local user can guess ahead of time). Writes are gathered into large blocks.
// The file is removed when the object ends, whatever happened.
class SpoolFile {
 public:
  // Throws std::runtime_error("cannot create a spool file in {dir}: ...").
  explicit SpoolFile(const std::string& dir);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Appends bytes. Throws std::runtime_error("cannot write the spool file ...").
  void write(const char* data, size_t size);
  // Writes what is gathered and closes the file; the reader may open it then.
  void close();
  // Removes the file now; a file that is already gone is no failure. Throws
  // std::runtime_error when it cannot be removed.
  void remove();

  const std::string& path() const { return path_; }
  size_t size() const { return written_ + pending_.size(); }

 private:
  void flush();
  void write_all(const char* data, size_t size);
  void discard() noexcept;

  std::string path_;
  int fd_ = -1;
  size_t written_ = 0;
  std::vector<char> pending_;
};

}  // namespace layova
