// Regression files from fuzzing the PSD reader (tests/data/psd-crashers/): each once
// crashed, hung or misbehaved. Each must now open or fail with a psd::Error, and
// every operation on every layer must answer or fail the same way.
#include <gtest/gtest.h>

#include <filesystem>

#include "psd/psd.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCrashersDir = fs::path(LAYOVA_SOURCE_DIR) / "tests" / "data" / "psd-crashers";

std::vector<fs::path> crashers() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kCrashersDir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

template <class F>
void no_crash(const std::string& what, F&& f) {
  try {
    f();
  } catch (const psd::Error& e) {
    EXPECT_GT(std::string(e.what()).size(), 0u) << what;
  }
}

}  // namespace

TEST(PsdCrashers, EveryReproducerOpensOrFailsCleanly) {
  auto files = crashers();
  // A missing or emptied folder must not pass as "nothing crashed".
  ASSERT_FALSE(files.empty()) << "no crash reproducers in " << kCrashersDir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::unique_ptr<psd::Document> doc;
    try {
      doc = psd::Document::open_memory(testing_support::read_file(file.string()));
    } catch (const psd::Error& e) {
      EXPECT_GT(std::string(e.what()).size(), 0u);
      continue;
    }
    for (psd::Layer* layer : doc->walk()) {
      (void)layer->name();
      (void)layer->kind();
      (void)layer->is_visible();
      no_crash("text", [&] { (void)layer->text(); });
      no_crash("engine", [&] { (void)layer->engine_dict(); });
      no_crash("transform", [&] { (void)layer->transform(); });
      no_crash("render", [&] { (void)layer->render(false); });
      no_crash("render forced", [&] { (void)layer->render(true); });
      no_crash("raw", [&] { (void)layer->raw_pixels(); });
      no_crash("channels", [&] {
        for (int id : layer->channel_ids()) no_crash("channel", [&] { (void)layer->channel(id); });
      });
    }
    no_crash("merged", [&] { (void)doc->merged(); });
  }
  std::cout << files.size() << " crash reproducers checked\n";
}
