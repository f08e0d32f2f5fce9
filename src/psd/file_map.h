// Read-only file mappings and page hints, the reader's only calls into the operating
// system: POSIX mmap/madvise, or the Windows file-mapping API.
#pragma once

#include <cstddef>
#include <string>

namespace psd::detail {

struct FileMap {
  void* data = nullptr;
  size_t size = 0;
};

// Maps a regular, non-empty file read-only; throws psd::Error with the reason.
FileMap map_file(const std::string& path);
void unmap_file(const FileMap& map);
// The pages wholly inside [p, p + n) of a mapping may be dropped from memory; they
// are read from the file again if touched. Does nothing where the system cannot.
void drop_pages(const void* p, size_t n);
// Asks for large pages under a big buffer; a hint only.
void advise_huge_pages(void* p, size_t n);

}  // namespace psd::detail
