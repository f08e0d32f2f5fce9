#include "app/import/raster_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/error_codes.h"
#include "app/import/timing.h"
#include "app/import/word_ink.h"
#include "app/import/word_style.h"

namespace layova {

namespace {

// A row is taken only with a whole-number confidence above this and a box taller
// than kMinWordHeight pixels.
constexpr int kMinConfidence = 50;
constexpr int kMinWordHeight = 10;
// The word crop is the box grown by this many pixels on every side.
constexpr int kCropMargin = 4;
constexpr size_t kNameCodePoints = 20;

// Length of the UTF-8 sequence starting with byte c (1 for stray bytes).
size_t utf8_length(unsigned char c) {
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

uint32_t decode_at(std::string_view s, size_t at, size_t len) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  switch (len) {
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    default: return b(0);
  }
}

// Unicode white space, as str.isspace() sees it (line and paragraph separators and
// the information separators included).
bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Code point boundaries of s, so trimming and cutting never split a character.
std::vector<size_t> code_point_starts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    size_t len = utf8_length(static_cast<unsigned char>(s[i]));
    i += (i + len <= s.size()) ? len : 1;
  }
  return starts;
}

std::string trim(const std::string& s) {
  std::vector<size_t> starts = code_point_starts(s);
  auto cp_len = [&](size_t k) { return (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]; };
  size_t first = 0, last = starts.size();
  while (first < last && is_space(decode_at(s, starts[first], cp_len(first)))) ++first;
  while (last > first && is_space(decode_at(s, starts[last - 1], cp_len(last - 1)))) --last;
  if (first == last) return "";
  size_t end = last < starts.size() ? starts[last] : s.size();
  return s.substr(starts[first], end - starts[first]);
}

// The layer name: line feeds become blanks, then the first kNameCodePoints characters.
std::string layer_name(const std::string& trimmed) {
  std::string name = trimmed;
  for (char& c : name)
    if (c == '\n') c = ' ';
  std::vector<size_t> starts = code_point_starts(name);
  if (starts.size() > kNameCodePoints) name.resize(starts[kNameCodePoints]);
  return name;
}

long long whole_number(const std::string& value, const char* column, size_t row) {
  long long v = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || begin == end)
    throw ocr::Error("row " + std::to_string(row) + ": " + column + " '" + value + "' is not a whole number");
  return v;
}

// The confidence truncated toward zero.
double truncated_confidence(const std::string& value, size_t row) {
  double v = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || begin == end || !std::isfinite(v))
    throw ocr::Error("row " + std::to_string(row) + ": confidence '" + value + "' is not a number");
  return std::trunc(v);
}

LayerRecord background_layer(const image::Image& rgba) {
  LayerRecord layer;
  layer.id = "bg_layer_main";
  layer.name = "Background";
  layer.bounds = {0, 0, rgba.width, rgba.height};
  layer.image = image_picture(rgba);
  layer.thumbnail = thumbnail_picture(rgba, kLayerThumbnailSide, layer.image);
  layer.is_edited = true;
  return layer;
}

// The word layer for row i, or nothing when the row fails the filter. Throws when a
// column cannot be read or the crop or an encoding fails.
std::optional<LayerRecord> word_layer(const image::Image& rgba, const ocr::Row& row, size_t i) {
  const std::string& text = row.text;
  const double conf = truncated_confidence(row.conf, i);
  const long long x = whole_number(row.left, "left", i);
  const long long y = whole_number(row.top, "top", i);
  const long long bw = whole_number(row.width, "width", i);
  const long long bh = whole_number(row.height, "height", i);

  if (!(conf > kMinConfidence)) return std::nullopt;
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (!(bh > kMinWordHeight)) return std::nullopt;

  const long long w = rgba.width, h = rgba.height;
  const long long left = std::max(0LL, x - kCropMargin), top = std::max(0LL, y - kCropMargin);
  const long long right = std::min(w, x + bw + kCropMargin), bottom = std::min(h, y + bh + kCropMargin);
  if (left > right || top > bottom)
    throw ocr::Error("row " + std::to_string(i) + ": crop box (" + std::to_string(left) + ", " + std::to_string(top) +
                     ", " + std::to_string(right) + ", " + std::to_string(bottom) + ") is empty: the word lies outside the " +
                     std::to_string(w) + " x " + std::to_string(h) + " image");
  image::Image crop;
  {
    timing::Scope scope(timing::kCrop);
    crop = image::crop(rgba, static_cast<int>(left), static_cast<int>(top), static_cast<int>(right),
                       static_cast<int>(bottom));
  }
  Picture image = image_picture(crop);
  Picture thumbnail = thumbnail_picture(crop, kWordThumbnailSide, image);

  // The word's ink colour; black when the box holds no second tone.
  const word_ink::Split split = word_ink::split(rgba, x, y, bw, bh);
  Json color = Json::object();
  color["r"] = split.found ? split.ink.r : 0;
  color["g"] = split.found ? split.ink.g : 0;
  color["b"] = split.found ? split.ink.b : 0;

  Json style = Json::object();
  style["text"] = trimmed;
  style["font"] = "Arial";
  style["size"] = bh;
  style["color"] = std::move(color);
  style["bgColor"] = nullptr;
  style["bold"] = false;
  style["italic"] = false;
  style["align"] = "left";

  LayerRecord layer;
  layer.id = timed_layer_id("ocr_", static_cast<long long>(i));
  layer.name = layer_name(trimmed);
  layer.type = "text";
  layer.bounds = {x, y, bw, bh};
  layer.text = std::move(style);
  layer.image = std::move(image);
  layer.thumbnail = std::move(thumbnail);
  // What the page lays over the background once the word is edited, moved or hidden,
  // so that the original word's pixels leave the view: the filled ground under the
  // word's ink (word_ink::fill_patch), where it goes, and the word's bounds at import,
  // by which the page tells that the word moved.
  if (split.found && !split.mask.empty())
    layer.background_fill = BackgroundFill{{split.area.left, split.area.top, split.area.width(), split.area.height()},
                                           image_picture(word_ink::fill_patch(rgba, split)),
                                           layer.bounds};
  return layer;
}

// The OCR step: word layers in row order onto `layers`. A failure ends the step; its
// description comes back (the layers made before it stay) for the console line.
std::optional<std::string> add_word_layers(const image::Image& rgba, const OcrRowSource& source,
                                           std::vector<LayerRecord>& layers, Json& text_blocks) {
  try {
    std::vector<ocr::Row> rows;
    {
      timing::Scope scope(timing::kOcr);
      rows = source(rgba);
    }
    std::vector<size_t> row_of;
    for (size_t i = 0; i < rows.size(); ++i)
      if (std::optional<LayerRecord> layer = word_layer(rgba, rows[i], i)) {
        layers.push_back(std::move(*layer));
        row_of.push_back(i);
      }
    text_blocks = word_style::fit_words(rgba, rows, row_of, layers);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace

Reply parse_raster_image(const std::string& upload) { return parse_raster_image(upload, ocr::recognize_best); }

Reply parse_raster_image(const std::string& upload, const OcrRowSource& rows) {
  try {
    image::Image rgba;
    {
      timing::Scope scope(timing::kDecode);
      rgba = image::decode_rgba(reinterpret_cast<const uint8_t*>(upload.data()), upload.size());
    }
    // The background layer's encodings and the recognition are independent and both
    // take long on large images: the first runs on a thread of its own meanwhile.
    // The OCR step's console line waits for the background layer, because an import
    // whose image cannot be encoded fails as a whole and reports nothing else.
    std::future<LayerRecord> background = std::async(HAS_TESSERACT ? std::launch::async : std::launch::deferred,
                                              [&rgba] { return background_layer(rgba); });
    LayerDocument document;
    document.width = rgba.width;
    document.height = rgba.height;
    std::optional<std::string> ocr_failure;
    Json text_blocks = Json::array();
    if (HAS_TESSERACT) ocr_failure = add_word_layers(rgba, rows, document.layers, text_blocks);
    document.layers.push_back(background.get());
    if (!text_blocks.empty()) document.text_blocks = std::move(text_blocks);
    if (ocr_failure) {
      std::string line = "OCR Failed: " + *ocr_failure + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return layer_document_reply(std::move(document));
  } catch (const std::bad_alloc&) {
    return coded_error_reply(ErrorCode::kTooLarge, "Import Error: ", "out of memory");
  } catch (const std::exception& e) {
    return failure_reply("Import Error: ", e);
  }
}

}  // namespace layova
