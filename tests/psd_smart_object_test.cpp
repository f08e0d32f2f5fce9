// Smart objects in the reader: the placement, contents and smart filters read from the
// corpus, and the drawing of contents through a placement, one fixture per geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "psd/psd.h"
#include "test_support.h"

using testing_support::corpus_path;
using testing_support::read_file;

namespace {

// ---- Reading -----------------------------------------------------------------------

// The first smart object whose contents the document embeds.
psd::Layer* first_embedded(const psd::Document& doc) {
  for (psd::Layer* l : doc.walk()) {
    if (l->layer_kind() != psd::LayerKind::SmartObject) continue;
    const auto f = psd::linked_file(doc, psd::smart_object(*l)->unique_id);
    if (f && !f->external) return l;
  }
  return nullptr;
}

TEST(SmartObjectReader, PlacementAndEmbeddedContentsOfTheCorpus) {
  for (const char* file : {"placedLayer.psd", "placedLayer.psb", "layers/smartobject-layer.psd"}) {
    SCOPED_TRACE(file);
    auto doc = psd::Document::open_file(corpus_path(file));
    psd::Layer* layer = first_embedded(*doc);
    ASSERT_NE(layer, nullptr);
    const auto so = psd::smart_object(*layer);
    ASSERT_TRUE(so);
    EXPECT_FALSE(so->unique_id.empty());
    EXPECT_GT(so->width, 0);
    EXPECT_GT(so->height, 0);
    EXPECT_GT(so->resolution, 0);
    // The stored pixels lie within the placement (trimmed of transparent edges).
    double minx = 1e9, miny = 1e9, maxx = -1e9, maxy = -1e9;
    for (const auto& c : so->corners) {
      minx = std::min(minx, c.x), maxx = std::max(maxx, c.x);
      miny = std::min(miny, c.y), maxy = std::max(maxy, c.y);
    }
    EXPECT_LE(minx, layer->left() + 0.5);
    EXPECT_LE(miny, layer->top() + 0.5);
    EXPECT_GE(maxx, layer->left() + layer->width() - 0.5);
    EXPECT_GE(maxy, layer->top() + layer->height() - 0.5);
    EXPECT_LT(maxx - minx, 2.0 * layer->width() + 2);

    std::string problem;
    const auto file_of = psd::linked_file(*doc, so->unique_id, &problem);
    ASSERT_TRUE(file_of) << problem;
    EXPECT_FALSE(file_of->external);
    EXPECT_FALSE(file_of->name.empty());
    EXPECT_FALSE(file_of->bytes.empty());
    EXPECT_NE(file_of->kind, psd::LinkedFile::Kind::Other);
    // The list holds the same file.
    bool listed = false;
    for (const auto& f : psd::linked_files(*doc))
      listed = listed || (f.unique_id == so->unique_id && f.bytes == file_of->bytes);
    EXPECT_TRUE(listed);
  }
}

TEST(SmartObjectReader, PlacedLayerDocumentNamesItsPngAndItsExternalLink) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  std::string problem;
  const auto files = psd::linked_files(*doc, &problem);
  EXPECT_EQ(problem, "");
  bool png = false;
  std::vector<std::string> external;
  for (const auto& f : files) {
    if (!f.external && f.kind == psd::LinkedFile::Kind::PNG) {
      png = true;
      EXPECT_EQ(std::memcmp(f.bytes.data(), "\x89PNG", 4), 0);
    }
    if (f.external) external.push_back(f.name + " " + psd::linked_kind_name(f.kind));
  }
  EXPECT_TRUE(png);
  EXPECT_EQ(external, (std::vector<std::string>{"linked-layer.png png", "1layer.psd psd"}));
}

TEST(SmartObjectReader, LayersThatAreNoSmartObjectHaveNoPlacement) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  for (psd::Layer* l : doc->walk()) {
    if (l->layer_kind() != psd::LayerKind::SmartObject) EXPECT_FALSE(psd::smart_object(*l)) << l->name();
  }
  auto plain = psd::Document::open_file(corpus_path("1layer.psd"));
  EXPECT_TRUE(psd::linked_files(*plain).empty());
  EXPECT_FALSE(psd::linked_file(*plain, "anything"));
}

TEST(SmartObjectReader, DamagedLinkedBlockEndsTheListAndSaysWhy) {
  std::vector<uint8_t> bytes = read_file(corpus_path("placedLayer.psd"));
  // The first item's length, made far longer than its block.
  const uint8_t key[] = {'8', 'B', 'I', 'M', 'l', 'n', 'k', '2'};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(key), std::end(key));
  ASSERT_NE(at, bytes.end());
  const size_t item = size_t(at - bytes.begin()) + 12;
  for (int i = 0; i < 8; ++i) bytes[item + i] = 0x7f;
  auto doc = psd::Document::open_memory(bytes);
  std::string problem;
  const auto files = psd::linked_files(*doc, &problem);
  EXPECT_NE(problem.find("lnk2"), std::string::npos) << problem;
  ASSERT_EQ(files.size(), 2u);  // the external links' block still reads
  for (const auto& f : files) EXPECT_TRUE(f.external);
}

// ---- Drawing through a placement ---------------------------------------------------

constexpr int kW = 40, kH = 30;

// Dark grey contents with a coloured 6 x 6 marker in each corner: red at the top
// left, green at the top right, blue at the bottom right, yellow at the bottom left.
psd::Pixels marked_contents() {
  psd::Pixels px;
  px.width = kW;
  px.height = kH;
  px.data.assign(size_t(kW) * kH * 4, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px.data[(size_t(y) * kW + x) * 4];
      p[0] = p[1] = p[2] = 40;
      p[3] = 255;
      const bool left = x < 6, right = x >= kW - 6, up = y < 6, down = y >= kH - 6;
      if (left && up) {
        p[0] = 255, p[1] = p[2] = 0;
      } else if (right && up) {
        p[1] = 255, p[0] = p[2] = 0;
      } else if (right && down) {
        p[2] = 255, p[0] = p[1] = 0;
      } else if (left && down) {
        p[0] = p[1] = 255, p[2] = 0;
      }
    }
  return px;
}

// Weighted centre of one marker in a drawing (its colour's strength as the weight).
psd::PlacePoint marker_centre(const psd::Pixels& px, int marker) {
  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const uint8_t* p = &px.data[(size_t(y) * px.width + x) * 4];
      const double r = p[0] * p[3] / 255.0, g = p[1] * p[3] / 255.0, b = p[2] * p[3] / 255.0;
      double w = 0;
      switch (marker) {
        case 0: w = r - std::max(g, b); break;
        case 1: w = g - std::max(r, b); break;
        case 2: w = b - std::max(r, g); break;
        case 3: w = std::min(r, g) - b; break;
      }
      w = std::max(0.0, w - 40);
      sw += w;
      sx += w * (px.left + x + 0.5);
      sy += w * (px.top + y + 0.5);
    }
  return {sx / sw, sy / sw};
}

psd::SmartObject placed(std::initializer_list<psd::PlacePoint> corners) {
  psd::SmartObject so;
  so.width = kW;
  so.height = kH;
  int i = 0;
  for (const auto& c : corners) so.corners[i++] = c;
  return so;
}

// An even mesh of (3n+1) x (3n+1) points over the contents, moved by fn.
psd::Warp mesh_warp(int patches, psd::PlacePoint (*fn)(double x, double y)) {
  psd::Warp w;
  w.style = "warpCustom";
  w.right = kW;
  w.bottom = kH;
  w.columns = w.rows = 3 * patches + 1;
  for (int j = 0; j < w.rows; ++j)
    for (int i = 0; i < w.columns; ++i)
      w.mesh.push_back(fn(double(kW) * i / (w.columns - 1), double(kH) * j / (w.rows - 1)));
  return w;
}

struct GeometryCase {
  const char* name;
  psd::SmartObject so;
  // Where the markers' centres land when the test knows it without the reader
  // (affine placements); else the reader's place_point is taken, checked by the
  // corners below.
  bool affine_known;
  double a, b, c, d, e, f;  // x' = a x + b y + c, y' = d x + e y + f
};

std::vector<GeometryCase> geometry_cases() {
  std::vector<GeometryCase> cases;
  cases.push_back({"identity", placed({{10, 20}, {50, 20}, {50, 50}, {10, 50}}), true, 1, 0, 10, 0, 1, 20});
  cases.push_back({"scale", placed({{5, 7}, {105, 7}, {105, 52}, {5, 52}}), true, 2.5, 0, 5, 0, 1.5, 7});
  // 30 degrees about the contents' origin, placed at (40, 10).
  const double cs = std::cos(M_PI / 6), sn = std::sin(M_PI / 6);
  auto rot = [&](double x, double y) { return psd::PlacePoint{40 + cs * x - sn * y, 10 + sn * x + cs * y}; };
  cases.push_back({"rotation", placed({rot(0, 0), rot(kW, 0), rot(kW, kH), rot(0, kH)}), true, cs, -sn, 40, sn, cs, 10});
  cases.push_back({"shrink", placed({{3, 4}, {13, 4}, {13, 11.5}, {3, 11.5}}), true, 0.25, 0, 3, 0, 0.25, 4});
  cases.push_back({"perspective", placed({{20, 10}, {80, 18}, {90, 70}, {10, 60}}), false, 0, 0, 0, 0, 0, 0});
  GeometryCase shifted{"custom mesh moved evenly", placed({{10, 20}, {50, 20}, {50, 50}, {10, 50}}), true,
                       1, 0.2, 13, 0, 1, 20};
  shifted.so.warp = mesh_warp(1, [](double x, double y) { return psd::PlacePoint{x + 0.2 * y + 3, y}; });
  cases.push_back(shifted);
  GeometryCase bulge{"custom mesh bulging", placed({{10, 20}, {90, 20}, {90, 80}, {10, 80}}), false,
                     0, 0, 0, 0, 0, 0};
  bulge.so.warp = mesh_warp(1, [](double x, double y) {
    const double u = x / kW - 0.5, v = y / kH - 0.5;
    return psd::PlacePoint{x + 16 * u * (1 - 4 * v * v), y + 12 * v * (1 - 4 * u * u)};
  });
  cases.push_back(bulge);
  GeometryCase arc{"warp preset: upper arc", placed({{10, 30}, {90, 30}, {90, 90}, {10, 90}}), false, 0, 0, 0, 0, 0, 0};
  arc.so.warp.style = "warpArcUpper";
  arc.so.warp.value = 50;
  arc.so.warp.right = kW;
  arc.so.warp.bottom = kH;
  cases.push_back(arc);
  GeometryCase quilt{"quilt mesh of 2 x 2 patches", placed({{10, 20}, {90, 20}, {90, 80}, {10, 80}}), false,
                     0, 0, 0, 0, 0, 0};
  quilt.so.warp = mesh_warp(2, [](double x, double y) {
    return psd::PlacePoint{x + 3 * std::sin(y / kH * M_PI), y - 2 * std::sin(x / kW * M_PI)};
  });
  cases.push_back(quilt);
  return cases;
}

TEST(SmartObjectDrawing, CornersAndMarkersLandWithinHalfAPixel) {
  const psd::Pixels contents = marked_contents();
  const psd::PlacePoint marker_centres[4] = {{3, 3}, {kW - 3, 3}, {kW - 3, kH - 3}, {3, kH - 3}};
  const psd::PlacePoint content_corners[4] = {{0, 0}, {kW, 0}, {kW, kH}, {0, kH}};
  for (const GeometryCase& c : geometry_cases()) {
    SCOPED_TRACE(c.name);
    // The contents' corners land on the placement's corners, through the warp's own
    // corner points when there is one.
    for (int k = 0; k < 4; ++k) {
      const psd::PlacePoint got = psd::place_point(c.so, content_corners[k].x, content_corners[k].y);
      psd::PlacePoint want = c.so.corners[k];
      if (c.affine_known) want = {c.a * content_corners[k].x + c.b * content_corners[k].y + c.c,
                                  c.d * content_corners[k].x + c.e * content_corners[k].y + c.f};
      EXPECT_NEAR(got.x, want.x, 1e-6) << "corner " << k;
      EXPECT_NEAR(got.y, want.y, 1e-6) << "corner " << k;
    }
    const psd::Pixels drawn = psd::draw_placed(contents, c.so, 0, 0, 130, 100);
    for (int k = 0; k < 4; ++k) {
      const psd::PlacePoint m = marker_centres[k];
      psd::PlacePoint want = psd::place_point(c.so, m.x, m.y);
      if (c.affine_known) want = {c.a * m.x + c.b * m.y + c.c, c.d * m.x + c.e * m.y + c.f};
      const psd::PlacePoint got = marker_centre(drawn, k);
      EXPECT_NEAR(got.x, want.x, 0.5) << "marker " << k;
      EXPECT_NEAR(got.y, want.y, 0.5) << "marker " << k;
    }
  }
}

TEST(SmartObjectDrawing, UpperArcLiftsTheTopEdgesMiddleByHalfTheBendOfTheHeight) {
  psd::SmartObject so = placed({{10, 20}, {50, 20}, {50, 50}, {10, 50}});
  so.warp.style = "warpArcUpper";
  so.warp.value = 50;
  so.warp.right = kW;
  so.warp.bottom = kH;
  const psd::PlacePoint top = psd::place_point(so, kW / 2.0, 0);
  EXPECT_NEAR(top.x, 30, 1e-6);
  EXPECT_NEAR(top.y, 20 - 0.25 * kH, 1e-6);
  const psd::PlacePoint bottom = psd::place_point(so, kW / 2.0, kH);
  EXPECT_NEAR(bottom.y, 50, 1e-6);
  so.warp.vertical = true;  // now the left edge bows out
  const psd::PlacePoint left = psd::place_point(so, 0, kH / 2.0);
  EXPECT_NEAR(left.x, 10 - 0.25 * kW, 1e-6);
  EXPECT_NEAR(left.y, 35, 1e-6);
  so.warp.style = "warpTwist";  // a preset this reader does not draw
  EXPECT_THROW(psd::draw_placed(marked_contents(), so, 0, 0, 10, 10), psd::Error);
}

TEST(SmartObjectDrawing, IdentityPlacementGivesTheContentsBack) {
  const psd::Pixels contents = marked_contents();
  const psd::Pixels drawn = psd::draw_placed(contents, placed({{7, 9}, {7 + kW, 9}, {7 + kW, 9 + kH}, {7, 9 + kH}}),
                                             7, 9, kW, kH);
  ASSERT_EQ(drawn.data.size(), contents.data.size());
  for (size_t i = 0; i < contents.data.size(); ++i) ASSERT_NEAR(drawn.data[i], contents.data[i], 1) << i;
}

TEST(SmartObjectDrawing, ShrunkFineStripesAverageInsteadOfAliasing) {
  // One-pixel black and white columns shrunk eight times: each pixel covers eight
  // columns, so every pixel is mid grey; point sampling would give black or white.
  psd::Pixels stripes;
  stripes.width = 256;
  stripes.height = 64;
  stripes.data.assign(size_t(256) * 64 * 4, 255);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; x += 2)
      for (int c = 0; c < 3; ++c) stripes.data[(size_t(y) * 256 + x) * 4 + c] = 0;
  psd::SmartObject so;
  so.width = 256;
  so.height = 64;
  so.corners[0] = {0, 0}, so.corners[1] = {32, 0}, so.corners[2] = {32, 8}, so.corners[3] = {0, 8};
  const psd::Pixels drawn = psd::draw_placed(stripes, so, 0, 0, 32, 8);
  for (int y = 1; y < 7; ++y)
    for (int x = 1; x < 31; ++x) EXPECT_NEAR(drawn.data[(size_t(y) * 32 + x) * 4], 128, 12) << x << "," << y;
}

TEST(SmartObjectDrawing, PlacementsThatCannotBeDrawnThrow) {
  const psd::Pixels contents = marked_contents();
  psd::SmartObject flat = placed({{5, 5}, {5, 5}, {5, 5}, {5, 5}});
  EXPECT_THROW(psd::draw_placed(contents, flat, 0, 0, 10, 10), psd::Error);
  psd::SmartObject no_size = placed({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  no_size.width = 0;
  EXPECT_THROW(psd::draw_placed(contents, no_size, 0, 0, 10, 10), psd::Error);
  psd::Pixels cut = contents;
  cut.data.resize(100);
  EXPECT_THROW(psd::draw_placed(cut, placed({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 0, 0, 10, 10), psd::Error);
}

}  // namespace
