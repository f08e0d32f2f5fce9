// Replacing a smart object's contents: the new picture lands where an independent
// drawing through the same four corners puts it; pictures fill or fit the contents'
// rectangle; bytes that are no image give a clear answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/import/smart_replace.h"
#include "image/image.h"
#include "psd/psd.h"
#include "placed_drawing.h"
#include "test_support.h"

using placed_drawing::gradient_png;
using placed_drawing::homography;
using placed_drawing::unit_position;
using testing_support::corpus_path;

namespace {

psd::Layer* embedded_placed_layer(const psd::Document& doc) {
  for (psd::Layer* l : doc.walk()) {
    if (l->layer_kind() != psd::LayerKind::SmartObject) continue;
    const auto f = psd::linked_file(doc, psd::smart_object(*l)->unique_id);
    if (f && !f->external) return l;
  }
  return nullptr;
}

TEST(SmartObjectReplace, NewPictureMatchesAnIndependentDrawingThroughTheSameCorners) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  psd::Layer* layer = embedded_placed_layer(*doc);
  ASSERT_NE(layer, nullptr);
  const auto so = psd::smart_object(*layer);
  ASSERT_TRUE(so && so->warp.is_none());
  // The picture has the contents' proportions, so filling it is a plain scale.
  const int pw = static_cast<int>(std::lround(so->width * 1.5)), ph = static_cast<int>(std::lround(so->height * 1.5));
  const std::vector<uint8_t> png = gradient_png(pw, ph);
  const image::Image pic = image::decode_rgba(png.data(), png.size());

  double minx = 1e9, miny = 1e9, maxx = -1e9, maxy = -1e9;
  for (const auto& c : so->corners) {
    minx = std::min(minx, c.x), maxx = std::max(maxx, c.x);
    miny = std::min(miny, c.y), maxy = std::max(maxy, c.y);
  }
  const int left = static_cast<int>(std::floor(minx)) - 2, top = static_cast<int>(std::floor(miny)) - 2;
  const int width = static_cast<int>(std::ceil(maxx)) + 2 - left, height = static_cast<int>(std::ceil(maxy)) + 2 - top;
  const auto drawn = layova::replace_smart_contents(*doc, *layer, png, "gradient.png", layova::ContentsFit::Fill, left,
                                                    top, width, height);
  ASSERT_TRUE(drawn.pixels) << drawn.problem;
  ASSERT_EQ(drawn.pixels->width, width);
  ASSERT_EQ(drawn.pixels->height, height);

  const auto h = homography(so->corners);
  double se = 0;
  size_t n = 0;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      double u, v;
      ASSERT_TRUE(unit_position(h, left + i + 0.5, top + j + 0.5, &u, &v));
      const uint8_t* d = &drawn.pixels->data[(size_t(j) * width + i) * 4];
      // One pixel in from the edge (the edge itself is antialiased): wholly inside.
      const double mu = 1.0 / pw * 2, mv = 1.0 / ph * 2;
      if (u < -0.01 || v < -0.01 || u > 1.01 || v > 1.01) {
        EXPECT_EQ(d[3], 0) << "outside the placement at " << i << "," << j;
        continue;
      }
      if (u < mu || v < mv || u > 1 - mu || v > 1 - mv) continue;
      // Bilinear sample of the picture at (u, v).
      const double fx = u * pw - 0.5, fy = v * ph - 0.5;
      const int x0 = std::clamp(static_cast<int>(std::floor(fx)), 0, pw - 1), y0 = std::clamp(static_cast<int>(std::floor(fy)), 0, ph - 1);
      const int x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
      const double tx = std::clamp(fx - x0, 0.0, 1.0), ty = std::clamp(fy - y0, 0.0, 1.0);
      ASSERT_EQ(d[3], 255) << i << "," << j;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int x, int y) { return double(pic.pixels[(size_t(y) * pw + x) * 4 + c]); };
        const double want = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
        se += (d[c] - want) * (d[c] - want);
        ++n;
      }
    }
  ASSERT_GT(n, 1000u);
  const double db = 10 * std::log10(255.0 * 255.0 / (se / n));
  std::printf("replaced contents against the independent drawing: %.2f dB over %zu samples\n", db, n / 3);
  EXPECT_GE(db, 40);
}

TEST(SmartObjectReplace, FitShowsTheWholePictureAndFillCoversTheRectangle) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  psd::Layer* layer = embedded_placed_layer(*doc);
  ASSERT_NE(layer, nullptr);
  const auto so = psd::smart_object(*layer);
  // Twice as wide as the contents' proportions: fitted, bands above and below stay clear.
  const std::vector<uint8_t> png = gradient_png(static_cast<int>(so->width * 2), static_cast<int>(so->height / 2 + 1));
  const psd::PlacePoint band = psd::place_point(*so, so->width / 2, so->height * 0.05);
  const psd::PlacePoint middle = psd::place_point(*so, so->width / 2, so->height / 2);
  const int left = layer->left(), top = layer->top(), width = layer->width(), height = layer->height();
  auto alpha_at = [&](const psd::Pixels& px, psd::PlacePoint p) {
    const int x = static_cast<int>(std::floor(p.x)) - left, y = static_cast<int>(std::floor(p.y)) - top;
    return px.data[(size_t(y) * px.width + x) * 4 + 3];
  };
  const auto fit = layova::replace_smart_contents(*doc, *layer, png, "wide.png", layova::ContentsFit::Fit, left, top,
                                                  width, height);
  const auto fill = layova::replace_smart_contents(*doc, *layer, png, "wide.png", layova::ContentsFit::Fill, left, top,
                                                   width, height);
  ASSERT_TRUE(fit.pixels) << fit.problem;
  ASSERT_TRUE(fill.pixels) << fill.problem;
  EXPECT_EQ(alpha_at(*fit.pixels, band), 0);
  EXPECT_EQ(alpha_at(*fit.pixels, middle), 255);
  EXPECT_EQ(alpha_at(*fill.pixels, band), 255);
  EXPECT_EQ(alpha_at(*fill.pixels, middle), 255);
}

TEST(SmartObjectReplace, BytesThatAreNoImageAnswerAClearError) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  psd::Layer* layer = embedded_placed_layer(*doc);
  ASSERT_NE(layer, nullptr);
  const std::string text = "These are notes, not a picture.\n";
  std::vector<uint8_t> png = gradient_png(16, 16);
  png.resize(40);  // the signature and the header, then nothing
  struct Case {
    std::vector<uint8_t> bytes;
    const char* name;
    const char* says;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(text.begin(), text.end()), "notes.txt", "'notes.txt' is not a PNG, JPEG or PSD image"},
      {{}, "empty.png", "'empty.png' is not a PNG, JPEG or PSD image"},
      {png, "cut.png", "'cut.png' is damaged"},
  };
  for (const Case& c : cases) {
    const auto drawn = layova::replace_smart_contents(*doc, *layer, c.bytes, c.name, layova::ContentsFit::Fill,
                                                      layer->left(), layer->top(), layer->width(), layer->height());
    EXPECT_FALSE(drawn.pixels) << c.name;
    EXPECT_NE(drawn.problem.find(c.says), std::string::npos) << drawn.problem;
  }
}

}  // namespace
