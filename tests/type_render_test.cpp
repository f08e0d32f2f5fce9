// The type renderer against the corpus: a type layer re-drawn from its engine data
// (through the record the import sends, as an edit with unchanged words does) must
// match the pixels Photoshop stored for it. Then layout on generated specs (runs,
// alignment, transforms) and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/import/text_style.h"
#include "psd/psd.h"
#include "test_support.h"
#include "text/type_render.h"

namespace {

using layova::Json;
using testing_support::corpus_path;

using testing_support::placed_psnr;

text::Clip canvas_clip(const psd::Document& doc) {
  return {-doc.width(), -doc.height(), doc.width() * 3, doc.height() * 3};
}

struct LayerFigure {
  std::string document, layer, fonts;
  bool fonts_installed = true;
  double db = 0;
};

// Re-draws every type layer of a document through the import's record.
std::vector<LayerFigure> redraw_type_layers(const std::string& name) {
  std::vector<LayerFigure> figures;
  auto doc = psd::Document::open_file(corpus_path(name));
  for (psd::Layer* layer : doc->walk()) {
    if (layer->kind() != "type") continue;
    LayerFigure f;
    f.document = name;
    f.layer = layer->name();
    Json record = layova::extract_type_record(*layer, 72, layer->height());
    text::TypeSpec spec = layova::type_spec_from_json(record);
    text::Rendering drawn = text::render_type(spec, canvas_clip(*doc));
    for (const text::FontUse& use : drawn.fonts) {
      f.fonts += (f.fonts.empty() ? "" : ", ") + use.requested + " -> " + use.family +
                 (use.exact ? "" : use.missing ? " (missing)" : " (substitute)");
      if (use.missing) f.fonts_installed = false;
    }
    std::optional<psd::Pixels> stored = layer->raw_pixels();
    if (!stored || stored->kind != psd::Pixels::Kind::RGBA) continue;
    f.db = placed_psnr({layer->left(), layer->top(), stored->width, stored->height, stored->data.data()},
                       {drawn.left, drawn.top, drawn.width, drawn.height, drawn.rgba.data()});
    figures.push_back(f);
  }
  return figures;
}

struct Expected {
  const char* document;
  const char* layer;
  double min_db;  // measured figure less a margin: a guard against layout regressions
};

// Layers whose fonts the test set-up installs as metric-compatible substitutes
// (Arial -> Arimo or Liberation Sans, Times New Roman -> Tinos). The substitutes'
// outlines differ from Photoshop's fonts at the pixel level (glyphs sit 0.2-0.6 px
// from where Photoshop's outlines put their ink, and this renderer's own output moved
// by a quarter pixel already scores 21-29 dB against itself), so these figures sit
// well below what the same font would give; a misplaced or mis-sized layer drops
// under 12 dB.
const Expected kRequired[] = {
    {"text.psd", "Line 1 Line 2 Line 3 and text", 28.7},  // three paragraphs
    {"blend-and-clipping.psd", "clipping", 21},
    {"blend-and-clipping.psd", "interior clipping", 21.5},  // two paragraphs
    {"blend-and-clipping.psd", "none", 23.3},
    {"blend-and-clipping.psd", "interior", 20.7},
    {"layers/type-layer.psd", "A", 21.5},             // centred paragraph text in a box, strong
    {"adjustment-fillers.psd", "TEXT", 22.1},         // centred paragraph text in a box
    {"effect-stroke-gradient.psd", "Text", 17.2},     // bold, centred in a box, kerning pair "Te"
    {"effect-stroke-gradient.psd", "Text 2", 17.2},
    {"clip-adjustment.psd", "a", 21.1},               // two style runs, strong
    {"pen-text.psd", "Борис ельцин", 20.8},            // Cyrillic, Times New Roman
};

// Every other document with type layers: printed, not required (fonts that are not
// installed, Courier whose stored face is Apple's, not the PostScript Courier).
const char* const kOther[] = {"text.psb", "pen-text.psb", "layer_effects.psd", "masks.psd", "masks2.psd",
                              "artboard.psd"};

TEST(TypeRender, NoOpRedrawMatchesStoredLayers) {
  std::vector<std::string> documents;
  for (const Expected& e : kRequired)
    if (std::find(documents.begin(), documents.end(), e.document) == documents.end()) documents.push_back(e.document);
  for (const char* d : kOther) documents.push_back(d);
  size_t checked = 0;
  for (const std::string& name : documents) {
    for (const LayerFigure& f : redraw_type_layers(name)) {
      std::printf("  %-28s %-24s %6.1f dB  %s\n", f.document.c_str(), f.layer.c_str(), f.db, f.fonts.c_str());
      for (const Expected& e : kRequired) {
        if (f.document != e.document || f.layer != e.layer) continue;
        ++checked;
        EXPECT_TRUE(f.fonts_installed) << f.document << " / " << f.layer << ": " << f.fonts;
        EXPECT_GE(f.db, e.min_db) << f.document << " / " << f.layer << " (" << f.fonts << ")";
      }
    }
  }
  EXPECT_EQ(checked, std::size(kRequired));
}

// Generated specs: what each layout rule does, on a font the set-up installs.
constexpr char kSans[] = "ArialMT";
const text::Clip kClip{-2000, -2000, 8000, 8000};

text::TypeSpec point_text(const std::string& words, double size, double tx, double ty) {
  text::TypeSpec spec;
  spec.text = words;
  text::Run run;
  run.font = kSans;
  run.size = size;
  run.length = words.size();
  spec.runs = {run};
  spec.transform = {1, 0, 0, 1, tx, ty};
  return spec;
}

struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -(1 << 30), bottom = -(1 << 30);  // right, bottom exclusive
};

Ink ink_of(const text::Rendering& r, int min_alpha = 128) {
  Ink ink;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      if (r.rgba[(static_cast<size_t>(y) * r.width + x) * 4 + 3] >= min_alpha) {
        ink.left = std::min(ink.left, r.left + x), ink.right = std::max(ink.right, r.left + x + 1);
        ink.top = std::min(ink.top, r.top + y), ink.bottom = std::max(ink.bottom, r.top + y + 1);
      }
  return ink;
}

TEST(TypeRender, PointTextAlignsOnItsOrigin) {
  struct Case {
    text::Align align;
    double expected_left_of_origin;  // where the ink's centre lies, as a fraction of its width
  };
  for (const Case& c : {Case{text::Align::Left, -0.5}, Case{text::Align::Center, 0}, Case{text::Align::Right, 0.5}}) {
    text::TypeSpec spec = point_text("Hanover", 40, 500, 200);
    spec.paragraphs = {text::Paragraph{}};
    spec.paragraphs[0].align = c.align;
    Ink ink = ink_of(text::render_type(spec, kClip));
    double centre = (ink.left + ink.right) / 2.0;
    double width = ink.right - ink.left;
    EXPECT_NEAR(500 - centre, c.expected_left_of_origin * width, 4) << static_cast<int>(c.align);
    EXPECT_LT(ink.bottom, 200 + 3);  // no descender in the word: the ink ends at the baseline
    EXPECT_NEAR(ink.top, 200 - 0.716 * 40, 2);  // Arial's cap height
  }
}

TEST(TypeRender, BoxTextWrapsAtSpacesAndAlignsInTheBox) {
  text::TypeSpec spec = point_text("one two three four five six seven", 20, 100, 100);
  spec.box = text::Box{0, 0, 120, 400};
  for (text::Align align : {text::Align::Left, text::Align::Right, text::Align::Center}) {
    spec.paragraphs = {text::Paragraph{}};
    spec.paragraphs[0].align = align;
    Ink ink = ink_of(text::render_type(spec, kClip));
    EXPECT_GE(ink.left, 100 - 1);
    EXPECT_LE(ink.right, 220 + 1);
    EXPECT_GT(ink.bottom - ink.top, 3 * 20) << "several lines";
    if (align == text::Align::Right) {
      EXPECT_GE(ink.right, 220 - 3);
    }
    if (align == text::Align::Left) {
      EXPECT_LE(ink.left, 100 + 3);
    }
  }
}

TEST(TypeRender, StyleRunsKeepTheirOwnColourAndSize) {
  text::TypeSpec spec = point_text("RRRRbbbb", 40, 0, 100);
  spec.runs[0].length = 4;
  spec.runs[0].r = 255;
  text::Run blue = spec.runs[0];
  blue.r = 0, blue.b = 255, blue.size = 80;
  spec.runs.push_back(blue);
  text::Rendering r = text::render_type(spec, kClip);
  int red_left = 0, blue_right = 0;
  Ink ink = ink_of(r);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const uint8_t* p = &r.rgba[(static_cast<size_t>(y) * r.width + x) * 4];
      if (p[3] < 255) continue;
      if (p[0] == 255 && p[2] == 0 && r.left + x < (ink.left + ink.right) / 2) ++red_left;
      if (p[2] == 255 && p[0] == 0 && r.left + x > (ink.left + ink.right) / 2) ++blue_right;
    }
  EXPECT_GT(red_left, 100);
  EXPECT_GT(blue_right, 100);
  // The larger second run reaches higher than the first run's capitals.
  EXPECT_LT(ink.top, 100 - 0.716 * 40 - 10);
}

TEST(TypeRender, RotationTurnsTheSameRendering) {
  text::TypeSpec upright = point_text("Rotate", 36, 300, 300);
  text::TypeSpec turned = upright;
  turned.transform = {0, 1, -1, 0, 300, 300};  // 90 degrees clockwise on screen
  text::Rendering a = text::render_type(upright, kClip), b = text::render_type(turned, kClip);
  ASSERT_GT(a.width, 0);
  EXPECT_EQ(a.width, b.height);
  EXPECT_EQ(a.height, b.width);
  // Pixel (X, Y) of the turned rendering is pixel (300 + (Y - 300), 300 - (X - 300) - 1) of the upright one.
  std::vector<uint8_t> back(b.rgba.size());
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      int X = b.left + x, Y = b.top + y;
      int ax = 300 + (Y - 300) - a.left, ay = 300 - (X - 300) - 1 - a.top;
      ASSERT_TRUE(ax >= 0 && ay >= 0 && ax < a.width && ay < a.height) << X << "," << Y;
      std::copy_n(&a.rgba[(static_cast<size_t>(ay) * a.width + ax) * 4], 4, &back[(static_cast<size_t>(y) * b.width + x) * 4]);
    }
  double db = placed_psnr({b.left, b.top, b.width, b.height, back.data()}, {b.left, b.top, b.width, b.height, b.rgba.data()});
  std::printf("  rotation by 90 degrees against the upright rendering: %.1f dB\n", db);
  EXPECT_GE(db, 40);
}

TEST(TypeRender, SkewSlantsAndScaleGrows) {
  text::TypeSpec plain = point_text("llll", 60, 100, 200);
  text::TypeSpec skewed = plain;
  skewed.transform = {1, 0, -0.5, 1, 100, 200};  // x moves left as y goes down: tops lean right
  text::TypeSpec scaled = plain;
  scaled.transform = {2, 0, 0, 2, 100, 200};
  Ink p = ink_of(text::render_type(plain, kClip)), k = ink_of(text::render_type(skewed, kClip));
  Ink s = ink_of(text::render_type(scaled, kClip));
  EXPECT_GT(k.right - k.left, p.right - p.left + 20);
  EXPECT_EQ(k.bottom, p.bottom);
  EXPECT_NEAR(s.bottom - s.top, 2 * (p.bottom - p.top), 2);
}

TEST(TypeRender, CharacterOptions) {
  auto render = [](const std::function<void(text::TypeSpec&)>& change) {
    text::TypeSpec spec = point_text("Hxbl", 40, 100, 100);
    change(spec);
    return text::render_type(spec, kClip);
  };
  text::Rendering plain = render([](text::TypeSpec&) {});
  Ink base = ink_of(plain);
  // All caps draws the capitals.
  text::Rendering caps = render([](text::TypeSpec& s) { s.runs[0].caps = text::Run::Caps::All; });
  text::Rendering upper = render([](text::TypeSpec& s) { s.text = "HXBL"; });
  EXPECT_EQ(caps.rgba, upper.rgba);
  // Small caps: lower-case letters as smaller capitals, between the two.
  Ink small = ink_of(render([](text::TypeSpec& s) { s.runs[0].caps = text::Run::Caps::Small; }));
  EXPECT_LT(small.right - small.left, ink_of(upper).right - ink_of(upper).left);
  // Underline reaches below the baseline; strike-through stays above it and adds ink.
  EXPECT_GT(ink_of(render([](text::TypeSpec& s) { s.runs[0].underline = true; })).bottom, base.bottom + 1);
  text::Rendering struck = render([](text::TypeSpec& s) { s.runs[0].strikethrough = true; });
  EXPECT_EQ(ink_of(struck).bottom, base.bottom);
  EXPECT_NE(struck.rgba, plain.rgba);
  // Baseline shift raises, tracking widens, faux bold thickens, faux italic leans.
  EXPECT_NEAR(ink_of(render([](text::TypeSpec& s) { s.runs[0].baseline_shift = 10; })).bottom, base.bottom - 10, 1);
  EXPECT_NEAR(ink_of(render([](text::TypeSpec& s) { s.runs[0].tracking = 500; })).right - base.right, 3 * 20, 2);
  auto mass = [](const text::Rendering& r) {
    long long m = 0;
    for (size_t i = 3; i < r.rgba.size(); i += 4) m += r.rgba[i];
    return m;
  };
  EXPECT_GT(mass(render([](text::TypeSpec& s) { s.runs[0].faux_bold = true; })), mass(plain) * 11 / 10);
  EXPECT_GT(ink_of(render([](text::TypeSpec& s) { s.runs[0].faux_italic = true; })).right, base.right + 3);
  // Superscript: smaller and raised.
  Ink sup = ink_of(render([](text::TypeSpec& s) { s.runs[0].position = text::Run::Position::Superscript; }));
  EXPECT_LT(sup.bottom, base.bottom - 5);
  EXPECT_LT(sup.right - sup.left, base.right - base.left);
}

TEST(TypeRender, LeadingAndParagraphs) {
  text::TypeSpec spec = point_text("HH\rHH", 40, 100, 100);
  spec.runs[0].auto_leading = false;
  spec.runs[0].leading = 100;
  Ink two = ink_of(text::render_type(spec, kClip));
  EXPECT_NEAR(two.bottom, 200, 1);  // second baseline one leading lower
  spec.runs[0].auto_leading = true;  // 1.2 x 40
  EXPECT_NEAR(ink_of(text::render_type(spec, kClip)).bottom, 148, 1);
  spec.paragraphs = {text::Paragraph{}, text::Paragraph{}};
  spec.paragraphs[0].length = 3;
  spec.paragraphs[1].space_before = 30;
  spec.paragraphs[1].align = text::Align::Right;
  Ink spaced = ink_of(text::render_type(spec, kClip));
  EXPECT_NEAR(spaced.bottom, 178, 1);
  EXPECT_LT(spaced.left, 100 - 20) << "the right-aligned second paragraph ends at the origin";
}

TEST(TypeRender, AntiAliasModes) {
  // The record names the layer's mode as Photoshop stores it.
  struct Stored {
    const char* document;
    const char* mode;
  };
  for (const Stored& c : {Stored{"text.psd", "smooth"}, Stored{"layers/type-layer.psd", "strong"},
                          Stored{"effect-stroke-gradient.psd", "crisp"}, Stored{"pen-text.psd", "sharp"}}) {
    auto doc = psd::Document::open_file(corpus_path(c.document));
    for (psd::Layer* layer : doc->walk()) {
      if (layer->kind() != "type") continue;
      EXPECT_EQ(layova::extract_type_record(*layer, 72, layer->height())["antiAlias"], c.mode) << c.document;
    }
  }

  // None draws whole pixels only; strong draws heavier than smooth.
  auto render = [](text::TypeSpec::AntiAlias mode) {
    text::TypeSpec spec = point_text("Hamburg", 20, 10, 50);
    spec.antialias = mode;
    return text::render_type(spec, kClip);
  };
  auto mass = [](const text::Rendering& r) {
    long long m = 0;
    for (size_t i = 3; i < r.rgba.size(); i += 4) m += r.rgba[i];
    return m;
  };
  text::Rendering none = render(text::TypeSpec::AntiAlias::None);
  for (size_t i = 3; i < none.rgba.size(); i += 4) ASSERT_TRUE(none.rgba[i] == 0 || none.rgba[i] == 255);
  long long smooth = mass(render(text::TypeSpec::AntiAlias::Smooth));
  EXPECT_GT(mass(render(text::TypeSpec::AntiAlias::Strong)), smooth * 11 / 10);
  EXPECT_NEAR(static_cast<double>(mass(render(text::TypeSpec::AntiAlias::Sharp))), static_cast<double>(smooth),
              smooth * 0.01);

  // The page sends the name back; older records hold a boolean.
  struct Sent {
    Json value;
    text::TypeSpec::AntiAlias mode;
  };
  for (const Sent& c : {Sent{"strong", text::TypeSpec::AntiAlias::Strong}, Sent{"none", text::TypeSpec::AntiAlias::None},
                        Sent{true, text::TypeSpec::AntiAlias::Smooth}, Sent{false, text::TypeSpec::AntiAlias::None},
                        Sent{nullptr, text::TypeSpec::AntiAlias::Smooth}}) {
    Json record = {{"text", "Hi"}, {"antiAlias", c.value}};
    EXPECT_EQ(layova::type_spec_from_json(record).antialias, c.mode) << c.value;
  }
  for (const Json& bad : {Json("blurry"), Json(3)}) {
    try {
      layova::type_spec_from_json(Json{{"text", "Hi"}, {"antiAlias", bad}});
      ADD_FAILURE() << bad << " accepted";
    } catch (const text::Error& e) {
      EXPECT_NE(std::string(e.what()).find("text.antiAlias"), std::string::npos) << e.what();
    }
  }
}

// Kerning pairs come from the requested face only: a metric-compatible substitute
// keeps the original's advances but not its pairs. "Te" in one run (kerned when the
// face kerns) against "T" and "e" in two runs (never kerned across runs).
TEST(TypeRender, SubstituteFacesDrawWithoutKerning) {
  auto pair = [](const std::string& font, bool split) {
    text::TypeSpec spec = point_text("Te", 40, 100, 100);
    spec.runs[0].font = font;
    if (split) {
      spec.runs[0].length = 1;
      spec.runs.push_back(spec.runs[0]);
    }
    return text::render_type(spec, kClip);
  };
  ASSERT_FALSE(text::find_font("ArialMT").exact);
  EXPECT_EQ(pair("ArialMT", false).rgba, pair("ArialMT", true).rgba);
  ASSERT_TRUE(text::find_font("Arimo").exact);
  Ink kerned = ink_of(pair("Arimo", false)), apart = ink_of(pair("Arimo", true));
  EXPECT_LT(kerned.right, apart.right - 1) << "the exact face's own pair draws the e closer";
}

// Bad input: a stated fallback or a clear error, never a crash.
TEST(TypeRender, MissingFontDrawsTheFallbackAndSaysSo) {
  text::TypeSpec spec = point_text("Fallback", 30, 10, 50);
  spec.runs[0].font = "NoSuchFoundry-Regular";
  text::Rendering r = text::render_type(spec, kClip);
  ASSERT_EQ(r.fonts.size(), 1u);
  EXPECT_TRUE(r.fonts[0].missing);
  EXPECT_FALSE(r.fonts[0].family.empty());
  EXPECT_GT(r.width, 0);
  EXPECT_TRUE(text::find_font("NoSuchFoundry-Regular").missing);
  EXPECT_FALSE(text::find_font("ArialMT").missing);
  EXPECT_FALSE(text::find_font("TimesNewRomanPS-BoldMT").missing);
}

TEST(TypeRender, EmptyAndHugeTexts) {
  text::Rendering empty = text::render_type(point_text("", 30, 10, 50), kClip);
  EXPECT_EQ(empty.width, 0);
  EXPECT_TRUE(empty.rgba.empty());
  EXPECT_EQ(text::render_type(point_text("   \r\r", 30, 10, 50), kClip).width, 0);

  // 100,000 characters on one line: drawn, cut to the clip.
  std::string words;
  while (words.size() < 100000) words += "word ";
  words.resize(100000);
  text::Rendering line = text::render_type(point_text(words, 30, 0, 100), {0, 0, 4000, 3000});
  EXPECT_EQ(line.left, 0);
  EXPECT_EQ(line.width, 4000);
  // The same in a box: thousands of lines, cut to the clip.
  text::TypeSpec boxed = point_text(words, 30, 0, 0);
  boxed.box = text::Box{0, 0, 1000, 100};
  text::Rendering many = text::render_type(boxed, {0, 0, 4000, 3000});
  EXPECT_EQ(many.top + many.height, 3000);

  // Too big to draw at all: an error that says why.
  EXPECT_THROW(text::render_type(point_text(std::string(text::kMaxTextBytes + 1, 'x'), 30, 0, 100), kClip), text::Error);
  text::TypeSpec giant = point_text("X", 30, 0, 0);
  giant.transform = {3000, 0, 0, 3000, 0, 0};
  EXPECT_THROW(text::render_type(giant, kClip), text::Error);
  text::TypeSpec flat = point_text("X", 30, 0, 0);
  flat.transform = {1, 0, 1, 0, 0, 0};
  EXPECT_THROW(text::render_type(flat, kClip), text::Error);
  // Invalid UTF-8 is drawn as replacement characters.
  EXPECT_GT(text::render_type(point_text("a\xff\xfe b\xc3", 30, 10, 50), kClip).width, 0);
}

TEST(TypeRender, RecordMembersOfTheWrongKindAreNamed) {
  Json record = Json::parse(R"({"text": "Hi", "runs": [{"length": 2, "font": "ArialMT", "size": 20,
                                "sparkle": [1, 2], "color": {"r": 10, "g": 20, "b": 30}}]})");
  text::TypeSpec spec = layova::type_spec_from_json(record, 5, 6);  // "sparkle" is ignored
  EXPECT_EQ(spec.runs[0].size, 20);
  EXPECT_EQ(spec.runs[0].g, 20);
  EXPECT_EQ(spec.transform[4], 5);
  struct Case {
    const char* member;
    Json value;
    const char* named;
  };
  for (const Case& c : {Case{"size", "big", "runs[0].size"}, Case{"size", -3, "runs[0].size"},
                        Case{"color", 7, "runs[0].color"}, Case{"underline", "yes", "runs[0].underline"},
                        Case{"length", -1, "runs[0].length"}}) {
    Json bad = record;
    bad["runs"][0][c.member] = c.value;
    try {
      layova::type_spec_from_json(bad);
      ADD_FAILURE() << c.member << " accepted";
    } catch (const text::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  Json no_runs = Json::parse(R"({"text": "Hi", "font": "Arial", "size": 20, "bold": true})");
  EXPECT_EQ(layova::type_spec_from_json(no_runs).runs.at(0).font, "Arial-Bold");
  EXPECT_THROW(layova::type_spec_from_json(Json::parse(R"({"text": "Hi", "transform": [1, 2]})")), text::Error);
  EXPECT_THROW(layova::type_spec_from_json(Json::parse(R"({"text": 5})")), text::Error);
}

}  // namespace
