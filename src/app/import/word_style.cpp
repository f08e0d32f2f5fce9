/*
 * Finds the face, size and baseline that best redraw each recognised word and writes them into its
 * text style record. fit_words drives it: for each text layer the ink is split from its ground,
 * the look found there gives a coverage map, and fit_face compares drawings of the text with that
 * map. These fits run in parallel, each writing its own slot; settling comes afterwards, since a
 * line's medians need all its fitted words. Restyling follows, and the tree of blocks, lines and
 * layer ids is built last. A null face in a Fit marks a word that later steps leave alone.
 */
#include "app/import/word_style.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "app/import/text_style.h"
#include "app/import/word_ink.h"
#include "app/import/worker_pool.h"
#include "psd/psd.h"
#include "text/type_render.h"

namespace layova::word_style {

namespace {

// Rows and columns whose coverage (second highest of the row, so that one stray pixel
// does not count) reaches this are the ink's solid part; the partly covered one beyond
// places the edge inside its pixel.
constexpr double kSolid = 0.5;
// The first drawing's size in ink heights, from which the size at the ink's height is
// worked out: most words' ink spans 0.7 to 1 em.
constexpr double kProbeEms = 1.3;
// Words of a line settle on its median size and baseline when their own differ from
// them by at most these fractions of the size.
constexpr double kLineSizeTolerance = 0.10;
// Both tolerances scale with the line's median size: at 40 pixels, a word may be about 4 pixels
// off in size and 4 off in baseline.
constexpr double kLineBaselineTolerance = 0.10;
// A slanted face replaces the upright one only when it fits this much better.
constexpr double kSlantGain = 0.9;
// How many of the closest upright faces have their slanted faces tried.
constexpr size_t kSlantCandidates = 4;

// Run and paragraph lengths are counted in UTF-16 units while the text is UTF-8. Continuation
// bytes are skipped, and a lead byte from 0xf0 up starts a character that needs a surrogate pair:
// one ASCII letter, one two-byte letter and one emoji are 7 bytes but 4 units.
size_t utf16_length(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) == 0x80) continue;
    n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}

// One run and one paragraph span the whole text, so both take the same length. The transform only
// moves the origin to (x, baseline), without scaling, so the size stays in image pixels. Trial
// drawings and the final record both come from here, which keeps them alike.
text::TypeSpec spec_of(const Face& face, const std::string& text, double size, double x, double baseline) {
  text::TypeSpec spec;
  spec.text = text;
  text::Run run;
  run.length = utf16_length(text);
  run.font = face.postscript;
  run.size = size;
  spec.runs = {run};
  text::Paragraph paragraph;
  paragraph.length = run.length;
  spec.paragraphs = {paragraph};
  spec.transform = {1, 0, 0, 1, x, baseline};
  spec.antialias = text::TypeSpec::AntiAlias::Smooth;
  return spec;
}

// The clip leaves two ems around the origin and allows one em per UTF-16 unit plus two spare on
// the right. Three letters of size 10 at the origin get x from -20 to 50 and y from -20 to 20.
Coverage draw(const Face& face, const std::string& text, double size, double x, double baseline) {
  const double chars = static_cast<double>(utf16_length(text));
  text::Clip clip;
  clip.left = static_cast<int>(std::floor(x - 2 * size));
  clip.top = static_cast<int>(std::floor(baseline - 2 * size));
  clip.width = static_cast<int>(std::ceil(size * (chars + 4)));
  clip.height = static_cast<int>(std::ceil(4 * size));
  text::Rendering r = text::render_type(spec_of(face, text, size, x, baseline), clip);
  Coverage c{r.left, r.top, r.width, r.height, std::vector<float>(static_cast<size_t>(r.width) * r.height)};
  // Only alpha is kept, so the text colour in the spec has no influence on a fit.
  for (size_t i = 0; i < c.a.size(); ++i) c.a[i] = r.rgba[i * 4 + 3] / 255.0f;
  return c;
}

// sum |a - b| / sum (a + b) over both rectangles.
double mismatch(const Coverage& a, const Coverage& b) {
  // The union of both rectangles is walked and a pixel outside one of them counts as 0 there, so
  // ink that the other lacks is charged in full. Coverages {1, 0.5} against {1, 0} give 0.5 / 2.5
  // = 0.2.
  const int left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  const int right = std::max(a.left + a.width, b.left + b.width), bottom = std::max(a.top + a.height, b.top + b.height);
  auto at = [](const Coverage& c, int x, int y) {
    x -= c.left, y -= c.top;
    return x < 0 || y < 0 || x >= c.width || y >= c.height ? 0.0f : c.a[static_cast<size_t>(y) * c.width + x];
  };
  double diff = 0, sum = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const float p = at(a, x, y), q = at(b, x, y);
      diff += std::fabs(p - q);
      sum += p + q;
    }
  // Two blank coverages score 1, the worst value, so a drawing without ink can't pass as a perfect
  // match.
  return sum > 0 ? diff / sum : 1;
}

// The face at the ink's height, placed on it: left edges and vertical middles agree.
// Two drawings: a probe near the size (ink height over a typical ascender-to-descender
// share of the em), and the drawing at the size worked out from it, which places the
// text and is compared at the nearest whole-pixel place.
Fit fit_one(const Face& face, const Coverage& ink, const double edges[4], const std::string& text) {
  Fit fit;
  const double height = edges[3] - edges[1];
  double drawn[4];
  const double probe_size = height * kProbeEms;
  Coverage probe = draw(face, text, probe_size, 0, 0);
  // Written as a negated comparison so that a NaN height is turned down too; the division below
  // needs a height above 0.
  if (!ink_edges(probe, drawn) || !(drawn[3] - drawn[1] > 0)) return fit;
  // Drawn height grows in proportion to size. Ink 14 pixels high is probed at 18.2; if that draws
  // 13 pixels high, the size becomes 18.2 * 14 / 13 = 19.6.
  const double size = probe_size * height / (drawn[3] - drawn[1]);
  Coverage near = draw(face, text, size, 0, 0);
  if (!ink_edges(near, drawn)) return fit;
  fit.face = &face;
  fit.size = size;
  // The drawing was made at origin (0, 0), so its edges are offsets from the origin. Ink starting
  // at 100 with a drawn left edge of 1.5 gives x = 98.5; ink from 50 to 64 against a drawing from
  // -13 to 1 gives baseline 57 - (-6) = 63.
  fit.x = edges[0] - drawn[0];
  fit.baseline = (edges[1] + edges[3]) / 2 - (drawn[1] + drawn[3]) / 2;
  // Moving the finished drawing by whole pixels saves a third rendering. The fit itself keeps the
  // fractions, so up to half a pixel of offset on each axis remains in the mismatch.
  near.left += static_cast<int>(std::lround(fit.x));
  near.top += static_cast<int>(std::lround(fit.baseline));
  fit.mismatch = mismatch(ink, near);
  return fit;
}

// The whole string has to be a number: "12" gives 12, while "", "12.5" and a value too large for
// long long give 0.
long long whole(const std::string& v) {
  long long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && ptr == v.data() + v.size() ? n : 0;
}

Json row_bounds(const ocr::Row& r) {
  Json b = Json::object();
  b["left"] = whole(r.left);
  b["top"] = whole(r.top);
  b["width"] = whole(r.width);
  b["height"] = whole(r.height);
  return b;
}

// Takes a copy because nth_element reorders it, and needs at least one value. For an even count
// the lower middle is the largest of the values left of the pivot: {10, 12, 14, 30} gives (14 +
// 12) / 2 = 13.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  double m = v[v.size() / 2];
  if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + v.size() / 2)) / 2;
  return m;
}

}  // namespace

// The list is built on the first call, which C++ guards against concurrent workers, and doesn't
// change afterwards. Fit::face points into it, so its elements must stay in place.
const std::vector<Face>& upright_faces() {
  static const std::vector<Face> faces = [] {
    const Face all[] = {
        {"DejaVuSans", "DejaVu Sans", false, false},          {"DejaVuSans-Bold", "DejaVu Sans", true, false},
        {"DejaVuSerif", "DejaVu Serif", false, false},        {"DejaVuSerif-Bold", "DejaVu Serif", true, false},
        {"DejaVuSansMono", "DejaVu Sans Mono", false, false}, {"DejaVuSansMono-Bold", "DejaVu Sans Mono", true, false},
        {"LiberationSans", "Liberation Sans", false, false},  {"LiberationSans-Bold", "Liberation Sans", true, false},
        {"LiberationSerif", "Liberation Serif", false, false}, {"LiberationSerif-Bold", "Liberation Serif", true, false},
        {"LiberationMono", "Liberation Mono", false, false},  {"LiberationMono-Bold", "Liberation Mono", true, false},
    };
    // Only faces installed as themselves: a substitute would be judged as another face.
    std::vector<Face> installed;
    // A lookup that throws merely leaves its face out. The list may end up empty, and fit_face
    // then reports no face.
    for (const Face& f : all) {
      try {
        if (text::find_font(f.postscript).exact) installed.push_back(f);
      } catch (const std::exception&) {
      }
    }
    return installed;
  }();
  return faces;
}

// Matches on family and weight, and returns a pointer into a static table that outlives any Fit.
// Null means that no entry matches or that the slanted face isn't installed as itself.
const Face* slanted(const Face& face) {
  static const Face all[] = {
      {"DejaVuSans-Oblique", "DejaVu Sans", false, true},          {"DejaVuSans-BoldOblique", "DejaVu Sans", true, true},
      {"DejaVuSerif-Italic", "DejaVu Serif", false, true},         {"DejaVuSerif-BoldItalic", "DejaVu Serif", true, true},
      {"DejaVuSansMono-Oblique", "DejaVu Sans Mono", false, true}, {"DejaVuSansMono-BoldOblique", "DejaVu Sans Mono", true, true},
      {"LiberationSans-Italic", "Liberation Sans", false, true},   {"LiberationSans-BoldItalic", "Liberation Sans", true, true},
      {"LiberationSerif-Italic", "Liberation Serif", false, true}, {"LiberationSerif-BoldItalic", "Liberation Serif", true, true},
      {"LiberationMono-Italic", "Liberation Mono", false, true},   {"LiberationMono-BoldItalic", "Liberation Mono", true, true},
  };
  for (const Face& f : all)
    if (std::string_view(f.family) == face.family && f.bold == face.bold) {
      try {
        return text::find_font(f.postscript).exact ? &f : nullptr;
      } catch (const std::exception&) {
        return nullptr;
      }
    }
  return nullptr;
}

bool ink_edges(const Coverage& c, double edges[4]) {
  if (c.width <= 0 || c.height <= 0) return false;
  // Second highest coverage of every row and column.
  std::vector<float> row1(c.height), row2(c.height), col1(c.width), col2(c.width);
  // One pass keeps the two highest values of each row and column. The old highest must move down
  // before it is overwritten; a tie lands in second place. Ink only one pixel wide leaves every
  // row's second value at 0 and so yields no edges.
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const float v = c.a[static_cast<size_t>(y) * c.width + x];
      if (v > row1[y]) row2[y] = row1[y], row1[y] = v;
      else if (v > row2[y]) row2[y] = v;
      if (v > col1[x]) col2[x] = col1[x], col1[x] = v;
      else if (v > col2[x]) col2[x] = v;
    }
  // Pixel i spans i to i + 1. For the profile {0.2, 0.8, 1, 0.6, 0.3} the solid part is 1 to 3, so
  // lo = 1 + 1 - 0.8 - 0.2 = 1.0 and hi = 3 + 0.6 + 0.3 = 3.9.
  auto span = [](const std::vector<float>& p, double* lo, double* hi) {
    const int n = static_cast<int>(p.size());
    int first = 0, last = n - 1;
    while (first < n && p[first] < kSolid) ++first;
    while (last >= 0 && p[last] < kSolid) --last;
    if (first > last) return false;
    // A solid row's shortfall and the partial row before it both move the edge.
    *lo = first + 1 - p[first] - (first > 0 ? p[first - 1] : 0.0f);
    *hi = last + p[last] + (last + 1 < n ? p[last + 1] : 0.0f);
    return true;
  };
  double l, r, t, b;
  if (!span(col2, &l, &r) || !span(row2, &t, &b)) return false;
  // The spans count from the coverage's own corner; adding left and top turns them into image
  // coordinates.
  edges[0] = c.left + l;
  edges[1] = c.top + t;
  edges[2] = c.left + r;
  edges[3] = c.top + b;
  return true;
}

Fit fit_face(const Coverage& ink, const std::string& text) {
  Fit best;
  double edges[4];
  // The text is fitted as a single line, so line breaks rule it out, as does ink less than two
  // pixels high, too small to size a face by.
  if (text.empty() || text.find_first_of("\r\n\x03") != std::string::npos || !ink_edges(ink, edges) ||
      !(edges[3] - edges[1] >= 2))
    return best;
  std::vector<Fit> upright;
  for (const Face& face : upright_faces()) {
    try {
      Fit fit = fit_one(face, ink, edges, text);
      if (fit.face) upright.push_back(fit);
    } catch (const std::exception&) {
      // A face the renderer cannot draw this text in is no candidate.
    }
  }
  if (upright.empty()) return best;
  // The order serves twice: the front is the best upright face, and the first few pick the slanted
  // faces to try.
  std::sort(upright.begin(), upright.end(), [](const Fit& a, const Fit& b) { return a.mismatch < b.mismatch; });
  best = upright.front();
  // Slanted ink matches no upright face well, and not always its own family best: the
  // slanted faces of the closest few upright ones are tried.
  Fit best_slanted;
  for (size_t k = 0; k < std::min(upright.size(), kSlantCandidates); ++k) {
    const Face* slant = slanted(*upright[k].face);
    if (!slant) continue;
    try {
      Fit fit = fit_one(*slant, ink, edges, text);
      if (fit.face && fit.mismatch < best_slanted.mismatch) best_slanted = fit;
    } catch (const std::exception&) {
    }
  }
  // With the best upright face at 0.30, a slanted one has to come in below 0.27 to replace it.
  if (best_slanted.face && best_slanted.mismatch < kSlantGain * best.mismatch) best = best_slanted;
  return best;
}

void settle_line(std::vector<Fit*>& line) {
  if (line.size() < 2) return;
  std::vector<double> sizes, baselines;
  for (const Fit* f : line) {
    sizes.push_back(f->size);
    baselines.push_back(f->baseline);
  }
  // Both medians are taken before any word changes, so the order of words doesn't matter. For
  // sizes 20, 20.4 and 30 the median is 20.4: the first two take it, while the third is 9.6 off
  // and keeps its own size and baseline.
  const double size = median(sizes), baseline = median(baselines);
  for (Fit* f : line) {
    if (std::fabs(f->size - size) > kLineSizeTolerance * size) continue;
    if (std::fabs(f->baseline - baseline) > kLineBaselineTolerance * size) continue;
    f->size = size;
    f->baseline = baseline;
  }
}

// Needs a fit with a face. The record shows the size rounded, while the layout members get the
// exact one.
void restyle(Json& style, const Fit& fit, const word_effects::Look& look) {
  const std::string text = style.value("text", std::string());
  style["font"] = fit.face->family;
  style["size"] = std::lround(fit.size);
  // Without an outline or shadow the record keeps the colour it already has; the runs below read
  // whichever colour stands there.
  if (look.outline || look.shadow) style["color"] = Json{{"r", look.fill.r}, {"g", look.fill.g}, {"b", look.fill.b}};
  style["bold"] = fit.face->bold;
  style["italic"] = fit.face->italic;
  text::TypeSpec spec = spec_of(*fit.face, text, fit.size, fit.x, fit.baseline);
  const Json& color = style["color"];
  spec.runs[0].r = static_cast<uint8_t>(color.value("r", 0));
  spec.runs[0].g = static_cast<uint8_t>(color.value("g", 0));
  spec.runs[0].b = static_cast<uint8_t>(color.value("b", 0));
  add_type_layout(style, spec);
  // Cleared first, so that effects from an earlier style don't survive when the look has none.
  style["effects"] = nullptr;
  const std::vector<uint8_t> block = word_effects::effects_block(look);
  if (!block.empty()) {
    const std::vector<uint8_t> data = psd::effects_data_of_block(block);
    style["effects"] = base64_encode(data.data(), data.size());
  }
}

Json fit_words(const image::Image& rgba, const std::vector<ocr::Row>& rows, const std::vector<size_t>& row_of,
               std::vector<LayerRecord>& layers) {
  Json blocks = Json::array();
  try {
    struct Word {
      Fit fit;
      word_effects::Look look;
    };
    const size_t count = std::min(row_of.size(), layers.size());
    std::vector<Word> words(count);
    // Tasks read the shared image and layers but write only words[k], so they need no lock. The
    // inner catch limits a failure to its own word.
    WorkerPool::shared().parallel_for(count, [&](size_t k) {
      try {
        if (!layers[k].text) return;
        const Bounds& b = layers[k].bounds;
        const long long left = b.left, top = b.top, width = b.width, height = b.height;
        const word_ink::Split split = word_ink::split(rgba, left, top, width, height);
        // An area above kMaxFillPixels has no mask, so such a word is left unfitted.
        if (!split.found || split.mask.empty()) return;
        const image::Image ground = word_ink::fill_patch(rgba, split);
        const word_ink::Rect box = word_ink::grown(left, top, width, height, 0, rgba.width, rgba.height);
        words[k].look = word_effects::find(rgba, split, ground, box);
        if (!words[k].look.found) return;
        const word_ink::Rect& a = words[k].look.area;
        Coverage ink{a.left, a.top, a.width(), a.height(), words[k].look.coverage};
        words[k].fit = fit_face(ink, layers[k].text->value("text", std::string()));
        if (words[k].fit.mismatch > kMaxMismatch) words[k].fit.face = nullptr;
      } catch (const std::exception&) {
        words[k].fit.face = nullptr;
      }
    });
    // The separators keep block 1, paragraph 11 apart from block 11, paragraph 1. The pointers
    // stay valid because words isn't resized after this.
    std::map<std::string, std::vector<Fit*>> lines;
    for (size_t k = 0; k < count; ++k) {
      if (!words[k].fit.face || row_of[k] >= rows.size()) continue;
      const ocr::Row& r = rows[row_of[k]];
      lines[r.block + "/" + r.paragraph + "/" + r.line].push_back(&words[k].fit);
    }
    for (auto& [key, line] : lines) settle_line(line);
    for (size_t k = 0; k < count; ++k) {
      if (!words[k].fit.face || !layers[k].text) continue;
      // A copy is edited and moved back only when complete, so a throw halfway leaves the layer's
      // record whole.
      Json style = *layers[k].text;
      try {
        restyle(style, words[k].fit, words[k].look);
        layers[k].text = std::move(style);
      } catch (const std::exception&) {
      }
    }

    // Tesseract's layout: blocks (level 2) hold lines (level 4) hold words.
    std::map<size_t, size_t> layer_of_row;
    // If two layers name the same row, the later one wins.
    for (size_t k = 0; k < count; ++k) layer_of_row[row_of[k]] = k;
    // These point into JSON arrays that may move their elements when they grow, so each is taken
    // again right after a push. A new block clears line, which keeps words from landing in the
    // previous block's last line.
    Json* block = nullptr;
    Json* line = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
      const ocr::Row& r = rows[i];
      if (r.level == "2") {
        blocks.push_back(Json{{"id", "block_" + r.block}, {"bounds", row_bounds(r)}, {"lines", Json::array()}});
        block = &blocks.back();
        line = nullptr;
      } else if (r.level == "4" && block) {
        (*block)["lines"].push_back(
            Json{{"id", "line_" + r.block + "_" + r.paragraph + "_" + r.line}, {"bounds", row_bounds(r)}, {"words", Json::array()}});
        line = &(*block)["lines"].back();
      } else if (r.level == "5" && line) {
        if (auto it = layer_of_row.find(i); it != layer_of_row.end()) (*line)["words"].push_back(layers[it->second].id);
      }
    }
    // Lines left without a layer id are dropped first, then blocks left without lines.
    Json kept = Json::array();
    for (Json& b : blocks) {
      Json lines_kept = Json::array();
      for (Json& l : b["lines"])
        if (!l["words"].empty()) lines_kept.push_back(std::move(l));
      if (lines_kept.empty()) continue;
      b["lines"] = std::move(lines_kept);
      kept.push_back(std::move(b));
    }
    return kept;
  } catch (const std::exception&) {
    // Returns whatever grouping was gathered before the failure, which is an empty array if it
    // came earlier than the grouping.
    return blocks;
  }
}

}  // namespace layova::word_style
