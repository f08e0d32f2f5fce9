// layova-bench: runs the import that "/parse" runs for one file, N times in one
// process, and prints where the time goes. Used by `make bench` and by the side by
// side comparison with other importers.
//
//   layova-bench [--repeat N] [-o OUT.json] [--save-text-edit] FILE
//
// With --save-text-edit, a PSD's first type layer then gets new words (a document
// without one: its top layer moves by a pixel), saved as "Save
// as PSD" saves the page's document ("/save_psd": the writer, the merged image and the
// thumbnail drawn again), and the save's time and the peak memory before and after it
// are printed:
//   edit=<what> save_ms=<float> peak_rss_import_mb=<float> peak_rss_save_mb=<float> saved_bytes=<int>
//
// With N > 1 one more run goes first and is not counted, so the figures are those of
// a running (warm) server. Prints the time per phase (averaged over the counted runs;
// phases that run on several threads are summed over them) and ends with
//   median_ms=<float> layers=<int> bytes=<int>
// where a run is the import plus the serialisation of its reply, as the route sends
// it (a document is read from FILE itself, not from a copy), and layers/bytes describe the last run's reply, which goes to OUT.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "app/app.h"
#include "document/json_text.h"
#include "app/import/layer_document.h"
#include "app/import/psd_import.h"
#include "app/import/raster_import.h"
#include "app/import/timing.h"
#include "app/import/worker_pool.h"
#include "app/memory_policy.h"
#include "app/save_psd.h"

namespace {

using layova::Reply;

// CPU time of the whole process so far (every thread, user and system), in ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}
namespace timing = layova::timing;

int usage() {
  std::cerr << "usage: layova-bench [--repeat N] [-o OUT.json] [--save-text-edit] FILE\n";
  return 2;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// Strings that are pictures (data URIs) taken out, as the page leaves them out of its
// save request.
void strip_pictures(layova::Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_string() && it->get_ref<const std::string&>().rfind("data:", 0) == 0) it = v.erase(it);
      else strip_pictures(*it++);
    }
  } else if (v.is_array()) {
    for (layova::Json& item : v) strip_pictures(item);
  }
}

int save_text_edit(const std::string& file, layova::Json document) {
  const double import_peak = peak_rss_mb();
  strip_pictures(document);
  bool edited = false;
  for (layova::Json& layer : document["layers"]) {
    if (!layer.contains("text") || !layer["text"].is_object() || layer.value("kind", "") != "type") continue;
    layer["text"]["text"] = layer["text"].value("text", "") + " (saved)";
    layer["_is_edited"] = true;
    edited = true;
    break;
  }
  const char* what = "new words";
  if (!edited && !document["layers"].empty() && document["layers"][0].contains("bounds")) {
    // A document without type: its top layer moved by a pixel, an edit that is drawn too.
    layova::Json& bounds = document["layers"][0]["bounds"];
    bounds["left"] = bounds.value("left", 0.0) + 1;
    what = "a move";
    edited = true;
  }
  if (!edited) {
    std::cerr << "layova-bench: " << file << " has no layer to edit\n";
    return 1;
  }
  const std::string request = layova::Json{{"document", std::move(document)}}.dump();
  const auto start = std::chrono::steady_clock::now();
  auto saved = layova::save_psd(file, request);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (auto* failed = std::get_if<Reply>(&saved)) {
    std::cerr << "layova-bench: the save failed: " << failed->body.dump() << "\n";
    return 1;
  }
  std::printf("edit=%s save_ms=%.1f peak_rss_import_mb=%.1f peak_rss_save_mb=%.1f saved_bytes=%zu\n", what, ms, import_peak,
              peak_rss_mb(), std::get<std::vector<uint8_t>>(saved).size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  layova::apply_memory_policy();  // as the program does
  layova::share_pool_with_reader();
  int repeat = 1;
  bool save_edit = false;
  std::string out_path, file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
      if (repeat < 1) return usage();
    } else if (arg == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--save-text-edit") {
      save_edit = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (file.empty()) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (file.empty()) return usage();

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "layova-bench: cannot open " << file << "\n";
    return 1;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  // The route's dispatch on the lower-cased file name.
  std::string name = std::filesystem::path(file).filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ends_with(name, ".layova") || ends_with(name, ".json")) {
    std::cerr << "layova-bench: project files are handed back, not imported: " << file << "\n";
    return 2;
  }
  bool raster = ends_with(name, ".png") || ends_with(name, ".jpg") || ends_with(name, ".jpeg");
  // As set-up does at start: text recognition when libtesseract and its data are there.
  if (raster) layova::HAS_TESSERACT = layova::ocr::ocr_available();

  std::vector<double> run_ms;
  std::vector<long long> phase_us(timing::kPhaseCount, 0);
  // The last run's reply and the pieces of its text, as the route sends them.
  std::unique_ptr<Reply> reply;
  std::unique_ptr<layova::JsonPieces> text;
  size_t layers = 0;
  const int warmup = repeat > 1 ? 1 : 0;
  double cpu_ms = 0;
  for (int run = -warmup; run < repeat; ++run) {
    double cpu_before = process_cpu_ms();
    text.reset();
    reply.reset();
    timing::reset();
    auto start = std::chrono::steady_clock::now();
    // A document is imported where it lies, as the route imports the spool file that
    // the upload streamed to disk; the copy to that file belongs to the upload.
    reply = std::make_unique<Reply>(raster ? layova::parse_raster_image(content) : layova::import_psd_file(file));
    {
      timing::Scope scope(timing::kJson);
      // The route's reply text: the document written as "/parse" writes it.
      *reply = layova::with_json_body(std::move(*reply));
      text = std::make_unique<layova::JsonPieces>(reply->body);
    }
    layers = reply->body.contains("layers") ? reply->body["layers"].size() : 0;
    if (run < 0) continue;  // the warm-up run
    run_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu_ms += process_cpu_ms() - cpu_before;
    for (int p = 0; p < timing::kPhaseCount; ++p) phase_us[p] += timing::counters_us()[p].load();
  }

  if (!out_path.empty()) {
    std::ofstream out(out_path, std::ios::binary);
    for (size_t at = 0; at < text->size() && out;) {
      std::string_view piece = text->at(at, text->size());
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      at += piece.size();
    }
    if (!out) {
      std::cerr << "layova-bench: cannot write " << out_path << "\n";
      return 1;
    }
  }

  std::vector<double> sorted = run_ms;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                    : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("file %s, %zu bytes, %d run(s)%s\n", file.c_str(), content.size(), repeat,
              warmup ? " after one warm-up run" : "");
  std::printf("phase times per run (thread time, summed over threads):\n");
  for (int p = 0; p < timing::kPhaseCount; ++p) {
    if (phase_us[p] == 0) continue;
    double ms = phase_us[p] / 1000.0 / repeat;
    std::printf("  %-11s %10.2f ms  %5.1f %% of the median run\n", timing::phase_name(static_cast<timing::Phase>(p)),
                ms, median > 0 ? 100.0 * ms / median : 0.0);
  }
  std::printf("runs (ms):");
  for (double ms : run_ms) std::printf(" %.2f", ms);
  std::printf("\nCPU per run (all threads): %.1f ms\n", cpu_ms / repeat);
  std::printf("median_ms=%.3f layers=%zu bytes=%zu\n", median, layers, text->size());
  if (save_edit && !raster) return save_text_edit(file, std::move(reply->body));
  return 0;
}
