// The PSD import called directly: small documents built here show the walk (order,
// ids without gaps, groups skipped), the capture before forcing, the failure
// outcomes, the spool files and the document resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/import/psd_import.h"
#include "app/import/worker_pool.h"
#include "image/image.h"
#include "psd/psd.h"
#include "descriptor_bytes.h"
#include "psd_fixture.h"
#include "test_support.h"

namespace layova {
namespace {

namespace fs = std::filesystem;

// ---- A writer for small 8-bit RGB documents with raw (uncompressed) channels.

struct TestLayer {
  std::string name;
  int left = 0, top = 0, width = 0, height = 0;
  std::array<uint8_t, 4> rgba{255, 0, 0, 255};
  bool visible = true;
  uint8_t opacity = 255;
  std::string blend = "norm";
  bool clipping = false;
  int section = -1;     // "lsct" divider type: 1 a group's own record, 3 the group's lower end
  bool damaged = false;  // channel data under a compression method that does not exist
};

struct Writer {
  std::string out;
  void u8(int v) { out += static_cast<char>(v & 0xff); }
  void u16(int v) { u8(v >> 8); u8(v); }
  void u32(uint32_t v) { u16(static_cast<int>(v >> 16)); u16(static_cast<int>(v & 0xffff)); }
  void bytes(const std::string& s) { out += s; }
};

std::string make_psd(int width, int height, const std::vector<TestLayer>& layers,
                     const std::vector<std::pair<uint16_t, std::string>>& resources = {}) {
  Writer w;
  w.bytes("8BPS");
  w.u16(1);
  w.bytes(std::string(6, '\0'));
  w.u16(3);
  w.u32(height);
  w.u32(width);
  w.u16(8);
  w.u16(3);  // RGB
  w.u32(0);  // colour mode data

  Writer res;
  for (const auto& [id, data] : resources) {
    res.bytes("8BIM");
    res.u16(id);
    res.u16(0);  // empty Pascal name, padded to even
    res.u32(static_cast<uint32_t>(data.size()));
    res.bytes(data);
    if (data.size() % 2) res.u8(0);
  }
  w.u32(static_cast<uint32_t>(res.out.size()));
  w.bytes(res.out);

  Writer info;
  info.u16(static_cast<int>(layers.size()));
  Writer pixels;
  for (const auto& l : layers) {
    size_t plane = static_cast<size_t>(l.width) * l.height;
    info.u32(l.top);
    info.u32(l.left);
    info.u32(l.top + l.height);
    info.u32(l.left + l.width);
    info.u16(4);
    for (int id : {-1, 0, 1, 2}) {
      info.u16(id);
      info.u32(static_cast<uint32_t>(2 + plane));
    }
    info.bytes("8BIM");
    info.bytes(l.blend);
    info.u8(l.opacity);
    info.u8(l.clipping ? 1 : 0);
    info.u8(l.visible ? 0 : 2);
    info.u8(0);
    Writer extra;
    extra.u32(0);  // no mask
    extra.u32(0);  // no blending ranges
    extra.u8(static_cast<int>(l.name.size()));
    extra.bytes(l.name);
    while ((extra.out.size() - 8) % 4) extra.u8(0);
    if (l.section >= 0) {
      extra.bytes("8BIMlsct");
      extra.u32(4);
      extra.u32(l.section);
    }
    info.u32(static_cast<uint32_t>(extra.out.size()));
    info.bytes(extra.out);
    for (int c : {3, 0, 1, 2}) {
      pixels.u16(l.damaged ? 9 : 0);
      pixels.bytes(std::string(plane, static_cast<char>(l.rgba[c])));
    }
  }
  info.bytes(pixels.out);
  if (info.out.size() % 2) info.u8(0);
  w.u32(static_cast<uint32_t>(info.out.size() + 8));
  w.u32(static_cast<uint32_t>(info.out.size()));
  w.bytes(info.out);
  w.u32(0);  // global mask info

  w.u16(0);  // merged image, raw
  w.bytes(std::string(static_cast<size_t>(width) * height * 3, '\xff'));
  return w.out;
}

TestLayer pixel_layer(const std::string& name, int left, int top, int width, int height) {
  TestLayer l;
  l.name = name;
  l.left = left;
  l.top = top;
  l.width = width;
  l.height = height;
  return l;
}

TestLayer group_end() {
  TestLayer l;
  l.name = "</Layer group>";
  l.section = 3;
  return l;
}

TestLayer group(const std::string& name, bool visible, uint8_t opacity) {
  TestLayer l;
  l.name = name;
  l.section = 1;
  l.visible = visible;
  l.opacity = opacity;
  l.blend = "pass";
  return l;
}

image::Image decode_uri(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.compare(0, prefix.size(), prefix), 0);
  return image::decode(testing_support::base64_decode(uri.substr(prefix.size())));
}

std::vector<std::string> spool_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// The id's n, checked against the "layer_{n}_{t}" form.
long long id_number(const Json& record) {
  static const std::regex kId("layer_(0|[1-9][0-9]*)_[1-9][0-9]*");
  std::string id = record["id"];
  EXPECT_TRUE(std::regex_match(id, kId)) << id;
  return std::stoll(id.substr(6));
}

// ---- Resolution

TEST(PsdResolution, FromResolutionInfo) {
  struct Case {
    std::vector<std::pair<uint16_t, std::string>> resources;
    double resolution;
  };
  const std::string rest("\x00\x01\x00\x02\x01\x2c\x00\x00\x00\x01\x00\x02", 12);
  const Case cases[] = {
      {{{1005, std::string("\x01\x2c\x00\x00", 4) + rest}}, 300.0},
      {{{1005, std::string("\x00\x48\x80\x00", 4) + rest}}, 72.5},
      {{{1005, std::string("\x00\x00\x00\x00", 4) + rest}}, 0.0},
      {{{1005, std::string("\x80\x00\x00\x00", 4)}}, 32768.0},
      {{{1005, std::string("\xff\xff\xff\xff", 4)}}, 4294967295.0 / 65536.0},
      {{{1005, std::string("\x01\x2c\x00", 3)}}, 72.0},  // short
      {{{1005, ""}}, 72.0},                                 // empty
      {{{1006, std::string("\x01\x2c\x00\x00", 4)}}, 72.0},  // missing
      {{}, 72.0},                                           // no image resources at all
  };
  for (const auto& c : cases) {
    std::string bytes = make_psd(4, 4, {}, c.resources);
    auto doc = psd::Document::open_memory(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_DOUBLE_EQ(get_psd_resolution(*doc), c.resolution);
  }
}

// ---- Import

class ImportPsd : public ::testing::Test {
 protected:
  Reply run(const std::string& bytes) {
    Reply reply = with_json_body(import_psd(bytes, dir.path()));
    EXPECT_TRUE(spool_files(dir.path()).empty()) << "a spool file remains";
    return reply;
  }
  testing_support::TempDir dir;
};

TEST_F(ImportPsd, TopmostFirstWithIdsWithoutGaps) {
  TestLayer damaged = pixel_layer("Damaged", 2, 3, 5, 5);
  damaged.damaged = true;
  TestLayer empty = pixel_layer("Empty", 0, 0, 0, 0);
  Reply reply = run(make_psd(30, 20, {pixel_layer("A", 0, 0, 30, 20), damaged, pixel_layer("B", -4, -3, 10, 8), empty,
                                      pixel_layer("C", 25, 15, 10, 10)}));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["width"], 30);
  EXPECT_EQ(reply.body["height"], 20);
  const Json& layers = reply.body["layers"];
  ASSERT_EQ(layers.size(), 5u);
  const char* names[] = {"C", "Empty", "B", "Damaged", "A"};
  const char* kinds[] = {"pixel", "empty", "pixel", "pixel", "pixel"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(layers[i]["name"], names[i]);
    EXPECT_EQ(layers[i]["kind"], kinds[i]);
    EXPECT_EQ(id_number(layers[i]), 4 - i);
  }
  EXPECT_EQ(layers[2]["bounds"], (Json{{"left", -4}, {"top", -3}, {"width", 10}, {"height", 8}}));
  // The rendering covers the layer's own bounds, even past the canvas.
  image::Image c = decode_uri(layers[0]["image"]);
  EXPECT_EQ(c.width, 10);
  EXPECT_EQ(c.height, 10);
  // Layers without a rendering are kept, fully transparent: at their own rectangle
  // when they have a size, over the canvas when they have none.
  EXPECT_EQ(layers[3]["bounds"], (Json{{"left", 2}, {"top", 3}, {"width", 5}, {"height", 5}}));
  EXPECT_EQ(layers[1]["bounds"], (Json{{"left", 0}, {"top", 0}, {"width", 30}, {"height", 20}}));
  for (int i : {1, 3}) {
    image::Image img = decode_uri(layers[i]["image"]);
    EXPECT_EQ(img.width, layers[i]["bounds"]["width"]);
    EXPECT_EQ(img.height, layers[i]["bounds"]["height"]);
    EXPECT_TRUE(std::all_of(img.pixels.begin(), img.pixels.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(layers[i]["thumbnail"], layers[i]["image"]);  // already within 80 x 80
  }
}

// Over a million layer pixels, so the layers go to the worker pool; the fourth
// layer yields no rendering and is drawn transparent.
std::string large_document() {
  std::vector<TestLayer> layers;
  for (int i = 0; i < 7; ++i) {
    TestLayer l = pixel_layer("L" + std::to_string(i), i, 2 * i, 600, 300);
    l.rgba = {static_cast<uint8_t>(30 * i), static_cast<uint8_t>(200 - 20 * i), 7, 255};
    l.damaged = i == 3;
    layers.push_back(l);
  }
  return make_psd(640, 320, layers);
}

TEST_F(ImportPsd, LargeDocumentsRenderedInParallelKeepTheirOrder) {
  Reply reply = run(large_document());
  ASSERT_EQ(reply.status, 200) << reply.body.dump().substr(0, 300);
  const Json& records = reply.body["layers"];
  ASSERT_EQ(records.size(), 7u);
  for (size_t k = 0; k < records.size(); ++k) {
    const int i = 6 - static_cast<int>(k);
    EXPECT_EQ(records[k]["name"], "L" + std::to_string(i));
    EXPECT_EQ(id_number(records[k]), i);
    EXPECT_EQ(records[k]["bounds"], (Json{{"left", i}, {"top", 2 * i}, {"width", 600}, {"height", 300}}));
    image::Rgba px = image::pixel(decode_uri(records[k]["image"]), 599, 299);
    EXPECT_EQ(px.r, i == 3 ? 0 : 30 * i);
    EXPECT_EQ(px.g, i == 3 ? 0 : 200 - 20 * i);
    EXPECT_EQ(px.a, i == 3 ? 0 : 255);
  }
}

TEST_F(ImportPsd, RecordMembersInOrder) {
  TestLayer layer = pixel_layer("Only", 1, 2, 200, 100);
  layer.blend = "mul ";
  layer.clipping = true;
  layer.opacity = 51;
  Reply reply = run(make_psd(200, 100, {layer}));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& record = reply.body["layers"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The thirteen members of a flat layer document in order, then the kind and the structure's.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "visible", "opacity", "clipping", "blendMode",
                                            "bounds", "text", "image", "thumbnail", "rotation", "_is_edited",
                                            "kind", "parent", "blendKey"}));
  EXPECT_TRUE(record["parent"].is_null());
  EXPECT_EQ(record["blendKey"], "mul ");
  EXPECT_EQ(record["type"], "image");
  EXPECT_EQ(record["kind"], "pixel");
  EXPECT_TRUE(record["text"].is_null());
  EXPECT_EQ(record["opacity"].dump(), "0.2");
  EXPECT_EQ(record["clipping"], true);
  EXPECT_EQ(record["blendMode"], "multiply");
  EXPECT_EQ(record["rotation"], 0);
  EXPECT_EQ(record["_is_edited"], false);
  image::Image thumb = decode_uri(record["thumbnail"]);
  EXPECT_EQ(thumb.width, 80);
  EXPECT_EQ(thumb.height, 40);
  EXPECT_EQ(thumb.mode, image::Mode::RGBA);
}

TEST_F(ImportPsd, CapturesStoredStateAndRendersAtFullStrength) {
  TestLayer hidden = pixel_layer("Hidden", 0, 0, 4, 4);
  hidden.visible = false;
  hidden.opacity = 51;
  hidden.rgba = {10, 20, 30, 255};
  TestLayer shown_in_hidden = pixel_layer("Shown in hidden group", 0, 0, 4, 4);
  TestLayer plain = pixel_layer("Plain", 0, 0, 4, 4);
  TestLayer clipped_group = group("Shown group", true, 255);
  clipped_group.clipping = true;
  Reply reply = run(make_psd(4, 4, {group_end(), hidden, shown_in_hidden, group("Hidden group", false, 100),
                                    group_end(), plain, clipped_group}));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& layers = reply.body["layers"];
  ASSERT_EQ(layers.size(), 3u);  // groups get no record
  EXPECT_EQ(layers[0]["name"], "Plain");
  EXPECT_EQ(layers[0]["visible"], true);
  EXPECT_EQ(layers[0]["opacity"].dump(), "1.0");
  // The group was restored hidden after the first member's turn.
  EXPECT_EQ(layers[1]["name"], "Shown in hidden group");
  EXPECT_EQ(layers[1]["visible"], false);
  EXPECT_EQ(layers[1]["opacity"].dump(), "1.0");
  EXPECT_EQ(layers[2]["name"], "Hidden");
  EXPECT_EQ(layers[2]["visible"], false);
  EXPECT_EQ(layers[2]["opacity"].dump(), "0.2");
  image::Rgba px = image::pixel(decode_uri(layers[2]["image"]), 1, 1);
  EXPECT_EQ(px.r, 10);
  EXPECT_EQ(px.g, 20);
  EXPECT_EQ(px.b, 30);
  EXPECT_EQ(px.a, 255);
  // The groups, topmost first, with their own flags (a group clipped to the layer
  // below it too); members name their group.
  const Json& groups = reply.body["groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "Shown group");
  EXPECT_EQ(groups[1]["name"], "Hidden group");
  EXPECT_EQ(groups[1]["visible"], false);
  EXPECT_NEAR(groups[1]["opacity"].get<double>(), 100 / 255.0, 1e-9);
  EXPECT_TRUE(groups[1]["parent"].is_null());
  EXPECT_EQ(groups[0]["clipping"], true);
  EXPECT_EQ(groups[1]["clipping"], false);
  EXPECT_EQ(layers[0]["parent"], groups[0]["id"]);
  EXPECT_EQ(layers[1]["parent"], groups[1]["id"]);
  EXPECT_EQ(layers[2]["parent"], groups[1]["id"]);
  EXPECT_FALSE(groups[0].contains("fillOpacity"));  // full: left out
}

// A clipping base below full fill carries its coverage at full fill (clipMask), which
// what is clipped to it is cut by; its picture keeps the fill in its alpha. In
// advanced-blending.psd the base is a shape at 11 % fill.
TEST_F(ImportPsd, AClippingBaseBelowFullFillCarriesItsCoverage) {
  std::vector<uint8_t> file = testing_support::read_file(testing_support::corpus_path("advanced-blending.psd"));
  Reply reply = run(std::string(file.begin(), file.end()));
  ASSERT_EQ(reply.status, 200) << reply.body.dump().substr(0, 300);
  const Json* base = nullptr;
  for (const Json& l : reply.body["layers"]) {
    if (l["name"] == "Rectangle 1") base = &l;
    else EXPECT_FALSE(l.contains("clipMask")) << l["name"];
  }
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(base->contains("clipMask"));
  image::Image picture = decode_uri((*base)["image"]);
  image::Image cover = decode_uri((*base)["clipMask"]);
  ASSERT_EQ(cover.width, picture.width);
  ASSERT_EQ(cover.height, picture.height);
  // Inside the shape: the picture at the fill, the coverage full.
  image::Rgba p = image::pixel(picture, picture.width / 2, picture.height / 2);
  image::Rgba c = image::pixel(cover, cover.width / 2, cover.height / 2);
  EXPECT_NEAR(p.a, 28, 2);
  EXPECT_EQ(c.a, 255);
  EXPECT_EQ(c.r, 255);
  // Outside it (the corner of the rectangle the outside stroke grows): nothing.
  EXPECT_EQ(image::pixel(cover, 0, 0).a, 0);
}

// A group's fill opacity below full reaches its record; Photoshop composites such a
// pass-through group apart (the page does too).
TEST_F(ImportPsd, AGroupsFillOpacityBelowFullIsOnItsRecord) {
  std::vector<uint8_t> file = testing_support::read_file(testing_support::corpus_path("passthrough_fill_adjustment.psd"));
  Reply reply = run(std::string(file.begin(), file.end()));
  ASSERT_EQ(reply.status, 200) << reply.body.dump().substr(0, 300);
  const Json& groups = reply.body["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["blendKey"], "pass");
  EXPECT_EQ(groups[0]["opacity"].dump(), "1.0");
  ASSERT_TRUE(groups[0].contains("fillOpacity"));
  EXPECT_NEAR(groups[0]["fillOpacity"].get<double>(), 102 / 255.0, 1e-9);
}

// A layer set to knock out says so on its record (the page composites it over its
// group's backdrop); other layers carry no such member.
TEST_F(ImportPsd, KnockoutIsOnTheLayersRecord) {
  std::vector<uint8_t> file = testing_support::read_file(testing_support::corpus_path("transparency/knockout-isolated-groups.psd"));
  Reply reply = run(std::string(file.begin(), file.end()));
  ASSERT_EQ(reply.status, 200) << reply.body.dump().substr(0, 300);
  std::map<std::string, std::string> group_names;
  for (const Json& g : reply.body["groups"]) group_names[g["id"]] = g["name"];
  int knocking = 0;
  for (const Json& l : reply.body["layers"]) {
    const bool in_knockout_group = l["parent"].is_string() && group_names[l["parent"]].find(", Knockout") != std::string::npos;
    EXPECT_EQ(l.contains("knockout"), in_knockout_group) << l["name"];
    if (l.contains("knockout")) {
      EXPECT_EQ(l["knockout"], true);
      ++knocking;
    }
  }
  EXPECT_EQ(knocking, 8);
}

// The layer document has no groups: a group's user and vector masks reach the page
// through its members' renderings. vector-mask3.psd holds one colour fill inside a
// group with both masks; over white, the fill is the merged image (which has
// transparency of its own).
TEST_F(ImportPsd, GroupMasksCutTheirMembers) {
  const std::string path = testing_support::corpus_path("vector-mask3.psd");
  std::vector<uint8_t> file = testing_support::read_file(path);
  Reply reply = run(std::string(file.begin(), file.end()));
  ASSERT_EQ(reply.status, 200) << reply.body.dump().substr(0, 300);
  const Json& layers = reply.body["layers"];
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0]["bounds"], (Json{{"left", 0}, {"top", 0}, {"width", 256}, {"height", 256}}));
  image::Image fill = decode_uri(layers[0]["image"]);
  psd::Pixels merged = *psd::Document::open_file(path)->merged();
  ASSERT_EQ(fill.width, merged.width);
  ASSERT_EQ(fill.height, merged.height);
  int worst = 0, cut = 0;
  for (int y = 0; y < fill.height; ++y)
    for (int x = 0; x < fill.width; ++x) {
      image::Rgba p = image::pixel(fill, x, y);
      const uint8_t* m = &merged.data[(static_cast<size_t>(y) * merged.width + x) * 4];
      const int ours[] = {p.r, p.g, p.b}, alpha = p.a;
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs((ours[c] * alpha + 255 * (255 - alpha)) / 255 -
                                         (m[c] * m[3] + 255 * (255 - m[3])) / 255));
      cut += alpha < 255;
    }
  EXPECT_GT(cut, 100 * 100);  // the group's masks hide part of the fill
  EXPECT_LE(worst, 2);
}

TEST_F(ImportPsd, DocumentsWhoseLayersAreAllGroups) {
  Reply reply = run(make_psd(7, 9, {group_end(), group("G", true, 255)}));
  EXPECT_EQ(reply.status, 200);
  // The flat document's four members, then the groups, depth and colour mode (the
  // structure's members).
  Json flat = reply.body;
  Json groups = flat["groups"];
  EXPECT_EQ(flat["depth"], 8);
  EXPECT_EQ(flat["colorMode"], "rgb");
  for (const char* extension : {"groups", "depth", "colorMode"}) flat.erase(extension);
  EXPECT_EQ(flat.dump(), R"({"success":true,"width":7,"height":9,"layers":[]})");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "G");
}

// A document without layer records is one layer, "Background", drawn from its merged
// image; a merged image cut short gives the rows it holds, the rest transparent.
TEST_F(ImportPsd, FlatDocumentsAreTheirMergedImage) {
  psd_fixture::DocSpec gray;
  gray.mode = 1, gray.channels = 1, gray.width = 6, gray.height = 5, gray.compression = 0;
  gray.merged = {std::vector<uint8_t>(30, 77)};
  std::vector<uint8_t> cut = psd_fixture::write(gray);
  cut.resize(cut.size() - 6 * 2);  // the last two rows of raw samples
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    int transparent_rows;
  };
  const Case cases[] = {{"grayscale", psd_fixture::write(gray), 0}, {"cut short", cut, 2}};
  for (const auto& c : cases) {
    Reply reply = run(std::string(c.bytes.begin(), c.bytes.end()));
    ASSERT_EQ(reply.status, 200) << c.what << reply.body.dump();
    const Json& layers = reply.body["layers"];
    ASSERT_EQ(layers.size(), 1u) << c.what;
    EXPECT_EQ(layers[0]["name"], "Background");
    EXPECT_EQ(layers[0]["type"], "image");
    EXPECT_EQ(layers[0]["visible"], true);
    EXPECT_EQ(layers[0]["opacity"], 1.0);
    EXPECT_EQ(layers[0]["blendMode"], "source-over");
    EXPECT_EQ(layers[0]["kind"], "pixel");
    EXPECT_EQ(layers[0]["bounds"], (Json{{"left", 0}, {"top", 0}, {"width", 6}, {"height", 5}}));
    image::Image img = decode_uri(layers[0]["image"]);
    for (int y = 0; y < 5; ++y) {
      image::Rgba px = image::pixel(img, 3, y);
      const bool kept = y < 5 - c.transparent_rows;
      EXPECT_EQ(px.a, kept ? 255 : 0) << c.what << " row " << y;
      if (kept) {
        EXPECT_EQ(px.r, 77) << c.what << " row " << y;
      }
    }
  }
}

// Layers with transparency in every colour mode and depth go the same way to RGBA:
// the colour converted, the transparency kept; the reply names the depth and mode.
TEST_F(ImportPsd, LayersWithTransparencyInEveryModeAndDepth) {
  struct Case {
    const char* what;
    int mode, depth;
    std::vector<uint8_t> planes;  // colour samples as stored (CMYK inverted: 255 = no ink)
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {"gray 8", 1, 8, {100}, {100, 100, 100}},
      {"gray 16", 1, 16, {100}, {100, 100, 100}},
      {"gray 32", 1, 32, {100}, {100, 100, 100}},
      {"rgb 16", 3, 16, {200, 40, 7}, {200, 40, 7}},
      {"rgb 32", 3, 32, {200, 40, 7}, {200, 40, 7}},
      {"cmyk 8", 4, 8, {255, 0, 255, 255}, {255, 0, 255}},    // magenta ink only
      {"cmyk 16", 4, 16, {255, 255, 255, 155}, {155, 155, 155}},  // 39 % black
  };
  for (const auto& c : cases) {
    psd_fixture::DocSpec doc;
    doc.mode = c.mode, doc.depth = c.depth, doc.width = 3, doc.height = 2;
    doc.channels = static_cast<int>(c.planes.size());
    psd_fixture::LayerSpec layer;
    layer.bottom = 2, layer.right = 3;
    for (size_t i = 0; i < c.planes.size(); ++i)
      layer.channels.push_back({static_cast<int>(i), std::vector<uint8_t>(6, c.planes[i])});
    layer.channels.push_back({-1, {255, 128, 0, 255, 128, 0}});
    doc.layers = {layer};
    std::vector<uint8_t> bytes = psd_fixture::write(doc);
    Reply reply = run(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(reply.status, 200) << c.what << reply.body.dump();
    ASSERT_EQ(reply.body["layers"].size(), 1u) << c.what;
    // The document's own depth and mode travel beside the layers.
    EXPECT_EQ(reply.body["depth"], c.depth) << c.what;
    EXPECT_EQ(reply.body["colorMode"], c.mode == 1 ? "grayscale" : c.mode == 3 ? "rgb" : "cmyk") << c.what;
    image::Image img = decode_uri(reply.body["layers"][0]["image"]);
    const int alphas[] = {255, 128, 0};
    for (int x = 0; x < 3; ++x) {
      image::Rgba px = image::pixel(img, x, 1);
      EXPECT_EQ(px.a, alphas[x]) << c.what << " x " << x;
      if (x == 2) continue;
      EXPECT_NEAR(px.r, c.rgb[0], 1) << c.what;
      EXPECT_NEAR(px.g, c.rgb[1], 1) << c.what;
      EXPECT_NEAR(px.b, c.rgb[2], 1) << c.what;
    }
  }
}

// Effects outside a layer (an outside stroke, a drop shadow) grow its rendering: the
// record's bounds are where the grown image lies, so the layer's own pixels stay on
// their canvas place and the effect shows beside them.
std::vector<uint8_t> outer_effect(const std::string& cls, const std::string& mode = "Nrml") {
  psd_blocks::Bytes b;
  const bool stroke = cls == "FrFX";
  b.u32(0).u32(16).header("null", 2);
  b.id("masterFXSwitch").raw("bool").u8(1);
  b.id(cls).raw("Objc").header(cls, stroke ? 7 : 8);
  b.id("enab").raw("bool").u8(1);
  b.id("Md  ").raw("enum").id("BlnM").id(mode);
  b.id("Clr ").raw("Objc").header("RGBC", 3);
  b.id("Rd  ").raw("doub").f64(0);
  b.id("Grn ").raw("doub").f64(255);
  b.id("Bl  ").raw("doub").f64(0);
  b.id("Opct").raw("UntF").raw("#Prc").f64(100);
  if (stroke) {
    b.id("Styl").raw("enum").id("FStl").id("OutF");
    b.id("PntT").raw("enum").id("FrFl").id("SClr");
    b.id("Sz  ").raw("UntF").raw("#Pxl").f64(3);
  } else {  // lit from the upper left: 6 pixels down and right, unblurred
    b.id("uglg").raw("bool").u8(0);
    b.id("lagl").raw("UntF").raw("#Ang").f64(135);
    b.id("Dstn").raw("UntF").raw("#Pxl").f64(6 * std::sqrt(2.0));
    b.id("blur").raw("UntF").raw("#Pxl").f64(0);
  }
  return b.b;
}

// A shadow in another mode than normal is blended with what lies below the layer: the
// record carries the layer's picture without it and the shadow alone with its mode's
// key, over the rectangle of `image`. A normal one stays in the picture alone.
TEST_F(ImportPsd, ShadowsInOtherModesComeApartWithTheirMode) {
  for (const std::string mode : {"Scrn", "Nrml"}) {
    SCOPED_TRACE(mode);
    psd_fixture::DocSpec doc;
    doc.width = doc.height = 40;
    psd_fixture::LayerSpec layer = psd_fixture::flat_layer(4, 4, 200, 255);
    layer.left = layer.top = 10, layer.right = layer.bottom = 14;
    layer.blocks.push_back({"lfx2", outer_effect("DrSh", mode)});
    doc.layers = {layer};
    std::vector<uint8_t> bytes = psd_fixture::write(doc);
    Reply reply = run(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& rec = reply.body["layers"][0];
    if (mode == "Nrml") {
      EXPECT_FALSE(rec.contains("effectsBelow"));
      continue;
    }
    ASSERT_TRUE(rec.contains("effectsBelow"));
    const Json& below = rec["effectsBelow"];
    ASSERT_EQ(below["effects"].size(), 1u);
    EXPECT_EQ(below["effects"][0]["blendKey"], "scrn");
    image::Image whole = decode_uri(rec["image"]), without = decode_uri(below["layer"]),
                 shadow = decode_uri(below["effects"][0]["image"]);
    for (const image::Image* img : {&without, &shadow})
      EXPECT_EQ(std::tie(img->width, img->height), std::tie(whole.width, whole.height));
    const int left = rec["bounds"]["left"], top = rec["bounds"]["top"];
    auto alpha = [&](const image::Image& img, int x, int y) { return img.pixels[((y - top) * img.width + (x - left)) * 4 + 3]; };
    // The shadow, 6 pixels down and right: beside the layer in the whole picture and in
    // the shadow's, not in the layer's; the layer's own pixels in the layer's picture.
    EXPECT_EQ(alpha(whole, 18, 18), 255);
    EXPECT_EQ(alpha(shadow, 18, 18), 255);
    EXPECT_EQ(alpha(without, 18, 18), 0);
    EXPECT_EQ(alpha(without, 11, 11), 255);
    EXPECT_EQ(without.pixels[((11 - top) * without.width + (11 - left)) * 4], 200);
  }
}

TEST_F(ImportPsd, RecordBoundsFollowEffectsBeyondTheLayer) {
  struct Case {
    const char* cls;
    int beside_x, beside_y;  // a canvas pixel outside the layer that the effect covers
  } cases[] = {{"FrFX", 8, 11}, {"DrSh", 18, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    psd_fixture::DocSpec doc;
    doc.width = doc.height = 40;
    psd_fixture::LayerSpec layer = psd_fixture::flat_layer(4, 4, 200, 255);
    layer.left = layer.top = 10, layer.right = layer.bottom = 14;
    layer.blocks.push_back({"lfx2", outer_effect(c.cls)});
    doc.layers = {layer};
    std::vector<uint8_t> bytes = psd_fixture::write(doc);
    Reply reply = run(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& rec = reply.body["layers"][0];
    const int left = rec["bounds"]["left"], top = rec["bounds"]["top"];
    const int width = rec["bounds"]["width"], height = rec["bounds"]["height"];
    image::Image img = decode_uri(rec["image"]);
    ASSERT_EQ(img.width, width);
    ASSERT_EQ(img.height, height);
    // The bounds hold the layer and the effect beside it.
    EXPECT_LE(left, std::min(10, c.beside_x));
    EXPECT_LE(top, std::min(10, c.beside_y));
    EXPECT_GT(left + width, std::max(13, c.beside_x));
    EXPECT_GT(top + height, std::max(13, c.beside_y));
    EXPECT_TRUE(left < 10 || top < 10 || left + width > 14 || top + height > 14) << "the rendering did not grow";
    for (auto [x, y] : {std::pair{10, 10}, std::pair{13, 13}}) {
      image::Rgba px = image::pixel(img, x - left, y - top);
      EXPECT_EQ((std::array<int, 4>{px.r, px.g, px.b, px.a}), (std::array<int, 4>{200, 200, 200, 255})) << x << "," << y;
    }
    if (c.beside_x - left >= width || c.beside_y - top >= height) continue;
    image::Rgba beside = image::pixel(img, c.beside_x - left, c.beside_y - top);
    EXPECT_EQ((std::array<int, 4>{beside.r, beside.g, beside.b, beside.a}), (std::array<int, 4>{0, 255, 0, 255}));
  }
}

// A type layer that stores no pixels keeps its record and its text, drawn transparent
// over the canvas.
TEST_F(ImportPsd, TypeLayerWithoutPixels) {
  auto source = psd::Document::open_file(testing_support::corpus_path("layers/type-layer.psd"));
  const psd::Layer* type = nullptr;
  for (const psd::Layer* l : source->walk())
    if (l->layer_kind() == psd::LayerKind::Type) type = l;
  ASSERT_NE(type, nullptr);
  psd_fixture::DocSpec doc;
  doc.width = 40, doc.height = 30;
  psd_fixture::LayerSpec layer;
  layer.name = "Words";
  for (const auto& [key, data] : type->tagged_blocks())
    if (key == "TySh") layer.blocks.emplace_back(key, data);
  doc.layers = {layer};
  std::vector<uint8_t> bytes = psd_fixture::write(doc);
  Reply reply = run(std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& layers = reply.body["layers"];
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0]["type"], "text");
  EXPECT_EQ(layers[0]["kind"], "type");
  EXPECT_EQ(layers[0]["text"]["text"], *type->text());
  EXPECT_EQ(layers[0]["bounds"], (Json{{"left", 0}, {"top", 0}, {"width", 40}, {"height", 30}}));
  EXPECT_EQ(image::pixel(decode_uri(layers[0]["image"]), 20, 15).a, 0);
}

// Through the real route, every layer that is not a group has a record: empty layers,
// adjustments and fills without pixels included; documents without layer records are
// their merged image.
TEST_F(ImportPsd, CorpusLayerCounts) {
  struct Case {
    const char* file;
    size_t records;
    std::map<std::string, int> kinds;
  };
  const Case cases[] = {
      {"empty-layer.psd", 3, {{"empty", 1}, {"pixel", 1}, {"shape", 1}}},
      {"adjustments/levels_rgb.psd", 13, {{"adjustment", 4}, {"empty", 4}, {"pixel", 5}}},
      {"layers/curves.psd", 1, {{"adjustment", 1}}},
      {"clip-adjustment.psd", 2, {{"adjustment", 1}, {"type", 1}}},
      {"fill_adjustments.psd", 20, {{"adjustment", 16}, {"pixel", 1}, {"shape", 3}}},
      {"layers-minimal/pattern-fill.psd", 1, {{"fill", 1}}},
      {"layers/group.psd", 0, {}},
      {"colormodes/4x4_1bit_bitmap.psd", 1, {{"pixel", 1}}},
      {"colormodes/4x4_8bit_index_color.psd", 1, {{"pixel", 1}}},
      {"cmyk-spot.psd", 1, {{"pixel", 1}}},
      {"history.psd", 1, {{"pixel", 1}}},
  };
  for (const auto& c : cases) {
    const std::string path = testing_support::corpus_path(c.file);
    std::vector<uint8_t> file = testing_support::read_file(path);
    Reply reply = run(std::string(file.begin(), file.end()));
    ASSERT_EQ(reply.status, 200) << c.file;
    const Json& layers = reply.body["layers"];
    EXPECT_EQ(layers.size(), c.records) << c.file;
    std::map<std::string, int> kinds;
    for (const Json& l : layers) {
      ++kinds[l["kind"].get<std::string>()];
      image::Image img = decode_uri(l["image"]);
      EXPECT_EQ(img.width, l["bounds"]["width"]) << c.file;
      EXPECT_EQ(img.height, l["bounds"]["height"]) << c.file;
    }
    EXPECT_EQ(kinds, c.kinds) << c.file;
  }
  // An adjustment has no size of its own: its transparent image covers the canvas.
  std::vector<uint8_t> file = testing_support::read_file(testing_support::corpus_path("layers/curves.psd"));
  auto doc = psd::Document::open_memory(file);
  Reply reply = run(std::string(file.begin(), file.end()));
  EXPECT_EQ(reply.body["layers"][0]["bounds"],
            (Json{{"left", 0}, {"top", 0}, {"width", doc->width()}, {"height", doc->height()}}));
}

// Adjustment records name the document's depth and colour mode, which Photoshop's
// formulas depend on; in greyscale documents the grey channel's Levels or Curves
// record is handed to red, green and blue alike, the composite's kept as it is.
TEST_F(ImportPsd, AdjustmentRecordsInTheDocumentsTerms) {
  auto adjustments = [&](const char* file) {
    std::vector<uint8_t> bytes = testing_support::read_file(testing_support::corpus_path(file));
    Reply reply = run(std::string(bytes.begin(), bytes.end()));
    std::vector<Json> out;
    for (const Json& l : reply.body["layers"])
      if (l.contains("adjustment")) out.push_back(l["adjustment"]);
    return out;
  };
  for (const Json& levels : adjustments("adjustments/levels_grayscale.psd")) {
    EXPECT_EQ(levels["depth"], 8);
    EXPECT_EQ(levels["mode"], "grayscale");
    const Json& ch = levels["channels"];
    ASSERT_GE(ch.size(), 4u);
    EXPECT_NE(ch[1], ch[0]) << "the grey record differs from the (identity) composite";
    EXPECT_EQ(ch[2], ch[1]);
    EXPECT_EQ(ch[3], ch[1]);
  }
  int spread = 0;
  for (const Json& curves : adjustments("adjustments/curves_grayscale.psd")) {
    std::map<double, Json> by_channel;
    for (const Json& c : curves["curves"]) by_channel[c["channel"].get<double>()] = c["points"];
    if (!by_channel.count(1)) continue;
    ++spread;
    EXPECT_EQ(by_channel[2], by_channel[1]);
    EXPECT_EQ(by_channel[3], by_channel[1]);
  }
  EXPECT_EQ(spread, 3) << "three of the four curves layers carry a grey curve";
  // Colour documents keep their channel records as stored.
  for (const Json& levels : adjustments("adjustments/levels_rgb.psd")) {
    EXPECT_EQ(levels["mode"], "rgb");
    EXPECT_EQ(levels["depth"], 8);
  }
  for (const Json& threshold : adjustments("adjustments/threshold_16bits_rgb.psd")) EXPECT_EQ(threshold["depth"], 16);
  // A CMYK document's Levels carry black's record too: composite, C, M, Y, K.
  int with_black = 0;
  for (const Json& levels : adjustments("adjustments/levels_cmyk.psd")) {
    EXPECT_EQ(levels["mode"], "cmyk");
    ASSERT_EQ(levels["channels"].size(), 5u);
    const Json& k = levels["channels"][4];
    if (k["inBlack"] != 0 || k["inWhite"] != 255 || k["outBlack"] != 0 || k["outWhite"] != 255 || k["gamma"] != 1) ++with_black;
  }
  EXPECT_GE(with_black, 1) << "a Levels layer moves black";
}

// A CMYK layer whose picture is its own channels carries its inks beside it: stored C,
// M, Y and K (255 = no ink) with the picture's alpha, which convert to the picture.
// Layers drawn otherwise (adjustments, fills without pixels of their own), RGB
// documents and CMYK documents of normal layers alone carry none.
TEST_F(ImportPsd, ACmykLayerCarriesItsInks) {
  auto layers_of = [&](const char* file) {
    std::vector<uint8_t> bytes = testing_support::read_file(testing_support::corpus_path(file));
    Reply reply = run(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(reply.status, 200);
    return reply.body["layers"];
  };
  int checked = 0;
  for (const Json& l : layers_of("adjustments/invert_cmyk.psd")) {
    if (l.contains("adjustment")) {
      EXPECT_FALSE(l.contains("ink")) << l["name"];
      continue;
    }
    ASSERT_TRUE(l.contains("ink")) << l["name"];
    image::Image picture = decode_uri(l["image"]);
    image::Image cmy = decode_uri(l["ink"]["cmy"]);
    image::Image k = decode_uri(l["ink"]["k"]);
    ASSERT_EQ(cmy.width, picture.width);
    ASSERT_EQ(k.height, picture.height);
    int inked = 0;  // pixels where black and another ink both lie
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const image::Rgba p = image::pixel(picture, x, y), c = image::pixel(cmy, x, y), b = image::pixel(k, x, y);
        ASSERT_EQ(c.a, p.a);
        ASSERT_EQ(b.a, p.a);
        ASSERT_EQ(b.r, b.g);
        ASSERT_EQ(b.r, b.b);
        if (!p.a) continue;
        EXPECT_NEAR((c.r * b.r + 127) / 255, p.r, 2);
        EXPECT_NEAR((c.b * b.r + 127) / 255, p.b, 2);
        if (b.r < 200 && c.r < 200) ++inked;
      }
    }
    EXPECT_GT(inked, 100) << "the picture holds black mixed with colour";
    ++checked;
  }
  EXPECT_EQ(checked, 1);
  for (const Json& l : layers_of("adjustments/invert_rgb.psd")) EXPECT_FALSE(l.contains("ink")) << l["name"];
  // Normal layers alone composite the same on their RGB: no inks are sent.
  for (const Json& l : layers_of("colormodes/4x4_8bit_cmyk.psd")) EXPECT_FALSE(l.contains("ink")) << l["name"];
}

TEST_F(ImportPsd, FailuresAnswerWithTheReadersDescription) {
  const std::string not_psd = "just some text, not a document\n";
  std::string truncated = make_psd(20, 20, {pixel_layer("A", 0, 0, 20, 20)});
  truncated.resize(60);
  for (const std::string& bytes : {not_psd, truncated, std::string()}) {
    Reply reply = run(bytes);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body["success"], false);
    std::string error = reply.body["error"];
    EXPECT_EQ(error.rfind("Failed: ", 0), 0u) << error;
    EXPECT_GT(error.size(), 12u) << error;
  }
}

TEST_F(ImportPsd, UnwritableSpoolFolder) {
  Reply reply = import_psd(make_psd(4, 4, {}), dir.path() + "/missing");
  EXPECT_EQ(reply.status, 500);
  std::string error = reply.body["error"];
  EXPECT_EQ(error.rfind("Failed: cannot create a spool file in ", 0), 0u) << error;
}

TEST_F(ImportPsd, LeavesOtherFilesAlone) {
  // A file of another import, or of an older version of the program, is no spool
  // file of this import: it is neither read nor removed.
  testing_support::write_file(dir.path() + "/temp_upload.psd", "older");
  testing_support::write_file(dir.path() + "/temp_upload_0123456789abcdef0123456789abcdef.psd", "other");
  Reply reply = import_psd(make_psd(4, 4, {pixel_layer("A", 0, 0, 4, 4)}), dir.path());
  EXPECT_EQ(reply.status, 200);
  std::set<std::string> names;
  for (const auto& n : spool_files(dir.path())) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"temp_upload.psd", "temp_upload_0123456789abcdef0123456789abcdef.psd"}));
}

TEST_F(ImportPsd, ConcurrentImportsMatchSequentialOnes) {
  auto without_times = [](Json body) {
    // "group_{n}_{t}" -> "group_{n}" wherever a group id stands.
    auto group_number = [](Json& id) {
      if (id.is_string()) id = id.get<std::string>().substr(0, id.get<std::string>().rfind('_'));
    };
    for (auto& layer : body["layers"]) {
      layer["id"] = std::to_string(id_number(layer));
      group_number(layer["parent"]);
    }
    for (auto& group : body["groups"]) {
      group_number(group["id"]);
      group_number(group["parent"]);
    }
    return body.dump();
  };
  auto file = testing_support::read_file(testing_support::corpus_path("clipping-mask.psd"));
  for (const std::string& bytes : {std::string(file.begin(), file.end()), large_document()}) {
    std::string expected = without_times(with_json_body(import_psd(bytes, dir.path())).body);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { got[i] = without_times(with_json_body(import_psd(bytes, dir.path())).body); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
    EXPECT_TRUE(spool_files(dir.path()).empty());
  }
}

// ---- The pool

TEST(WorkerPool, EveryIndexOnceAndTheFirstErrorRethrown) {
  WorkerPool pool(3);
  for (size_t count : {0, 1, 2, 5, 100}) {
    std::vector<std::atomic<int>> seen(count);
    pool.parallel_for(count, [&](size_t i) { seen[i]++; });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << count << " " << i;
  }
  std::atomic<int> calls{0};
  EXPECT_THROW(pool.parallel_for(10,
                                 [&](size_t i) {
                                   calls++;
                                   if (i == 3) throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  EXPECT_EQ(calls, 10);
}

TEST(WorkerPool, LoopsFromManyThreadsAtOnce) {
  WorkerPool pool(1);
  std::atomic<long long> sum{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      for (int rep = 0; rep < 50; ++rep) pool.parallel_for(20, [&](size_t i) { sum += static_cast<long long>(i); });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(sum, 6LL * 50 * 190);
}

}  // namespace
}  // namespace layova

namespace layova {
namespace {

// An opaque 8 x 8 square at (x, y) of a 40 x 30 canvas, as a fixture layer.
psd_fixture::LayerSpec square_at(const std::string& name, int x, int y) {
  psd_fixture::LayerSpec l = psd_fixture::flat_layer(8, 8, 230, 255);
  l.name = name;
  l.left = x, l.top = y, l.right = x + 8, l.bottom = y + 8;
  return l;
}

}  // namespace

// The document's guides (image resource 1032) come back in the reply, in pixels.
TEST_F(ImportPsd, GuidesAreInTheReply) {
  std::vector<uint8_t> file = testing_support::read_file(testing_support::corpus_path("masks.psd"));
  Reply reply = run(std::string(file.begin(), file.end()));
  ASSERT_EQ(reply.status, 200);
  const Json& guides = reply.body["guides"];
  ASSERT_EQ(guides.size(), 9u);
  EXPECT_EQ(guides[1], (Json{{"direction", "horizontal"}, {"position", 960.0}}));
  EXPECT_EQ(guides[4], (Json{{"direction", "vertical"}, {"position", 40.0}}));
  file = testing_support::read_file(testing_support::corpus_path("group.psd"));
  EXPECT_FALSE(run(std::string(file.begin(), file.end())).body.contains("guides"));
}

// A group's drop shadow ('lfxs' on its folder record) comes on the group's record, drawn
// from both its members, anchored to the topmost one; the members' pictures carry none.
TEST_F(ImportPsd, AGroupsShadowIsOnItsRecord) {
  psd_blocks::Bytes fx;
  fx.u32(0).u32(16).header("null", 2);
  fx.id("masterFXSwitch").raw("bool").u8(1);
  fx.id("DrSh").raw("Objc").header("DrSh", 8);
  fx.id("enab").raw("bool").u8(1);
  fx.id("Md  ").raw("enum").id("BlnM").id("Mltp");
  fx.id("Clr ").raw("Objc").header("RGBC", 3).id("Rd  ").raw("doub").f64(0).id("Grn ").raw("doub").f64(0).id("Bl  ").raw("doub").f64(255);
  fx.id("Opct").raw("UntF").raw("#Prc").f64(100);
  fx.id("uglg").raw("bool").u8(0);
  fx.id("lagl").raw("UntF").raw("#Ang").f64(90);
  fx.id("Dstn").raw("UntF").raw("#Pxl").f64(4);
  fx.id("blur").raw("UntF").raw("#Pxl").f64(0);
  psd_fixture::LayerSpec divider, group;
  divider.name = "</Layer group>";
  divider.blocks = {{"lsct", {0, 0, 0, 3}}};
  group.name = "Shapes";
  group.blocks = {{"lsct", {0, 0, 0, 1}}, {"lfxs", fx.b}};
  psd_fixture::DocSpec d;
  d.width = 40, d.height = 30;
  d.layers = {divider, square_at("Left", 4, 4), square_at("Right", 24, 4), group};
  const std::vector<uint8_t> bytes = psd_fixture::write(d);
  Reply reply = run(std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(reply.status, 200) << reply.body.dump().substr(0, 300);
  const Json& g = reply.body["groups"][0];
  ASSERT_TRUE(g.contains("effectsBelow")) << g.dump().substr(0, 300);
  const Json& fxb = g["effectsBelow"];
  ASSERT_EQ(fxb["effects"].size(), 1u);
  EXPECT_EQ(fxb["effects"][0]["blendKey"], "mul ");
  const Json& right = reply.body["layers"][0];
  EXPECT_EQ(right["name"], "Right");
  EXPECT_EQ(fxb["anchor"], (Json{{"id", right["id"]}, {"left", 24}, {"top", 4}}));
  const image::Image shadow = decode_uri(fxb["effects"][0]["image"]);
  const Json& b = fxb["bounds"];
  auto alpha = [&](int x, int y) {
    return shadow.pixels[((y - b["top"].get<int>()) * shadow.width + x - b["left"].get<int>()) * 4 + 3];
  };
  EXPECT_EQ(shadow.width, b["width"].get<int>());
  EXPECT_EQ(alpha(7, 14), 255);   // 4 below the left square
  EXPECT_EQ(alpha(27, 14), 255);  // and the right one
  EXPECT_EQ(alpha(7, 8), 0);      // hidden under the square
  EXPECT_EQ(alpha(17, 14), 0);    // none between them
  for (const Json& l : reply.body["layers"]) EXPECT_EQ(decode_uri(l["image"]).height, 8) << l["name"];
}

}  // namespace layova
