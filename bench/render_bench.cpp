// The command line's drawing speed: a 100-row batch over a 2000x2000 document with
// 10 type layers (rows per second as the command line draws them, resident memory
// across the rows; then one step after another, where a row's time goes), and the
// full-size recomposite after an edit of the 5th of 8 layers of a 4000x3000 document
// (made by ../shared/peer/make-large-psd when missing).
//   render-bench [LARGE.psd]     both
//   render-bench --batch | --recomposite [LARGE.psd]
//   render-bench --batch-steps [--keep-alpha]   the steps alone (in a process of their
//       own, so the peak memory is theirs); --keep-alpha writes the opaque rows as
//       RGBA, as the PNG encoder did before it dropped an opaque alpha channel
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/import/psd_import.h"
#include "app/memory_policy.h"
#include "cli/drawing.h"
#include "cli/output_queue.h"
#include "document/document.h"
#include "image/image.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of this process in milliseconds: on a shared machine the wall time also
// counts the other processes' turns.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A photo-like background: smooth colour ramps with a little grain.
image::Image background(int w, int h) {
  image::Image img(w, h, image::Mode::RGBA);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int grain = static_cast<int>(seed >> 28) - 8;
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(60 + 150 * x / w + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(90 + 120 * y / h + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(200 - 120 * (x + y) / (w + h) + grain, 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

// A document of 10 type layers in the style of a corpus document's type layer, over
// a background, at side x side.
layova::Json type_document(int side) {
  // The import answers a typed document; its JSON is what the page reads.
  layova::Reply corpus = layova::with_json_body(layova::import_psd_file(std::string(LAYOVA_SHARED_DIR) + "/corpus/psd-tools/blend-and-clipping.psd"));
  layova::Json style;
  for (const auto& l : corpus.body["layers"]) {
    if (l.value("name", "") == "none" && l.contains("text")) style = l["text"];
  }
  if (style.is_null()) throw std::runtime_error("the corpus document has no type layer \"none\"");
  layova::Json layers = layova::Json::array();
  for (int k = 0; k < 10; ++k) {
    layova::Json t = style;
    // Three times the size, one layer per row of the page.
    t["transform"] = layova::Json::array({3.0, 0.0, 0.0, 3.0, side * 0.1, side * (0.08 + k * 0.09)});
    layers.push_back(layova::Json{{"id", "type_" + std::to_string(k)}, {"name", "Line " + std::to_string(k + 1)}, {"type", "text"},
                                  {"text", t}, {"visible", true}, {"opacity", 1.0}, {"blendMode", "source-over"},
                                  {"bounds", {{"left", 0}, {"top", 0}, {"width", 0}, {"height", 0}}}, {"image", ""}});
  }
  layers.push_back(layova::Json{{"id", "background"}, {"name", "Background"}, {"type", "image"}, {"visible", true}, {"opacity", 1.0},
                                {"blendMode", "source-over"}, {"bounds", {{"left", 0}, {"top", 0}, {"width", side}, {"height", side}}},
                                {"image", layova::image_data_uri(background(side, side))}});
  return layova::Json{{"success", true}, {"width", side}, {"height", side}, {"layers", layers}};
}

std::vector<layova::Edit> row_edits(const std::vector<std::string>& names, int r) {
  std::vector<layova::Edit> edits;
  for (size_t k = 0; k < names.size(); ++k)
    edits.push_back({layova::Edit::Kind::Words, names[k], "Row " + std::to_string(r + 1) + " line " + std::to_string(k + 1)});
  return edits;
}

// The batch as `layova render --data` runs it: rows drawn on this thread, encoded and
// written by the output queue's threads meanwhile.
void batch_bench_queued(layova::Drawing& drawing, const std::vector<std::string>& names, const fs::path& out, int rows, int side) {
  long rss_10 = 0;
  int failed = 0;
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  {
    layova::OutputQueue queue(layova::OutputQueue::default_threads(), layova::Format::Png, std::nullopt, [&](const layova::OutputQueue::Done& d) {
      if (!d.error.empty()) ++failed, std::fprintf(stderr, "row %d: %s\n", d.row, d.error.c_str());
    });
    for (int r = 0; r < rows; ++r) {
      drawing.reset();
      drawing.apply(row_edits(names, r));
      queue.push(r + 1, (out / (std::to_string(r + 1) + ".png")).string(), drawing.render(1));
      if (r == 9) rss_10 = rss_kb();
    }
  }
  const double total = ms_since(start), cpu = cpu_ms() - cpu_start;
  std::printf("BENCH batch (as the command line runs it, %d encoder threads): %d rows, %dx%d PNG, 10 type layers: %.1f rows/s "
              "(%.0f ms a row); %.1f rows per CPU second%s\n",
              layova::OutputQueue::default_threads(), rows, side, side, rows / (total / 1000), total / rows, rows / (cpu / 1000),
              failed ? " (ROWS FAILED)" : "");
  std::printf("BENCH batch memory: resident %.0f MB after row 10, %.0f MB after row %d; peak %.0f MB\n", rss_10 / 1024.0,
              rss_kb() / 1024.0, rows, peak_rss_kb() / 1024.0);
}

// The same rows one step after another on one thread, timing each step.
void batch_bench_steps(layova::Drawing& drawing, const std::vector<std::string>& names, const fs::path& out, int rows, int side,
                       bool keep_alpha) {
  double words_ms = 0, compose_ms = 0, encode_ms = 0, write_ms = 0;
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  for (int r = 0; r < rows; ++r) {
    auto t = Clock::now();
    drawing.reset();
    drawing.apply(row_edits(names, r));
    words_ms += ms_since(t);
    t = Clock::now();
    compose::Image img = drawing.render(1);
    compose_ms += ms_since(t);
    t = Clock::now();
    std::vector<uint8_t> png;
    if (keep_alpha) {
      image::Image rgba;
      rgba.width = img.width, rgba.height = img.height, rgba.pixels = std::move(img.rgba);
      png = image::encode_png(rgba, image::OpaqueAlpha::Keep);
    } else {
      png = layova::encode_image(std::move(img), layova::Format::Png);
    }
    encode_ms += ms_since(t);
    t = Clock::now();
    layova::write_file_atomically((out / (std::to_string(r + 1) + ".png")).string(), png);
    write_ms += ms_since(t);
  }
  const double total = ms_since(start), cpu = cpu_ms() - cpu_start;
  std::printf("BENCH batch steps (one thread%s): %.1f rows/s (%.0f ms a row: words %.1f, composite %.1f, PNG %.1f, write %.1f); "
              "%.1f rows per CPU second\n",
              keep_alpha ? ", alpha kept" : "", rows / (total / 1000), total / rows, words_ms / rows, compose_ms / rows, encode_ms / rows,
              write_ms / rows, rows / (cpu / 1000));
  std::printf("BENCH batch memory: peak %.0f MB so far\n", peak_rss_kb() / 1024.0);
  (void)side;
}

void batch_bench(bool queued, bool keep_alpha) {
  const int side = 2000, rows = 100;
  layova::Drawing drawing(layova::load_layer_document(type_document(side)));
  std::vector<std::string> names;
  for (int k = 0; k < 10; ++k) names.push_back("Line " + std::to_string(k + 1));
  drawing.will_change(names);
  const fs::path out = fs::temp_directory_path() / "layova-bench" / "rows";
  fs::create_directories(out);
  // The queued run first, so that the peak it prints is its own.
  if (queued) batch_bench_queued(drawing, names, out, rows, side);
  batch_bench_steps(drawing, names, out, rows, side, keep_alpha);
  fs::remove_all(out);
}

void recomposite_bench(const std::string& path) {
  if (!fs::exists(path)) {
    fs::create_directories(fs::path(path).parent_path());
    std::string cmd = std::string(LAYOVA_SHARED_DIR) + "/peer/make-large-psd '" + path + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make " + path);
  }
  auto t = Clock::now();
  layova::Drawing drawing(layova::open_document_file(path));
  const double open_ms = ms_since(t);
  compose::Document& doc = drawing.document().doc;
  if (doc.root.size() < 5) throw std::runtime_error(path + " has fewer than 5 layers");
  const std::string fifth = doc.root[doc.root.size() - 5].name;  // the 5th from the bottom
  compose::Compositor whole;
  std::vector<double> full, edit;
  std::vector<double> full_cpu, edit_cpu;
  for (int i = 0; i < 3; ++i) {
    t = Clock::now();
    double c = cpu_ms();
    whole.composite(doc);
    full.push_back(ms_since(t));
    full_cpu.push_back(cpu_ms() - c);
  }
  drawing.will_change({fifth});
  drawing.render(1);  // keeps the stack below the 5th layer
  for (int i = 0; i < 6; ++i) {
    drawing.apply({{i % 2 ? layova::Edit::Kind::Show : layova::Edit::Kind::Hide, fifth, ""}});
    t = Clock::now();
    double c = cpu_ms();
    drawing.render(1);
    edit.push_back(ms_since(t));
    edit_cpu.push_back(cpu_ms() - c);
  }
  std::sort(full.begin(), full.end());
  std::sort(edit.begin(), edit.end());
  std::sort(full_cpu.begin(), full_cpu.end());
  std::sort(edit_cpu.begin(), edit_cpu.end());
  std::printf("BENCH recomposite %dx%d, %zu layers (opened in %.0f ms): the whole stack %.0f ms (best of 3; CPU %.0f ms); "
              "after an edit of the 5th layer %.0f ms (median of 6, best %.0f; CPU %.0f ms)\n",
              doc.width, doc.height, doc.root.size(), open_ms, full.front(), full_cpu.front(), edit[edit.size() / 2], edit.front(),
              edit_cpu.front());
}

}  // namespace

int main(int argc, char** argv) {
  layova::apply_memory_policy();  // as the program does
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool batch = true, recomposite = true, queued = true, keep_alpha = false;
    if (!args.empty() && args[0] == "--batch") batch = true, recomposite = false, args.erase(args.begin());
    else if (!args.empty() && args[0] == "--batch-steps") recomposite = false, queued = false, args.erase(args.begin());
    else if (!args.empty() && args[0] == "--recomposite") batch = false, recomposite = true, args.erase(args.begin());
    if (!args.empty() && args[0] == "--keep-alpha") keep_alpha = true, args.erase(args.begin());
    if (batch) batch_bench(queued, keep_alpha);
    if (recomposite) recomposite_bench(!args.empty() ? args[0] : (fs::temp_directory_path() / "layova-bench" / "large.psd").string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
