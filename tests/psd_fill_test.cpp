// Fill synthesis: solid colours in every colour class, gradients (ends, midpoints,
// transparency, reverse, each type) from hand-built descriptors, and the corpus's
// fill layers against the composites Photoshop stored with them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "psd/fill.h"
#include "psd/pattern.h"
#include "psd/psd.h"
#include "psd_blocks.h"
#include "test_support.h"

using psd::Pixels;
using psd::detail::synthesize_fill;
using psd_blocks::Blocks;
using psd_blocks::Bytes;

namespace {

// A colour descriptor item 'Clr ' of the given class with number members.
void color_item(Bytes& b, const std::string& cls, const std::vector<std::pair<std::string, double>>& members) {
  b.id("Clr ").raw("Objc").header(cls, uint32_t(members.size()));
  for (const auto& [key, v] : members) {
    if (key == "H   ") b.id(key).raw("UntF").raw("#Ang").f64(v);
    else b.id(key).raw("doub").f64(v);
  }
}

Blocks solid_block(const std::string& cls, const std::vector<std::pair<std::string, double>>& members) {
  Bytes b;
  b.u32(16).header("null", 1);
  color_item(b, cls, members);
  return {{"SoCo", b.b}};
}

struct Stop {
  double location;  // 0..4096
  double midpoint;  // 0..100
  uint8_t r, g, b;
};
struct AlphaStop {
  double location, midpoint, opacity;
};

// With `lab` given, stop i's colour is the Lab colour lab[i] instead of its r, g, b.
Blocks gradient_block(const std::string& type, double angle, const std::vector<Stop>& stops,
                      const std::vector<AlphaStop>& alphas, bool reverse = false, double scale = 100,
                      const std::vector<std::array<double, 3>>& lab = {}) {
  Bytes b;
  b.u32(16).header("null", 6);
  b.id("Angl").raw("UntF").raw("#Ang").f64(angle);
  b.id("Type").raw("enum").id("GrdT").id(type);
  b.id("Rvrs").raw("bool").u8(reverse);
  b.id("Scl ").raw("UntF").raw("#Prc").f64(scale);
  b.id("Algn").raw("bool").u8(1);
  b.id("Grad").raw("Objc").header("Grdn", 4);
  b.id("GrdF").raw("enum").id("GrdF").id("CstS");
  b.id("Intr").raw("doub").f64(0);  // no smoothing: ramps are linear
  b.id("Clrs").raw("VlLs").u32(uint32_t(stops.size()));
  for (size_t i = 0; i < stops.size(); ++i) {
    const Stop& s = stops[i];
    b.raw("Objc").header("Clrt", 4);
    if (i < lab.size()) color_item(b, "LbCl", {{"Lmnc", lab[i][0]}, {"A   ", lab[i][1]}, {"B   ", lab[i][2]}});
    else color_item(b, "RGBC", {{"Rd  ", s.r}, {"Grn ", s.g}, {"Bl  ", s.b}});
    b.id("Type").raw("enum").id("Clry").id("UsrS");
    b.id("Lctn").raw("long").u32(uint32_t(s.location));
    b.id("Mdpn").raw("long").u32(uint32_t(s.midpoint));
  }
  b.id("Trns").raw("VlLs").u32(uint32_t(alphas.size()));
  for (const AlphaStop& s : alphas) {
    b.raw("Objc").header("TrnS", 3);
    b.id("Opct").raw("UntF").raw("#Prc").f64(s.opacity);
    b.id("Lctn").raw("long").u32(uint32_t(s.location));
    b.id("Mdpn").raw("long").u32(uint32_t(s.midpoint));
  }
  return {{"GdFl", b.b}};
}

const uint8_t* px(const Pixels& p, int x, int y) { return &p.data[(size_t(y) * p.width + x) * 4]; }

const std::vector<Stop> kBlackToWhite = {{0, 50, 0, 0, 0}, {4096, 50, 255, 255, 255}};
const std::vector<AlphaStop> kOpaque = {{0, 50, 100}, {4096, 50, 100}};

}  // namespace

TEST(PsdFill, SolidColourInEveryColourClass) {
  struct Case {
    const char* cls;
    std::vector<std::pair<std::string, double>> members;
    int r, g, b;
  };
  const Case cases[] = {
      {"RGBC", {{"Rd  ", 255}, {"Grn ", 124.6}, {"Bl  ", 0}}, 255, 125, 0},
      {"HSBC", {{"H   ", 120}, {"Strt", 100}, {"Brgh", 50}}, 0, 128, 0},
      {"HSBC", {{"H   ", 0}, {"Strt", 0}, {"Brgh", 100}}, 255, 255, 255},
      {"CMYC", {{"Cyn ", 100}, {"Mgnt", 0}, {"Ylw ", 0}, {"Blck", 50}}, 0, 128, 128},
      {"LbCl", {{"Lmnc", 100}, {"A   ", 0}, {"B   ", 0}}, 255, 255, 255},
      {"LbCl", {{"Lmnc", 0}, {"A   ", 0}, {"B   ", 0}}, 0, 0, 0},
      {"LbCl", {{"Lmnc", 53.24}, {"A   ", 80.09}, {"B   ", 67.2}}, 255, 0, 0},  // D50 Lab of sRGB red, near
      {"Grsc", {{"Gry ", 100}}, 0, 0, 0},
      {"Grsc", {{"Gry ", 25}}, 191, 191, 191},
      {"BkCl", {}, 0, 0, 0},  // a colour class without values: black
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    auto p = synthesize_fill(solid_block(c.cls, c.members), 5, 6, 3, 2, 100, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 3);
    EXPECT_EQ(p->height, 2);
    ASSERT_EQ(p->data.size(), 24u);
    int tolerance = std::string(c.cls) == "LbCl" ? 24 : 1;
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(p->data[i * 4], c.r, tolerance);
      EXPECT_NEAR(p->data[i * 4 + 1], c.g, tolerance);
      EXPECT_NEAR(p->data[i * 4 + 2], c.b, tolerance);
      EXPECT_EQ(p->data[i * 4 + 3], 255);
    }
  }
}

TEST(PsdFill, LinearGradientEndsAndMidpoint) {
  // Angle 0: left to right across a 101 x 3 rectangle; pixel x samples at x - 50.
  auto p = synthesize_fill(gradient_block("Lnr ", 0, kBlackToWhite, kOpaque), 0, 0, 101, 3, 101, 3);
  ASSERT_TRUE(p);
  EXPECT_NEAR(px(*p, 0, 1)[0], 0, 3);
  EXPECT_NEAR(px(*p, 100, 1)[0], 255, 3);
  EXPECT_NEAR(px(*p, 50, 1)[0], 128, 2);
  EXPECT_NEAR(px(*p, 25, 1)[0], 64, 3);
  // Every row is the same along a horizontal gradient.
  EXPECT_EQ(px(*p, 30, 0)[0], px(*p, 30, 2)[0]);

  // A midpoint at 25% puts the half-way colour a quarter of the way along.
  auto m = synthesize_fill(gradient_block("Lnr ", 0, {{0, 50, 0, 0, 0}, {4096, 25, 255, 255, 255}}, kOpaque), 0, 0,
                           101, 1, 101, 1);
  EXPECT_NEAR(px(*m, 25, 0)[0], 128, 3);
  EXPECT_NEAR(px(*m, 75, 0)[0], 212, 4);  // 0.5 + 0.5 * (0.75 - 0.25) / 0.75 of the way

  // Angle 90 runs bottom to top; reverse swaps the ends.
  auto up = synthesize_fill(gradient_block("Lnr ", 90, kBlackToWhite, kOpaque), 0, 0, 3, 101, 3, 101);
  EXPECT_NEAR(px(*up, 1, 100)[0], 0, 3);
  EXPECT_NEAR(px(*up, 1, 0)[0], 255, 3);
  auto rev = synthesize_fill(gradient_block("Lnr ", 0, kBlackToWhite, kOpaque, true), 0, 0, 101, 1, 101, 1);
  EXPECT_NEAR(px(*rev, 0, 0)[0], 255, 3);
  EXPECT_NEAR(px(*rev, 100, 0)[0], 0, 3);

  // Three colour stops and transparency stops.
  auto three = synthesize_fill(gradient_block("Lnr ", 0, {{0, 50, 255, 0, 0}, {2048, 50, 0, 255, 0}, {4096, 50, 0, 0, 255}},
                                              {{0, 50, 0}, {4096, 50, 100}}),
                               0, 0, 101, 1, 101, 1);
  const uint8_t* mid = px(*three, 50, 0);
  EXPECT_NEAR(mid[0], 0, 3);
  EXPECT_NEAR(mid[1], 255, 3);
  EXPECT_NEAR(mid[3], 128, 3);
  EXPECT_NEAR(px(*three, 0, 0)[3], 0, 3);
  EXPECT_NEAR(px(*three, 100, 0)[2], 255, 6);
}

TEST(PsdFill, GradientTypes) {
  // 100 x 100 box with its centre on pixel (50, 50); the last stop is reached at
  // half the box.
  auto make = [](const char* type, double scale = 100) {
    auto p = synthesize_fill(gradient_block(type, 0, kBlackToWhite, kOpaque, false, scale), 0, 0, 100, 100, 100, 100);
    if (!p) throw std::runtime_error("no fill");
    return *p;
  };
  Pixels radial = make("Rdl ");
  EXPECT_EQ(px(radial, 50, 50)[0], 0);
  EXPECT_NEAR(px(radial, 75, 50)[0], 128, 2);
  EXPECT_NEAR(px(radial, 50, 75)[0], 128, 2);  // round
  EXPECT_EQ(px(radial, 0, 0)[0], 255);
  Pixels half = make("Rdl ", 50);
  EXPECT_NEAR(px(half, 62, 50)[0], 122, 2);  // scale 50%: the end at a quarter of the box
  EXPECT_EQ(px(half, 80, 50)[0], 255);

  Pixels reflected = make("Rflc");
  EXPECT_EQ(px(reflected, 50, 10)[0], 0);  // constant along the perpendicular centre line
  EXPECT_EQ(px(reflected, 25, 50)[0], px(reflected, 75, 50)[0]);
  EXPECT_NEAR(px(reflected, 75, 50)[0], 128, 2);

  Pixels diamond = make("Dmnd");
  EXPECT_EQ(px(diamond, 50, 50)[0], 0);
  EXPECT_NEAR(px(diamond, 75, 50)[0], 128, 2);
  EXPECT_EQ(px(diamond, 62, 62)[0], px(diamond, 74, 50)[0]);  // levels of |dx| + |dy|

  Pixels angle = make("Angl");
  // Starts along the gradient direction (right) and sweeps clockwise on screen.
  EXPECT_NEAR(px(angle, 90, 51)[0], 0, 6);
  EXPECT_NEAR(px(angle, 50, 90)[0], 64, 2);
  EXPECT_NEAR(px(angle, 10, 50)[0], 128, 2);
  EXPECT_NEAR(px(angle, 50, 10)[0], 191, 2);
}

TEST(PsdFill, GradientEndsSitOnWholePixels) {
  // The corpus's 4 x 4 documents hold a reflected gradient at 30 degrees; Photoshop
  // snaps its centre (2, 2) and rim (4, 0.85) down to whole pixels, so the gradient runs
  // at 45 degrees and reaches t = |x - y| / 4 (colormodes/4x4_8bit_rgb.psd's stored
  // pixels and composite).
  auto p = synthesize_fill(gradient_block("Rflc", 30, kBlackToWhite, kOpaque), 0, 0, 4, 4, 4, 4);
  ASSERT_TRUE(p);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(px(*p, x, y)[0], 255 * std::abs(x - y) / 4.0, 2) << x << ", " << y;
}

TEST(PsdFill, LabStopsBlendInLab) {
  // The blue and red stops of colormodes/4x4_16bit_lab.psd; half-way between them its
  // composite holds (170, 0, 97), where blending their sRGB colours gives (132, 0, 89).
  const std::vector<std::array<double, 3>> lab = {{19.07, 52.29, -85.08}, {54.29, 80.8, 69.89}};
  auto p = synthesize_fill(gradient_block("Lnr ", 0, kBlackToWhite, kOpaque, false, 100, lab), 0, 0, 101, 1, 101, 1);
  ASSERT_TRUE(p);
  const uint8_t* mid = px(*p, 50, 0);
  EXPECT_NEAR(mid[0], 170, 5);
  EXPECT_NEAR(mid[1], 0, 5);
  EXPECT_NEAR(mid[2], 97, 5);
  // The ends are the stops' own colours.
  EXPECT_NEAR(px(*p, 0, 0)[2], 178, 3);
  EXPECT_NEAR(px(*p, 100, 0)[0], 255, 3);
}

TEST(PsdFill, NonFiniteNumbersFallBackToDefaults) {
  // Found by fuzzing: a NaN position into the colour table indexed outside it.
  const double nan = std::nan(""), inf = HUGE_VAL;
  for (const char* type : {"Lnr ", "Rdl ", "Angl", "Rflc", "Dmnd"})
    for (double angle : {nan, inf, 1e300})
      for (double scale : {nan, inf, 0.0}) {
        SCOPED_TRACE(std::string(type) + " " + std::to_string(angle) + " " + std::to_string(scale));
        auto p = synthesize_fill(gradient_block(type, angle, kBlackToWhite, {{0, 50, nan}, {4096, 50, inf}}, false, scale),
                                 0, 0, 7, 5, 7, 5);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->data.size(), 7u * 5 * 4);
        if (!std::isfinite(angle) && !std::isfinite(scale)) {
          // Both fall back to their defaults (90 degrees, 100 %), and the stops' opacities to 100 %.
          auto defaults = synthesize_fill(gradient_block(type, 90, kBlackToWhite, kOpaque, false, 100), 0, 0, 7, 5, 7, 5);
          EXPECT_EQ(p->data, defaults->data);
        } else {
          // Any angle or scale still yields the black-to-white ramp, opaque.
          for (size_t i = 0; i < p->data.size(); i += 4) {
            EXPECT_EQ(p->data[i], p->data[i + 1]);
            EXPECT_EQ(p->data[i], p->data[i + 2]);
            EXPECT_EQ(p->data[i + 3], 255);
          }
        }
      }
  auto red = synthesize_fill(solid_block("RGBC", {{"Rd  ", inf}, {"Grn ", nan}, {"Bl  ", -inf}}), 0, 0, 1, 1, 1, 1);
  EXPECT_EQ(red->data, (std::vector<uint8_t>{0, 0, 0, 255}));
  auto hsb = synthesize_fill(solid_block("HSBC", {{"H   ", nan}, {"Strt", inf}, {"Brgh", 100}}), 0, 0, 1, 1, 1, 1);
  EXPECT_EQ(hsb->data, (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(PsdFill, WhichBlocksDescribeAFill) {
  auto soco = solid_block("RGBC", {{"Rd  ", 10}, {"Grn ", 20}, {"Bl  ", 30}});
  // A shape's own fill content ('vscg': class key, then the descriptor).
  Bytes vscg;
  vscg.raw("SoCo").u32(16).header("null", 1);
  color_item(vscg, "RGBC", {{"Rd  ", 1}, {"Grn ", 2}, {"Bl  ", 3}});
  Blocks shape = {{"vscg", vscg.b}};
  auto p = synthesize_fill(shape, 0, 0, 1, 1, 1, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data, (std::vector<uint8_t>{1, 2, 3, 255}));
  // A shape whose stroke style switches the fill off yields nothing.
  Bytes vstk;
  vstk.u32(16).header("strokeStyle", 2).id("strokeEnabled").raw("bool").u8(1).id("fillEnabled").raw("bool").u8(0);
  shape.push_back({"vstk", vstk.b});
  EXPECT_FALSE(synthesize_fill(shape, 0, 0, 1, 1, 1, 1));
  // No fill block, a pattern fill without the document's patterns, or an empty
  // rectangle: nothing.
  EXPECT_FALSE(synthesize_fill({{"luni", {0, 0, 0, 0}}}, 0, 0, 1, 1, 1, 1));
  Bytes ptfl;
  ptfl.u32(16).header("null", 0);
  EXPECT_FALSE(synthesize_fill({{"PtFl", ptfl.b}}, 0, 0, 1, 1, 1, 1));
  EXPECT_FALSE(synthesize_fill(soco, 0, 0, 0, 5, 1, 1));
  // Damaged descriptors and oversized rectangles fail with a description.
  auto cut = soco;
  cut[0].second.resize(cut[0].second.size() - 5);
  EXPECT_THROW(synthesize_fill(cut, 0, 0, 1, 1, 1, 1), psd::Error);
  EXPECT_THROW(synthesize_fill(soco, 0, 0, 40000, 40000, 1, 1), psd::Error);
}

namespace {

// Mean absolute difference per channel between the synthesised fill of each fill
// layer (inside `inset` pixels of its rectangle, where masks and neighbours do not
// reach) and the document's composite there.
void expect_fills_match_composite(const char* file, int inset, double tolerance, int expected_layers) {
  SCOPED_TRACE(file);
  std::string path = testing_support::corpus_path(file);
  auto doc = psd::Document::open_file(path);
  auto merged = doc->merged();
  ASSERT_TRUE(merged);
  int n = Pixels::channel_count(merged->kind);
  ASSERT_GE(n, 3);
  auto scanned = psd_blocks::scan(testing_support::read_file(path));
  int compared = 0;
  for (const auto& l : scanned.layers) {
    int left = l.left, top = l.top, w = l.right - l.left, h = l.bottom - l.top;
    if (w <= 0 || h <= 0) left = 0, top = 0, w = scanned.width, h = scanned.height;
    auto fill = synthesize_fill(l.blocks, left, top, w, h, scanned.width, scanned.height);
    if (!fill) continue;
    const auto* grad = psd_blocks::find_block(l.blocks, "GdFl");
    if (grad && std::string(grad->begin(), grad->end()).find("ClNs") != std::string::npos) continue;  // noise
    double diff = 0;
    int count = 0;
    for (int y = std::max(top + inset, 0); y < std::min(top + h - inset, doc->height()); ++y)
      for (int x = std::max(left + inset, 0); x < std::min(left + w - inset, doc->width()); ++x) {
        const uint8_t* a = px(*fill, x - left, y - top);
        const uint8_t* b = &merged->data[(size_t(y) * doc->width() + x) * n];
        for (int c = 0; c < 3; ++c) diff += std::abs(int(a[c]) - int(b[c]));
        count += 3;
      }
    ASSERT_GT(count, 0) << l.name;
    EXPECT_LT(diff / count, tolerance) << l.name;
    ++compared;
  }
  EXPECT_EQ(compared, expected_layers);
}

}  // namespace

TEST(PsdFill, CorpusFillsMatchTheirComposites) {
  // Fifteen gradient tiles (five types at three angles, reversed, scaled) in artboards.
  // The fills come within a few levels; a mirrored angle misses by 15 to 100.
  expect_fills_match_composite("gradient-styles.psd", 3, 12.0, 15);
  expect_fills_match_composite("layers/solid-color-fill.psd", 0, 1.0, 1);
}

TEST(PsdFill, CorpusFillLayersSynthesise) {
  const char* files[] = {"gradient-fill.psd", "gradient-fill.psb", "gradient-sizes.psd", "fill_adjustments.psd",
                         "layers/gradient-fill.psd", "layers/pattern-fill.psd", "layers/shape-layer.psd",
                         "vector-mask2.psd", "adjustment-fillers.psd", "effects/shape-fx.psd",
                         "descriptors/stroke-color-descriptors-hsb-with-rgb-mode.psd",
                         "descriptors/stroke-color-descriptors-lab.psd", "descriptors/stroke-color-descriptors-gray.psd"};
  int fills = 0, solids = 0, gradients = 0;
  for (const char* f : files) {
    SCOPED_TRACE(f);
    auto scanned = psd_blocks::scan(testing_support::read_file(testing_support::corpus_path(f)));
    for (const auto& l : scanned.layers) {
      int w = l.right - l.left, h = l.bottom - l.top;
      if (w <= 0 || h <= 0) w = scanned.width, h = scanned.height;
      std::optional<Pixels> p;
      EXPECT_NO_THROW(p = synthesize_fill(l.blocks, l.left, l.top, w, h, scanned.width, scanned.height)) << l.name;
      if (p) {
        ASSERT_EQ(p->data.size(), size_t(w) * h * 4) << l.name;
        ++fills;
        bool uniform = true;
        for (size_t i = 4; i < p->data.size() && uniform; i += 4)
          uniform = std::equal(p->data.begin() + i, p->data.begin() + i + 4, p->data.begin());
        // A solid colour covers the layer in one colour; a gradient over a layer of
        // some size changes across it.
        bool solid = false, gradient = false;
        for (const auto& [key, b] : l.blocks) solid |= key == "SoCo", gradient |= key == "GdFl";
        if (solid) {
          EXPECT_TRUE(uniform) << l.name;
          ++solids;
        } else if (gradient && w * h >= 64) {
          EXPECT_FALSE(uniform) << l.name;
          ++gradients;
        }
      }
    }
  }
  EXPECT_GT(fills, 15);
  std::printf("[ fills    ] %d fills, %d solid colours, %d gradients checked\n", fills, solids, gradients);
  EXPECT_GT(solids, 0);
  EXPECT_GT(gradients, 0);
}

namespace {

// A noise gradient fill from left to right: seed, roughness (0..4096), per-channel
// ranges in percent, random transparency.
Blocks noise_block(double seed, double roughness, std::vector<double> lo, std::vector<double> hi,
                   bool transparency = false) {
  Bytes b;
  b.u32(16).header("null", 3);
  b.id("Type").raw("enum").id("GrdT").id("Lnr ");
  b.id("Angl").raw("UntF").raw("#Ang").f64(0);
  b.id("Grad").raw("Objc").header("Grdn", 7);
  b.id("GrdF").raw("enum").id("GrdF").id("ClNs");
  b.id("ShTr").raw("bool").u8(transparency);
  b.id("ClrS").raw("enum").id("ClrS").id("RGBC");
  b.id("RndS").raw("long").u32(uint32_t(seed));
  b.id("Smth").raw("long").u32(uint32_t(roughness));
  for (const auto* range : {&lo, &hi}) {
    b.id(range == &lo ? "Mnm " : "Mxm ").raw("VlLs").u32(uint32_t(range->size()));
    for (double v : *range) b.raw("doub").f64(v);
  }
  return {{"GdFl", b.b}};
}

}  // namespace

// Noise gradients follow their settings: the same seed gives the same noise, another
// seed other noise; colours vary along the gradient within each channel's range; a
// rough gradient changes more often than a smooth one; transparency is random only
// when asked for.
TEST(PsdFill, NoiseGradientsFollowTheirSettings) {
  auto fill = [](const Blocks& b) {
    auto p = synthesize_fill(b, 0, 0, 200, 1, 200, 1);
    if (!p) throw std::runtime_error("no fill");
    return *p;
  };
  const Pixels a = fill(noise_block(7, 4096, {0, 0, 0, 0}, {100, 100, 100, 100}));
  EXPECT_EQ(a.data, fill(noise_block(7, 4096, {0, 0, 0, 0}, {100, 100, 100, 100})).data);
  EXPECT_NE(a.data, fill(noise_block(8, 4096, {0, 0, 0, 0}, {100, 100, 100, 100})).data);
  // Red held to 0 %, green to 40..60 %.
  const Pixels limited = fill(noise_block(7, 4096, {0, 40, 0, 0}, {0, 60, 100, 100}));
  int blue_min = 255, blue_max = 0;
  for (int x = 0; x < 200; ++x) {
    EXPECT_EQ(px(limited, x, 0)[0], 0);
    EXPECT_GE(px(limited, x, 0)[1], 101);
    EXPECT_LE(px(limited, x, 0)[1], 154);
    EXPECT_EQ(px(limited, x, 0)[3], 255);
    blue_min = std::min<int>(blue_min, px(limited, x, 0)[2]);
    blue_max = std::max<int>(blue_max, px(limited, x, 0)[2]);
  }
  EXPECT_GT(blue_max - blue_min, 100);  // noise, not a flat colour
  // Direction changes of the blue channel: the rough gradient has more.
  auto turns = [](const Pixels& p) {
    int n = 0;
    for (int x = 2; x < 200; ++x) {
      const int d1 = px(p, x - 1, 0)[2] - px(p, x - 2, 0)[2], d2 = px(p, x, 0)[2] - px(p, x - 1, 0)[2];
      n += (d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0);
    }
    return n;
  };
  EXPECT_GT(turns(a), turns(fill(noise_block(7, 0, {0, 0, 0, 0}, {100, 100, 100, 100}))));
  const Pixels clear = fill(noise_block(7, 2048, {0, 0, 0, 0}, {100, 100, 100, 100}, true));
  int alpha_min = 255;
  for (int x = 0; x < 200; ++x) alpha_min = std::min<int>(alpha_min, px(clear, x, 0)[3]);
  EXPECT_LT(alpha_min, 200);
}

namespace {

// One pattern of a 'Patt' block: w x h RGB, each channel raw (compression 0) or RLE
// (1), named by `id`.
std::vector<uint8_t> pattern_record(const std::string& id, int w, int h, const std::vector<uint8_t>& rgb,
                                    int compression) {
  Bytes list;  // the virtual memory array list
  list.u32(0).u32(0).u32(uint32_t(h)).u32(uint32_t(w)).u32(3);
  for (int c = 0; c < 5; ++c) {  // three colour channels, then user and sheet masks
    if (c >= 3) {
      list.u32(0);
      continue;
    }
    Bytes data;
    for (int y = 0; y < h; ++y) {
      if (compression == 0)
        for (int x = 0; x < w; ++x) data.u8(rgb[(size_t(y) * w + x) * 3 + c]);
    }
    if (compression == 1) {
      // PackBits, one literal run per row, after the rows' byte counts.
      for (int y = 0; y < h; ++y) data.u8(0).u8(uint8_t(w + 1));
      for (int y = 0; y < h; ++y) {
        data.u8(uint8_t(w - 1));
        for (int x = 0; x < w; ++x) data.u8(rgb[(size_t(y) * w + x) * 3 + c]);
      }
    }
    list.u32(1).u32(uint32_t(23 + data.b.size())).u32(8);
    list.u32(0).u32(0).u32(uint32_t(h)).u32(uint32_t(w));
    list.u8(0).u8(8).u8(uint8_t(compression));
    list.b.insert(list.b.end(), data.b.begin(), data.b.end());
  }
  Bytes p;
  p.u32(1).u32(3).u8(0).u8(uint8_t(h)).u8(0).u8(uint8_t(w));
  p.unicode(u"Test", true);
  p.u8(uint8_t(id.size())).raw(id);
  p.u32(3).u32(uint32_t(list.b.size()));
  p.b.insert(p.b.end(), list.b.begin(), list.b.end());
  Bytes record;
  record.u32(uint32_t(p.b.size()));
  record.b.insert(record.b.end(), p.b.begin(), p.b.end());
  while (record.b.size() % 4) record.u8(0);
  return record.b;
}

}  // namespace

// Patterns read from a 'Patt' block, raw and RLE, then tiled by a pattern fill from
// the layer's corner; damaged blocks fail with a description, keeping the patterns
// read before.
TEST(PsdPatterns, ReadAndTiled) {
  const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180};
  std::vector<uint8_t> block = pattern_record("raw-id", 3, 2, rgb, 0);
  const std::vector<uint8_t> rle = pattern_record("rle-id", 3, 2, rgb, 1);
  block.insert(block.end(), rle.begin(), rle.end());
  psd::detail::PatternSet set;
  psd::detail::read_patterns(block.data(), block.size(), 8, set);
  ASSERT_EQ(set.patterns.size(), 2u);
  for (const auto& p : set.patterns) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.name, "Test");
    ASSERT_EQ(p.tile.width, 3);
    ASSERT_EQ(p.tile.height, 2);
    EXPECT_EQ(std::vector<uint8_t>(p.tile.data.begin(), p.tile.data.begin() + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
    EXPECT_EQ(std::vector<uint8_t>(p.tile.data.end() - 4, p.tile.data.end()), (std::vector<uint8_t>{160, 170, 180, 255}));
  }
  // A fill of 5 x 3 at (7, 4): tiles from the layer's corner, moved by the phase.
  Bytes ptfl;
  ptfl.u32(16).header("null", 2);
  ptfl.id("Ptrn").raw("Objc").header("Ptrn", 1).id("Idnt").raw("TEXT").unicode(u"rle-id");
  ptfl.id("phase").raw("Objc").header("Pnt ", 2).id("Hrzn").raw("doub").f64(1).id("Vrtc").raw("doub").f64(0);
  auto fill = synthesize_fill({{"PtFl", ptfl.b}}, 7, 4, 5, 3, 20, 20, &set);
  ASSERT_TRUE(fill);
  EXPECT_EQ(px(*fill, 1, 0)[0], 10);  // the tile's first pixel, one to the right
  EXPECT_EQ(px(*fill, 4, 0)[0], 10);  // and again three further
  EXPECT_EQ(px(*fill, 1, 1)[0], 100);
  EXPECT_EQ(px(*fill, 1, 2)[0], 10);
  EXPECT_EQ(px(*fill, 0, 0)[0], 70);  // the tile's last column, wrapped round

  // Cut short, or declaring more than there is: an error naming the pattern; the
  // first pattern stays.
  for (size_t cut : {size_t{9}, size_t{40}, rle.size() - 5}) {
    std::vector<uint8_t> damaged = pattern_record("raw-id", 3, 2, rgb, 0);
    damaged.insert(damaged.end(), rle.begin(), rle.end() - static_cast<long>(cut));
    psd::detail::PatternSet partial;
    try {
      psd::detail::read_patterns(damaged.data(), damaged.size(), 8, partial);
      ADD_FAILURE() << "no error for a cut of " << cut;
    } catch (const psd::Error& e) {
      EXPECT_NE(std::string(e.what()).find("pattern 1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(partial.patterns.size(), 1u);
  }
}

// The corpus's pattern fill layer: its patterns come from the document and, tiled,
// give the pixels Photoshop stored for the layer.
TEST(PsdPatterns, CorpusPatternFillMatchesItsPixels) {
  const auto scanned = psd_blocks::scan(testing_support::read_file(testing_support::corpus_path("layers/pattern-fill.psd")));
  const auto* patt = psd_blocks::find_block(scanned.global_blocks, "Patt");
  ASSERT_TRUE(patt);
  psd::detail::PatternSet set;
  psd::detail::read_patterns(patt->data(), patt->size(), 8, set);
  ASSERT_EQ(set.patterns.size(), 1u);
  EXPECT_EQ(set.patterns[0].tile.width, 128);
  auto doc = psd::Document::open_file(testing_support::corpus_path("layers/pattern-fill.psd"));
  const psd::Layer* layer = doc->walk().back();
  auto stored = layer->render(false);
  ASSERT_TRUE(stored);
  auto fill = synthesize_fill(layer->tagged_blocks(), layer->left(), layer->top(), layer->width(), layer->height(),
                              doc->width(), doc->height(), &set);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->data, stored->data);
}
