// Pixel correctness of the PSD reader: generated documents at every depth and
// compression decode to the samples written; corpus twins (PSD/PSB, 8/16/32-bit,
// colour modes) agree; merged images match the reference PNGs stored beside them;
// user masks are positioned, defaulted, disabled and inverted as stored; mask density
// lets its share of the layer through.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <functional>

#include "psd/psd.h"
#include "psd_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::corpus_path;

namespace {

psd::Pixels decode_png(const std::string& path) {
  auto bytes = testing_support::read_file(path);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  psd::Pixels px;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    px.width = static_cast<int>(ihdr.width);
    px.height = static_cast<int>(ihdr.height);
    px.data.resize(size);
    if (spng_decode_image(ctx, px.data.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) px.data.clear();
  }
  spng_ctx_free(ctx);
  if (px.data.empty()) throw std::runtime_error("cannot decode " + path);
  return px;
}

struct Diff {
  int max = 0;          // largest difference of one channel value
  double mean = 0;      // mean absolute difference over all channel values
};

// Compares RGBA images; colour of fully transparent pixels is ignored.
Diff diff_rgba(const psd::Pixels& a, const psd::Pixels& b) {
  Diff d;
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) {
    d.max = 256;
    return d;
  }
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); i += 4) {
    bool transparent = a.data[i + 3] == 0 && b.data[i + 3] == 0;
    for (int c = 0; c < 4; ++c) {
      int v = (transparent && c < 3) ? 0 : std::abs(int(a.data[i + c]) - int(b.data[i + c]));
      d.max = std::max(d.max, v);
      sum += v;
    }
  }
  d.mean = a.data.empty() ? 0 : sum / a.data.size();
  return d;
}

// The image matted with white, opaque.
psd::Pixels over_white(psd::Pixels p) {
  for (size_t i = 0; i < p.data.size(); i += 4) {
    const int a = p.data[i + 3];
    for (int c = 0; c < 3; ++c) p.data[i + c] = static_cast<uint8_t>((p.data[i + c] * a + 255 * (255 - a) + 127) / 255);
    p.data[i + 3] = 255;
  }
  return p;
}

std::vector<uint8_t> ramp(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 37 + seed * 91 + (i / 5) * 13) & 0xFF);
  // A run of equal samples so PackBits writes repeat runs too.
  for (size_t i = 0; i < n && i < 6; ++i) v[i] = static_cast<uint8_t>(seed * 40);
  return v;
}

// ---- Generated documents: every depth, compression and container -------------------

struct Format {
  bool psb;
  int depth;
  int compression;
};

class GeneratedFormats : public ::testing::TestWithParam<Format> {};

TEST_P(GeneratedFormats, DecodesTheSamplesWritten) {
  const Format f = GetParam();
  psd_fixture::DocSpec d;
  d.psb = f.psb;
  d.depth = f.depth;
  d.compression = f.compression;
  d.width = 140;  // longer than one PackBits run
  d.height = 3;
  d.channels = 4;
  const size_t n = 140 * 3;
  psd_fixture::LayerSpec l;
  l.top = 0, l.left = 0, l.bottom = 3, l.right = 140;
  for (int id : {-1, 0, 1, 2}) l.channels.push_back({id, ramp(n, id + 2)});
  d.layers.push_back(l);
  for (int c = 0; c < 4; ++c) d.merged.push_back(ramp(n, c + 7));

  auto doc = psd::Document::open_memory(psd_fixture::write(d));
  ASSERT_EQ(doc->is_psb(), f.psb);
  ASSERT_EQ(doc->depth(), f.depth);
  ASSERT_EQ(doc->walk().size(), 1u);
  auto px = doc->walk()[0]->render();
  ASSERT_TRUE(px);
  ASSERT_EQ(px->kind, psd::Pixels::Kind::RGBA);
  ASSERT_EQ(px->data.size(), n * 4);
  // 32-bit colour goes through linear float and back: one step of rounding allowed.
  const int tolerance = f.depth == 32 ? 1 : 0;
  int worst = 0;
  for (size_t i = 0; i < n; ++i) {
    worst = std::max(worst, std::abs(px->data[i * 4 + 0] - l.channels[1].samples[i]));
    worst = std::max(worst, std::abs(px->data[i * 4 + 1] - l.channels[2].samples[i]));
    worst = std::max(worst, std::abs(px->data[i * 4 + 2] - l.channels[3].samples[i]));
    worst = std::max(worst, std::abs(px->data[i * 4 + 3] - l.channels[0].samples[i]));
  }
  EXPECT_LE(worst, tolerance);

  auto merged = doc->merged();
  ASSERT_TRUE(merged);
  worst = 0;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(merged->data[i * 4 + c] - d.merged[c][i]));
  EXPECT_LE(worst, tolerance);
}

std::vector<Format> all_formats() {
  std::vector<Format> v;
  for (bool psb : {false, true})
    for (int depth : {8, 16, 32})
      for (int c : {0, 1, 2, 3}) v.push_back({psb, depth, c});
  return v;
}

std::string format_name(const ::testing::TestParamInfo<Format>& i) {
  static const char* kNames[] = {"Raw", "Rle", "Zip", "ZipPredicted"};
  return std::string(i.param.psb ? "Psb" : "Psd") + std::to_string(i.param.depth) + "bit" +
         kNames[i.param.compression];
}

INSTANTIATE_TEST_SUITE_P(AllDepthsAndCompressions, GeneratedFormats, ::testing::ValuesIn(all_formats()), format_name);

TEST(MergedImage, TransparentCompositeLosesItsWhiteMatte) {
  // Photoshop stores a transparent composite over white: s = c a + 255 (1 - a).
  psd_fixture::DocSpec d;
  d.width = 3, d.height = 1;
  d.channels = 4;
  d.merged_alpha = true;
  psd_fixture::LayerSpec l;
  l.bottom = 1, l.right = 1;
  for (int id : {0, 1, 2}) l.channels.push_back({id, {0}});
  d.layers.push_back(l);
  // Pixels: red at full, half and no coverage.
  d.merged = {{255, 255, 255}, {0, 127, 255}, {0, 127, 255}, {255, 128, 0}};
  auto merged = psd::Document::open_memory(psd_fixture::write(d))->merged();
  ASSERT_TRUE(merged);
  EXPECT_EQ(std::vector<uint8_t>(merged->data.begin(), merged->data.begin() + 8),
            (std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 128}));
  EXPECT_EQ(merged->data[11], 0);
}

// The merged image's extra channel is its transparency when the layer count is
// negative, or when image resources are there but name no channel (Photoshop names
// every alpha channel it writes); a named channel, or a file without resources and a
// positive count, keeps an opaque composite.
TEST(MergedImage, WhichExtraChannelIsTransparency) {
  const std::vector<uint8_t> resolution = {0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1};
  const std::vector<uint8_t> alpha_name = {7, 'A', 'l', 'p', 'h', 'a', ' ', '1'};
  struct Case {
    const char* what;
    bool negative_count;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> resources;
    int alpha;  // of the pixel whose extra channel holds 0
  } cases[] = {
      {"negative layer count", true, {}, 0},
      {"no image resources", false, {}, 255},
      {"resources naming no channel", false, {{1005, resolution}}, 0},
      {"a named alpha channel", false, {{1005, resolution}, {1006, alpha_name}}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    psd_fixture::DocSpec d;
    d.width = 2, d.height = 1;
    d.channels = 4;
    d.merged_alpha = c.negative_count;
    d.resources = c.resources;
    d.layers.push_back(psd_fixture::flat_layer(2, 1, 0, 255));
    d.merged = {{0, 0}, {0, 0}, {0, 0}, {255, 0}};
    auto merged = psd::Document::open_memory(psd_fixture::write(d))->merged();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->data[3], 255);
    EXPECT_EQ(merged->data[7], c.alpha);
  }
}

// ---- User masks on a generated layer -------------------------------------------------

// A 4x2 opaque white layer at (10, 20) with a 2x2 user mask at (11, 20).
std::vector<uint8_t> mask_doc(uint8_t default_color, uint8_t flags) {
  psd_fixture::DocSpec d;
  d.width = 40, d.height = 40;
  psd_fixture::LayerSpec l;
  l.top = 20, l.left = 10, l.bottom = 22, l.right = 14;
  for (int id : {0, 1, 2}) l.channels.push_back({id, std::vector<uint8_t>(8, 255)});
  l.channels.push_back({-2, {0, 64, 128, 255}});
  psd_fixture::Writer m;
  m.u32(20), m.u32(11), m.u32(22), m.u32(13);  // top, left, bottom, right
  m.u8(default_color), m.u8(flags), m.u16(0);
  l.mask = m.bytes;
  d.layers.push_back(l);
  return psd_fixture::write(d);
}

std::vector<int> alphas(const psd::Pixels& px) {
  std::vector<int> a;
  for (size_t i = 3; i < px.data.size(); i += 4) a.push_back(px.data[i]);
  return a;
}

TEST(UserMask, PositionedByItsOwnRectangleWithTheDefaultColourOutside) {
  struct Case {
    const char* what;
    uint8_t default_color, flags;
    std::vector<int> alpha;
  } cases[] = {
      {"default 255", 255, 0, {255, 0, 64, 255, 255, 128, 255, 255}},
      {"default 0", 0, 0, {0, 0, 64, 0, 0, 128, 255, 0}},
      {"disabled", 0, 0x02, {255, 255, 255, 255, 255, 255, 255, 255}},
      {"inverted", 0, 0x04, {255, 255, 191, 255, 255, 127, 0, 255}},
  };
  for (const auto& c : cases) {
    auto doc = psd::Document::open_memory(mask_doc(c.default_color, c.flags));
    auto px = doc->walk()[0]->render();
    ASSERT_TRUE(px) << c.what;
    EXPECT_EQ(alphas(*px), c.alpha) << c.what;
    // Raw pixels carry no mask; the mask channel reads at its own size.
    auto raw = doc->walk()[0]->raw_pixels();
    ASSERT_TRUE(raw) << c.what;
    EXPECT_EQ(raw->kind, psd::Pixels::Kind::RGB);
    auto mask = doc->walk()[0]->channel(-2);
    EXPECT_EQ(mask.width, 2);
    EXPECT_EQ(mask.height, 2);
    EXPECT_EQ(mask.data, (std::vector<uint8_t>{0, 64, 128, 255}));
  }
}

// A feathered user mask is blurred before it cuts the layer: a 60 x 20 opaque layer
// under a mask open on its left half (the mask reaching 30 pixels beyond the layer on
// the other sides) falls off smoothly across the edge instead of in one step, and
// keeps the mask's values well away from it.
std::vector<uint8_t> feathered_mask_doc(double feather) {
  psd_fixture::DocSpec d;
  d.width = 60, d.height = 20;
  psd_fixture::LayerSpec l;
  l.top = 0, l.left = 0, l.bottom = 20, l.right = 60;
  for (int id : {0, 1, 2}) l.channels.push_back({id, std::vector<uint8_t>(60 * 20, 255)});
  l.channels.push_back({-2, std::vector<uint8_t>(60 * 80, 255)});
  psd_fixture::Writer m;
  m.u32(static_cast<uint32_t>(-30)), m.u32(static_cast<uint32_t>(-30)), m.u32(50), m.u32(30);  // t, l, b, r
  m.u8(0), m.u8(feather > 0 ? 0x10 : 0);  // default colour 0; parameters follow
  if (feather > 0) {
    m.u8(0x02);  // user mask feather only
    uint64_t bits;
    std::memcpy(&bits, &feather, 8);
    m.u64(bits);
  }
  while (m.bytes.size() < 20) m.u8(0);
  l.mask = m.bytes;
  d.layers.push_back(l);
  return psd_fixture::write(d);
}

TEST(MaskParameters, FeatherBlursTheUserMask) {
  auto sharp = psd::Document::open_memory(feathered_mask_doc(0))->walk()[0]->render();
  auto soft = psd::Document::open_memory(feathered_mask_doc(4))->walk()[0]->render();
  ASSERT_TRUE(sharp && soft);
  // The middle row.
  const std::vector<int> all_a = alphas(*sharp), all_b = alphas(*soft);
  ASSERT_EQ(all_b.size(), 60u * 20);
  const std::vector<int> a(all_a.begin() + 600, all_a.begin() + 660), b(all_b.begin() + 600, all_b.begin() + 660);
  EXPECT_EQ(a[29], 255);
  EXPECT_EQ(a[30], 0);
  int between = 0;
  for (int x = 1; x < 60; ++x) {
    EXPECT_LE(b[x], b[x - 1]) << "x " << x;
    between += b[x] > 0 && b[x] < 255;
  }
  EXPECT_GE(between, 6) << "a 4-pixel feather spreads the edge over several pixels";
  EXPECT_NEAR(b[29], 128, 20);
  EXPECT_NEAR(b[30], 128, 20);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[59], 0);
}

// Fill opacity ("iOpa") scales the layer's own alpha; the layer opacity does not,
// since the page applies it to the whole layer. A layer of alpha 200 throughout.
TEST(FillOpacity, ScalesTheLayersOwnAlpha) {
  struct Case {
    const char* what;
    bool has_block;
    std::vector<uint8_t> block;
    uint8_t opacity;
    int alpha;
  } cases[] = {
      {"no fill opacity", false, {}, 255, 200},
      {"full fill opacity", true, {255, 0, 0, 0}, 255, 200},
      {"half fill opacity", true, {128, 0, 0, 0}, 255, (200 * 128 + 127) / 255},
      {"no fill", true, {0, 0, 0, 0}, 255, 0},
      {"layer opacity alone", false, {}, 100, 200},
      {"empty block ignored", true, {}, 255, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    psd_fixture::DocSpec d;
    d.width = 3, d.height = 2;
    psd_fixture::LayerSpec l = psd_fixture::flat_layer(3, 2, 90, 200);
    l.opacity = c.opacity;
    if (c.has_block) l.blocks.push_back({"iOpa", c.block});
    d.layers.push_back(l);
    auto px = psd::Document::open_memory(psd_fixture::write(d))->walk()[0]->render();
    ASSERT_TRUE(px);
    for (int a : alphas(*px)) EXPECT_EQ(a, c.alpha);
  }
}

// Mask density lets that share of the layer through where the mask hides it: the
// least alpha of each rendering is 255 - density. The parameters follow the mask's
// flags, or the real user mask's record when the layer has one (mask_parameters.psd).
TEST(MaskParameters, DensityLetsThatShareOfTheLayerThrough) {
  struct Case {
    const char* file;
    const char* layer;
    int least_alpha;
  } cases[] = {
      {"mask-density-vectormask.psd", "Layer 1", 255 - 64},
      {"mask-density-vectormask.psd", "Layer 1 copy", 255 - 128},
      {"mask-density-vectormask.psd", "Layer 1 copy 2", 255 - 191},
      {"mask-density-vectormask.psd", "Layer 1 copy 3", 0},  // no parameters
      {"mask_parameters.psd", "Rectangle 1", 255 - 250},     // vector density 250
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.layer);
    auto doc = psd::Document::open_file(corpus_path(c.file));
    psd::Layer* layer = nullptr;
    for (auto* l : doc->walk())
      if (l->name() == c.layer) layer = l;
    ASSERT_TRUE(layer);
    auto px = layer->render(true);
    ASSERT_TRUE(px);
    int least = 255, most = 0;
    for (size_t i = 3; i < px->data.size(); i += 4) {
      least = std::min<int>(least, px->data[i]);
      most = std::max<int>(most, px->data[i]);
    }
    EXPECT_NEAR(least, c.least_alpha, 3);  // edge anti-aliasing of the path
    EXPECT_EQ(most, 255);
  }
}

// A shape's fill has no edge of its own: below full vector-mask density it shows at
// that share over the whole canvas, far beyond the path whose rectangle it stores
// (layer_mask_data.psd, layer "1": a blue ellipse at 80 % vector density).
TEST(MaskParameters, LowDensityFillCoversTheCanvas) {
  auto doc = psd::Document::open_file(corpus_path("layer_mask_data.psd"));
  psd::Layer* layer = nullptr;
  for (auto* l : doc->walk())
    if (l->name() == "1") layer = l;
  ASSERT_TRUE(layer);
  ASSERT_LT(layer->width(), doc->width());
  auto px = layer->render();
  ASSERT_TRUE(px);
  EXPECT_EQ(px->left, 0);
  EXPECT_EQ(px->top, 0);
  ASSERT_EQ(px->width, doc->width());
  ASSERT_EQ(px->height, doc->height());
  const uint8_t* far = &px->data[(static_cast<size_t>(100) * px->width + 190) * 4];  // right of the path
  EXPECT_NEAR(far[3], 255 - 204, 1);
  EXPECT_NEAR(far[2], 255, 1);  // the fill's blue
}

// 32-bit documents keep fill colours in linear light, as their pixels: the shape
// synthesised from its fill shows the merged image's colour where it alone covers it.
TEST(Fills, ThirtyTwoBitDocumentsInLinearLight) {
  auto doc = psd::Document::open_file(corpus_path("300dpi.psd"));
  psd::Pixels merged = *doc->merged();
  psd::Layer* shape = nullptr;
  for (auto* l : doc->walk())
    if (l->name() == "Shape 2") shape = l;
  ASSERT_TRUE(shape);
  auto px = shape->render(true);
  ASSERT_TRUE(px);
  ASSERT_EQ(px->width, merged.width);
  const size_t at = (static_cast<size_t>(90) * merged.width + 30) * 4;  // red square only
  EXPECT_EQ(px->data[at + 3], 255);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(px->data[at + c], merged.data[at + c], 3) << "channel " << c;
}

// ---- Corpus twins ------------------------------------------------------------------

// How far the two documents of a PSD/PSB pair may differ. Unlisted pairs must decode
// to the same values. Listed pairs were saved apart: their shapes and text were
// anti-aliased again, so edges differ a little and a layer's bounds may move.
struct TwinTolerance {
  int max = 0;           // largest difference of one value, layers and composite
  int bounds_slack = 0;  // pixels by which each edge of a layer's bounds may move
  bool merged = true;    // false: the composites differ by more than edges (see below)
  bool empty_layers = false;  // one side stores layers without pixels
  bool text_relaid = false;   // the type layers were laid out again: their pixels differ
};

const std::map<std::string, TwinTolerance>& twin_tolerances() {
  static const std::map<std::string, TwinTolerance> table = {
      {"2layers.psd", {1}},
      {"masks2.psd", {1}},
      {"mask.psd", {0, 1}},
      {"hidden-groups.psd", {0, 1}},
      {"empty-layer.psd", {0, 2}},
      // Shapes render from their stored pixels, anti-aliased apart in each twin: a
      // value or two past the composites' largest difference (11 and 21).
      {"hidden-layer.psd", {12}},
      {"group.psd", {11, 1}},
      {"smart-object-slice.psd", {17, 1}},
      {"layer_mask_data.psd", {23}},
      {"clipping-mask.psd", {23, 1}},
      {"gray1.psd", {26, 1}},
      {"text.psd", {40}},
      {"transparentbg.psd", {42}},
      {"layer_comps.psd", {54}},
      {"masks.psd", {65}},
      // Its text was laid out again: the glyphs moved, the line is 5 pixels wider.
      {"pen-text.psd", {.bounds_slack = 5, .merged = false, .text_relaid = true}},
      // The PSD's shapes store no pixels; the PSB's do.
      {"note.psd", {0, 0, false, true}},
      // One side stores two layers without pixels.
      {"broken-groups.psd", {0, 0, true, true}},
  };
  return table;
}

// The image on a canvas of the given box, transparent outside its own bounds.
psd::Pixels placed(const psd::Pixels& p, int left, int top, int box_left, int box_top, int box_w, int box_h) {
  psd::Pixels out;
  out.width = box_w;
  out.height = box_h;
  out.data.assign(static_cast<size_t>(box_w) * box_h * 4, 0);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int c = 0; c < 4; ++c)
        out.data[((static_cast<size_t>(y + top - box_top)) * box_w + (x + left - box_left)) * 4 + c] =
            p.data[(static_cast<size_t>(y) * p.width + x) * 4 + c];
  return out;
}

// Renders every layer of both documents and expects the same records and pixels
// within the pair's tolerance, and a mean difference of at most `mean`. A layer whose
// bounds moved is compared on the union of both bounds. Returns how many layers were
// compared.
int compare_documents(const std::string& a_name, const std::string& b_name, const TwinTolerance& t, double mean) {
  auto a = psd::Document::open_file(corpus_path(a_name));
  auto b = psd::Document::open_file(corpus_path(b_name));
  EXPECT_EQ(a->width(), b->width()) << a_name;
  EXPECT_EQ(a->height(), b->height()) << a_name;
  auto la = a->walk(), lb = b->walk();
  EXPECT_EQ(la.size(), lb.size()) << a_name;
  int compared = 0;
  for (size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
    SCOPED_TRACE(a_name + " layer " + std::to_string(i) + " \"" + la[i]->name() + "\"");
    EXPECT_EQ(la[i]->name(), lb[i]->name());
    EXPECT_EQ(la[i]->is_group(), lb[i]->is_group());
    EXPECT_EQ(la[i]->is_visible(), lb[i]->is_visible());
    psd::Layer& x = *la[i];
    psd::Layer& y = *lb[i];
    if (x.width() * x.height() == 0 || y.width() * y.height() == 0) {
      EXPECT_TRUE(t.empty_layers || (x.width() * x.height() == 0 && y.width() * y.height() == 0))
          << "pixels on one side only";
      continue;
    }
    EXPECT_LE(std::abs(x.left() - y.left()), t.bounds_slack);
    EXPECT_LE(std::abs(x.top() - y.top()), t.bounds_slack);
    EXPECT_LE(std::abs(x.left() + x.width() - y.left() - y.width()), t.bounds_slack);
    EXPECT_LE(std::abs(x.top() + x.height() - y.top() - y.height()), t.bounds_slack);
    auto pa = x.render(), pb = y.render();
    EXPECT_EQ(pa.has_value(), pb.has_value());
    if (!pa || !pb || (t.text_relaid && x.kind() == "type")) continue;
    Diff d;
    if (x.left() == y.left() && x.top() == y.top() && x.width() == y.width() && x.height() == y.height()) {
      d = diff_rgba(*pa, *pb);
      EXPECT_LE(d.max, t.max);
    } else {
      // Moved edges differ by up to a whole pixel; the mean still shows a wrong layer.
      int left = std::min(x.left(), y.left()), top = std::min(x.top(), y.top());
      int w = std::max(x.left() + x.width(), y.left() + y.width()) - left;
      int h = std::max(x.top() + x.height(), y.top() + y.height()) - top;
      d = diff_rgba(placed(*pa, x.left(), x.top(), left, top, w, h), placed(*pb, y.left(), y.top(), left, top, w, h));
    }
    EXPECT_LE(d.mean, mean);
    ++compared;
  }
  if (t.merged) {
    // Composites as they show, over white: where a composite is nearly transparent its
    // colour, recovered from the matted one, is noise.
    Diff d = diff_rgba(over_white(*a->merged()), over_white(*b->merged()));
    EXPECT_LE(d.max, t.max) << a_name << " merged";
    EXPECT_LE(d.mean, mean) << a_name << " merged";
  }
  return compared;
}

TEST(CorpusTwins, PsdAndPsbDecodeAlike) {
  int pairs = 0, layers = 0;
  std::set<std::string> listed_seen;
  for (const auto& e : fs::recursive_directory_iterator(corpus_path(""))) {
    if (e.path().extension() != ".psd") continue;
    fs::path twin = e.path();
    twin.replace_extension(".psb");
    if (!fs::exists(twin)) continue;
    std::string a = fs::relative(e.path(), corpus_path("")).string();
    std::string b = fs::relative(twin, corpus_path("")).string();
    // vector-mask's twins store different paths for "Background copy" (checked in
    // VectorMaskTwinsStoreDifferentPaths below).
    if (a == "vector-mask.psd") continue;
    auto listed = twin_tolerances().find(a);
    if (listed != twin_tolerances().end()) listed_seen.insert(a);
    layers += compare_documents(a, b, listed == twin_tolerances().end() ? TwinTolerance{} : listed->second, 0.5);
    ++pairs;
  }
  for (const auto& [name, tolerance] : twin_tolerances()) EXPECT_TRUE(listed_seen.count(name)) << name << " not found";
  std::printf("[ twins    ] %d PSD/PSB pairs, %d layers compared\n", pairs, layers);
  EXPECT_GE(pairs, 30);
  EXPECT_GE(layers, 50);
}

// vector-mask.psd's "Background copy" has an initial fill record and one combined
// ellipse: Photoshop's composite shows the ellipse alone, so the corners are hidden.
// Its PSB twin stores the initial fill record and no path, which reveals the layer.
TEST(CorpusTwins, VectorMaskTwinsStoreDifferentPaths) {
  for (auto [file, corner_alpha] : {std::pair{"vector-mask.psd", 0}, std::pair{"vector-mask.psb", 255}}) {
    auto doc = psd::Document::open_file(corpus_path(file));
    psd::Layer* layer = nullptr;
    for (auto* l : doc->walk())
      if (l->name() == "Background copy") layer = l;
    ASSERT_TRUE(layer) << file;
    auto px = layer->render();
    ASSERT_TRUE(px) << file;
    EXPECT_EQ(px->data[3], corner_alpha) << file;
    const size_t centre = (static_cast<size_t>(px->height / 2) * px->width + px->width / 2) * 4;
    EXPECT_EQ(px->data[centre + 3], 255) << file;
  }
}

TEST(CorpusTwins, DepthsDecodeAlike) {
  // 16-bit scales down exactly; 32-bit is linear float through the sRGB curve.
  EXPECT_EQ(compare_documents("16bit5x5.psd", "32bit5x5.psd", {.max = 1}, 0.5), 3);
  // One side of each stores its gradient fill layer without pixels.
  const TwinTolerance layers_only{.max = 2, .merged = false, .empty_layers = true};
  compare_documents("colormodes/4x4_8bit_rgb.psd", "colormodes/4x4_16bit_rgb.psd", layers_only, 1.0);
  compare_documents("colormodes/4x4_8bit_grayscale.psd", "colormodes/4x4_16bit_grayscale.psd", layers_only, 1.0);
  compare_documents("colormodes/4x4_8bit_cmyk.psd", "colormodes/4x4_16bit_cmyk.psd", layers_only, 1.0);
}

TEST(CorpusTwins, ColourModesShowTheSamePicture) {
  // The same gradient saved in each mode. Indexed and 16-bit are exact conversions;
  // Lab goes through D50 XYZ to sRGB and its gradient was interpolated in Lab, so the
  // corners agree and the middle less; CMYK uses the plain formula without a colour
  // profile, so it is checked loosely.
  auto rgb = *psd::Document::open_file(corpus_path("colormodes/4x4_8bit_rgb.psd"))->merged();
  struct Case {
    const char* name;
    int max;
    double mean;
  } cases[] = {
      {"colormodes/4x4_8bit_rgba.psd", 1, 0.2},  {"colormodes/4x4_8bit_index_color.psd", 1, 0.2},
      {"colormodes/4x4_16bit_rgb.psd", 2, 0.5},  {"colormodes/4x4_8bit_lab.psd", 48, 8},
      {"colormodes/4x4_16bit_lab.psd", 48, 8},  {"colormodes/4x4_8bit_cmyk.psd", 80, 15},
  };
  for (const auto& c : cases) {
    auto m = psd::Document::open_file(corpus_path(c.name))->merged();
    ASSERT_TRUE(m) << c.name;
    Diff d = diff_rgba(rgb, *m);
    EXPECT_LE(d.max, c.max) << c.name;
    EXPECT_LE(d.mean, c.mean) << c.name;
  }
  auto gray = *psd::Document::open_file(corpus_path("colormodes/4x4_8bit_grayscale.psd"))->merged();
  for (const char* name : {"colormodes/4x4_8bit_duotone.psd", "colormodes/4x4_16bit_grayscale.psd"})
    EXPECT_LE(diff_rgba(gray, *psd::Document::open_file(corpus_path(name))->merged()).max, 1) << name;
  // Bitmap: 1-bit black and white.
  auto bitmap = *psd::Document::open_file(corpus_path("colormodes/4x4_1bit_bitmap.psd"))->merged();
  for (size_t i = 0; i < bitmap.data.size(); i += 4) {
    EXPECT_TRUE(bitmap.data[i] == 0 || bitmap.data[i] == 255);
    EXPECT_EQ(bitmap.data[i], bitmap.data[i + 2]);
  }
}

// ---- Merged images against reference renderings ---------------------------------

TEST(ReferenceImages, MergedImagesMatchTheirPngs) {
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus_path(""))) {
    if (e.path().extension() != ".png") continue;
    fs::path doc_path = e.path();
    doc_path.replace_extension(".psd");
    if (!fs::exists(doc_path)) continue;
    SCOPED_TRACE(doc_path.string());
    auto doc = psd::Document::open_file(doc_path.string());
    auto merged = doc->merged();
    ASSERT_TRUE(merged);
    psd::Pixels ref = decode_png(e.path().string());
    bool opaque = true;
    for (size_t i = 3; i < ref.data.size(); i += 4) opaque &= ref.data[i] == 255 && merged->data[i] == 255;
    if (!opaque) continue;  // the reference is the layers' composite, not the stored one
    Diff d = diff_rgba(*merged, ref);
    if (doc->color_mode() == psd::ColorMode::RGB) {
      // The stored composite agrees with the reference up to rounding.
      EXPECT_LE(d.mean, 1.0);
      EXPECT_LE(d.max, 8);
    } else {
      // Gray and CMYK references were made through the documents' colour profiles
      // (dot gain, press inks); the plain conversions here stay close, and a swapped,
      // uninverted or misplaced channel would be far off.
      EXPECT_LE(d.mean, 20.0);
    }
    ++checked;
  }
  std::printf("[ refs     ] %d merged images compared with reference PNGs\n", checked);
  EXPECT_GE(checked, 35);
}

// Layers with user and vector masks against another renderer's layer images, which
// include the layer opacity (128 here) and are placed at their own origin on the
// canvas. ellipse2 is a shape without pixels: it is synthesised from its fill and
// path, then cut by its user mask.
TEST(ReferenceImages, MaskedLayersMatchTheirPngs) {
  auto doc = psd::Document::open_file(corpus_path("masks/2.psd"));
  struct Case {
    const char* layer;
    const char* png;
    int png_left, png_top;
  } cases[] = {{"ellipse1", "masks/2-ellipse1.png", 0, 0},
               {"ellipse2", "masks/2-ellipse2.png", 8, 16},
               {"ellipse3", "masks/2-ellipse3.png", 8, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    psd::Layer* layer = nullptr;
    for (auto* l : doc->walk())
      if (l->name() == c.layer) layer = l;
    ASSERT_TRUE(layer);
    auto px = layer->render(true);
    ASSERT_TRUE(px);
    psd::Pixels ref = decode_png(corpus_path(c.png));
    int worst = 0, covered = 0;
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x) {
        const int ox = c.png_left + x - layer->left(), oy = c.png_top + y - layer->top();
        int ours = 0;
        if (ox >= 0 && oy >= 0 && ox < px->width && oy < px->height)
          ours = px->data[(static_cast<size_t>(oy) * px->width + ox) * 4 + 3] * layer->opacity() / 255;
        const int theirs = ref.data[(static_cast<size_t>(y) * ref.width + x) * 4 + 3];
        worst = std::max(worst, std::abs(ours - theirs));
        covered += theirs > 0;
      }
    EXPECT_GT(covered, 400);
    EXPECT_LE(worst, 24);  // anti-aliasing of edges differs between renderers
  }
}

// Small files are read whole and large ones mapped (from 4 MB): both give the samples
// written, a large one's layer and merged image included.
TEST(FileAccess, SmallFilesReadAndLargeFilesMappedDecodeAlike) {
  for (int side : {40, 1200}) {  // files of 13 KB and 11.5 MB (raw samples)
    SCOPED_TRACE(side);
    psd_fixture::DocSpec d;
    d.compression = 0;  // raw, so the file's size follows the pixel count
    d.width = side;
    d.height = side;
    d.channels = 4;
    const size_t n = static_cast<size_t>(side) * side;
    psd_fixture::LayerSpec l;
    l.bottom = side, l.right = side;
    for (int id : {-1, 0, 1, 2}) l.channels.push_back({id, ramp(n, id + 3)});
    d.layers.push_back(l);
    for (int c = 0; c < 4; ++c) d.merged.push_back(ramp(n, c + 11));
    const std::vector<uint8_t> bytes = psd_fixture::write(d);
    testing_support::TempDir dir;
    testing_support::write_file(dir.path() + "/doc.psd", std::string(bytes.begin(), bytes.end()));

    auto doc = psd::Document::open_file(dir.path() + "/doc.psd");
    ASSERT_EQ(doc->walk().size(), 1u);
    auto px = doc->walk()[0]->render();
    ASSERT_TRUE(px);
    ASSERT_EQ(px->data.size(), n * 4);
    auto merged = doc->merged();
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->data.size(), n * 4);
    for (size_t i = 0; i < n; i += 97) {  // a spread of pixels: every channel, every row
      for (int c = 0; c < 3; ++c) ASSERT_EQ(px->data[i * 4 + c], l.channels[c + 1].samples[i]) << i;
      ASSERT_EQ(px->data[i * 4 + 3], l.channels[0].samples[i]) << i;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(merged->data[i * 4 + c], d.merged[c][i]) << i;
    }
  }
}

}  // namespace
