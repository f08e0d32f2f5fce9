// The layer pictures kept for the page's view (app/picture_store.h), through the real
// program: "/parse_binary" keeps each large picture with its halvings, "/picture/..."
// answers them, closing a document and stopping the program remove them, the disk
// budget holds, and ids from outside never reach a file they do not name.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app/picture_store.h"
#include "document/binary_reply.h"
#include "document/document.h"
#include "image/image.h"
#include "psd/psd.h"
#include "server_suite.h"
#include "test_support.h"

namespace layova {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpReply;

HttpReply upload(int port, const std::string& name, const std::string& path = "/parse_binary?levels=1") {
  auto bytes = testing_support::read_file(testing_support::corpus_path(name));
  std::vector<std::string> headers;
  std::string body = testing_support::multipart_body("file", name, std::string(bytes.begin(), bytes.end()), headers);
  return testing_support::raw_request(port, "POST", path, headers, body);
}

// Each layer's image PNG in a binary reply, by layer id.
std::map<std::string, std::string> layer_images(const std::string& body) {
  std::map<std::string, std::string> out;
  if (body.size() < 16) return out;
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(body[8 + i]);
  Json doc = Json::parse(body.substr(16, length));
  for (const Json& layer : doc["layers"]) {
    const Json& ref = layer["image"];
    out[layer["id"]] = body.substr(16 + length + ref["pngOffset"].get<size_t>(), ref["pngLength"].get<size_t>());
  }
  return out;
}

image::Image decode(const std::string& png) {
  return image::decode_rgba(reinterpret_cast<const uint8_t*>(png.data()), png.size());
}

// The largest difference, per channel, between `level` and the picture averaged over
// blocks of `scale` x `scale` (cut at the edges), on colour premultiplied by alpha and
// on alpha: a transparent pixel's colour means nothing.
int largest_difference(const image::Image& full, const image::Image& level, int scale) {
  int worst = 0;
  for (int y = 0; y < level.height; ++y) {
    for (int x = 0; x < level.width; ++x) {
      double sums[4] = {0, 0, 0, 0};
      int n = 0;
      for (int yy = y * scale; yy < std::min(full.height, (y + 1) * scale); ++yy) {
        for (int xx = x * scale; xx < std::min(full.width, (x + 1) * scale); ++xx, ++n) {
          const uint8_t* p = full.pixels.data() + (static_cast<size_t>(yy) * full.width + xx) * 4;
          for (int k = 0; k < 3; ++k) sums[k] += p[k] * p[3] / 255.0;
          sums[3] += p[3];
        }
      }
      const uint8_t* q = level.pixels.data() + (static_cast<size_t>(y) * level.width + x) * 4;
      for (int k = 0; k < 4; ++k) {
        const double got = k < 3 ? q[k] * q[3] / 255.0 : q[3];
        worst = std::max(worst, static_cast<int>(std::lround(std::abs(got - sums[k] / n))));
      }
    }
  }
  return worst;
}

std::vector<std::string> picture_folders(const std::string& base) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(base))
    if (entry.path().filename().string().rfind(kPictureFolderPrefix, 0) == 0) out.push_back(entry.path().string());
  return out;
}

uint64_t bytes_under(const std::vector<std::string>& folders) {
  uint64_t total = 0;
  for (const std::string& folder : folders)
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

class PictureLevels : public testing_support::ServerSuite {};

// Every level of every large layer is the picture resampled, in each colour mode the
// corpus has large layers of; level 0 is the reply's own PNG, byte for byte.
TEST_F(PictureLevels, EveryLevelIsThePictureResampledInEachColourMode) {
  const char* documents[] = {
      "masks2.psd",     // RGB, layers with soft masks
      "gray1.psd",      // greyscale
      "cmyk-spot.psd",  // CMYK
      "pen-text.psd",   // 32 bits per channel
      "0layers.psd",    // no layer records: the merged image as one layer
  };
  for (const char* name : documents) {
    HttpReply reply = upload(server_->port(), name);
    ASSERT_EQ(reply.status, 200) << name;
    const std::string id = reply.header("x-layova-pictures");
    ASSERT_EQ(id.size(), 32u) << name << ": no pictures kept";
    auto images = layer_images(reply.body);
    HttpReply manifest = testing_support::raw_request(server_->port(), "GET", "/picture/" + id);
    ASSERT_EQ(manifest.status, 200) << name;
    Json kept = Json::parse(manifest.body);
    ASSERT_FALSE(kept["layers"].empty()) << name;
    for (const Json& layer : kept["layers"]) {
      const std::string layer_id = layer["id"];
      ASSERT_TRUE(images.count(layer_id)) << name << " " << layer_id;
      const std::string base = "/picture/" + id + "/" + layer_id + "/";
      HttpReply full = testing_support::raw_request(server_->port(), "GET", base + "0");
      ASSERT_EQ(full.status, 200) << name;
      EXPECT_EQ(full.header("content-type"), "image/png");
      EXPECT_TRUE(full.body == images[layer_id]) << name << " " << layer_id << ": level 0 is not the reply's picture";
      image::Image picture = decode(full.body);
      ASSERT_GE(layer["levels"].size(), 2u) << name << " " << layer_id;
      for (size_t level = 1; level < layer["levels"].size(); ++level) {
        HttpReply got = testing_support::raw_request(server_->port(), "GET", base + std::to_string(level));
        ASSERT_EQ(got.status, 200) << name << " " << layer_id << " level " << level;
        image::Image small = decode(got.body);
        const int scale = 1 << level;
        EXPECT_EQ(small.width, (picture.width + scale - 1) / scale);
        EXPECT_EQ(small.height, (picture.height + scale - 1) / scale);
        EXPECT_EQ(Json::array({small.width, small.height}), layer["levels"][level]);
        EXPECT_LE(largest_difference(picture, small, scale), 1) << name << " " << layer_id << " level " << level;
        if (level + 1 == layer["levels"].size())
          EXPECT_LE(std::max(small.width, small.height), kSmallestLevelSide) << name << " " << layer_id;
        else
          EXPECT_GT(std::max(small.width, small.height), kSmallestLevelSide) << name << " " << layer_id;
      }
    }
  }
}

// The document's own merged image, asked for beside the upload that names it, at the
// size the page asked; a document without one answers 404; the request may come
// before the upload or after the import.
TEST_F(PictureLevels, TheFirstPictureIsTheMergedImageAtTheViewsSize) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  HttpReply first;
  std::thread asking([&] { first = testing_support::raw_request(server_->port(), "GET", "/first_picture/" + token); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpReply reply = upload(server_->port(), "gray1.psd", "/parse_binary?levels=1&first=" + token + "&side=300");
  asking.join();
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "image/png");
  image::Image got = decode(first.body);
  EXPECT_EQ(got.width, 300);
  EXPECT_EQ(got.height, 200);
  auto doc = psd::Document::open_file(testing_support::corpus_path("gray1.psd"));
  std::optional<psd::Pixels> merged = doc->merged();
  ASSERT_TRUE(merged);
  image::Image full(merged->width, merged->height, image::Mode::RGBA);
  full.pixels = std::move(merged->data);
  image::Image expected = image::shrink_to_fit(full, 300);
  EXPECT_TRUE(got.pixels == expected.pixels) << "not the merged image shrunk";
  // Asked again after the import: the same picture.
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/first_picture/" + token).body, first.body);

  // A flat image stores no merged image of a PSD: none comes, and the request is told so.
  const std::string other = "1123456789abcdef0123456789abcdef";
  std::vector<std::string> headers;
  std::string body = testing_support::multipart_body("file", "p.json", "{\"layers\": []}", headers);
  ASSERT_EQ(testing_support::raw_request(server_->port(), "POST", "/parse_binary?levels=1&first=" + other, headers, body).status, 200);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/first_picture/" + other).status, 404);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/first_picture/../config.conf").status, 404);
}

// "/parse" keeps nothing: its reply and its cost stay as they were.
// Only a page that asks for the halvings pays for them.
TEST_F(PictureLevels, ParseAndUnaskedBinaryRepliesKeepNothing) {
  for (const char* path : {"/parse", "/parse_binary", "/parse_binary?levels=0"}) {
    HttpReply reply = upload(server_->port(), "gray1.psd", path);
    ASSERT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.header("x-layova-pictures"), "") << path;
  }
}

// Ids select among what is kept, and only this server's page may ask.
TEST_F(PictureLevels, BadIdsAndOtherSitesAreRefused) {
  HttpReply reply = upload(server_->port(), "gray1.psd");
  const std::string id = reply.header("x-layova-pictures");
  ASSERT_EQ(id.size(), 32u);
  const std::string layer = Json::parse(testing_support::raw_request(server_->port(), "GET", "/picture/" + id).body)["layers"][0]["id"];
  const std::string other(32, 'a');
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/picture/" + id + "/" + layer + "/0", 200},
      {"/picture/" + other, 404},
      {"/picture/" + other + "/" + layer + "/0", 404},
      {"/picture/" + id + "/" + layer + "/9", 404},        // past the last level
      {"/picture/" + id + "/layer_99_1/0", 404},           // no such layer
      {"/picture/" + id + "/" + layer + "/-1", 404},
      {"/picture/" + id + "/..%2F..%2Fconfig.conf/0", 404},
      {"/picture/" + id + "/../../config.conf", 404},
      {"/picture/../config.conf", 404},
      {"/picture/" + id.substr(0, 31) + "G", 404},
      {"/picture/" + id + "/" + layer + "/0/", 404},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", c.target).status, c.status) << c.target;
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/picture/" + id, {"Origin: http://example.com"}).status, 403);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/picture/" + id, {"Host: evil.example:80"}).status, 403);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "POST", "/picture/" + id + "/close", {"Origin: http://example.com"}).status,
            403);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/picture/" + id + "/close").status, 405);
}

TEST_F(PictureLevels, ClosingADocumentRemovesItsFiles) {
  HttpReply first = upload(server_->port(), "gray1.psd");
  HttpReply second = upload(server_->port(), "masks2.psd");
  const std::string a = first.header("x-layova-pictures"), b = second.header("x-layova-pictures");
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  auto folders = picture_folders(server_->base_dir());
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_TRUE(fs::exists(fs::path(folders[0]) / a));
  HttpReply closed = testing_support::raw_request(server_->port(), "POST", "/picture/" + a + "/close");
  EXPECT_EQ(closed.status, 200);
  EXPECT_FALSE(fs::exists(fs::path(folders[0]) / a));
  EXPECT_TRUE(fs::exists(fs::path(folders[0]) / b)) << "another document's files went too";
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/picture/" + a).status, 404);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "POST", "/picture/" + a + "/close").status, 404);
  EXPECT_EQ(testing_support::raw_request(server_->port(), "POST", "/picture/" + b + "/close").status, 200);
  EXPECT_FALSE(fs::exists(fs::path(folders[0]) / b));
}

// Stopping the program, by "/shutdown" or by the system, leaves no kept picture.
TEST(PictureLevelsStop, StoppingTheProgramRemovesEveryFile) {
  for (bool by_signal : {false, true}) {
    testing_support::TempDir dir;
    testing_support::ServerProcess server(dir.path());
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(upload(server.port(), "gray1.psd").header("x-layova-pictures").size(), 32u);
    ASSERT_EQ(upload(server.port(), "masks2.psd").header("x-layova-pictures").size(), 32u);
    ASSERT_EQ(picture_folders(dir.path()).size(), 1u);
    if (by_signal)
      kill(server.pid(), SIGTERM);
    else
      EXPECT_EQ(testing_support::raw_request(server.port(), "POST", "/shutdown").status, 200);
    EXPECT_EQ(server.wait_exit(10000), 0) << (by_signal ? "SIGTERM" : "/shutdown");
    EXPECT_TRUE(picture_folders(dir.path()).empty()) << (by_signal ? "SIGTERM" : "/shutdown");
  }
}

// A program killed before it could remove its pictures leaves them; the next program
// started in that folder removes them, and leaves those of a program still running.
TEST(PictureLevelsStop, AKilledProgramsPicturesGoAtTheNextStart) {
  testing_support::TempDir dir;
  {
    testing_support::ServerProcess killed(dir.path());
    ASSERT_GT(killed.port(), 0);
    ASSERT_EQ(upload(killed.port(), "gray1.psd").header("x-layova-pictures").size(), 32u);
  }  // SIGKILL
  std::vector<std::string> left = picture_folders(dir.path());
  ASSERT_EQ(left.size(), 1u);
  const std::string running = dir.path() + "/" + kPictureFolderPrefix + std::to_string(getpid()) + "_0123456789abcdef";
  fs::create_directories(running + "/kept");
  testing_support::ServerProcess next(dir.path());
  ASSERT_GT(next.port(), 0);
  EXPECT_FALSE(fs::exists(left[0])) << "a killed program's pictures stayed";
  EXPECT_TRUE(fs::exists(running + "/kept")) << "the pictures of a program still running went";
}

// With a budget of 1 MiB: the files never pass it, the oldest documents go first, and
// a document larger than the budget alone is not kept at all.
TEST(PictureLevelsBudget, TheDiskBudgetHolds) {
  testing_support::TempDir dir;
  testing_support::ServerProcess server(dir.path(), "PictureSpoolMB=1\nLayovaPort=" + std::to_string(testing_support::free_port()) + "\n");
  ASSERT_GT(server.port(), 0);
  const uint64_t budget = uint64_t{1} << 20;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    HttpReply reply = upload(server.port(), "layer_effects.psd");  // about 230 KB kept
    ASSERT_EQ(reply.status, 200);
    ids.push_back(reply.header("x-layova-pictures"));
    ASSERT_EQ(ids.back().size(), 32u) << "a document within the budget is kept";
    EXPECT_LE(bytes_under(picture_folders(dir.path())), budget) << "after upload " << i;
  }
  // Newest first: each is kept while it fits; once one is gone, every older one is.
  bool gone = false;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const bool kept = testing_support::raw_request(server.port(), "GET", "/picture/" + *it).status == 200;
    if (gone) EXPECT_FALSE(kept) << "an older document stayed while a newer one went";
    gone = gone || !kept;
  }
  EXPECT_TRUE(gone) << "eight documents fitted in 1 MiB: the test's document is too small to show the budget";
  EXPECT_EQ(testing_support::raw_request(server.port(), "GET", "/picture/" + ids.back()).status, 200);
}

// A document whose pictures pass the budget alone (here, of nothing) is answered
// whole, nothing of it kept.
TEST(PictureLevelsBudget, ADocumentLargerThanTheBudgetIsNotKept) {
  testing_support::TempDir dir;
  testing_support::ServerProcess server(dir.path(), "PictureSpoolMB=0\nLayovaPort=" + std::to_string(testing_support::free_port()) + "\n");
  ASSERT_GT(server.port(), 0);
  HttpReply reply = upload(server.port(), "gray1.psd");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-layova-pictures"), "");
  EXPECT_FALSE(layer_images(reply.body).empty());
  EXPECT_TRUE(picture_folders(dir.path()).empty());
}

}  // namespace
}  // namespace layova
