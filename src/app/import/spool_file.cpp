/*
 * Streams bytes into a freshly created file through a buffer of 1 MiB and deletes that file at the
 * end. Bytes go from write() through flush() to write_all(), and close() has to run before a
 * reader can see the tail still held in memory. Two members carry the state: fd_ is negative once
 * the file is closed, and path_ is empty once nothing is left to delete. A write or close that the
 * system refuses discards the file before the exception leaves.
 */
#include "app/import/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#endif

namespace layova {

namespace {

inline constexpr char kSpoolPrefix[] = "temp_upload_";
inline constexpr char kSpoolSuffix[] = ".psd";
inline constexpr int kSpoolNameAttempts = 8;
// Bytes gathered before one write: uploads arrive in pieces of a few kilobytes, and
// one system call per piece cost more than the copy into this buffer.
inline constexpr size_t kSpoolBlockBytes = size_t{1} << 20;

#ifdef _WIN32
// O_EXCL makes open() fail on a name that exists, so another import's file is not reused or
// overwritten.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
constexpr int kOwnerOnly = _S_IREAD | _S_IWRITE;
#else
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int kOwnerOnly = S_IRUSR | S_IWUSR;
#endif

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

SpoolFile::SpoolFile(const std::string& dir) {
  std::random_device random;
  for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
    static const char kHex[] = "0123456789abcdef";
    std::string name = kSpoolPrefix;
    for (int i = 0; i < 4; ++i) {
      uint32_t word = random();
      for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) name += kHex[word & 15];
    }
    std::string path = dir + "/" + name + kSpoolSuffix;
    int fd = ::open(path.c_str(), kCreateFlags, kOwnerOnly);
    if (fd >= 0) {
      path_ = path;
      fd_ = fd;
      pending_.reserve(kSpoolBlockBytes);
      return;
    }
    // Only a name collision is worth another draw; a missing folder or denied access would fail
    // the same way again.
    if (errno != EEXIST) throw std::runtime_error(errno_text("cannot create a spool file in " + dir, errno));
  }
  throw std::runtime_error("cannot create a spool file in " + dir + ": every name tried exists");
}

SpoolFile::~SpoolFile() { discard(); }

void SpoolFile::write(const char* data, size_t size) {
  if (fd_ < 0) throw std::runtime_error("cannot write the spool file " + path_ + ": it is closed");
  // Flushing first keeps the bytes in order when the large piece below goes round the buffer.
  if (pending_.size() + size > kSpoolBlockBytes) flush();
  // A piece as large as the buffer goes to the file as it is, without a copy.
  if (size >= kSpoolBlockBytes) {
    write_all(data, size);
    return;
  }
  pending_.insert(pending_.end(), data, data + size);
}

void SpoolFile::flush() {
  write_all(pending_.data(), pending_.size());
  pending_.clear();
}

void SpoolFile::write_all(const char* data, size_t size) {
  while (size > 0) {
    auto n = ::write(fd_, data, static_cast<unsigned>(std::min<size_t>(size, kSpoolBlockBytes)));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is reported as EIO, since retrying it could loop forever. The path is copied
    // because discard() clears it before the message is built.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      std::string path = path_;
      discard();
      throw std::runtime_error(errno_text("cannot write the spool file " + path, err));
    }
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<size_t>(n);
  }
}

void SpoolFile::close() {
  if (fd_ < 0) return;
  flush();
  int fd = fd_;
  // Cleared before ::close() so that discard() cannot close the same descriptor number twice.
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    std::string path = path_;
    discard();
    throw std::runtime_error(errno_text("cannot write the spool file " + path, err));
  }
}

void SpoolFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return;
  // path_ is emptied before the unlink, so after a failure the destructor does not try again.
  std::string path = std::move(path_);
  path_.clear();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error(errno_text("cannot remove the spool file " + path, errno));
}

void SpoolFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace layova
