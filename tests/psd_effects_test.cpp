// Layer effects from hand-built effect descriptors: overlays and how fill opacity and
// "blend interior effects as group" weigh them, strokes on either side of the edge,
// shadows, glows, bevels and satin, gradient and pattern fills, the growth of the
// rendering and its limit; and real documents' effects against their composites.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "psd/blend.h"
#include "psd/blur.h"
#include "psd/effects.h"
#include "psd/pattern.h"
#include "psd/psd.h"
#include "psd_blocks.h"
#include "psd_fixture.h"
#include "test_support.h"

using psd::Pixels;
using psd_blocks::Bytes;

namespace {

// Draws the effects of an 'lfx2' block over px placed at (left, top) on a canvas of
// canvas_w x canvas_h; left and top follow the rendering when it grows.
bool draw_at(const std::vector<uint8_t>& block, Pixels& px, int& left, int& top, int canvas_w, int canvas_h,
             uint8_t fill = 255, bool group = false) {
  psd::detail::EffectsContext ctx;
  ctx.canvas_w = canvas_w;
  ctx.canvas_h = canvas_h;
  ctx.fill = fill;
  ctx.interior_group = group;
  return psd::detail::draw_effects(psd::detail::parse_effects(block), px, left, top, ctx);
}
bool draw(const std::vector<uint8_t>& block, Pixels& px, int left, int top, int canvas_w, int canvas_h,
          uint8_t fill = 255, bool group = false) {
  return draw_at(block, px, left, top, canvas_w, canvas_h, fill, group);
}

struct Rgb {
  uint8_t r, g, b;
};

// One effect object: class id, switched on or off, blend mode, colour, opacity
// in %, and for strokes their style ("InsF", "CtrF", "OutF") and size.
struct Fx {
  std::string cls = "SoFi";
  bool on = true;
  std::string mode = "Nrml";
  Rgb color{0, 0, 255};
  double opacity = 100;
  std::string style;
  double size = 0;
};

void effect_object(Bytes& b, const Fx& fx) {
  const bool stroke = !fx.style.empty();
  b.raw("Objc").header(fx.cls, stroke ? 7 : 4);
  b.id("enab").raw("bool").u8(fx.on);
  b.id("Md  ").raw("enum").id("BlnM").id(fx.mode);
  b.id("Clr ").raw("Objc").header("RGBC", 3);
  b.id("Rd  ").raw("doub").f64(fx.color.r);
  b.id("Grn ").raw("doub").f64(fx.color.g);
  b.id("Bl  ").raw("doub").f64(fx.color.b);
  b.id("Opct").raw("UntF").raw("#Prc").f64(fx.opacity);
  if (stroke) {
    b.id("Styl").raw("enum").id("FStl").id(fx.style);
    b.id("PntT").raw("enum").id("FrFl").id("SClr");
    b.id("Sz  ").raw("UntF").raw("#Pxl").f64(fx.size);
  }
}

// An 'lfx2' block: the master switch, then each effect under its own key
// ("SoFi", "FrFX"), or all of them in a multi-effect list when `multi` names
// one.
std::vector<uint8_t> lfx2(const std::vector<Fx>& effects, bool master = true, const std::string& multi = "") {
  Bytes b;
  b.u32(0).u32(16).header("null", uint32_t(1 + (multi.empty() ? effects.size() : 1)));
  b.id("masterFXSwitch").raw("bool").u8(master);
  if (!multi.empty()) {
    b.id(multi).raw("VlLs").u32(uint32_t(effects.size()));
    for (const Fx& fx : effects) effect_object(b, fx);
  } else {
    for (const Fx& fx : effects) {
      b.id(fx.cls);
      effect_object(b, fx);
    }
  }
  return b.b;
}

// An 'lfx2' block holding one gradient overlay: black at the left to white at the
// right (angle 0, aligned with the layer), at `opacity` %.
std::vector<uint8_t> gradient_overlay(double opacity) {
  Bytes b;
  b.u32(0).u32(16).header("null", 1);
  b.id("GrFl").raw("Objc").header("GrFl", 5);
  b.id("enab").raw("bool").u8(1);
  b.id("Md  ").raw("enum").id("BlnM").id("Nrml");
  b.id("Opct").raw("UntF").raw("#Prc").f64(opacity);
  b.id("Angl").raw("UntF").raw("#Ang").f64(0);
  b.id("Grad").raw("Objc").header("Grdn", 4);
  b.id("GrdF").raw("enum").id("GrdF").id("CstS");
  b.id("Intr").raw("doub").f64(0);
  b.id("Clrs").raw("VlLs").u32(2);
  for (int v : {0, 255}) {
    b.raw("Objc").header("Clrt", 3);
    b.id("Clr ").raw("Objc").header("RGBC", 3);
    b.id("Rd  ").raw("doub").f64(v).id("Grn ").raw("doub").f64(v).id("Bl  ").raw("doub").f64(v);
    b.id("Lctn").raw("long").u32(v == 0 ? 0 : 4096);
    b.id("Mdpn").raw("long").u32(50);
  }
  b.id("Trns").raw("VlLs").u32(2);
  for (int location : {0, 4096}) {
    b.raw("Objc").header("TrnS", 3);
    b.id("Opct").raw("UntF").raw("#Prc").f64(100);
    b.id("Lctn").raw("long").u32(uint32_t(location));
    b.id("Mdpn").raw("long").u32(50);
  }
  return b.b;
}

Pixels square(int side, Rgb c, uint8_t alpha) {
  Pixels px;
  px.width = px.height = side;
  for (int i = 0; i < side * side; ++i) px.data.insert(px.data.end(), {c.r, c.g, c.b, alpha});
  return px;
}

// A green stroke inside the layer's edge, `size` pixels wide.
Fx inside_stroke(int size) {
  Fx stroke;
  stroke.cls = "FrFX";
  stroke.color = {0, 255, 0};
  stroke.style = "InsF";
  stroke.size = size;
  return stroke;
}

std::vector<int> pixel(const Pixels& px, int x, int y) {
  const uint8_t* p = &px.data[(size_t(y) * px.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

// A red layer under one effect description, with a fill opacity and the "blend
// interior effects as group" flag: whether anything is drawn, and the result.
TEST(InteriorEffects, OverlaysFillOpacityAndSwitches) {
  const Fx blue;
  Fx half = blue;
  half.opacity = 50;
  Fx off = blue;
  off.on = false;
  Fx multiply = blue;
  multiply.mode = "Mltp";
  Fx green = blue;
  green.color = {0, 255, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    uint8_t alpha;  // of the layer's pixels
    uint8_t fill;
    bool group;
    bool drawn;
    std::vector<int> expected;
  } cases[] = {
      {"colour overlay", lfx2({blue}), 255, 255, false, true, {0, 0, 255, 255}},
      {"overlay at half opacity", lfx2({half}), 255, 255, false, true, {128, 0, 128, 255}},
      {"a soft edge keeps its alpha", lfx2({blue}), 128, 255, false, true, {0, 0, 255, 128}},
      {"no fill: the overlay alone shows", lfx2({blue}), 255, 0, false, true, {0, 0, 255, 255}},
      {"no fill, half overlay", lfx2({half}), 255, 0, false, true, {0, 0, 255, 128}},
      {"no fill, blended as a group", lfx2({blue}), 255, 0, true, true, {0, 0, 255, 0}},
      {"half fill, blended as a group", lfx2({blue}), 255, 128, true, true, {0, 0, 255, 128}},
      {"switched off", lfx2({off}), 255, 255, false, false, {255, 0, 0, 255}},
      {"master switch off", lfx2({blue}, false), 255, 255, false, false, {255, 0, 0, 255}},
      {"multiply: blue over red is black", lfx2({multiply}), 255, 255, false, true, {0, 0, 0, 255}},
      {"multi list: first entry on top",
       lfx2({green, blue}, true, "solidFillMulti"),
       255,
       255,
       false,
       true,
       {0, 255, 0, 255}},
      {"multi list: switched-off entry", lfx2({off}, true, "solidFillMulti"), 255, 255, false, false, {255, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels px = square(4, {255, 0, 0}, c.alpha);
    EXPECT_EQ(draw(c.block, px, 0, 0, 4, 4, c.fill, c.group), c.drawn);
    std::vector<int> got = pixel(px, 1, 2);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1) << "channel " << k;
  }
  // Linear dodge and burn add the colour scaled by the effect's opacity, then clip
  // (layer_comps.psd's bevel): grey 200 dodged by grey 200 at half opacity is white,
  // not the 228 halfway to the clipped sum; grey 100 burnt by grey 100 at half is 22.
  struct Additive {
    const char* mode;
    uint8_t grey;
    int expected;
  } additive[] = {{"linearDodge", 200, 255}, {"linearBurn", 100, 22}};
  for (const auto& c : additive) {
    SCOPED_TRACE(c.mode);
    Fx fx = half;
    fx.mode = c.mode;
    fx.color = {c.grey, c.grey, c.grey};
    Pixels px = square(4, {c.grey, c.grey, c.grey}, 255);
    ASSERT_TRUE(draw(lfx2({fx}), px, 0, 0, 4, 4));
    EXPECT_NEAR(pixel(px, 1, 2)[0], c.expected, 1);
  }
}

// A gradient overlay spans the layer: dark at its left edge, light at its right, and at
// half opacity halfway between the gradient and the layer's red.
TEST(InteriorEffects, GradientOverlaySpansTheLayer) {
  Pixels full = square(8, {255, 0, 0}, 255);
  ASSERT_TRUE(draw(gradient_overlay(100), full, 40, 10, 100, 100));
  EXPECT_LT(pixel(full, 0, 3)[0], 40);
  EXPECT_GT(pixel(full, 7, 3)[0], 215);
  for (int x = 1; x < 8; ++x) EXPECT_GT(pixel(full, x, 3)[1], pixel(full, x - 1, 3)[1]) << "x " << x;
  EXPECT_EQ(pixel(full, 0, 3), pixel(full, 0, 6));  // a horizontal gradient: columns alike

  Pixels half = square(8, {255, 0, 0}, 255);
  ASSERT_TRUE(draw(gradient_overlay(50), half, 40, 10, 100, 100));
  for (int x : {0, 7}) {
    EXPECT_NEAR(pixel(half, x, 3)[0], (pixel(full, x, 3)[0] + 255) / 2, 1);
    EXPECT_NEAR(pixel(half, x, 3)[1], pixel(full, x, 3)[1] / 2, 1);
  }
}

// Strokes inside the edge cover a band of their size; a centred stroke half of it
// inside, its outer half beyond a layer that fills the canvas, where it is cut off.
TEST(InteriorEffects, StrokesCoverABandInsideTheEdge) {
  struct Case {
    const char* style;
    double size;
    int band;  // -1: not drawn
  } cases[] = {{"InsF", 2, 2}, {"InsF", 3, 3}, {"CtrF", 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " " + std::to_string(c.size));
    Fx stroke;
    stroke.cls = "FrFX";
    stroke.color = {0, 255, 0};
    stroke.style = c.style;
    stroke.size = c.size;
    Pixels px = square(12, {255, 0, 0}, 255);
    ASSERT_EQ(draw(lfx2({stroke}), px, 0, 0, 12, 12), c.band >= 0);
    const int band = std::max(c.band, 0);
    for (int x = 0; x < 12; ++x) {
      const bool in_band = std::min(x, 11 - x) < band;  // the middle row: the nearest side is left or right
      EXPECT_EQ(pixel(px, x, 5), (in_band ? std::vector<int>{0, 255, 0, 255} : std::vector<int>{255, 0, 0, 255}))
          << "x " << x;
    }
  }
}

// Inside the edge a stroke takes the place of the layer's pixels: at half opacity the
// band is half-transparent stroke colour, with none of the layer's red under it; in
// another blend mode it is laid down as it is (there is no backdrop to blend with).
TEST(InteriorEffects, TranslucentStrokeReplacesThePixelsUnderIt) {
  for (const char* mode : {"Nrml", "Mltp"}) {
    SCOPED_TRACE(mode);
    Fx stroke = inside_stroke(2);
    stroke.mode = mode;
    stroke.opacity = 50;
    Pixels px = square(12, {255, 0, 0}, 255);
    ASSERT_TRUE(draw(lfx2({stroke}), px, 0, 0, 12, 12));
    for (int x : {0, 1, 10, 11}) EXPECT_EQ(pixel(px, x, 5), (std::vector<int>{0, 255, 0, 128})) << "x " << x;
    EXPECT_EQ(pixel(px, 2, 5), (std::vector<int>{255, 0, 0, 255}));
  }
}

// The edge beside a wholly covered pixel lies where the open neighbour whose alpha
// puts it closest says, whichever of the neighbours at the same distance is found
// first: under a faint top row, the pixel below it is mostly in a 1-pixel stroke's
// band, though its left neighbour is nearly covered.
TEST(InteriorEffects, StrokeBandFollowsTheNearestEdgeBesideAPixel) {
  Fx stroke = inside_stroke(1);
  Pixels px = square(12, {255, 0, 0}, 255);
  for (int x = 0; x < 12; ++x) px.data[x * 4 + 3] = 26;                  // top row: a tenth covered
  for (int y = 1; y < 12; ++y) px.data[(y * 12) * 4 + 3] = 230;          // left column: nine tenths
  ASSERT_TRUE(draw(lfx2({stroke}), px, 0, 0, 12, 12));
  // The edge lies 0.6 pixel above (1, 1)'s centre: 90 % of it is in the band.
  const std::vector<int> p = pixel(px, 1, 1);
  EXPECT_EQ(p[3], 255);
  EXPECT_NEAR(p[1], 230, 3);
  EXPECT_NEAR(p[0], 26, 3);
}

// A stroke follows the layer's own transparency, not only its rectangle: a hole
// in the middle of the layer gets a ring of stroke around it.
TEST(InteriorEffects, StrokeFollowsTransparentHoles) {
  Fx stroke = inside_stroke(1);
  Pixels px = square(9, {255, 0, 0}, 255);
  px.data[(4 * 9 + 4) * 4 + 3] = 0;  // the centre pixel is transparent
  ASSERT_TRUE(draw(lfx2({stroke}), px, 0, 0, 9, 9));
  EXPECT_EQ(pixel(px, 3, 4), (std::vector<int>{0, 255, 0, 255}));  // beside the hole
  EXPECT_EQ(pixel(px, 2, 4), (std::vector<int>{255, 0, 0, 255}));  // further in
  EXPECT_EQ(pixel(px, 4, 4)[3], 0);                                // the hole stays transparent
}

TEST(InteriorEffects, DamagedDescriptorThrowsBeforeTouchingThePixels) {
  std::vector<uint8_t> block = lfx2({Fx{}});
  block.resize(block.size() - 9);
  Pixels px = square(3, {255, 0, 0}, 255);
  const std::vector<uint8_t> before = px.data;
  EXPECT_THROW(draw(block, px, 0, 0, 3, 3), psd::Error);
  EXPECT_EQ(px.data, before);
}

// Through the reader: a layer at fill opacity 0 under a colour overlay renders
// in the overlay's colour; damaged effects leave the layer as stored, fill
// opacity applied.
TEST(InteriorEffects, RenderDrawsTheLayersEffects) {
  struct Case {
    const char* what;
    std::vector<uint8_t> fx;
    std::vector<int> expected;
  } cases[] = {
      {"overlay", lfx2({Fx{}}), {0, 0, 255, 255}},
      {"damaged effects", std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 16, 0}, {90, 90, 90, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    psd_fixture::DocSpec d;
    d.width = 3, d.height = 2;
    psd_fixture::LayerSpec l = psd_fixture::flat_layer(3, 2, 90, 255);
    l.blocks.push_back({"iOpa", {0, 0, 0, 0}});
    l.blocks.push_back({"lfx2", c.fx});
    d.layers.push_back(l);
    auto px = psd::Document::open_memory(psd_fixture::write(d))->walk()[0]->render();
    ASSERT_TRUE(px);
    EXPECT_EQ(pixel(*px, 2, 1), c.expected);
  }
}

// A clipping base's interior effects, and the inside part of its strokes, split off
// its rendering: the rendering without them, and them alone, which laid over it in the
// normal mode give the whole rendering. Effects in another mode, or none inside the
// shape, do not split.
TEST(InteriorEffects, SplitOffTheRendering) {
  Fx half;
  half.opacity = 50;
  Fx multiply;
  multiply.mode = "Mltp";
  Fx stroke;
  stroke.cls = "FrFX", stroke.style = "InsF", stroke.size = 1, stroke.color = {255, 0, 0};
  Fx outside = stroke;
  outside.style = "OutF";
  Fx multiply_stroke = stroke;
  multiply_stroke.mode = "Mltp";
  struct Case {
    const char* what;
    std::vector<uint8_t> fx;
    bool split;
    std::vector<int> over;  // what lies over the clipped layers, at a pixel of the edge
  } cases[] = {
      {"half colour overlay", lfx2({half}), true, {0, 0, 255, 128}},
      {"an inside stroke", lfx2({stroke}), true, {255, 0, 0, 255}},
      {"half colour overlay under an inside stroke", lfx2({half, stroke}), true, {255, 0, 0, 255}},
      {"multiply overlay", lfx2({multiply}), false, {}},
      {"an outside stroke alone", lfx2({outside}), false, {}},
      {"an inside stroke in another mode", lfx2({multiply_stroke}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    psd_fixture::DocSpec d;
    d.width = 3, d.height = 2;
    psd_fixture::LayerSpec l = psd_fixture::flat_layer(3, 2, 90, 255);
    l.blocks.push_back({"lfx2", c.fx});
    d.layers.push_back(l);
    auto doc = psd::Document::open_memory(psd_fixture::write(d));
    const psd::Layer& layer = *doc->walk()[0];
    EXPECT_EQ(layer.interior_effects_split(), c.split);
    if (!c.split) {
      EXPECT_FALSE(layer.render_split());
      continue;
    }
    auto whole = layer.render(), under = layer.render(false, psd::InteriorEffects::Left),
         over = layer.render(false, psd::InteriorEffects::Alone);
    ASSERT_TRUE(whole && under && over);
    EXPECT_EQ(pixel(*under, 1, 1), (std::vector<int>{90, 90, 90, 255}));
    EXPECT_EQ(pixel(*over, 1, 1), c.over);
    const std::vector<int> w = pixel(*whole, 1, 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], 90 + (c.over[k] - 90) * c.over[3] / 255.0, 1) << "channel " << k;
  }
  // Without interior effects or inside strokes nothing is rendered alone.
  psd_fixture::DocSpec d;
  psd_fixture::LayerSpec l = psd_fixture::flat_layer(4, 3, 90, 255);
  l.blocks.push_back({"lfx2", lfx2({outside})});
  d.layers.push_back(l);
  EXPECT_FALSE(psd::Document::open_memory(psd_fixture::write(d))->walk()[0]->render(false, psd::InteriorEffects::Alone));
}

namespace {

// A document of one 6 x 5 grey layer at (7, 5) on a 20 x 16 canvas, with effects fx:
// room around it for effects outside.
std::unique_ptr<psd::Document> grey_layer_with(const std::vector<uint8_t>& fx) {
  psd_fixture::DocSpec d;
  d.width = 20, d.height = 16;
  psd_fixture::LayerSpec l = psd_fixture::flat_layer(6, 5, 90, 255);
  l.left = 7, l.top = 5, l.right = 13, l.bottom = 10;
  l.blocks.push_back({"lfx2", fx});
  d.layers.push_back(l);
  return psd::Document::open_memory(psd_fixture::write(d));
}

}  // namespace

// The three renderings made at once are those render() makes one by one, where the
// effects outside the layer grow the rectangle and strokes need the shape's depth.
TEST(InteriorEffects, SplitRenderingIsTheThreeRenderings) {
  Fx half;
  half.opacity = 50;
  Fx stroke;
  stroke.cls = "FrFX", stroke.style = "OutF", stroke.size = 2, stroke.color = {255, 0, 0};
  Fx inner_stroke = stroke;
  inner_stroke.style = "InsF";
  Fx centre_stroke = stroke;
  centre_stroke.style = "CtrF", centre_stroke.size = 3;
  Fx shadow;
  shadow.cls = "DrSh", shadow.mode = "Mltp", shadow.color = {0, 0, 0};
  Fx multiply;
  multiply.mode = "Mltp";
  struct Case {
    const char* what;
    std::vector<uint8_t> fx;
  } cases[] = {
      {"overlay, outside stroke and shadow", lfx2({half, stroke, shadow})},
      {"overlay and inside stroke", lfx2({half, inner_stroke})},
      {"overlay alone", lfx2({half})},
      {"centred stroke and shadow", lfx2({centre_stroke, shadow})},
      {"inside stroke alone", lfx2({inner_stroke})},
      {"multiply overlay (no split)", lfx2({multiply, stroke})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = grey_layer_with(c.fx);
    const psd::Layer& layer = *doc->walk()[0];
    const std::optional<psd::SplitRendering> split = layer.render_split();
    ASSERT_EQ(split.has_value(), layer.interior_effects_split());
    if (!split) continue;
    const std::pair<const psd::Pixels*, psd::InteriorEffects> ways[] = {{&split->whole, psd::InteriorEffects::Drawn},
                                                                         {&split->without, psd::InteriorEffects::Left},
                                                                         {&split->alone, psd::InteriorEffects::Alone}};
    for (const auto& [got, which] : ways) {
      SCOPED_TRACE(static_cast<int>(which));
      const std::optional<psd::Pixels> want = layer.render(false, which);
      ASSERT_TRUE(want);
      EXPECT_EQ(std::tie(got->left, got->top, got->width, got->height),
                std::tie(want->left, want->top, want->width, want->height));
      EXPECT_EQ(got->data, want->data);
    }
  }
}

// Shadows and glows in other modes than normal split off the rendering, each alone
// with its mode's key, bottom first; the layer laid over them in the normal mode gives
// the whole rendering. Only normal ones, or one in linear dodge, do not split.
TEST(BelowEffects, SplitOffInTheirOwnModes) {
  Fx glow;
  glow.cls = "OrGl", glow.mode = "Scrn", glow.color = {255, 200, 0};
  Fx shadow;
  shadow.cls = "DrSh", shadow.color = {0, 0, 0};  // normal
  Fx dodge = glow;
  dodge.mode = "linearDodge";
  struct Case {
    const char* what;
    std::vector<uint8_t> fx;
    std::vector<std::string> keys;  // empty: no split
  } cases[] = {
      {"a glow in screen", lfx2({glow}), {"scrn"}},
      {"a normal shadow under a screen glow", lfx2({shadow, glow}), {"norm", "scrn"}},
      {"a normal shadow alone", lfx2({shadow}), {}},
      {"a glow in linear dodge", lfx2({dodge}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = grey_layer_with(c.fx);
    const psd::Layer& layer = *doc->walk()[0];
    const std::optional<psd::BelowEffectsRendering> split = layer.render_below_split();
    ASSERT_EQ(split.has_value(), !c.keys.empty());
    if (!split) continue;
    const std::optional<psd::Pixels> whole = layer.render();
    ASSERT_TRUE(whole);
    ASSERT_EQ(split->effects.size(), c.keys.size());
    for (size_t k = 0; k < c.keys.size(); ++k) {
      EXPECT_EQ(split->effects[k].blend_key, c.keys[k]);
      EXPECT_EQ(std::tie(split->effects[k].pixels.left, split->effects[k].pixels.width),
                std::tie(whole->left, whole->width));
    }
    EXPECT_EQ(std::tie(split->layer.left, split->layer.top, split->layer.width, split->layer.height),
              std::tie(whole->left, whole->top, whole->width, whole->height));
    // Beside the layer the effects alone show; inside it the layer alone.
    EXPECT_EQ(pixel(split->layer, 1, 8)[3], 0);
    EXPECT_GT(pixel(split->effects.back().pixels, 1, 8)[3], 0);
    EXPECT_EQ(pixel(split->layer, 10, 7), (std::vector<int>{90, 90, 90, 255}));
    // Laid down in the normal mode, bottom first, the pictures give the whole rendering.
    for (int y = 0; y < whole->height; ++y) {
      for (int x = 0; x < whole->width; ++x) {
        float c3[3] = {0, 0, 0}, cover = 0;
        auto lay = [&](const psd::Pixels& p) {
          const std::vector<int> q = pixel(p, x, y);
          const float s = q[3] / 255.0f, under = cover * (1 - s), total = s + under;
          if (total > 0)
            for (int k = 0; k < 3; ++k) c3[k] = (s * q[k] + under * c3[k]) / total;
          cover = total;
        };
        for (const auto& e : split->effects) lay(e.pixels);
        lay(split->layer);
        const std::vector<int> w = pixel(*whole, x, y);
        ASSERT_NEAR(cover * 255, w[3], 2) << x << "," << y;
        if (w[3] > 8)
          for (int k = 0; k < 3; ++k) ASSERT_NEAR(c3[k], w[k], 3) << x << "," << y << " channel " << k;
      }
    }
  }
}

namespace {

// An effect object written member by member.
using Member = std::function<void(Bytes&)>;
Member flag_member(const std::string& key, bool v) {
  return [=](Bytes& b) { b.id(key).raw("bool").u8(v); };
}
Member enum_member(const std::string& key, const std::string& type, const std::string& v) {
  return [=](Bytes& b) { b.id(key).raw("enum").id(type).id(v); };
}
Member unit_member(const std::string& key, const std::string& unit, double v) {
  return [=](Bytes& b) { b.id(key).raw("UntF").raw(unit).f64(v); };
}
Member color_member(const std::string& key, Rgb c) {
  return [=](Bytes& b) {
    b.id(key).raw("Objc").header("RGBC", 3);
    b.id("Rd  ").raw("doub").f64(c.r).id("Grn ").raw("doub").f64(c.g).id("Bl  ").raw("doub").f64(c.b);
  };
}

// An 'lfx2' block of effects, each a key ("DrSh") and its members ("enab" comes first).
std::vector<uint8_t> effects_block(const std::vector<std::pair<std::string, std::vector<Member>>>& effects) {
  Bytes b;
  b.u32(0).u32(16).header("null", uint32_t(effects.size()));
  for (const auto& [key, members] : effects) {
    b.id(key).raw("Objc").header(key, uint32_t(members.size() + 1));
    b.id("enab").raw("bool").u8(1);
    for (const Member& m : members) m(b);
  }
  return b.b;
}

// A shadow or glow ("DrSh", "IrSh", "OrGl", "IrGl"): colour, opacity %, light angle
// (local), distance and size in pixels, blend mode, spread %.
std::pair<std::string, std::vector<Member>> shadow(const std::string& key, Rgb color, double opacity, double angle,
                                                   double distance, double size, const std::string& mode = "Nrml",
                                                   std::vector<Member> extra = {}, double spread = 0) {
  std::vector<Member> m = {enum_member("Md  ", "BlnM", mode),      color_member("Clr ", color),
                           unit_member("Opct", "#Prc", opacity),   flag_member("uglg", false),
                           unit_member("lagl", "#Ang", angle),     unit_member("Dstn", "#Pxl", distance),
                           unit_member("Ckmt", "#Pxl", spread),         unit_member("blur", "#Pxl", size)};
  m.insert(m.end(), extra.begin(), extra.end());
  return {key, m};
}

// A pixel of a rendering by canvas position; transparent outside it.
std::vector<int> at(const Pixels& px, int left, int top, int x, int y) {
  if (x < left || y < top || x >= left + px.width || y >= top + px.height) return {0, 0, 0, 0};
  return pixel(px, x - left, y - top);
}

}  // namespace

// Outer and centred strokes reach beyond the layer: the rendering grows to hold them
// and says where it now lies, on its own and through Layer::render.
TEST(OuterEffects, OutsideStrokeGrowsTheRendering) {
  Fx stroke;
  stroke.cls = "FrFX";
  stroke.color = {0, 255, 0};
  stroke.style = "OutF";
  stroke.size = 3;
  Pixels px = square(4, {255, 0, 0}, 255);
  int left = 10, top = 10;
  ASSERT_TRUE(draw_at(lfx2({stroke}), px, left, top, 40, 40));
  EXPECT_LE(left, 7);
  EXPECT_LE(top, 7);
  EXPECT_GE(left + px.width, 17);
  EXPECT_EQ(at(px, left, top, 11, 11), (std::vector<int>{255, 0, 0, 255}));  // the layer
  EXPECT_EQ(at(px, left, top, 9, 11), (std::vector<int>{0, 255, 0, 255}));   // the stroke's three pixels
  EXPECT_EQ(at(px, left, top, 7, 11), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(px, left, top, 6, 11)[3], 0);                                // beyond it
  EXPECT_EQ(at(px, left, top, 11, 16), (std::vector<int>{0, 255, 0, 255}));  // below, as on every side
  EXPECT_EQ(at(px, left, top, 7, 7)[3], 0);  // the corner is rounded: 4.2 pixels from the layer's

  psd_fixture::DocSpec d;
  d.width = 40, d.height = 40;
  psd_fixture::LayerSpec l = psd_fixture::flat_layer(4, 4, 200, 255);
  l.left = 10, l.top = 10, l.right = 14, l.bottom = 14;
  l.blocks.push_back({"lfx2", lfx2({stroke})});
  d.layers.push_back(l);
  auto rendered = psd::Document::open_memory(psd_fixture::write(d))->walk()[0]->render();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(at(*rendered, rendered->left, rendered->top, 7, 11), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(*rendered, rendered->left, rendered->top, 11, 11), (std::vector<int>{200, 200, 200, 255}));
}

// A stroke so thin that its width rounds to nothing (found by the fuzzer through
// effects data): the layer comes back as it was, on every side of the edge.
TEST(OuterEffects, VanishingStrokeLeavesTheLayer) {
  for (const char* style : {"OutF", "CtrF", "InsF"}) {
    Fx stroke;
    stroke.cls = "FrFX";
    stroke.style = style;
    stroke.size = 1e-300;
    Pixels px = square(4, {255, 0, 0}, 255);
    int left = 10, top = 10;
    draw_at(lfx2({stroke}), px, left, top, 40, 40);
    EXPECT_EQ(at(px, left, top, 11, 11), (std::vector<int>{255, 0, 0, 255})) << style;
    EXPECT_EQ(at(px, left, top, 9, 11)[3], 0) << style;
  }
}

// A drop shadow falls away from the light by its distance, at its opacity, under the
// layer; the layer knocks it out where its shape is unless told not to, which shows
// at fill opacity 0.
TEST(OuterEffects, DropShadowOffsetOpacityAndKnockOut) {
  struct Case {
    const char* what;
    double angle, distance;
    uint8_t fill;
    bool conceals;
    int x, y;
    std::vector<int> expected;
  } cases[] = {
      {"below the layer, light from above", 90, 6, 255, true, 11, 17, {0, 0, 0, 128}},
      {"the layer over its shadow", 90, 6, 255, true, 11, 12, {255, 0, 0, 255}},
      {"light from the left: shadow to the right", 180, 6, 255, true, 17, 11, {0, 0, 0, 128}},
      {"nothing above the layer", 90, 6, 255, true, 11, 8, {0, 0, 0, 0}},
      {"knocked out under an unfilled layer", 90, 2, 0, true, 11, 13, {0, 0, 0, 0}},
      {"shown under an unfilled layer", 90, 2, 0, false, 11, 13, {0, 0, 0, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels px = square(4, {255, 0, 0}, 255);
    int left = 10, top = 10;
    auto block = effects_block({shadow("DrSh", {0, 0, 0}, 50, c.angle, c.distance, 0, "Mltp",
                                       {flag_member("layerConceals", c.conceals)})});
    ASSERT_TRUE(draw_at(block, px, left, top, 40, 40, c.fill));
    std::vector<int> got = at(px, left, top, c.x, c.y);
    for (int k = c.expected[3] ? 0 : 3; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1) << "channel " << k;
  }
}

// Blurred shadows and glows fade with the distance from the edge and end within
// their reach; a spread of 100 % makes a hard-edged copy as wide as the size.
TEST(OuterEffects, GlowsAndShadowsFadeWithDistance) {
  for (const char* key : {"DrSh", "OrGl"}) {
    SCOPED_TRACE(key);
    Pixels px = square(10, {0, 0, 0}, 255);
    int left = 30, top = 30;
    ASSERT_TRUE(draw_at(effects_block({shadow(key, {255, 255, 255}, 100, 90, 0, 8)}), px, left, top, 100, 100));
    int previous = 256;
    for (int x = 29; x >= 18; --x) {
      const int a = at(px, left, top, x, 35)[3];
      EXPECT_LE(a, previous) << "x " << x;
      previous = a;
    }
    EXPECT_GT(at(px, left, top, 29, 35)[3], 64);
    EXPECT_EQ(at(px, left, top, 30 - 8 * 1.4 - 2, 35)[3], 0);
  }
  Pixels px = square(10, {0, 0, 0}, 255);
  int left = 30, top = 30;
  ASSERT_TRUE(draw_at(effects_block({shadow("OrGl", {255, 255, 255}, 100, 90, 0, 4, "Nrml", {}, 100)}),
                      px, left, top, 100, 100));
  EXPECT_EQ(at(px, left, top, 27, 35), (std::vector<int>{255, 255, 255, 255}));
}

// A spread widens the matte before the rest of the size blurs it: at 80 % of 10
// pixels, a shadow keeps its full strength 5 pixels beyond the layer (the edge moved
// 8 pixels out, softened over 2) and ends within 11.
TEST(OuterEffects, SpreadWidensTheMatteBeforeTheBlur) {
  Pixels px = square(10, {0, 0, 0}, 255);
  int left = 30, top = 30;
  ASSERT_TRUE(draw_at(effects_block({shadow("DrSh", {0, 0, 0}, 100, 90, 0, 10, "Nrml", {}, 80)}), px, left, top,
                      100, 100));
  EXPECT_EQ(at(px, left, top, 25, 35)[3], 255);
  EXPECT_GT(at(px, left, top, 22, 35)[3], 64);
  EXPECT_EQ(at(px, left, top, 18, 35)[3], 0);
}

// Effects below the layer blend with one another by their own modes: a multiplying
// red glow over a blue drop shadow leaves black where both lie, red where the glow
// lies alone.
TEST(OuterEffects, GlowBlendsWithTheShadowUnderIt) {
  Pixels px = square(10, {128, 128, 128}, 255);
  int left = 30, top = 30;
  auto block = effects_block({shadow("DrSh", {0, 0, 200}, 100, 90, 4, 0, "Nrml"),
                              shadow("OrGl", {255, 0, 0}, 100, 90, 0, 4, "Mltp", {}, 100)});
  ASSERT_TRUE(draw_at(block, px, left, top, 100, 100));
  EXPECT_EQ(at(px, left, top, 35, 42), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(px, left, top, 35, 27), (std::vector<int>{255, 0, 0, 255}));
}

// A glow of a gradient takes its colour by strength: the first stop at the shape,
// the last where the glow fades out (layer_params.psd's outer glow).
TEST(OuterEffects, GradientGlowRunsFromTheShapeOutwards) {
  auto red_to_blue = [](Bytes& b) {
    b.id("Grad").raw("Objc").header("Grdn", 3);
    b.id("GrdF").raw("enum").id("GrdF").id("CstS");
    b.id("Intr").raw("doub").f64(4096);
    b.id("Clrs").raw("VlLs").u32(2);
    for (int stop = 0; stop < 2; ++stop) {
      b.raw("Objc").header("Clrt", 3);
      b.id("Clr ").raw("Objc").header("RGBC", 3);
      b.id("Rd  ").raw("doub").f64(stop ? 0 : 255).id("Grn ").raw("doub").f64(0);
      b.id("Bl  ").raw("doub").f64(stop ? 255 : 0);
      b.id("Lctn").raw("long").u32(stop ? 4096 : 0);
      b.id("Mdpn").raw("long").u32(50);
    }
  };
  Pixels px = square(10, {0, 255, 0}, 255);
  int left = 30, top = 30;
  auto block = effects_block({{"OrGl", {enum_member("Md  ", "BlnM", "Nrml"), unit_member("Opct", "#Prc", 100),
                                        unit_member("blur", "#Pxl", 8), Member(red_to_blue)}}});
  ASSERT_TRUE(draw_at(block, px, left, top, 100, 100));
  const std::vector<int> near = at(px, left, top, 29, 35), far = at(px, left, top, 22, 35);
  ASSERT_GT(near[3], 0);
  ASSERT_GT(far[3], 0);
  EXPECT_GT(near[0], 2 * near[2]);  // mostly red at the edge
  EXPECT_GT(far[2], far[0]);        // turning blue as it fades
  EXPECT_LT(far[3], near[3]);
}

// A shadow whose rendering would pass the reader's limit is refused with a
// description before anything is allocated.
TEST(OuterEffects, HugeRenderingIsRefused) {
  Pixels px;  // a 16384 x 16384 layer on the largest canvas: its pixels are never read
  px.width = px.height = 16384;
  int left = 100, top = 100;
  auto block = effects_block({shadow("DrSh", {0, 0, 0}, 50, 90, 30000, 250)});
  try {
    draw_at(block, px, left, top, 30000, 30000);
    FAIL() << "no error";
  } catch (const psd::Error& e) {
    EXPECT_NE(std::string(e.what()).find("beyond the limit"), std::string::npos) << e.what();
  }
}

// Inner shadows, inner glows, bevels and satin darken or lighten the layer inside its
// shape and leave the rendering its size: a grey square, light from above.
// Large drawings run in bands through the program's runner: the pixels are those of
// one pass on the calling thread, whatever threads and order the bands take.
TEST(ParallelDrawing, BandsOnThreadsGiveThePixelsOfOnePass) {
  Pixels layer;
  layer.width = 600, layer.height = 520;
  for (int y = 0; y < layer.height; ++y)
    for (int x = 0; x < layer.width; ++x) {
      const double u = (x + 0.5) / layer.width * 2 - 1, v = (y + 0.5) / layer.height * 2 - 1;
      const double r = u * u + v * v;
      const uint8_t a = r <= 0.9 ? 255 : r <= 1 ? static_cast<uint8_t>((1 - r) * 2550) : 0;
      layer.data.insert(layer.data.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y), a});
    }
  Fx outside = inside_stroke(6), centred = inside_stroke(4), overlay;
  outside.style = "OutF";
  centred.style = "CtrF";
  centred.color = {200, 0, 90};
  overlay.mode = "Mltp";
  overlay.opacity = 60;
  Fx shadow, glow;
  shadow.cls = "DrSh";
  glow.cls = "OrGl";
  glow.mode = "Scrn";
  const std::vector<std::vector<uint8_t>> blocks = {lfx2({overlay, centred, outside}), gradient_overlay(70),
                                                    lfx2({shadow, glow})};
  auto draw_all = [&] {
    std::vector<Pixels> out;
    for (const auto& block : blocks) {
      Pixels px = layer;
      int left = 40, top = 60;
      EXPECT_TRUE(draw_at(block, px, left, top, 800, 800));
      px.left = left, px.top = top;
      out.push_back(std::move(px));
    }
    return out;
  };
  const std::vector<Pixels> alone = draw_all();
  size_t bands = 0;
  psd::set_parallel_for([&bands](size_t count, const std::function<void(size_t)>& fn) {
    bands += count;
    std::vector<std::thread> threads;
    for (size_t i = count; i-- > 0;) threads.emplace_back(fn, i);  // all at once, last band first
    for (auto& t : threads) t.join();
  });
  const std::vector<Pixels> banded = draw_all();
  psd::set_parallel_for(nullptr);
  EXPECT_GE(bands, 8u) << "the drawings were cut into bands";
  ASSERT_EQ(banded.size(), alone.size());
  for (size_t k = 0; k < alone.size(); ++k) {
    EXPECT_EQ(banded[k].left, alone[k].left);
    EXPECT_EQ(banded[k].top, alone[k].top);
    EXPECT_EQ(banded[k].width, alone[k].width);
    EXPECT_EQ(banded[k].height, alone[k].height);
    EXPECT_TRUE(banded[k].data == alone[k].data) << "effects block " << k;
  }
}

// The nearest set pixel, checked against a search of every pixel: masks with rows
// wholly set, rows with nothing set in any column, and scattered pixels.
TEST(DistanceTransforms, NearestSetIsAsNearAsAnySetPixel) {
  const int w = 23, h = 17;
  const float cap = 40;
  uint32_t seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20; ++round) {
    std::vector<uint8_t> inside(w * h, 0);
    for (int y = 0; y < h; ++y) {
      const uint32_t kind = next() % 4;
      for (int x = 0; x < w; ++x) inside[y * w + x] = kind == 0 ? 1 : kind == 1 ? 0 : next() % 9 == 0;
    }
    if (round % 5 == 0) std::fill(inside.begin(), inside.end(), round % 10 == 0);
    const std::vector<int32_t> got = psd::detail::nearest_set(inside, w, h, cap);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int best = -1;
        for (int q = 0; q < w * h; ++q) {
          if (!inside[q]) continue;
          const int d = (q % w - x) * (q % w - x) + (q / w - y) * (q / w - y);
          if (best < 0 || d < best) best = d;
        }
        const int32_t n = got[y * w + x];
        if (best < 0 || best >= cap) {
          EXPECT_EQ(n, -1) << "round " << round << " at " << x << "," << y;
          continue;
        }
        ASSERT_GE(n, 0) << "round " << round << " at " << x << "," << y;
        EXPECT_TRUE(inside[n]);
        EXPECT_EQ((n % w - x) * (n % w - x) + (n / w - y) * (n / w - y), best) << "round " << round << " at " << x << "," << y;
      }
  }
}

TEST(InnerEffects, ShadowsGlowsBevelsAndSatinStayInsideTheShape) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    // Expected grey at the top edge, the middle and the bottom edge of the square.
    int top, middle, bottom;
    int tolerance;
  } cases[] = {
      {"inner shadow falls from the top edge", effects_block({shadow("IrSh", {0, 0, 0}, 100, 90, 3, 0)}), 0, 128, 128, 1},
      {"inner glow lights every edge", effects_block({shadow("IrGl", {255, 255, 255}, 100, 90, 0, 4)}), 230, 128, 230, 25},
      {"bevel: lit above, shaded below",
       effects_block({{"ebbl",
                       {enum_member("bvlS", "BESl", "InrB"), enum_member("bvlT", "bvlT", "SfBL"),
                        unit_member("blur", "#Pxl", 6), flag_member("uglg", false), unit_member("lagl", "#Ang", 90),
                        unit_member("Lald", "#Ang", 30)}}}),
       200, 128, 60, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pixels px = square(20, {128, 128, 128}, 255);
    int left = 10, top = 10;
    ASSERT_TRUE(draw_at(c.block, px, left, top, 40, 40));
    EXPECT_EQ(left, 10);
    EXPECT_EQ(px.width, 20);
    EXPECT_NEAR(at(px, left, top, 20, 10)[0], c.top, c.tolerance);
    EXPECT_NEAR(at(px, left, top, 20, 20)[0], c.middle, 2);
    EXPECT_NEAR(at(px, left, top, 20, 29)[0], c.bottom, c.tolerance);
    EXPECT_EQ(at(px, left, top, 20, 20)[3], 255);
  }
  // Satin: a band of shading across the shape, lighter or darker than the layer,
  // and nothing outside it.
  Pixels px = square(20, {128, 128, 128}, 255);
  px.data[3] = 0;  // a transparent corner pixel stays transparent
  int left = 10, top = 10;
  ASSERT_TRUE(draw_at(effects_block({shadow("ChFX", {0, 0, 0}, 100, 45, 5, 4, "Mltp")}), px, left, top, 40, 40));
  int changed = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) changed += pixel(px, x, y)[0] < 120;
  EXPECT_GT(changed, 20);
  EXPECT_EQ(pixel(px, 0, 0)[3], 0);
}

// Satin follows its own angle, whatever the document's light, and darkens where its
// two offset copies agree ("Invr", Photoshop's default): across the middle of a band
// lying along the offset, not at its edges; without "Invr", the other way round.
TEST(InnerEffects, SatinDarkensWhereItsOffsetCopiesAgree) {
  for (const bool invert : {true, false}) {
    SCOPED_TRACE(invert ? "inverted" : "not inverted");
    // A band 40 wide and 24 high; copies 8 pixels up and down (light from 90 degrees),
    // against a document light from 0 degrees that would shift them sideways.
    Pixels px;
    px.width = 40, px.height = 24;
    for (int i = 0; i < 40 * 24; ++i) px.data.insert(px.data.end(), {200, 200, 200, 255});
    psd::detail::EffectsContext ctx;
    ctx.canvas_w = ctx.canvas_h = 100;
    ctx.global_angle = 0;
    const auto block = effects_block({shadow("ChFX", {0, 0, 0}, 100, 90, 8, 2, "Mltp", {flag_member("Invr", invert)})});
    int left = 10, top = 10;
    ASSERT_TRUE(psd::detail::draw_effects(psd::detail::parse_effects(block), px, left, top, ctx));
    const int middle = pixel(px, 20, 12)[0], edge = pixel(px, 20, 1)[0], side = pixel(px, 1, 12)[0];
    if (invert) {
      EXPECT_LT(middle, 40);
      EXPECT_GT(edge, 120);
    } else {
      EXPECT_GT(middle, 180);
      EXPECT_LT(edge, 100);
    }
    EXPECT_NEAR(side, middle, 30);  // the copies move up and down, not sideways
  }
}

// Embossing straddles the edge, lit from above: emboss raises the shape, so the band
// above its top edge faces the light; pillow emboss sinks the edge, so that band
// faces away from it. Inside the top edge both are lit. Beyond the edge the shading
// lies over an outside stroke, as a bevel lies over every other effect.
TEST(InnerEffects, EmbossAndPillowEmbossLightTheEdgeOppositeWays) {
  auto bevel = [](const char* style, bool stroke) {
    std::vector<std::pair<std::string, std::vector<Member>>> fx = {
        {"ebbl",
         {enum_member("bvlS", "BESl", style), enum_member("bvlT", "bvlT", "SfBL"), unit_member("blur", "#Pxl", 6),
          flag_member("uglg", false), unit_member("lagl", "#Ang", 90), unit_member("Lald", "#Ang", 30)}}};
    if (stroke)
      fx.push_back({"FrFX",
                    {enum_member("Styl", "FStl", "OutF"), enum_member("PntT", "FrFl", "SClr"),
                     enum_member("Md  ", "BlnM", "Nrml"), color_member("Clr ", {0, 160, 0}),
                     unit_member("Opct", "#Prc", 100), unit_member("Sz  ", "#Pxl", 4)}});
    return effects_block(fx);
  };
  struct Case {
    const char* style;
    bool stroke;
    int x, y;
    int channel;
    int low, high;  // the value's range: above or below the layer's (or stroke's) own
  } cases[] = {
      {"Embs", false, 20, 11, 0, 129, 255},  // inside the top edge: lit
      {"PlEb", false, 20, 11, 0, 129, 255},
      {"Embs", true, 20, 8, 1, 161, 255},    // the stroke above the top edge: lit
      {"PlEb", true, 20, 8, 1, 0, 159},      // shaded
      {"Embs", true, 20, 31, 1, 0, 159},     // below the bottom edge: shaded
      {"PlEb", true, 20, 31, 1, 161, 255},   // lit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + (c.stroke ? " over a stroke" : "") + " at y " + std::to_string(c.y));
    Pixels px = square(20, {128, 128, 128}, 255);
    int left = 10, top = 10;
    ASSERT_TRUE(draw_at(bevel(c.style, c.stroke), px, left, top, 40, 40));
    const std::vector<int> p = at(px, left, top, c.x, c.y);
    EXPECT_EQ(p[3], 255);
    EXPECT_GE(p[c.channel], c.low);
    EXPECT_LE(p[c.channel], c.high);
  }
}

// Gradient and pattern strokes and overlays take their colours from the gradient or
// the document's pattern, tiled from the layer's corner.
TEST(FilledEffects, GradientAndPatternOverlaysAndStrokes) {
  psd::detail::PatternSet patterns;
  psd::detail::Pattern checker;
  checker.id = "checker-id";
  checker.tile.width = checker.tile.height = 2;
  checker.tile.data = {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255};
  patterns.patterns.push_back(checker);
  auto pattern_ref = [](Bytes& b) {
    b.id("Ptrn").raw("Objc").header("Ptrn", 1);
    b.id("Idnt").raw("TEXT").unicode(u"checker-id");
  };
  psd::detail::EffectsContext ctx;
  ctx.canvas_w = ctx.canvas_h = 40;
  ctx.patterns = &patterns;

  // A pattern overlay at 100 % over the layer: red and blue alternate from its corner.
  Pixels px = square(6, {0, 255, 0}, 255);
  int left = 11, top = 20;
  auto overlay = effects_block({{"patternFill", {enum_member("Md  ", "BlnM", "Nrml"), unit_member("Opct", "#Prc", 100),
                                                 Member(pattern_ref), flag_member("Algn", true)}}});
  ASSERT_TRUE(psd::detail::draw_effects(psd::detail::parse_effects(overlay), px, left, top, ctx));
  EXPECT_EQ(pixel(px, 0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(px, 1, 0), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(px, 1, 1), (std::vector<int>{255, 0, 0, 255}));
  // Scaled to 200 %, tile pixels are resampled bilinearly: every other pixel takes a
  // tile pixel's colour, those between take the mean of their neighbours. Tiles
  // start a pixel further right than down (patterns.psd's composite).
  Pixels scaled = square(6, {0, 255, 0}, 255);
  left = 11, top = 20;
  auto overlay2 = effects_block({{"patternFill", {unit_member("Opct", "#Prc", 100), Member(pattern_ref),
                                                  unit_member("Scl ", "#Prc", 200)}}});
  ASSERT_TRUE(psd::detail::draw_effects(psd::detail::parse_effects(overlay2), scaled, left, top, ctx));
  EXPECT_EQ(pixel(scaled, 2, 1), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(scaled, 4, 1), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(scaled, 2, 3), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(scaled, 3, 1), (std::vector<int>{128, 0, 128, 255}));
  // A pattern the document lacks draws nothing.
  ctx.patterns = nullptr;
  Pixels plain = square(6, {0, 255, 0}, 255);
  EXPECT_FALSE(psd::detail::draw_effects(psd::detail::parse_effects(overlay), plain, left, top, ctx));

  // A gradient stroke outside: black to white from left to right across the layer.
  Pixels stroked = square(10, {0, 255, 0}, 255);
  left = 15, top = 15;
  auto stroke = effects_block({{"FrFX",
                                {enum_member("Styl", "FStl", "OutF"), enum_member("PntT", "FrFl", "GrFl"),
                                 unit_member("Sz  ", "#Pxl", 3), unit_member("Opct", "#Prc", 100),
                                 unit_member("Angl", "#Ang", 0), [](Bytes& bb) {
                                   // The black-to-white gradient of gradient_overlay().
                                   bb.id("Grad").raw("Objc").header("Grdn", 3);
                                   bb.id("GrdF").raw("enum").id("GrdF").id("CstS");
                                   bb.id("Intr").raw("doub").f64(0);
                                   bb.id("Clrs").raw("VlLs").u32(2);
                                   for (int v : {0, 255}) {
                                     bb.raw("Objc").header("Clrt", 3);
                                     bb.id("Clr ").raw("Objc").header("RGBC", 3);
                                     bb.id("Rd  ").raw("doub").f64(v).id("Grn ").raw("doub").f64(v);
                                     bb.id("Bl  ").raw("doub").f64(v);
                                     bb.id("Lctn").raw("long").u32(v == 0 ? 0 : 4096);
                                     bb.id("Mdpn").raw("long").u32(50);
                                   }
                                 }}}});
  ASSERT_TRUE(draw_at(stroke, stroked, left, top, 40, 40));
  const std::vector<int> left_side = at(stroked, left, top, 13, 20), right_side = at(stroked, left, top, 26, 20);
  EXPECT_EQ(left_side[3], 255);
  EXPECT_EQ(right_side[3], 255);
  EXPECT_LT(left_side[0], 40);
  EXPECT_GT(right_side[0], 215);
  EXPECT_EQ(left_side[0], left_side[1]);  // grey, not the layer's green
}

namespace {

// The document's layers composited over a rectangle of the canvas as the page does
// (renderings at their own origins, normal blending, opacity of the layer and its
// groups), over nothing, each layer rendered once: RGBA, row by row.
std::vector<double> composite_box(const psd::Document& doc, int x0, int y0, int w, int h) {
  std::vector<double> out(static_cast<size_t>(w) * h * 4, 0);
  for (const psd::Layer* l : doc.walk()) {
    if (l->is_group() || !l->is_visible()) continue;
    std::optional<Pixels> px = l->render(false);
    if (!px) px = l->render(true);
    if (!px) continue;
    double opacity = l->opacity() / 255.0;
    for (const psd::Layer* g = l->parent(); g; g = g->parent()) opacity *= g->opacity() / 255.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::vector<int> p = at(*px, px->left, px->top, x0 + x, y0 + y);
        double* c = &out[(static_cast<size_t>(y) * w + x) * 4];
        const double a = p[3] / 255.0 * opacity, total = a + c[3] * (1 - a);
        if (total <= 0) continue;
        for (int k = 0; k < 3; ++k) c[k] = (p[k] * a + c[k] * c[3] * (1 - a)) / total;
        c[3] = total;
      }
  }
  return out;
}

// The same at one canvas pixel, alpha on 0..255.
std::vector<double> composite_at(const psd::Document& doc, int x, int y) {
  std::vector<double> c = composite_box(doc, x, y, 1, 1);
  c[3] *= 255;
  return c;
}

}  // namespace

// Effects of real documents against the composites Photoshop stored in them: at a
// few pixels where each effect shows, the layers composited as the page composites
// them come within a tolerance of the stored composite.
TEST(CorpusEffects, PixelsMatchTheStoredComposites) {
  struct Case {
    const char* file;
    const char* what;
    int x, y;
    int tolerance;
  } cases[] = {
      {"layer_effects.psd", "outer glow beside the text", 97, 120, 8},
      {"layer_effects.psd", "outer glow further out", 80, 120, 6},
      {"layer_effects.psd", "drop shadow below the text", 130, 300, 6},
      {"layer_effects.psd", "drop shadow to the right", 566, 262, 6},
      {"layer_effects.psd", "outside stroke", 101, 585, 2},
      {"layer_effects.psd", "stroke over the text's soft edge", 105, 565, 20},
      {"layer_effects.psd", "colour overlay", 110, 380, 2},
      {"layer_effects.psd", "gradient overlay", 110, 430, 5},
      {"layer_effects.psd", "inner shadow", 110, 305, 12},
      {"layer_effects.psd", "bevel lit from above", 105, 40, 10},
      {"layer_effects.psd", "bevel shaded below", 105, 70, 20},
      {"layer_comps.psd", "drop shadow widened by its spread before the blur", 18, 101, 3},
      {"layer_comps.psd", "drop shadow's spread, further out", 15, 101, 3},
      {"layer_comps.psd", "90 % inside stroke over the backdrop, not the fill", 109, 150, 3},
      {"layer_comps.psd", "90 % inside stroke, lower on the tongue", 137, 165, 3},
      {"layer_comps.psd", "broad bevel's shading halfway down", 102, 107, 3},
      {"layer_comps.psd", "broad bevel's shading further down", 106, 114, 3},
      {"layer_params.psd", "pillow emboss lighting the caption's stroke", 335, 108, 8},
      {"layer_params.psd", "pillow emboss on the stroke, further on", 215, 107, 8},
      {"layer_params.psd", "pillow emboss on the stroke's violet end", 162, 107, 8},
      {"layer_params.psd", "pillow emboss shading a letter's edge", 258, 107, 4},
      {"effects/stroke-effects.psd", "outside stroke under translucent pixels", 66, 5, 2},
      {"effects/stroke-effects.psd", "outside stroke", 62, 14, 2},
      {"effects/stroke-effects.psd", "outside stroke, less translucent pixels", 75, 14, 2},
      {"effects/stroke-effects.psd", "outside stroke beyond a faint rim", 87, 14, 2},
      {"effects/double-stroke-effects.psd", "inside stroke on the shape's stored right column", 28, 15, 2},
      {"effects/double-stroke-effects.psd", "outside stroke beyond that column", 29, 15, 2},
      {"transparency/fill-opacity.psd", "pattern overlay aligned with the text box", 11, 14, 3},
      {"transparency/fill-opacity.psd", "pattern overlay, lower in the letter", 8, 24, 3},
  };
  std::string open_name;
  std::unique_ptr<psd::Document> doc;
  std::optional<Pixels> merged;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    if (open_name != c.file) {
      doc = psd::Document::open_file(testing_support::corpus_path(c.file));
      merged = doc->merged();
      open_name = c.file;
    }
    ASSERT_TRUE(merged);
    const std::vector<double> got = composite_at(*doc, c.x, c.y);
    const std::vector<int> want = pixel(*merged, c.x, c.y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], c.tolerance) << "channel " << k;
  }
}


// Effects of real documents over the whole box of the layer that carries them (and
// a margin), against the composite Photoshop stored: the PSNR of the colour
// channels, printed, at or above each row's floor (half a dB under the figure).
TEST(CorpusEffects, LayerBoxesReachTheirFloors) {
  struct Case {
    const char* file;
    const char* what;
    int left, top, width, height;
    double floor;
  } cases[] = {
      // The satin layer (383, 560, 180 x 48) with 10 pixels around it.
      {"layer_effects.psd", "satin", 373, 550, 200, 68, 50.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    auto doc = psd::Document::open_file(testing_support::corpus_path(c.file));
    const std::optional<Pixels> merged = doc->merged();
    ASSERT_TRUE(merged);
    const std::vector<double> got = composite_box(*doc, c.left, c.top, c.width, c.height);
    double sum = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const std::vector<int> want = pixel(*merged, c.left + x, c.top + y);
        for (int k = 0; k < 3; ++k) {
          const double d = got[(static_cast<size_t>(y) * c.width + x) * 4 + k] - want[k];
          sum += d * d;
        }
      }
    const double psnr = testing_support::psnr_db(sum, 3.0 * c.width * c.height, 99);
    std::printf("%-24s %-12s %6.2f dB (floor %.1f)\n", c.file, c.what, psnr, c.floor);
    EXPECT_GE(psnr, c.floor);
  }
}

// Effects carried away from their document (a type layer drawn again with new words)
// draw exactly what the document's own rendering draws.
TEST(CarriedEffects, DrawWhatRenderDraws) {
  size_t carried = 0;
  for (const char* file : {"layer_effects.psd", "effect-stroke-gradient.psd"}) {
    auto doc = psd::Document::open_file(testing_support::corpus_path(file));
    for (psd::Layer* layer : doc->walk()) {
      if (layer->kind() != "type") continue;
      SCOPED_TRACE(std::string(file) + ": " + layer->name());
      std::optional<std::vector<uint8_t>> data = layer->effects_data();
      ASSERT_TRUE(data);
      std::optional<Pixels> px = layer->raw_pixels();
      ASSERT_TRUE(px);
      px->left = layer->left();
      px->top = layer->top();
      psd::draw_layer_effects(*data, *px, doc->width(), doc->height());
      std::optional<Pixels> rendered = layer->render();
      EXPECT_EQ(px->left, rendered->left);
      EXPECT_EQ(px->top, rendered->top);
      EXPECT_EQ(px->width, rendered->width);
      EXPECT_EQ(px->height, rendered->height);
      EXPECT_TRUE(px->data == rendered->data);
      ++carried;
    }
  }
  EXPECT_EQ(carried, 13u);  // the pattern overlay's pattern among them
  auto plain = psd::Document::open_file(testing_support::corpus_path("text.psd"));
  for (psd::Layer* layer : plain->walk()) EXPECT_FALSE(layer->effects_data()) << layer->name();
}

// Effects data comes back from the page: anything else is refused with a reason,
// before the pixels are touched.
TEST(CarriedEffects, DamagedDataIsRefused) {
  // "LYFX", version, unpacked size, zlib stream.
  auto pack = [](const Bytes& raw, uint8_t version = 2, int64_t size_change = 0) {
    std::vector<uint8_t> packed(compressBound(raw.b.size()));
    uLongf n = packed.size();
    compress(packed.data(), &n, raw.b.data(), raw.b.size());
    Bytes b;
    b.raw("LYFX").u8(version).u32(static_cast<uint32_t>(static_cast<int64_t>(raw.b.size()) + size_change));
    b.b.insert(b.b.end(), packed.begin(), packed.begin() + static_cast<long>(n));
    return b.b;
  };
  // Fill opacity, interior group, linear colours, light angle and altitude, no
  // alignment box.
  auto head = [](uint8_t fill = 255) {
    Bytes b;
    b.u8(fill).u8(0).u8(0).u32(120).u32(30).u8(0);
    return b;
  };
  Bytes flat_box = head();
  flat_box.b.back() = 1;
  flat_box.u32(0).u32(0).u32(0).u32(10).u32(0).u32(0);
  Bytes no_patterns = head();
  no_patterns.u32(0).u32(0);
  Bytes short_block = head();
  short_block.u32(1000).raw("0123456789");
  Bytes empty_pattern = head();
  empty_pattern.u32(0).u32(1).u32(1).raw("a").u32(0).u32(0).u32(0);
  Bytes huge_pattern = head();
  huge_pattern.u32(0).u32(1).u32(1).raw("a").u32(0).u32(5000).u32(5000);
  Bytes trailing = no_patterns;
  trailing.u8(7);
  std::vector<uint8_t> flipped = pack(no_patterns);
  flipped.back() ^= 0x40;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* reason;
  };
  const Case cases[] = {
      {"nothing", {}, "LYFX"},
      {"a PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0}, "LYFX"},
      {"an earlier version", pack(no_patterns, 1), "version 1"},
      {"a later version", pack(no_patterns, 3), "version 3"},
      {"an unpacked size past the limit", pack(no_patterns, 2, int64_t{psd::kMaxEffectsDataBytes}), "more than"},
      {"an unpacked size that is not the stream's", pack(no_patterns, 2, 1), "damaged"},
      {"an alignment box without width", pack(flat_box), "0 x 10"},
      {"a damaged stream", flipped, "damaged"},
      {"an effects block longer than the data", pack(short_block), "1000 bytes"},
      {"an empty pattern", pack(empty_pattern), "0 x 0"},
      {"a pattern past the tile limit", pack(huge_pattern), "5000 x 5000"},
      {"bytes after the last pattern", pack(trailing), "after the last pattern"},
  };
  for (const Case& c : cases) {
    Pixels px = square(4, {10, 20, 30}, 200);
    const Pixels before = px;
    try {
      psd::draw_layer_effects(c.data, px, 100, 100);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const psd::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(px.data == before.data && px.width == before.width) << c.name;
  }
  // An effects block that cannot be read draws as no effects, as in a document: the
  // fill opacity alone.
  Bytes garbage = head(128);
  garbage.u32(6).raw("junk!!").u32(0);
  Pixels px = square(4, {10, 20, 30}, 200);
  psd::draw_layer_effects(pack(garbage), px, 100, 100);
  EXPECT_EQ(px.width, 4);
  EXPECT_EQ(px.data[3], 100);
  EXPECT_EQ(px.data[0], 10);
}

// The record key an effect's mode is written back with is one the page knows, and
// every mode of the page's table but pass-through (groups) and dissolve (drawn as
// normal) is some effect mode's key: the page opens what the effects data names.
TEST(EffectBlendModes, RecordKeysAreThePagesKeys) {
  using psd::detail::Blend;
  std::set<std::string> page_keys, effect_keys;
  for (const auto& row : testing_support::page_blend_table()) page_keys.insert(row[2]);
  for (int m = static_cast<int>(Blend::Normal); m <= static_cast<int>(Blend::Luminosity); ++m) {
    const std::string key = psd::detail::layer_blend_key(static_cast<Blend>(m));
    EXPECT_TRUE(page_keys.count(key)) << "mode " << m << ": '" << key << "'";
    EXPECT_TRUE(effect_keys.insert(key).second) << "two modes write '" << key << "'";
  }
  for (const std::string& key : page_keys) {
    if (key != "pass" && key != "diss") EXPECT_TRUE(effect_keys.count(key)) << "'" << key << "'";
  }
}

// A group's drop shadow (on its folder record, 'lfxs'), drawn from what its members
// make: a rectangle and a circle beside it, as one shape. It is the shadow a single
// layer of that content casts, and the members' own pixels carry none of it.
TEST(GroupEffects, ShadowFollowsTheMembersTogether) {
  constexpr int kW = 60, kH = 40;
  auto shape = [&](auto inside) {
    psd_fixture::LayerSpec l;
    l.bottom = kH, l.right = kW;
    std::vector<uint8_t> alpha(kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) alpha[y * kW + x] = inside(x, y) ? 255 : 0;
    for (int id : {0, 1, 2}) l.channels.push_back({id, std::vector<uint8_t>(kW * kH, 200)});
    l.channels.push_back({-1, alpha});
    return std::pair{l, alpha};
  };
  auto [rect, rect_alpha] = shape([](int x, int y) { return x >= 5 && x < 25 && y >= 8 && y < 28; });
  auto [circle, circle_alpha] = shape([](int x, int y) { return (x - 40) * (x - 40) + (y - 18) * (y - 18) <= 100; });
  rect.name = "Rectangle", circle.name = "Circle";
  const auto fx = effects_block({shadow("DrSh", {0, 0, 255}, 75, 90, 6, 3)});
  psd_fixture::LayerSpec divider, group;
  divider.name = "</Layer group>";
  divider.blocks = {{"lsct", {0, 0, 0, 3}}};
  group.name = "Shapes";
  group.blocks = {{"lsct", {0, 0, 0, 1}}, {"lfxs", fx}};
  psd_fixture::DocSpec d;
  d.width = kW, d.height = kH;
  d.layers = {divider, rect, circle, group};
  auto doc = psd::Document::open_memory(psd_fixture::write(d));
  const psd::Layer* g = nullptr;
  for (const psd::Layer* l : doc->walk())
    if (l->is_group()) g = l;
  ASSERT_TRUE(g);

  // The content: both shapes over the canvas.
  Pixels content;
  content.width = kW, content.height = kH;
  content.data.assign(kW * kH * 4, 0);
  for (int i = 0; i < kW * kH; ++i) content.data[i * 4 + 3] = std::max(rect_alpha[i], circle_alpha[i]);
  const std::vector<psd::BelowEffectsRendering::Effect> effects = g->group_effects_below(content);
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].blend_key, "norm");
  const Pixels& s = effects[0].pixels;

  // The same effects on one layer holding the content: its shadow alone.
  Pixels one = content;
  psd::detail::EffectsContext ctx;
  ctx.canvas_w = kW, ctx.canvas_h = kH;
  const auto alone = psd::detail::draw_below_effects_alone(psd::detail::parse_effects(fx), one, 0, 0, ctx);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(alone[0].pixels.data == s.data && alone[0].pixels.width == s.width);

  // Blue below each shape (light from above), hidden under the shapes, none far off.
  EXPECT_EQ(at(s, s.left, s.top, 15, 30)[2], 255);
  EXPECT_GT(at(s, s.left, s.top, 15, 30)[3], 100);
  EXPECT_GT(at(s, s.left, s.top, 40, 31)[3], 100);
  EXPECT_EQ(at(s, s.left, s.top, 15, 18)[3], 0);
  EXPECT_EQ(at(s, s.left, s.top, 32, 2)[3], 0);
  // The members' renderings carry none of it.
  for (const psd::Layer* l : doc->walk())
    if (!l->is_group()) EXPECT_EQ(at(*l->render(), l->render()->left, l->render()->top, 15, 30)[3], 0) << l->name();
  // A layer has none of a group's effects.
  for (const psd::Layer* l : doc->walk())
    if (!l->is_group()) EXPECT_TRUE(l->group_effects_below(content).empty()) << l->name();
}
