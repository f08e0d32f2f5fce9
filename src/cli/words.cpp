#include "cli/words.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/app.h"
#include "app/import/text_style.h"
#include "psd/psd.h"
#include "text/type_render.h"

namespace layova {
namespace {

// The document's area a rendering may cover: the document and as much again on every
// side (a layer may stand partly off the canvas), as the page's edits are drawn.
text::Clip drawing_area(int doc_w, int doc_h) { return text::Clip{-doc_w, -doc_h, doc_w * 3, doc_h * 3}; }

void use_font_folder() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The fonts folder beside the program, as the server sets it up.
    text::add_font_folder(executable_dir() + "/Layova-Fonts");
  });
}

// The type drawn at `scale` times its size: sizes, leading, shifts and indents alike;
// the transform (the point text's anchor, the box's place) stays.
text::TypeSpec scaled(text::TypeSpec spec, double scale) {
  for (text::Run& r : spec.runs) r.size *= scale, r.leading *= scale, r.baseline_shift *= scale;
  for (text::Paragraph& p : spec.paragraphs) {
    p.first_line_indent *= scale, p.start_indent *= scale, p.end_indent *= scale;
    p.space_before *= scale, p.space_after *= scale;
  }
  return spec;
}

std::string pixels(double v) { return std::to_string(static_cast<long long>(std::lround(v))) + " px"; }

// How the laid-out words do not fit; empty when they do. Box text must stay in its box;
// point text must not pass an edge of the document that the layer's own drawing kept
// within (a layer that already ran off an edge may keep doing so).
std::string overflow_of(const text::TypeSpec& spec, const TypeLayer& layer, int doc_w, int doc_h) {
  const text::Layout l = text::measure_type(spec);
  if (spec.box) {
    const text::Box& b = *spec.box;
    if (l.word_cut) return "a word is wider than its box (" + pixels(b.right - b.left) + ")";
    if (!l.fits)
      return std::to_string(l.lines) + " lines need " + pixels(l.extent.bottom - b.top) + " of height, its box holds " + pixels(b.bottom - b.top);
    return "";
  }
  if (l.lines == 0) return "";
  const auto& t = spec.transform;
  double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
  for (double x : {l.extent.left, l.extent.right})
    for (double y : {l.extent.top, l.extent.bottom}) {
      const double X = t[0] * x + t[2] * y + t[4], Y = t[1] * x + t[3] * y + t[5];
      left = std::min(left, X), right = std::max(right, X), top = std::min(top, Y), bottom = std::max(bottom, Y);
    }
  // The layer's own drawing; a layer without one kept within the document.
  const compose::Rect& own = layer.bounds;
  const bool has_own = own.width > 0 && own.height > 0;
  constexpr double kSlack = 0.5;
  std::vector<std::string> edges;
  if (left < -kSlack && (!has_own || own.left >= 0)) edges.push_back("left");
  if (right > doc_w + kSlack && (!has_own || own.left + own.width <= doc_w)) edges.push_back("right");
  if (top < -kSlack && (!has_own || own.top >= 0)) edges.push_back("top");
  if (bottom > doc_h + kSlack && (!has_own || own.top + own.height <= doc_h)) edges.push_back("bottom");
  if (edges.empty()) return "";
  std::string which;
  for (size_t i = 0; i < edges.size(); ++i) which += (i ? (i + 1 == edges.size() ? " and " : ", ") : "") + edges[i];
  return "the words run past the document's " + which + " edge" + (edges.size() > 1 ? "s" : "") + " (they span " +
         pixels(left) + " to " + pixels(right) + " across, " + pixels(top) + " to " + pixels(bottom) + " down)";
}

}  // namespace

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
    else if ((c >> 4) == 14 && i + 2 < s.size()) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    else if ((c >> 3) == 30 && i + 3 < s.size())
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string engine_text(const std::string& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == '\r' && i + 1 < words.size() && words[i + 1] == '\n') continue;
    out += words[i] == '\n' ? '\r' : words[i];
  }
  return out;
}

std::vector<long long> respan(const std::vector<long long>& lengths, const std::u16string& before, const std::u16string& after) {
  size_t p = 0;
  const size_t max = std::min(before.size(), after.size());
  while (p < max && before[p] == after[p]) p++;
  size_t s = 0;
  while (s < max - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) s++;
  const long long removed_end = static_cast<long long>(before.size() - s);
  const long long inserted = static_cast<long long>(after.size() - s - p);
  const long long lp = static_cast<long long>(p);
  std::vector<long long> out = lengths;
  long long at = 0;
  long long target = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    const long long start = at, end = at + out[i];
    at = end;
    if (target < 0 && (lp < end || (lp == end && lp > start) || i == out.size() - 1)) target = static_cast<long long>(i);
    const long long overlap = std::max(0LL, std::min(end, removed_end) - std::max(start, lp));
    out[i] -= overlap;
  }
  if (target >= 0) out[static_cast<size_t>(target)] += inserted;
  return out;
}

DrawnWords draw_words(const TypeLayer& layer, const std::string& words, int doc_w, int doc_h, Fit fit) {
  if (!layer.drawable)
    throw DocumentError("layer \"" + layer.path + "\" has no type style to draw new words with (an OCR word or a hand-made text layer)");
  const std::string before = engine_text(layer.words), after = engine_text(words);
  const std::u16string b16 = utf16(before), a16 = utf16(after);
  Json record = layer.text;
  record["text"] = after;
  auto restretch = [&](const char* key) {
    Json& list = record[key];
    if (!list.is_array() || list.empty()) return;
    std::vector<long long> lengths;
    for (const Json& e : list) lengths.push_back(e.is_object() && e.contains("length") && e["length"].is_number() ? e["length"].get<long long>() : 0);
    std::vector<long long> next = respan(lengths, b16, a16);
    for (size_t i = 0; i < list.size(); ++i) if (list[i].is_object()) list[i]["length"] = std::max(0LL, next[i]);
  };
  restretch("runs");
  restretch("paragraphs");
  use_font_folder();
  try {
    text::TypeSpec spec = type_spec_from_json(record, 0, 0);
    DrawnWords out;
    out.overflow = overflow_of(spec, layer, doc_w, doc_h);
    if (fit == Fit::Shrink && !out.overflow.empty()) {
      // The largest size that fits, to a thousandth of the layer's (a layout costs far
      // less than a drawing); when not even the smallest fits, the smallest is drawn.
      double fits = kSmallestFit, fails = 1;
      std::string smallest = overflow_of(scaled(spec, fits), layer, doc_w, doc_h);
      if (smallest.empty()) {
        while (fails - fits > 0.001) {
          const double mid = (fits + fails) / 2;
          (overflow_of(scaled(spec, mid), layer, doc_w, doc_h).empty() ? fits : fails) = mid;
        }
      }
      out.overflow = smallest.empty() ? "" : "even at " + std::to_string(static_cast<int>(kSmallestFit * 100)) + " % of its size, " + smallest;
      out.scale = fits;
      spec = scaled(spec, fits);
    }
    text::Rendering drawn = text::render_type(spec, drawing_area(doc_w, doc_h));
    for (const text::FontUse& use : drawn.fonts) if (use.missing) out.missing_fonts.push_back(use.requested);
    // The layer's own effects around the new words, drawn by the reader as at import.
    const Json& fx = layer.text.contains("effects") ? layer.text["effects"] : Json();
    if (fx.is_string() && drawn.width > 0) {
      std::optional<std::vector<uint8_t>> data = base64_decode(fx.get_ref<const std::string&>());
      if (!data) throw DocumentError("layer \"" + layer.path + "\": its effects record is not Base64");
      psd::Pixels px;
      px.width = drawn.width, px.height = drawn.height, px.left = drawn.left, px.top = drawn.top;
      px.data = std::move(drawn.rgba);
      psd::draw_layer_effects(*data, px, std::max(1, doc_w), std::max(1, doc_h));
      drawn.left = px.left, drawn.top = px.top, drawn.width = px.width, drawn.height = px.height;
      drawn.rgba = std::move(px.data);
    }
    out.bounds = {static_cast<double>(drawn.left), static_cast<double>(drawn.top), static_cast<double>(drawn.width), static_cast<double>(drawn.height)};
    if (drawn.width > 0 && drawn.height > 0) out.image = picture_from_rgba(drawn.width, drawn.height, std::move(drawn.rgba));
    return out;
  } catch (const text::Error& e) {
    throw DocumentError("layer \"" + layer.path + "\": " + e.what());
  } catch (const psd::Error& e) {
    throw DocumentError("layer \"" + layer.path + "\": its effects: " + e.what());
  }
}

}  // namespace layova
