#include "app/import/ocr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>

#ifdef LAYOVA_HAVE_TESSERACT
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#endif

namespace layova::ocr {

int max_engines() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

std::vector<Row> parse_tsv(const std::string& tsv) {
  // level page block par line word left top width height conf text
  constexpr size_t kColumns = 12;
  std::vector<Row> rows;
  size_t start = 0;
  while (start < tsv.size()) {
    size_t end = tsv.find('\n', start);
    if (end == std::string::npos) end = tsv.size();
    std::string_view line(tsv.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::vector<std::string_view> cols;
    size_t at = 0;
    while (true) {
      size_t tab = line.find('\t', at);
      cols.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (cols.size() != kColumns)
      throw Error("result row " + std::to_string(rows.size()) + " has " + std::to_string(cols.size()) +
                  " columns instead of " + std::to_string(kColumns));
    rows.push_back(Row{std::string(cols[0]), std::string(cols[6]), std::string(cols[7]), std::string(cols[8]),
                       std::string(cols[9]), std::string(cols[10]), std::string(cols[11]), std::string(cols[2]),
                       std::string(cols[3]), std::string(cols[4])});
  }
  return rows;
}

namespace {

long long number_or(const std::string& v, long long fallback) {
  long long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && ptr == v.data() + v.size() ? n : fallback;
}

double confidence_of(const Row& r) {
  double c = -1;
  auto [ptr, ec] = std::from_chars(r.conf.data(), r.conf.data() + r.conf.size(), c);
  return ec == std::errc() && std::isfinite(c) ? c : -1;
}

// Characters (code points) of a word, white space left out.
size_t letters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80 && c != ' ' && c != '\t' && c != '\n' && c != '\r') ++n;
  return n;
}

}  // namespace

double reading_score(const std::vector<Row>& rows) {
  double score = 0;
  for (const Row& r : rows) {
    if (r.level != "5") continue;
    const double conf = confidence_of(r);
    if (conf > 50) score += conf / 100 * static_cast<double>(letters(r.text));
  }
  return score;
}

#ifdef LAYOVA_HAVE_TESSERACT

namespace {

using Engine = std::unique_ptr<tesseract::TessBaseAPI>;

Engine start_engine() {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Tesseract's own defaults otherwise; its data path comes from its build (or its
  // TESSDATA_PREFIX variable).
  if (api->Init(nullptr, "eng") != 0) throw Error("Tesseract cannot load its English language data (eng)");
  return api;
}

// Diagnostics such as "Estimating resolution as ..." would otherwise go to the
// console on every import. Where they go is one setting for the whole process, so it
// is set once, before any engine starts or runs.
void silence_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    tesseract::TessBaseAPI settings;
#ifdef _WIN32
    settings.SetVariable("debug_file", "NUL");
#else
    settings.SetVariable("debug_file", "/dev/null");
#endif
  });
}

// Idle engines plus a count of all engines alive. take() hands out an idle one,
// starts a new one while fewer than max_engines() exist, and otherwise waits, so no
// engine ever serves two imports at once and no more engines exist than imports
// that ran at the same time.
class EnginePool {
 public:
  Engine take() {
    silence_diagnostics();
    std::unique_lock lock(mutex_);
    idle_or_room_.wait(lock, [&] { return !idle_.empty() || alive_ < max_engines(); });
    if (!idle_.empty()) {
      Engine e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
    ++alive_;
    lock.unlock();
    try {
      return start_engine();
    } catch (...) {
      discard();
      throw;
    }
  }

  void give_back(Engine e) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(e));
    }
    idle_or_room_.notify_one();
  }

  // An engine that failed mid-run is dropped rather than trusted again.
  void discard() {
    {
      std::lock_guard lock(mutex_);
      --alive_;
    }
    idle_or_room_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_or_room_;
  std::vector<Engine> idle_;
  int alive_ = 0;
};

EnginePool& pool() {
  static EnginePool p;
  return p;
}

// Holds one engine for one run and returns it to the pool on every way out.
class Lease {
 public:
  Lease() : engine_(pool().take()) {}
  ~Lease() {
    if (engine_) pool().give_back(std::move(engine_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  tesseract::TessBaseAPI* operator->() { return engine_.get(); }
  void drop() {
    engine_.reset();
    pool().discard();
  }

 private:
  Engine engine_;
};

// Tesseract's OpenMP build splits each LSTM step into a parallel region of four tiny
// pieces; the threads then spend more time handing work over and spinning than
// computing. Measured on this 2-core machine for a 1200 x 800 page of text: 2.7 s of
// CPU and 5.4 s wall per run with OpenMP's defaults, 0.64 s CPU and 1.6 s wall with
// parallel regions off, with the same rows. So the thread that runs recognition
// allows no active parallel region (an OpenMP setting of the calling thread; other
// imports on other threads run in parallel anyway). Looked up at run time, because
// libtesseract may be built without OpenMP.
void run_openmp_regions_serially() {
#ifndef _WIN32
  using SetLevels = void (*)(int);
  static const auto set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels) set_levels(0);
#endif
}

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};

// A 32-bit Leptonica image with four samples per pixel, marked as read from a PNG, as
// Leptonica itself reads an RGBA PNG file. Tesseract then treats it as its command
// treats that file: SetImage lays such an image over white before thresholding.
std::unique_ptr<Pix, PixDeleter> to_pix(const image::Image& rgba) {
  std::unique_ptr<Pix, PixDeleter> pix(pixCreate(rgba.width, rgba.height, 32));
  if (!pix) throw Error("out of memory for a " + std::to_string(rgba.width) + " x " + std::to_string(rgba.height) + " image");
  pixSetSpp(pix.get(), 4);
  pixSetInputFormat(pix.get(), IFF_PNG);
  const int wpl = pixGetWpl(pix.get());
  l_uint32* data = pixGetData(pix.get());
  for (int y = 0; y < rgba.height; ++y) {
    const uint8_t* src = rgba.pixels.data() + static_cast<size_t>(y) * rgba.row_bytes();
    l_uint32* dst = data + static_cast<size_t>(y) * wpl;
    for (int x = 0; x < rgba.width; ++x, src += 4)
      dst[x] = (l_uint32{src[0]} << 24) | (l_uint32{src[1]} << 16) | (l_uint32{src[2]} << 8) | src[3];
  }
  return pix;
}

}  // namespace

bool ocr_available() {
  try {
    Lease first;  // started now, kept idle for the first import
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

static_assert(kPageSegmentationMode == tesseract::PSM_AUTO);

// Tesseract's thresholding_method values: its global Otsu (the default) and Sauvola's
// adaptive threshold, which follows a ground whose brightness changes under the text.
constexpr const char* kOtsu = "0";
constexpr const char* kSauvola = "2";

std::vector<Row> run(const image::Image& rgba, const char* thresholding) {
  if (rgba.mode != image::Mode::RGBA) throw Error("text recognition needs an RGBA image");
  auto pix = to_pix(rgba);
  Lease engine;
  std::unique_ptr<char[]> tsv;
  try {
    // The command sets fully automatic segmentation itself; the library's default
    // is a single block, so it is set here for every run.
    run_openmp_regions_serially();
    engine->SetPageSegMode(tesseract::PSM_AUTO);
    // Set on every run: the engine goes back to the pool with whatever it was given.
    engine->SetVariable("thresholding_method", thresholding);
    engine->SetImage(pix.get());
    if (engine->Recognize(nullptr) != 0) {
      engine->Clear();
      throw Error("Tesseract could not recognise the image");
    }
    tsv.reset(engine->GetTSVText(0));
    engine->Clear();
  } catch (const Error&) {
    throw;
  } catch (...) {
    engine.drop();
    throw;
  }
  if (!tsv) throw Error("Tesseract returned no result");
  return parse_tsv(tsv.get());
}

// Tesseract's models read best with an x-height of 20 pixels or more: smaller text is
// read again over the image scaled up kUpscale times, as long as the scaled image
// stays below kMaxUpscaledPixels (its RGBA and Tesseract's copies of it).
constexpr int kUpscale = 2;
constexpr long long kMaxUpscaledPixels = 24'000'000;
constexpr long long kSmallWordHeight = 24;
// A reading whose words average below this confidence (or that rejects a word) is
// worth another try.
constexpr double kGoodConfidence = 85;

// Bilinear, pixel centres aligned.
image::Image upscaled(const image::Image& rgba, int k) {
  image::Image out(rgba.width * k, rgba.height * k, image::Mode::RGBA);
  for (int y = 0; y < out.height; ++y) {
    const double sy = std::clamp((y + 0.5) / k - 0.5, 0.0, rgba.height - 1.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, rgba.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < out.width; ++x) {
      const double sx = std::clamp((x + 0.5) / k - 0.5, 0.0, rgba.width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, rgba.width - 1);
      const double fx = sx - x0;
      auto at = [&](int xx, int yy, int c) { return rgba.pixels[(static_cast<size_t>(yy) * rgba.width + xx) * 4 + c]; };
      uint8_t* d = out.pixels.data() + (static_cast<size_t>(y) * out.width + x) * 4;
      for (int c = 0; c < 4; ++c) {
        const double v = (at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx) * (1 - fy) +
                         (at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx) * fy;
        d[c] = static_cast<uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

// Boxes of a run over the image scaled k times, in the image's own pixels: the
// smallest whole-pixel box holding the scaled one.
void scale_boxes_down(std::vector<Row>& rows, int k) {
  for (Row& r : rows) {
    const long long left = number_or(r.left, 0), top = number_or(r.top, 0);
    const long long right = left + number_or(r.width, 0), bottom = top + number_or(r.height, 0);
    const long long l = left / k, t = top / k, rr = (right + k - 1) / k, b = (bottom + k - 1) / k;
    r.left = std::to_string(l);
    r.top = std::to_string(t);
    r.width = std::to_string(rr - l);
    r.height = std::to_string(b - t);
  }
}

bool weak(const std::vector<Row>& rows, bool* small_text) {
  double sum = 0;
  size_t n = 0;
  bool rejected = false;
  std::vector<long long> heights;
  for (const Row& r : rows) {
    if (r.level != "5" || letters(r.text) == 0) continue;
    const double conf = confidence_of(r);
    sum += conf;
    ++n;
    rejected |= conf <= 50;
    heights.push_back(number_or(r.height, 0));
  }
  if (!heights.empty()) {
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    *small_text = heights[heights.size() / 2] < kSmallWordHeight;
  } else {
    *small_text = true;
  }
  return n == 0 || rejected || sum / n < kGoodConfidence || *small_text;
}

}  // namespace

std::vector<Row> recognize(const image::Image& rgba) { return run(rgba, kOtsu); }

std::vector<Row> recognize_best(const image::Image& rgba) {
  std::vector<Row> best = run(rgba, kOtsu);
  bool small_text = false;
  if (!weak(best, &small_text)) return best;
  double best_score = reading_score(best);
  auto consider = [&](std::vector<Row> rows) {
    const double score = reading_score(rows);
    if (score > best_score) {
      best_score = score;
      best = std::move(rows);
    }
  };
  consider(run(rgba, kSauvola));
  const long long scaled = static_cast<long long>(rgba.width) * rgba.height * kUpscale * kUpscale;
  if (small_text && scaled <= kMaxUpscaledPixels) {
    std::vector<Row> rows = run(upscaled(rgba, kUpscale), kOtsu);
    scale_boxes_down(rows, kUpscale);
    consider(std::move(rows));
  }
  return best;
}

#else  // built without libtesseract

bool ocr_available() { return false; }

std::vector<Row> recognize(const image::Image&) {
  throw Error("this build has no text recognition (built without libtesseract)");
}

std::vector<Row> recognize_best(const image::Image& rgba) { return recognize(rgba); }

#endif

}  // namespace layova::ocr
