// A word's ink and ground: the colour split and the mask on small arrays, the
// inpainting on small arrays, and the raster import over generated pictures (dark,
// light and coloured words on flat, gradient and photo-like grounds) with the real
// recognition: the word colours, and the background fill against the ground alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/import/inpaint.h"
#include "app/import/ocr.h"
#include "app/import/raster_import.h"
#include "app/import/word_ink.h"
#include "drawn_words.h"
#include "image/image.h"
#include "test_support.h"

namespace layova {
namespace {

using image::Image;
using image::Mode;
using image::Rgba;

struct Rgb {
  double r, g, b;
};

uint8_t* at(Image& img, int x, int y) { return img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4; }
const uint8_t* at(const Image& img, int x, int y) {
  return img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
}

// An opaque picture: ground(x, y) with ink laid over it at coverage(x, y) in 0..1.
Image scene(int w, int h, const std::function<Rgb(int, int)>& ground, const std::function<double(int, int)>& coverage,
            Rgb ink) {
  Image img(w, h, Mode::RGBA);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb g = ground(x, y);
      double c = coverage(x, y);
      uint8_t* p = at(img, x, y);
      p[0] = static_cast<uint8_t>(std::lround(std::clamp(g.r * (1 - c) + ink.r * c, 0.0, 255.0)));
      p[1] = static_cast<uint8_t>(std::lround(std::clamp(g.g * (1 - c) + ink.g * c, 0.0, 255.0)));
      p[2] = static_cast<uint8_t>(std::lround(std::clamp(g.b * (1 - c) + ink.b * c, 0.0, 255.0)));
      p[3] = 255;
    }
  return img;
}

void expect_near(Rgba got, Rgb want, double tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

// PSNR in dB of a against b over [left, right) x [top, bottom), colour channels.
double psnr(const Image& a, const Image& b, int left, int top, int right, int bottom) {
  double sum = 0;
  long long count = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x)
      for (int k = 0; k < 3; ++k) {
        double d = double(at(a, x, y)[k]) - at(b, x, y)[k];
        sum += d * d;
        ++count;
      }
  return testing_support::psnr_db(sum, static_cast<double>(count), INFINITY);
}

// ---- The colour split on small arrays ----

// A 30 x 16 "word": two bars and a dot with soft (half-covered) edges, in the box
// (6, 4)-(24, 12); everything else is ground.
double bars(int x, int y) {
  if (y < 4 || y >= 12) return 0;
  if ((x >= 8 && x < 11) || (x >= 15 && x < 18) || (x >= 21 && x < 23 && y >= 9)) return 1;
  if (x == 7 || x == 11 || x == 14 || x == 18) return 0.5;
  return 0;
}

TEST(WordInkSplit, InkIsTheToneThatIsNotTheGround) {
  struct Case {
    const char* name;
    Rgb ground, ink;
  } cases[] = {
      {"dark on light", {240, 238, 230}, {20, 20, 30}},
      {"light on dark", {25, 30, 60}, {250, 250, 245}},
      {"red on white", {255, 255, 255}, {200, 30, 40}},
      {"red on a green of like brightness", {60, 140, 60}, {200, 90, 80}},
      {"dark grey on mid grey", {128, 128, 128}, {70, 70, 70}},
  };
  for (const Case& c : cases) {
    Image img = scene(30, 16, [&](int, int) { return c.ground; }, bars, c.ink);
    word_ink::Split s = word_ink::split(img, 6, 4, 18, 8);
    ASSERT_TRUE(s.found) << c.name;
    expect_near(s.ink, c.ink, 2, c.name);
    expect_near(s.ground, c.ground, 2, c.name);
    // The mask: the box grown by 4 (2..28 x 0..16); every inked pixel is in it, and
    // ground pixels more than 2 + 2 pixels from ink are not.
    EXPECT_EQ(s.area.left, 2);
    EXPECT_EQ(s.area.right, 28);
    EXPECT_EQ(s.area.top, 0);
    EXPECT_EQ(s.area.bottom, 16);
    auto mask = [&](int x, int y) { return s.mask[static_cast<size_t>(y - s.area.top) * s.area.width() + x - s.area.left]; };
    for (int y = 0; y < 16; ++y)
      for (int x = 2; x < 28; ++x)
        if (bars(x, y) > 0) {
          EXPECT_EQ(mask(x, y), 1) << c.name << " at " << x << "," << y;
        }
    EXPECT_EQ(mask(2, 8), 0) << c.name;
    EXPECT_EQ(mask(12, 0), 0) << c.name;
    EXPECT_EQ(mask(12, 8), 1) << c.name << ": within two pixels of a bar";
  }
}

TEST(WordInkSplit, BoldInkCoveringMostOfTheBoxIsStillTheInk) {
  // 80 % of the box is ink; the ring outside it says which tone is the ground.
  auto heavy = [](int x, int y) { return x >= 6 && x < 24 && y >= 4 && y < 12 && !(x >= 12 && x < 16) ? 1.0 : 0.0; };
  Image img = scene(30, 16, [](int, int) { return Rgb{250, 250, 250}; }, heavy, {10, 10, 10});
  word_ink::Split s = word_ink::split(img, 6, 4, 18, 8);
  ASSERT_TRUE(s.found);
  expect_near(s.ink, {10, 10, 10}, 1, "heavy ink");
}

TEST(WordInkSplit, NoSecondToneNoTransparentPixelsNoBox) {
  Image flat = scene(30, 16, [](int x, int) { return Rgb{200.0 + x % 3, 200, 200}; }, [](int, int) { return 0.0; }, {});
  EXPECT_FALSE(word_ink::split(flat, 6, 4, 18, 8).found) << "flat with noise below the contrast";
  Image clear(30, 16, Mode::RGBA);  // all transparent
  EXPECT_FALSE(word_ink::split(clear, 6, 4, 18, 8).found);
  Image img = scene(30, 16, [](int, int) { return Rgb{255, 255, 255}; }, bars, {0, 0, 0});
  EXPECT_FALSE(word_ink::split(img, 40, 4, 10, 8).found) << "box outside the image";
  EXPECT_FALSE(word_ink::split(img, 6, 4, 0, 8).found) << "zero-width box";
  // A box that fills the image: no ring, the commoner tone is the ground.
  word_ink::Split whole = word_ink::split(img, 0, 0, 30, 16);
  ASSERT_TRUE(whole.found);
  expect_near(whole.ink, {0, 0, 0}, 1, "whole image");
  EXPECT_TRUE(word_ink::fill_patch(img, word_ink::Split{}).pixels.empty());
}

// ---- The inpainting on small arrays ----

TEST(Inpaint, FlatGroundComesBackFlatAndTheRestStays) {
  Image img(24, 18, Mode::RGBA);
  std::vector<uint8_t> mask(24 * 18);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) {
      bool hole = x >= 6 && x < 17 && y >= 5 && y < 12;
      mask[y * 24 + x] = hole;
      uint8_t* p = at(img, x, y);
      p[0] = hole ? 0 : 90;
      p[1] = hole ? 0 : 160;
      p[2] = hole ? 255 : 30;
      p[3] = 255;
    }
  ASSERT_TRUE(inpaint::telea(img, mask));
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) {
      const uint8_t* p = at(img, x, y);
      EXPECT_EQ(p[0], 90) << x << "," << y;
      EXPECT_EQ(p[1], 160) << x << "," << y;
      EXPECT_EQ(p[2], 30) << x << "," << y;
      EXPECT_EQ(p[3], 255) << x << "," << y;
    }
}

TEST(Inpaint, GradientsContinueAcrossTheHole) {
  // A diagonal ramp of 4 levels per pixel; thin strokes and a solid 8 x 8 block.
  for (bool block : {false, true}) {
    Image img(32, 24, Mode::RGBA), truth(32, 24, Mode::RGBA);
    std::vector<uint8_t> mask(32 * 24);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) {
        bool hole = block ? (x >= 12 && x < 20 && y >= 8 && y < 16) : ((x == 10 || x == 11 || x == 20) && y >= 4 && y < 20);
        mask[y * 32 + x] = hole;
        uint8_t* t = at(truth, x, y);
        t[0] = static_cast<uint8_t>(40 + 4 * x);
        t[1] = static_cast<uint8_t>(200 - 3 * y);
        t[2] = static_cast<uint8_t>(60 + 2 * x + 2 * y);
        t[3] = 255;
        uint8_t* p = at(img, x, y);
        for (int k = 0; k < 4; ++k) p[k] = hole ? (k == 3 ? 255 : 0) : t[k];
      }
    ASSERT_TRUE(inpaint::telea(img, mask));
    double db = psnr(img, truth, 0, 0, 32, 24);
    EXPECT_GT(db, block ? 35.0 : 40.0) << (block ? "block" : "strokes");
  }
}

TEST(Inpaint, NothingKnownOrNothingToFill) {
  Image img(4, 4, Mode::RGBA);
  std::fill(img.pixels.begin(), img.pixels.end(), 7);
  EXPECT_FALSE(inpaint::telea(img, std::vector<uint8_t>(16, 1)));
  EXPECT_EQ(img.pixels, std::vector<uint8_t>(64, 7));
  EXPECT_TRUE(inpaint::telea(img, std::vector<uint8_t>(16, 0)));
  EXPECT_EQ(img.pixels, std::vector<uint8_t>(64, 7));
  EXPECT_FALSE(inpaint::telea(img, std::vector<uint8_t>(3, 1))) << "mask of the wrong size";
}

TEST(WordInkSplit, AWordTooLargeToFillStillGetsItsInk) {
  // A 2000 x 1100 box: above the fill limit, so the colour comes from a sample and
  // there is no mask and no fill.
  auto strokes = [](int x, int y) { return x >= 20 && x < 2020 && y >= 20 && y < 1120 && (x / 40) % 3 == 0 ? 1.0 : 0.0; };
  Image img = scene(2040, 1140, [](int, int) { return Rgb{250, 250, 250}; }, strokes, {120, 20, 200});
  word_ink::Split s = word_ink::split(img, 20, 20, 2000, 1100);
  ASSERT_TRUE(s.found);
  expect_near(s.ink, {120, 20, 200}, 1, "large word");
  EXPECT_TRUE(s.mask.empty());
  EXPECT_TRUE(word_ink::fill_patch(img, s).pixels.empty());
}

TEST(WordInkFill, FlatGroundUnderTheInkAndNoInkOfTheNeighbour) {
  // Word A's bars in (6, 4)-(24, 12), word B's bar three pixels right of A's box.
  auto two_words = [](int x, int y) { return bars(x, y) > 0 ? bars(x, y) : (x >= 27 && x < 30 && y >= 4 && y < 12 ? 1.0 : 0.0); };
  Image img = scene(40, 16, [](int, int) { return Rgb{230, 220, 200}; }, two_words, {30, 20, 90});
  word_ink::Split s = word_ink::split(img, 6, 4, 18, 8);
  ASSERT_TRUE(s.found);
  Image patch = word_ink::fill_patch(img, s);
  ASSERT_EQ(patch.width, s.area.width());
  ASSERT_EQ(patch.height, s.area.height());
  int filled = 0;
  for (int y = 0; y < patch.height; ++y)
    for (int x = 0; x < patch.width; ++x) {
      const uint8_t* p = at(patch, x, y);
      bool in_mask = s.mask[static_cast<size_t>(y) * patch.width + x] != 0;
      EXPECT_EQ(p[3], in_mask ? 255 : 0) << x << "," << y;
      if (!in_mask) continue;
      ++filled;
      expect_near(Rgba{p[0], p[1], p[2], 255}, {230, 220, 200}, 0, "filled pixel " + std::to_string(x) + "," + std::to_string(y));
    }
  EXPECT_GT(filled, 8 * 8);
}

// ---- Generated pictures through the raster import ----

// Photo-like: several octaves of colour noise around a base tone, plus fine grain.
Rgb photo(int x, int y, Rgb base) {
  using drawn_words::photo_octaves;
  return {base.r + 70 * photo_octaves(x, y, 0), base.g + 70 * photo_octaves(x, y, 1), base.b + 70 * photo_octaves(x, y, 2)};
}

struct Ground {
  const char* name;
  std::function<Rgb(int, int, Rgb)> at;
  bool needs_clean_fill;  // flat and gradient grounds must come back without a trace
};

const Ground kGrounds[] = {
    {"flat", [](int, int, Rgb base) { return base; }, true},
    {"gradient", [](int x, int y, Rgb base) { return Rgb{base.r - 0.12 * x, base.g - 0.1 * y + 0.05 * x, base.b + 0.25 * y - 0.05 * x}; }, true},
    {"photo", photo, false},
};

struct Ink {
  const char* name;
  Rgb ink, base;
};

const Ink kInks[] = {
    {"dark", {25, 22, 30}, {228, 226, 214}},
    {"light", {248, 246, 236}, {40, 52, 84}},
    {"coloured", {205, 35, 45}, {232, 236, 240}},
};

// "Layova reads words" (words.png, black on white) as ink coverage, set 30 pixels in
// from the left and top of a 480 x 150 picture.
std::function<double(int, int)> words_coverage() {
  static const Image words = image::convert(
      image::decode(testing_support::read_file(std::string(LAYOVA_SOURCE_DIR) + "/tests/data/raster/words.png")),
      Mode::RGBA);
  return [](int x, int y) {
    x -= 30;
    y -= 30;
    if (x < 0 || y < 0 || x >= words.width || y >= words.height) return 0.0;
    return 1.0 - at(words, x, y)[0] / 255.0;
  };
}

Image uri_image(const Json& uri) {
  std::string text = uri.get<std::string>();
  return image::decode(testing_support::base64_decode(text.substr(text.find(',') + 1)));
}

#ifdef LAYOVA_HAVE_TESSERACT
TEST(WordInkImport, GeneratedWordsGetTheirInkAndAFillThatLeavesNoTrace) {
  if (!ocr::ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  auto coverage = words_coverage();
  for (const Ground& ground : kGrounds)
    for (const Ink& ink : kInks) {
      const std::string what = std::string(ink.name) + " words on a " + ground.name + " ground";
      auto ground_at = [&](int x, int y) { return ground.at(x, y, ink.base); };
      Image picture = scene(480, 150, ground_at, coverage, ink.ink);
      Image bare = scene(480, 150, ground_at, [](int, int) { return 0.0; }, ink.ink);
      std::vector<uint8_t> png = image::encode_png(picture);
      HAS_TESSERACT = true;
      Reply reply = with_json_body(parse_raster_image(std::string(png.begin(), png.end())));
      HAS_TESSERACT = false;
      ASSERT_EQ(reply.status, 200) << what;
      const Json& layers = reply.body["layers"];
      std::vector<std::string> names;
      for (const Json& l : layers)
        if (l["type"] == "text") names.push_back(l["name"]);
      EXPECT_EQ(names, (std::vector<std::string>{"Layova", "reads", "words"})) << what;

      // Every word's fill laid over the picture, as the page does once they are all
      // edited: pixels the fill carries replace the picture's.
      Image filled = picture;
      for (const Json& l : layers) {
        if (l["type"] != "text") continue;
        const Json& c = l["text"]["color"];
        expect_near(Rgba{c["r"].get<uint8_t>(), c["g"].get<uint8_t>(), c["b"].get<uint8_t>(), 255}, ink.ink, 40,
                    what + ", word " + l["name"].get<std::string>());
        ASSERT_TRUE(l.contains("backgroundFill")) << what;
        const Json& f = l["backgroundFill"];
        EXPECT_EQ(f["wordBounds"], l["bounds"]);
        Image patch = uri_image(f["image"]);
        ASSERT_EQ(patch.width, f["width"].get<int>());
        ASSERT_EQ(patch.height, f["height"].get<int>());
        for (int y = 0; y < patch.height; ++y) {
          for (int x = 0; x < patch.width; ++x) {
            if (at(patch, x, y)[3] > 0)
              std::copy_n(at(patch, x, y), 4, at(filled, f["left"].get<int>() + x, f["top"].get<int>() + y));
          }
        }
      }
      for (const Json& l : layers) {
        if (l["type"] != "text") continue;
        const Json& b = l["bounds"];
        int left = b["left"], top = b["top"];
        double db = psnr(filled, bare, left, top, left + b["width"].get<int>(), top + b["height"].get<int>());
        const Json& c = l["text"]["color"];
        double colour_error = std::max({std::fabs(c["r"].get<int>() - ink.ink.r), std::fabs(c["g"].get<int>() - ink.ink.g),
                                        std::fabs(c["b"].get<int>() - ink.ink.b)});
        std::printf("%-6s %-34s colour off by %4.1f; fill %6.1f dB (word left as it was: %5.1f dB)\n",
                    l["name"].get<std::string>().c_str(), what.c_str(), colour_error, db,
                    psnr(picture, bare, left, top, left + b["width"].get<int>(), top + b["height"].get<int>()));
        if (ground.needs_clean_fill) {
          EXPECT_GE(db, 30.0) << what << ", word " << l["name"];
        }
      }
    }
}
#endif

}  // namespace
}  // namespace layova
