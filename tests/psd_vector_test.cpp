// Vector mask rasterisation: hand-built paths with known coverage (rectangles with
// anti-aliased edges, flags, path operations, curves) and the corpus's vector masks
// against the composites Photoshop stored with them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "psd/psd.h"
#include "psd/vector_mask.h"
#include "psd_blocks.h"
#include "psd_fixture.h"
#include "test_support.h"

using psd::detail::rasterize_vector_mask;

namespace {

constexpr int kCanvas = 100;  // hand-built paths use a 100 x 100 canvas

// Writes path records in pixel coordinates of the 100 x 100 canvas.
struct PathBuilder {
  std::vector<uint8_t> b;
  explicit PathBuilder(uint32_t flags = 0, bool initial_fill = false) {
    u32(3);
    u32(flags);
    record(6);  // fill rule record
    u16(8);     // initial fill rule record
    u16(initial_fill ? 1 : 0);
    pad(22);
  }
  void u16(uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
  void u32(uint32_t v) { for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s)); }
  void pad(int n) { b.insert(b.end(), size_t(n), uint8_t(0)); }
  void record(uint16_t selector) { u16(selector); pad(24); }
  void fixed(double px) { u32(uint32_t(int32_t(std::lround(px / kCanvas * 16777216.0)))); }
  void point(double x, double y) { fixed(y); fixed(x); }
  // A subpath length record: knot count, operation (-1 continues the shape).
  void subpath(int knots, int16_t op, bool closed = true) {
    u16(closed ? 0 : 3);
    u16(uint16_t(knots));
    u16(uint16_t(op));
    pad(20);
  }
  void knot(double x, double y, bool closed = true) { corner_knot(x, y, x, y, x, y, closed); }
  void corner_knot(double bx, double by, double x, double y, double ax, double ay, bool closed = true) {
    u16(closed ? 2 : 5);
    point(bx, by);
    point(x, y);
    point(ax, ay);
  }
  void rect(double l, double t, double r, double bottom, int16_t op) {
    subpath(4, op);
    knot(l, t);
    knot(r, t);
    knot(r, bottom);
    knot(l, bottom);
  }
  std::vector<uint8_t> mask(int left = 0, int top = 0, int w = kCanvas, int h = kCanvas) const {
    auto m = rasterize_vector_mask(b.data(), b.size(), kCanvas, kCanvas, left, top, w, h);
    if (!m) throw std::runtime_error("no mask");
    return *m;
  }
};

int at(const std::vector<uint8_t>& m, int x, int y, int w = kCanvas) { return m[size_t(y) * w + x]; }

double coverage_sum(const std::vector<uint8_t>& m) {
  double s = 0;
  for (uint8_t v : m) s += v / 255.0;
  return s;
}

}  // namespace

TEST(PsdVectorMask, RectangleInsideOutsideAndAntialiasedEdges) {
  PathBuilder p;
  p.rect(20.5, 30, 60.5, 70.25, 1);
  auto m = p.mask();
  EXPECT_EQ(at(m, 40, 50), 255);
  EXPECT_EQ(at(m, 21, 30), 255);
  EXPECT_EQ(at(m, 10, 50), 0);
  EXPECT_EQ(at(m, 70, 50), 0);
  EXPECT_EQ(at(m, 40, 29), 0);
  EXPECT_EQ(at(m, 40, 71), 0);
  // Half-covered columns at x = 20 and x = 60, a quarter-covered row at y = 70.
  EXPECT_NEAR(at(m, 20, 50), 128, 1);
  EXPECT_NEAR(at(m, 60, 50), 128, 1);
  EXPECT_NEAR(at(m, 40, 70), 64, 1);
  EXPECT_NEAR(at(m, 20, 70), 32, 1);
  EXPECT_NEAR(coverage_sum(m), 40 * 40.25, 1);
}

TEST(PsdVectorMask, RectangleOfTheLayerAndPathsBeyondIt) {
  PathBuilder p;
  p.rect(-50, 10, 30, 200, 1);  // reaches beyond the canvas on three sides
  // The layer's rectangle (left 20, top 5, 20 x 10): covered for x < 30, y >= 10.
  auto m = p.mask(20, 5, 20, 10);
  ASSERT_EQ(m.size(), 200u);
  EXPECT_EQ(at(m, 0, 4, 20), 0);
  EXPECT_EQ(at(m, 0, 5, 20), 255);
  EXPECT_EQ(at(m, 9, 9, 20), 255);
  EXPECT_EQ(at(m, 10, 9, 20), 0);
  EXPECT_EQ(at(m, 19, 9, 20), 0);
}

TEST(PsdVectorMask, FlagsAndEmptyPaths) {
  PathBuilder inverted(1);
  inverted.rect(0, 0, 50, 100, 1);
  auto m = inverted.mask();
  EXPECT_EQ(at(m, 10, 10), 0);
  EXPECT_EQ(at(m, 60, 10), 255);

  PathBuilder disabled(4);
  disabled.rect(0, 0, 50, 100, 1);
  EXPECT_FALSE(rasterize_vector_mask(disabled.b.data(), disabled.b.size(), kCanvas, kCanvas, 0, 0, 10, 10));

  // No path: an initially filled area reveals everything, an empty one hides it.
  PathBuilder reveal(0, true);
  EXPECT_FALSE(rasterize_vector_mask(reveal.b.data(), reveal.b.size(), kCanvas, kCanvas, 0, 0, 10, 10));
  PathBuilder hide(0, false);
  auto hidden = hide.mask(0, 0, 10, 10);
  EXPECT_EQ(coverage_sum(hidden), 0);

  // Empty rectangle.
  PathBuilder p;
  p.rect(0, 0, 50, 50, 1);
  EXPECT_FALSE(rasterize_vector_mask(p.b.data(), p.b.size(), kCanvas, kCanvas, 0, 0, 0, 10));
}

TEST(PsdVectorMask, PathOperationsCombineShapes) {
  // Two overlapping squares: A = [10,50]^2, B = [30,70]^2, overlap [30,50]^2.
  struct Case {
    int16_t op_a, op_b;
    int a_only, both, b_only, outside;
    bool initial_fill = false;
  };
  const Case cases[] = {
      {1, 1, 255, 255, 255, 0},  // combine
      {1, 2, 255, 0, 0, 0},      // subtract B
      {1, 3, 0, 255, 0, 0},      // intersect
      {1, 0, 255, 0, 255, 0},    // exclude
      {0, 0, 255, 0, 255, 0},    // older files: every subpath excludes
      {2, 2, 0, 0, 0, 255},      // subtracting first works on a filled area
      {3, 3, 0, 255, 0, 0},      // so does intersecting first
      // With the initial fill record set: combining first still starts empty (as
      // Photoshop shows vector-mask.psd), excluding first starts filled.
      {1, 1, 255, 255, 255, 0, true},
      {0, 0, 0, 255, 0, 255, true},
      {2, 2, 0, 0, 0, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op_a) + "/" + std::to_string(c.op_b) + (c.initial_fill ? " filled" : ""));
    PathBuilder p(0, c.initial_fill);
    p.rect(10, 10, 50, 50, c.op_a);
    p.rect(30, 30, 70, 70, c.op_b);
    auto m = p.mask();
    EXPECT_EQ(at(m, 20, 20), c.a_only);
    EXPECT_EQ(at(m, 40, 40), c.both);
    EXPECT_EQ(at(m, 60, 60), c.b_only);
    EXPECT_EQ(at(m, 90, 5), c.outside);
  }
  // Subpaths continuing a shape (-1) fill together: a square with a hole drawn in
  // the opposite direction.
  PathBuilder ring;
  ring.rect(10, 10, 90, 90, 1);
  ring.subpath(4, -1);
  ring.knot(30, 30);
  ring.knot(30, 70);
  ring.knot(70, 70);
  ring.knot(70, 30);
  auto m = ring.mask();
  EXPECT_EQ(at(m, 20, 20), 255);
  EXPECT_EQ(at(m, 50, 50), 0);
}

TEST(PsdVectorMask, CurvesAndOpenSubpaths) {
  // A circle of radius 30 from four Bezier arcs (control distance 0.5523 r).
  const double cx = 50, cy = 50, r = 30, k = 0.5523 * r;
  PathBuilder p;
  p.subpath(4, 1);
  p.corner_knot(cx - k, cy - r, cx, cy - r, cx + k, cy - r);
  p.corner_knot(cx + r, cy - k, cx + r, cy, cx + r, cy + k);
  p.corner_knot(cx + k, cy + r, cx, cy + r, cx - k, cy + r);
  p.corner_knot(cx - r, cy + k, cx - r, cy, cx - r, cy - k);
  auto m = p.mask();
  EXPECT_NEAR(coverage_sum(m), 3.14159265 * r * r, 3.14159265 * r * r * 0.005);
  EXPECT_EQ(at(m, 50, 50), 255);
  EXPECT_EQ(at(m, 50, 19), 0);
  EXPECT_GT(at(m, 50, 20), 0);  // the edge pixel is partly covered
  EXPECT_LT(at(m, 50, 20), 255);

  // An open subpath is filled as if closed: a right triangle of area 800.
  PathBuilder open;
  open.subpath(3, 1, false);
  open.knot(10, 10, false);
  open.knot(50, 10, false);
  open.knot(10, 50, false);
  EXPECT_NEAR(coverage_sum(open.mask()), 800, 1);

  // The closing line is straight whatever the handles of its two knots say: handles
  // that would bow it out below the triangle leave the area unchanged.
  PathBuilder handles;
  handles.subpath(3, 1, false);
  handles.corner_knot(10, 90, 10, 10, 10, 10, false);
  handles.knot(50, 10, false);
  handles.corner_knot(10, 50, 10, 50, 60, 90, false);
  auto hm = handles.mask();
  EXPECT_NEAR(coverage_sum(hm), 800, 1);
  EXPECT_EQ(at(hm, 5, 70), 0);
}

// A path that crosses itself leaves a hole where it overlaps itself, as Photoshop
// fills it (even-odd): a square traced twice round covers its area once, not twice,
// and a bow tie's two wings are both filled.
TEST(PsdVectorMask, SelfCrossingPathsFillEvenOdd) {
  PathBuilder twice;
  twice.subpath(8, 1);
  for (int round = 0; round < 2; ++round) {
    twice.knot(10, 10);
    twice.knot(50, 10);
    twice.knot(50, 50);
    twice.knot(10, 50);
  }
  EXPECT_EQ(at(twice.mask(), 30, 30), 0);
  // A star drawn in one stroke (five points, each line skipping one): its inner
  // pentagon is wound twice, so it is empty; its points are filled.
  PathBuilder star;
  star.subpath(5, 1);
  for (int i = 0; i < 5; ++i) {
    const double a = -3.14159265 / 2 + i * 4 * 3.14159265 / 5;
    star.knot(50 + 40 * std::cos(a), 50 + 40 * std::sin(a));
  }
  auto sm = star.mask();
  EXPECT_EQ(at(sm, 50, 52), 0);
  EXPECT_EQ(at(sm, 50, 15), 255);  // the top point
}

TEST(PsdVectorMask, DamagedBlocks) {
  PathBuilder p;
  p.rect(10, 10, 50, 50, 1);
  // A truncated header fails; a trailing partial record is ignored.
  for (size_t cut : {0, 3, 7}) EXPECT_THROW(rasterize_vector_mask(p.b.data(), cut, 100, 100, 0, 0, 10, 10), psd::Error);
  std::vector<uint8_t> partial = p.b;
  partial.erase(partial.end() - 10, partial.end());
  EXPECT_NO_THROW(rasterize_vector_mask(partial.data(), partial.size(), 100, 100, 0, 0, 100, 100));
  // An unknown version is refused.
  std::vector<uint8_t> v = p.b;
  v[3] = 9;
  EXPECT_THROW(rasterize_vector_mask(v.data(), v.size(), 100, 100, 0, 0, 10, 10), psd::Error);
  // Knots far outside the canvas and huge rectangles stay bounded.
  PathBuilder far;
  far.rect(-1e4, -1e4, 1e4, 1e4, 1);
  auto m = far.mask(0, 0, 10, 10);
  EXPECT_EQ(coverage_sum(m), 100);
  EXPECT_THROW(rasterize_vector_mask(p.b.data(), p.b.size(), 100, 100, 0, 0, 100000, 100000), psd::Error);
  // Thousands of intersecting shapes over a large rectangle would take minutes:
  // refused up front.
  PathBuilder many;
  for (int i = 0; i < 5000; ++i) many.rect(i % 90, 0, i % 90 + 5, 5, 3);
  try {
    rasterize_vector_mask(many.b.data(), many.b.size(), 100, 100, 0, 0, 20000, 20000);
    FAIL();
  } catch (const psd::Error& e) {
    EXPECT_NE(std::string(e.what()).find("too complex"), std::string::npos) << e.what();
  }
}

// Shapes whose composite Photoshop stored: each path-operations document holds one
// layer whose vector mask decides the composite's coverage, so the mask and the
// composite's alpha agree.
TEST(PsdVectorMask, CorpusPathOperationsMatchTheirComposites) {
  const char* files[] = {"combine", "exclude", "exclude-first", "intersect-all", "intersect-first",
                         "subtract-all", "subtract-first", "subtract-second"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    std::string path = testing_support::corpus_path(std::string("path-operations/") + name + ".psd");
    auto doc = psd::Document::open_file(path);
    auto merged = doc->merged();
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->kind, psd::Pixels::Kind::RGBA);
    auto scanned = psd_blocks::scan(testing_support::read_file(path));
    const std::vector<uint8_t>* block = nullptr;
    for (const auto& l : scanned.layers) {
      if (!block) block = psd_blocks::find_block(l.blocks, "vsms");
      if (!block) block = psd_blocks::find_block(l.blocks, "vmsk");
    }
    ASSERT_NE(block, nullptr);
    int w = doc->width(), h = doc->height();
    auto m = rasterize_vector_mask(block->data(), block->size(), w, h, 0, 0, w, h);
    ASSERT_TRUE(m);
    double diff = 0;
    int far = 0;
    for (int i = 0; i < w * h; ++i) {
      int d = std::abs(int((*m)[i]) - int(merged->data[size_t(i) * 4 + 3]));
      diff += d;
      far += d > 64;
    }
    EXPECT_LT(diff / (w * h), 3.0);
    EXPECT_LT(far, w * h / 200);  // only a few edge pixels differ much
  }
}

TEST(PsdVectorMask, CorpusVectorMasksRasterise) {
  const char* files[] = {"vector-mask.psd", "vector-mask.psb", "vector-mask2.psd", "vector-mask3.psd",
                         "vector-mask-disabled.psd", "mask-vector-density.psd", "masks2.psd",
                         "layers/shape-layer.psd", "path-operations/combine-group.psd",
                         "effects/shape-fx.psd", "gradient-styles.psd"};
  int masks = 0, shaped = 0;
  for (const char* f : files) {
    SCOPED_TRACE(f);
    auto scanned = psd_blocks::scan(testing_support::read_file(testing_support::corpus_path(f)));
    for (const auto& l : scanned.layers)
      for (const auto& [key, b] : l.blocks)
        if (key == "vmsk" || key == "vsms") {
          int w = std::max(1, l.right - l.left), h = std::max(1, l.bottom - l.top);
          std::optional<std::vector<uint8_t>> raster;
          EXPECT_NO_THROW(raster = rasterize_vector_mask(b.data(), b.size(), scanned.width, scanned.height, l.left,
                                                         l.top, w, h));
          if (!raster) continue;  // a mask that does not apply (disabled, or no path)
          const std::vector<uint8_t>& mask = *raster;
          EXPECT_EQ(mask.size(), size_t(w) * h) << l.name;
          // A shape drawn over its layer: inside and outside both show.
          shaped += std::count(mask.begin(), mask.end(), 255) > 0 && std::count(mask.begin(), mask.end(), 0) > 0;
          ++masks;
        }
  }
  EXPECT_GT(masks, 30);
  std::printf("[ masks    ] %d vector masks, %d with inside and outside\n", masks, shaped);
  EXPECT_GT(shaped, masks / 2);
}

// A feathered vector mask is drawn beyond the layer as far as its blur reaches, blurred
// and cut back to the layer: across a rectangle's edges the alpha falls off smoothly,
// and symmetrically (no shift from the margin).
TEST(PsdVectorMask, FeatherBlursThePathInPlace) {
  PathBuilder p;
  p.rect(20, 20, 80, 80, 1);
  auto render = [&](double feather) {
    psd_fixture::DocSpec d;
    d.width = kCanvas, d.height = kCanvas;
    psd_fixture::LayerSpec l;
    l.top = 0, l.left = 0, l.bottom = kCanvas, l.right = kCanvas;
    for (int id : {0, 1, 2}) l.channels.push_back({id, std::vector<uint8_t>(kCanvas * kCanvas, 255)});
    l.blocks.push_back({"vmsk", p.b});
    psd_fixture::Writer m;
    m.u32(0), m.u32(0), m.u32(0), m.u32(0);  // no user mask rectangle
    m.u8(255), m.u8(0x10);                   // parameters follow
    m.u8(0x08);                              // vector mask feather only
    uint64_t bits;
    std::memcpy(&bits, &feather, 8);
    m.u64(bits);
    m.u8(0);  // padding
    l.mask = m.bytes;
    d.layers.push_back(l);
    auto px = psd::Document::open_memory(psd_fixture::write(d))->walk()[0]->render();
    if (!px) throw std::runtime_error("no rendering");
    std::vector<int> row;  // alpha along y = 50
    for (int x = 0; x < kCanvas; ++x) row.push_back(px->data[(size_t(50) * kCanvas + x) * 4 + 3]);
    return row;
  };
  const std::vector<int> sharp = render(0), soft = render(5);
  EXPECT_EQ(sharp[19], 0);
  EXPECT_EQ(sharp[20], 255);
  int between = 0;
  for (int x = 0; x < kCanvas; ++x) {
    EXPECT_NEAR(soft[x], soft[kCanvas - 1 - x], 1) << "x " << x;
    between += soft[x] > 0 && soft[x] < 255;
  }
  EXPECT_GE(between, 12) << "both edges spread over several pixels";
  EXPECT_NEAR(soft[20], 128, 20);
  EXPECT_EQ(soft[50], 255);
  EXPECT_EQ(soft[0], 0);
}

// A shape's own stroke ('vstk') is drawn in its stored pixels, but Photoshop lays it
// over what is clipped to the shape and over the shape's overlays, as a band inside its
// path: the path's alone, not the user mask's edge (stroke-composite.psd).
TEST(ShapeStroke, LiesOverClippedLayersAndOverlaysAlongThePath) {
  using psd_blocks::Bytes;
  const int n = kCanvas * kCanvas;
  constexpr uint8_t kFill = 90;
  constexpr int kBand = 4;  // the stroke's width, inside the path (20, 20)-(80, 80)
  PathBuilder path;
  path.rect(20, 20, 80, 80, 1);
  auto in_band = [](int x, int y) {
    return x >= 20 && x < 80 && y >= 20 && y < 80 && (x < 20 + kBand || x >= 80 - kBand || y < 20 + kBand || y >= 80 - kBand);
  };
  auto stroke_block = [](const char* align, const char* mode) {
    Bytes b;
    b.u32(16).header("strokeStyle", 6);
    b.id("strokeEnabled").raw("bool").u8(1);
    b.id("strokeStyleLineWidth").raw("UntF").raw("#Pxl").f64(kBand);
    b.id("strokeStyleLineAlignment").raw("enum").id("strokeStyleLineAlignment").id(align);
    b.id("strokeStyleBlendMode").raw("enum").id("BlnM").id(mode);
    b.id("strokeStyleOpacity").raw("UntF").raw("#Prc").f64(100);
    b.id("strokeStyleContent").raw("Objc").header("solidColorLayer", 1);
    b.id("Clr ").raw("Objc").header("RGBC", 3);
    b.id("Rd  ").raw("doub").f64(255).id("Grn ").raw("doub").f64(0).id("Bl  ").raw("doub").f64(0);
    return b.b;
  };
  // A half-opaque blue colour overlay.
  Bytes overlay;
  overlay.u32(0).u32(16).header("null", 2);
  overlay.id("masterFXSwitch").raw("bool").u8(1);
  overlay.id("SoFi").raw("Objc").header("SoFi", 4);
  overlay.id("enab").raw("bool").u8(1);
  overlay.id("Md  ").raw("enum").id("BlnM").id("Nrml");
  overlay.id("Opct").raw("UntF").raw("#Prc").f64(50);
  overlay.id("Clr ").raw("Objc").header("RGBC", 3);
  overlay.id("Rd  ").raw("doub").f64(0).id("Grn ").raw("doub").f64(0).id("Bl  ").raw("doub").f64(255);

  struct Case {
    const char* what;
    const char* align;
    const char* mode;
    bool with_overlay;
    bool split;
  } cases[] = {
      {"an inside stroke", "strokeStyleAlignInside", "Nrml", false, true},
      {"an inside stroke under a colour overlay", "strokeStyleAlignInside", "Nrml", true, true},
      {"an outside stroke", "strokeStyleAlignOutside", "Nrml", false, false},
      {"an inside stroke in another mode", "strokeStyleAlignInside", "Mltp", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    psd_fixture::DocSpec d;
    d.width = kCanvas, d.height = kCanvas;
    psd_fixture::LayerSpec l;
    l.top = 0, l.left = 0, l.bottom = kCanvas, l.right = kCanvas;
    std::vector<uint8_t> r(n, 0), g(n, 0), b(n, 0), a(n, 0), mask(n, 0);
    for (int y = 20; y < 80; ++y)
      for (int x = 20; x < 80; ++x) {
        const size_t i = size_t(y) * kCanvas + x;
        const bool band = in_band(x, y);
        r[i] = band ? 255 : kFill, g[i] = b[i] = band ? 0 : kFill, a[i] = 255;
      }
    // A user mask hides the right third: its edge gets no stroke.
    for (int y = 0; y < kCanvas; ++y)
      for (int x = 0; x < 60; ++x) mask[size_t(y) * kCanvas + x] = 255;
    l.channels = {{0, r}, {1, g}, {2, b}, {-1, a}, {-2, mask}};
    psd_fixture::Writer m;
    m.u32(0), m.u32(0), m.u32(kCanvas), m.u32(kCanvas);
    m.u8(0), m.u8(0), m.u16(0);
    l.mask = m.bytes;
    l.blocks.push_back({"vmsk", path.b});
    l.blocks.push_back({"vstk", stroke_block(c.align, c.mode)});
    if (c.with_overlay) l.blocks.push_back({"lfx2", overlay.b});
    d.layers.push_back(l);
    auto doc = psd::Document::open_memory(psd_fixture::write(d));
    const psd::Layer& layer = *doc->walk()[0];
    ASSERT_EQ(layer.interior_effects_split(), c.split);
    if (!c.split) {
      EXPECT_FALSE(layer.render_split());
      continue;
    }
    const std::optional<psd::SplitRendering> split = layer.render_split();
    ASSERT_TRUE(split);
    auto at = [](const psd::Pixels& p, int x, int y) {
      const uint8_t* q = &p.data[(size_t(y - p.top) * p.width + (x - p.left)) * 4];
      return std::vector<int>{q[0], q[1], q[2], q[3]};
    };
    // Over what is clipped: the stroke inside the path's edge, and along the mask's
    // edge (x = 59) nothing but the overlay.
    EXPECT_EQ(at(split->alone, 21, 50), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(at(split->alone, 50, 21), (std::vector<int>{255, 0, 0, 255}));
    const std::vector<int> inside = c.with_overlay ? std::vector<int>{0, 0, 255, 128} : std::vector<int>{0, 0, 0, 0};
    EXPECT_EQ(at(split->alone, 59, 50), inside);
    EXPECT_EQ(at(split->alone, 40, 50), inside);
    // Under what is clipped: the stored pixels, stroke and all.
    EXPECT_EQ(at(split->without, 21, 50), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(at(split->without, 40, 50), (std::vector<int>{kFill, kFill, kFill, 255}));
    // Drawn whole, the stroke lies over the overlay, which covers the fill.
    EXPECT_EQ(at(split->whole, 21, 50), (std::vector<int>{255, 0, 0, 255}));
    if (c.with_overlay) EXPECT_NEAR(at(split->whole, 40, 50)[2], kFill + (255 - kFill) * 128 / 255.0, 1);
  }
}
