// A small PSD/PSB writer for the reader's tests: one document of w x h with layers
// whose channels are given as 8-bit samples and stored at 8, 16 or 32 bits with any
// of the four compressions, so a test knows exactly what decoding must give.
#pragma once

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace psd_fixture {

struct Channel {
  int id = 0;
  std::vector<uint8_t> samples;  // 8-bit, w*h of the channel's rectangle
};

struct LayerSpec {
  std::string name = "Layer";
  int top = 0, left = 0, bottom = 0, right = 0;
  std::vector<Channel> channels;
  uint8_t opacity = 255;
  uint8_t flags = 0;                  // bit 1: hidden
  std::vector<uint8_t> mask;          // layer mask data as stored (without its length)
  std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks;  // tagged blocks
};

struct DocSpec {
  bool psb = false;
  int depth = 8;
  int mode = 3;  // RGB
  int width = 4, height = 3;
  int channels = 3;
  int compression = 1;  // 0 raw, 1 RLE, 2 ZIP, 3 ZIP with prediction
  std::vector<LayerSpec> layers;
  std::vector<std::vector<uint8_t>> merged;  // one 8-bit plane per channel; empty: zeros
  std::vector<uint8_t> color_mode_data;
  bool merged_alpha = false;  // negative layer count: the merged image's first extra channel is its alpha
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> resources;  // image resources: id, data
};

// A w x h RGB layer at the canvas origin, every pixel of grey `gray` at transparency
// `alpha`.
inline LayerSpec flat_layer(int w, int h, uint8_t gray, uint8_t alpha) {
  LayerSpec l;
  l.bottom = h, l.right = w;
  const size_t n = static_cast<size_t>(w) * h;
  for (int id : {0, 1, 2}) l.channels.push_back({id, std::vector<uint8_t>(n, gray)});
  l.channels.push_back({-1, std::vector<uint8_t>(n, alpha)});
  return l;
}

class Writer {
 public:
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { u8(v >> 8), u8(v & 0xFF); }
  void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
  void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
  void len(uint64_t v, bool wide) { wide ? u64(v) : u32(static_cast<uint32_t>(v)); }
  void str(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  void raw(const std::vector<uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void put_at(size_t pos, uint64_t v, bool wide) {
    int n = wide ? 8 : 4;
    for (int i = 0; i < n; ++i) bytes[pos + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }
};

inline double srgb_to_linear(double s) {
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// One row of 8-bit samples at the document's depth, big-endian. Colour samples of
// 32-bit documents are stored linear; alpha and masks as they are.
inline std::vector<uint8_t> encode_row(const uint8_t* s, int w, int depth, bool color) {
  std::vector<uint8_t> out;
  for (int x = 0; x < w; ++x) {
    if (depth == 8) {
      out.push_back(s[x]);
    } else if (depth == 16) {
      uint16_t v = static_cast<uint16_t>(s[x] * 257);
      out.push_back(v >> 8), out.push_back(v & 0xFF);
    } else {
      float f = static_cast<float>(color ? srgb_to_linear(s[x] / 255.0) : s[x] / 255.0);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
    }
  }
  return out;
}

inline std::vector<uint8_t> pack_bits(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < row.size() && lit < 128 &&
           !(i + lit + 2 < row.size() && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2]))
      ++lit;
    out.push_back(static_cast<uint8_t>(lit - 1));
    out.insert(out.end(), row.begin() + i, row.begin() + i + lit);
    i += lit;
  }
  return out;
}

inline void predict_row(std::vector<uint8_t>& row, int w, int depth) {
  if (depth == 8) {
    for (int x = w - 1; x > 0; --x) row[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
  } else if (depth == 16) {
    for (int x = w - 1; x > 0; --x) {
      uint16_t v = static_cast<uint16_t>((row[2 * x] << 8) | row[2 * x + 1]);
      uint16_t p = static_cast<uint16_t>((row[2 * x - 2] << 8) | row[2 * x - 1]);
      uint16_t d = static_cast<uint16_t>(v - p);
      row[2 * x] = d >> 8, row[2 * x + 1] = d & 0xFF;
    }
  } else {
    std::vector<uint8_t> planar(row.size());
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < 4; ++b) planar[b * w + x] = row[4 * x + b];
    for (size_t i = planar.size() - 1; i > 0; --i) planar[i] = static_cast<uint8_t>(planar[i] - planar[i - 1]);
    row = planar;
  }
}

// Image data of several planes (compression key first), as a layer channel (one
// plane) or the merged image (all planes) stores it.
inline std::vector<uint8_t> encode_planes(const std::vector<const std::vector<uint8_t>*>& planes, int w, int h,
                                          int depth, bool psb, int compression, const std::vector<bool>& color) {
  Writer out;
  out.u16(static_cast<uint16_t>(compression));
  std::vector<std::vector<uint8_t>> rows;
  for (size_t p = 0; p < planes.size(); ++p)
    for (int y = 0; y < h; ++y) rows.push_back(encode_row(planes[p]->data() + y * w, w, depth, color[p]));
  if (compression == 0) {
    for (auto& r : rows) out.raw(r);
  } else if (compression == 1) {
    std::vector<std::vector<uint8_t>> packed;
    for (auto& r : rows) packed.push_back(pack_bits(r));
    for (auto& p : packed) psb ? out.u32(static_cast<uint32_t>(p.size())) : out.u16(static_cast<uint16_t>(p.size()));
    for (auto& p : packed) out.raw(p);
  } else {
    std::vector<uint8_t> all;
    for (auto& r : rows) {
      if (compression == 3) predict_row(r, w, depth);
      all.insert(all.end(), r.begin(), r.end());
    }
    uLongf n = compressBound(all.size());
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, all.data(), all.size(), 6);
    z.resize(n);
    out.raw(z);
  }
  return out.bytes;
}

inline std::vector<uint8_t> write(const DocSpec& d) {
  Writer w;
  w.str("8BPS");
  w.u16(d.psb ? 2 : 1);
  for (int i = 0; i < 6; ++i) w.u8(0);
  w.u16(static_cast<uint16_t>(d.channels));
  w.u32(static_cast<uint32_t>(d.height));
  w.u32(static_cast<uint32_t>(d.width));
  w.u16(static_cast<uint16_t>(d.depth));
  w.u16(static_cast<uint16_t>(d.mode));
  w.u32(static_cast<uint32_t>(d.color_mode_data.size()));
  w.raw(d.color_mode_data);
  {
    Writer res;  // image resources: '8BIM', id, empty Pascal name, length, data (padded to even)
    for (const auto& [id, data] : d.resources) {
      res.str("8BIM");
      res.u16(id);
      res.u16(0);
      res.u32(static_cast<uint32_t>(data.size()));
      res.raw(data);
      if (data.size() % 2) res.u8(0);
    }
    w.u32(static_cast<uint32_t>(res.bytes.size()));
    w.raw(res.bytes);
  }

  size_t lm_pos = w.bytes.size();
  w.len(0, d.psb);
  size_t li_pos = w.bytes.size();
  w.len(0, d.psb);
  std::vector<std::vector<std::vector<uint8_t>>> data;  // per layer, per channel
  if (!d.layers.empty()) {
    const int count = static_cast<int>(d.layers.size());
    w.u16(static_cast<uint16_t>(d.merged_alpha ? -count : count));
    for (const auto& l : d.layers) {
      std::vector<std::vector<uint8_t>> chans;
      for (const auto& c : l.channels) {
        int cw = l.right - l.left, ch = l.bottom - l.top;
        if (c.id == -2 && l.mask.size() >= 16) {
          auto rd = [&](int o) {
            return static_cast<int32_t>((l.mask[o] << 24) | (l.mask[o + 1] << 16) | (l.mask[o + 2] << 8) |
                                        l.mask[o + 3]);
          };
          ch = rd(8) - rd(0), cw = rd(12) - rd(4);
        }
        chans.push_back(encode_planes({&c.samples}, cw, ch, d.depth, d.psb, d.compression, {c.id >= 0}));
      }
      w.u32(static_cast<uint32_t>(l.top)), w.u32(static_cast<uint32_t>(l.left));
      w.u32(static_cast<uint32_t>(l.bottom)), w.u32(static_cast<uint32_t>(l.right));
      w.u16(static_cast<uint16_t>(l.channels.size()));
      for (size_t i = 0; i < l.channels.size(); ++i) {
        w.u16(static_cast<uint16_t>(l.channels[i].id));
        w.len(chans[i].size(), d.psb);
      }
      w.str("8BIMnorm");
      w.u8(l.opacity), w.u8(0), w.u8(l.flags), w.u8(0);
      Writer extra;
      extra.u32(static_cast<uint32_t>(l.mask.size()));
      extra.raw(l.mask);
      extra.u32(0);  // blending ranges
      extra.u8(static_cast<uint8_t>(l.name.size()));
      extra.str(l.name);
      while ((extra.bytes.size() - 8) % 4) extra.u8(0);
      for (const auto& [key, b] : l.blocks) {
        extra.str("8BIM");
        extra.str(key);
        extra.u32(static_cast<uint32_t>(b.size()));
        extra.raw(b);
      }
      w.u32(static_cast<uint32_t>(extra.bytes.size()));
      w.raw(extra.bytes);
      data.push_back(std::move(chans));
    }
    for (auto& l : data)
      for (auto& c : l) w.raw(c);
    if ((w.bytes.size() - li_pos) % 2) w.u8(0);
    w.put_at(li_pos, w.bytes.size() - li_pos - (d.psb ? 8 : 4), d.psb);
  }
  w.u32(0);  // global layer mask info
  w.put_at(lm_pos, w.bytes.size() - lm_pos - (d.psb ? 8 : 4), d.psb);

  std::vector<std::vector<uint8_t>> merged = d.merged;
  merged.resize(d.channels, std::vector<uint8_t>(static_cast<size_t>(d.width) * d.height, 0));
  std::vector<const std::vector<uint8_t>*> planes;
  std::vector<bool> color;
  for (int i = 0; i < d.channels; ++i) planes.push_back(&merged[i]), color.push_back(i < 3);
  int mc = d.compression == 3 || d.compression == 2 ? 1 : d.compression;  // merged: raw or RLE
  w.raw(encode_planes(planes, d.width, d.height, d.depth, d.psb, mc, color));
  return w.bytes;
}

}  // namespace psd_fixture
