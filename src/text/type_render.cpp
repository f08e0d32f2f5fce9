// Type layout and drawing: the text is split into paragraphs, each paragraph's style
// runs are shaped with HarfBuzz (in font units, so no hinting moves a glyph), lines
// are broken at spaces when the text flows in a box, and every glyph outline is
// mapped through the run's scales, the faux italic slant and the layer's transform in
// double precision before FreeType rasterises it straight into the image.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_IMAGE_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "text/fonts.h"
#include "text/type_render.h"

namespace text {

namespace {

using detail::Face;

// Faux italic slant: horizontal shift per unit of height (about 12 degrees).
constexpr double kFauxItalicSlant = 0.21;
// Faux bold: the outline grows by this fraction of the em in each direction.
constexpr double kFauxBoldStrength = 1.0 / 48;
// Superscript and subscript: size and baseline offset as fractions of the run's size.
constexpr double kScriptSize = 0.583;
constexpr double kScriptOffset = 0.333;
constexpr double kSmallCapsSize = 0.7;
// Box text: the first baseline lies this fraction of the first line's ascender below
// the box's top (fitted on the corpus's paragraph layers: 0.69 em for Arial, whose
// ascender is 0.905 em).
constexpr double kFirstBaselineAscent = 0.765;
// Largest glyph drawn, in canvas pixels (font size times the transform's scale).
constexpr double kMaxGlyphPixels = 20000;
// Farthest a transform may place the text, in pixels: with the clip and glyph size
// limits it keeps every outline coordinate drawn well inside FreeType's 26.6 range.
constexpr double kFarAway = 1 << 20;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kLineBreak = 0x0003;

struct CodePoint {
  char32_t c;
  size_t utf16;  // offset of the code point in UTF-16 code units
};

std::vector<CodePoint> decode_utf8(const std::string& s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  size_t utf16 = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = kReplacement;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0 || (b & 0xF8) == 0xF0) {
      size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
      char32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
      bool ok = i + need <= s.size();
      for (size_t k = 1; ok && k < need; ++k) {
        unsigned char cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cb & 0x3F);
      }
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
        len = need;
      }
    }
    out.push_back({c, utf16});
    utf16 += c >= 0x10000 ? 2 : 1;
    i += len;
  }
  return out;
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000 || c == 0xA0 || c == 0x2002 || c == 0x2003; }
bool ends_paragraph(char32_t c) { return c == '\r' || c == '\n'; }

// Upper case for the scripts the caps options meet in practice: Latin, Greek,
// Cyrillic. Other characters stay as they are.
char32_t to_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (!odd_pairs) return c - 1;
  }
  if (c >= 0x139 && c <= 0x148 && !(c & 1)) return c - 1;
  if (c >= 0x179 && c <= 0x17E && !(c & 1)) return c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

struct Glyph {
  const Face* face;
  unsigned id;
  double x_offset, y_offset;  // from the pen, text space, y downward
  double advance;             // text space
  double size;                // em size drawn, pixels
  size_t run;
  size_t cp;  // index of the first code point of its cluster
  bool space;
  bool line_break;
};

struct Line {
  size_t begin, end;  // glyph range
  double width;       // up to the last glyph that is not a space
  double leading;
  double ascent;
  double descent = 0;
  size_t spaces;      // spaces inside the line (not trailing), for justification
  bool last_of_paragraph;
  bool forced;        // ends at a line break character
};

Run checked_run(Run r) {
  if (!std::isfinite(r.size) || r.size <= 0) r.size = 12;
  if (!std::isfinite(r.tracking)) r.tracking = 0;
  if (!std::isfinite(r.leading) || r.leading < 0) r.auto_leading = true;
  if (!std::isfinite(r.baseline_shift)) r.baseline_shift = 0;
  if (!std::isfinite(r.horizontal_scale) || r.horizontal_scale <= 0) r.horizontal_scale = 1;
  if (!std::isfinite(r.vertical_scale) || r.vertical_scale <= 0) r.vertical_scale = 1;
  return r;
}

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Index of the entry covering UTF-16 offset `at`, given each entry's length; the last
// entry covers everything past the end.
template <typename T>
std::vector<size_t> entry_starts(const std::vector<T>& entries) {
  std::vector<size_t> starts;
  size_t at = 0;
  for (const T& e : entries) {
    starts.push_back(at);
    at += e.length;
  }
  return starts;
}

size_t entry_at(const std::vector<size_t>& starts, size_t offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  return it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
}

class Renderer {
 public:
  Renderer(const TypeSpec& spec, const Clip& clip) : spec_(spec), clip_(clip) {}

  Rendering run() {
    lay_out();
    Rendering out = draw();
    out.layout = layout_;
    return out;
  }

  Layout lay_out() {
    check_input();
    std::vector<CodePoint> cps = decode_utf8(spec_.text);
    prepare_styles();
    std::vector<size_t> run_starts = entry_starts(runs_);
    std::vector<size_t> para_starts = entry_starts(paragraphs_);

    run_of_.resize(cps.size());
    placed_.reserve(cps.size());
    for (size_t i = 0; i < cps.size(); ++i) run_of_[i] = entry_at(run_starts, cps[i].utf16);

    // Paragraphs as the text's line endings make them; each takes the attributes of
    // the paragraph entry at its first character.
    double y = 0;
    bool first_line = true;
    size_t start = 0;
    while (start <= cps.size()) {
      size_t end = start;
      while (end < cps.size() && !ends_paragraph(cps[end].c)) ++end;
      size_t offset = start < cps.size() ? cps[start].utf16 : (cps.empty() ? 0 : cps.back().utf16 + 1);
      const Paragraph& para = paragraphs_[entry_at(para_starts, offset)];
      size_t ending_run = end < cps.size() ? run_of_[end] : (cps.empty() ? 0 : run_of_[cps.size() - 1]);
      layout_paragraph(cps, start, end, ending_run, para, y, first_line);
      if (end >= cps.size()) break;
      start = end + 1;
      // "\r\n" is one paragraph ending.
      if (cps[end].c == '\r' && start < cps.size() && cps[start].c == '\n') ++start;
      if (start == cps.size()) break;  // a final paragraph ending opens no empty line
    }
    if (layout_.lines == 0) layout_.extent = Box{};
    // Half a pixel of slack: a line that ends on the box's bottom edge fits.
    if (spec_.box) layout_.fits = !layout_.word_cut && layout_.extent.bottom <= spec_.box->bottom + 0.5;
    return layout_;
  }

 private:
  void check_input() {
    if (spec_.text.size() > kMaxTextBytes)
      throw Error("the text has " + std::to_string(spec_.text.size()) + " bytes, more than the " +
                  std::to_string(kMaxTextBytes) + " that can be drawn");
    const auto& t = spec_.transform;
    for (double v : t)
      if (!std::isfinite(v)) throw Error("the text transform holds a value that is not a finite number");
    double det = t[0] * t[3] - t[1] * t[2];
    if (std::fabs(det) < 1e-9) throw Error("the text transform collapses the text to a line or a point");
    if (std::fabs(t[4]) > kFarAway || std::fabs(t[5]) > kFarAway)
      throw Error("the text transform places the text more than a million pixels away");
    scale_ = std::sqrt(std::fabs(det));
    if (clip_.width < 0 || clip_.height < 0) throw Error("the drawing rectangle has a negative size");
    if (spec_.box) {
      const Box& b = *spec_.box;
      if (!std::isfinite(b.left) || !std::isfinite(b.top) || !std::isfinite(b.right) || !std::isfinite(b.bottom))
        throw Error("the text box holds a value that is not a finite number");
    }
  }

  void prepare_styles() {
    for (const Run& r : spec_.runs) runs_.push_back(checked_run(r));
    if (runs_.empty()) runs_.push_back(Run{});
    for (const Paragraph& p : spec_.paragraphs) {
      Paragraph q = p;
      q.first_line_indent = finite_or(q.first_line_indent, 0);
      q.start_indent = finite_or(q.start_indent, 0);
      q.end_indent = finite_or(q.end_indent, 0);
      q.space_before = finite_or(q.space_before, 0);
      q.space_after = finite_or(q.space_after, 0);
      if (!std::isfinite(q.auto_leading) || q.auto_leading <= 0) q.auto_leading = 1.2;
      paragraphs_.push_back(q);
    }
    if (paragraphs_.empty()) paragraphs_.push_back(Paragraph{});
    for (const Run& r : runs_) {
      if (r.size * scale_ > kMaxGlyphPixels)
        throw Error("a font size of " + std::to_string(r.size * scale_) + " pixels is larger than the " +
                    std::to_string(static_cast<int>(kMaxGlyphPixels)) + " that can be drawn");
      if (!fonts_.count(r.font)) fonts_.emplace(r.font, detail::resolve_font(r.font));
    }
  }

  // Shapes code points [begin, end) of one run with its attributes.
  void shape_piece(const std::vector<CodePoint>& cps, size_t begin, size_t end, size_t run_index,
                   std::vector<Glyph>& out) {
    const Run& run = runs_[run_index];
    const Face* face = fonts_.at(run.font).face;
    double size = run.size;
    if (run.position != Run::Position::Normal) size *= kScriptSize;
    // Small caps: lower-case letters become capitals at a smaller size, shaped apart.
    size_t i = begin;
    while (i < end) {
      bool small = run.caps == Run::Caps::Small && to_upper(cps[i].c) != cps[i].c;
      size_t j = i + 1;
      while (j < end && (run.caps == Run::Caps::Small && to_upper(cps[j].c) != cps[j].c) == small) ++j;
      double piece_size = small ? size * kSmallCapsSize : size;
      hb_buffer_t* buf = hb_buffer_create();
      for (size_t k = i; k < j; ++k) {
        char32_t c = cps[k].c;
        if (run.caps != Run::Caps::Normal) c = to_upper(c);
        if (c == kLineBreak || c == '\t') c = ' ';
        hb_buffer_add(buf, c, static_cast<unsigned>(k));
      }
      hb_buffer_set_content_type(buf, HB_BUFFER_CONTENT_TYPE_UNICODE);
      hb_buffer_guess_segment_properties(buf);
      // A substitute face promises the original's advances, not its kerning pairs:
      // the stored layers show the original's spacing without the substitute's pairs.
      static const hb_feature_t kNoKerning{HB_TAG('k', 'e', 'r', 'n'), 0, HB_FEATURE_GLOBAL_START,
                                           HB_FEATURE_GLOBAL_END};
      bool exact = fonts_.at(run.font).use.exact;
      hb_shape(face->hb, buf, exact ? nullptr : &kNoKerning, exact ? 0 : 1);
      unsigned n = 0;
      hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
      hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
      double unit = piece_size / face->units_per_em;
      double track = run.tracking / 1000.0 * run.size;
      double shift = -run.baseline_shift;
      if (run.position == Run::Position::Superscript) shift -= kScriptOffset * run.size;
      if (run.position == Run::Position::Subscript) shift += kScriptOffset * run.size;
      for (unsigned g = 0; g < n; ++g) {
        Glyph gl;
        gl.face = face;
        gl.id = info[g].codepoint;
        gl.cp = info[g].cluster;
        gl.x_offset = pos[g].x_offset * unit * run.horizontal_scale;
        gl.y_offset = shift - pos[g].y_offset * unit * run.vertical_scale;
        gl.advance = pos[g].x_advance * unit * run.horizontal_scale + track;
        gl.size = piece_size;
        gl.run = run_index;
        gl.space = is_space(cps[gl.cp].c);
        gl.line_break = cps[gl.cp].c == kLineBreak;
        if (gl.line_break) gl.advance = 0;
        out.push_back(gl);
      }
      hb_buffer_destroy(buf);
      i = j;
    }
  }

  double run_leading(size_t run_index, const Paragraph& para) const {
    const Run& r = runs_[run_index];
    return r.auto_leading ? r.size * para.auto_leading : r.leading;
  }

  void layout_paragraph(const std::vector<CodePoint>& cps, size_t begin, size_t end, size_t ending_run,
                        const Paragraph& para, double& y, bool& first_line) {
    std::vector<Glyph> glyphs;
    glyphs.reserve(end - begin);
    size_t i = begin;
    while (i < end) {
      size_t j = i + 1;
      while (j < end && run_of_[j] == run_of_[i]) ++j;
      shape_piece(cps, i, j, run_of_[i], glyphs);
      i = j;
    }

    // Lines: at line break characters, and in a box where the next word would pass the
    // right edge (a word wider than the box is cut where it passes).
    std::vector<Line> lines;
    double box_width = spec_.box ? spec_.box->right - spec_.box->left - para.start_indent - para.end_indent : 0;
    size_t line_start = 0;
    auto close_line = [&](size_t stop, size_t next, bool forced) {
      Line line{line_start, stop, 0, 0, 0, 0, 0, false, forced};
      lines.push_back(line);
      line_start = next;
    };
    double width = 0;
    size_t last_space = std::numeric_limits<size_t>::max();
    for (size_t g = 0; g < glyphs.size(); ++g) {
      if (glyphs[g].line_break) {
        close_line(g, g + 1, true);
        width = 0;
        last_space = std::numeric_limits<size_t>::max();
        continue;
      }
      double avail = box_width - (lines.empty() ? para.first_line_indent : 0);
      if (spec_.box && !glyphs[g].space && g > line_start && width + glyphs[g].advance > avail) {
        const bool at_space = last_space != std::numeric_limits<size_t>::max() && last_space >= line_start;
        size_t stop = at_space ? last_space + 1 : g;
        if (!at_space) layout_.word_cut = true;
        close_line(stop, stop, false);
        width = 0;
        for (size_t k = line_start; k < g; ++k) width += glyphs[k].advance;
        last_space = std::numeric_limits<size_t>::max();
      }
      if (glyphs[g].space) last_space = g;
      width += glyphs[g].advance;
    }
    close_line(glyphs.size(), glyphs.size(), false);
    lines.back().last_of_paragraph = true;

    // Each line's measures. An empty line takes the leading of the paragraph's ending.
    for (Line& line : lines) {
      size_t last = line.end;
      while (last > line.begin && glyphs[last - 1].space) --last;
      double w = 0;
      for (size_t g = line.begin; g < line.end; ++g) {
        if (g < last) w += glyphs[g].advance;
        if (g < last && glyphs[g].space) ++line.spaces;
        line.leading = std::max(line.leading, run_leading(glyphs[g].run, para));
        line.ascent = std::max(line.ascent, glyphs[g].face->ascender * runs_[glyphs[g].run].size);
        line.descent = std::max(line.descent, glyphs[g].face->descender * runs_[glyphs[g].run].size);
      }
      // Tracking after the last visible character does not count for alignment.
      if (last > line.begin) w -= runs_[glyphs[last - 1].run].tracking / 1000.0 * runs_[glyphs[last - 1].run].size;
      line.width = w;
      if (line.begin == line.end) {
        line.leading = run_leading(ending_run, para);
        line.ascent = fonts_.at(runs_[ending_run].font).face->ascender * runs_[ending_run].size;
        line.descent = fonts_.at(runs_[ending_run].font).face->descender * runs_[ending_run].size;
      }
    }

    if (!first_line) y += para.space_before;
    for (size_t li = 0; li < lines.size(); ++li) {
      Line& line = lines[li];
      if (first_line) {
        y = spec_.box ? spec_.box->top + line.ascent * kFirstBaselineAscent : 0;
        first_line = false;
      } else {
        y += line.leading;
      }
      place_line(glyphs, line, para, li == 0, y);
    }
    y += para.space_after;
  }

  void place_line(const std::vector<Glyph>& glyphs, const Line& line, const Paragraph& para, bool first_of_paragraph,
                  double baseline) {
    double indent = para.start_indent + (first_of_paragraph ? para.first_line_indent : 0);
    Align align = para.align;
    bool justify = false;
    if (align == Align::JustifyAll || (align >= Align::JustifyLeft && !line.last_of_paragraph && !line.forced))
      justify = spec_.box.has_value();
    if (align == Align::JustifyLeft || align == Align::JustifyAll) align = Align::Left;
    if (align == Align::JustifyRight) align = Align::Right;
    if (align == Align::JustifyCenter) align = Align::Center;

    double x0 = 0;
    double extra_per_space = 0;
    if (spec_.box) {
      double left = spec_.box->left + indent;
      double right = spec_.box->right - para.end_indent;
      if (justify && line.spaces > 0) {
        extra_per_space = std::max(0.0, (right - left - line.width) / static_cast<double>(line.spaces));
        x0 = left;
      } else if (align == Align::Right) {
        x0 = right - line.width;
      } else if (align == Align::Center) {
        x0 = (left + right - line.width) / 2;
      } else {
        x0 = left;
      }
    } else {
      // Point text aligns on its origin.
      if (align == Align::Right) x0 = -line.width - para.end_indent;
      else if (align == Align::Center) x0 = -line.width / 2 + (indent - para.end_indent) / 2;
      else x0 = indent;
    }

    const Box here{x0, baseline - line.ascent, x0 + line.width, baseline + line.descent};
    Box& e = layout_.extent;
    if (layout_.lines++ == 0) e = here;
    else e = Box{std::min(e.left, here.left), std::min(e.top, here.top), std::max(e.right, here.right), std::max(e.bottom, here.bottom)};

    double pen = x0;
    size_t last = line.end;
    while (last > line.begin && glyphs[last - 1].space) --last;
    for (size_t g = line.begin; g < line.end; ++g) {
      const Glyph& gl = glyphs[g];
      if (!gl.line_break) placed_.push_back(Placed{pen + gl.x_offset, baseline + gl.y_offset, gl});
      double advance = gl.advance + (gl.space && g < last ? extra_per_space : 0);
      // Underline and strike-through follow the pen over every character but the
      // trailing spaces.
      const Run& run = runs_[gl.run];
      if ((run.underline || run.strikethrough) && g < last) add_decoration(gl, run, pen, pen + advance, baseline);
      pen += advance;
    }
  }

  struct Decoration {
    double x0, x1, y0, y1;  // text space
    size_t run;
  };

  void add_decoration(const Glyph& gl, const Run& run, double x0, double x1, double baseline) {
    const Face* f = gl.face;
    double size = run.size;
    auto add = [&](double center, double thickness) {
      Decoration d{x0, x1, center - thickness / 2, center + thickness / 2, gl.run};
      // Merge with the previous bar of the same run on the same line.
      for (auto it = decorations_.rbegin(); it != decorations_.rend() && it - decorations_.rbegin() < 2; ++it) {
        if (it->run == d.run && std::fabs(it->y0 - d.y0) < 1e-6 && std::fabs(it->x1 - d.x0) < 1e-6) {
          it->x1 = d.x1;
          return;
        }
      }
      decorations_.push_back(d);
    };
    double shift = -run.baseline_shift;
    if (run.underline) add(baseline + shift - f->underline_position * size, f->underline_thickness * size);
    if (run.strikethrough)
      add(baseline + shift - (f->strike_position - f->strike_thickness / 2) * size, f->strike_thickness * size);
  }

  // Text space to canvas.
  void to_canvas(double x, double y, double& X, double& Y) const {
    const auto& t = spec_.transform;
    X = t[0] * x + t[2] * y + t[4];
    Y = t[1] * x + t[3] * y + t[5];
  }

  struct Placed {
    double x, y;  // glyph origin, text space
    Glyph glyph;
  };

  // Whether a generous box around the glyph's em square reaches the clip: glyphs
  // far outside it are not even loaded.
  bool may_touch_clip(const Placed& p) const {
    const Run& run = runs_[p.glyph.run];
    double reach = 2 * p.glyph.size * std::max({1.0, run.horizontal_scale, run.vertical_scale});
    double xs[2] = {p.x - reach, p.x + reach}, ys[2] = {p.y - reach, p.y + reach};
    double l = std::numeric_limits<double>::max(), t = l, r = -l, b = -l;
    for (double x : xs)
      for (double y : ys) {
        double X, Y;
        to_canvas(x, y, X, Y);
        l = std::min(l, X), r = std::max(r, X), t = std::min(t, Y), b = std::max(b, Y);
      }
    return r >= clip_.left && l <= clip_.left + static_cast<double>(clip_.width) && b >= clip_.top &&
           t <= clip_.top + static_cast<double>(clip_.height);
  }

  // Loads a glyph outline in font units and maps it to canvas pixels (26.6, y up as
  // FreeType's rasteriser wants it). False when the glyph has no outline or lies far
  // outside the clip.
  bool canvas_outline(const Placed& p, FT_Outline*& outline) {
    const Glyph& gl = p.glyph;
    if (!may_touch_clip(p)) return false;
    FT_Face ft = gl.face->ft;
    if (FT_Load_Glyph(ft, gl.id, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE || ft->glyph->outline.n_points == 0) return false;
    outline = &ft->glyph->outline;
    const Run& run = runs_[gl.run];
    double unit = gl.size / gl.face->units_per_em;
    // Faux bold grows the outline in font units (keeping its lower left), the
    // anti-alias modes in canvas pixels (about its centre); both in one pass.
    double bold = run.faux_bold ? gl.face->units_per_em * kFauxBoldStrength * 2 : 0;
    double spread = 0;
    if (spec_.antialias != TypeSpec::AntiAlias::None) {
      double pixels = spec_.antialias == TypeSpec::AntiAlias::Strong ? kStrongGrowth : kCoverageGrowth;
      // At most an em, so that a glyph drawn a fraction of a pixel tall stays finite.
      spread = std::min(gl.face->units_per_em, 2 * pixels / (gl.size * scale_) * gl.face->units_per_em);
    }
    if (FT_Pos strength = static_cast<FT_Pos>(std::lround(bold + spread)); strength > 0) {
      FT_Outline_EmboldenXY(outline, strength, strength);
      FT_Pos centre = static_cast<FT_Pos>(std::lround(spread / 2));
      FT_Outline_Translate(outline, -centre, -centre);
    }
    double hs = unit * run.horizontal_scale, vs = unit * run.vertical_scale;
    double slant = run.faux_italic ? kFauxItalicSlant * vs : 0;
    const auto& t = spec_.transform;
    for (int k = 0; k < outline->n_points; ++k) {
      double ux = static_cast<double>(outline->points[k].x), uy = static_cast<double>(outline->points[k].y);
      double tx = p.x + hs * ux + slant * uy;
      double ty = p.y - vs * uy;
      double X = t[0] * tx + t[2] * ty + t[4];
      double Y = t[1] * tx + t[3] * ty + t[5];
      outline->points[k].x = static_cast<FT_Pos>(std::lround(X * 64));
      outline->points[k].y = static_cast<FT_Pos>(std::lround(-Y * 64));
    }
    return true;
  }

  // A rectangle in text space as a one-contour outline in canvas pixels.
  struct RectOutline {
    FT_Vector points[4];
    char tags[4] = {FT_CURVE_TAG_ON, FT_CURVE_TAG_ON, FT_CURVE_TAG_ON, FT_CURVE_TAG_ON};
    short contours[1] = {3};
    FT_Outline outline{};
  };

  void rect_outline(const Decoration& d, RectOutline& r) const {
    double xs[4] = {d.x0, d.x1, d.x1, d.x0}, ys[4] = {d.y0, d.y0, d.y1, d.y1};
    for (int k = 0; k < 4; ++k) {
      double X, Y;
      to_canvas(xs[k], ys[k], X, Y);
      r.points[k].x = static_cast<FT_Pos>(std::lround(X * 64));
      r.points[k].y = static_cast<FT_Pos>(std::lround(-Y * 64));
    }
    r.outline.n_contours = 1;
    r.outline.n_points = 4;
    r.outline.points = r.points;
    r.outline.tags = r.tags;
    r.outline.contours = r.contours;
    r.outline.flags = 0;
  }

  struct Target {
    int left, top, width, height;
    std::vector<uint8_t>* premultiplied;
    uint8_t r, g, b;
    bool antialias;
  };

  static void spans(int y, int count, const FT_Span* spans, void* user) {
    Target* t = static_cast<Target*>(user);
    int row = -y - 1 - t->top;
    if (row < 0 || row >= t->height) return;
    uint8_t* line = t->premultiplied->data() + static_cast<size_t>(row) * t->width * 4;
    for (int s = 0; s < count; ++s) {
      unsigned c = spans[s].coverage;
      if (!t->antialias) c = c >= 128 ? 255 : 0;
      if (c == 0) continue;
      int x0 = std::max(0, spans[s].x - t->left);
      int x1 = std::min(t->width, spans[s].x + spans[s].len - t->left);
      for (int x = x0; x < x1; ++x) {
        uint8_t* px = line + x * 4;
        unsigned keep = 255 - c;
        px[0] = static_cast<uint8_t>((t->r * c + px[0] * keep + 127) / 255);
        px[1] = static_cast<uint8_t>((t->g * c + px[1] * keep + 127) / 255);
        px[2] = static_cast<uint8_t>((t->b * c + px[2] * keep + 127) / 255);
        px[3] = static_cast<uint8_t>((255 * c + px[3] * keep + 127) / 255);
      }
    }
  }

  void fill(FT_Outline* outline, Target& target) {
    FT_Raster_Params params{};
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = spans;
    params.user = &target;
    params.clip_box.xMin = target.left;
    params.clip_box.xMax = target.left + target.width;
    params.clip_box.yMin = -(target.top + target.height);
    params.clip_box.yMax = -target.top;
    FT_Outline_Render(detail::ft_library(), outline, &params);
  }

  void extend(FT_BBox& box, const FT_Outline* outline) {
    FT_BBox b;
    FT_Outline_Get_CBox(outline, &b);
    box.xMin = std::min(box.xMin, b.xMin);
    box.yMin = std::min(box.yMin, b.yMin);
    box.xMax = std::max(box.xMax, b.xMax);
    box.yMax = std::max(box.yMax, b.yMax);
  }

  Rendering draw() {
    Rendering out;
    for (const auto& [name, font] : fonts_) out.fonts.push_back(font.use);

    // Pass one: the canvas rectangle the outlines cover, cut to the clip.
    FT_BBox box{std::numeric_limits<FT_Pos>::max(), std::numeric_limits<FT_Pos>::max(),
                std::numeric_limits<FT_Pos>::min(), std::numeric_limits<FT_Pos>::min()};
    bool any = false;
    for (const Placed& p : placed_) {
      FT_Outline* o = nullptr;
      if (!canvas_outline(p, o)) continue;
      extend(box, o);
      any = true;
    }
    for (const Decoration& d : decorations_) {
      RectOutline r;
      rect_outline(d, r);
      extend(box, &r.outline);
      any = true;
    }
    if (!any) return out;
    // Outline y is upward: canvas top = -yMax.
    long long left = static_cast<long long>(std::floor(box.xMin / 64.0));
    long long right = static_cast<long long>(std::ceil(box.xMax / 64.0));
    long long top = static_cast<long long>(std::floor(-box.yMax / 64.0));
    long long bottom = static_cast<long long>(std::ceil(-box.yMin / 64.0));
    left = std::max<long long>(left, clip_.left);
    top = std::max<long long>(top, clip_.top);
    right = std::min<long long>(right, static_cast<long long>(clip_.left) + clip_.width);
    bottom = std::min<long long>(bottom, static_cast<long long>(clip_.top) + clip_.height);
    if (right <= left || bottom <= top) return out;
    long long area = (right - left) * (bottom - top);
    if (area > kMaxRenderPixels)
      throw Error("the text covers " + std::to_string(right - left) + " x " + std::to_string(bottom - top) +
                  " pixels, more than the " + std::to_string(kMaxRenderPixels) + " that one rendering may have");

    out.left = static_cast<int>(left);
    out.top = static_cast<int>(top);
    out.width = static_cast<int>(right - left);
    out.height = static_cast<int>(bottom - top);
    out.rgba.assign(static_cast<size_t>(area) * 4, 0);

    // Pass two: every outline straight into the image (premultiplied, source over).
    Target target{out.left, out.top, out.width, out.height, &out.rgba, 0, 0, 0,
                  spec_.antialias != TypeSpec::AntiAlias::None};
    for (const Placed& p : placed_) {
      FT_Outline* o = nullptr;
      if (!canvas_outline(p, o)) continue;
      const Run& run = runs_[p.glyph.run];
      target.r = run.r;
      target.g = run.g;
      target.b = run.b;
      fill(o, target);
    }
    for (const Decoration& d : decorations_) {
      RectOutline r;
      rect_outline(d, r);
      const Run& run = runs_[d.run];
      target.r = run.r;
      target.g = run.g;
      target.b = run.b;
      fill(&r.outline, target);
    }
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
      unsigned a = out.rgba[i + 3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) out.rgba[i + c] = static_cast<uint8_t>(std::min(255u, (out.rgba[i + c] * 255u + a / 2) / a));
    }
    return out;
  }

  const TypeSpec& spec_;
  Clip clip_;
  double scale_ = 1;
  std::vector<Run> runs_;
  std::vector<Paragraph> paragraphs_;
  std::map<std::string, detail::ResolvedFont> fonts_;
  std::vector<size_t> run_of_;
  std::vector<Placed> placed_;
  Layout layout_;
  std::vector<Decoration> decorations_;
};

}  // namespace

Rendering render_type(const TypeSpec& spec, const Clip& clip) {
  std::lock_guard lock(detail::library_mutex());
  return Renderer(spec, clip).run();
}

Layout measure_type(const TypeSpec& spec) {
  std::lock_guard lock(detail::library_mutex());
  return Renderer(spec, Clip{}).lay_out();
}

}  // namespace text
