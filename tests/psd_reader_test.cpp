// The PSD reader over the corpus and over damaged input: every corpus document opens
// and renders every layer (or fails with a description, listed by name); the group
// tree, visibility and masks of known files; type layer data; and truncated,
// oversized and bomb-like documents fail cleanly with the limit named.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "psd/psd.h"
#include "psd_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::corpus_path;

namespace {

std::unique_ptr<psd::Document> open(const std::string& name) { return psd::Document::open_file(corpus_path(name)); }

psd::Layer* find(const psd::Document& doc, const std::string& name) {
  for (psd::Layer* l : doc.walk())
    if (l->name() == name) return l;
  return nullptr;
}

// ---- The whole corpus ---------------------------------------------------------------

// Documents whose merged image data is cut short in the file itself (the layers are
// intact): a writer that stored only part of the composite.
const std::set<std::string> kDamagedMerged = {"blend-modes/group-divider-blend-mode.psd"};

TEST(Corpus, EveryDocumentOpensAndRendersEveryLayer) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus_path(""))) {
    auto ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".psd" || ext == ".psb"))
      files.push_back(fs::relative(e.path(), corpus_path("")).string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 250u);

  int opened = 0, layers = 0, rendered = 0;
  std::vector<std::string> failures, merged_failures;
  for (const auto& name : files) {
    std::unique_ptr<psd::Document> doc;
    try {
      doc = open(name);
    } catch (const psd::Error& e) {
      EXPECT_GT(std::string(e.what()).size(), 10u) << name;
      failures.push_back(name + ": " + e.what());
      continue;
    }
    ++opened;
    for (psd::Layer* l : doc->walk()) {
      ++layers;
      try {
        if (auto px = l->render(true)) {
          ++rendered;
          ASSERT_EQ(px->data.size(), static_cast<size_t>(px->width) * px->height * 4) << name;
        }
        l->raw_pixels();
        for (int id : l->channel_ids()) l->channel(id);
        if (l->kind() == "type") {
          l->text();
          l->engine_dict();
          l->transform();
        }
      } catch (const psd::Error& e) {
        failures.push_back(name + " \"" + l->name() + "\": " + e.what());
      }
    }
    try {
      doc->merged();
    } catch (const psd::Error& e) {
      if (!kDamagedMerged.count(name)) failures.push_back(name + " merged image: " + e.what());
      merged_failures.push_back(name);
    }
  }
  std::printf("[ corpus   ] %zu documents: %d opened, %zu failed; %d layers, %d rendered\n", files.size(), opened,
              files.size() - opened, layers, rendered);
  for (const auto& f : failures) std::printf("[ failed   ] %s\n", f.c_str());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(std::set<std::string>(merged_failures.begin(), merged_failures.end()), kDamagedMerged);
}

// A merged image cut short is read as far as it goes, with a description of the rest.
TEST(Corpus, MergedImageCutShortIsReadInPart) {
  for (const auto& name : kDamagedMerged) {
    auto doc = open(name);
    std::string missing;
    std::optional<psd::Pixels> px = doc->merged(&missing);
    ASSERT_TRUE(px) << name;
    EXPECT_EQ(px->width, doc->width());
    EXPECT_EQ(px->height, doc->height());
    EXPECT_NE(missing.find("merged image: data ends after"), std::string::npos) << missing;
    EXPECT_NE(missing.find("missing"), std::string::npos) << missing;
  }
  // A whole merged image reports nothing missing.
  auto doc = open("group.psd");
  std::string missing = "stale";
  ASSERT_TRUE(doc->merged(&missing));
  EXPECT_EQ(missing, "");
}

// ---- Group tree and visibility ------------------------------------------------------

TEST(Groups, TreeWalkAndParents) {
  auto doc = open("group.psd");
  auto walk = doc->walk();
  ASSERT_EQ(walk.size(), 3u);
  EXPECT_EQ(walk[0]->name(), "Background");
  EXPECT_EQ(walk[1]->name(), "Group 1");
  EXPECT_TRUE(walk[1]->is_group());
  EXPECT_EQ(walk[1]->kind(), "group");
  EXPECT_EQ(walk[2]->name(), "Shape 1");
  EXPECT_EQ(walk[2]->parent(), walk[1]);
  EXPECT_EQ(walk[1]->parent(), nullptr);
  ASSERT_EQ(walk[1]->children().size(), 1u);
  EXPECT_EQ(walk[1]->children()[0], walk[2]);
  ASSERT_EQ(doc->top_level().size(), 2u);
  EXPECT_FALSE(walk[1]->render(true));  // a group yields nothing
}

TEST(Groups, NestedGroupsWalkBottomFirstWithGroupsBeforeMembers) {
  auto doc = open("masks.psd");
  auto walk = doc->walk();
  std::vector<std::string> names;
  for (auto* l : walk) names.push_back(l->name());
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Footer"), pos("Social"));
  EXPECT_LT(pos("Social"), pos("facebook"));
  EXPECT_LT(pos("background"), pos("Footer"));
  psd::Layer* facebook = find(*doc, "facebook");
  ASSERT_TRUE(facebook && facebook->parent() && facebook->parent()->parent());
  EXPECT_EQ(facebook->parent()->name(), "Social");
  EXPECT_EQ(facebook->parent()->parent()->name(), "Footer");
  // Every node appears once, and each member follows its group.
  EXPECT_EQ(std::set<psd::Layer*>(walk.begin(), walk.end()).size(), walk.size());
  for (size_t i = 0; i < walk.size(); ++i) {
    if (walk[i]->parent()) {
      EXPECT_LT(pos(walk[i]->parent()->name()), static_cast<long>(i));
    }
  }
}

TEST(Groups, VisibilityAccountsForEnclosingGroups) {
  for (const char* name : {"hidden-groups.psd", "hidden-groups.psb"}) {
    auto doc = open(name);
    psd::Layer* g1 = find(*doc, "Group 1");
    psd::Layer* s1 = find(*doc, "Shape 1");
    psd::Layer* s2 = find(*doc, "Shape 2");
    ASSERT_TRUE(g1 && s1 && s2) << name;
    EXPECT_FALSE(g1->visible());
    EXPECT_TRUE(s1->visible());
    EXPECT_FALSE(s1->is_visible());
    EXPECT_TRUE(s2->is_visible());
    // Written values are kept in memory and read back.
    g1->set_visible(true);
    EXPECT_TRUE(s1->is_visible());
    s1->set_opacity(51);
    EXPECT_EQ(s1->opacity(), 51);
    s1->set_visible(false);
    EXPECT_FALSE(s1->is_visible());
    EXPECT_TRUE(s1->render(true).has_value());  // rendering is the layer's own pixels
  }
  auto doc = open("hidden-layer.psd");
  EXPECT_FALSE(find(*doc, "Shape 2")->visible());
  EXPECT_TRUE(find(*doc, "Shape 1")->visible());
}

TEST(Groups, BrokenGroupsStillFormATree) {
  for (const char* name : {"broken-groups.psd", "broken-groups.psb"}) {
    auto doc = open(name);
    auto walk = doc->walk();
    ASSERT_EQ(walk.size(), 4u) << name;
    for (psd::Layer* l : walk) {
      if (!l->is_group()) {
        EXPECT_TRUE(l->render().has_value()) << l->name();
      }
    }
    EXPECT_EQ(find(*doc, "kas")->parent(), find(*doc, "anne"));
    EXPECT_EQ(find(*doc, "el sol")->parent(), find(*doc, "bebek"));
  }
}

// ---- Layer records ------------------------------------------------------------------

TEST(Records, KindsOfTheMinimalLayers) {
  struct Case {
    const char* file;
    const char* kind;
    psd::LayerKind layer_kind;
  } cases[] = {
      {"layers-minimal/pixel-layer.psd", "pixel", psd::LayerKind::Pixel},
      {"layers-minimal/type-layer.psd", "type", psd::LayerKind::Type},
      {"layers-minimal/shape-layer.psd", "shape", psd::LayerKind::Shape},
      {"layers-minimal/smartobject-layer.psd", "smartobject", psd::LayerKind::SmartObject},
      {"layers-minimal/solid-color-fill.psd", "solidcolorfill", psd::LayerKind::Fill},
      {"layers-minimal/gradient-fill.psd", "gradientfill", psd::LayerKind::Fill},
      {"layers-minimal/pattern-fill.psd", "patternfill", psd::LayerKind::Fill},
      {"layers/curves.psd", "curves", psd::LayerKind::Adjustment},
      {"layers/levels.psd", "levels", psd::LayerKind::Adjustment},
      {"layers/invert.psd", "invert", psd::LayerKind::Adjustment},
      {"empty-layer.psd", "pixel", psd::LayerKind::Empty},
      {"group.psd", "group", psd::LayerKind::Group},
  };
  for (const auto& c : cases) {
    auto doc = open(c.file);
    std::set<std::pair<std::string, psd::LayerKind>> kinds;
    for (auto* l : doc->walk()) kinds.insert({l->kind(), l->layer_kind()});
    EXPECT_TRUE(kinds.count({c.kind, c.layer_kind})) << c.file << " " << psd::kind_name(c.layer_kind);
  }
}

TEST(Records, UnicodeNamesBlendModesAndResources) {
  auto doc = open("layer-name-emoji.psd");
  bool emoji = false;
  for (auto* l : doc->walk()) emoji |= l->name().find("\xF0\x9F") != std::string::npos;
  EXPECT_TRUE(emoji);
  auto blend = open("blend-modes/multiply.psd");
  bool multiply = false;
  for (auto* l : blend->walk()) multiply |= l->blend_mode() == "mul ";
  EXPECT_TRUE(multiply);
  auto dpi = open("300dpi.psd");
  const auto* res = dpi->resource(1005);
  ASSERT_TRUE(res && res->size() >= 4);
  EXPECT_EQ(((*res)[0] << 8) | (*res)[1], 300);
  EXPECT_TRUE(dpi->has_resources());
  EXPECT_EQ(dpi->resource(9999), nullptr);
}

TEST(Records, ClippingAndOpacity) {
  auto doc = open("clipping-mask.psd");
  int clipped = 0;
  for (auto* l : doc->walk()) clipped += l->clipping();
  EXPECT_GT(clipped, 0);
  auto op = open("background-red-opacity-80.psd");
  bool found = false;
  for (auto* l : op->walk()) found |= l->opacity() == 204;
  EXPECT_TRUE(found);
}

// ---- Masks on corpus files ----------------------------------------------------------

TEST(Masks, UserMaskCutsTheLayerAndDisabledMasksDoNot) {
  // Both files hold a copy of the background with a user mask; in mask-disabled.psd
  // the mask is switched off.
  auto masked = open("mask.psd");
  auto px = find(*masked, "Background copy")->render();
  ASSERT_TRUE(px);
  int transparent = 0;
  for (size_t i = 3; i < px->data.size(); i += 4) transparent += px->data[i] == 0;
  EXPECT_GT(transparent, px->width * px->height / 20);
  auto raw = find(*masked, "Background copy")->raw_pixels();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->kind, psd::Pixels::Kind::RGBA);

  auto disabled = open("mask-disabled.psd");
  auto dpx = find(*disabled, "Background copy")->render();
  ASSERT_TRUE(dpx);
  for (size_t i = 3; i < dpx->data.size(); i += 4) ASSERT_EQ(dpx->data[i], 255);
}

// Photoshop stores the pixels of fill and shape layers already cut by their vector
// mask: they are drawn as stored. A pixel layer's stored pixels are not cut, so its
// vector mask is applied; a fill without pixels is synthesised and cut by its path.
TEST(Masks, VectorMasksAlreadyInStoredPixelsAreNotAppliedAgain) {
  struct Case {
    const char* file;
    const char* layer;
    bool cut;  // the rendering's alpha differs from the stored transparency
  } cases[] = {
      {"layers/shape-layer.psd", "Polygon 1", false},     // vector stroke content
      {"vector-mask2.psd", "Rectangle 1", false},         // solid colour
      {"vector-mask2.psd", "Shape 1", false},             // gradient
      {"vector-mask2.psd", "Shape 2", false},             // pattern
      {"path-operations/exclude.psd", "Ellipses", false},     // even-odd path
      {"vector-mask.psd", "Background copy", true},       // pixel layer with a vector mask
      {"mask-density-vectormask.psd", "Layer 1", true},
  };
  for (const auto& c : cases) {
    auto doc = open(c.file);
    psd::Layer* l = find(*doc, c.layer);
    ASSERT_NE(l, nullptr) << c.file << " " << c.layer;
    auto px = l->render(false);
    auto raw = l->raw_pixels();
    ASSERT_TRUE(px && raw) << c.file << " " << c.layer;
    ASSERT_EQ(raw->kind, psd::Pixels::Kind::RGBA);
    int differ = 0;
    for (size_t i = 3; i < px->data.size(); i += 4) differ += px->data[i] != raw->data[i];
    EXPECT_EQ(differ > 0, c.cut) << c.file << " " << c.layer << ": " << differ << " pixels differ";
  }
  auto doc = open("vector-mask.psd");
  psd::Layer* fill = find(*doc, "Shape 1");  // a colour fill storing no pixels
  ASSERT_NE(fill, nullptr);
  EXPECT_FALSE(fill->render(false));
  auto px = fill->render(true);
  ASSERT_TRUE(px);
  int hidden = 0, shown = 0;
  for (size_t i = 3; i < px->data.size(); i += 4) (px->data[i] == 0 ? hidden : shown) += 1;
  EXPECT_GT(hidden, 0);
  EXPECT_GT(shown, 0);
}

TEST(Masks, RealUserMaskBesideAVectorMask) {
  for (const char* name : {"layer_mask_data.psd", "layer_mask_data.psb", "masks2.psd", "mask-density-layervectormask.psd"}) {
    auto doc = open(name);
    for (auto* l : doc->walk()) {
      auto ids = l->channel_ids();
      if (std::find(ids.begin(), ids.end(), -3) == ids.end()) continue;
      SCOPED_TRACE(std::string(name) + " " + l->name());
      auto real = l->channel(-3);
      EXPECT_GT(real.width, 0);
      auto px = l->render();
      ASSERT_TRUE(px.has_value());
      // The masks cut the rendering: its alpha never passes theirs, and they cut
      // something away. A shape's stored pixels carry Photoshop's own anti-aliasing of
      // the path, which may pass ours by a little along its rim (a pixel whose
      // neighbourhood holds a partial mask value); nowhere else.
      auto mask = l->mask_alpha(px->left, px->top, px->width, px->height);
      ASSERT_TRUE(mask.has_value());
      auto rim = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= px->width || ny >= px->height) continue;
            const uint8_t m = (*mask)[static_cast<size_t>(ny) * px->width + nx];
            if (m > 0 && m < 255) return true;
          }
        return false;
      };
      size_t above = 0, cut = 0;
      for (int y = 0; y < px->height; ++y)
        for (int x = 0; x < px->width; ++x) {
          const size_t i = static_cast<size_t>(y) * px->width + x;
          above += px->data[i * 4 + 3] > (*mask)[i] + 1 && !rim(x, y);
          cut += (*mask)[i] < 255;
        }
      EXPECT_EQ(above, 0u);
      EXPECT_GT(cut, 0u);
    }
  }
}

// ---- Type layers -------------------------------------------------------------------

TEST(TypeLayers, TextEngineDictionaryAndTransform) {
  auto doc = open("layers-minimal/type-layer.psd");
  psd::Layer* type = nullptr;
  for (auto* l : doc->walk())
    if (l->kind() == "type") type = l;
  ASSERT_TRUE(type);
  auto text = type->text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  auto engine = type->engine_dict();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->find("ResourceDict"));
  EXPECT_TRUE(engine->find("StyleRun"));
  auto transform = type->transform();
  ASSERT_TRUE(transform);
  EXPECT_EQ(transform->size(), 6u);
  // Non-type layers offer none of it.
  for (auto* l : doc->walk()) {
    if (l->kind() != "type") {
      EXPECT_FALSE(l->text());
    }
  }
}

// ---- Concurrency ------------------------------------------------------------------

TEST(Concurrency, LayersRenderFromSeveralThreadsAlike) {
  auto doc = open("masks.psd");
  auto walk = doc->walk();
  std::vector<std::optional<psd::Pixels>> once(walk.size());
  for (size_t i = 0; i < walk.size(); ++i) once[i] = walk[i]->render(true);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < walk.size(); ++k) {
        size_t i = (k + t * 3) % walk.size();
        auto px = walk[i]->render(true);
        if (px.has_value() != once[i].has_value() || (px && px->data != once[i]->data)) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

// ---- Damaged and hostile input ---------------------------------------------------------

psd_fixture::DocSpec small_doc(int compression) {
  psd_fixture::DocSpec d;
  d.compression = compression;
  d.width = 16, d.height = 8;
  psd_fixture::LayerSpec l;
  l.top = 1, l.left = 2, l.bottom = 7, l.right = 14;
  for (int id : {-1, 0, 1, 2}) {
    std::vector<uint8_t> s(72);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + id);
    l.channels.push_back({id, s});
  }
  d.layers.push_back(l);
  return d;
}

TEST(BadInput, EveryTruncationFailsCleanly) {
  // Cut the file at every length: opening or rendering either works or throws
  // psd::Error with a description; nothing crashes (the sanitizer build runs this too).
  for (int compression : {0, 1, 2, 3}) {
    auto bytes = psd_fixture::write(small_doc(compression));
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
      try {
        auto doc = psd::Document::open_memory(cut);
        for (auto* l : doc->walk()) l->render(true);
        std::string missing;
        doc->merged(&missing);
        doc->merged();
      } catch (const psd::Error& e) {
        EXPECT_GT(std::string(e.what()).size(), 10u);
      }
    }
  }
}

TEST(BadInput, CorruptedBytesFailCleanly) {
  for (int compression : {1, 2, 3}) {
    auto bytes = psd_fixture::write(small_doc(compression));
    for (size_t pos = 0; pos < bytes.size(); ++pos)
      for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
        auto bad = bytes;
        bad[pos] = v;
        try {
          auto doc = psd::Document::open_memory(bad);
          for (auto* l : doc->walk()) l->render(true);
          std::string missing;
          doc->merged(&missing);
          doc->merged();
        } catch (const psd::Error&) {
        }
      }
  }
}

std::string open_error(const std::vector<uint8_t>& bytes) {
  try {
    auto doc = psd::Document::open_memory(bytes);
    for (auto* l : doc->walk()) l->render(true);
    doc->merged();
  } catch (const psd::Error& e) {
    return e.what();
  }
  return "";
}

TEST(BadInput, DescriptionsNameWhatAndWhere) {
  EXPECT_NE(open_error({'h', 'e', 'l', 'l', 'o'}).find("not a Photoshop document"), std::string::npos);

  auto d = small_doc(1);
  d.width = 30001;
  EXPECT_NE(open_error(psd_fixture::write(d)).find("30000"), std::string::npos);
  d.psb = true;  // PSB allows it
  d.merged.clear();
  EXPECT_EQ(open_error(psd_fixture::write(d)), "");

  // RLE row counts that run past the channel's data.
  auto rle = psd_fixture::write(small_doc(1));
  auto doc = psd::Document::open_memory(rle);
  (void)doc;
  auto l = small_doc(1);
  l.layers[0].bottom = 7;
  auto bytes = psd_fixture::write(l);
  // Raise the first row count of channel -1 (right after its compression key).
  const std::string marker = "Layer";
  auto it = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(it, bytes.end());
  size_t channel_data = static_cast<size_t>(it - bytes.begin()) + 7;  // name and padding
  while (!(bytes[channel_data] == 0 && bytes[channel_data + 1] == 1)) ++channel_data;
  bytes[channel_data + 2] = 0x40;
  std::string err = open_error(bytes);
  EXPECT_NE(err.find("channel -1"), std::string::npos) << err;
  EXPECT_NE(err.find("layer 0"), std::string::npos) << err;
}

TEST(BadInput, DecompressionBombsAreRefusedBeforeAllocating) {
  // A layer of 30000 x 30000 whose channels hold a few bytes of ZIP or RLE data.
  for (int compression : {1, 2}) {
    psd_fixture::DocSpec d;
    d.compression = compression;
    d.width = 16, d.height = 8;
    psd_fixture::LayerSpec l;
    l.top = 0, l.left = 0, l.bottom = 1, l.right = 1;
    l.channels.push_back({0, {7}});
    d.layers.push_back(l);
    auto bytes = psd_fixture::write(d);
    // Widen the layer's bounds in place: bottom and right of the record.
    size_t rec = 26 + 4 + 4 + 4 + 4 + 2;  // header, three section lengths, layer count
    auto put = [&](size_t pos, uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    put(rec + 8, 30000);
    put(rec + 12, 30000);
    std::string err = open_error(bytes);
    EXPECT_NE(err.find("cannot hold 30000 x 30000"), std::string::npos) << err;
  }
}

TEST(BadInput, MissingFileAndEmptyFile) {
  try {
    psd::Document::open_file("/nonexistent/file.psd");
    FAIL();
  } catch (const psd::Error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/file.psd"), std::string::npos);
  }
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() + "/empty.psd", "");
  EXPECT_THROW(psd::Document::open_file(dir.path() + "/empty.psd"), psd::Error);
}

// Where channel -1 of the first layer of a small_doc(1) file begins (its compression
// key), found after the layer's name.
size_t first_channel_data(const std::vector<uint8_t>& bytes) {
  const std::string marker = "Layer";
  auto it = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  size_t at = static_cast<size_t>(it - bytes.begin()) + 7;  // name and padding
  while (!(bytes[at] == 0 && bytes[at + 1] == 1)) ++at;
  return at;
}

// Opens, renders every layer and reads the merged image; the failure, if any.
std::optional<psd::Error> failure_of(const std::vector<uint8_t>& bytes) {
  try {
    auto doc = psd::Document::open_memory(bytes);
    for (auto* l : doc->walk()) l->render(true);
    doc->merged();
  } catch (const psd::Error& e) {
    return e;
  }
  return std::nullopt;
}

// The kind of failure each sort of bad input gives: callers choose their words by it.
TEST(BadInput, EachKindOfFailureCarriesItsCode) {
  using psd::ErrorCode;
  const auto good = psd_fixture::write(small_doc(1));
  auto changed = [&](std::function<void(std::vector<uint8_t>&)> f) {
    auto b = good;
    f(b);
    return b;
  };
  auto with = [](std::function<void(psd_fixture::DocSpec&)> f) {
    auto d = small_doc(1);
    f(d);
    return psd_fixture::write(d);
  };
  const size_t channel = first_channel_data(good);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ErrorCode code;
    const char* says;
  };
  const Case cases[] = {
      {"no signature", {'h', 'e', 'l', 'l', 'o'}, ErrorCode::NotADocument, "not a Photoshop document"},
      {"empty", {}, ErrorCode::NotADocument, "not a Photoshop document"},
      {"cut in the layer records", {good.begin(), good.begin() + 60}, ErrorCode::Truncated, "bytes"},
      {"cut in the image data", {good.begin(), good.end() - 40}, ErrorCode::Truncated, "cannot hold"},
      {"version 3", changed([](auto& b) { b[5] = 3; }), ErrorCode::Unsupported, "version 3"},
      {"depth of 12 bits", with([](auto& d) { d.depth = 12; }), ErrorCode::Unsupported, "depth"},
      {"colour mode 5", changed([](auto& b) { b[25] = 5; }), ErrorCode::Unsupported, "colour mode 5"},
      {"compression 9", changed([&](auto& b) { b[channel + 1] = 9; }), ErrorCode::Unsupported, "compression 9"},
      {"canvas over the limit", with([](auto& d) { d.width = 30001; }), ErrorCode::TooLarge, "30000"},
      {"RLE row counts past the data", changed([&](auto& b) { b[channel + 2] = 0x40; }), ErrorCode::Truncated,
       "channel -1"},
      // A literal run of 128 bytes in a row of 12 samples.
      {"damaged RLE", changed([&](auto& b) { b[channel + 2 + 12] = 0x7F; }), ErrorCode::Damaged,
       "RLE row 1 of 6 is damaged"},
  };
  for (const Case& c : cases) {
    std::optional<psd::Error> e = failure_of(c.bytes);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->code(), c.code) << c.what << ": " << e->what();
    EXPECT_NE(std::string(e->what()).find(c.says), std::string::npos) << c.what << ": " << e->what();
  }

  testing_support::TempDir dir;
  testing_support::write_file(dir.path() + "/empty.psd", "");
  for (const auto& [path, code] : {std::pair{dir.path() + "/empty.psd", ErrorCode::NotADocument},
                                   std::pair{dir.path() + "/missing.psd", ErrorCode::Io},
                                   std::pair{dir.path(), ErrorCode::Io}}) {
    try {
      psd::Document::open_file(path);
      ADD_FAILURE() << path << " opened";
    } catch (const psd::Error& e) {
      EXPECT_EQ(e.code(), code) << path << ": " << e.what();
    }
  }
}

}  // namespace
