// map_blend_mode over every blend mode of the PSD format and over keys it does not
// know. The expected operation is derived from the mode's name: the canvas operation
// of the same name, two words joined by a hyphen, except for the modes the canvas has
// no operation of that name for, which are listed with what stands in for them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/import/blend_modes.h"
#include "test_support.h"

namespace layova {
namespace {

// The PSD format's blend modes: name and four-character key.
const std::pair<std::string, std::string> kPsdModes[] = {
    {"normal", "norm"},       {"dissolve", "diss"},     {"darken", "dark"},        {"multiply", "mul "},
    {"color burn", "idiv"},   {"linear burn", "lbrn"},  {"darker color", "dkCl"},  {"lighten", "lite"},
    {"screen", "scrn"},       {"color dodge", "div "},  {"linear dodge", "lddg"},  {"lighter color", "lgCl"},
    {"overlay", "over"},      {"soft light", "sLit"},   {"hard light", "hLit"},    {"vivid light", "vLit"},
    {"linear light", "lLit"}, {"pin light", "pLit"},    {"hard mix", "hMix"},      {"difference", "diff"},
    {"exclusion", "smud"},    {"subtract", "fsub"},     {"divide", "fdiv"},        {"hue", "hue "},
    {"saturation", "sat "},   {"color", "colr"},       {"luminosity", "lum "},    {"pass through", "pass"},
};

// Modes without a canvas operation of their name, and the operation that stands in.
const std::map<std::string, std::string> kStandIns = {
    {"normal", "source-over"},       {"pass through", "source-over"}, {"divide", "source-over"},
    {"dissolve", "source-over"},     {"darker color", "source-over"}, {"lighter color", "source-over"},
    {"linear burn", "multiply"},     {"linear dodge", "lighter"},     {"vivid light", "overlay"},
    {"linear light", "hard-light"},  {"pin light", "lighten"},        {"hard mix", "hard-light"},
    {"subtract", "difference"},
};

std::string expected_operation(const std::string& mode) {
  auto stand_in = kStandIns.find(mode);
  if (stand_in != kStandIns.end()) return stand_in->second;
  std::string op = mode;
  for (char& c : op)
    if (c == ' ') c = '-';
  return op;
}

TEST(BlendModes, EveryModeOfTheFormat) {
  std::set<std::string> operations;
  for (const auto& [mode, key] : kPsdModes) {
    std::string op = map_blend_mode(key);
    EXPECT_EQ(op, expected_operation(mode)) << mode << " ('" << key << "')";
    operations.insert(op);
  }
  // The canvas operations reached: the 16 of the same name and "lighter".
  EXPECT_EQ(operations.size(), 17u);
}

TEST(BlendModes, KeysThatAreNoModeGiveSourceOver) {
  // The blank matters, and so does case.
  for (const char* key : {"mul", "hue", "NORM", "hlit", "", "lddg ", "multiply", "colr "})
    EXPECT_EQ(map_blend_mode(key), "source-over") << "key '" << key << "'";
}

// The page keeps a table of its own (assets/js/blend-modes.js) that opens and saves
// documents: its keys and operations are the import's, pair for pair, so a mode
// added on one side only fails here.
TEST(BlendModes, PageTableMatchesTheImportKeyForKey) {
  const auto page = testing_support::page_blend_table();
  std::map<std::string, std::string> page_pairs, import_pairs;
  for (const auto& row : page) page_pairs.emplace(row[2], row[3]);
  for (const auto& pair : blend_mode_table()) import_pairs.insert(pair);
  EXPECT_EQ(page.size(), std::size(kPsdModes)) << "one row per mode of the format";
  EXPECT_EQ(page_pairs.size(), page.size()) << "a key twice in the page's table";
  EXPECT_EQ(import_pairs.size(), blend_mode_table().size()) << "a key twice in the import's table";
  EXPECT_EQ(page_pairs, import_pairs);
  for (const auto& [key, operation] : page_pairs) EXPECT_EQ(map_blend_mode(key), operation) << "'" << key << "'";
}

}  // namespace
}  // namespace layova
