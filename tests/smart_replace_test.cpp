// Replacing a smart object's contents: the new picture lands where an independent
// drawing through the same four corners puts it; pictures fill or fit the contents'
// rectangle; bytes that are no image give a clear answer; the smart filters over the
// layer: Gaussian Blur applied by its stored radius, the others named.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/import/smart_replace.h"
#include "app/replace_contents.h"
#include "descriptor_bytes.h"
#include "psd_fixture.h"
#include "image/image.h"
#include "psd/psd.h"
#include "placed_drawing.h"
#include "test_support.h"

using placed_drawing::gradient_png;
using placed_drawing::homography;
using placed_drawing::unit_position;
using testing_support::corpus_path;

namespace {

// Finds the first smart object, in walk order, whose contents are stored in the document itself; a
// missing or external linked file is passed over. The kind is checked first because the result of
// smart_object is dereferenced at once. The pointer belongs to the document, so it must not
// outlive it, and it is null when nothing matches, which the tests assert against before use.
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
  // The four corners describe the placement fully just when there is no warp; with one, the
  // homography below would map pixels to the wrong part of the picture.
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
  // Corners may lie at fractions, so the box is rounded outwards and widened by two pixels a side,
  // which leaves clear pixels to check. With x from 10.3 to 50.2, left is 8 and width is 51 + 2 -
  // 8 = 45.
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
      // Maps the centre of the output pixel back to a position where 0 to 1 spans the picture in
      // each direction.
      ASSERT_TRUE(unit_position(h, left + i + 0.5, top + j + 0.5, &u, &v));
      const uint8_t* d = &drawn.pixels->data[(size_t(j) * width + i) * 4];
      // One pixel in from the edge (the edge itself is antialiased): wholly inside.
      const double mu = 1.0 / pw * 2, mv = 1.0 / ph * 2;
      // Positions more than 1% outside must be fully clear. Those between this limit and the inner
      // margin are left unjudged, since antialiasing may give them partial alpha. For a picture
      // 300 wide the inner margin mu is 2 / 300, about 0.0067.
      if (u < -0.01 || v < -0.01 || u > 1.01 || v > 1.01) {
        EXPECT_EQ(d[3], 0) << "outside the placement at " << i << "," << j;
        continue;
      }
      if (u < mu || v < mv || u > 1 - mu || v > 1 - mv) continue;
      // Bilinear sample of the picture at (u, v).
      const double fx = u * pw - 0.5, fy = v * ph - 0.5;
      // Pixel centres sit at half positions, hence the 0.5 taken off above. With pw 300 and u 0.5,
      // fx is 149.5, so columns 149 and 150 are mixed half and half. Clamping keeps the indices
      // inside the picture at its borders.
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
  // Guards the division below and makes sure the mean rests on a real area. n counts colour
  // channels, three to a pixel, hence n / 3 in the printed line.
  ASSERT_GT(n, 1000u);
  const double db = 10 * std::log10(255.0 * 255.0 / (se / n));
  std::printf("replaced contents against the independent drawing: %.2f dB over %zu samples\n", db, n / 3);
  // 40 dB is a mean squared error of 65025 / 10000, about 6.5, or roughly 2.5 levels out of 255.
  // An exact match gives infinity, which passes too.
  EXPECT_GE(db, 40);
}

TEST(SmartObjectReplace, FitShowsTheWholePictureAndFillCoversTheRectangle) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  psd::Layer* layer = embedded_placed_layer(*doc);
  ASSERT_NE(layer, nullptr);
  const auto so = psd::smart_object(*layer);
  // Twice as wide as the contents' proportions: fitted, bands above and below stay clear.
  const std::vector<uint8_t> png = gradient_png(static_cast<int>(so->width * 2), static_cast<int>(so->height / 2 + 1));
  // Worked with contents of 200 x 100: the picture is 400 x 51, Fit scales it by 0.5 to 200 x
  // 25.5, and centred it spans rows 37.25 to 62.75, so the band point at row 5 is clear. Fill has
  // to scale by 100 / 51 to cover the height, so the same point is painted.
  const psd::PlacePoint band = psd::place_point(*so, so->width / 2, so->height * 0.05);
  const psd::PlacePoint middle = psd::place_point(*so, so->width / 2, so->height / 2);
  const int left = layer->left(), top = layer->top(), width = layer->width(), height = layer->height();
  // Turns a document position into an index of the drawn buffer, whose origin is the layer's top
  // left corner. There is no bounds check, so the points passed must lie inside the layer's
  // rectangle.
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
  // Those take 8 and 25 bytes, so the cut falls inside the header of the next chunk: the bytes are
  // still recognisable as PNG but cannot be decoded, which separates a damaged image from no
  // image.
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

// ---- Smart filters ------------------------------------------------------------------

struct FilterSpec {
  std::u16string name;
  std::string id;
  bool enabled;
  double radius;  // < 0: no radius stored
};

// A 64 x 48 RGB document whose one layer is a smart object: 16 x 12 contents placed
// twice as large at (8, 6), its 'SoLd' descriptor holding the given smart filters.
std::vector<uint8_t> placed_fixture(const std::vector<FilterSpec>& filters) {
  psd_blocks::Bytes d;
  d.raw("soLD").u32(4).u32(16);
  // The item count comes before the items and has to agree with them: identifier, corners and size
  // make 3, the filters make 4. An item added here must raise the count too.
  d.header("null", filters.empty() ? 3 : 4);
  d.id("Idnt").raw("TEXT").unicode(u"fixture-contents");
  d.id("Trnf").raw("VlLs").u32(8);
  // Corners as x, y pairs, clockwise from the top left: (8, 6), (40, 6), (40, 30), (8, 30). That
  // is 32 x 24, twice the 16 x 12 size written next.
  for (double v : {8.0, 6.0, 40.0, 6.0, 40.0, 30.0, 8.0, 30.0}) d.raw("doub").f64(v);
  d.id("Sz  ").raw("Objc").header("Pnt ", 2).id("Wdth").raw("doub").f64(16).id("Hght").raw("doub").f64(12);
  if (!filters.empty()) {
    d.id("filterFX").raw("Objc").header("filterFXStyle", 2).id("enab").raw("bool").u8(1);
    d.id("filterFXList").raw("VlLs").u32(uint32_t(filters.size()));
    for (const FilterSpec& f : filters) {
      d.raw("Objc").header("filterFX", 3);
      d.id("Nm  ").raw("TEXT").unicode(f.name);
      d.id("enab").raw("bool").u8(f.enabled ? 1 : 0);
      d.id("Fltr").raw("Objc").header(f.id, f.radius >= 0 ? 1 : 0);
      // A radius of zero is still written; a negative one leaves the item out, in step with the
      // count of 0 given to the header just above.
      if (f.radius >= 0) d.id("Rds ").raw("UntF").raw("#Pxl").f64(f.radius);
    }
  }
  psd_fixture::DocSpec spec;
  spec.width = 64;
  spec.height = 48;
  psd_fixture::LayerSpec layer = psd_fixture::flat_layer(32, 24, 100, 255);
  layer.name = "Screen";
  layer.left = 8, layer.top = 6, layer.right = 40, layer.bottom = 30;
  layer.blocks.push_back({"SoLd", d.b});
  spec.layers.push_back(layer);
  return psd_fixture::write(spec);
}

// An independent Gaussian blur of RGBA (premultiplied while blurring) of `sigma`,
// by the direct two-dimensional sum over 4 sigma, transparent beyond the edges.
std::vector<double> direct_blur(const psd::Pixels& px, double sigma) {
  // At 4 sigma a weight has fallen to exp(-8), about 0.0003, so little is lost by stopping there.
  // Sigma 1.5 gives r = 6 and a 13 x 13 window, sigma 12 gives r = 48 and 97 x 97, so the cost
  // rises quickly with the radius.
  const int r = static_cast<int>(std::ceil(4 * sigma));
  std::vector<double> out(px.data.size());
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      double acc[4] = {0, 0, 0, 0}, wsum = 0;
      for (int j = -r; j <= r; ++j)
        for (int i = -r; i <= r; ++i) {
          const double w = std::exp(-(i * i + j * j) / (2 * sigma * sigma));
          // Counted before the bounds test, so positions beyond the image weigh in as transparent
          // and the result fades towards the borders. Counting after it would leave the edges too
          // strong.
          wsum += w;
          const int xx = x + i, yy = y + j;
          if (xx < 0 || yy < 0 || xx >= px.width || yy >= px.height) continue;
          const uint8_t* p = &px.data[(size_t(yy) * px.width + xx) * 4];
          for (int c = 0; c < 3; ++c) acc[c] += w * p[c] * p[3] / 255.0;
          acc[3] += w * p[3];
        }
      double* o = &out[(size_t(y) * px.width + x) * 4];
      for (int c = 0; c < 4; ++c) o[c] = acc[c] / wsum;  // premultiplied colour, alpha
    }
  return out;
}

TEST(SmartObjectFilters, TheReaderGivesEachFiltersNameSwitchAndRadius) {
  auto doc = psd::Document::open_memory(placed_fixture(
      {{u"Gaussian Blur", "GsnB", true, 2.5}, {u"Motion Blur", "MtnB", true, -1}, {u"Add Noise", "AdNs", false, -1}}));
  const auto so = psd::smart_object(*doc->walk().at(0));
  ASSERT_TRUE(so);
  ASSERT_EQ(so->filters.size(), 3u);
  EXPECT_EQ(so->filters[0].name, "Gaussian Blur");
  EXPECT_EQ(so->filters[0].id, "GsnB");
  EXPECT_DOUBLE_EQ(so->filters[0].settings.at("Rds "), 2.5);
  EXPECT_TRUE(so->filters[1].settings.empty());
  EXPECT_FALSE(so->filters[2].enabled);

  const layova::SmartFilterPlan plan = layova::plan_smart_filters(*so);
  // The enabled blur is planned, the enabled filter of another kind is named as left out, and the
  // disabled one appears in neither list.
  ASSERT_EQ(plan.applied.size(), 1u);
  EXPECT_EQ(plan.applied[0].name, "Gaussian Blur");
  // A disabled filter draws nothing, so it is not named among those left out.
  EXPECT_EQ(plan.not_applied, std::vector<std::string>{"Motion Blur"});
  EXPECT_EQ(plan.margin, 8);  // three times the radius, rounded up
}

TEST(SmartObjectFilters, GaussianBlurOfNewContentsMatchesADirectGaussian) {
  struct Case {
    double radius;
    double min_db;
  } cases[] = {{1.5, 50}, {4, 50}, {12, 45}};  // the wide radius is three box blurs: close, not exact
  for (const Case& c : cases) {
    // Two documents with the same placement: the one without filters supplies an unblurred
    // drawing, the other just the plan. Both blurs can then start from the very same pixels.
    auto plain = psd::Document::open_memory(placed_fixture({}));
    auto blurred = psd::Document::open_memory(placed_fixture({{u"Gaussian Blur", "GsnB", true, c.radius}}));
    const psd::Layer& layer = *plain->walk().at(0);
    const auto plan = layova::plan_smart_filters(*psd::smart_object(*blurred->walk().at(0)));
    ASSERT_EQ(plan.applied.size(), 1u);
    const std::vector<uint8_t> png = gradient_png(48, 36);
    // The drawing needs room for the blur to spread into, or its tail would be cut. Radius 4 plans
    // a margin of 12, so m is 16 and the drawing is 64 x 56, starting at (-8, -10).
    const int m = plan.margin + 4;
    auto drawn = layova::replace_smart_contents(*plain, layer, png, "g.png", layova::ContentsFit::Fill, 8 - m, 6 - m,
                                                32 + 2 * m, 24 + 2 * m);
    ASSERT_TRUE(drawn.pixels) << drawn.problem;
    // Must come before the next call, which blurs the same buffer in place.
    const std::vector<double> want = direct_blur(*drawn.pixels, c.radius);
    layova::apply_smart_filters(plan, *drawn.pixels);
    double se = 0;
    const psd::Pixels& got = *drawn.pixels;
    for (size_t i = 0; i < got.data.size(); i += 4) {
      for (int k = 0; k < 3; ++k) {
        // The drawing holds plain colour and the reference holds colour times alpha, so the
        // drawing is multiplied to match. Errors in nearly clear pixels then count for as little
        // as they show.
        const double d = got.data[i + k] * got.data[i + 3] / 255.0 - want[i + k];
        se += d * d;
      }
      se += (got.data[i + 3] - want[i + 3]) * (got.data[i + 3] - want[i + 3]);
    }
    const double db = testing_support::psnr_db(se, double(got.data.size()), 99);
    std::printf("Gaussian Blur of radius %.1f against a direct Gaussian: %.2f dB\n", c.radius, db);
    // 50 dB allows a root mean square error of about 0.8 levels, 45 dB about 1.4.
    EXPECT_GE(db, c.min_db) << c.radius;
    // Blurred, the edge spreads: a pixel two radii outside the placement is touched.
    EXPECT_GT(got.data[(size_t(m + 12) * got.width + (m - static_cast<int>(c.radius))) * 4 + 3], 0) << c.radius;
  }
}

TEST(SmartObjectFilters, TheReplyNamesTheFiltersAndTheBlurGrowsTheBounds) {
  testing_support::TempDir dir;
  const std::string plain_path = dir.path() + "/plain.psd", blurred_path = dir.path() + "/blurred.psd";
  auto save = [](const std::string& path, const std::vector<uint8_t>& bytes) {
    testing_support::write_file(path, std::string(bytes.begin(), bytes.end()));
  };
  save(plain_path, placed_fixture({}));
  save(blurred_path, placed_fixture({{u"Gaussian Blur", "GsnB", true, 3}, {u"Lens Flare", "LnsF", true, -1}}));
  const std::vector<uint8_t> png = gradient_png(32, 24);
  const std::string picture(png.begin(), png.end());
  // Goes in by file path and layer id and comes back as a reply, a level above the calls in the
  // earlier tests. The two documents differ just in their filters, so a difference in bounds comes
  // from the blur.
  const layova::Reply plain = layova::replace_contents(plain_path, "layer_0_1", picture, "g.png", layova::ContentsFit::Fill);
  const layova::Reply blurred = layova::replace_contents(blurred_path, "layer_0_1", picture, "g.png", layova::ContentsFit::Fill);
  ASSERT_EQ(plain.status, 200) << plain.body.dump();
  ASSERT_EQ(blurred.status, 200) << blurred.body.dump();
  EXPECT_EQ(plain.body["bounds"], (layova::Json{{"left", 8}, {"top", 6}, {"width", 32}, {"height", 24}}));
  EXPECT_EQ(blurred.body["filters"]["applied"], layova::Json::array({"Gaussian Blur"}));
  EXPECT_EQ(blurred.body["filters"]["notApplied"], layova::Json::array({"Lens Flare"}));
  const layova::Json& b = blurred.body["bounds"];
  // Asks for growth by more than one radius without fixing the exact figure. A margin of 9 for
  // radius 3 would allow a left of -1 and a width of 50; here a left under 5 and a width over 38
  // will do.
  EXPECT_LT(b["left"].get<int>(), 8 - 3);
  EXPECT_GT(b["width"].get<int>(), 32 + 2 * 3);
}

}  // namespace
