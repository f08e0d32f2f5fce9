// New words in a type layer's own style: box text wraps inside its box, point text
// grows from its anchor as its alignment says, words that do not fit are said so
// (box text past its box's bottom, point text past a document edge), and Fit::Shrink
// draws them smaller until they fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/drawing.h"
#include "cli/words.h"
#include "document/compose_input.h"

namespace {

using layova::Json;

constexpr int kDocW = 800, kDocH = 600;

// A document of one type layer "T" of 40 px Arial (a metric-compatible face is on
// every machine the tests run on), red, `align`ed, at (x, y), in `box` when given.
layova::LoadedDocument document(const std::string& words, const std::string& align, double x, double y, Json box = nullptr) {
  Json text{{"text", words},
            {"runs", Json::array({Json{{"length", 1000}, {"font", "ArialMT"}, {"size", 40}, {"color", {{"r", 200}, {"g", 0}, {"b", 0}}}}})},
            {"paragraphs", Json::array({Json{{"length", 1000}, {"align", align}}})},
            {"transform", Json::array({1.0, 0.0, 0.0, 1.0, x, y})},
            {"box", box}};
  Json layer{{"id", "t"}, {"name", "T"}, {"type", "text"}, {"text", text}, {"visible", true}, {"opacity", 1.0},
             {"blendMode", "source-over"}, {"bounds", {{"left", 0}, {"top", 0}, {"width", 0}, {"height", 0}}}, {"image", ""}};
  return layova::load_layer_document(Json{{"success", true}, {"width", kDocW}, {"height", kDocH}, {"layers", Json::array({layer})}});
}

layova::DrawnWords draw(const layova::LoadedDocument& doc, const std::string& words, layova::Fit fit = layova::Fit::Keep) {
  return layova::draw_words(doc.type_layers.at(0), words, kDocW, kDocH, fit);
}

struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // canvas, inclusive
  int r = 0, g = 0, b = 0;                                     // of the most opaque pixel
};

Ink ink_of(const layova::DrawnWords& d) {
  Ink ink;
  if (!d.image) return ink;
  const compose::Picture& p = *d.image;
  int best = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
      if (px[3] < 128) continue;
      const int X = static_cast<int>(d.bounds.left) + x, Y = static_cast<int>(d.bounds.top) + y;
      ink.left = std::min(ink.left, X), ink.right = std::max(ink.right, X);
      ink.top = std::min(ink.top, Y), ink.bottom = std::max(ink.bottom, Y);
      if (px[3] > best) best = px[3], ink.r = px[0], ink.g = px[1], ink.b = px[2];
    }
  return ink;
}

TEST(TextFit, NewWordsKeepTheLayersStyle) {
  auto doc = document("HELLO", "left", 100, 100);
  Ink own = ink_of(draw(doc, "HELLO")), other = ink_of(draw(doc, "WORLD OF HELLO"));
  // The same colour and the same capital height (Arial's caps: 0.716 em of 40 px).
  EXPECT_EQ(other.r, 200);
  EXPECT_EQ(other.g, 0);
  EXPECT_NEAR(other.bottom - other.top, 0.716 * 40, 2);
  EXPECT_EQ(other.top, own.top);
  EXPECT_EQ(other.bottom, own.bottom);
  EXPECT_GT(other.right - other.left, 2 * (own.right - own.left));
}

TEST(TextFit, BoxTextWrapsInsideItsBox) {
  auto doc = document("x", "left", 50, 50, Json{{"left", 0}, {"top", 0}, {"right", 300}, {"bottom", 400}});
  layova::DrawnWords d = draw(doc, "a few words that need more than one line inside this box");
  Ink ink = ink_of(d);
  EXPECT_TRUE(d.overflow.empty()) << d.overflow;
  EXPECT_GE(ink.left, 50);
  EXPECT_LE(ink.right, 350);
  EXPECT_GT(ink.bottom - ink.top, 3 * 40) << "several lines";
  EXPECT_LE(ink.bottom, 450);
}

TEST(TextFit, WordsPastTheBoxAreReportedOrShrunk) {
  const Json box{{"left", 0}, {"top", 0}, {"right", 300}, {"bottom", 100}};
  auto doc = document("x", "left", 50, 50, box);
  const std::string words = "a few words that need more than one line inside this box";
  layova::DrawnWords kept = draw(doc, words);
  EXPECT_NE(kept.overflow.find("lines need"), std::string::npos) << kept.overflow;
  EXPECT_NE(kept.overflow.find("its box holds 100 px"), std::string::npos) << kept.overflow;
  EXPECT_EQ(kept.scale, 1);
  EXPECT_GT(ink_of(kept).bottom, 150) << "not cut: the lines run on below the box";

  layova::DrawnWords shrunk = draw(doc, words, layova::Fit::Shrink);
  EXPECT_TRUE(shrunk.overflow.empty()) << shrunk.overflow;
  EXPECT_LT(shrunk.scale, 1);
  EXPECT_GT(shrunk.scale, layova::kSmallestFit);
  Ink ink = ink_of(shrunk);
  EXPECT_LE(ink.bottom, 150);
  EXPECT_LE(ink.right, 350);
  // The largest size that fits: a little larger does not.
  EXPECT_GT(ink.bottom, 150 - 0.2 * 40) << "much smaller than needed";

  // A word wider than the box is cut where it passes the edge: reported, or shrunk.
  auto narrow = document("x", "left", 50, 50, Json{{"left", 0}, {"top", 0}, {"right", 120}, {"bottom", 300}});
  EXPECT_NE(draw(narrow, "Unbreakableword").overflow.find("wider than its box"), std::string::npos);
  EXPECT_TRUE(draw(narrow, "Unbreakableword", layova::Fit::Shrink).overflow.empty());
  // Not even the smallest size fits: drawn at it, and said so.
  layova::DrawnWords hopeless = draw(narrow, std::string(400, 'w') + " end", layova::Fit::Shrink);
  EXPECT_NE(hopeless.overflow.find("even at 20 %"), std::string::npos) << hopeless.overflow;
}

TEST(TextFit, PointTextGrowsFromItsAnchorAsAligned) {
  struct Case {
    const char* align;
    int anchor_edge;  // -1 left edge stays, 0 the centre, 1 the right edge
  };
  for (const Case& c : {Case{"left", -1}, Case{"center", 0}, Case{"right", 1}}) {
    auto doc = document("x", c.align, 400, 300);
    Ink short_words = ink_of(draw(doc, "Hi")), long_words = ink_of(draw(doc, "Hi there, longer words"));
    const int tolerance = 5;  // side bearings of the first and last letters
    if (c.anchor_edge < 0) {
      EXPECT_NEAR(long_words.left, short_words.left, tolerance) << c.align;
      EXPECT_NEAR(short_words.left, 400, tolerance) << c.align;
    } else if (c.anchor_edge > 0) {
      EXPECT_NEAR(long_words.right, short_words.right, tolerance) << c.align;
      EXPECT_NEAR(short_words.right, 400, tolerance) << c.align;
    } else {
      EXPECT_NEAR((long_words.left + long_words.right) / 2, 400, tolerance) << c.align;
      EXPECT_NEAR((short_words.left + short_words.right) / 2, 400, tolerance) << c.align;
    }
    EXPECT_EQ(long_words.top, short_words.top) << c.align << ": the baseline stays";
    EXPECT_GT(long_words.right - long_words.left, 4 * (short_words.right - short_words.left)) << c.align;
  }
}

TEST(TextFit, PointTextPastTheDocumentsEdgeIsReportedOrShrunk) {
  auto doc = document("x", "left", 600, 300);
  layova::DrawnWords kept = draw(doc, "words much too long for the rest of the line");
  EXPECT_NE(kept.overflow.find("document's right edge"), std::string::npos) << kept.overflow;
  layova::DrawnWords shrunk = draw(doc, "words much too long for the rest of the line", layova::Fit::Shrink);
  EXPECT_TRUE(shrunk.overflow.empty()) << shrunk.overflow;
  Ink ink = ink_of(shrunk);
  EXPECT_NEAR(ink.left, 600, 3) << "the anchor stays";
  EXPECT_LE(ink.right, kDocW);
  // Words that fit are not touched.
  layova::DrawnWords fits = draw(doc, "Hi", layova::Fit::Shrink);
  EXPECT_TRUE(fits.overflow.empty());
  EXPECT_EQ(fits.scale, 1);
}

// Through a Drawing, as the command line and "/render" use it: every layer that does
// not fit is named, per apply.
TEST(TextFit, DrawingNamesTheLayersThatDoNotFit) {
  layova::Drawing drawing(document("x", "left", 600, 300));
  drawing.apply({{layova::Edit::Kind::Words, "T", "far too many words for this place"}});
  ASSERT_EQ(drawing.overflows().size(), 1u);
  EXPECT_EQ(drawing.overflows()[0].layer, "T");
  drawing.reset();
  drawing.apply({{layova::Edit::Kind::Words, "T", "ok"}});
  EXPECT_TRUE(drawing.overflows().empty());
  drawing.reset();
  drawing.set_fit(layova::Fit::Shrink);
  drawing.apply({{layova::Edit::Kind::Words, "T", "far too many words for this place"}});
  EXPECT_TRUE(drawing.overflows().empty());
}

}  // namespace
