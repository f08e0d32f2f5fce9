// The look of recognised words: pictures of words drawn in the installed faces
// (DejaVu Sans and Serif, Liberation Sans, Serif and Mono, regular and bold) at
// several sizes and colours on flat, gradient and photo-like grounds go through the
// raster import with the real recognition. The face found must be the face drawn, and
// another word of the same length drawn from a word's record must sit on the line of
// the word it replaces at its x-height. Outlined and shadowed words keep their
// outline and shadow; lines and blocks come back as Tesseract grouped them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/import/layer_document.h"
#include "app/import/ocr.h"
#include "app/import/raster_import.h"
#include "app/import/text_style.h"
#include "app/import/timing.h"
#include "app/import/word_effects.h"
#include "app/import/word_ink.h"
#include "app/import/word_style.h"
#include "drawn_words.h"
#include "image/image.h"
#include "psd/psd.h"
#include "test_support.h"
#include "text/type_render.h"

namespace layova {
namespace {

using image::Image;
using image::Mode;

// Channels are on the 0 to 255 scale but held as doubles, because the grounds compute fractions
// and can step outside the range. ground_image rounds and clamps them; word_spec just casts, so a
// text colour must already lie within 0 to 255.
struct Rgb {
  double r, g, b;
};

// Assumes four bytes a pixel and does no bounds check. The cast to size_t comes before the
// multiplication, so the offset is not computed in int. In a picture 300 wide, pixel (2, 1) starts
// at byte (300 + 2) * 4 = 1208.
uint8_t* at(Image& img, int x, int y) { return img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4; }

// Several octaves of colour noise around a base tone, `amplitude` at most either way.
Rgb photo(int x, int y, Rgb base, double amplitude) {
  using drawn_words::photo_octaves;
  // Each channel passes its own third argument to the noise; one value shared by all three would
  // just lighten or darken the base.
  return {base.r + amplitude * photo_octaves(x, y, 0), base.g + amplitude * photo_octaves(x, y, 1),
          base.b + amplitude * photo_octaves(x, y, 2)};
}

// A background as a function of pixel position, with three text colours that stand out from it.
// The big recognition test picks the colour by line number modulo 3.
struct Ground {
  const char* name;
  std::function<Rgb(int, int)> at;
  Rgb inks[3];
};

// Light grounds carry dark inks and the dark one carries light inks. Order matters: later tests
// take entry 0 as the flat ground and entry 1 as the gradient. A ground may overshoot: the
// gradient's green at x = 1099, y = 0 is 235 + 21.98, about 257, which is clamped to 255 when
// painted.
const Ground kGrounds[] = {
    {"flat", [](int, int) { return Rgb{236, 232, 220}; }, {{25, 25, 35}, {140, 20, 25}, {20, 40, 120}}},
    {"gradient", [](int x, int y) { return Rgb{250 - 0.08 * x, 235 - 0.06 * y + 0.02 * x, 190 + 0.08 * y}; },
     {{25, 25, 35}, {140, 20, 25}, {20, 40, 120}}},
    {"photo", [](int x, int y) { return photo(x, y, {200, 192, 172}, 70); }, {{25, 25, 35}, {120, 15, 20}, {15, 30, 100}}},
    {"dark photo", [](int x, int y) { return photo(x, y, {60, 62, 78}, 60); },
     {{250, 246, 236}, {255, 214, 80}, {160, 230, 255}}},
};

Image ground_image(int w, int h, const Ground& g) {
  Image img(w, h, Mode::RGBA);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb c = g.at(x, y);
      uint8_t* p = at(img, x, y);
      // Clamping has to come before the narrowing cast: a photo red of 200 + 70 = 270 would
      // otherwise wrap to 14 and leave a dark speck. The bounds are long because lround returns
      // long and std::clamp wants a single type.
      p[0] = static_cast<uint8_t>(std::clamp(std::lround(c.r), 0L, 255L));
      p[1] = static_cast<uint8_t>(std::clamp(std::lround(c.g), 0L, 255L));
      p[2] = static_cast<uint8_t>(std::clamp(std::lround(c.b), 0L, 255L));
      p[3] = 255;
    }
  return img;
}

text::TypeSpec word_spec(const std::string& font, double size, Rgb ink, const std::string& words, double x,
                         double baseline) {
  // The casts drop fractions and do not clamp, which is fine for the whole-number inks used here.
  // Alpha is fixed at 255, so blending at the glyph edges comes from the rendering alone.
  const image::Rgba c = {static_cast<uint8_t>(ink.r), static_cast<uint8_t>(ink.g), static_cast<uint8_t>(ink.b), 255};
  return drawn_words::word_spec(font, size, c, words, x, baseline);
}

// Draws the words in their style (with effects data, when given) over the picture;
// returns the drawn rectangle.
text::Rendering draw_word(Image& img, const text::TypeSpec& words, const std::vector<uint8_t>& effects = {}) {
  text::Rendering r = text::render_type(words, text::Clip{0, 0, img.width, img.height});
  // A word that rendered to nothing has no pixels to decorate, so the effects step is passed over.
  if (!effects.empty() && r.width > 0) {
    psd::Pixels px;
    px.width = r.width, px.height = r.height, px.left = r.left, px.top = r.top;
    // The pixels are moved out, decorated and moved back, and r.rgba must not be read in between.
    // An outline or shadow reaches past the glyphs, so the rectangle is taken back together with
    // the pixels; with the old width the rows would be read at the wrong stride. Callers therefore
    // get a rectangle that includes the effects.
    px.data = std::move(r.rgba);
    psd::draw_layer_effects(effects, px, img.width, img.height);
    r.left = px.left, r.top = px.top, r.width = px.width, r.height = px.height;
    r.rgba = std::move(px.data);
  }
  drawn_words::lay_over(img, r.rgba, r.left, r.top, r.width, r.height);
  return r;
}

// Ink edges of a rendering's alpha.
bool edges_of(const text::Rendering& r, double e[4]) {
  word_style::Coverage c{r.left, r.top, r.width, r.height, std::vector<float>(static_cast<size_t>(r.width) * r.height)};
  // Takes the alpha byte of each RGBA pixel and scales it to 0..1, so the colour of the word plays
  // no part in where its edges are found.
  for (size_t i = 0; i < c.a.size(); ++i) c.a[i] = r.rgba[i * 4 + 3] / 255.0f;
  // The result is false when no edges could be given, and then e must not be used. Callers read
  // e[1] as the top and e[3] as the bottom of the ink.
  return word_style::ink_edges(c, e);
}

Json import(const Image& img) {
  std::vector<uint8_t> png = image::encode_png(img);
  // The recognition is a global switch, turned on just for this call and off again afterwards, so
  // that tests running later in the same process do not inherit it.
  HAS_TESSERACT = true;
  Reply reply = parse_raster_image(std::string(png.begin(), png.end()));
  HAS_TESSERACT = false;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(reply.status, 200);
  return with_json_body(std::move(reply)).body;
}

// The layer whose bounds overlap the box most (at least half of the smaller), or null.
const Json* layer_over(const Json& layers, int left, int top, int right, int bottom) {
  // Points into the caller's layers, so the result is good only while that JSON lives and stays
  // unchanged.
  const Json* best = nullptr;
  // The comparison below is strict: a layer covering exactly half of the smaller box is not taken,
  // and of two equal shares the earlier layer stays.
  double best_share = 0.5;
  for (const Json& l : layers) {
    // A layer of another type that spans the picture would contain any box and score a full share,
    // hiding the word's own layer.
    if (l["type"] != "text") continue;
    const Json& b = l["bounds"];
    const int bl = b["left"], bt = b["top"], br = bl + b["width"].get<int>(), bb = bt + b["height"].get<int>();
    // Each overlap is held at zero or above before multiplying. Boxes apart in both directions
    // would otherwise give two negative numbers whose product looks like a real overlap.
    const double w = std::max(0, std::min(right, br) - std::max(left, bl)), h = std::max(0, std::min(bottom, bb) - std::max(top, bt));
    // Measuring against the smaller box lets a tight box inside a loose one count in full: a layer
    // 50 x 40 inside a drawn box 100 x 40 shares 2000 / 2000 = 1, not one half.
    const double smaller = std::min(double(right - left) * (bottom - top), double(br - bl) * (bb - bt));
    if (smaller > 0 && w * h / smaller > best_share) best_share = w * h / smaller, best = &l;
  }
  return best;
}

// The name a face is drawn by, beside the family and weight that the import is expected to report
// for it.
struct DrawnFace {
  const char* font;
  const char* family;
  bool bold;
};

// The position of a face picks its words from kLines, and its size and ink by modulo 3. A face
// added here needs a row of words there too.
const DrawnFace kFaces[] = {
    {"DejaVuSans", "DejaVu Sans", false},         {"DejaVuSans-Bold", "DejaVu Sans", true},
    {"DejaVuSerif", "DejaVu Serif", false},       {"DejaVuSerif-Bold", "DejaVu Serif", true},
    {"LiberationSans", "Liberation Sans", false}, {"LiberationSans-Bold", "Liberation Sans", true},
    {"LiberationSerif", "Liberation Serif", false}, {"LiberationSerif-Bold", "Liberation Serif", true},
    {"LiberationMono", "Liberation Mono", false}, {"LiberationMono-Bold", "Liberation Mono", true},
};

const char* const kLines[][4] = {
    {"Sunday", "market", "opens", "early"},   {"Fresh", "bread", "and", "coffee"},   {"Summer", "sale", "starts", "today"},
    {"Quality", "shoes", "for", "everyone"}, {"Garden", "party", "this", "weekend"}, {"Music", "under", "the", "stars"},
    {"Visit", "our", "new", "store"},        {"Hot", "soup", "served", "daily"},     {"Books", "and", "maps", "inside"},
    {"Open", "every", "day", "until"},
};

// As many sizes as there are inks per ground, so the two advance together: the first ink always
// comes with 30 px, the second with 40 and the third with 52.
const double kSizes[] = {30, 40, 52};

// A same-length word of letters that stand on the baseline and reach the x-height alone.
std::string flat_word(size_t length) {
  // Without ascenders or descenders, the top of the ink marks the x-height and the bottom the
  // baseline, so two edges measure both. Length 8 gives "nuxmvzrn"; beyond 12 the letters start
  // over.
  static const std::string letters = "nuxmvzrnuwxm";
  std::string s;
  for (size_t i = 0; i < length; ++i) s += letters[i % letters.size()];
  return s;
}

TEST(WordStyleOcr, FoundFaceBaselineAndXHeightOnEveryGround) {
  if (!ocr::ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  if (word_style::upright_faces().size() < 10) GTEST_SKIP() << "the DejaVu and Liberation faces are not installed";
  const int W = 1100;
  // What was drawn, kept for comparison with what the import reports. The four edges are those of
  // the rendered word and serve to find its layer.
  struct Truth {
    DrawnFace face;
    double size, x, baseline;
    Rgb ink;
    std::string text;
    int left, top, right, bottom;
  };
  for (const Ground& ground : kGrounds) {
    // One line per face, four words each, sizes and colours varying from line to line.
    std::vector<Truth> truth;
    double y = 0;
    for (size_t f = 0; f < std::size(kFaces); ++f) {
      const double size = kSizes[f % std::size(kSizes)];
      // y is the baseline, moved down 1.5 sizes before a line and 0.4 after it as room for
      // descenders. The first three lines (30, 40 and 52 px) stand at 45, 117 and 211. The fourth
      // comes to 276.8 and is drawn at 277, since each baseline is rounded on use while y keeps
      // its fraction.
      y += size * 1.5;
      double x = 30;
      for (const char* word : kLines[f]) {
        text::TypeSpec spec = word_spec(kFaces[f].font, size, ground.inks[f % 3], word, x, std::round(y));
        // This first rendering is for measuring: the height of the picture is not known until all
        // lines are placed, hence the generous clip. The words are drawn into the picture in a
        // second pass below.
        text::Rendering r = text::render_type(spec, text::Clip{0, 0, W, 10000});
        truth.push_back({kFaces[f], size, x, std::round(y), ground.inks[f % 3], word, r.left, r.top,
                         r.left + r.width, r.top + r.height});
        // The next word starts from the right edge of this one's ink, 0.45 of the size further on:
        // 18 px at 40 px.
        x = r.left + r.width + size * 0.45;
      }
      y += size * 0.4;
    }
    const int H = static_cast<int>(y + 40);
    Image img = ground_image(W, H, ground);
    for (const Truth& t : truth) draw_word(img, word_spec(t.face.font, t.size, t.ink, t.text, t.x, t.baseline));
    // Clears the totals so that the recognition time printed below belongs to this ground alone.
    timing::reset();
    const auto start = std::chrono::steady_clock::now();
    Json reply = import(img);
    const double import_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const Json& layers = reply["layers"];

    // The counters narrow step by step: read means a layer lies over the word, fitted means its
    // record also has runs. The remaining ones are counted among fitted words.
    int read = 0, fitted = 0, face_right = 0, on_line = 0, at_height = 0, made_up_effects = 0;
    double worst_baseline = 0, worst_height = 0;
    for (const Truth& t : truth) {
      const Json* layer = layer_over(layers, t.left, t.top, t.right, t.bottom);
      if (!layer) continue;
      ++read;
      const Json& style = (*layer)["text"];
      // A record without runs has no fitted style to redraw from. Such a word still counts as
      // read, so it lowers the share of right faces.
      if (!style.contains("runs")) continue;
      ++fitted;
      if (!style["effects"].is_null()) ++made_up_effects;
      if (style["font"] == t.face.family && style["bold"] == t.face.bold) ++face_right;
      // Another word of the same length, drawn from the record as the page asks the
      // server to, against the same word drawn as the picture's own words are.
      Json edited = style;
      const std::string other = flat_word(t.text.size());
      edited["text"] = other;
      // The run and the paragraph state how much text they cover, so their lengths have to follow
      // the new text. One of each is enough for a single word, and bytes equal letters because the
      // word is ASCII.
      edited["runs"][0]["length"] = other.size();
      edited["paragraphs"][0]["length"] = other.size();
      text::Rendering got = text::render_type(type_spec_from_json(edited), text::Clip{0, 0, W, H});
      text::Rendering want = text::render_type(word_spec(t.face.font, t.size, t.ink, other, t.x, t.baseline), text::Clip{0, 0, W, H});
      double g[4], w[4];
      ASSERT_TRUE(edges_of(got, g) && edges_of(want, w)) << t.text;
      // Both words are measured the same way, from ink edges, so whatever the measuring itself
      // adds falls out of the difference.
      const double baseline_off = std::fabs(g[3] - w[3]);
      // Relative error of the x-height: 22 px against 21.5 px is 0.023, within the 5 % allowed.
      const double height_off = std::fabs((g[3] - g[1]) / (w[3] - w[1]) - 1);
      worst_baseline = std::max(worst_baseline, baseline_off);
      worst_height = std::max(worst_height, height_off);
      if (baseline_off <= 1) ++on_line;
      if (height_off <= 0.05) ++at_height;
      if (baseline_off > 1 || height_off > 0.05)
        std::printf("  %s: '%s' %s%s %.0f px: found %s%s %s px, baseline off %.2f px, x-height off %.1f %%\n", ground.name,
                    t.text.c_str(), t.face.family, t.face.bold ? " Bold" : "", t.size,
                    style["font"].get<std::string>().c_str(), style["bold"].get<bool>() ? " Bold" : "",
                    style["size"].dump().c_str(), baseline_off, 100 * height_off);
    }
    const int total = static_cast<int>(truth.size());
    std::printf("%-8s words %d, read %d, fitted %d; face and weight right %d (%.0f %% of read); baseline within 1 px %d, "
                "x-height within 5 %% %d (of fitted); worst baseline %.2f px, worst x-height %.1f %%\n",
                ground.name, total, read, fitted, face_right, 100.0 * face_right / std::max(read, 1), on_line, at_height,
                worst_baseline, 100 * worst_height);
    std::printf("%-8s import of %d x %d: %.0f ms, recognition %.0f ms\n", ground.name, W, H, import_ms,
                timing::total_ms(timing::kOcr));
    EXPECT_EQ(made_up_effects, 0) << ground.name << ": plain words given an outline or shadow";
    // Integer arithmetic: of 40 words at least 32 must be read, and of 39 read at least 31 must
    // have the right face. The last two limits would hold with nothing fitted, 0 of 0; the face
    // limit rules that out because it is taken from the words read.
    EXPECT_GE(read, total * 8 / 10) << ground.name;
    EXPECT_GE(face_right, read * 8 / 10) << ground.name;
    EXPECT_GE(on_line, fitted * 9 / 10) << ground.name;
    EXPECT_GE(at_height, fitted * 9 / 10) << ground.name;

    // Tesseract's lines: every line's words are word layers, in reading order.
    ASSERT_TRUE(reply.contains("textBlocks")) << ground.name;
    std::map<std::string, const Json*> by_id;
    // The map holds pointers into reply, which outlives it.
    for (const Json& l : layers) by_id[l["id"].get<std::string>()] = &l;
    size_t grouped = 0;
    for (const Json& block : reply["textBlocks"])
      for (const Json& line : block["lines"]) {
        // Starts at -1 so that a word at the very left edge passes. The comparison is strict, so a
        // word listed twice in a row fails.
        int last_left = -1;
        for (const Json& id : line["words"]) {
          // Must stop the test here: operator[] on a missing id would insert a null pointer, and
          // the next line would follow it.
          ASSERT_TRUE(by_id.count(id.get<std::string>())) << id;
          const int left = (*by_id[id.get<std::string>()])["bounds"]["left"];
          EXPECT_GT(left, last_left) << ground.name << ": words of a line in reading order";
          last_left = left;
          ++grouped;
        }
      }
    // One layer is not a word, hence the minus one. With the count equal, a word layer left out of
    // the lines shows up as a shortfall.
    EXPECT_EQ(grouped, layers.size() - 1) << ground.name << ": every word layer in one line";
  }
}

TEST(WordStyleOcr, OutlinedAndShadowedWordsKeepTheirEffects) {
  if (!ocr::ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  if (word_style::upright_faces().empty()) GTEST_SKIP() << "no candidate face is installed";
  // Each case sets either an outline or a shadow. The checks at the end rely on this: without an
  // outline they go straight to the shadow.
  struct Case {
    const char* name;
    Rgb fill;
    std::optional<word_effects::Outline> outline;
    std::optional<word_effects::Shadow> shadow;
  } cases[] = {
      {"white, black outline 3", {255, 255, 255}, word_effects::Outline{{0, 0, 0, 255}, 3}, std::nullopt},
      {"yellow, dark blue outline 2", {250, 220, 40}, word_effects::Outline{{20, 30, 110, 255}, 2}, std::nullopt},
      {"white, red outline 5", {255, 255, 255}, word_effects::Outline{{200, 20, 20, 255}, 5}, std::nullopt},
      {"dark red, grey shadow", {150, 20, 20}, std::nullopt, word_effects::Shadow{{120, 120, 120, 255}, 4, 4}},
  };
  for (const Case& c : cases) {
    const int W = 560, H = 130;
    // The inks are left out because each case brings its own fill colour.
    const Ground sky = {"sky", [](int x, int y) { return Rgb{90 + 0.05 * x, 150 - 0.1 * y, 205}; }};
    Image img = ground_image(W, H, sky);
    word_effects::Look want;
    want.outline = c.outline;
    want.shadow = c.shadow;
    // The wanted look is packed into an effects block and then turned into the bytes that
    // draw_layer_effects takes, so the words are drawn through the same effects code as the
    // redrawn word further down.
    const std::vector<uint8_t> effects = psd::effects_data_of_block(word_effects::effects_block(want));
    draw_word(img, word_spec("DejaVuSans-Bold", 60, c.fill, "SALE", 40, 90), effects);
    draw_word(img, word_spec("DejaVuSans-Bold", 60, c.fill, "TODAY", 260, 90), effects);
    // Setting WORD_STYLE_DUMP in the environment writes test pictures under /tmp for viewing; they
    // are written before the import, so a failing case can be looked at as well.
    if (std::getenv("WORD_STYLE_DUMP")) {
      std::vector<uint8_t> png = image::encode_png(img);
      testing_support::write_file(std::string("/tmp/ws_") + c.name[0] + std::to_string(c.fill.g) + ".png", std::string(png.begin(), png.end()));
    }
    Json reply = import(img);
    // A hand-set box around "SALE", which starts at x = 40 on baseline 90. It ends at 220, left of
    // "TODAY" at 260, so the checks below concern the first word.
    const Json* layer = layer_over(reply["layers"], 40, 40, 220, 95);
    ASSERT_TRUE(layer) << c.name << ": " << reply.dump().substr(0, 300);
    const Json& style = (*layer)["text"];
    ASSERT_TRUE(style.contains("effects") && style["effects"].is_string()) << c.name << ": " << style.dump();
    // Compares in steps of 8, not by distance: a red of 150 accepts 144 to 151, and 255 accepts
    // 248 to 255.
    EXPECT_EQ(style["color"]["r"].get<int>() / 8, int(c.fill.r) / 8) << c.name;

    // Drawn from the record over the bare ground, as the page has the server draw an
    // edited word, then looked at again: the same outline or shadow.
    Image redrawn = ground_image(W, H, sky);
    text::TypeSpec spec = type_spec_from_json(style);
    // The record carries the effects as base64 text; decoded, they are the bytes draw_word
    // expects.
    std::optional<std::vector<uint8_t>> data = layova::base64_decode(style["effects"].get<std::string>());
    ASSERT_TRUE(data) << c.name;
    text::Rendering r = draw_word(redrawn, spec, *data);
    ASSERT_GT(r.width, 0);
    // The rectangle comes from draw_word and so includes the outline or shadow; with the bare
    // glyph box the search would miss the part that lies outside the letters.
    const word_ink::Split split = word_ink::split(redrawn, r.left, r.top, r.width, r.height);
    const word_effects::Look got =
        word_effects::find(redrawn, split, word_ink::fill_patch(redrawn, split),
                           word_ink::grown(r.left, r.top, r.width, r.height, 0, W, H));
    if (c.outline) {
      ASSERT_TRUE(got.outline) << c.name;
      std::printf("%s: outline found %.2f px, rgb %d %d %d\n", c.name, got.outline->width, got.outline->color.r,
                  got.outline->color.g, got.outline->color.b);
      EXPECT_NEAR(got.outline->width, c.outline->width, 1) << c.name;
      EXPECT_NEAR(got.outline->color.r, c.outline->color.r, 24) << c.name;
      EXPECT_NEAR(got.outline->color.g, c.outline->color.g, 24) << c.name;
      EXPECT_NEAR(got.outline->color.b, c.outline->color.b, 24) << c.name;
    } else {
      ASSERT_TRUE(got.shadow) << c.name;
      std::printf("%s: shadow found at %d, %d, rgb %d %d %d\n", c.name, got.shadow->dx, got.shadow->dy,
                  got.shadow->color.r, got.shadow->color.g, got.shadow->color.b);
      EXPECT_NEAR(got.shadow->dx, c.shadow->dx, 1) << c.name;
      EXPECT_NEAR(got.shadow->dy, c.shadow->dy, 1) << c.name;
      EXPECT_NEAR(got.shadow->color.r, c.shadow->color.r, 24) << c.name;
    }
  }
}

TEST(WordStyle, PlainWordHasNoEffectsAndAnUnfittableWordKeepsItsRecord) {
  // Dark text on a flat ground: no outline or shadow is made up.
  Image img = ground_image(300, 100, kGrounds[0]);
  text::Rendering r = draw_word(img, word_spec("DejaVuSans", 40, {20, 20, 20}, "plain", 20, 60));
  const word_ink::Split split = word_ink::split(img, r.left, r.top, r.width, r.height);
  word_effects::Look look = word_effects::find(img, split, word_ink::fill_patch(img, split),
                                               word_ink::grown(r.left, r.top, r.width, r.height, 0, 300, 100));
  // Checked first, because a look that was not found has no outline or shadow either, and the
  // checks below would pass without proving anything.
  ASSERT_TRUE(look.found);
  EXPECT_FALSE(look.outline);
  EXPECT_FALSE(look.shadow);
  EXPECT_TRUE(word_effects::effects_block(look).empty());
  // A plain return, not a skip: the checks above need no candidate face and have already counted.
  if (word_style::upright_faces().empty()) return;
  // The face is found without the recognition too; a word drawn as bars is no face's.
  word_style::Coverage ink{look.area.left, look.area.top, look.area.width(), look.area.height(), look.coverage};
  word_style::Fit fit = word_style::fit_face(ink, "plain");
  ASSERT_TRUE(fit.face);
  EXPECT_STREQ(fit.face->postscript, "DejaVuSans");
  EXPECT_NEAR(fit.size, 40, 1);
  EXPECT_NEAR(fit.baseline, 60, 0.5);
  // The same ink offered with a text it does not show. The mismatch has to pass the limit, or a
  // misread word could be given a face.
  EXPECT_GT(word_style::fit_face(ink, "WWWWWWWW").mismatch, word_style::kMaxMismatch) << "the wrong words";
}

TEST(WordStyle, FaceWeightAndSlantSizeAndBaselineFromTheInk) {
  if (word_style::upright_faces().size() < 10) GTEST_SKIP() << "the DejaVu and Liberation faces are not installed";
  struct Case {
    const char* font;
    double size, baseline;
  } cases[] = {
      {"DejaVuSans", 40, 60},         {"DejaVuSerif-Bold", 28, 50.5},   {"LiberationMono", 34, 55.25},
      {"DejaVuSans-Oblique", 36, 58}, {"LiberationSerif-Italic", 44, 62}, {"LiberationSans-Bold", 22, 40.75},
  };
  for (const Case& c : cases) {
    // The gradient makes the split follow a ground that changes under the word.
    Image img = ground_image(400, 100, kGrounds[1]);
    text::Rendering r = draw_word(img, word_spec(c.font, c.size, {30, 30, 60}, "Harbour", 20.5, c.baseline));
    const word_ink::Split split = word_ink::split(img, r.left, r.top, r.width, r.height);
    word_effects::Look look = word_effects::find(img, split, word_ink::fill_patch(img, split),
                                                 word_ink::grown(r.left, r.top, r.width, r.height, 0, 400, 100));
    word_style::Coverage ink{look.area.left, look.area.top, look.area.width(), look.area.height(), look.coverage};
    word_style::Fit fit = word_style::fit_face(ink, "Harbour");
    ASSERT_TRUE(fit.face) << c.font;
    EXPECT_STREQ(fit.face->postscript, c.font);
    // The tolerance grows with the size: 0.8 px at 40 px, 0.44 px at 22 px.
    EXPECT_NEAR(fit.size, c.size, 0.02 * c.size) << c.font;
    EXPECT_NEAR(fit.baseline, c.baseline, 0.5) << c.font;
    EXPECT_NEAR(fit.x, 20.5, 1) << c.font;
  }
}

// Rows as Tesseract gives them: page, block, paragraph, line, word.
ocr::Row layout_row(const char* level, const char* block, const char* paragraph, const char* line, int left, int top,
                    int width, int height) {
  ocr::Row r;
  r.level = level;
  r.block = block, r.paragraph = paragraph, r.line = line;
  r.left = std::to_string(left), r.top = std::to_string(top);
  r.width = std::to_string(width), r.height = std::to_string(height);
  // Level 5 is a word, and only words carry a confidence; the other levels get -1. One side is
  // made a std::string because comparing two char pointers would compare addresses, not text.
  r.conf = level == std::string("5") ? "95" : "-1";
  return r;
}

TEST(WordStyle, LinesAndBlocksFollowTesseractsLayout) {
  // Two blocks; the first with two lines, the second line's only word filtered out
  // (no layer), so that line is left out; the second block holds one word.
  std::vector<ocr::Row> rows = {
      layout_row("1", "0", "0", "0", 0, 0, 400, 200),   layout_row("2", "1", "0", "0", 10, 10, 200, 80),
      layout_row("3", "1", "1", "0", 10, 10, 200, 80),  layout_row("4", "1", "1", "1", 10, 10, 200, 30),
      layout_row("5", "1", "1", "1", 10, 10, 90, 30),   layout_row("5", "1", "1", "1", 110, 10, 100, 30),
      layout_row("4", "1", "1", "2", 10, 60, 200, 30),  layout_row("5", "1", "1", "2", 10, 60, 90, 30),
      layout_row("2", "2", "0", "0", 10, 120, 200, 40), layout_row("3", "2", "1", "0", 10, 120, 200, 40),
      layout_row("4", "2", "1", "1", 10, 120, 200, 40), layout_row("5", "2", "1", "1", 10, 120, 120, 40),
  };
  std::vector<LayerRecord> layers;
  // Layer k was made from rows[row_of[k]], so the two lists must keep the same order. Row 7, the
  // word of the second line, is the one left out.
  const std::vector<size_t> row_of = {4, 5, 11};
  for (size_t k = 0; k < row_of.size(); ++k) {
    const ocr::Row& r = rows[row_of[k]];
    LayerRecord layer;
    layer.id = "ocr_" + std::to_string(row_of[k]) + "_1";
    layer.bounds = {std::stoi(r.left), std::stoi(r.top), std::stoi(r.width), std::stoi(r.height)};
    layer.text = Json{{"text", "word"}, {"font", "Arial"}};
    layers.push_back(std::move(layer));
  }
  // Without ink no face can be fitted, which leaves the grouping as the thing under test.
  Image blank = ground_image(400, 200, kGrounds[0]);
  Json blocks = word_style::fit_words(blank, rows, row_of, layers);
  // Bounds come from the block and line rows, not from the words kept: block_1 stays 80 high
  // though its second line is gone, and the line of block_2 is 200 wide around a word of 120. Line
  // ids join block, paragraph and line numbers. Comparing the dump fixes the order of the keys as
  // well.
  EXPECT_EQ(blocks.dump(),
            R"([{"id":"block_1","bounds":{"left":10,"top":10,"width":200,"height":80},"lines":[)"
            R"({"id":"line_1_1_1","bounds":{"left":10,"top":10,"width":200,"height":30},"words":["ocr_4_1","ocr_5_1"]}]},)"
            R"({"id":"block_2","bounds":{"left":10,"top":120,"width":200,"height":40},"lines":[)"
            R"({"id":"line_2_1_1","bounds":{"left":10,"top":120,"width":200,"height":40},"words":["ocr_11_1"]}]}])");
  // No ink in the boxes: the records stay as they were.
  EXPECT_EQ(layers[0].text->dump(), R"({"text":"word","font":"Arial"})");
}

TEST(WordStyle, WordsOfALineSettleOnItsBaselineAndSize) {
  word_style::Fit a, b, c, far;
  a.size = 40, a.baseline = 100.4;
  b.size = 41, b.baseline = 99.8;
  c.size = 39.5, c.baseline = 100.1;
  far.size = 60, far.baseline = 100;  // another size on the same line stays its own
  std::vector<word_style::Fit*> line = {&a, &b, &c, &far};
  // Changes the fits in place through the pointers, so a, b and c hold the settled values
  // afterwards.
  word_style::settle_line(line);
  for (const word_style::Fit* f : {&a, &b, &c}) {
    // Comparing with a shows that the three agree, not which value they settled on.
    EXPECT_DOUBLE_EQ(f->baseline, a.baseline);
    EXPECT_DOUBLE_EQ(f->size, a.size);
  }
  EXPECT_EQ(far.size, 60);
}

}  // namespace
}  // namespace layova
