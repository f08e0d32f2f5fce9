// Read-only file mappings and page hints, the reader's only calls into the operating
// system: POSIX mmap/madvise, or the Windows file-mapping API.
#pragma once

#include "psd/private.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace psd::detail {

struct FileMap {
  void* data = nullptr;  // the mapping, or nullptr when the file was read into `bytes`
  size_t size = 0;
  std::vector<uint8_t> bytes;
};

// Files up to this size are read into memory instead of mapped (POSIX): unmapping
// flushes the TLB of every core that ran the process, by interrupt, which cost a
// small document's import more than the copy (a 22 KB document: 0.15 of 0.6 ms).
inline constexpr size_t kReadWholeFileBytes = size_t{4} << 20;

// Maps a regular, non-empty file read-only, or reads it whole when it is small;
// throws psd::Error with the reason.
FileMap map_file(const std::string& path);
void unmap_file(const FileMap& map);
// The pages wholly inside [p, p + n) of a mapping may be dropped from memory; they
// are read from the file again if touched. Does nothing where the system cannot.
void drop_pages(const void* p, size_t n);
// Asks for large pages under a big buffer; a hint only.
void advise_huge_pages(void* p, size_t n);

}  // namespace psd::detail
