// "/parse_binary" beside "/parse": the same uploads give the same layer document with
// the images as raw PNG bytes after the JSON text, and the same refusals, limits and
// error replies, through the real program and through the routes with small limits.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "document/binary_reply.h"
#include "app/http_server.h"
#include "app/import/layer_document.h"
#include "app/routes.h"
#include "server_suite.h"
#include "test_support.h"

namespace layova {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpReply;

// A binary reply taken apart: the JSON with every image reference turned back into
// the data URI of its bytes (so it compares with the "/parse" reply), and the images.
struct Unpacked {
  bool ok = false;
  std::string problem;
  Json document;
  Json references;  // the JSON text as it came, references in place
  std::vector<std::string> pngs;
  std::set<std::string> picture_members;  // where references stood: "layers.ink.cmy"
};

Unpacked unpack(const std::string& body) {
  Unpacked out;
  if (body.size() < 16 || body.compare(0, 8, std::string(kBinaryReplyMagic, 8)) != 0) {
    out.problem = "no binary reply head";
    return out;
  }
  uint64_t json_length = 0;
  for (int i = 7; i >= 0; --i) json_length = (json_length << 8) | static_cast<uint8_t>(body[8 + i]);
  if (16 + json_length > body.size()) {
    out.problem = "JSON length past the end";
    return out;
  }
  out.document = Json::parse(body.substr(16, json_length));
  out.references = out.document;
  const size_t images_start = 16 + json_length;
  uint64_t covered = 0;
  std::function<void(Json&, const std::string&)> walk = [&](Json& v, const std::string& where) {
    if (v.is_object() && v.size() == 2 && v.contains("pngOffset") && v.contains("pngLength")) {
      out.picture_members.insert(where);
      uint64_t offset = v["pngOffset"], length = v["pngLength"];
      if (images_start + offset + length > body.size()) {
        out.problem = "an image past the end";
        return;
      }
      std::string png = body.substr(images_start + offset, length);
      covered = std::max<uint64_t>(covered, offset + length);
      v = "data:image/png;base64," + base64_encode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
      out.pngs.push_back(std::move(png));
      return;
    }
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), where.empty() ? it.key() : where + "." + it.key());
    else if (v.is_array())
      for (auto& item : v) walk(item, where);
  };
  walk(out.document, "");
  if (out.problem.empty() && images_start + covered != body.size()) out.problem = "bytes after the last image";
  out.ok = out.problem.empty();
  return out;
}

// Ids carry the second they were made in: cut that off so two replies compare.
Json without_times(Json v) {
  static const std::regex kTimedId("((?:layer|group|ocr)_(?:0|[1-9][0-9]*))_[0-9]+");
  if (v.is_string()) return std::regex_replace(v.get<std::string>(), kTimedId, "$1");
  if (v.is_object() || v.is_array())
    for (auto it = v.begin(); it != v.end(); ++it) it.value() = without_times(it.value());
  return v;
}

std::string file_text(const std::string& path) {
  auto bytes = testing_support::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

class ParseBinary : public testing_support::ServerSuite {
 protected:
  static HttpReply upload(const std::string& path, const std::string& filename, const std::string& content,
                          std::vector<std::string> headers = {}) {
    std::string body = testing_support::multipart_body("file", filename, content, headers);
    return testing_support::raw_request(server_->port(), "POST", path, headers, body);
  }

  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(server_->base_dir()))
      EXPECT_NE(entry.path().filename().string().rfind("temp_upload", 0), 0u) << "a spool file remains";
  }
};

// Corpus documents between them hold every kind of picture a record can have; the two
// routes must give each the same record with the same PNG bytes.
TEST_F(ParseBinary, DocumentsAndImagesGiveTheSameRecordsAndPngBytesAsParse) {
  struct Case {
    std::string path, filename;
    size_t min_layers;
  };
  const Case cases[] = {
      {testing_support::corpus_path("text.psd"), "text.psd", 2},  // a type layer with its style and effects
      {testing_support::corpus_path("clipping-mask.psd"), "Clipping-Mask.PSD", 5},
      {testing_support::corpus_path("0layers.psd"), "0layers.psd", 0},
      {testing_support::corpus_path("advanced-blending.psd"), "advanced-blending.psd", 2},  // a clipping base's coverage
      {testing_support::corpus_path("adjustments/invert_cmyk.psd"), "invert_cmyk.psd", 2},   // CMYK inks
      {testing_support::corpus_path("masks.psd"), "masks.psd", 2},                          // effects apart from their layer
      {testing_support::corpus_path("masks3.psd"), "masks3.psd", 1},                        // a group's mask
      {testing_support::corpus_path("effects/stroke-composite.psd"), "stroke-composite.psd", 2},  // interior effects apart
#ifdef LAYOVA_HAVE_TESSERACT
      {std::string(LAYOVA_SOURCE_DIR) + "/tests/data/raster/words.png", "words.png", 2},  // background and words
#else
      {std::string(LAYOVA_SOURCE_DIR) + "/tests/data/raster/words.png", "words.png", 1},
#endif
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    const std::string content = file_text(c.path);
    HttpReply json = upload("/parse", c.filename, content);
    HttpReply binary = upload("/parse_binary", c.filename, content, {"Accept-Encoding: gzip, deflate, br"});
    ASSERT_EQ(json.status, 200) << c.filename << ": " << json.body.substr(0, 300);
    ASSERT_EQ(binary.status, 200) << c.filename << ": " << binary.body.substr(0, 300);
    EXPECT_EQ(binary.header("content-type"), kBinaryReplyType) << c.filename;
    EXPECT_EQ(binary.header("content-encoding"), "") << c.filename << ": never compressed";
    EXPECT_EQ(binary.header("content-length"), std::to_string(binary.body.size())) << c.filename;
    EXPECT_LT(binary.body.size(), json.body.size()) << c.filename;

    Unpacked got = unpack(binary.body);
    ASSERT_TRUE(got.ok) << c.filename << ": " << got.problem;
    EXPECT_EQ(binary.body.find("base64,"), std::string::npos) << c.filename << ": a data URI is left";
    Json expected = Json::parse(json.body);
    ASSERT_GE(expected["layers"].size(), c.min_layers) << c.filename;
    // The same document, member order included, with the same PNG bytes in every image.
    EXPECT_EQ(without_times(got.document).dump(), without_times(expected).dump()) << c.filename;
    for (const std::string& png : got.pngs) EXPECT_EQ(png.compare(1, 3, "PNG"), 0) << c.filename;
    seen.insert(got.picture_members.begin(), got.picture_members.end());
    // A thumbnail with its image's own PNG (a layer within 80 x 80) points at the same bytes.
    for (size_t k = 0; k < expected["layers"].size(); ++k) {
      const Json& refs = got.references["layers"][k];
      EXPECT_EQ(refs["image"] == refs["thumbnail"], expected["layers"][k]["image"] == expected["layers"][k]["thumbnail"])
          << c.filename << " layer " << k;
    }
  }
  const std::set<std::string> every_picture_member = {
      "layers.image", "layers.thumbnail", "layers.clipMask", "layers.ink.cmy", "layers.ink.k", "layers.effectsBelow.layer",
      "layers.effectsBelow.effects.image", "layers.interiorEffects.under", "layers.interiorEffects.over", "groups.mask",
#ifdef LAYOVA_HAVE_TESSERACT
      "layers.backgroundFill.image",
#endif
  };
  for (const std::string& member : every_picture_member) EXPECT_TRUE(seen.count(member)) << member << " was not tried";
}

// A project's images come out of its text as files; every other byte stays: a data
// URI that is a key, one inside another string, and one that is no Base64 are text.
TEST_F(ParseBinary, AProjectFilesImagesComeOutOfItsOwnText) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";  // the 8 bytes of a PNG signature
  const std::string project = R"({"layers":[{"image":")" + png + R"(", "thumbnail" : ")" + png +
                              R"("},{"name":"say \"data:image/png;base64,AAAA\" here","image":"data:image/png;base64,not Base64!",)"
                              R"("fills":{"data:image/png;base64,AAAA":"data:image/png;base64,AAAA"}}],"name":"p"})";
  const std::string expected =
      R"({"layers":[{"image":{"pngOffset":0,"pngLength":8}, "thumbnail" : {"pngOffset":0,"pngLength":8}},)"
      R"({"name":"say \"data:image/png;base64,AAAA\" here","image":"data:image/png;base64,not Base64!",)"
      R"("fills":{"data:image/png;base64,AAAA":{"pngOffset":8,"pngLength":3}}}],"name":"p","success":true})";
  HttpReply r = upload("/parse_binary", "Saved.LAYOVA", project);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  Unpacked got = unpack(r.body);
  ASSERT_TRUE(got.ok) << got.problem;
  EXPECT_EQ(got.references.dump(), Json::parse(expected).dump());
  EXPECT_EQ(r.body.substr(16, expected.size()), expected);
  ASSERT_EQ(got.pngs.size(), 3u);  // the image, its thumbnail (the same bytes) and the fill
  EXPECT_EQ(got.pngs[0], "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(got.pngs[1], got.pngs[0]);
  EXPECT_EQ(got.pngs[2], std::string(3, '\0'));
  // Turned back into data URIs, the document is the project's own.
  Json saved = Json::parse(project);
  saved["success"] = true;
  EXPECT_EQ(got.document.dump(), saved.dump());
}

TEST_F(ParseBinary, RefusalsAndFailuresAreThoseOfParse) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* what;
    std::string filename, content;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"no PSD", "layers.psd", "these bytes are no document", {}, 500},
      {"a cut-off PSD", "cut.psd", file_text(testing_support::corpus_path("text.psd")).substr(0, 5000), {}, 500},
      {"no image", "photo.JPG", "these bytes are no image", {}, 500},
      {"a project that is no object", "p.json", "[1, 2]", {}, 500},
      {"a project that is no JSON", "p.layova", "{\"a\":", {}, 500},
      {"another host", "a.psd", "8BPS", {"Host: evil.example:" + port}, 403},
      {"another site's page (uploads stay open)", "p.json", "{}", {"Origin: http://evil.example"}, 200},
  };
  for (const Case& c : cases) {
    HttpReply json = upload("/parse", c.filename, c.content, c.headers);
    HttpReply binary = upload("/parse_binary", c.filename, c.content, c.headers);
    EXPECT_EQ(json.status, c.status) << c.what;
    EXPECT_EQ(binary.status, json.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(binary.header("content-type"), "application/json") << c.what;
      EXPECT_EQ(binary.body, json.body) << c.what;
      EXPECT_EQ(Json::parse(binary.body)["success"], false) << c.what;
    }
  }
  // Without the field "file", or with no form at all: 400. Asked with GET: 405.
  std::vector<std::string> headers;
  std::string other = testing_support::multipart_body("upload", "p.json", "{}", headers);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "POST", "/parse_binary", headers, other).status, 400);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "POST", "/parse_binary").status, 400);
  HttpReply get = testing_support::raw_request(server_->port(), "GET", "/parse_binary");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "POST, OPTIONS");
  HttpReply preflight = testing_support::raw_request(
      server_->port(), "OPTIONS", "/parse_binary",
      {"Origin: http://example.com", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
}

// The routes in this test process, with small limits, on a free port.
class ParseBinaryLimits : public testing::Test {
 protected:
  void SetUp() override {
    AppSettings settings;
    settings.BASE_DIR = dir_.path();
    build_routes(server_, settings, {.body = 1 << 20, .project = 1 << 16, .image = 1 << 16});
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  bool no_spool_file_within(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      bool any = false;
      for (const auto& entry : fs::directory_iterator(dir_.path()))
        any = any || entry.path().filename().string().rfind("temp_upload", 0) == 0;
      if (!any) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  testing_support::TempDir dir_;
  layova::HttpServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Posts a form in chunks of 64 KB without a Content-Length: the size shows only while
// the body is read, after the spool file is made. The reply's status line and body.
std::pair<std::string, std::string> chunked_upload(int port, const std::string& path, const std::string& filename,
                                                   const std::string& content) {
  std::vector<std::string> headers;
  std::string body = testing_support::multipart_body("file", filename, content, headers);
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" + headers[0] + "\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 65536) {
    std::string piece = body.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    request += size + piece + "\r\n";
  }
  request += "0\r\n\r\n";
  int fd = testing_support::connect_to(port);
  if (fd < 0) return {};
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return {reply, ""};
  return {reply.substr(0, reply.find("\r\n")), reply.substr(head_end + 4)};
}

TEST_F(ParseBinaryLimits, UploadsOverALimitAnswer413AsParseDoesAndLeaveNoSpoolFile) {
  struct Case {
    const char* what;
    std::string filename;
    size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"a document declared over the body limit", "big.psd", (1 << 20) + 4096, false},
      {"a document over the body limit, sent in chunks", "big.psd", (1 << 20) + 4096, true},
      {"a project over its limit", "p.layova", (1 << 16) + 10, false},
      {"an image over its limit", "p.png", (1 << 16) + 10, true},
  };
  for (const Case& c : cases) {
    std::string content(c.size, 'x');
    std::string status[2], body[2];
    int k = 0;
    for (const char* path : {"/parse", "/parse_binary"}) {
      if (c.chunked) {
        std::tie(status[k], body[k]) = chunked_upload(port_, path, c.filename, content);
      } else {
        std::vector<std::string> headers;
        std::string form = testing_support::multipart_body("file", c.filename, content, headers);
        HttpReply r = testing_support::raw_request(port_, "POST", path, headers, form);
        status[k] = std::to_string(r.status);
        body[k] = r.body;
      }
      ++k;
    }
    EXPECT_NE(status[0].find("413"), std::string::npos) << c.what << ": " << status[0];
    EXPECT_EQ(status[1], status[0]) << c.what;
    EXPECT_EQ(body[1], body[0]) << c.what;
    EXPECT_NE(body[1].find("\"success\":false"), std::string::npos) << c.what;
    EXPECT_TRUE(no_spool_file_within(2000)) << c.what;
  }
}

}  // namespace
}  // namespace layova
