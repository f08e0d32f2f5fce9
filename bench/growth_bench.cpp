// layova-growth-bench: how the import's cost grows with the document. Writes layered
// documents of 1x, 4x, 16x ... the pixels of a 4000 x 3000, 8-layer document (PSB from
// 16x on), imports each with layova-bench in a process of its own, and prints its time
// and peak resident memory (the child's maxrss), per document and per megapixel.
//
//   layova-growth-bench [--scales 1,4,16] [--dir /tmp] [--bench PATH] [--write-only]
//
// --write-only writes the documents into DIR (layova-growth-{scale}x.psd or .psb),
// prints their paths and leaves them there, for the page's benchmark.
//
// Layers are smooth ramps with a little noise (photo-like for PNG and RLE), sized and
// placed like ../shared/peer/make-large-psd's. Documents are written whole in memory
// before they go to disk (about three times the file size), then removed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/psd_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBaseWidth = 4000;
constexpr int kBaseHeight = 3000;
constexpr int kLayers = 8;
constexpr int kPsbFromScale = 16;

std::vector<uint8_t> make_document(int width, int height, bool psb) {
  psd_fixture::DocSpec d;
  d.psb = psb;
  d.width = width;
  d.height = height;
  uint32_t noise = 2463534242u;
  for (int i = 1; i <= kLayers; ++i) {
    int lw = width * (50 + (i * 37) % 50) / 100, lh = height * (50 + (i * 53) % 50) / 100;
    int x = (width - lw) * ((i * 29) % 100) / 100, y = (height - lh) * ((i * 71) % 100) / 100;
    psd_fixture::LayerSpec l;
    l.name = "Layer " + std::to_string(i);
    l.left = x, l.top = y, l.right = x + lw, l.bottom = y + lh;
    for (int id : {0, 1, 2, -1}) {
      std::vector<uint8_t> samples(static_cast<size_t>(lw) * lh);
      size_t at = 0;
      for (int row = 0; row < lh; ++row) {
        for (int col = 0; col < lw; ++col) {
          noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
          int ramp = id == -1 ? 255 - (std::abs(col - lw / 2) * 128 / std::max(1, lw / 2))
                              : (col * (id + 1) * 255 / std::max(1, lw) + row * (3 - id) * 255 / std::max(1, lh)) / 2;
          samples[at++] = static_cast<uint8_t>(std::clamp(ramp + static_cast<int>(noise & 7) - 4, 0, 255));
        }
      }
      l.channels.push_back({id, std::move(samples)});
    }
    d.layers.push_back(std::move(l));
  }
  return psd_fixture::write(d);
}

struct Run {
  double median_ms = -1;
  long peak_kb = -1;
};

Run import_with_bench(const std::string& bench, const std::string& file) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(bench.c_str(), "layova-bench", file.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.peak_kb = usage.ru_maxrss;
  size_t at = text.rfind("median_ms=");
  if (at != std::string::npos) run.median_ms = std::atof(text.c_str() + at + 10);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> scales = {1, 4};
  std::string dir = fs::temp_directory_path().string();
  std::string bench = (fs::canonical("/proc/self/exe").parent_path() / "layova-bench").string();
  bool write_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scales" && i + 1 < argc) {
      scales.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) scales.push_back(std::atoi(item.c_str()));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--bench" && i + 1 < argc) {
      bench = argv[++i];
    } else if (arg == "--write-only") {
      write_only = true;
    } else {
      std::fprintf(stderr, "usage: layova-growth-bench [--scales 1,4,16] [--dir DIR] [--bench PATH] [--write-only]\n");
      return 2;
    }
  }
  if (!write_only)
    std::printf("%6s %13s %8s %9s %10s %10s %11s\n", "scale", "size", "Mpx", "file_MB", "import_ms", "ms_per_Mpx",
              "peak_rss_MB");
  for (int scale : scales) {
    double side = std::sqrt(static_cast<double>(scale));
    int width = static_cast<int>(kBaseWidth * side), height = static_cast<int>(kBaseHeight * side);
    bool psb = scale >= kPsbFromScale;
    std::string file = dir + "/layova-growth-" + std::to_string(scale) + "x" + (psb ? ".psb" : ".psd");
    {
      std::vector<uint8_t> bytes = make_document(width, height, psb);
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
      }
    }
    if (write_only) {
      std::printf("%s\n", file.c_str());
      continue;
    }
    double file_mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
    Run run = import_with_bench(bench, file);
    fs::remove(file);
    double mpx = static_cast<double>(width) * height / 1e6;
    std::printf("%6d %6dx%-6d %8.1f %9.1f %10.1f %10.2f %11.1f\n", scale, width, height, mpx, file_mb, run.median_ms,
                run.median_ms / mpx, run.peak_kb / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
