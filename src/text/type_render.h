// The type renderer: draws a type layer's text (style runs, paragraphs, point or box
// text) through the layer's affine transform into an RGBA image, with fonts found by
// PostScript name among the system's fonts and the added font folders (FreeType,
// HarfBuzz, fontconfig). A missing font is drawn in a stated fallback and reported;
// bad input gives text::Error, never a crash. Safe to call from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace text {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One style run: the character attributes of `length` UTF-16 code units of the text
// (Photoshop's and the browser's unit, so lengths need no conversion either way).
struct Run {
  size_t length = 0;
  std::string font = "ArialMT";  // PostScript name
  double size = 12;              // pixels in the text's own space, before the transform
  uint8_t r = 0, g = 0, b = 0;
  bool faux_bold = false;
  bool faux_italic = false;
  double tracking = 0;        // thousandths of an em added after every character
  bool auto_leading = true;   // leading = size x the paragraph's auto-leading factor
  double leading = 0;         // baseline to baseline in pixels when not auto
  double baseline_shift = 0;  // pixels, upward
  enum class Caps { Normal, Small, All } caps = Caps::Normal;
  enum class Position { Normal, Superscript, Subscript } position = Position::Normal;
  bool underline = false;
  bool strikethrough = false;
  double horizontal_scale = 1;
  double vertical_scale = 1;
};

enum class Align { Left, Right, Center, JustifyLeft, JustifyRight, JustifyCenter, JustifyAll };

struct Paragraph {
  size_t length = 0;  // UTF-16 code units, the paragraph's ending included
  Align align = Align::Left;
  double first_line_indent = 0, start_indent = 0, end_indent = 0;  // pixels
  double space_before = 0, space_after = 0;                        // pixels
  double auto_leading = 1.2;
};

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;  // in the text's own space
};

struct TypeSpec {
  // UTF-8. "\r" or "\n" ends a paragraph; U+0003 breaks a line inside one.
  std::string text;
  // Runs and paragraphs in text order. Lengths that fall short of the text are made
  // up by the last entry; no runs at all draws with one default Run.
  std::vector<Run> runs;
  std::vector<Paragraph> paragraphs;
  // xx, xy, yx, yy, tx, ty: text space to canvas, X = xx*x + yx*y + tx,
  // Y = xy*x + yy*y + ty. Point text has its first baseline at y = 0 starting (left
  // alignment) at x = 0; box text flows inside `box`.
  std::array<double, 6> transform{1, 0, 0, 1, 0, 0};
  std::optional<Box> box;
  // Photoshop's anti-alias setting. Every mode but None draws exact-area coverage of
  // unhinted outlines; Strong draws the outlines grown by kStrongGrowth.
  enum class AntiAlias { None, Sharp, Crisp, Strong, Smooth } antialias = AntiAlias::Smooth;
};

// A canvas rectangle outside which nothing is drawn.
struct Clip {
  int left = 0, top = 0, width = 0, height = 0;
};

// How one requested font was served.
struct FontUse {
  std::string requested;  // PostScript name
  std::string family;     // family of the face drawn
  std::string file;
  bool exact = false;    // the requested PostScript name itself
  bool missing = false;  // neither it nor a metric-compatible substitute: fallback drawn
};

// Where the laid-out lines lie, in the text's own space (before the transform): from
// the first line's ascender to the last line's descender, from the leftmost line's
// start to the rightmost line's end. Box text flows inside its box; `fits` says
// whether it stays there (point text always fits: it grows from its origin as its
// alignment says).
struct Layout {
  Box extent;
  int lines = 0;
  bool word_cut = false;  // a word wider than the box was cut where it passes the edge
  bool fits = true;       // box text: every line above the box's bottom, no word cut
};

struct Rendering {
  int left = 0, top = 0, width = 0, height = 0;  // canvas rectangle; 0 x 0 when nothing shows
  std::vector<uint8_t> rgba;                     // straight alpha, row by row
  std::vector<FontUse> fonts;                    // one per distinct requested font
  Layout layout;
};

// How far every outline edge moves outward, in canvas pixels: Photoshop's coverage
// is slightly heavier than the exact area of the outline (fitted on the corpus's
// type layers: stored ink is 5-9% heavier at 13-48 px), and its Strong mode heavier
// still (13-38% at 12-30 px).
inline constexpr double kCoverageGrowth = 0.04;
inline constexpr double kStrongGrowth = 0.2;

// Largest image one call draws (pixels; 128 MiB of RGBA); more throws text::Error.
// A type layer covering a whole 6000 x 5000 document still fits.
inline constexpr long long kMaxRenderPixels = 32LL << 20;
// Longest text drawn, in UTF-8 bytes; longer throws text::Error.
inline constexpr size_t kMaxTextBytes = 4u << 20;

// Draws the text, cut to `clip`. Throws text::Error with a description on input it
// cannot draw (a rectangle too large, a transform that is not invertible or not
// finite, a text too long).
Rendering render_type(const TypeSpec& spec, const Clip& clip);

// Lays the text out as render_type does, without drawing it: where its lines lie and
// whether box text fits its box. Throws text::Error as render_type does.
Layout measure_type(const TypeSpec& spec);

// Makes the fonts in `dir` (and files added there later, through add_font_file)
// available to the renderer. Missing folders, and an empty path, are ignored.
void add_font_folder(const std::string& dir);
// Makes one newly saved font file available; false when fontconfig cannot read it.
bool add_font_file(const std::string& path);

// Resolves a PostScript name as render_type does.
FontUse find_font(const std::string& postscript_name);

struct FontFace {
  std::string family, style, postscript_name;
};
// Every face the renderer can draw, sorted by family then style.
std::vector<FontFace> available_fonts();

// "ttf", "otf", "woff" or "woff2" when the bytes begin with that format's signature;
// empty otherwise.
std::string font_signature(std::string_view bytes);

}  // namespace text
