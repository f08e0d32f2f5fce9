// Smart objects drawn from their own contents through their placement reproduce the
// pixels Photoshop stored for them; damaged or missing contents keep the stored pixels
// and say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/import/psd_import.h"
#include "app/import/smart_contents.h"
#include "psd/psd.h"
#include "test_support.h"

using testing_support::corpus_path;

namespace {

// PSNR of two RGBA pictures over the same rectangle, compared premultiplied (colour
// where nothing is drawn does not count); infinity when equal.
double psnr_premultiplied(const psd::Pixels& a, const psd::Pixels& b) {
  double se = 0;
  const size_t n = size_t(a.width) * a.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &a.data[i * 4];
    const uint8_t* q = &b.data[i * 4];
    for (int c = 0; c < 3; ++c) {
      const double d = p[c] * p[3] / 255.0 - q[c] * q[3] / 255.0;
      se += d * d;
    }
    se += double(p[3] - q[3]) * (p[3] - q[3]);
  }
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (se / (n * 4)));
}

// The layer's own stored pixels as RGBA over its bounds.
std::optional<psd::Pixels> stored_pixels(const psd::Layer& layer) {
  auto px = layer.render();
  if (!px || px->width != layer.width() || px->height != layer.height()) return std::nullopt;
  return px;
}

const char* const kDocuments[] = {
    "placedLayer.psd",
    "placedLayer.psb",
    "smart-object-slice.psd",
    "smart-object-slice.psb",
    "layers/smartobject-layer.psd",
    "layers-minimal/smartobject-layer.psd",
    "blend-modes/rgb-blend-modes.psd",
    "blend-modes/gray-blend-modes.psd",
    "blend-modes/cmyk-blend-modes.psd",
};

// Every corpus smart object without smart filters whose contents the document holds,
// drawn from them through its placement, against its stored pixels over the layer's
// box. The figures are printed; the goal is >= 35 dB on at least 90 %. Contents in a
// grey document are drawn as its grey; Photoshop converts the contents of CMYK
// documents with its colour profiles, which this program does not apply; an embedded
// document whose merged image has no alpha channel is drawn opaque. The test asserts
// what shows a wrong geometry (a placement off by a pixel falls under 20 dB): every
// drawing of PNG or JPEG contents in an RGB or grey document at >= 35 dB, unscaled
// ones in RGB exact.
TEST(SmartObjectNoOp, CorpusContentsThroughTheirPlacementReproduceTheStoredPixels) {
  int total = 0, passed = 0, with_filters = 0, not_held = 0;
  for (const char* name : kDocuments) {
    auto doc = psd::Document::open_file(corpus_path(name));
    for (psd::Layer* layer : doc->walk()) {
      if (layer->layer_kind() != psd::LayerKind::SmartObject) continue;
      const auto so = psd::smart_object(*layer);
      ASSERT_TRUE(so) << name << ": " << layer->name();
      if (!so->filters.empty()) {
        ++with_filters;
        continue;
      }
      const auto stored = stored_pixels(*layer);
      if (!stored) continue;  // nothing stored to compare with
      const auto drawn = layova::draw_smart_object(*doc, *layer, layer->left(), layer->top(), layer->width(),
                                                   layer->height());
      const auto file = psd::linked_file(*doc, so->unique_id, nullptr, false);
      ASSERT_TRUE(file) << name << ": " << layer->name();
      if (file->external) {
        ++not_held;
        std::printf("%-40s %-28s linked to '%s': not held by the document\n", name, layer->name().c_str(),
                    file->name.c_str());
        EXPECT_FALSE(drawn.pixels);
        continue;
      }
      ++total;
      double db = 0;
      if (drawn.pixels) {
        psd::Pixels px = *drawn.pixels;
        db = psnr_premultiplied(px, *stored);
      }
      const bool ok = db >= 35;
      passed += ok;
      std::printf("%-40s %-28s %4dx%-4d %s %7.2f dB%s%s\n", name, layer->name().c_str(), layer->width(),
                  layer->height(), so->warp.is_none() ? "      " : "warped", db, ok ? "" : "  BELOW",
                  drawn.pixels ? "" : ("  (" + drawn.problem + ")").c_str());
      const bool picture = file->kind == psd::LinkedFile::Kind::PNG || file->kind == psd::LinkedFile::Kind::JPEG;
      if (picture && doc->color_mode() == psd::ColorMode::Grayscale) {
        EXPECT_GE(db, 35) << name << ": " << layer->name() << " " << drawn.problem;
      }
      if (picture && doc->color_mode() == psd::ColorMode::RGB) {
        EXPECT_GE(db, 35) << name << ": " << layer->name() << " " << drawn.problem;
        const bool unscaled = std::abs(so->corners[1].x - so->corners[0].x - so->width) < 1e-6 &&
                              std::abs(so->corners[3].y - so->corners[0].y - so->height) < 1e-6;
        if (unscaled) {
          EXPECT_GE(db, 60) << name << ": " << layer->name();
        }
      }
    }
  }
  std::printf("smart objects without smart filters, contents held: %d, at >= 35 dB: %d (%.1f %%); "
              "contents linked outside: %d; with smart filters: %d\n",
              total, passed, total ? 100.0 * passed / total : 0.0, not_held, with_filters);
  ASSERT_GT(total, 0);
  // Two thirds today (the CMYK document's 54 fall short on the colour conversion).
  EXPECT_GE(passed * 3, total * 2);
}

// The layer of placedLayer.psd whose contents are embedded or linked.
psd::Layer* placed_layer(const psd::Document& doc, bool external) {
  for (psd::Layer* l : doc.walk()) {
    if (l->layer_kind() != psd::LayerKind::SmartObject) continue;
    const auto f = psd::linked_file(doc, psd::smart_object(*l)->unique_id);
    if (f && f->external == external) return l;
  }
  return nullptr;
}

TEST(SmartObjectContents, LinkedContentsKeepTheStoredPixelsAndNameTheFile) {
  auto doc = psd::Document::open_file(corpus_path("placedLayer.psd"));
  psd::Layer* layer = placed_layer(*doc, true);
  ASSERT_NE(layer, nullptr);
  const auto drawn = layova::draw_smart_object(*doc, *layer, layer->left(), layer->top(), layer->width(), layer->height());
  EXPECT_FALSE(drawn.pixels);
  EXPECT_NE(drawn.problem.find("linked from the file '"), std::string::npos) << drawn.problem;
  EXPECT_TRUE(layer->render());
}

TEST(SmartObjectContents, DamagedOrMissingEmbeddedContentsKeepTheStoredPixelsAndSayWhy) {
  const std::vector<uint8_t> original = testing_support::read_file(corpus_path("placedLayer.psd"));
  const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  const auto at = std::search(original.begin(), original.end(), std::begin(png), std::end(png));
  ASSERT_NE(at, original.end());
  const size_t png_at = size_t(at - original.begin());

  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&, size_t png_at);
    const char* says;
  };
  const Case cases[] = {
      {"PNG data overwritten", [](std::vector<uint8_t>& b, size_t p) { std::fill_n(b.begin() + p + 8, 400, 0x5a); },
       "is damaged"},
      {"PNG signature gone", [](std::vector<uint8_t>& b, size_t p) { std::fill_n(b.begin() + p, 8, 0); },
       "of a kind this program does not draw"},
      {"unique id changed", [](std::vector<uint8_t>& b, size_t p) {
         // The item's id, a Pascal string after 'liFD' and its version, before the PNG.
         const uint8_t key[] = {'l', 'i', 'F', 'D'};
         auto it = std::find_end(b.begin(), b.begin() + p, std::begin(key), std::end(key));
         it[9] = it[9] == 'f' ? 'e' : 'f';
       },
       "holds no contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = original;
    c.damage(bytes, png_at);
    auto doc = psd::Document::open_memory(bytes);
    psd::Layer* layer = nullptr;
    for (psd::Layer* l : doc->walk())
      if (l->layer_kind() == psd::LayerKind::SmartObject && !layer) {
        const auto f = psd::linked_file(*doc, psd::smart_object(*l)->unique_id);
        if (!f || !f->external) layer = l;
      }
    ASSERT_NE(layer, nullptr);
    const auto drawn =
        layova::draw_smart_object(*doc, *layer, layer->left(), layer->top(), layer->width(), layer->height());
    EXPECT_FALSE(drawn.pixels);
    EXPECT_NE(drawn.problem.find(c.says), std::string::npos) << drawn.problem;
    // The stored pixels stay what they were.
    const auto stored = layer->render();
    ASSERT_TRUE(stored);
    auto clean = psd::Document::open_file(corpus_path("placedLayer.psd"));
    EXPECT_EQ(stored->data, placed_layer(*clean, false)->render()->data);
  }
}

TEST(SmartObjectRecord, ImportedSmartObjectsCarryTheirPlacementContentsAndFilters) {
  const layova::Reply reply = layova::with_json_body(layova::import_psd_file(corpus_path("placedLayer.psd")));
  ASSERT_EQ(reply.status, 200);
  const layova::Json& layers = reply.body.contains("layers") ? reply.body["layers"] : layova::Json::parse(reply.raw_json)["layers"];
  int smart = 0;
  std::vector<std::string> kinds;
  for (const auto& rec : layers) {
    if (rec.value("kind", "") != "smartobject") {
      EXPECT_FALSE(rec.contains("smartObject")) << rec["name"];
      continue;
    }
    ++smart;
    const auto& so = rec.at("smartObject");
    ASSERT_EQ(so.at("corners").size(), 4u);
    // The stored pixels lie within the placement.
    const auto& b = rec.at("bounds");
    EXPECT_LE(so["corners"][0][0].get<double>(), b["left"].get<double>() + 0.5);
    EXPECT_LE(so["corners"][0][1].get<double>(), b["top"].get<double>() + 0.5);
    EXPECT_TRUE(so.at("warp").is_null());
    EXPECT_TRUE(so.at("filters").empty());
    const auto& contents = so.at("contents");
    EXPECT_GT(contents.at("width").get<double>(), 0);
    kinds.push_back(contents.at("name").get<std::string>() + " " + contents.at("kind").get<std::string>() +
                    (contents.at("external").get<bool>() ? " external" : " embedded"));
  }
  EXPECT_EQ(smart, 3);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"1layer.psd psd external", "linked-layer.png png embedded",
                                             "linked-layer.png png external"}));
}

}  // namespace
