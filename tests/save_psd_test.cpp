// "Save as PSD" from the page's edited layer document: the import's own reply, edited
// as the page edits it, saved back into the document and read again; requests that
// cannot be saved answer 400 or 422 with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <variant>

#include "app/import/psd_import.h"
#include "app/replace_contents.h"
#include "app/save_psd.h"
#include "document/base64.h"
#include "image/image.h"
#include "placed_drawing.h"
#include "app/import/text_style.h"
#include "cli/drawing.h"
#include "cli/words.h"
#include "document/document.h"
#include "psd/psd.h"
#include "test_support.h"

using layova::Json;
using testing_support::corpus_path;

namespace {

Json imported(const std::string& path) {
  layova::Reply reply = layova::with_json_body(layova::import_psd_file(path));
  EXPECT_EQ(reply.status, 200);
  Json doc = reply.body;
  // The pictures play no part in saving.
  for (Json& l : doc["layers"]) l.erase("image"), l.erase("thumbnail");
  return doc;
}

std::unique_ptr<psd::Document> save(const std::string& path, const Json& edited, const Json& before) {
  auto out = layova::save_psd(path, Json{{"document", edited}, {"imported", before}}.dump());
  if (auto* reply = std::get_if<layova::Reply>(&out)) {
    ADD_FAILURE() << reply->status << " " << reply->body.dump();
    return nullptr;
  }
  return psd::Document::open_memory(std::move(std::get<std::vector<uint8_t>>(out)));
}

layova::Reply refused(const std::string& path, const std::string& request) {
  auto out = layova::save_psd(path, request);
  if (auto* reply = std::get_if<layova::Reply>(&out)) return *reply;
  ADD_FAILURE() << "saved: " << request.substr(0, 200);
  return {};
}

psd::Layer* named(const psd::Document& doc, const std::string& name) {
  for (psd::Layer* l : doc.walk())
    if (l->name() == name) return l;
  return nullptr;
}

TEST(SavePsd, ThePagesEditsGoIntoTheDocument) {
  const std::string path = corpus_path("group.psd");
  const Json before = imported(path);
  ASSERT_GE(before["layers"].size(), 2u);
  Json edited = before;
  Json& top = edited["layers"][0];
  const std::string old_name = top["name"];
  top["name"] = "Größe – 大";
  top["visible"] = false;
  top["opacity"] = 0.5;
  top["blendMode"] = "multiply";
  top["bounds"]["left"] = top["bounds"]["left"].get<double>() + 5;
  top["bounds"]["top"] = top["bounds"]["top"].get<double>() - 2;
  auto original = psd::Document::open_file(path);
  const psd::Layer* was = named(*original, old_name);
  ASSERT_NE(was, nullptr);
  auto doc = save(path, edited, before);
  ASSERT_TRUE(doc);
  const psd::Layer* now = named(*doc, "Größe – 大");
  ASSERT_NE(now, nullptr);
  EXPECT_FALSE(now->visible());
  EXPECT_EQ(now->opacity(), 128);
  EXPECT_EQ(now->blend_mode(), "mul ");
  EXPECT_EQ(now->left(), was->left() + 5);
  EXPECT_EQ(now->top(), was->top() - 2);
  EXPECT_EQ(doc->walk().size(), original->walk().size());

  // Unedited, the same bytes come back.
  auto same = layova::save_psd(path, Json{{"document", before}, {"imported", before}}.dump());
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(same));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(same), testing_support::read_file(path));
}

// The page restyles a type layer as a whole: every run it draws takes the new font,
// the size scaled and the colour; the saved engine data holds what the page drew.
TEST(SavePsd, NewWordsAndStylesGoIntoTheTypeLayer) {
  const std::string path = corpus_path("text.psd");
  const Json before = imported(path);
  Json edited = before;
  size_t typed = edited["layers"].size();
  for (size_t i = 0; i < edited["layers"].size(); ++i)
    if (edited["layers"][i]["text"].is_object()) { typed = i; break; }
  ASSERT_LT(typed, edited["layers"].size());
  Json& layer = edited["layers"][typed];
  layer["text"]["text"] = "Neue Wörter";
  layer["_is_edited"] = true;
  const std::string name = layer["name"];
  auto doc = save(path, edited, before);
  ASSERT_TRUE(doc);
  const psd::Layer* now = named(*doc, name);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->text(), "Neue Wörter");

  Json& runs = layer["text"]["runs"];
  ASSERT_FALSE(runs.empty());
  layer["text"]["size"] = layer["text"]["size"].get<double>() * 1.5;
  layer["text"]["color"] = Json{{"r", 10}, {"g", 120}, {"b", 250}};
  layer["text"]["font"] = "DejaVuSerif";
  for (Json& run : runs) {
    run["size"] = run["size"].get<double>() * 1.5;
    run["color"] = layer["text"]["color"];
    run["font"] = "DejaVuSerif-Bold";
  }
  doc = save(path, edited, before);
  ASSERT_TRUE(doc);
  now = named(*doc, name);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->text(), "Neue Wörter");
  layova::TypeLayerData data;
  data.text = now->text();
  data.engine_dict = now->engine_dict();
  const text::TypeSpec spec = layova::type_spec_from_layer(data);
  ASSERT_EQ(spec.runs.size(), runs.size());
  size_t total = 0;
  for (size_t i = 0; i < spec.runs.size(); ++i) {
    EXPECT_EQ(spec.runs[i].font, "DejaVuSerif-Bold") << i;
    EXPECT_DOUBLE_EQ(spec.runs[i].size, runs[i]["size"].get<double>()) << i;
    EXPECT_EQ(int(spec.runs[i].r), 10);
    EXPECT_EQ(int(spec.runs[i].g), 120);
    EXPECT_EQ(int(spec.runs[i].b), 250);
    total += spec.runs[i].length;
  }
  EXPECT_EQ(total, std::string("Neue Wörter").size() - 1 + 1);  // "ö" is one unit; the closing CR one more

  // Style runs the document does not have cannot be matched to its own.
  runs.push_back(runs.back());
  auto out = layova::save_psd(path, Json{{"document", edited}, {"imported", before}}.dump());
  ASSERT_TRUE(std::holds_alternative<layova::Reply>(out));
  EXPECT_EQ(std::get<layova::Reply>(out).status, 400);
  EXPECT_NE(std::get<layova::Reply>(out).body.dump().find("style runs"), std::string::npos);
}

// A type layer the page drew anew has the bounds of its drawing, which follow the
// words; its move is that of its type transform (moved before the drawing) and of its
// bounds since the drawing (against `imageAt`), and the drawing's other size is no
// resize.
TEST(SavePsd, AMovedTypeLayerIsMovedByItsTransformNotByItsDrawing) {
  const std::string path = corpus_path("text.psd");
  const Json before = imported(path);
  Json edited = before;
  size_t typed = edited["layers"].size();
  for (size_t i = 0; i < edited["layers"].size(); ++i)
    if (edited["layers"][i]["text"].is_object()) { typed = i; break; }
  ASSERT_LT(typed, edited["layers"].size());
  Json& layer = edited["layers"][typed];
  Json& bounds = layer["bounds"];
  Json& t = layer["text"];
  t["text"] = "Other words";
  layer["_is_edited"] = true;
  t["transform"][4] = t["transform"][4].get<double>() + 3;  // moved before the drawing
  t["imageAt"] = Json{{"left", bounds["left"].get<double>() - 40}, {"top", bounds["top"].get<double>() + 2}};
  bounds["left"] = bounds["left"].get<double>() - 40 + 9;  // the drawing's place, moved by 9 since
  bounds["top"] = bounds["top"].get<double>() + 2 - 4;
  bounds["width"] = bounds["width"].get<double>() + 17;
  auto original = psd::Document::open_file(path);
  const psd::Layer* was = named(*original, layer["name"]);
  ASSERT_NE(was, nullptr);
  auto doc = save(path, edited, before);
  ASSERT_TRUE(doc);
  const psd::Layer* now = named(*doc, layer["name"]);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->text(), "Other words");
  EXPECT_EQ(now->left(), was->left() + 12);
  EXPECT_EQ(now->top(), was->top() - 4);
  EXPECT_DOUBLE_EQ((*now->transform())[4], (*was->transform())[4] + 12);
  EXPECT_DOUBLE_EQ((*now->transform())[5], (*was->transform())[5] - 4);
}

// PSNR of two RGBA images flattened onto white, over the colour channels.
double psnr_on_white(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const double va = a[i + c] * (a[i + 3] / 255.0) + 255.0 * (1 - a[i + 3] / 255.0);
      const double vb = b[i + c] * (b[i + 3] / 255.0) + 255.0 * (1 - b[i + 3] / 255.0);
      sum += (va - vb) * (va - vb);
    }
  return testing_support::psnr_db(sum, a.size() / 4.0 * 3, 99);
}

// The merged image of the saved file shows the edits as `layova render` draws the same
// edits (which the browser test of the command line ties to the page's export), and
// the thumbnail resource is a JPEG of it with the document's aspect.
TEST(SavePsd, TheMergedImageAndTheThumbnailShowTheEdits) {
  const std::string path = corpus_path("layer_effects.psd");
  const Json before = imported(path);
  Json edited = before;
  const std::string hidden = "Bevel", retyped = "Stroke", words = "Neu – mit Umriss";
  bool found_hidden = false, found_typed = false;
  for (Json& l : edited["layers"]) {
    if (l["name"] == hidden) l["visible"] = false, found_hidden = true;
    if (l["name"] == retyped && l["text"].is_object()) {
      // New words as the page asks for them: the runs stretched over the new text.
      Json& t = l["text"];
      const std::u16string was = layova::utf16(layova::engine_text(t["text"].get<std::string>()));
      const std::u16string now = layova::utf16(layova::engine_text(words));
      for (const char* key : {"runs", "paragraphs"}) {
        std::vector<long long> lengths;
        for (const Json& r : t[key]) lengths.push_back(r["length"].get<long long>());
        const std::vector<long long> next = layova::respan(lengths, was, now);
        for (size_t i = 0; i < next.size(); ++i) t[key][i]["length"] = std::max(0LL, next[i]);
      }
      t["text"] = words;
      l["_is_edited"] = true;
      found_typed = true;
    }
  }
  ASSERT_TRUE(found_hidden && found_typed);
  // The page's ids carry the time of its own import, not of the save's.
  for (Json& l : edited["layers"]) {
    const std::string id = l["id"];
    l["id"] = id.substr(0, id.rfind('_')) + "_7";
  }
  auto out = layova::save_psd(path, Json{{"document", edited}}.dump());
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(out)) << std::get<layova::Reply>(out).body.dump();
  auto doc = psd::Document::open_memory(std::move(std::get<std::vector<uint8_t>>(out)));
  std::optional<psd::Pixels> merged = doc->merged();
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->kind, psd::Pixels::Kind::RGBA);

  layova::Drawing drawing(layova::open_document_file(path));
  drawing.apply({{layova::Edit::Kind::Hide, hidden, ""}, {layova::Edit::Kind::Words, retyped, words}});
  const compose::Image want = drawing.render(1);
  ASSERT_EQ(want.width, merged->width);
  ASSERT_EQ(want.height, merged->height);
  const double db = psnr_on_white(merged->data, want.rgba);
  std::printf("[ save     ] merged image against layova render of the same edits: %.1f dB\n", db);
  EXPECT_GE(db, 40.0);
  // And it is not the stored merged image: the edits show.
  auto original = psd::Document::open_file(path);
  EXPECT_LT(psnr_on_white(original->merged()->data, want.rgba), 40.0);

  const std::vector<uint8_t>* thumb = doc->resource(1036);
  ASSERT_NE(thumb, nullptr);
  ASSERT_GT(thumb->size(), 28u);
  const image::Image jpeg = image::decode(thumb->data() + 28, thumb->size() - 28);
  EXPECT_EQ(std::max(jpeg.width, jpeg.height), 160);
  EXPECT_NEAR(static_cast<double>(jpeg.width) / jpeg.height, static_cast<double>(doc->width()) / doc->height(), 0.02);
  const uint32_t w = (uint32_t((*thumb)[4]) << 24) | (uint32_t((*thumb)[5]) << 16) | ((*thumb)[6] << 8) | (*thumb)[7];
  EXPECT_EQ(w, static_cast<uint32_t>(jpeg.width));
}

// A smart object given new contents in the page: the saved file holds the picture,
// fitted to the contents' rectangle, as the embedded file, the layer's pixels drawn
// from it through the placement, and the placement as it was.
TEST(SavePsd, NewContentsOfASmartObjectBecomeItsEmbeddedFileAndItsPixels) {
  const std::string path = corpus_path("placedLayer.psd");
  const Json before = imported(path);
  auto original = psd::Document::open_file(path);
  Json edited = before;
  Json* record = nullptr;
  for (Json& l : edited["layers"])
    if (l["name"] == "embedded-png") record = &l;
  ASSERT_NE(record, nullptr);
  // Twice as wide as high into the 64 x 64 contents, fitted: a band across the middle.
  const std::vector<uint8_t> png = placed_drawing::gradient_png(80, 40);
  const std::string source = "data:application/octet-stream;base64," + layova::base64_encode(png.data(), png.size());
  auto drawn = layova::draw_replacement(*original, (*record)["id"], std::string(png.begin(), png.end()), "wide.png",
                                        layova::ContentsFit::Fit, true);
  ASSERT_TRUE(std::holds_alternative<layova::ReplacedLayer>(drawn));
  const layova::ReplacedLayer& want = std::get<layova::ReplacedLayer>(drawn);
  (*record)["bounds"] = {{"left", want.pixels.left}, {"top", want.pixels.top}, {"width", want.pixels.width},
                         {"height", want.pixels.height}};
  (*record)["smartObject"]["replaced"] = {{"name", "wide.png"}, {"fit", "fit"}, {"source", source}};
  auto doc = save(path, edited, before);
  ASSERT_TRUE(doc);

  const psd::Layer* layer = named(*doc, "embedded-png");
  ASSERT_NE(layer, nullptr);
  const auto so = psd::smart_object(*layer);
  const auto so_before = psd::smart_object(*named(*original, "embedded-png"));
  ASSERT_TRUE(so && so_before);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(so->corners[c].x, so_before->corners[c].x);
    EXPECT_EQ(so->corners[c].y, so_before->corners[c].y);
  }
  EXPECT_EQ(so->width, so_before->width);
  // The embedded file: a PNG of the contents' size, the picture fitted into it.
  const auto file = psd::linked_file(*doc, so->unique_id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "wide.png");
  EXPECT_EQ(file->kind, psd::LinkedFile::Kind::PNG);
  const image::Image embedded = image::decode_rgba(file->bytes.data(), file->bytes.size());
  EXPECT_EQ(embedded.width, 64);
  EXPECT_EQ(embedded.height, 64);
  EXPECT_EQ(embedded.pixels, want.contents->data);
  EXPECT_EQ(embedded.pixels[(size_t(4) * 64 + 32) * 4 + 3], 0) << "above the fitted band";
  EXPECT_EQ(embedded.pixels[(size_t(32) * 64 + 32) * 4 + 3], 255) << "inside it";
  // The layer's pixels are the drawing, at its place.
  EXPECT_EQ(layer->left(), want.pixels.left);
  EXPECT_EQ(layer->top(), want.pixels.top);
  const auto px = layer->render();
  ASSERT_TRUE(px);
  EXPECT_EQ(px->width, want.pixels.width);
  EXPECT_EQ(px->data, want.pixels.data);
  // The other smart objects and their files are as they were.
  for (const char* other : {"linked-psd", "linked-png"})
    EXPECT_EQ(named(*doc, other)->render()->data, named(*original, other)->render()->data) << other;
  EXPECT_EQ(psd::linked_files(*doc).size(), psd::linked_files(*original).size());

  // A source that is no picture is refused with the layer's id.
  (*record)["smartObject"]["replaced"]["source"] = "data:application/octet-stream;base64,bm90IGEgcGljdHVyZQ==";
  auto out = layova::save_psd(path, Json{{"document", edited}, {"imported", before}}.dump());
  ASSERT_TRUE(std::holds_alternative<layova::Reply>(out));
  EXPECT_EQ(std::get<layova::Reply>(out).status, 400);
  EXPECT_NE(std::get<layova::Reply>(out).body.dump().find("not a PNG, JPEG or PSD"), std::string::npos)
      << std::get<layova::Reply>(out).body.dump();
}

TEST(SavePsd, DeletedAndRegroupedLayersKeepTheStackThePageShows) {
  const std::string path = corpus_path("group.psd");
  const Json before = imported(path);
  ASSERT_FALSE(before["groups"].empty());
  const std::string group = before["groups"][0]["id"];
  Json edited = before;
  Json& layers = edited["layers"];
  // The topmost layer outside the group moves into it (on top of its members); the
  // bottom layer is deleted.
  size_t loose = layers.size();
  for (size_t i = 0; i < layers.size(); ++i)
    if (layers[i]["parent"].is_null()) { loose = i; break; }
  if (loose == layers.size()) GTEST_SKIP() << "group.psd has no layer outside its group";
  const std::string moved = layers[loose]["name"];
  Json record = layers[loose];
  record["parent"] = group;
  layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(loose));
  size_t first_member = 0;
  while (first_member < layers.size() && layers[first_member]["parent"] != group) ++first_member;
  layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(first_member), record);
  const std::string deleted = layers.back()["name"];
  const bool deleted_unique = deleted != moved;
  layers.erase(layers.end() - 1);

  auto original = psd::Document::open_file(path);
  auto doc = save(path, edited, before);
  ASSERT_TRUE(doc);
  const psd::Layer* now = named(*doc, moved);
  ASSERT_NE(now, nullptr);
  ASSERT_NE(now->parent(), nullptr);
  EXPECT_EQ(now->parent()->name(), before["groups"][0]["name"].get<std::string>());
  EXPECT_EQ(now->parent()->children().back(), now);
  if (deleted_unique) EXPECT_EQ(named(*doc, deleted), nullptr);
  EXPECT_EQ(doc->walk().size(), original->walk().size() - 1);
}

TEST(SavePsd, RequestsThatCannotBeSavedAnswerWithTheReason) {
  const std::string path = corpus_path("group.psd");
  const Json before = imported(path);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string says;
  };
  auto with = [&](const std::function<void(Json&)>& change) {
    Json edited = before;
    change(edited);
    return Json{{"document", edited}, {"imported", before}}.dump();
  };
  const std::vector<Case> cases = {
      {"malformed JSON", "{\"document\": [", 400, "no JSON object"},
      {"no document", "{}", 400, "no \"document\""},
      {"unknown layer", with([](Json& d) { d["layers"][0]["id"] = "layer_999_1"; }), 400, "names no layer"},
      {"new layer", with([](Json& d) { d["layers"][0]["id"] = "ocr_3"; }), 400, "new layers"},
      {"resized", with([](Json& d) { d["layers"][0]["bounds"]["width"] = 1; }), 400, "resized"},
      {"rotated", with([](Json& d) { d["layers"][0]["rotation"] = 10; }), 400, "rotat"},
      {"unknown group", with([](Json& d) { d["layers"][0]["parent"] = "group_77_1"; }), 400, "group_77_1"},
  };
  for (const Case& c : cases) {
    const layova::Reply reply = refused(path, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body.value("success", true), false) << c.name;
    EXPECT_NE(reply.body.value("error", std::string()).find(c.says), std::string::npos) << c.name << ": " << reply.body.dump();
  }
  testing_support::TempDir dir;
  const std::string damaged = dir.path() + "/damaged.psd";
  auto bytes = testing_support::read_file(path);
  testing_support::write_file(damaged, std::string(bytes.begin(), bytes.begin() + 40));
  const layova::Reply reply = refused(damaged, with([](Json&) {}));
  EXPECT_EQ(reply.status, 422);
  EXPECT_NE(reply.body.value("error", std::string()).find("cannot be read"), std::string::npos) << reply.body.dump();
}

}  // namespace
