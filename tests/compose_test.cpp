// The compositor on small hand-made documents: groups passing through against
// isolated ones, clipping, hidden nodes, linear light, and a composite that starts
// from a kept stack giving the very pixels of a composite from scratch.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "compose/compose.h"

namespace {

using compose::Node;

compose::PicturePtr solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  auto p = std::make_shared<compose::Picture>();
  p->width = w, p->height = h;
  for (int i = 0; i < w * h; ++i) p->rgba.insert(p->rgba.end(), {r, g, b, a});
  return p;
}

Node layer(const std::string& id, compose::PicturePtr pic, double left = 0, double top = 0, const std::string& mode = "source-over") {
  Node n;
  n.id = n.name = id;
  n.image = pic;
  n.bounds = {left, top, static_cast<double>(pic->width), static_cast<double>(pic->height)};
  n.mode = mode;
  return n;
}

Node group(const std::string& id, std::vector<Node> children, const std::string& mode) {
  Node g;
  g.id = g.name = id;
  g.group = true;
  g.mode = mode;
  g.children = std::move(children);
  return g;
}

compose::Document doc(int w, int h, std::vector<Node> root) {
  compose::Document d;
  d.width = w, d.height = h;
  d.root = std::move(root);
  return d;
}

std::array<int, 4> pixel(const compose::Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Compose, MultiplyInsideAPassThroughGroupSeesTheBackdropAndInsideAnIsolatedOneDoesNot) {
  auto make = [](const std::string& group_mode) {
    return doc(1, 1, {group("g", {layer("m", solid(1, 1, 128, 128, 128), 0, 0, "multiply")}, group_mode),
                      layer("bg", solid(1, 1, 200, 100, 50))});
  };
  // Through: 200 * 128 / 255 etc. over the backdrop. Isolated: the grey alone, laid
  // over normally in the group's own mode.
  EXPECT_EQ(pixel(compose::composite(make("pass-through")), 0, 0), (std::array<int, 4>{100, 50, 25, 255}));
  EXPECT_EQ(pixel(compose::composite(make("source-over")), 0, 0), (std::array<int, 4>{128, 128, 128, 255}));
}

TEST(Compose, ClippedLayersShowOnlyWhereTheirBaseHasPixels) {
  Node clipped = layer("c", solid(4, 1, 255, 0, 0));
  clipped.clipping = true;
  compose::Document d = doc(4, 1, {clipped, layer("base", solid(2, 1, 0, 0, 255), 1, 0)});
  compose::Image img = compose::composite(d);
  EXPECT_EQ(pixel(img, 0, 0)[3], 0);
  EXPECT_EQ(pixel(img, 1, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(img, 2, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(img, 3, 0)[3], 0);
  // A hidden base hides what is clipped to it.
  d.root[1].visible = false;
  EXPECT_EQ(pixel(compose::composite(d), 1, 0)[3], 0);
}

TEST(Compose, ALinearLightDocumentMixesInLight) {
  Node half = layer("half", solid(1, 1, 255, 255, 255));
  half.opacity = 0.5;
  compose::Document d = doc(1, 1, {half, layer("black", solid(1, 1, 0, 0, 0))});
  EXPECT_EQ(pixel(compose::composite(d), 0, 0)[0], 128);  // 8-bit: halfway in levels
  d.depth = 32;
  EXPECT_EQ(pixel(compose::composite(d), 0, 0)[0], 188);  // halfway in light: sRGB 0.735
}

TEST(Compose, ACompositeFromAKeptStackIsTheCompositeFromScratch) {
  compose::Document d = doc(8, 8, {layer("top", solid(4, 4, 10, 200, 30, 180), 3, 3, "screen"),
                                   layer("words", solid(3, 2, 250, 250, 0, 128), 2, 2, "multiply"),
                                   layer("mid", solid(6, 6, 90, 40, 160, 200), 1, 1, "overlay"),
                                   layer("bg", solid(8, 8, 120, 120, 120))});
  compose::Compositor kept;
  kept.set_changing({"words"});
  kept.composite(d);
  d.root[1].image = solid(5, 3, 0, 90, 255, 230);
  d.root[1].bounds = {0, 4, 5, 3};
  compose::Image again = kept.composite(d);
  EXPECT_EQ(again.rgba, compose::composite(d).rgba);
}

}  // namespace

namespace {

// A group holding one white layer at (2, 0) of a row 8 wide, with a shadow picture
// of 2 pixels (blue, half strength, in `mode`) that stood at (4, 0) while the layer
// was at (2, 0).
Node shadowed_group(const std::string& mode, double layer_left) {
  Node g = group("g", {layer("l", solid(2, 1, 255, 255, 255), layer_left, 0)}, "pass-through");
  g.group_effects.push_back({solid(2, 1, 0, 0, 255, 128), mode});
  g.effects_rect = {4, 0, 2, 1};
  g.effects_anchor = "l";
  g.anchor_left = 2;
  g.anchor_top = 0;
  return g;
}

}  // namespace

TEST(Compose, AGroupsShadowLiesBelowItAndFollowsItsAnchor) {
  const Node bg = layer("bg", solid(8, 1, 200, 200, 200));
  // In its own mode on the backdrop, below the group's members.
  compose::Image img = compose::composite(doc(8, 1, {shadowed_group("multiply", 2), bg}));
  EXPECT_EQ(pixel(img, 4, 0), (std::array<int, 4>{100, 100, 200, 255}));
  EXPECT_EQ(pixel(img, 2, 0), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(img, 6, 0), (std::array<int, 4>{200, 200, 200, 255}));
  // The anchor moved 2 to the right: so does the shadow.
  img = compose::composite(doc(8, 1, {shadowed_group("multiply", 4), bg}));
  EXPECT_EQ(pixel(img, 4, 0), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(img, 6, 0), (std::array<int, 4>{100, 100, 200, 255}));
  // At the group's opacity; none while the anchor is hidden.
  Node faded = shadowed_group("source-over", 2);
  faded.opacity = 0.5;
  faded.mode = "source-over";
  EXPECT_NEAR(pixel(compose::composite(doc(8, 1, {faded, bg})), 4, 0)[2], 200 + (255 - 200) * 0.25, 1.5);
  Node hidden = shadowed_group("multiply", 2);
  hidden.children[0].visible = false;
  EXPECT_EQ(pixel(compose::composite(doc(8, 1, {hidden, bg})), 4, 0), (std::array<int, 4>{200, 200, 200, 255}));
}
