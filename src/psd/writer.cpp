// The surgical writer: locates every part of the original file (sections, layer
// records, their tagged blocks, channel data) as byte ranges, then writes the file
// again from those ranges, rebuilding only the records an edit touched and the
// length fields that enclose them. Nothing the reader does not understand is lost,
// because nothing is rebuilt from what the reader understood.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "psd/descriptor.h"
#include "psd/engine_data.h"
#include "psd/internal.h"

namespace psd {

using detail::ByteReader;
using detail::LayerRecord;
using detail::Section;

namespace {

// ---- Byte ranges of the original -----------------------------------------------------

// One tagged block of a layer record: from its signature to the next block's (the
// padding after it included), and where its data lies. Offsets from the file start.
struct BlockRange {
  std::string key;
  size_t begin = 0;
  size_t data = 0;
  size_t size = 0;
  size_t end = 0;
  bool wide = false;  // an 8-byte length (PSB)
};

struct RecordRange {
  size_t begin = 0;      // the rectangle
  size_t blend_key = 0;  // after the '8BIM' signature
  size_t extra = 0;      // the extra data's length field
  size_t mask = 0;       // the mask data (after its length field)
  size_t mask_size = 0;
  size_t name = 0;       // the Pascal name's length byte
  size_t name_end = 0;   // the first block, or the end of the extra data
  std::vector<BlockRange> blocks;
  size_t end = 0;        // the end of the extra data
  size_t channels = 0;   // this record's channel data in the channel data run
  size_t channels_end = 0;
  std::vector<std::pair<int, uint64_t>> channel_list;  // id and data length, as listed
};

// The layer info the reader used: either the section of its own or the data of an
// 'Lr16', 'Lr32' or 'Layr' global block.
struct LayerInfoRange {
  size_t length_field = 0;  // the section's length field, or the block's
  bool wide_length = false;
  size_t begin = 0;          // the layer count
  size_t end = 0;            // the end of the section or block data
  size_t channels_end = 0;   // the end of the last record's channel data
  bool in_block = false;
  size_t block_begin = 0;    // the block's signature, when in_block
  size_t block_end = 0;      // the block's end, its padding included
  std::vector<RecordRange> records;
};

struct FileLayout {
  size_t resources_field = 0;   // the length field of the image resources section
  size_t layer_mask_field = 0;  // the length field of the layer and mask section
  size_t layer_mask_end = 0;
  size_t global_blocks = 0;     // the first global tagged block (after the global mask info)
  LayerInfoRange info;
  bool has_info = false;
};

uint64_t length_at(const uint8_t* p, bool wide) {
  uint64_t v = 0;
  for (int i = 0; i < (wide ? 8 : 4); ++i) v = (v << 8) | p[i];
  return v;
}

bool is_signature(const uint8_t* p) { return std::memcmp(p, "8BIM", 4) == 0 || std::memcmp(p, "8B64", 4) == 0; }

// Tagged blocks in [from, to) of the file, with the ranges the reader's scan gives.
std::vector<BlockRange> block_ranges(const uint8_t* file, size_t from, size_t to, bool psb, const std::string& what) {
  ByteReader r(file + from, to - from, what);
  std::vector<BlockRange> out;
  for (const detail::BlockSpan& b : detail::scan_tagged_blocks(r, psb)) {
    BlockRange br;
    br.key = b.key;
    br.data = static_cast<size_t>(b.data - file);
    br.size = b.size;
    // A 4-byte length puts the key 8 bytes before the data; an 8-byte one, 12.
    const uint8_t* narrow = b.data - 12;
    br.wide = !(narrow >= file + from && is_signature(narrow) && std::memcmp(b.data - 8, b.key.data(), 4) == 0);
    br.begin = br.data - (br.wide ? 16 : 12);
    out.push_back(br);
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].end = i + 1 < out.size() ? out[i + 1].begin : to;
  return out;
}

// The records of a layer info (count, records, channel data), as the reader reads them.
void read_layer_info(const uint8_t* file, LayerInfoRange& info, bool psb) {
  ByteReader r(file + info.begin, info.end - info.begin, "layer info");
  const int16_t count = r.i16();
  const int n = count < 0 ? -count : count;
  for (int i = 0; i < n; ++i) {
    RecordRange rec;
    rec.begin = info.begin + r.pos();
    r.skip(16);
    const uint16_t nch = r.u16();
    std::vector<uint64_t> lengths;
    for (int c = 0; c < nch; ++c) {
      const int id = r.i16();
      lengths.push_back(r.length(psb));
      rec.channel_list.emplace_back(id, lengths.back());
    }
    r.skip(4);
    rec.blend_key = info.begin + r.pos();
    r.skip(8);
    rec.extra = info.begin + r.pos();
    const uint32_t extra_len = r.u32();
    ByteReader extra = r.sub(extra_len, "layer record " + std::to_string(i));
    const size_t extra_at = rec.extra + 4;
    rec.end = extra_at + extra_len;
    rec.mask_size = extra.u32();
    rec.mask = extra_at + extra.pos();
    extra.skip(rec.mask_size);
    extra.skip(extra.u32());  // blending ranges
    rec.name = extra_at + extra.pos();
    const uint8_t name_len = extra.u8();
    extra.skip(name_len);
    extra.skip(std::min<size_t>((4 - (1 + name_len) % 4) % 4, extra.remaining()));
    rec.blocks = block_ranges(file, extra_at + extra.pos(), rec.end, psb, "layer record " + std::to_string(i));
    rec.name_end = rec.blocks.empty() ? rec.end : rec.blocks.front().begin;
    uint64_t total = 0;
    for (uint64_t l : lengths) total += l;
    rec.channels = total;  // the length, until the offsets are known below
    info.records.push_back(rec);
  }
  size_t at = info.begin + r.pos();
  for (RecordRange& rec : info.records) {
    const uint64_t total = rec.channels;
    if (total > info.end - at) throw Error("layer info: channel data runs past its section");
    rec.channels = at;
    at += static_cast<size_t>(total);
    rec.channels_end = at;
  }
  info.channels_end = at;
}

FileLayout locate(const DocumentImpl& d) {
  FileLayout out;
  ByteReader r(d.data, d.size, "file");
  r.skip(26);
  r.skip(r.u32());  // colour mode data
  out.resources_field = r.pos();
  r.skip(r.u32());  // image resources
  out.layer_mask_field = r.pos();
  const uint64_t len = r.length(d.psb);
  r.need(len);
  out.layer_mask_end = r.pos() + static_cast<size_t>(len);
  if (len == 0) return out;
  LayerInfoRange top;
  top.length_field = r.pos();
  top.wide_length = d.psb;
  const uint64_t info_len = r.length(d.psb);
  top.begin = r.pos();
  if (info_len > out.layer_mask_end - top.begin) throw Error("layer info runs past its section");
  top.end = top.begin + static_cast<size_t>(info_len);
  size_t at = top.end;
  if (out.layer_mask_end - at >= 4) at += 4 + std::min<size_t>(length_at(d.data + at, false), out.layer_mask_end - at - 4);
  out.global_blocks = at;
  if (info_len >= 2) {
    read_layer_info(d.data, top, d.psb);
    if (!top.records.empty()) {
      out.info = std::move(top);
      out.has_info = true;
      return out;
    }
  }
  // The reader then takes the first 'Lr16', 'Lr32' or 'Layr' global block.
  for (const BlockRange& b : block_ranges(d.data, at, out.layer_mask_end, d.psb, "global tagged blocks")) {
    if (b.key != "Lr16" && b.key != "Lr32" && b.key != "Layr") continue;
    LayerInfoRange info;
    info.in_block = true;
    info.block_begin = b.begin;
    info.block_end = b.end;
    info.length_field = b.data - (b.wide ? 8 : 4);
    info.wide_length = b.wide;
    info.begin = b.data;
    info.end = b.data + b.size;
    if (b.size >= 2) read_layer_info(d.data, info, d.psb);
    out.info = std::move(info);
    out.has_info = true;
    break;
  }
  return out;
}

// ---- Output as a list of pieces ------------------------------------------------------

// The new file as pieces in order: ranges of the input and bytes made here.
class Pieces {
 public:
  void copy(const uint8_t* p, size_t n) {
    if (n) parts_.push_back({p, n});
  }
  void add(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    made_.push_back(std::move(bytes));
    parts_.push_back({made_.back().data(), made_.back().size()});
  }
  void append(Pieces&& other) {
    for (auto& m : other.made_) made_.push_back(std::move(m));
    parts_.insert(parts_.end(), other.parts_.begin(), other.parts_.end());
  }
  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& p : parts_) n += p.second;
    return n;
  }
  const std::vector<std::pair<const uint8_t*, size_t>>& parts() const { return parts_; }

 private:
  std::vector<std::pair<const uint8_t*, size_t>> parts_;
  std::deque<std::vector<uint8_t>> made_;  // a deque keeps the bytes of earlier ones in place
};

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void set_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void add_be32(uint8_t* p, int64_t delta) {
  set_be32(p, static_cast<uint32_t>(static_cast<int64_t>(static_cast<int32_t>(get_be32(p))) + delta));
}

// A length field of `width` bytes, refused when the value does not fit.
std::vector<uint8_t> length_field(uint64_t v, bool wide, const std::string& what) {
  if (!wide && v > 0xFFFFFFFFull)
    throw Error(what + " grows to " + std::to_string(v) + " bytes, more than a PSD can hold; save as PSB",
                ErrorCode::TooLarge);
  std::vector<uint8_t> out;
  put_be(out, v, wide ? 8 : 4);
  return out;
}

// ---- What the edits ask of each record ------------------------------------------------

struct RecordEdit {
  std::optional<bool> visible;
  std::optional<uint8_t> opacity;
  std::optional<std::string> blend_mode;
  std::optional<bool> clipping;
  std::optional<bool> locked;
  std::optional<std::string> name;
  int64_t dx = 0;
  int64_t dy = 0;
  std::optional<std::string> text;
  std::vector<RunStyle> run_styles;
  const Pixels* pixels = nullptr;
  bool touched() const {
    return visible || opacity || blend_mode || clipping || locked || name || text || !run_styles.empty() || pixels ||
           dx != 0 || dy != 0;
  }
};

bool known_blend_key(const std::string& key) {
  static const char* const kKeys[] = {"pass", "norm", "diss", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite",
                                      "scrn", "div ", "lddg", "lgCl", "over", "sLit", "hLit", "vLit", "lLit",
                                      "pLit", "hMix", "diff", "smud", "fsub", "fdiv", "hue ", "sat ", "colr",
                                      "lum "};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

// UTF-8 to code points; invalid sequences become U+FFFD.
std::vector<uint32_t> code_points(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// The Pascal name, padded to 4 bytes with its length byte: Latin-1 as the reader reads
// it, '?' for what Latin-1 lacks (the 'luni' block holds the name whole).
std::vector<uint8_t> pascal_name(const std::vector<uint32_t>& cps) {
  std::vector<uint8_t> out{0};
  for (uint32_t cp : cps) {
    if (out.size() == 256) break;
    out.push_back(cp < 0x100 ? static_cast<uint8_t>(cp) : '?');
  }
  out[0] = static_cast<uint8_t>(out.size() - 1);
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Code points as UTF-16 units, with surrogate pairs.
std::vector<uint16_t> utf16(const std::vector<uint32_t>& cps) {
  std::vector<uint16_t> units;
  for (uint32_t cp : cps) {
    if (cp >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  return units;
}

// 'luni' data: the UTF-16 unit count, the units, padded to 4 bytes.
std::vector<uint8_t> unicode_name(const std::vector<uint32_t>& cps) {
  const std::vector<uint16_t> units = utf16(cps);
  std::vector<uint8_t> out;
  put_be(out, units.size(), 4);
  for (uint16_t u : units) put_be(out, u, 2);
  while (out.size() % 4) out.push_back(0);
  return out;
}

// A block made here: signature, key, length (of the width the file uses for it), data.
std::vector<uint8_t> new_block(const char* signature, const std::string& key, const std::vector<uint8_t>& data,
                               bool wide) {
  std::vector<uint8_t> out;
  out.reserve(16 + data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(signature[i]));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(key[i]));
  put_be(out, data.size(), wide ? 8 : 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Moves the points of a vector mask's path records (8.24 fractions of the canvas,
// vertical first) by dx, dy pixels.
void move_path(std::vector<uint8_t>& data, int64_t dx, int64_t dy, int width, int height) {
  const int64_t fx = std::llround(static_cast<double>(dx) * (1 << 24) / width);
  const int64_t fy = std::llround(static_cast<double>(dy) * (1 << 24) / height);
  for (size_t at = 8; at + 26 <= data.size(); at += 26) {
    const uint16_t selector = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    if (selector != 1 && selector != 2 && selector != 4 && selector != 5) continue;
    for (int point = 0; point < 3; ++point) {
      add_be32(&data[at + 2 + point * 8], fy);
      add_be32(&data[at + 6 + point * 8], fx);
    }
  }
}

double get_f64(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void set_f64(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
}

// ---- Placements that move with their layer -------------------------------------------

// A descriptor item's key as stored: a four-character key as a zero length and the
// key, any other with its length.
std::string descriptor_key(const std::string& key) {
  std::string out(4, '\0');
  if (key.size() != 4) out[3] = static_cast<char>(key.size());
  return out + key;
}

// Where, in [from, to), the first item `key` of type `type` starts its value; npos
// when there is none.
size_t find_value(const std::vector<uint8_t>& data, size_t from, size_t to, const std::string& key, const char* type) {
  const std::string pattern = descriptor_key(key) + std::string(type, 4);
  if (from >= to || to > data.size()) return std::string::npos;
  auto end = data.begin() + static_cast<std::ptrdiff_t>(to);
  auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(from), end, pattern.begin(), pattern.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it == end ? std::string::npos : static_cast<size_t>(it - data.begin()) + pattern.size();
}

// Adds `delta` to the first number item `key` in [from, to) (a 'doub', or a 'UntF'
// in pixels); returns where its value ends, or npos when there is none.
size_t shift_number(std::vector<uint8_t>& data, size_t from, size_t to, const std::string& key, double delta) {
  size_t at = find_value(data, from, to, key, "doub");
  if (at == std::string::npos) {
    at = find_value(data, from, to, key, "UntF");
    if (at == std::string::npos || at + 12 > data.size() || std::memcmp(&data[at], "#Pxl", 4) != 0)
      return std::string::npos;
    at += 4;
  }
  if (at + 8 > data.size()) return std::string::npos;
  set_f64(&data[at], get_f64(&data[at]) + delta);
  return at + 8;
}

// Adds dx, dy to every list `key` of eight 'doub' items (x, y of four corners).
void shift_corner_lists(std::vector<uint8_t>& data, const std::string& key, double dx, double dy) {
  for (size_t at = find_value(data, 0, data.size(), key, "VlLs"); at != std::string::npos;
       at = find_value(data, at, data.size(), key, "VlLs")) {
    if (at + 4 + 8 * 12 > data.size() || get_be32(&data[at]) != 8) continue;
    for (int i = 0; i < 8; ++i) {
      uint8_t* item = &data[at + 4 + i * 12];
      if (std::memcmp(item, "doub", 4) != 0) break;
      set_f64(item + 4, get_f64(item + 4) + (i % 2 ? dy : dx));
    }
  }
}

// A placed layer's block moved by dx, dy: the transform (and non-affine transform) of
// 'SoLd' and 'SoLE', the eight numbers of 'PlLd'. The contents' own rectangle and the
// warp (in the contents' pixels) stay.
void move_placed(std::vector<uint8_t>& data, const std::string& key, double dx, double dy, const std::string& where) {
  if (key == "PlLd") {
    ByteReader r(data.data(), data.size(), where + ": PlLd");
    r.skip(8);         // 'plcL', version
    r.skip(r.u8());    // the unique id
    r.skip(16);        // page, total pages, anti-alias policy, layer type
    r.need(64);        // a block too short for its transform is refused, naming the layer
    for (int i = 0; i < 8; ++i) {
      uint8_t* p = &data[r.pos() + i * 8];
      set_f64(p, get_f64(p) + (i % 2 ? dy : dx));
    }
    return;
  }
  shift_corner_lists(data, "Trnf", dx, dy);
  shift_corner_lists(data, "nonAffineTransform", dx, dy);
}

// A live shape's origination data moved by dx, dy: each shape's bounding box, its box
// corners, its transform's translation and a line's ends, wherever stored.
void move_live_shapes(std::vector<uint8_t>& data, double dx, double dy) {
  for (size_t at = find_value(data, 0, data.size(), "keyOriginShapeBBox", "Objc"); at != std::string::npos;
       at = find_value(data, at, data.size(), "keyOriginShapeBBox", "Objc")) {
    // The rectangle's four members follow within its own object.
    const size_t end = std::min(data.size(), at + 160);
    shift_number(data, at, end, "Top ", dy);
    shift_number(data, at, end, "Left", dx);
    shift_number(data, at, end, "Btom", dy);
    shift_number(data, at, end, "Rght", dx);
  }
  for (const char* corner : {"rectangleCornerA", "rectangleCornerB", "rectangleCornerC", "rectangleCornerD",
                             "keyOriginLineStart", "keyOriginLineEnd"})
    for (size_t at = find_value(data, 0, data.size(), corner, "Objc"); at != std::string::npos;
         at = find_value(data, at, data.size(), corner, "Objc")) {
      const size_t end = std::min(data.size(), at + 80);
      shift_number(data, at, end, "Hrzn", dx);
      shift_number(data, at, end, "Vrtc", dy);
    }
  for (size_t at = find_value(data, 0, data.size(), "Trnf", "Objc"); at != std::string::npos;
       at = find_value(data, at, data.size(), "Trnf", "Objc")) {
    const size_t end = std::min(data.size(), at + 160);
    shift_number(data, at, end, "tx", dx);
    shift_number(data, at, end, "ty", dy);
  }
}

// The text bounds that close a type tool object (left, top, right, bottom as 32-bit
// integers after the warp descriptor) moved by dx, dy; bounds all zero mean none are
// kept and stay so.
// Descriptors the reader cannot follow leave the bounds as stored: they are a cache
// Photoshop computes again, and the move itself stands.
void move_type_bounds(std::vector<uint8_t>& data, int64_t dx, int64_t dy, const std::string& where) {
  size_t at = 0;
  try {
    ByteReader r(data.data(), data.size(), where + ": TySh");
    r.skip(2 + 48 + 2 + 4);  // version, transform, text version, descriptor version
    detail::parse_descriptor(r);
    r.skip(2 + 4);  // warp version, descriptor version
    detail::parse_descriptor(r);
    if (r.remaining() < 16) return;
    at = r.pos();
  } catch (const Error&) {
    return;
  }
  uint8_t* b = &data[at];
  if (get_be32(b) == 0 && get_be32(b + 4) == 0 && get_be32(b + 8) == 0 && get_be32(b + 12) == 0) return;
  add_be32(b, dx);
  add_be32(b + 4, dy);
  add_be32(b + 8, dx);
  add_be32(b + 12, dy);
}

// ---- Type layers: new words in the type tool object -------------------------------------

// A value of the engine data where it lies: dictionaries with their members' values,
// arrays with their items. Offsets into the engine data.
struct EngineNode {
  enum class Kind { Dict, Array, String, Other } kind = Kind::Other;
  size_t begin = 0;
  size_t end = 0;
  std::vector<std::pair<std::string, EngineNode>> members;
  std::vector<EngineNode> items;
  const EngineNode* find(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
};

class EngineScanner {
 public:
  EngineScanner(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  EngineNode top() {
    // The engine data opens with its dictionary, after optional blank lines.
    skip_space();
    EngineNode node = value(0);
    return node;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw Error("TySh: engine data at byte " + std::to_string(at_) + ": " + why);
  }
  void skip_space() {
    while (at_ < n_ && (p_[at_] == ' ' || p_[at_] == '\t' || p_[at_] == '\r' || p_[at_] == '\n' || p_[at_] == 0)) ++at_;
  }
  bool starts(const char* s) const {
    const size_t len = std::strlen(s);
    return at_ + len <= n_ && std::memcmp(p_ + at_, s, len) == 0;
  }
  EngineNode value(int depth) {
    if (depth > kMaxEngineDepth) fail("nested too deeply");
    skip_space();
    if (at_ >= n_) fail("ends inside a value");
    EngineNode node;
    node.begin = at_;
    if (starts("<<")) {
      node.kind = EngineNode::Kind::Dict;
      at_ += 2;
      for (;;) {
        skip_space();
        if (starts(">>")) { at_ += 2; break; }
        if (at_ >= n_ || p_[at_] != '/') fail("a dictionary key is no /Name");
        const size_t k = ++at_;
        while (at_ < n_ && !std::strchr(" \t\r\n/[]()<>", p_[at_])) ++at_;
        std::string key(reinterpret_cast<const char*>(p_ + k), at_ - k);
        node.members.emplace_back(std::move(key), value(depth + 1));
      }
    } else if (p_[at_] == '[') {
      node.kind = EngineNode::Kind::Array;
      ++at_;
      for (;;) {
        skip_space();
        if (at_ < n_ && p_[at_] == ']') { ++at_; break; }
        node.items.push_back(value(depth + 1));
      }
    } else if (p_[at_] == '(') {
      node.kind = EngineNode::Kind::String;
      ++at_;
      while (at_ < n_ && p_[at_] != ')') at_ += p_[at_] == '\\' ? 2 : 1;
      if (at_ >= n_) fail("a string does not end");
      ++at_;
    } else {
      // A number, a /Name, true or false.
      if (p_[at_] == '/') ++at_;
      while (at_ < n_ && !std::strchr(" \t\r\n/[]()<>", p_[at_])) ++at_;
      if (at_ == node.begin) fail("unexpected '" + std::string(1, static_cast<char>(p_[at_])) + "'");
    }
    node.end = at_;
    return node;
  }

  static constexpr int kMaxEngineDepth = detail::kMaxEngineDepth;
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// The UTF-16 units of an engine data string "(\xFE\xFF...)", its escapes undone.
std::vector<uint16_t> engine_string_units(const uint8_t* p, const EngineNode& s) {
  std::vector<uint8_t> bytes;
  for (size_t i = s.begin + 1; i + 1 < s.end; ++i) {
    if (p[i] == '\\' && i + 2 < s.end) ++i;
    bytes.push_back(p[i]);
  }
  size_t start = bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF ? 2 : 0;
  std::vector<uint16_t> units;
  for (size_t i = start; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  return units;
}

std::string engine_string(const std::vector<uint16_t>& units) {
  std::string out = "(\xFE\xFF";
  for (uint16_t u : units)
    for (uint8_t b : {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u & 0xFF)}) {
      if (b == '(' || b == ')' || b == '\\') out += '\\';
      out += static_cast<char>(b);
    }
  return out + ")";
}

// Words as a type layer stores them: UTF-16, with Photoshop's line break (CR).
std::vector<uint16_t> utf16_units(std::vector<uint32_t> cps) {
  std::replace(cps.begin(), cps.end(), uint32_t{'\n'}, uint32_t{'\r'});
  return utf16(cps);
}

// Run lengths over a text that changed from old_len to new_len units in its middle
// only (the first `prefix` and last `suffix` units unchanged): every run wholly in
// the unchanged parts keeps its length, the changed part goes to the run it starts in
// (or, for words typed in, to the run before them). A run left empty is dropped:
// kept[i] says which old runs remain.
std::vector<int64_t> adjust_runs(const std::vector<int64_t>& runs, size_t old_len, size_t new_len, size_t prefix,
                                 size_t suffix, std::vector<bool>& kept) {
  const int64_t growth = static_cast<int64_t>(new_len) - static_cast<int64_t>(old_len);
  std::vector<int64_t> ends;
  int64_t at = 0;
  for (int64_t r : runs) {
    at += r;
    int64_t b = at;
    if (b >= static_cast<int64_t>(old_len - suffix) && !(b == static_cast<int64_t>(prefix) && prefix > 0 && b < static_cast<int64_t>(old_len)))
      b += growth;
    else if (b > static_cast<int64_t>(prefix))
      b = static_cast<int64_t>(prefix);
    ends.push_back(b);
  }
  if (!ends.empty()) ends.back() = static_cast<int64_t>(new_len);
  std::vector<int64_t> out;
  kept.assign(runs.size(), false);
  int64_t from = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const int64_t len = std::max<int64_t>(0, ends[i] - from);
    if (len > 0) {
      out.push_back(len);
      kept[i] = true;
    }
    from = std::max(from, ends[i]);
  }
  return out;
}

// A descriptor item's value where it lies: found by its key and type tag, which in a
// type tool object's text descriptor appear once.
size_t find_item(const std::vector<uint8_t>& data, size_t from, const std::string& key, const char* type) {
  // A four-character key is stored as a zero length and the key; others with their
  // length (below 256 for the keys looked for here).
  std::string pattern(4, '\0');
  if (key.size() != 4) pattern[3] = static_cast<char>(key.size());
  pattern += key;
  pattern.append(type, 4);
  auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(), pattern.begin(), pattern.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  if (it == data.end()) throw Error("TySh: the text descriptor has no '" + key + "'", ErrorCode::Unsupported);
  return static_cast<size_t>(it - data.begin()) + pattern.size();
}

// Where a type tool object keeps its words and its engine data, as offsets into it.
struct TextParts {
  size_t txt = 0;           // the 'Txt ' value (its unit count)
  size_t txt_end = 0;
  size_t engine = 0;        // the engine data's length field
  uint32_t engine_size = 0;
};

TextParts text_parts(const std::vector<uint8_t>& tysh, const std::string& where) {
  const size_t descriptor = 2 + 48 + 2 + 4;  // version, transform, text version, descriptor version
  if (tysh.size() < descriptor) throw Error(where + ": TySh too short to hold a text descriptor");
  TextParts p;
  p.txt = find_item(tysh, descriptor, "Txt ", "TEXT");
  ByteReader r(tysh.data() + p.txt, tysh.size() - p.txt, where + ": TySh 'Txt '");
  const uint64_t txt_units = r.u32();
  r.skip(txt_units * 2);
  p.txt_end = p.txt + r.pos();
  p.engine = find_item(tysh, p.txt_end, "EngineData", "tdta");
  ByteReader er(tysh.data() + p.engine, tysh.size() - p.engine, where + ": TySh engine data");
  p.engine_size = er.u32();
  er.need(p.engine_size);
  return p;
}

// Spans of the engine data ([first, second) in order, none overlapping) each replaced
// by its new text; what lies between them is kept as stored.
using EngineSwaps = std::vector<std::pair<std::pair<size_t, size_t>, std::string>>;
std::vector<uint8_t> spliced_engine(const uint8_t* ed, size_t engine_size, const EngineSwaps& swaps) {
  std::vector<uint8_t> out;
  size_t at = 0;
  for (const auto& [span, bytes] : swaps) {
    out.insert(out.end(), ed + at, ed + span.first);
    out.insert(out.end(), bytes.begin(), bytes.end());
    at = span.second;
  }
  out.insert(out.end(), ed + at, ed + engine_size);
  return out;
}

// The type tool object with new words: the descriptor's 'Txt ', and in the engine data
// the editor's text with the style and paragraph run lengths fitted to it.
std::vector<uint8_t> retype(const std::vector<uint8_t>& tysh, const std::string& text, const std::string& where) {
  const auto [txt, txt_end, engine, engine_size] = text_parts(tysh, where);
  const uint8_t* ed = tysh.data() + engine + 4;
  const EngineNode top = EngineScanner(ed, engine_size).top();
  const EngineNode* dict = top.find("EngineDict");
  if (!dict) dict = &top;
  const EngineNode* editor = dict->find("Editor");
  const EngineNode* old_text = editor ? editor->find("Text") : nullptr;
  if (!old_text || old_text->kind != EngineNode::Kind::String)
    throw Error(where + ": the engine data has no editor text", ErrorCode::Unsupported);
  const std::vector<uint16_t> before = engine_string_units(ed, *old_text);
  std::vector<uint16_t> after = utf16_units(code_points(text));
  std::vector<uint16_t> typed = after;  // 'Txt ': the words as typed
  after.push_back('\r');                // the engine data ends the last paragraph
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;

  // Replacements in the engine data, by offset.
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> swaps;
  swaps.push_back({{old_text->begin, old_text->end}, engine_string(after)});
  for (const char* runs_key : {"StyleRun", "ParagraphRun"}) {
    const EngineNode* run = dict->find(runs_key);
    if (!run) continue;
    const EngineNode* lengths = run->find("RunLengthArray");
    const EngineNode* array = run->find("RunArray");
    if (!lengths || lengths->kind != EngineNode::Kind::Array) continue;
    std::vector<int64_t> old_runs;
    int64_t total = 0;
    for (const EngineNode& item : lengths->items) {
      const std::string s(reinterpret_cast<const char*>(ed + item.begin), item.end - item.begin);
      old_runs.push_back(std::atoll(s.c_str()));
      total += old_runs.back();
    }
    if (total != static_cast<int64_t>(before.size()))
      throw Error(where + ": the " + runs_key + " lengths (" + std::to_string(total) + ") do not cover the text (" +
                  std::to_string(before.size()) + ")", ErrorCode::Unsupported);
    std::vector<bool> kept;
    const std::vector<int64_t> new_runs = adjust_runs(old_runs, before.size(), after.size(), prefix, suffix, kept);
    std::string lengths_text = "[";
    for (int64_t n : new_runs) lengths_text += " " + std::to_string(n);
    swaps.push_back({{lengths->begin, lengths->end}, lengths_text + " ]"});
    if (array && array->kind == EngineNode::Kind::Array && array->items.size() == old_runs.size() &&
        std::count(kept.begin(), kept.end(), false) > 0) {
      std::string items = "[";
      for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i]) items += "\n" + std::string(reinterpret_cast<const char*>(ed + array->items[i].begin), array->items[i].end - array->items[i].begin);
      swaps.push_back({{array->begin, array->end}, items + "\n]"});
    }
  }
  std::sort(swaps.begin(), swaps.end());
  const std::vector<uint8_t> new_engine = spliced_engine(ed, engine_size, swaps);

  std::vector<uint8_t> out(tysh.begin(), tysh.begin() + static_cast<std::ptrdiff_t>(txt));
  put_be(out, typed.size() + 1, 4);
  for (uint16_t u : typed) put_be(out, u, 2);
  put_be(out, 0, 2);
  out.insert(out.end(), tysh.begin() + static_cast<std::ptrdiff_t>(txt_end), tysh.begin() + static_cast<std::ptrdiff_t>(engine));
  put_be(out, new_engine.size(), 4);
  out.insert(out.end(), new_engine.begin(), new_engine.end());
  out.insert(out.end(), tysh.begin() + static_cast<std::ptrdiff_t>(engine + 4 + engine_size), tysh.end());
  while (out.size() % 4) out.push_back(0);  // counted padding, as Photoshop pads its blocks
  return out;
}

// A number as the engine data writes them: fixed point, at least one decimal, no
// exponent (the engine's readers take none).
std::string engine_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", v);
  std::string s = buf;
  while (s.size() > 2 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

// A colour fraction of c / 255 that every reader turns back into c, whether it rounds
// or truncates the product with 255.
std::string engine_fraction(uint8_t c) {
  for (double nudge : {0.0, 1e-9, 2e-9, 5e-9}) {
    const std::string s = engine_number(c / 255.0 + nudge);
    const double back = std::strtod(s.c_str(), nullptr) * 255;
    if (static_cast<int>(back) == c && std::lround(back) == c) return s;
  }
  return engine_number(c / 255.0);
}

// The type tool object with new styles for some of its style runs: in each run's
// StyleSheetData, Font (an index into the font set, which gains the fonts it lacks),
// FontSize and FillColor are set, added when the run took them from the normal sheet.
// Every other member of every run, and every run without a new style, stays as stored.
std::vector<uint8_t> restyle(const std::vector<uint8_t>& tysh, const std::vector<RunStyle>& styles,
                             const std::string& where) {
  const TextParts parts = text_parts(tysh, where);
  const size_t engine = parts.engine;
  const uint32_t engine_size = parts.engine_size;
  const uint8_t* ed = tysh.data() + engine + 4;
  const EngineNode top = EngineScanner(ed, engine_size).top();
  const EngineNode* dict = top.find("EngineDict");
  if (!dict) dict = &top;
  const EngineNode* style_run = dict->find("StyleRun");
  const EngineNode* runs = style_run ? style_run->find("RunArray") : nullptr;
  if (!runs || runs->kind != EngineNode::Kind::Array)
    throw Error(where + ": the engine data has no style runs to restyle", ErrorCode::Unsupported);

  // The font set the runs' Font indices count in, and its twin in the document's
  // resources, which Photoshop keeps alike.
  auto font_set = [&](const char* resources) -> const EngineNode* {
    const EngineNode* res = top.find(resources);
    const EngineNode* set = res ? res->find("FontSet") : nullptr;
    return set && set->kind == EngineNode::Kind::Array ? set : nullptr;
  };
  const EngineNode* fonts = font_set("ResourceDict");
  const EngineNode* twin = font_set("DocumentResources");
  std::vector<std::vector<uint16_t>> font_names;
  if (fonts)
    for (const EngineNode& f : fonts->items) {
      const EngineNode* name = f.find("Name");
      font_names.push_back(name && name->kind == EngineNode::Kind::String ? engine_string_units(ed, *name)
                                                                          : std::vector<uint16_t>{});
    }
  const bool twin_alike = twin && twin != fonts && twin->items.size() == font_names.size();
  std::string added_fonts;
  auto font_index = [&](const std::string& name) {
    const std::vector<uint16_t> units = utf16(code_points(name));
    for (size_t i = 0; i < font_names.size(); ++i)
      if (font_names[i] == units) return i;
    if (!fonts) throw Error(where + ": the engine data has no font set to add '" + name + "' to", ErrorCode::Unsupported);
    font_names.push_back(units);
    added_fonts += "\n<<\n/Name " + engine_string(units) + "\n/Script 0\n/FontType 1\n/Synthetic 0\n>>";
    return font_names.size() - 1;
  };

  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> swaps;
  for (size_t i = 0; i < styles.size(); ++i) {
    const RunStyle& st = styles[i];
    if (!st.font && !st.size && !st.color) continue;
    if (i >= runs->items.size())
      throw Error(where + ": no style run " + std::to_string(i) + " (the layer has " +
                  std::to_string(runs->items.size()) + ")");
    const EngineNode* sheet = runs->items[i].find("StyleSheet");
    const EngineNode* data = sheet ? sheet->find("StyleSheetData") : nullptr;
    if (!data || data->kind != EngineNode::Kind::Dict)
      throw Error(where + ": style run " + std::to_string(i) + " has no style sheet", ErrorCode::Unsupported);
    auto set = [&](const char* key, const std::string& value) {
      if (const EngineNode* v = data->find(key))
        swaps.push_back({{v->begin, v->end}, value});
      else  // before the dictionary's closing ">>"
        swaps.push_back({{data->end - 2, data->end - 2}, "\n/" + std::string(key) + " " + value + "\n"});
    };
    if (st.font) set("Font", std::to_string(font_index(*st.font)));
    if (st.size) {
      if (!std::isfinite(*st.size) || *st.size <= 0 || *st.size > 1e6)
        throw Error(where + ": style run " + std::to_string(i) + ": a font size of " + engine_number(*st.size) +
                    " cannot be written", ErrorCode::Unsupported);
      set("FontSize", engine_number(*st.size));
    }
    if (st.color)
      set("FillColor", "<<\n/Type 1\n/Values [ 1.0 " + engine_fraction(st.color->r) + " " +
                           engine_fraction(st.color->g) + " " + engine_fraction(st.color->b) + " ]\n>>");
  }
  if (!added_fonts.empty()) {
    // After the set's last item, before its closing bracket.
    swaps.push_back({{fonts->end - 1, fonts->end - 1}, added_fonts + "\n"});
    if (twin_alike) swaps.push_back({{twin->end - 1, twin->end - 1}, added_fonts + "\n"});
  }
  std::stable_sort(swaps.begin(), swaps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::vector<uint8_t> new_engine = spliced_engine(ed, engine_size, swaps);

  std::vector<uint8_t> out(tysh.begin(), tysh.begin() + static_cast<std::ptrdiff_t>(engine));
  put_be(out, new_engine.size(), 4);
  out.insert(out.end(), new_engine.begin(), new_engine.end());
  out.insert(out.end(), tysh.begin() + static_cast<std::ptrdiff_t>(engine + 4 + engine_size), tysh.end());
  while (out.size() % 4) out.push_back(0);  // counted padding, as Photoshop pads its blocks
  return out;
}

// One layer record again with the edit applied; everything it does not change is
// copied from the input.
// One row in PackBits: runs of 2 to 128 equal bytes as (1 - n, byte), the rest as
// literal stretches of up to 128 bytes (n - 1, bytes).
void pack_row(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // A literal stretch ends where a run of two or more begins.
    size_t lit = 1;
    while (i + lit < n && lit < 128 && !(i + lit + 1 < n && row[i + lit] == row[i + lit + 1])) ++lit;
    out.push_back(static_cast<uint8_t>(lit - 1));
    out.insert(out.end(), row + i, row + i + lit);
    i += lit;
  }
}

// One channel as image data: PackBits, its row lengths first.
std::vector<uint8_t> packed_channel(const Pixels& px, int plane, bool psb) {
  const size_t w = static_cast<size_t>(px.width), h = static_cast<size_t>(px.height);
  std::vector<uint8_t> counts{0, 1}, data, row(w);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = px.data.data() + y * w * 4 + plane;
    for (size_t x = 0; x < w; ++x) row[x] = src[x * 4];
    const size_t before = data.size();
    pack_row(row.data(), w, data);
    put_be(counts, data.size() - before, psb ? 4 : 2);
  }
  counts.insert(counts.end(), data.begin(), data.end());
  return counts;
}

// New pixels for a record: its rectangle, its channel list and channel data (colour
// and transparency from the pixels, masks and other channels as stored).
void replace_pixels(const DocumentImpl& d, const RecordRange& rr, const Pixels& px, std::vector<uint8_t>& head,
                    Pieces& channels) {
  std::vector<uint8_t> out;
  put_be(out, static_cast<uint32_t>(px.top), 4);
  put_be(out, static_cast<uint32_t>(px.left), 4);
  put_be(out, static_cast<uint32_t>(px.top + px.height), 4);
  put_be(out, static_cast<uint32_t>(px.left + px.width), 4);
  std::vector<std::pair<int, uint64_t>> list = rr.channel_list;
  if (std::none_of(list.begin(), list.end(), [](const auto& c) { return c.first == -1; })) list.insert(list.begin(), {-1, 0});
  put_be(out, list.size(), 2);
  uint64_t at = rr.channels;
  std::map<int, uint64_t> stored_at;
  for (const auto& [id, length] : rr.channel_list) {
    stored_at[id] = at;
    at += length;
  }
  for (auto& [id, length] : list) {
    const int plane = id == -1 ? 3 : id;
    if (id >= -1 && id <= 2) {
      std::vector<uint8_t> bytes = packed_channel(px, plane, d.psb);
      length = bytes.size();
      channels.add(std::move(bytes));
    } else {
      channels.copy(d.data + stored_at[id], static_cast<size_t>(length));
    }
    put_be(out, static_cast<uint16_t>(static_cast<int16_t>(id)), 2);
    put_be(out, length, d.psb ? 8 : 4);
  }
  const size_t signature = rr.blend_key - 4 - rr.begin;
  out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(signature), head.end());
  head = std::move(out);
}

Pieces rewrite_record(const DocumentImpl& d, const RecordRange& rr, const LayerRecord& rec, const RecordEdit& e,
                      Pieces& channels) {
  const uint8_t* f = d.data;
  std::vector<uint8_t> head(f + rr.begin, f + rr.extra);
  // A record without pixels (a group, an adjustment) keeps its empty rectangle.
  const bool has_rect = std::any_of(head.begin(), head.begin() + 16, [](uint8_t v) { return v != 0; });
  if ((e.dx || e.dy) && has_rect) {
    add_be32(&head[0], e.dy);
    add_be32(&head[4], e.dx);
    add_be32(&head[8], e.dy);
    add_be32(&head[12], e.dx);
  }
  if (e.pixels) replace_pixels(d, rr, *e.pixels, head, channels);
  const size_t key_at = head.size() - (rr.extra - rr.blend_key);
  if (e.blend_mode) std::memcpy(&head[key_at], e.blend_mode->data(), 4);
  if (e.opacity) head[key_at + 4] = *e.opacity;
  if (e.clipping) head[key_at + 5] = *e.clipping ? 1 : 0;
  if (e.visible) head[key_at + 6] = static_cast<uint8_t>(*e.visible ? head[key_at + 6] & ~0x02 : head[key_at + 6] | 0x02);

  std::vector<uint8_t> extra(f + rr.extra + 4, f + rr.name);  // mask and blending ranges
  if ((e.dx || e.dy) && rr.mask_size >= 16) {
    uint8_t* mask = &extra[4];
    add_be32(mask + 0, e.dy);
    add_be32(mask + 4, e.dx);
    add_be32(mask + 8, e.dy);
    add_be32(mask + 12, e.dx);
    if (rec.mask.has_real && rr.mask_size >= 36) {
      add_be32(mask + 20, e.dy);
      add_be32(mask + 24, e.dx);
      add_be32(mask + 28, e.dy);
      add_be32(mask + 32, e.dx);
    }
  }
  std::vector<uint32_t> name_cps;
  if (e.name) name_cps = code_points(*e.name);
  if (e.name) {
    std::vector<uint8_t> name = pascal_name(name_cps);
    extra.insert(extra.end(), name.begin(), name.end());
  } else {
    extra.insert(extra.end(), f + rr.name, f + rr.name_end);
  }

  bool wrote_luni = false, wrote_lspf = false;
  for (const BlockRange& b : rr.blocks) {
    std::vector<uint8_t> data(f + b.data, f + b.data + b.size);
    bool changed = false;
    if (e.name && b.key == "luni") {
      data = unicode_name(name_cps);
      changed = true;
      wrote_luni = true;
    } else if (e.locked && b.key == "lspf" && b.size >= 4) {
      set_be32(&data[0], *e.locked ? 0x80000000u : 0);
      changed = true;
      wrote_lspf = true;
    } else if (e.blend_mode && (b.key == "lsct" || b.key == "lsdk") && b.size >= 12) {
      std::memcpy(&data[8], e.blend_mode->data(), 4);
      changed = true;
    } else if ((e.dx || e.dy) && (b.key == "vmsk" || b.key == "vsms")) {
      move_path(data, e.dx, e.dy, d.width, d.height);
      changed = true;
    }
    if (!e.run_styles.empty() && b.key == "TySh") {
      data = restyle(data, e.run_styles, rec.where());
      changed = true;
    }
    if (e.text && b.key == "TySh") {
      data = retype(data, *e.text, rec.where());
      changed = true;
    }
    if ((e.dx || e.dy) && b.key == "TySh" && b.size >= 50) {
      set_f64(&data[34], get_f64(&data[34]) + static_cast<double>(e.dx));
      set_f64(&data[42], get_f64(&data[42]) + static_cast<double>(e.dy));
      move_type_bounds(data, e.dx, e.dy, rec.where());
      changed = true;
    }
    if ((e.dx || e.dy) && (b.key == "SoLd" || b.key == "SoLE" || b.key == "PlLd")) {
      move_placed(data, b.key, static_cast<double>(e.dx), static_cast<double>(e.dy), rec.where());
      changed = true;
    }
    if ((e.dx || e.dy) && b.key == "vogk") {
      move_live_shapes(data, static_cast<double>(e.dx), static_cast<double>(e.dy));
      changed = true;
    }
    if (!changed) {
      extra.insert(extra.end(), f + b.begin, f + b.end);
    } else if (data.size() == b.size) {
      // Same size: the block's header and padding as they were, the data anew.
      extra.insert(extra.end(), f + b.begin, f + b.data);
      extra.insert(extra.end(), data.begin(), data.end());
      extra.insert(extra.end(), f + b.data + b.size, f + b.end);
    } else {
      const char* sig = reinterpret_cast<const char*>(f + b.begin);
      std::vector<uint8_t> block = new_block(std::memcmp(sig, "8B64", 4) == 0 ? "8B64" : "8BIM", b.key, data, b.wide);
      extra.insert(extra.end(), block.begin(), block.end());
    }
  }
  // A name or lock the file has no block for gets one; Photoshop writes both in every
  // record, so this is for documents from other writers.
  if (e.name && !wrote_luni) {
    std::vector<uint8_t> block = new_block("8BIM", "luni", unicode_name(name_cps), false);
    extra.insert(extra.end(), block.begin(), block.end());
  }
  if (e.locked && !wrote_lspf && *e.locked) {
    std::vector<uint8_t> flags(4, 0);
    set_be32(flags.data(), 0x80000000u);
    std::vector<uint8_t> block = new_block("8BIM", "lspf", flags, false);
    extra.insert(extra.end(), block.begin(), block.end());
  }

  std::vector<uint8_t> out = std::move(head);
  if (extra.size() > 0xFFFFFFFFu) throw Error(rec.where() + ": extra data too large to write", ErrorCode::TooLarge);
  put_be(out, extra.size(), 4);
  out.insert(out.end(), extra.begin(), extra.end());
  Pieces p;
  p.add(std::move(out));
  return p;
}

// ---- The layer tree, for order edits ---------------------------------------------------

struct Node {
  int record = -1;   // index in the layer info's records
  int divider = -1;  // a group's bounding section divider
  bool group = false;
  bool removed = false;
  int parent = -1;   // walk index; -1 for the top level
  std::vector<int> children;
};

struct Tree {
  std::vector<Node> nodes;  // by walk index
  std::vector<int> top;
  std::vector<int>& members(int parent) { return parent < 0 ? top : nodes[parent].children; }
};

Tree build_tree(const Document& doc, const DocumentImpl& d, const std::vector<RecordRange>& records) {
  const std::vector<Layer*> walk = doc.walk();
  Tree t;
  t.nodes.resize(walk.size());
  std::vector<int> divider_of(records.size(), -1);
  std::vector<int> open;
  bool balanced = true;
  // The reader keeps no divider among its nodes: their sections are read from the
  // records as the reader reads them (the last 'lsct', else the last 'lsdk').
  std::vector<Section> sections(records.size(), Section::None);
  for (size_t i = 0; i < records.size(); ++i) {
    const BlockRange* sect = nullptr;
    for (const char* key : {"lsdk", "lsct"})
      for (const BlockRange& b : records[i].blocks)
        if (b.key == key && b.size >= 4) sect = &b;
    if (!sect) continue;
    const uint32_t type = get_be32(d.data + sect->data);
    if (type <= 3) sections[i] = static_cast<Section>(type);
  }
  // The dividers pair with folders as the reader pairs them: the latest open one.
  for (size_t i = 0; i < records.size(); ++i) {
    if (sections[i] == Section::Divider) {
      open.push_back(static_cast<int>(i));
    } else if (sections[i] == Section::OpenFolder || sections[i] == Section::ClosedFolder) {
      if (open.empty()) {
        balanced = false;
      } else {
        divider_of[i] = open.back();
        open.pop_back();
      }
    }
  }
  if (!open.empty() || !balanced)
    throw Error("the document's group dividers do not pair up; layer order edits cannot be written to it",
                ErrorCode::Unsupported);
  std::vector<std::pair<const Layer*, int>> index;
  for (size_t i = 0; i < walk.size(); ++i) index.emplace_back(walk[i], static_cast<int>(i));
  auto index_of = [&](const Layer* l) {
    for (const auto& [layer, i] : index)
      if (layer == l) return i;
    return -1;
  };
  for (size_t i = 0; i < walk.size(); ++i) {
    const LayerRecord& rec = DocumentImpl::record_of(*walk[i]);
    Node& n = t.nodes[i];
    n.record = rec.index;
    n.group = rec.section == Section::OpenFolder || rec.section == Section::ClosedFolder;
    if (n.group) n.divider = divider_of[rec.index];
    n.parent = walk[i]->parent() ? index_of(walk[i]->parent()) : -1;
    for (const Layer* c : walk[i]->children()) n.children.push_back(index_of(c));
  }
  for (const Layer* l : doc.top_level()) t.top.push_back(index_of(l));
  return t;
}

void flatten(const Tree& t, const std::vector<int>& members, std::vector<int>& order) {
  for (int i : members) {
    const Node& n = t.nodes[i];
    if (n.group) {
      order.push_back(n.divider);
      flatten(t, n.children, order);
    }
    order.push_back(n.record);
  }
}

std::string edit_name(size_t i) { return "edit " + std::to_string(i + 1); }

// The layer info again: count, records and channel data in the new order, then padding.
Pieces write_layer_info(const Document& doc, const DocumentImpl& d, const LayerInfoRange& info,
                        const DocumentEdits& edits) {
  const std::vector<Layer*> walk = doc.walk();
  std::vector<RecordEdit> record_edits(info.records.size());
  std::optional<Tree> tree;
  for (size_t i = 0; i < edits.layers.size(); ++i) {
    const LayerEdit& e = edits.layers[i];
    if (e.layer < 0 || static_cast<size_t>(e.layer) >= walk.size())
      throw Error(edit_name(i) + ": no layer " + std::to_string(e.layer) + " (the document has " +
                  std::to_string(walk.size()) + ")");
    const LayerRecord& rec = DocumentImpl::record_of(*walk[e.layer]);
    if (rec.index < 0 || static_cast<size_t>(rec.index) >= info.records.size())
      throw Error(edit_name(i) + ": " + rec.where() + " is not in the layer info the writer found");
    RecordEdit& re = record_edits[rec.index];
    if (e.visible) re.visible = e.visible;
    if (e.opacity) re.opacity = e.opacity;
    if (e.blend_mode) {
      if (!known_blend_key(*e.blend_mode))
        throw Error(edit_name(i) + ": '" + *e.blend_mode + "' is no blend mode key", ErrorCode::Unsupported);
      re.blend_mode = e.blend_mode;
    }
    if (e.clipping) re.clipping = e.clipping;
    if (e.locked) re.locked = e.locked;
    if (e.name) re.name = e.name;
    if (e.text) {
      if (rec.kind != "type" || !rec.block("TySh"))
        throw Error(edit_name(i) + ": " + rec.where() + " is no type layer to take new words", ErrorCode::Unsupported);
      re.text = e.text;
    }
    if (!e.run_styles.empty()) {
      if (rec.kind != "type" || !rec.block("TySh"))
        throw Error(edit_name(i) + ": " + rec.where() + " is no type layer to take new styles", ErrorCode::Unsupported);
      // A later edit's style for a run wins over an earlier one's, member by member.
      if (re.run_styles.size() < e.run_styles.size()) re.run_styles.resize(e.run_styles.size());
      for (size_t k = 0; k < e.run_styles.size(); ++k) {
        if (e.run_styles[k].font) re.run_styles[k].font = e.run_styles[k].font;
        if (e.run_styles[k].size) re.run_styles[k].size = e.run_styles[k].size;
        if (e.run_styles[k].color) re.run_styles[k].color = e.run_styles[k].color;
      }
    }
    if (e.pixels) {
      const Pixels& px = *e.pixels;
      if (d.mode != ColorMode::RGB || d.depth != 8)
        throw Error(edit_name(i) + ": new pixels can be written to 8-bit RGB documents only", ErrorCode::Unsupported);
      if (px.kind != Pixels::Kind::RGBA || px.width < 0 || px.height < 0 ||
          px.data.size() != size_t(px.width) * size_t(px.height) * 4)
        throw Error(edit_name(i) + ": the new pixels are no RGBA image of their size");
      if (px.width > (d.psb ? detail::kMaxSidePsb : detail::kMaxSidePsd) || px.height > (d.psb ? detail::kMaxSidePsb : detail::kMaxSidePsd))
        throw Error(edit_name(i) + ": the new pixels exceed the format's side limit", ErrorCode::TooLarge);
      if (rec.section != Section::None)
        throw Error(edit_name(i) + ": " + rec.where() + " is a group and holds no pixels", ErrorCode::Unsupported);
      re.pixels = &px;
    }
    re.dx += e.dx;
    re.dy += e.dy;
    if (std::llabs(re.dx) > detail::kMaxSidePsb * 2 || std::llabs(re.dy) > detail::kMaxSidePsb * 2)
      throw Error(edit_name(i) + ": a move of " + std::to_string(re.dx) + ", " + std::to_string(re.dy) +
                  " pixels leaves any canvas", ErrorCode::Unsupported);
    if (!e.remove && !e.place) continue;
    if (!tree) tree = build_tree(doc, d, info.records);
    Node& n = tree->nodes[e.layer];
    if (n.removed) throw Error(edit_name(i) + ": " + rec.where() + " was deleted by an earlier edit");
    auto& from = tree->members(n.parent);
    from.erase(std::find(from.begin(), from.end(), e.layer));
    if (e.remove) {
      std::vector<int> stack{e.layer};
      while (!stack.empty()) {
        const int k = stack.back();
        stack.pop_back();
        tree->nodes[k].removed = true;
        stack.insert(stack.end(), tree->nodes[k].children.begin(), tree->nodes[k].children.end());
      }
      continue;
    }
    const LayerPlacement& p = *e.place;
    if (p.parent >= static_cast<int>(walk.size()) || p.parent < -1)
      throw Error(edit_name(i) + ": no group " + std::to_string(p.parent) + " to move " + rec.where() + " into");
    if (p.parent >= 0) {
      if (!tree->nodes[p.parent].group || tree->nodes[p.parent].removed)
        throw Error(edit_name(i) + ": layer " + std::to_string(p.parent) + " is no group to move " + rec.where() +
                    " into");
      for (int a = p.parent; a >= 0; a = tree->nodes[a].parent)
        if (a == e.layer) throw Error(edit_name(i) + ": " + rec.where() + " cannot move into itself");
    }
    auto& to = tree->members(p.parent);
    if (p.position < 0 || static_cast<size_t>(p.position) > to.size())
      throw Error(edit_name(i) + ": position " + std::to_string(p.position) + " outside 0 to " +
                  std::to_string(to.size()));
    to.insert(to.begin() + p.position, e.layer);
    n.parent = p.parent;
  }

  std::vector<int> order;
  if (tree) {
    flatten(*tree, tree->top, order);
  } else {
    for (size_t i = 0; i < info.records.size(); ++i) order.push_back(static_cast<int>(i));
  }
  std::vector<const LayerRecord*> by_index(info.records.size(), nullptr);
  for (const auto& layer : d.layers) {
    const LayerRecord& rec = DocumentImpl::record_of(*layer);
    if (rec.index >= 0 && static_cast<size_t>(rec.index) < by_index.size()) by_index[rec.index] = &rec;
  }

  const uint8_t* f = d.data;
  Pieces body;
  const bool same_count = order.size() == info.records.size();
  if (same_count) {
    body.copy(f + info.begin, 2);
  } else {
    // A negative count says the merged image's first extra channel is transparency.
    const bool negative = (f[info.begin] & 0x80) != 0;
    if (order.size() > 0x7FFF) throw Error("too many layer records to write", ErrorCode::TooLarge);
    const int16_t n = static_cast<int16_t>(negative ? -static_cast<int>(order.size()) : static_cast<int>(order.size()));
    std::vector<uint8_t> c;
    put_be(c, static_cast<uint16_t>(n), 2);
    body.add(std::move(c));
  }
  bool any_change = !same_count || tree.has_value();
  std::vector<Pieces> new_channels(info.records.size());
  std::vector<bool> has_new_channels(info.records.size(), false);
  for (int k : order) {
    const RecordRange& rr = info.records[k];
    const RecordEdit& e = record_edits[k];
    if (e.touched() && by_index[k]) {
      body.append(rewrite_record(d, rr, *by_index[k], e, new_channels[k]));
      has_new_channels[k] = e.pixels != nullptr;
      any_change = true;
    } else {
      body.copy(f + rr.begin, rr.end - rr.begin);
    }
  }
  for (int k : order) {
    if (has_new_channels[k])
      body.append(std::move(new_channels[k]));
    else
      body.copy(f + info.records[k].channels, info.records[k].channels_end - info.records[k].channels);
  }
  if (!any_change) {
    body.copy(f + info.channels_end, info.end - info.channels_end);
  } else {
    // Padding: to the alignment the input kept (4 bytes for Photoshop's, 2 at least).
    const size_t align = (info.end - info.begin) % 4 == 0 ? 4 : 2;
    const uint64_t size = body.size();
    body.add(std::vector<uint8_t>(static_cast<size_t>((align - size % align) % align), 0));
  }
  return body;
}

// ---- The merged image ------------------------------------------------------------------

// The image data section: the input's, or the given composite in its place (PackBits,
// one plane per channel). The colour planes and the transparency (when the document
// keeps one) come from the composite; further channels (spot colours, saved
// selections) are copied from the input's own planes.
Pieces image_data(const DocumentImpl& d, const FileLayout& layout, const DocumentEdits& edits) {
  Pieces out;
  const uint8_t* f = d.data;
  if (!edits.merged) {
    out.copy(f + layout.layer_mask_end, d.size - layout.layer_mask_end);
    return out;
  }
  const Pixels& px = *edits.merged;
  if (d.mode != ColorMode::RGB || d.depth != 8)
    throw Error("a new merged image can be written to 8-bit RGB documents only", ErrorCode::Unsupported);
  if (px.kind != Pixels::Kind::RGBA || px.width != d.width || px.height != d.height ||
      px.data.size() != size_t(px.width) * px.height * 4)
    throw Error("the new merged image must be RGBA of the canvas size, " + std::to_string(d.width) + " x " +
                std::to_string(d.height));
  const size_t w = static_cast<size_t>(d.width), h = static_cast<size_t>(d.height);
  const size_t at = layout.layer_mask_end;
  ByteReader r(f + at, d.size - at, "merged image");
  const uint16_t compression = r.u16();
  const int own = d.merged_has_alpha && d.channels > 3 ? 4 : 3;  // planes the composite gives
  // The input's planes beyond those, as (row lengths, data) to copy.
  std::vector<std::vector<uint8_t>> extra_counts;
  Pieces extra_data;
  const int count_width = d.psb ? 4 : 2;
  if (d.channels > own) {
    if (compression == 0) {
      r.need(uint64_t(w) * h * d.channels);
      for (int c = own; c < d.channels; ++c) {
        std::vector<uint8_t> plane(f + at + 2 + c * w * h, f + at + 2 + (c + 1) * w * h);
        std::vector<uint8_t> packed, counts;
        for (size_t y = 0; y < h; ++y) {
          const size_t before = packed.size();
          pack_row(plane.data() + y * w, w, packed);
          put_be(counts, packed.size() - before, count_width);
        }
        extra_counts.push_back(std::move(counts));
        extra_data.add(std::move(packed));
      }
    } else if (compression == 1) {
      const size_t table = size_t(d.channels) * h * count_width;
      r.need(table);
      std::vector<uint64_t> plane_size(d.channels, 0);
      for (int c = 0; c < d.channels; ++c)
        for (size_t y = 0; y < h; ++y) {
          const uint8_t* p = f + at + 2 + (c * h + y) * count_width;
          plane_size[c] += d.psb ? get_be32(p) : (uint32_t(p[0]) << 8) | p[1];
        }
      uint64_t offset = 2 + table;
      for (int c = 0; c < d.channels; ++c) {
        if (offset + plane_size[c] > d.size - at) throw Error("merged image: channel " + std::to_string(c) + " runs past the end of the file", ErrorCode::Truncated);
        if (c >= own) {
          const uint8_t* t = f + at + 2 + c * h * count_width;
          extra_counts.emplace_back(t, t + h * count_width);
          extra_data.copy(f + at + offset, static_cast<size_t>(plane_size[c]));
        }
        offset += plane_size[c];
      }
    } else {
      throw Error("merged image: its extra channels are compressed in a way the writer cannot copy (" +
                  std::to_string(compression) + ")", ErrorCode::Unsupported);
    }
  }
  std::vector<uint8_t> counts{0, 1};
  std::vector<uint8_t> packed;
  std::vector<uint8_t> row(w);
  for (int c = 0; c < own; ++c)
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* src = px.data.data() + y * w * 4 + c;
      for (size_t x = 0; x < w; ++x) row[x] = src[x * 4];
      const size_t before = packed.size();
      pack_row(row.data(), w, packed);
      put_be(counts, packed.size() - before, count_width);
    }
  for (const auto& t : extra_counts) counts.insert(counts.end(), t.begin(), t.end());
  out.add(std::move(counts));
  out.add(std::move(packed));
  out.append(std::move(extra_data));
  return out;
}

// ---- Linked files ----------------------------------------------------------------------

// A run of the original replaced by new bytes: [begin, end) of the file.
struct Splice {
  size_t begin = 0;
  size_t end = 0;
  std::vector<uint8_t> bytes;
};

const char* const kLinkedKeys[] = {"lnk2", "lnk3", "lnkD", "lnkE"};

// A descriptor-style Unicode string: the count of UTF-16 units, then the units.
std::vector<uint8_t> unicode_field(const std::string& utf8) {
  const std::vector<uint16_t> units = utf16(code_points(utf8));
  std::vector<uint8_t> out;
  put_be(out, units.size(), 4);
  for (uint16_t u : units) put_be(out, u, 2);
  return out;
}

// One linked-layer item (without its length field) with the edit's bytes, name and
// type: the fields before the data as stored but for those, the data new, what
// follows the data (the child document id, dates, lock state) as stored.
std::vector<uint8_t> edited_linked_item(const uint8_t* item, size_t size, const LinkedFileEdit& e) {
  ByteReader r(item, size, "linked file '" + e.unique_id + "'");
  const std::string type = r.key4();
  if (type != "liFD")
    r.fail("the contents are linked from outside the document ('" + type + "'); only embedded contents can be replaced");
  r.u32();  // version
  r.skip(r.u8());  // unique id
  const size_t name_at = r.pos();
  r.skip(uint64_t(r.u32()) * 2);
  const size_t type_at = r.pos();
  r.skip(8);  // file type and creator
  const size_t length_at_ = r.pos();
  const uint64_t length = r.u64();
  if (r.u8() != 0) {  // file-open descriptor
    r.u32();
    detail::parse_descriptor(r);
  }
  const size_t data_at = r.pos();
  r.need(length);
  std::vector<uint8_t> out(item, item + name_at);
  if (e.name.empty()) out.insert(out.end(), item + name_at, item + type_at);
  else {
    const std::vector<uint8_t> name = unicode_field(e.name);
    out.insert(out.end(), name.begin(), name.end());
  }
  if (e.file_type.size() == 4) out.insert(out.end(), e.file_type.begin(), e.file_type.end());
  else out.insert(out.end(), item + type_at, item + type_at + 4);
  out.insert(out.end(), item + type_at + 4, item + length_at_);
  put_be(out, e.bytes.size(), 8);
  out.insert(out.end(), item + length_at_ + 8, item + data_at);
  out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  out.insert(out.end(), item + data_at + length, item + size);
  return out;
}

// The linked-layer blocks that hold the files the edits name, written anew over
// [from, to) of the original (the global tagged blocks). Throws for an id no
// embedded file has.
std::vector<Splice> linked_file_splices(const DocumentImpl& d, size_t from, size_t to,
                                        const std::vector<LinkedFileEdit>& edits) {
  std::vector<Splice> out;
  if (edits.empty()) return out;
  std::vector<bool> done(edits.size(), false);
  for (const BlockRange& b : block_ranges(d.data, from, to, d.psb, "global tagged blocks")) {
    bool linked = false;
    for (const char* k : kLinkedKeys) linked = linked || b.key == k;
    if (!linked) continue;
    ByteReader r(d.data + b.data, b.size, "linked-layer block '" + b.key + "'");
    std::vector<uint8_t> data;
    bool changed = false;
    while (r.remaining() >= 8) {
      const size_t item_begin = r.pos();
      const uint64_t length = r.u64();
      if (length == 0) {
        r.skip(r.remaining());
        break;
      }
      r.need(length);
      const uint8_t* item = r.cursor();
      // The unique id: after the type and the version, a Pascal string.
      std::string id;
      if (length >= 9) id.assign(reinterpret_cast<const char*>(item + 9), std::min<uint64_t>(item[8], length - 9));
      r.skip(length);
      r.skip(std::min<uint64_t>((4 - length % 4) % 4, r.remaining()));
      size_t which = edits.size();
      for (size_t i = 0; i < edits.size(); ++i)
        if (!done[i] && edits[i].unique_id == id) which = i;
      if (which == edits.size()) {
        data.insert(data.end(), d.data + b.data + item_begin, d.data + b.data + r.pos());
        continue;
      }
      std::vector<uint8_t> item_bytes = edited_linked_item(item, static_cast<size_t>(length), edits[which]);
      put_be(data, item_bytes.size(), 8);
      data.insert(data.end(), item_bytes.begin(), item_bytes.end());
      data.resize(data.size() + (4 - item_bytes.size() % 4) % 4, 0);
      done[which] = true;
      changed = true;
    }
    if (!changed) continue;
    data.resize(data.size() + (4 - data.size() % 4) % 4, 0);
    const char* signature = reinterpret_cast<const char*>(d.data + b.begin);
    out.push_back(Splice{b.begin, b.end, new_block(std::string(signature, 4) == "8B64" ? "8B64" : "8BIM", b.key, data, b.wide)});
  }
  for (size_t i = 0; i < edits.size(); ++i)
    if (!done[i]) throw Error("the document holds no embedded file of id '" + edits[i].unique_id + "' to replace");
  return out;
}

// The original's [from, to) with the splices that lie in it put in place.
void copy_spliced(Pieces& out, const uint8_t* f, size_t from, size_t to, const std::vector<Splice>& splices) {
  size_t at = from;
  for (const Splice& sp : splices) {
    if (sp.begin < from || sp.end > to) continue;
    out.copy(f + at, sp.begin - at);
    out.add(sp.bytes);
    at = sp.end;
  }
  out.copy(f + at, to - at);
}

int64_t spliced_growth(const std::vector<Splice>& splices) {
  int64_t n = 0;
  for (const Splice& sp : splices) n += static_cast<int64_t>(sp.bytes.size()) - static_cast<int64_t>(sp.end - sp.begin);
  return n;
}


// ---- Image resources ---------------------------------------------------------------

// Resource 1036's data: format 1 (JPEG RGB), width, height, row bytes padded to 4,
// total size, compressed size, 24 bits per pixel, 1 plane, then the JFIF data.
std::vector<uint8_t> thumbnail_resource(const DocumentEdits::Thumbnail& t) {
  if (t.width <= 0 || t.height <= 0 || t.width > 0xFFFF || t.height > 0xFFFF || t.jpeg.size() < 4 ||
      t.jpeg[0] != 0xFF || t.jpeg[1] != 0xD8)
    throw Error("the new thumbnail is no JPEG image of its size");
  const uint64_t row = (uint64_t(t.width) * 24 + 31) / 32 * 4;
  std::vector<uint8_t> out;
  put_be(out, 1, 4);
  put_be(out, static_cast<uint32_t>(t.width), 4);
  put_be(out, static_cast<uint32_t>(t.height), 4);
  put_be(out, row, 4);
  put_be(out, row * t.height, 4);
  put_be(out, t.jpeg.size(), 4);
  put_be(out, 24, 2);
  put_be(out, 1, 2);
  out.insert(out.end(), t.jpeg.begin(), t.jpeg.end());
  return out;
}

// The file from its start to the layer and mask section: the header and colour mode
// data as stored, then the image resources, each copied but for a new thumbnail.
Pieces head_sections(const DocumentImpl& d, const FileLayout& layout, const DocumentEdits& edits) {
  Pieces out;
  const uint8_t* f = d.data;
  if (!edits.thumbnail) {
    out.copy(f, layout.layer_mask_field);
    return out;
  }
  out.copy(f, layout.resources_field);
  const size_t begin = layout.resources_field + 4, end = layout.layer_mask_field;
  std::vector<uint8_t> data = thumbnail_resource(*edits.thumbnail);
  std::vector<uint8_t> block{'8', 'B', 'I', 'M', 0x04, 0x0C, 0, 0};  // id 1036, an empty name
  put_be(block, data.size(), 4);
  block.insert(block.end(), data.begin(), data.end());
  if (block.size() % 2) block.push_back(0);
  Pieces body;
  bool placed = false;
  ByteReader r(f + begin, end - begin, "image resources");
  while (r.remaining() >= 12) {
    const size_t at = r.pos();
    r.skip(4);  // '8BIM' (or another signature, kept as it is)
    const uint16_t id = r.u16();
    const uint8_t name_len = r.u8();
    r.skip(name_len + ((name_len + 1) % 2));
    const uint32_t size = r.u32();
    r.skip(size + (size % 2));
    if (id == 1036 && !placed) {
      body.add(block);
      placed = true;
    } else if (id != 1036) {
      body.copy(f + begin + at, r.pos() - at);
    }
  }
  body.copy(f + begin + r.pos(), r.remaining());
  if (!placed) body.add(std::move(block));
  out.add(length_field(body.size(), false, "the image resources"));
  out.append(std::move(body));
  return out;
}

// The whole new file as pieces; nothing is written while edits may still be refused.
Pieces assemble(const Document& doc, const DocumentEdits& edits) {
  const DocumentImpl& d = DocumentImpl::of(doc);
  const uint8_t* f = d.data;
  const FileLayout layout = locate(d);
  Pieces out;
  if (!layout.has_info) {
    if (!edits.linked_files.empty())
      throw Error("the document has no layers, so no embedded file of id '" + edits.linked_files[0].unique_id + "'");
    if (!edits.layers.empty())
      throw Error(edit_name(0) + ": no layer " + std::to_string(edits.layers[0].layer) + " (the document has no layers)");
    out.append(head_sections(d, layout, edits));
    out.copy(f + layout.layer_mask_field, layout.layer_mask_end - layout.layer_mask_field);
    out.append(image_data(d, layout, edits));
    return out;
  }
  const LayerInfoRange& info = layout.info;
  const std::vector<Splice> splices = linked_file_splices(d, layout.global_blocks, layout.layer_mask_end, edits.linked_files);
  const int64_t growth = spliced_growth(splices);
  Pieces body = write_layer_info(doc, d, info, edits);
  const uint64_t info_size = body.size();
  const uint64_t old_info_size = info.end - info.begin;

  out.append(head_sections(d, layout, edits));
  std::vector<uint8_t> mask_len;
  const size_t mask_field_end = layout.layer_mask_field + (d.psb ? 8 : 4);
  const uint64_t old_mask_size = layout.layer_mask_end - mask_field_end;
  if (!info.in_block) {
    const uint64_t new_mask_size = old_mask_size - old_info_size + info_size + growth;
    out.add(length_field(new_mask_size, d.psb, "the layer and mask section"));
    out.copy(f + mask_field_end, info.length_field - mask_field_end);
    out.add(length_field(info_size, info.wide_length, "the layer info"));
    out.append(std::move(body));
    copy_spliced(out, f, info.end, layout.layer_mask_end, splices);
    out.append(image_data(d, layout, edits));
    return out;
  }
  // In a global block: the block's length, its padding to 4 bytes, and the section's.
  const uint64_t old_block_size = info.block_end - info.block_begin;
  const size_t header = info.begin - info.block_begin;
  uint64_t pad = info_size == old_info_size ? info.block_end - info.end : (4 - info_size % 4) % 4;
  const uint64_t new_block_size = header + info_size + pad;
  const uint64_t new_mask_size = old_mask_size - old_block_size + new_block_size + growth;
  out.add(length_field(new_mask_size, d.psb, "the layer and mask section"));
  copy_spliced(out, f, mask_field_end, info.block_begin, splices);
  out.copy(f + info.block_begin, info.length_field - info.block_begin);
  out.add(length_field(info_size, info.wide_length, "the layer info block"));
  out.append(std::move(body));
  if (info_size == old_info_size)
    out.copy(f + info.end, info.block_end - info.end);
  else
    out.add(std::vector<uint8_t>(static_cast<size_t>(pad), 0));
  copy_spliced(out, f, info.block_end, layout.layer_mask_end, splices);
  out.append(image_data(d, layout, edits));
  return out;
}

}  // namespace

int layer_index_by_id(const Document& doc, uint32_t id) {
  const std::vector<Layer*> walk = doc.walk();
  for (size_t i = 0; i < walk.size(); ++i) {
    const auto* b = DocumentImpl::record_of(*walk[i]).block("lyid");
    if (b && b->size() >= 4 && get_be32(b->data()) == id) return static_cast<int>(i);
  }
  return -1;
}

std::vector<uint8_t> write_document(const Document& doc, const DocumentEdits& edits) {
  const Pieces pieces = assemble(doc, edits);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(pieces.size()));
  for (const auto& [p, n] : pieces.parts()) out.insert(out.end(), p, p + n);
  return out;
}

void save_document(const Document& doc, const DocumentEdits& edits, const std::string& path) {
  namespace fs = std::filesystem;
  const Pieces pieces = assemble(doc, edits);
  const fs::path target = fs::u8path(path);
  // Beside the target, so that the rename stays within one file system.
  std::random_device seed;
  fs::path temp;
  for (int attempt = 0;; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".saving-%08x", static_cast<unsigned>(seed()));
    temp = target;
    temp += suffix;
    std::error_code ec;
    if (!fs::exists(temp, ec)) break;
    if (attempt == 16) throw Error("cannot choose a temporary file beside '" + path + "'", ErrorCode::Io);
  }
  auto fail = [&](const std::string& why) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw Error("cannot write '" + path + "': " + why, ErrorCode::Io);
  };
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create a file in its folder");
    for (const auto& [p, n] : pieces.parts()) {
      out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
      if (!out) fail("the write failed (is the disk full?)");
    }
    out.flush();
    if (!out) fail("the write failed (is the disk full?)");
    out.close();
    if (out.fail()) fail("the file could not be closed");
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) fail(ec.message());
}

}  // namespace psd
