// The thumbnail rule and the small image operations: shrink to fit (sizes, area
// averaging, no dark fringe at transparent edges), halving, convert, crop, alpha, pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>
#include <string>

#include "image/image.h"

namespace {

using image::Image;
using image::Mode;

Image filled(int w, int h, Mode mode, std::initializer_list<uint8_t> value) {
  Image img(w, h, mode);
  for (size_t i = 0; i < img.pixels.size(); i += value.size()) std::copy(value.begin(), value.end(), &img.pixels[i]);
  return img;
}

TEST(Thumbnail, SizesFollowTheFitRule) {
  struct Case {
    int w, h, side, want_w, want_h;
  } cases[] = {
      {400, 200, 80, 80, 40}, {30, 200, 60, 9, 60},  {100, 100, 60, 60, 60}, {50, 40, 80, 50, 40},
      {80, 80, 80, 80, 80},   {81, 80, 80, 80, 79},  {5000, 3, 80, 80, 1},   {3, 5000, 60, 1, 60},
      {1, 1, 60, 1, 1},       {2960, 1680, 80, 80, 45},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    image::fit_size(c.w, c.h, c.side, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.w << " x " << c.h << " within " << c.side;
    EXPECT_EQ(h, c.want_h) << c.w << " x " << c.h << " within " << c.side;
    Image small = image::shrink_to_fit(Image(c.w, c.h, Mode::RGBA), c.side);
    EXPECT_EQ(small.width, c.want_w);
    EXPECT_EQ(small.height, c.want_h);
    EXPECT_EQ(small.mode, Mode::RGBA);
  }
}

TEST(Thumbnail, AveragesAreasOfOpaquePixels) {
  // Vertical stripes 0/200 of one pixel each average to 100 when halved, with or
  // without an (opaque) alpha channel.
  for (Mode mode : {Mode::RGB, Mode::RGBA}) {
    Image img(8, 4, mode);
    const int c = img.channels();
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x)
        for (int k = 0; k < c; ++k) img.pixels[(y * 8 + x) * c + k] = k == 3 ? 255 : x % 2 ? 200 : 0;
    Image small = image::shrink_to_fit(img, 4);
    ASSERT_EQ(small.width, 4);
    ASSERT_EQ(small.height, 2);
    for (size_t i = 0; i < small.pixels.size(); ++i)
      EXPECT_EQ(small.pixels[i], c == 4 && i % 4 == 3 ? 255 : 100) << "mode channels " << c << " byte " << i;
  }
}

TEST(Thumbnail, TransparentEdgesKeepNoDarkFringe) {
  // Left part transparent black, right part opaque orange, with the edge inside an
  // output pixel; a second image fades alpha across the edge instead. Every pixel
  // that is not fully transparent keeps the orange, whatever its alpha.
  const uint8_t orange[3] = {200, 100, 50};
  for (bool fade : {false, true}) {
    Image img(90, 30, Mode::RGBA);
    for (int y = 0; y < 30; ++y)
      for (int x = 47; x < 90; ++x) {
        uint8_t* p = &img.pixels[(y * 90 + x) * 4];
        std::copy(orange, orange + 3, p);
        p[3] = fade ? static_cast<uint8_t>(std::min(255, (x - 46) * 6)) : 255;
      }
    Image small = image::shrink_to_fit(img, 20);
    ASSERT_EQ(small.width, 20);
    bool saw_partial = false;
    for (int x = 0; x < small.width; ++x) {
      image::Rgba p = image::pixel(small, x, 3);
      if (p.a == 0) continue;
      if (p.a < 255) saw_partial = true;
      EXPECT_EQ(p.r, orange[0]) << "column " << x << " alpha " << int(p.a);
      EXPECT_EQ(p.g, orange[1]) << "column " << x;
      EXPECT_EQ(p.b, orange[2]) << "column " << x;
    }
    EXPECT_TRUE(saw_partial);
    EXPECT_EQ(image::pixel(small, 0, 0).a, 0);
    if (!fade) {
      EXPECT_EQ(image::pixel(small, 19, 0).a, 255);
    }
  }
}

// Each output pixel of a halving against the blocks it covers, computed apart: an
// opaque block (a plain average), a clear one, a block of mixed alpha (colour weighted
// by alpha, so a clear pixel's colour adds nothing), and on odd sizes the last column,
// row and corner, which cover two pixels, two and one.
TEST(Halve, BlocksAverageByAlphaAndOddEdgesTakeWhatIsLeft) {
  Image img(5, 3, Mode::RGBA);
  auto set = [&](int x, int y, std::initializer_list<uint8_t> v) { std::copy(v.begin(), v.end(), &img.pixels[(y * 5 + x) * 4]); };
  // (0, 0): opaque, averages 10, 20, 30, 41 -> 25.25 -> 25 (red), 2 -> 1 (green: 0.5 up)
  set(0, 0, {10, 0, 0, 255}), set(1, 0, {20, 1, 0, 255}), set(0, 1, {30, 1, 0, 255}), set(1, 1, {41, 0, 0, 255});
  // (1, 0): clear, whatever colour is stored: all zero
  set(2, 0, {90, 90, 90, 0}), set(3, 0, {1, 2, 3, 0}), set(2, 1, {7, 7, 7, 0}), set(3, 1, {200, 0, 0, 0});
  // (2, 0): last column, two pixels: one clear black, one 100-alpha orange -> orange at 50
  set(4, 0, {0, 0, 0, 0}), set(4, 1, {200, 100, 50, 100});
  // (0, 1): last row, two pixels of alpha 255 and 51: colour (255 * 100 + 51 * 200) / 306
  set(0, 2, {100, 0, 0, 255}), set(1, 2, {200, 0, 0, 51});
  // (1, 1) clear; (2, 1): the corner pixel alone
  set(4, 2, {1, 2, 3, 4});
  Image half = image::halve(img);
  ASSERT_EQ(half.width, 3);
  ASSERT_EQ(half.height, 2);
  struct Case {
    int x, y;
    image::Rgba want;
  };
  const Case cases[] = {
      {0, 0, {25, 1, 0, 255}}, {1, 0, {0, 0, 0, 0}},   {2, 0, {200, 100, 50, 50}},
      {0, 1, {117, 0, 0, 153}}, {1, 1, {0, 0, 0, 0}}, {2, 1, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    image::Rgba p = image::pixel(half, c.x, c.y);
    EXPECT_EQ((std::array<int, 4>{p.r, p.g, p.b, p.a}), (std::array<int, 4>{c.want.r, c.want.g, c.want.b, c.want.a}))
        << c.x << ", " << c.y;
  }
  // Grey and alpha halves alike; other modes are refused.
  Image grey = filled(3, 1, Mode::GrayAlpha, {80, 255});
  Image small = image::halve(grey);
  EXPECT_EQ(small.width, 2);
  EXPECT_EQ(small.pixels, (std::vector<uint8_t>{80, 255, 80, 255}));
  EXPECT_THROW(image::halve(Image(4, 4, Mode::RGB)), image::Error);
}

TEST(Convert, CmykGrayAndAlphaExpansion) {
  // r = 255 (1 - c)(1 - k) on plain ink amounts.
  Image cmyk = filled(1, 1, Mode::CMYK, {0, 128, 255, 51});
  image::Rgba rgb = image::pixel(image::convert(cmyk, Mode::RGB), 0, 0);
  EXPECT_EQ(rgb.r, 204);  // 255 * 1 * 0.8
  EXPECT_EQ(rgb.g, 102);  // 255 * (127/255) * 0.8 = 101.6
  EXPECT_EQ(rgb.b, 0);

  Image rgba = image::convert(filled(2, 1, Mode::RGB, {1, 2, 3}), Mode::RGBA);
  EXPECT_EQ(rgba.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 1, 2, 3, 255}));
  EXPECT_EQ(image::convert(filled(1, 1, Mode::Gray, {77}), Mode::RGBA).pixels, (std::vector<uint8_t>{77, 77, 77, 255}));
  EXPECT_EQ(image::convert(filled(1, 1, Mode::GrayAlpha, {77, 9}), Mode::RGBA).pixels,
            (std::vector<uint8_t>{77, 77, 77, 9}));
  EXPECT_EQ(image::convert(filled(1, 1, Mode::RGBA, {255, 255, 255, 9}), Mode::Gray).pixels,
            (std::vector<uint8_t>{255}));
  EXPECT_EQ(image::convert(filled(1, 1, Mode::RGB, {255, 0, 0}), Mode::Gray).pixels, (std::vector<uint8_t>{76}));
}

TEST(Crop, CutsTheRectangleAndRefusesOutside) {
  Image img(4, 3, Mode::RGBA);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i);
  Image part = image::crop(img, 1, 1, 3, 3);
  ASSERT_EQ(part.width, 2);
  ASSERT_EQ(part.height, 2);
  EXPECT_EQ(image::pixel(part, 0, 0).r, img.pixels[(1 * 4 + 1) * 4]);
  EXPECT_EQ(image::pixel(part, 1, 1).a, img.pixels[(2 * 4 + 2) * 4 + 3]);
  EXPECT_EQ(image::crop(img, 0, 0, 4, 3).pixels, img.pixels);
  EXPECT_THROW(image::crop(img, -1, 0, 2, 2), image::Error);
  EXPECT_THROW(image::crop(img, 0, 0, 5, 2), image::Error);
  EXPECT_THROW(image::crop(img, 3, 0, 2, 2), image::Error);
}

TEST(Pixel, ReadsEveryModeAndRefusesOutside) {
  EXPECT_EQ(image::pixel(filled(2, 2, Mode::Gray, {9}), 1, 1).g, 9);
  image::Rgba p = image::pixel(filled(2, 2, Mode::RGBA, {1, 2, 3, 0}), 1, 0);
  EXPECT_EQ(p.r, 1);
  EXPECT_EQ(p.a, 0);
  Image img(3, 2, Mode::RGB);
  EXPECT_THROW(image::pixel(img, 3, 0), image::Error);
  EXPECT_THROW(image::pixel(img, 0, 2), image::Error);
  EXPECT_THROW(image::pixel(img, -1, 0), image::Error);
}

TEST(PutAlpha, ReplacesAlphaAndChecksTheSize) {
  Image alpha = filled(2, 1, Mode::Gray, {40});
  Image out = image::put_alpha(filled(2, 1, Mode::RGB, {1, 2, 3}), alpha);
  EXPECT_EQ(out.pixels, (std::vector<uint8_t>{1, 2, 3, 40, 1, 2, 3, 40}));
  EXPECT_THROW(image::put_alpha(filled(3, 1, Mode::RGB, {1, 2, 3}), alpha), image::Error);
}

TEST(ResizeGray, BilinearKeepsFlatAreasAndInterpolatesEdges) {
  Image flat = image::resize_gray(filled(3, 3, Mode::Gray, {90}), 7, 5);
  for (uint8_t v : flat.pixels) EXPECT_EQ(v, 90);
  Image ramp(2, 1, Mode::Gray);
  ramp.pixels = {0, 200};
  Image wide = image::resize_gray(ramp, 4, 1);
  EXPECT_EQ(wide.pixels, (std::vector<uint8_t>{0, 50, 150, 200}));
  Image small = image::resize_gray(filled(4, 4, Mode::Gray, {10}), 2, 2);
  EXPECT_EQ(small.pixels, (std::vector<uint8_t>{10, 10, 10, 10}));
}

}  // namespace
