// The PSD import called directly: small documents built here show the walk (order,
// ids without gaps, groups skipped), the capture before forcing, the failure
// outcomes, the spool files and the document resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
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
    Reply reply = import_psd(bytes, dir.path());
    EXPECT_TRUE(spool_files(dir.path()).empty()) << "a spool file remains";
    return reply;
  }
  testing_support::TempDir dir;
};

TEST_F(ImportPsd, TopmostFirstWithIdsWithoutGaps) {
  TestLayer damaged = pixel_layer("Damaged", 0, 0, 5, 5);
  damaged.damaged = true;
  TestLayer empty = pixel_layer("Empty", 0, 0, 0, 0);
  Reply reply = run(make_psd(30, 20, {pixel_layer("A", 0, 0, 30, 20), damaged, pixel_layer("B", -4, -3, 10, 8), empty,
                                      pixel_layer("C", 25, 15, 10, 10)}));
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["width"], 30);
  EXPECT_EQ(reply.body["height"], 20);
  const Json& layers = reply.body["layers"];
  ASSERT_EQ(layers.size(), 3u);
  const char* names[] = {"C", "B", "A"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(layers[i]["name"], names[i]);
    EXPECT_EQ(id_number(layers[i]), 2 - i);
  }
  EXPECT_EQ(layers[1]["bounds"], (Json{{"left", -4}, {"top", -3}, {"width", 10}, {"height", 8}}));
  // The rendering covers the layer's own bounds, even past the canvas.
  image::Image c = decode_uri(layers[0]["image"]);
  EXPECT_EQ(c.width, 10);
  EXPECT_EQ(c.height, 10);
}

// Over a million layer pixels, so the layers go to the worker pool; the fourth
// layer yields no rendering.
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
  ASSERT_EQ(records.size(), 6u);
  const int expected[] = {6, 5, 4, 2, 1, 0};
  for (size_t k = 0; k < records.size(); ++k) {
    int i = expected[k];
    EXPECT_EQ(records[k]["name"], "L" + std::to_string(i));
    EXPECT_EQ(id_number(records[k]), static_cast<long long>(records.size() - 1 - k));
    EXPECT_EQ(records[k]["bounds"], (Json{{"left", i}, {"top", 2 * i}, {"width", 600}, {"height", 300}}));
    image::Rgba px = image::pixel(decode_uri(records[k]["image"]), 599, 299);
    EXPECT_EQ(px.r, 30 * i);
    EXPECT_EQ(px.g, 200 - 20 * i);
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
  // The thirteen members of a flat layer document in order, then the structure's.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "visible", "opacity", "clipping", "blendMode",
                                            "bounds", "text", "image", "thumbnail", "rotation", "_is_edited",
                                            "parent", "blendKey"}));
  EXPECT_TRUE(record["parent"].is_null());
  EXPECT_EQ(record["blendKey"], "mul ");
  EXPECT_EQ(record["type"], "image");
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
  Reply reply = run(make_psd(4, 4, {group_end(), hidden, shown_in_hidden, group("Hidden group", false, 100),
                                    group_end(), plain, group("Shown group", true, 255)}));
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
  // The groups, topmost first, with their own flags; members name their group.
  const Json& groups = reply.body["groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "Shown group");
  EXPECT_EQ(groups[1]["name"], "Hidden group");
  EXPECT_EQ(groups[1]["visible"], false);
  EXPECT_NEAR(groups[1]["opacity"].get<double>(), 100 / 255.0, 1e-9);
  EXPECT_TRUE(groups[1]["parent"].is_null());
  EXPECT_EQ(layers[0]["parent"], groups[0]["id"]);
  EXPECT_EQ(layers[1]["parent"], groups[1]["id"]);
  EXPECT_EQ(layers[2]["parent"], groups[1]["id"]);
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

TEST_F(ImportPsd, DocumentsWithoutLayerRecords) {
  for (const auto& layers : {std::vector<TestLayer>{}, std::vector<TestLayer>{group_end(), group("G", true, 255)}}) {
    Reply reply = run(make_psd(7, 9, layers));
    EXPECT_EQ(reply.status, 200);
    // The flat document's four members, then the groups (the structure's member).
    Json flat = reply.body;
    Json groups = flat["groups"];
    flat.erase("groups");
    EXPECT_EQ(flat.dump(), R"({"success":true,"width":7,"height":9,"layers":[]})");
    ASSERT_EQ(groups.size(), layers.empty() ? 0u : 1u);
    if (!layers.empty()) EXPECT_EQ(groups[0]["name"], "G");
  }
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
    std::string expected = without_times(import_psd(bytes, dir.path()).body);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { got[i] = without_times(import_psd(bytes, dir.path()).body); });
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
