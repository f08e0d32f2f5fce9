// Test helpers for the block parsers: a scanner that lists the tagged blocks of each
// layer record of a PSD or PSB file (following the records only as far as needed),
// over the reader's private byte reader, and (descriptor_bytes.h) a builder of
// descriptor bytes for hand-made blocks.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_bytes.h"
#include "psd/byte_reader.h"

namespace psd_blocks {

using Blocks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

struct LayerBlocks {
  std::string name;  // Pascal name
  int left = 0, top = 0, right = 0, bottom = 0;
  Blocks blocks;
};

struct ScannedFile {
  int width = 0, height = 0;
  std::vector<LayerBlocks> layers;
  Blocks global_blocks;  // tagged blocks after the global mask info
};

inline bool wide_key(bool psb, const std::string& key) {
  static const char* kWide[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk",
                                "lnk2", "FEid", "FXid", "PxSD", "lnkE", "pths", "cinf"};
  if (!psb) return false;
  for (const char* k : kWide)
    if (key == k) return true;
  return false;
}

inline Blocks scan_tagged(psd::detail::ByteReader& r, bool psb, size_t align) {
  Blocks out;
  while (r.remaining() >= 12) {
    std::string sig = r.key4();
    if (sig != "8BIM" && sig != "8B64") break;
    std::string key = r.key4();
    uint64_t n = wide_key(psb, key) ? r.u64() : r.u32();
    psd::detail::ByteReader body = r.sub(n, key);
    out.emplace_back(key, std::vector<uint8_t>(body.data(), body.data() + body.size()));
    if (align > 1 && n % align && r.remaining() >= align - n % align) r.skip(align - n % align);
  }
  return out;
}

inline std::vector<LayerBlocks> scan_layer_info(psd::detail::ByteReader& r, bool psb) {
  std::vector<LayerBlocks> layers;
  int count = std::abs(int(r.i16()));
  for (int i = 0; i < count; ++i) {
    LayerBlocks l;
    l.top = r.i32(); l.left = r.i32(); l.bottom = r.i32(); l.right = r.i32();
    int channels = r.u16();
    r.skip(uint64_t(channels) * (psb ? 10 : 6));
    r.skip(12);  // signature, blend key, opacity, clipping, flags, filler
    uint32_t extra = r.u32();
    psd::detail::ByteReader ex = r.sub(extra, "extra data");
    ex.skip(ex.u32());  // mask data
    ex.skip(ex.u32());  // blending ranges
    uint8_t name_len = ex.u8();
    l.name = ex.bytes_as_string(name_len);
    size_t padded = (name_len + 1 + 3) / 4 * 4;
    ex.skip(padded - name_len - 1);
    l.blocks = scan_tagged(ex, psb, 1);
    layers.push_back(std::move(l));
  }
  return layers;
}

inline ScannedFile scan(const std::vector<uint8_t>& bytes) {
  psd::detail::ByteReader r(bytes.data(), bytes.size(), "file");
  ScannedFile f;
  r.skip(4);
  bool psb = r.u16() == 2;
  r.skip(6 + 2);
  f.height = int(r.u32());
  f.width = int(r.u32());
  r.skip(4);
  r.skip(r.u32());  // colour mode data
  r.skip(r.u32());  // image resources
  uint64_t lm_len = r.length(psb);
  psd::detail::ByteReader lm = r.sub(lm_len, "layer and mask info");
  uint64_t li_len = lm.length(psb);
  psd::detail::ByteReader li = lm.sub(li_len, "layer info");
  if (li_len > 0) f.layers = scan_layer_info(li, psb);
  if (lm.remaining() >= 4) lm.skip(lm.u32());  // global mask info
  f.global_blocks = scan_tagged(lm, psb, 4);
  for (const auto& [key, body] : f.global_blocks)
    if (f.layers.empty() && (key == "Lr16" || key == "Lr32" || key == "Layr")) {
      psd::detail::ByteReader lr(body.data(), body.size(), key);
      f.layers = scan_layer_info(lr, psb);
    }
  return f;
}

inline const std::vector<uint8_t>* find_block(const Blocks& blocks, const std::string& key) {
  for (const auto& [k, v] : blocks)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace psd_blocks
