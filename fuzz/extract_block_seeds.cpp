// Writes the tagged blocks of PSD/PSB files as seeds for psd_blocks_fuzz, each with
// the selector byte of its parser in front. Usage: extract_block_seeds OUT_DIR FILE...
#include <fstream>
#include <iostream>
#include <string>

#include "psd/type_tool.h"
#include "psd_blocks.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string out = argv[1];
  int count = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    psd_blocks::ScannedFile f;
    try {
      f = psd_blocks::scan(bytes);
    } catch (const psd::Error&) {
      continue;
    }
    for (const auto& layer : f.layers)
      for (const auto& [key, b] : layer.blocks) {
        std::vector<uint8_t> seed;
        if (key == "TySh") seed = {2};
        else if (key == "vmsk" || key == "vsms") seed = {3};
        else if (key == "SoCo") seed = {4, 0};
        else if (key == "GdFl") seed = {4, 1};
        else if (key == "vscg") seed = {4, 3};
        else if (key == "vstk") seed = {4, 4};
        // Effects data unpacked: full fill opacity, no interior grouping, sRGB colours,
        // light at 120 and 30 degrees, the block, no patterns.
        else if (key == "lfx2" || key == "lmfx")
          seed = {6, 255, 0, 0, 0, 0, 0, 120, 0, 0, 0, 30, uint8_t(b.size() >> 24), uint8_t(b.size() >> 16),
                  uint8_t(b.size() >> 8), uint8_t(b.size())};
        else continue;
        seed.insert(seed.end(), b.begin(), b.end());
        if (seed[0] == 6) seed.insert(seed.end(), {0, 0, 0, 0});
        std::ofstream(out + "/" + std::to_string(count++), std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        if (key == "TySh") {
          // The text descriptor and its engine data on their own.
          try {
            auto t = psd::detail::parse_type_tool(b.data(), b.size());
            if (const psd::Value* e = t.text_descriptor.find("EngineData"); e && e->is_string()) {
              std::string s = "\x01" + e->as_string();
              std::ofstream(out + "/" + std::to_string(count++), std::ios::binary).write(s.data(), std::streamsize(s.size()));
            }
          } catch (const psd::Error&) {
          }
          std::vector<uint8_t> d = {0};
          if (b.size() > 56) d.insert(d.end(), b.begin() + 56, b.end());
          std::ofstream(out + "/" + std::to_string(count++), std::ios::binary)
              .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
        }
      }
  }
  std::cout << count << " block seeds\n";
  return 0;
}
