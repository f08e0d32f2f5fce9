// Adjustment layers, artboards and group blend modes read from hand-built blocks:
// each adjustment kind's settings as the page receives them, damaged blocks refused
// with a psd::Error, and the corpus's adjustment documents read without failure.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "psd/psd.h"
#include "psd_blocks.h"
#include "psd_fixture.h"
#include "test_support.h"

using psd_blocks::Bytes;
using psd_fixture::DocSpec;
using psd_fixture::LayerSpec;

namespace {

// A document whose only layer carries the given tagged blocks.
std::unique_ptr<psd::Document> one_layer(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blocks) {
  DocSpec d;
  LayerSpec l;
  l.name = "Adjustment";
  l.blocks = blocks;
  d.layers.push_back(l);
  // The spec is serialised to PSD bytes and parsed back, so what the tests inspect has passed
  // through the reader and not just the spec.
  return psd::Document::open_memory(psd_fixture::write(d));
}

// Reads the adjustment of the document's only layer. A missing adjustment is recorded as a
// non-fatal failure, since gtest's ASSERT macros cannot be used in a function that returns a
// value; the caller then goes on with a default Adjustment.
psd::Adjustment adjustment_of(const std::string& key, const std::vector<uint8_t>& body) {
  auto doc = one_layer({{key, body}});
  auto a = doc->walk().at(0)->adjustment();
  EXPECT_TRUE(a.has_value()) << key;
  return a ? *a : psd::Adjustment{};
}

// The key must be present, because the result of find is dereferenced straight away.
double num(const psd::Value& v, const char* key) { return v.find(key)->as_number(); }

TEST(PsdAdjustments, LevelsReadCompositeThenChannelRecords) {
  Bytes b;
  b.u32(0x00020000u | 10);  // version 2, then the first record's input floor 10
  // Writes the last four 16-bit values of a five-value record, high byte first. The record's first
  // value already went out as the low half of the u32 above.
  auto rec = [&](uint16_t a, uint16_t c, uint16_t d, uint16_t e) {
    b.u8(a >> 8).u8(a & 0xFF).u8(c >> 8).u8(c & 0xFF).u8(d >> 8).u8(d & 0xFF).u8(e >> 8).u8(e & 0xFF);
  };
  rec(240, 5, 250, 150);  // composite: in 10..240, out 5..250, gamma 1.5
  // Twenty-eight neutral records of ten bytes: input 0 to 255, output 0 to 255, gamma 100 meaning
  // 1.0. With the composite that makes 29 records, of which four channels are expected back.
  for (int i = 0; i < 28; ++i) { b.u32(0x000000FF); b.u32(0x000000FF); b.u8(0).u8(100); }
  psd::Adjustment a = adjustment_of("levl", b.b);
  EXPECT_EQ(a.kind, "levels");
  const auto& channels = a.params.find("channels")->as_list();
  ASSERT_EQ(channels.size(), 4u);
  EXPECT_EQ(num(channels[0], "inBlack"), 10);
  EXPECT_EQ(num(channels[0], "inWhite"), 240);
  EXPECT_EQ(num(channels[0], "outBlack"), 5);
  EXPECT_EQ(num(channels[0], "outWhite"), 250);
  EXPECT_DOUBLE_EQ(num(channels[0], "gamma"), 1.5);
  EXPECT_EQ(num(channels[1], "inWhite"), 255);
}

TEST(PsdAdjustments, CurvesPreferTheChannelIndexedPart) {
  Bytes b;
  b.u8(0).u8(0).u8(1).u32(0x1);  // filler, version 1, composite only
  // This first part is a straight composite line of two points. Had the reader used it, the checks
  // below for one curve on channel 3 with three points would fail.
  b.u8(0).u8(2).u32((0u << 16) | 0).u32((255u << 16) | 255);
  b.raw("Crv ").u8(0).u8(4).u32(1);  // version 4, one curve
  b.u8(0).u8(3).u8(0).u8(3);        // blue (channel 3), three points as (output, input)
  // Each word holds the output in its high half and the input in its low half, so (200 << 16) |
  // 128 must come back as the pair 128, 200. Unequal numbers make a swap visible.
  b.u32((10u << 16) | 0).u32((200u << 16) | 128).u32((255u << 16) | 255);
  psd::Adjustment a = adjustment_of("curv", b.b);
  EXPECT_EQ(a.kind, "curves");
  const auto& curves = a.params.find("curves")->as_list();
  ASSERT_EQ(curves.size(), 1u);
  EXPECT_EQ(num(curves[0], "channel"), 3);
  const auto& points = curves[0].find("points")->as_list();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1].as_list()[0].as_number(), 128);  // input
  EXPECT_EQ(points[1].as_list()[1].as_number(), 200);  // output
}

// Fixed-layout kinds: block bytes and one member each must read back.
TEST(PsdAdjustments, FixedLayoutKinds) {
  struct Case {
    std::string key, kind, member;
    std::vector<uint8_t> body;
    double expected;
  };
  // Converting to uint16_t wraps negatives into two's complement: -30 becomes 0xFFE2 and is
  // written as FF E2.
  auto i16s = [](std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.u8(uint8_t(uint16_t(x) >> 8)).u8(uint8_t(x));
    return b.b;
  };
  Bytes e;
  e.u8(0).u8(1);
  // memcpy takes the float's bit pattern unchanged, so 1.5f goes out as 0x3FC00000; a plain
  // conversion to uint32_t would write 1.
  auto f32 = [&](float f) { uint32_t u; std::memcpy(&u, &f, 4); e.u32(u); };
  f32(1.5f), f32(0.1f), f32(2.0f);
  // Three triples: midtones are the second, starting with -20, and highlights the third, ending
  // with 55. The byte appended next is the preserve luminosity flag.
  std::vector<uint8_t> balance = i16s({10, 0, 0, -20, 30, 0, 0, 0, 55});
  balance.push_back(1);
  const Case cases[] = {
      {"post", "posterize", "levels", i16s({4, 0}), 4},
      {"thrs", "threshold", "level", i16s({128, 0}), 128},
      {"expA", "exposure", "exposure", e.b, 1.5},
      {"brit", "brightnessContrast", "contrast", i16s({20, -30, 127, 0}), -30},
  };
  for (const auto& c : cases) {
    psd::Adjustment a = adjustment_of(c.key, c.body);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_NEAR(num(a.params, c.member.c_str()), c.expected, 1e-6) << c.key;
  }
  // Invert has no settings, so an empty body must still give an adjustment.
  psd::Adjustment inv = adjustment_of("nvrt", {});
  EXPECT_EQ(inv.kind, "invert");
  psd::Adjustment bal = adjustment_of("blnc", balance);
  EXPECT_EQ(bal.params.find("midtones")->as_list()[0].as_number(), -20);
  EXPECT_EQ(bal.params.find("highlights")->as_list()[2].as_number(), 55);
  EXPECT_TRUE(bal.params.find("preserveLuminosity")->as_bool());
}

// A version 2 photo filter keeps its colour as a colour record: Photoshop's warming
// filter (85) stores Lab 67.06, 32, 120 (a and b signed), sRGB 236, 138, 0.
TEST(PsdAdjustments, PhotoFilterLabColour) {
  Bytes b;
  b.u8(0).u8(2).u8(0).u8(7);                           // version 2, colour space 7 (Lab)
  // Components are 16-bit hundredths: 0x1a32 is 6706, so L is 67.06. The record has room for four
  // components; Lab uses three and the last stays zero.
  b.u8(0x1a).u8(0x32).u8(0x0c).u8(0x80).u8(0x2e).u8(0xe0).u8(0).u8(0);  // L 6706, a 3200, b 12000
  b.u32(25).u8(1);                                     // density 25 %, preserve luminosity
  psd::Adjustment a = adjustment_of("phfl", b.b);
  EXPECT_EQ(a.kind, "photoFilter");
  const psd::Value& c = *a.params.find("color");
  EXPECT_EQ(num(c, "r"), 236);
  EXPECT_EQ(num(c, "g"), 138);
  EXPECT_EQ(num(c, "b"), 0);
  EXPECT_EQ(num(a.params, "density"), 25);
  // A negative b (blue side) reads as signed.
  Bytes blue;
  // 0xec78 is 60536 unsigned but -5000 signed, which gives b = -50. Read as unsigned it would be a
  // strong yellow, and the blue-over-red check below would fail.
  blue.u8(0).u8(2).u8(0).u8(7).u8(0x13).u8(0x88).u8(0).u8(0).u8(0xec).u8(0x78).u8(0).u8(0);  // L 50, b -50
  blue.u32(25).u8(1);
  psd::Adjustment cool = adjustment_of("phfl", blue.b);
  const psd::Value& cc = *cool.params.find("color");
  EXPECT_GT(num(cc, "b"), num(cc, "r") + 60);
}

TEST(PsdAdjustments, HueSaturationMasterAndRanges) {
  Bytes b;
  b.u8(0).u8(2).u8(0).u8(0);                          // version, not colorized
  // Two triples of hue, saturation and lightness: the first serves colorize mode, the second is
  // the master. Expecting -40 and 50 shows that the second one is used.
  for (int v : {0, 25, 0, -40, 50, 10}) b.u8(uint8_t(uint16_t(v) >> 8)).u8(uint8_t(v));
  // Six records of seven values: four range bounds in degrees, then hue, saturation and lightness.
  // The bounds 315, 345, 15, 45 run through 0, so they are not ascending. Only the first record
  // shifts the hue, by 30.
  for (int r = 0; r < 6; ++r)
    for (int v : {315, 345, 15, 45, r == 0 ? 30 : 0, 0, 0}) b.u8(uint8_t(uint16_t(v) >> 8)).u8(uint8_t(v));
  psd::Adjustment a = adjustment_of("hue2", b.b);
  EXPECT_EQ(a.kind, "hueSaturation");
  EXPECT_FALSE(a.params.find("colorize")->as_bool());
  EXPECT_EQ(num(*a.params.find("master"), "hue"), -40);
  EXPECT_EQ(num(*a.params.find("master"), "saturation"), 50);
  const auto& ranges = a.params.find("ranges")->as_list();
  ASSERT_EQ(ranges.size(), 6u);
  EXPECT_EQ(num(ranges[0], "hue"), 30);
  EXPECT_EQ(ranges[0].find("range")->as_list()[0].as_number(), 315);
}

TEST(PsdAdjustments, DamagedBlocksThrow) {
  // The levl and hue2 bodies stop early, curv announces 65535 points with none following, and vibA
  // starts with 9 where a descriptor block carries version 16.
  for (const auto& [key, body] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"levl", {0, 2, 0}}, {"curv", {0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF}}, {"hue2", {0, 2}}, {"vibA", {0, 0, 0, 9}}}) {
    // Opening happens outside EXPECT_THROW: a damaged adjustment block must not stop the document
    // from opening, and the error is due only when the adjustment is asked for.
    auto doc = one_layer({{key, body}});
    EXPECT_THROW(doc->walk().at(0)->adjustment(), psd::Error) << key;
  }
  // A layer without an adjustment block is no error and gives an empty optional.
  auto plain = one_layer({});
  EXPECT_FALSE(plain->walk().at(0)->adjustment().has_value());
}

TEST(PsdAdjustments, GroupBlendModeAndArtboard) {
  DocSpec d;
  LayerSpec divider;
  divider.name = "</Layer group>";
  divider.blocks = {{"lsct", {0, 0, 0, 3}}};
  LayerSpec member = psd_fixture::flat_layer(4, 3, 100, 255);
  LayerSpec group;
  group.name = "Board";
  Bytes sect;
  sect.u32(1).raw("8BIM").raw("mul ");
  Bytes art;
  // Each header's count must match the items written after it: three here, four in the rectangle,
  // three in the colour.
  art.u32(16).header("artboard", 3);
  art.id("artboardRect").raw("Objc").header("classFloatRect", 4);
  // The stored order is top, left, bottom, right, and the four values differ, so mixed-up edges
  // would show.
  art.id("Top ").raw("doub").f64(1).id("Left").raw("doub").f64(2).id("Btom").raw("doub").f64(3).id("Rght").raw("doub").f64(4);
  art.id("artboardBackgroundType").raw("long").u32(4);
  art.id("Clr ").raw("Objc").header("RGBC", 3).id("Rd  ").raw("doub").f64(10).id("Grn ").raw("doub").f64(20).id("Bl  ").raw("doub").f64(30);
  group.blocks = {{"lsct", sect.b}, {"artb", art.b}};
  // Layers are stored bottom to top, so a group's closing divider (lsct type 3) comes first, then
  // its members, then the layer that carries the group's name and blocks.
  d.layers = {divider, member, group};
  auto doc = psd::Document::open_memory(psd_fixture::write(d));
  const psd::Layer* g = doc->top_level().at(0);
  ASSERT_TRUE(g->is_group());
  EXPECT_EQ(g->group_blend_mode(), "mul ");
  auto a = g->artboard();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->left, 2);
  EXPECT_EQ(a->top, 1);
  EXPECT_EQ(a->right, 4);
  EXPECT_EQ(a->bottom, 3);
  EXPECT_TRUE(a->background);
  EXPECT_EQ(a->r, 10);
  EXPECT_EQ(a->g, 20);
  EXPECT_EQ(a->b, 30);
  // The artboard belongs to the group alone; its member must not report one.
  EXPECT_FALSE(g->children().at(0)->artboard().has_value());
}

// Every adjustment layer of the corpus's adjustment documents reads.
TEST(PsdAdjustments, CorpusAdjustmentLayersRead) {
  const auto dir = std::filesystem::path(LAYOVA_SHARED_DIR) / "corpus/psd-tools/adjustments";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus";
  int read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".psd") continue;
    auto doc = psd::Document::open_file(entry.path().string());
    for (const psd::Layer* l : doc->walk()) {
      if (l->is_group() || l->kind() == "pixel") continue;
      // Catching per layer names the offending file and lets the remaining layers and documents
      // still be read.
      try {
        if (l->adjustment()) ++read;
      } catch (const psd::Error& e) {
        ADD_FAILURE() << entry.path().filename() << ": " << e.what();
      }
    }
  }
  // Guards against a hollow pass: layers giving no adjustment raise no error, so without this
  // count the test could succeed having read nothing.
  EXPECT_GT(read, 20);
}

}  // namespace
