// The real program under load, small enough for every test run: four documents
// imported at once while the page's own requests keep being answered, every reply
// the same as when the document is imported alone, and no spool file left behind.
// (bench/route_bench.cpp runs the same with the 170 MB document and prints times.)
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "psd_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A document whose layers take real work: noisy pixels that PNG does not squeeze.
std::string noisy_document(int side, int layers) {
  psd_fixture::DocSpec d;
  d.width = d.height = side;
  uint32_t state = 12345;
  for (int i = 0; i < layers; ++i) {
    psd_fixture::LayerSpec l;
    l.name = "Layer " + std::to_string(i);
    l.left = l.top = i * 10;
    l.right = l.bottom = side - i * 10;
    const size_t n = static_cast<size_t>(l.right - l.left) * (l.bottom - l.top);
    for (int id : {0, 1, 2, -1}) {
      std::vector<uint8_t> samples(n);
      for (auto& v : samples) v = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
      l.channels.push_back({id, std::move(samples)});
    }
    d.layers.push_back(std::move(l));
  }
  auto bytes = psd_fixture::write(d);
  return std::string(bytes.begin(), bytes.end());
}

std::string upload(int port, const std::string& content) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);
  auto res = client.Post("/parse", httplib::MultipartFormDataItems{{"file", content, "noisy.psd", ""}});
  if (!res || res->status != 200) return "";
  // The ids carry the time; the rest must match.
  static const std::regex kId("\"id\":\"layer_([0-9]+)_[0-9]+\"");
  return std::regex_replace(res->body, kId, "\"id\":\"layer_$1\"");
}

}  // namespace

TEST(Load, FourImportsAtOnceWhileThePageIsAnswered) {
  testing_support::TempDir dir;
  testing_support::ServerProcess server(dir.path());
  ASSERT_GT(server.port(), 0) << server.output();
  const std::string document = noisy_document(800, 3);
  const std::string alone = upload(server.port(), document);
  ASSERT_NE(alone.find("\"success\":true"), std::string::npos);

  std::atomic<bool> importing{true};
  std::atomic<int> answered{0}, wrong{0};
  std::thread page([&] {
    const std::string fonts_start = "{\"system\":[\"Arial\"";
    while (importing) {
      auto fonts = testing_support::raw_request(server.port(), "GET", "/get_fonts");
      auto index = testing_support::raw_request(server.port(), "GET", "/");
      bool ok = fonts.status == 200 && fonts.body.compare(0, fonts_start.size(), fonts_start) == 0 &&
                index.status == 200 && index.body.find("<html") != std::string::npos;
      ++answered;
      if (!ok) ++wrong;
    }
  });
  std::vector<std::string> replies(4);
  std::vector<std::thread> uploads;
  for (size_t i = 0; i < replies.size(); ++i)
    uploads.emplace_back([&, i] { replies[i] = upload(server.port(), document); });
  for (auto& t : uploads) t.join();
  importing = false;
  page.join();

  for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(replies[i] == alone) << "reply " << i << " differs";
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << answered.load() << " page requests";
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind("temp_upload", 0), 0u) << "a spool file remains";
}
