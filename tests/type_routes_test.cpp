// The type routes of the real program, through HTTP: a type layer from "/parse"
// re-drawn by "/render_text", bad render requests, the faces the server can draw,
// and font uploads (signature, size cap, names that cannot leave the fonts folder).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"
#include "server_suite.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::HttpReply;
using testing_support::raw_request;
using Json = nlohmann::ordered_json;

namespace {

constexpr char kSystemFont[] = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

class TypeRoutes : public testing_support::ServerSuite {
 protected:
  static HttpReply post_json(const std::string& target, const Json& body) {
    return raw_request(server_->port(), "POST", target, {"Content-Type: application/json"}, body.dump());
  }
  static HttpReply upload(const std::string& target, const std::string& filename, const std::string& content) {
    std::vector<std::string> headers;
    std::string body = testing_support::multipart_body("file", filename, content, headers);
    return raw_request(server_->port(), "POST", target, headers, body);
  }
  static std::string fonts_dir() { return dir_->path() + "/Layova-Fonts"; }
};

image::Image decode_uri(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.compare(0, prefix.size(), prefix), 0);
  return image::decode(testing_support::base64_decode(uri.substr(prefix.size())));
}

std::string file_text(const std::string& path) {
  std::vector<uint8_t> bytes = testing_support::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(TypeRoutes, ImportedTypeLayerIsRedrawnWhereItStands) {
  HttpReply imported = upload("/parse", "text.psd", file_text(testing_support::corpus_path("text.psd")));
  ASSERT_EQ(imported.status, 200);
  Json doc = Json::parse(imported.body);
  const Json& layer = doc["layers"][0];
  ASSERT_EQ(layer["type"], "text");
  const Json& record = layer["text"];
  // The style record's own members come first and unchanged; the layout follows.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
            (std::vector<std::string>{"text", "font", "size", "color", "bgColor", "bold", "italic"}));
  EXPECT_EQ(record["runs"].size(), 1u);
  EXPECT_EQ(record["runs"][0]["font"], "ArialMT");
  EXPECT_EQ(record["paragraphs"].size(), 3u);
  EXPECT_TRUE(record["box"].is_null());
  EXPECT_EQ(record["missingFonts"], Json::array());

  HttpReply drawn = post_json("/render_text", Json{{"text", record}, {"width", doc["width"]}, {"height", doc["height"]}});
  ASSERT_EQ(drawn.status, 200) << drawn.body;
  Json reply = Json::parse(drawn.body);
  EXPECT_EQ(reply["success"], true);
  image::Image img = decode_uri(reply["image"]);
  EXPECT_EQ(img.width, reply["bounds"]["width"]);
  EXPECT_EQ(img.height, reply["bounds"]["height"]);
  for (const char* side : {"left", "top", "width", "height"})
    EXPECT_NEAR(reply["bounds"][side].get<int>(), layer["bounds"][side].get<int>(), 2) << side;
  EXPECT_EQ(reply["fonts"][0]["requested"], "ArialMT");
  EXPECT_EQ(reply["fonts"][0]["missing"], false);

  // New words: the same style, a wider rendering.
  Json edited = record;
  edited["text"] = "Line 1 is now a good deal longer\nLine 2\nLine 3 and text";
  Json longer = Json::parse(post_json("/render_text", Json{{"text", edited}}).body);
  EXPECT_GT(longer["bounds"]["width"].get<int>(), reply["bounds"]["width"].get<int>() + 50);
  EXPECT_EQ(longer["bounds"]["left"], reply["bounds"]["left"]);
}

// An image placed on the canvas by the bounds a reply or a layer record gives.
struct OnCanvas {
  image::Image img;
  int left = 0, top = 0;
};

OnCanvas on_canvas(const std::string& uri, const Json& bounds) {
  return {image::convert(decode_uri(uri), image::Mode::RGBA), bounds["left"].get<int>(), bounds["top"].get<int>()};
}

// PSNR over the union of the two images' rectangles.
double psnr(const OnCanvas& a, const OnCanvas& b) {
  return testing_support::placed_psnr({a.left, a.top, a.img.width, a.img.height, a.img.pixels.data()},
                                      {b.left, b.top, b.img.width, b.img.height, b.img.pixels.data()});
}

// How many of the image's opaque pixels have about this colour.
int opaque_near(const OnCanvas& a, int r, int g, int b) {
  int n = 0;
  for (size_t i = 0; i < a.img.pixels.size(); i += 4) {
    const uint8_t* p = &a.img.pixels[i];
    n += p[3] == 255 && std::abs(p[0] - r) < 16 && std::abs(p[1] - g) < 16 && std::abs(p[2] - b) < 16;
  }
  return n;
}

// A type layer drawn again keeps its effects: the import's record carries them and
// "/render_text" draws them around the new rendering as the import drew them.
TEST_F(TypeRoutes, RedrawnTypeLayersKeepTheirEffects) {
  auto import = [&](const char* name) {
    HttpReply r = upload("/parse", name, file_text(testing_support::corpus_path(name)));
    EXPECT_EQ(r.status, 200);
    Json doc = Json::parse(r.body);
    std::map<std::string, Json> layers;
    for (const Json& layer : doc["layers"]) layers[layer["name"]] = layer;
    return std::make_pair(doc, layers);
  };
  auto redraw = [&](const Json& doc, Json record) {
    HttpReply r = post_json("/render_text", Json{{"text", record}, {"width", doc["width"]}, {"height", doc["height"]}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    Json reply = Json::parse(r.body);
    return on_canvas(reply["image"], reply["bounds"]);
  };

  // Bold Arial (installed as Arimo) under a stroke and a gradient overlay: near the
  // import's rendering with its effects, far from it without them.
  auto [stroked, stroked_layers] = import("effect-stroke-gradient.psd");
  for (const char* name : {"Text", "Text 2"}) {
    const Json& layer = stroked_layers.at(name);
    ASSERT_TRUE(layer["text"]["effects"].is_string()) << name;
    OnCanvas imported = on_canvas(layer["image"], layer["bounds"]);
    Json bare = layer["text"];
    bare["effects"] = nullptr;
    double with = psnr(redraw(stroked, layer["text"]), imported), without = psnr(redraw(stroked, bare), imported);
    std::printf("  effect-stroke-gradient.psd %-6s with its effects %.1f dB, without %.1f dB\n", name, with, without);
    EXPECT_GE(with, 15.5) << name;
    EXPECT_GT(with, without + 5) << name;
  }

  // Effects that show apart from the words (the font, Arial Black, is not installed,
  // so the words themselves differ): an overlay's colour over the ink, a stroke's
  // colour around it, a shadow and a glow that grow the rendering.
  auto [effects, effect_layers] = import("layer_effects.psd");
  struct Case {
    const char* layer;
    int r, g, b;  // the effect's colour, in at least 200 opaque pixels
    int growth;   // least growth of the rendering's width and height, pixels
  };
  for (const Case& c : {Case{"Color Fill", 0, 51, 153, 0}, Case{"Stroke", 255, 255, 255, 4},
                        Case{"Drop Shadow", -1, -1, -1, 20}, Case{"Outer Glow", -1, -1, -1, 20}}) {
    const Json& layer = effect_layers.at(c.layer);
    Json bare = layer["text"];
    bare["effects"] = nullptr;
    OnCanvas with = redraw(effects, layer["text"]), without = redraw(effects, bare);
    EXPECT_GE(with.img.width - without.img.width, c.growth) << c.layer;
    EXPECT_GE(with.img.height - without.img.height, c.growth) << c.layer;
    if (c.r < 0) continue;
    EXPECT_GE(opaque_near(on_canvas(layer["image"], layer["bounds"]), c.r, c.g, c.b), 200) << c.layer << " as imported";
    EXPECT_GE(opaque_near(with, c.r, c.g, c.b), 200) << c.layer;
    EXPECT_EQ(opaque_near(without, c.r, c.g, c.b), 0) << c.layer;
  }

  // Effects data that is not the import's: a reason, no crash.
  Json record = stroked_layers.at("Text")["text"];
  for (const Json& bad : {Json("not base64!"), Json("TFlGWA=="), Json(42)}) {
    record["effects"] = bad;
    HttpReply r = post_json("/render_text", Json{{"text", record}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find("text.effects"), std::string::npos) << r.body;
  }
}

TEST_F(TypeRoutes, BadRenderRequestsAnswerWithTheReason) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error_part;  // nullptr: success
  };
  Json run = {{"length", 5}, {"font", "ArialMT"}, {"size", 20}};
  auto with_run = [&](const char* key, const Json& value) {
    Json r = run;
    r[key] = value;
    return Json{{"text", {{"text", "Hello"}, {"runs", {r}}}}}.dump();
  };
  std::string long_text(100000, 'w');
  for (size_t i = 5; i < long_text.size(); i += 6) long_text[i] = ' ';
  const Case cases[] = {
      {"not JSON", "{nope", 400, "no JSON object"},
      {"no record", R"({"left": 3})", 400, "text"},
      {"size of the wrong kind", with_run("size", "big"), 400, "runs[0].size"},
      {"colour of the wrong kind", with_run("color", Json::array()), 400, "runs[0].color"},
      {"unknown run member", with_run("glitter", 7), 200, nullptr},
      {"missing font", with_run("font", "NoSuchFoundry-Bold"), 200, nullptr},
      {"empty text", Json{{"text", {{"text", ""}, {"runs", {run}}}}}.dump(), 200, nullptr},
      {"100,000 characters", Json{{"text", {{"text", long_text}, {"size", 30}}}}.dump(), 200, nullptr},
      {"flat transform", Json{{"text", {{"text", "x"}, {"transform", {1, 0, 1, 0, 0, 0}}}}}.dump(), 400, "transform"},
  };
  for (const Case& c : cases) {
    HttpReply r = raw_request(server_->port(), "POST", "/render_text", {"Content-Type: application/json"}, c.body);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    Json reply = Json::parse(r.body);
    if (c.error_part) {
      EXPECT_EQ(reply["success"], false) << c.name;
      EXPECT_NE(reply["error"].get<std::string>().find(c.error_part), std::string::npos) << c.name << ": " << reply["error"];
      EXPECT_EQ(reply["code"], "bad_request") << c.name;
    } else {
      EXPECT_EQ(reply["success"], true) << c.name;
    }
  }
  Json missing = Json::parse(post_json("/render_text", Json::parse(with_run("font", "NoSuchFoundry-Bold"))).body);
  EXPECT_EQ(missing["fonts"][0]["missing"], true);
  EXPECT_FALSE(missing["image"].is_null());
  Json empty = Json::parse(post_json("/render_text", Json{{"text", {{"text", ""}}}}).body);
  EXPECT_TRUE(empty["image"].is_null());
  EXPECT_EQ(empty["bounds"]["width"], 0);
  EXPECT_EQ(raw_request(server_->port(), "GET", "/render_text").status, 405);
  // The server is still there.
  EXPECT_EQ(raw_request(server_->port(), "GET", "/get_fonts").status, 200);
}

TEST_F(TypeRoutes, DrawableFacesAreListed) {
  HttpReply r = raw_request(server_->port(), "GET", "/get_type_fonts");
  ASSERT_EQ(r.status, 200);
  Json fonts = Json::parse(r.body);
  std::vector<std::string> families = fonts["families"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(families.begin(), families.end(), "Liberation Sans"), families.end());
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  bool found = false;
  for (const Json& face : fonts["faces"]) found = found || face["postscriptName"] == "LiberationSans";
  EXPECT_TRUE(found);
}

TEST_F(TypeRoutes, FontUploadsKeepToTheFontsFolder) {
  std::string font = file_text(kSystemFont);
  struct Case {
    const char* client_name;
    std::string content;
    int status;
    const char* saved;  // name in the fonts folder, or nullptr when nothing is saved
  };
  std::string woff2_junk = std::string("wOF2") + std::string(200, '\x01');
  const Case cases[] = {
      {"../../escape/My Font!.ttf", font, 200, "My Font.ttf"},
      {"My Font.ttf", font, 200, "My Font-2.ttf"},
      {"C:\\fonts\\..\\Win.otf", font, 200, "Win.ttf"},  // the ending follows the signature
      {"....", font, 200, "font.ttf"},
      {"/etc/passwd", font, 200, "passwd.ttf"},
      {"picture.ttf", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'), 400, nullptr},
      {"tiny.ttf", "OT", 400, nullptr},
      {"junk.woff2", woff2_junk, 400, nullptr},  // a signature but no font behind it
  };
  for (const Case& c : cases) {
    HttpReply r = upload("/upload_font", c.client_name, c.content);
    ASSERT_EQ(r.status, c.status) << c.client_name << ": " << r.body;
    Json reply = Json::parse(r.body);
    if (c.saved) {
      EXPECT_EQ(reply["name"], c.saved);
      EXPECT_EQ(file_text(fonts_dir() + "/" + c.saved), font) << c.saved;
    } else {
      EXPECT_EQ(reply["success"], false);
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
      EXPECT_EQ(reply["code"], "font_refused") << c.client_name;
    }
  }
  // Nothing outside the folder, nothing but the five fonts inside it.
  EXPECT_FALSE(fs::exists(dir_->path() + "/../escape"));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fonts_dir())) files += entry.is_regular_file();
  EXPECT_EQ(files, 5u);
  Json catalogue = Json::parse(raw_request(server_->port(), "GET", "/get_fonts").body);
  std::vector<std::string> custom = catalogue["custom"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(custom.begin(), custom.end(), "My Font.ttf"), custom.end());

  // Above the size cap: refused before anything is written.
  std::string huge = "OTTO" + std::string((size_t{32} << 20) + 1, '\0');
  HttpReply big = upload("/upload_font", "big.otf", huge);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Json::parse(big.body)["code"], "too_large");
  EXPECT_FALSE(fs::exists(fonts_dir() + "/big.otf"));
  // Not a form, or a form without "file".
  EXPECT_EQ(raw_request(server_->port(), "POST", "/upload_font", {"Content-Type: application/json"}, "{}").status, 400);
  std::vector<std::string> headers;
  std::string other = testing_support::multipart_body("upload", "a.ttf", font, headers);
  EXPECT_EQ(raw_request(server_->port(), "POST", "/upload_font", headers, other).status, 400);
}

}  // namespace
