/*
 * Makes a file's bytes available as read-only memory, with one implementation for Windows and one
 * for POSIX systems. map_file accepts only a non-empty regular file and closes its file handle on
 * every path, so the returned FileMap is all that is left to manage. Its data pointer is set when
 * there is a mapping to release, and the caller must then pass it to unmap_file once; a small
 * POSIX file lives in the vector instead. The two page functions are hints and do nothing on
 * Windows.
 */
#include "psd/file_map.h"

#include <cstdint>
#include <cstring>

#include "psd/psd.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace psd::detail {

#ifdef _WIN32

namespace {

// The first call measures, the second fills. The length is passed explicitly, so no terminator is
// counted, and an empty path gives an empty string.
std::wstring widen(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Must run before any other system call that could replace the last error code. The system's text
// ends in a full stop and line break, trimmed so that it fits inside a message.
std::string system_error_text() {
  DWORD code = GetLastError();
  char buffer[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                           sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == '.')) buffer[--n] = '\0';
  return n > 0 ? std::string(buffer, n) : "system error " + std::to_string(code);
}

}  // namespace

FileMap map_file(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Error("cannot open '" + path + "': " + system_error_text(), ErrorCode::Io);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    // Taken before CloseHandle, which may overwrite the error code.
    std::string why = system_error_text();
    CloseHandle(file);
    throw Error("cannot read '" + path + "': " + why, ErrorCode::Io);
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    throw Error("cannot read '" + path + "': not a regular file", ErrorCode::Io);
  }
  // An empty file cannot be mapped, so it is refused here with a clearer reason.
  if (size.QuadPart == 0) {
    CloseHandle(file);
    throw Error("not a Photoshop document (empty file)", ErrorCode::NotADocument);
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  std::string why = mapping ? "" : system_error_text();
  // The mapping object keeps its own reference to the file, so the handle is no longer needed,
  // whether or not the mapping succeeded.
  CloseHandle(file);
  if (!mapping) throw Error("cannot map '" + path + "': " + why, ErrorCode::Io);
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  why = view ? "" : system_error_text();
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (!view) throw Error("cannot map '" + path + "': " + why, ErrorCode::Io);
  return FileMap{view, static_cast<size_t>(size.QuadPart), {}};
}

void unmap_file(const FileMap& map) {
  if (map.data) UnmapViewOfFile(map.data);
}

void drop_pages(const void*, size_t) {}

void advise_huge_pages(void*, size_t) {}

#else

FileMap map_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open '" + path + "': " + std::strerror(errno), ErrorCode::Io);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved because close may change errno.
    int e = errno;
    ::close(fd);
    throw Error("cannot read '" + path + "': " + std::strerror(e), ErrorCode::Io);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("cannot read '" + path + "': not a regular file", ErrorCode::Io);
  }
  if (st.st_size == 0) {
    ::close(fd);
    throw Error("not a Photoshop document (empty file)", ErrorCode::NotADocument);
  }
  // The limit is inclusive: a file of exactly 4194304 bytes is still read. data stays null on this
  // path, which tells unmap_file that there is nothing to unmap.
  if (static_cast<uint64_t>(st.st_size) <= kReadWholeFileBytes) {
    FileMap read;
    read.size = static_cast<size_t>(st.st_size);
    read.bytes.resize(read.size);
    // read may deliver less than asked, so the loop continues from what has arrived. An
    // interrupted call is repeated; zero means the file ended before the size fstat gave.
    for (size_t at = 0; at < read.size;) {
      const ssize_t n = ::read(fd, read.bytes.data() + at, read.size - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
        ::close(fd);
        throw Error("cannot read '" + path + "': " + why, ErrorCode::Io);
      }
      at += static_cast<size_t>(n);
    }
    ::close(fd);
    return read;
  }
  // The mapping outlives the descriptor closed below. Failure is reported as MAP_FAILED, which is
  // not null.
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw Error("cannot map '" + path + "': " + std::strerror(errno), ErrorCode::Io);
  return FileMap{map, static_cast<size_t>(st.st_size), {}};
}

void unmap_file(const FileMap& map) {
  if (map.data) munmap(map.data, map.size);
}

// Rounds the start up and the end down, so pages shared with neighbouring data stay. With
// 4096-byte pages, p = 5000 and n = 10000 give 8192 to 12288, one page. Only for file mappings: on
// Linux, private anonymous memory would read back as zeros.
void drop_pages(const void* p, size_t n) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  // The result is ignored because the buffer works the same without large pages.
  madvise(p, n, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

#endif

}  // namespace psd::detail
