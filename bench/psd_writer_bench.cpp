// psd-writer-bench: saves a document with one edit (its top layer renamed and moved by
// a pixel) beside itself, and prints the milliseconds to open and to save, the output
// size and the process's peak resident memory against the file's size.
// Usage: psd-writer-bench [--repeat N] FILE
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "psd/psd.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else file = argv[i];
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: psd-writer-bench [--repeat N] FILE\n");
    return 2;
  }
  const std::string out = file + ".saved" + std::filesystem::path(file).extension().string();
  try {
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto doc = psd::Document::open_file(file);
      const double open_ms = ms_since(t0);
      const auto walk = doc->walk();
      psd::DocumentEdits edits;
      if (!walk.empty()) {
        psd::LayerEdit e;
        e.layer = static_cast<int>(walk.size()) - 1;
        e.name = "Saved – " + walk.back()->name();
        e.dx = 1;
        edits.layers.push_back(e);
      }
      const auto t1 = std::chrono::steady_clock::now();
      psd::save_document(*doc, edits, out);
      const double save_ms = ms_since(t1);
      std::printf("open_ms=%.1f save_ms=%.1f input_mb=%.1f output_mb=%.1f peak_rss_mb=%.1f\n", open_ms, save_ms,
                  std::filesystem::file_size(file) / 1048576.0, std::filesystem::file_size(out) / 1048576.0, peak_mb());
    }
  } catch (const psd::Error& e) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), e.what());
    return 1;
  }
  std::filesystem::remove(out);
  return 0;
}
