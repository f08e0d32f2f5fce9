// The PSD import through the real program: real corpus documents posted to "/parse"
// as the page posts them, one at a time and eight at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/import/blend_modes.h"
#include "app/import/layer_document.h"
#include "psd/psd.h"
#include "server_suite.h"
#include "test_support.h"

namespace layova {
namespace {

namespace fs = std::filesystem;
using testing_support::corpus_path;

class ImportPsdHttp : public testing_support::ServerSuite {
 protected:
  // Posts the content under the given file name; the reply's status and body.
  static std::pair<int, Json> post(const std::string& name, const std::string& content) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(300, 0);
    httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
    httplib::MultipartFormDataItems items{{"file", content, name, "application/octet-stream"}};
    auto res = client.Post("/parse", headers, items);
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body)};
  }

  static std::pair<int, Json> post_corpus(const std::string& relative) {
    auto bytes = testing_support::read_file(corpus_path(relative));
    return post(fs::path(relative).filename().string(), std::string(bytes.begin(), bytes.end()));
  }

  static std::vector<std::string> spool_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(server_->base_dir())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("temp_upload", 0) == 0) found.push_back(name);
    }
    return found;
  }

  void TearDown() override { EXPECT_TRUE(spool_files().empty()) << "a spool file remains"; }
};

// Checks "layer_{n}_{t}" with n counting down to 0 from the top, and returns the
// body with every id cut to its n, and every group id ("group_{n}_{t}", as a group's
// id and parent and as a layer's parent) to "group_{n}", so replies made at other
// times compare equal.
Json ids_checked(Json body) {
  static const std::regex kId("layer_(0|[1-9][0-9]*)_([1-9][0-9]*)");
  static const std::regex kGroupId("(group_(?:0|[1-9][0-9]*))_([1-9][0-9]*)");
  auto group_number = [](Json& id) {
    if (!id.is_string()) return;
    const std::string text = id;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, kGroupId)) << text;
    id = m[1].str();
  };
  Json& layers = body["layers"];
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string id = layers[i]["id"];
    std::smatch m;
    EXPECT_TRUE(std::regex_match(id, m, kId)) << id;
    EXPECT_EQ(m[1].str(), std::to_string(layers.size() - 1 - i)) << id;
    layers[i]["id"] = m[1].str();
    if (layers[i].contains("parent")) group_number(layers[i]["parent"]);
  }
  if (body.contains("groups"))
    for (auto& group : body["groups"]) {
      group_number(group["id"]);
      group_number(group["parent"]);
    }
  return body;
}

std::vector<std::string> names(const Json& body) {
  std::vector<std::string> out;
  for (const auto& layer : body["layers"]) out.push_back(layer["name"]);
  return out;
}

TEST_F(ImportPsdHttp, LayersTopmostFirstWithStoredVisibility) {
  struct Case {
    std::string file;
    std::vector<std::string> names;  // topmost first
    std::vector<bool> visible;
  };
  const Case cases[] = {
      {"hidden-layer.psd", {"Shape 2", "Shape 1", "Background"}, {false, true, true}},
      // Shape 1 is shown in a hidden group, Shape 2 in a shown one.
      {"hidden-groups.psd", {"Shape 2", "Shape 1", "Background"}, {true, false, true}},
      {"group.psd", {"Shape 1", "Background"}, {true, true}},
      {"clipping-mask.psd", {"Shape 2", "Shape 1", "Shape 4", "Shape 3", "Background"}, {true, true, true, true, true}},
      {"2layers.psd", {"\xd0\xa1\xd0\xbb\xd0\xbe\xd0\xb9", "\xd0\xa4\xd0\xbe\xd0\xbd"}, {true, true}},
  };
  for (const auto& c : cases) {
    auto [status, body] = post_corpus(c.file);
    ASSERT_EQ(status, 200) << c.file << ": " << body.dump().substr(0, 300);
    EXPECT_EQ(names(body), c.names) << c.file;
    body = ids_checked(body);
    for (size_t i = 0; i < c.visible.size() && i < body["layers"].size(); ++i) {
      const Json& layer = body["layers"][i];
      EXPECT_EQ(layer["visible"], c.visible[i]) << c.file << " " << layer["name"];
      EXPECT_EQ(layer["opacity"].dump(), "1.0") << c.file << " " << layer["name"];
      EXPECT_EQ(layer["type"], "image");
      EXPECT_EQ(std::string(layer["image"]).rfind("data:image/png;base64,", 0), 0u);
      EXPECT_EQ(std::string(layer["thumbnail"]).rfind("data:image/png;base64,", 0), 0u);
    }
  }
}

TEST_F(ImportPsdHttp, ClippingFlags) {
  auto [status, body] = post_corpus("clipping-mask.psd");
  ASSERT_EQ(status, 200);
  std::vector<bool> clipping;
  for (const auto& layer : body["layers"]) clipping.push_back(layer["clipping"]);
  EXPECT_EQ(clipping, (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(ImportPsdHttp, TypeLayersCarryTextAndStyle) {
  auto [status, body] = post_corpus("text.psd");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["layers"].size(), 2u);
  const Json& type = body["layers"][0];
  EXPECT_EQ(type["type"], "text");
  // The style record's seven members first, as they always were; the renderer's
  // layout members follow them.
  Json style = Json::object();
  std::vector<std::string> layout_keys;
  for (const auto& [key, value] : type["text"].items()) {
    if (style.size() < 7) style[key] = value;
    else layout_keys.push_back(key);
  }
  EXPECT_EQ(style.dump(),
            R"({"text":"Line 1\rLine 2\rLine 3 and text","font":"ArialMT","size":13,"color":{"r":0,"g":0,"b":0},)"
            R"("bgColor":null,"bold":false,"italic":false})");
  EXPECT_EQ(layout_keys, (std::vector<std::string>{"runs", "paragraphs", "transform", "box", "antiAlias", "missingFonts", "effects"}));
  EXPECT_TRUE(body["layers"][1]["text"].is_null());

  // 30 pt at 71.99998 pixels per inch (ResolutionInfo 0x0047FFFF) truncates to 29.
  std::tie(status, body) = post_corpus("pen-text.psd");
  ASSERT_EQ(status, 200);
  std::vector<Json> type_layers;
  for (const auto& layer : body["layers"])
    if (layer["type"] == "text") type_layers.push_back(layer["text"]);
  ASSERT_EQ(type_layers.size(), 2u);
  EXPECT_EQ(type_layers[0]["text"], "\xd0\x91\xd0\xbe\xd1\x80\xd0\xb8\xd1\x81 "
                                    "\xd0\xb5\xd0\xbb\xd1\x8c\xd1\x86\xd0\xb8\xd0\xbd");
  EXPECT_EQ(type_layers[0]["font"], "TimesNewRomanPSMT");
  EXPECT_EQ(type_layers[0]["size"], 29);
  EXPECT_EQ(type_layers[1]["font"], "Courier");
  EXPECT_EQ(type_layers[1]["size"], 11);
}

TEST_F(ImportPsdHttp, BlendModesGoThroughTheMapping) {
  // The mapping itself is tested on its own; here each record carries the mapping of
  // its own layer's key, over a document with layers in many modes.
  const std::string file = "blend-modes/rgb-blend-modes.psd";
  auto doc = psd::Document::open_file(corpus_path(file));
  std::vector<psd::Layer*> layers;  // bottom first, as the records are made
  for (psd::Layer* layer : doc->walk())
    if (!layer->is_group()) layers.push_back(layer);
  auto [status, body] = post_corpus(file);
  ASSERT_EQ(status, 200);
  ASSERT_GE(body["layers"].size(), 20u);
  std::set<std::string> keys;
  size_t at = 0;  // records come topmost first; a layer without a rendering has none
  for (auto record = body["layers"].rbegin(); record != body["layers"].rend(); ++record, ++at) {
    while (at < layers.size() && layers[at]->name() != (*record)["name"]) ++at;
    ASSERT_LT(at, layers.size()) << (*record)["name"];
    EXPECT_EQ((*record)["blendMode"], map_blend_mode(layers[at]->blend_mode())) << (*record)["name"];
    keys.insert(layers[at]->blend_mode());
  }
  EXPECT_GE(keys.size(), 20u) << "the document should hold layers in most modes";
}

TEST_F(ImportPsdHttp, PsbTwinsGiveTheSameRecords) {
  const char* twins[] = {"0layers",  "1layer",       "2layers",     "300dpi", "16bit5x5",    "32bit",
                         "32bit5x5", "broken-groups", "gradient-fill", "gray0", "layer_params", "masks",
                         "placedLayer", "semi-transparent-layers", "text", "transparentbg-gimp"};
  for (const char* twin : twins) {
    auto [psd_status, psd_body] = post_corpus(std::string(twin) + ".psd");
    auto [psb_status, psb_body] = post_corpus(std::string(twin) + ".psb");
    EXPECT_EQ(psd_status, 200) << twin;
    EXPECT_EQ(psb_status, psd_status) << twin;
    // masks' twins store their small-caps words as runs split differently (one run
    // per letter in the PSD, one per word in the PSB): the style runs may differ.
    if (std::string(twin) == "masks")
      for (Json* body : {&psd_body, &psb_body})
        for (auto& layer : (*body)["layers"])
          if (layer["text"].is_object()) layer["text"].erase("runs");
    // placedLayer's twins were placed on two machines: their smart objects' contents
    // have other unique ids, their external files other paths, and the crop setting
    // differs; the placement and the contents themselves agree.
    for (Json* body : {&psd_body, &psb_body})
      for (auto& layer : (*body)["layers"])
        if (layer.contains("smartObject") && layer["smartObject"].is_object()) {
          Json& so = layer["smartObject"];
          so.erase("crop");
          if (so["contents"].is_object()) so["contents"].erase("id"), so["contents"].erase("path");
        }
    EXPECT_TRUE(ids_checked(psb_body) == ids_checked(psd_body)) << twin;
  }
  // Twins saved with slightly different pixels (anti-aliasing, shape bounds one pixel
  // apart; vector-mask's PSB stores no path where its PSD stores an ellipse):
  // everything but the pixels and the bounds agrees.
  for (const char* twin :
       {"hidden-layer", "hidden-groups", "clipping-mask", "layer_comps", "layer_mask_data", "vector-mask"}) {
    auto [psd_status, psd_body] = post_corpus(std::string(twin) + ".psd");
    auto [psb_status, psb_body] = post_corpus(std::string(twin) + ".psb");
    ASSERT_EQ(psd_status, 200) << twin;
    ASSERT_EQ(psb_status, 200) << twin;
    for (Json* body : {&psd_body, &psb_body}) {
      *body = ids_checked(*body);
      for (auto& layer : (*body)["layers"]) {
        for (const char* key : {"bounds", "image", "thumbnail"}) layer.erase(key);
        // Shadows and glows apart: their modes agree, their pictures need not.
        if (layer.contains("effectsBelow")) {
          layer["effectsBelow"].erase("layer");
          for (auto& e : layer["effectsBelow"]["effects"]) e.erase("image");
        }
      }
    }
    EXPECT_TRUE(psb_body == psd_body) << twin;
  }
}

TEST_F(ImportPsdHttp, NoDocumentAnswersFailed) {
  for (const char* name : {"notes.txt", "layers.psb", "photo.jpe", "README", ""}) {
    auto [status, body] = post(name, "This is a plain text file, no Photoshop document.\n");
    EXPECT_EQ(status, 500) << name;
    EXPECT_EQ(body["success"], false) << name;
    std::string error = body.value("error", "");
    EXPECT_EQ(error.rfind("Failed: ", 0), 0u) << name << ": " << error;
    EXPECT_GT(error.size(), std::string("Failed: ").size()) << name;
  }
}

TEST_F(ImportPsdHttp, ConcurrentImportsEqualSequentialOnes) {
  const std::vector<std::string> files = {"clipping-mask.psd", "text.psd", "layer_params.psd", "hidden-groups.psd"};
  std::map<std::string, Json> sequential;
  for (const auto& f : files) {
    auto [status, body] = post_corpus(f);
    ASSERT_EQ(status, 200) << f;
    sequential[f] = ids_checked(body);
  }
  std::vector<std::pair<int, Json>> replies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = post_corpus(files[i % files.size()]); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string& f = files[i % files.size()];
    EXPECT_EQ(replies[i].first, 200) << f;
    EXPECT_EQ(ids_checked(replies[i].second), sequential[f]) << f;
  }
}

}  // namespace
}  // namespace layova
