// Opening a document: the file header, colour mode data, image resources, the layer
// and mask section (layer records, channel positions, global tagged blocks) and the
// position of the merged image. Channel data is only located here, never decoded.
#include <cstring>

#include "psd/file_map.h"
#include "psd/internal.h"

namespace psd {

using detail::ByteReader;
using detail::ChannelRef;
using detail::LayerRecord;
using detail::Rect;
using detail::Section;

namespace {

Rect read_rect(ByteReader& r) {
  Rect rc;
  rc.top = r.i32();
  rc.left = r.i32();
  rc.bottom = r.i32();
  rc.right = r.i32();
  return rc;
}

int64_t max_side(bool psb) { return psb ? detail::kMaxSidePsb : detail::kMaxSidePsd; }

void check_rect(const Rect& rc, bool psb, const std::string& what) {
  if (rc.width() > max_side(psb) || rc.height() > max_side(psb))
    throw Error(what + ": bounds of " + std::to_string(rc.width()) + " x " + std::to_string(rc.height()) +
                " exceed the format's limit of " + std::to_string(max_side(psb)) + " pixels per side",
                ErrorCode::TooLarge);
}

// Layer mask / adjustment layer data of a layer record.
detail::MaskData read_mask(ByteReader r) {
  detail::MaskData m;
  if (r.size() == 0) return m;
  m.present = true;
  m.rect = read_rect(r);
  m.default_color = r.u8();
  m.flags = r.u8();
  // Then the real user mask's flags, background and rectangle (present with both a
  // user mask and a vector mask), then the mask parameters (flag bit 4). Without the
  // real mask the parameters follow the flags directly, and then they fill the record
  // but for at most three bytes of padding.
  auto parameters_here = [&] {
    if (!(m.flags & detail::kMaskHasParameters) || r.remaining() < 1) return false;
    ByteReader probe = r;
    const uint8_t which = probe.u8();
    if (which > 0x0f) return false;
    const size_t size = 1 + ((which & 1) ? 1 : 0) + ((which & 2) ? 8 : 0) + ((which & 4) ? 1 : 0) + ((which & 8) ? 8 : 0);
    return size <= r.remaining() && r.remaining() - size <= 3;
  };
  if (!parameters_here()) {
    if (r.size() < 36) return m;
    m.has_real = true;
    m.real_flags = r.u8();
    m.real_default_color = r.u8();
    m.real_rect = read_rect(r);
  }
  if ((m.flags & detail::kMaskHasParameters) && r.remaining() >= 1) {
    const uint8_t which = r.u8();
    if (which & 1) m.user_density = r.u8();
    if (which & 2) m.user_feather = r.f64();
    if (which & 4) m.vector_density = r.u8();
    if (which & 8) m.vector_feather = r.f64();
  }
  return m;
}

std::string kind_of(const LayerRecord& rec) {
  if (rec.section == Section::OpenFolder || rec.section == Section::ClosedFolder) return "group";
  if (rec.block("TySh") || rec.block("tySh")) return "type";
  if (rec.block("SoLd") || rec.block("PlLd") || rec.block("SoLE")) return "smartobject";
  bool vector_mask = rec.block("vmsk") || rec.block("vsms");
  bool fill = rec.block("SoCo") || rec.block("GdFl") || rec.block("PtFl");
  if (vector_mask && (rec.block("vogk") || rec.block("vscg") || rec.block("vstk") || fill)) return "shape";
  if (rec.block("SoCo")) return "solidcolorfill";
  if (rec.block("GdFl")) return "gradientfill";
  if (rec.block("PtFl")) return "patternfill";
  static const std::pair<const char*, const char*> kAdjustments[] = {
      {"brit", "brightnesscontrast"}, {"levl", "levels"},         {"curv", "curves"},
      {"expA", "exposure"},           {"vibA", "vibrance"},       {"hue2", "huesaturation"},
      {"hue ", "huesaturation"},      {"blnc", "colorbalance"},   {"blwh", "blackandwhite"},
      {"phfl", "photofilter"},        {"mixr", "channelmixer"},   {"clrL", "colorlookup"},
      {"nvrt", "invert"},             {"post", "posterize"},      {"thrs", "threshold"},
      {"grdm", "gradientmap"},        {"selc", "selectivecolor"},
  };
  for (const auto& [key, name] : kAdjustments)
    if (rec.block(key)) return name;
  return "pixel";
}

}  // namespace

namespace detail {

bool is_wide_key(const std::string& key) {
  // The keys whose length is 8 bytes in PSB documents.
  static const char* const kWide[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                      "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD", "lnkE"};
  for (const char* k : kWide)
    if (key == k) return true;
  return false;
}

namespace {
bool is_block_signature(const uint8_t* p) {
  return std::memcmp(p, "8BIM", 4) == 0 || std::memcmp(p, "8B64", 4) == 0;
}

// True when a block of `len` bytes from the reader's position ends at the end of
// the reader or, after up to 3 bytes of padding, at the next block's signature.
bool lands_on_block(const ByteReader& r, uint64_t len) {
  if (len > r.remaining()) return false;
  const uint64_t left = r.remaining() - len;
  if (left < 12) return true;
  const uint8_t* next = r.cursor() + len;
  for (size_t pad = 0; pad <= 3 && pad + 4 <= left; ++pad)
    if (is_block_signature(next + pad)) return true;
  return false;
}
}  // namespace

std::vector<BlockSpan> scan_tagged_blocks(ByteReader& r, bool psb) {
  std::vector<BlockSpan> blocks;
  while (r.remaining() >= 12) {
    if (!is_block_signature(r.cursor())) {
      // Writers pad blocks to 2 or 4 bytes, not always counted in the length.
      size_t pad = 1;
      while (pad <= 3 && pad + 4 <= r.remaining() && !is_block_signature(r.cursor() + pad)) ++pad;
      if (pad > 3 || pad + 12 > r.remaining()) break;
      r.skip(pad);
    }
    r.skip(4);
    std::string key = r.key4();
    // PSB widens the length of some keys to 8 bytes. Writers disagree on a few
    // (linked-layer keys), so when the expected width does not land on the next block
    // or the end, the other width is tried.
    const size_t at = r.pos();
    const bool wide = psb && is_wide_key(key);
    uint64_t len = wide ? r.u64() : r.u32();
    if (psb && !lands_on_block(r, len)) {
      r.seek(at);
      if (r.remaining() >= (wide ? 4u : 8u)) {
        uint64_t other = wide ? r.u32() : r.u64();
        if (lands_on_block(r, other)) {
          len = other;
        } else {
          r.seek(at);
          len = wide ? r.u64() : r.u32();
        }
      } else {
        len = wide ? r.u64() : r.u32();
      }
    }
    if (len > r.remaining())
      r.fail("tagged block '" + key + "' declares " + std::to_string(len) + " bytes, " +
             std::to_string(r.remaining()) + " left",
             ErrorCode::Truncated);
    blocks.push_back({key, r.cursor(), static_cast<size_t>(len)});
    r.skip(len);
  }
  return blocks;
}

namespace {

std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The layer's Unicode name ('luni'): UTF-16BE with surrogate pairs.
std::string luni_to_utf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = (uint32_t(p[2 * i]) << 8) | p[2 * i + 1];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      uint32_t lo = (uint32_t(p[2 * i + 2]) << 8) | p[2 * i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // unpaired surrogate
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

const std::vector<uint8_t>* LayerRecord::block(const char* key) const {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

const ChannelRef* LayerRecord::channel(int id) const {
  for (const auto& c : channels)
    if (c.id == id) return &c;
  return nullptr;
}

std::string LayerRecord::where() const { return "layer " + std::to_string(index) + " (\"" + name + "\")"; }

}  // namespace detail

DocumentImpl::~DocumentImpl() {
  if (map) detail::unmap_file(detail::FileMap{map, map_size, {}});
}

void DocumentImpl::release(const uint8_t* p, size_t n) const {
  // Whole pages inside the range only, and not for small ranges, where the system
  // call would cost more than the pages are worth.
  constexpr size_t kMinRelease = size_t{1} << 20;
  if (!map || n < kMinRelease) return;
  detail::drop_pages(p, n);
}

void DocumentImpl::parse() {
  ByteReader r(data, size, "file");
  if (size < 26 || std::memcmp(data, "8BPS", 4) != 0) throw Error("not a Photoshop document (no 8BPS signature)", ErrorCode::NotADocument);
  r.skip(4);
  uint16_t version = r.u16();
  if (version != 1 && version != 2)
    throw Error("header: unknown version " + std::to_string(version) + " (1 is PSD, 2 is PSB)", ErrorCode::Unsupported);
  psb = version == 2;
  r.skip(6);
  channels = r.u16();
  uint32_t h = r.u32();
  uint32_t w = r.u32();
  depth = r.u16();
  uint16_t m = r.u16();
  if (channels < 1 || channels > detail::kMaxChannels)
    throw Error("header: " + std::to_string(channels) + " channels (1 to " + std::to_string(detail::kMaxChannels) +
                " allowed)");
  if (w < 1 || h < 1 || w > max_side(psb) || h > max_side(psb))
    throw Error("header: canvas of " + std::to_string(w) + " x " + std::to_string(h) + " outside 1 to " +
                std::to_string(max_side(psb)) + " pixels per side",
                w > max_side(psb) || h > max_side(psb) ? ErrorCode::TooLarge : ErrorCode::Damaged);
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32)
    throw Error("header: unsupported depth of " + std::to_string(depth) + " bits", ErrorCode::Unsupported);
  switch (m) {
    case 0: case 1: case 2: case 3: case 4: case 7: case 8: case 9:
      mode = static_cast<ColorMode>(m);
      break;
    default:
      throw Error("header: unsupported colour mode " + std::to_string(m), ErrorCode::Unsupported);
  }
  if ((mode == ColorMode::Bitmap) != (depth == 1))
    throw Error("header: depth " + std::to_string(depth) + " does not fit colour mode " + std::to_string(m),
                ErrorCode::Unsupported);

  // Colour mode data: the palette of indexed documents, duotone data.
  {
    uint32_t len = r.u32();
    ByteReader cm = r.sub(len, "colour mode data");
    if (mode == ColorMode::Indexed) {
      if (len < 768) throw Error("colour mode data: indexed palette of " + std::to_string(len) + " bytes, 768 needed");
      palette.assign(cm.data(), cm.data() + 768);
    }
  }

  // Image resources: '8BIM', id, padded Pascal name, padded data.
  {
    uint32_t len = r.u32();
    ByteReader rs = r.sub(len, "image resources");
    has_resources = len > 0;
    while (rs.remaining() >= 12) {
      size_t start = rs.pos();
      rs.skip(4);  // signature: 8BIM, or MeSa, AgHg, PHUT, DCSR from other writers
      uint16_t id = rs.u16();
      uint8_t name_len = rs.u8();
      rs.skip(name_len + ((name_len + 1) % 2));
      uint32_t dlen = rs.u32();
      if (dlen > rs.remaining())
        rs.fail("resource " + std::to_string(id) + " at offset " + std::to_string(start) + " declares " +
                std::to_string(dlen) + " bytes, " + std::to_string(rs.remaining()) + " left",
                ErrorCode::Truncated);
      const uint8_t* p = rs.cursor();
      resources[id] = std::vector<uint8_t>(p, p + dlen);
      rs.skip(dlen);
      if ((dlen & 1) && !rs.at_end()) rs.skip(1);
    }
    auto it = resources.find(1047);
    if (it != resources.end() && it->second.size() >= 2) transparent_index = (it->second[0] << 8) | it->second[1];
  }

  // Layer and mask information.
  {
    uint64_t len = r.length(psb);
    ByteReader lm = r.sub(len, "layer and mask information");
    if (len > 0) {
      uint64_t info_len = lm.length(psb);
      ByteReader info = lm.sub(info_len, "layer info");
      if (info_len > 0) parse_layer_info(info, "layer info");
      if (lm.remaining() >= 4) {
        uint32_t gm = lm.u32();
        lm.skip(std::min<uint64_t>(gm, lm.remaining()));
      }
      ByteReader rest = lm.sub(lm.remaining(), "global tagged blocks");
      global_blocks = detail::scan_tagged_blocks(rest, psb);
      if (layers.empty()) {
        // 16- and 32-bit documents, and some others, keep their layers in a block.
        for (const auto& b : global_blocks) {
          if (b.key != "Lr16" && b.key != "Lr32" && b.key != "Layr") continue;
          std::string what = "'" + b.key + "' layer info";
          parse_layer_info(ByteReader(b.data, b.size, what), what);
          break;
        }
      }
    }
  }

  // The merged image's first extra channel is its transparency when the layer count
  // is negative (set in parse_layer_info). Photoshop names every alpha channel it
  // writes (image resources 1006, 1045), so an extra channel that the resources leave
  // unnamed is transparency too (cactus_top.psd, from another writer). A file without
  // image resources says nothing of its channels: the layer count alone decides there.
  if (has_resources && !resources.count(1006) && !resources.count(1045)) merged_has_alpha = true;
  // A "saving merged transparency" block says so too, whatever the layer count (the
  // 16- and 32-bit layer blocks keep a positive one: transparentbg.psd).
  for (const auto& b : global_blocks)
    if (b.key == "Mtrn" || b.key == "Mt16" || b.key == "Mt32") merged_has_alpha = true;

  image_data_offset = r.pos();
  build_tree();
}

void DocumentImpl::parse_layer_info(ByteReader info, const std::string& what) {
  if (info.remaining() < 2) return;
  int16_t count = info.i16();
  merged_has_alpha = count < 0;
  int n = count < 0 ? -count : count;
  // Each record takes at least 34 bytes; refuse counts the section cannot hold.
  if (static_cast<uint64_t>(n) * 34 > info.remaining())
    info.fail(std::to_string(n) + " layer records cannot fit in " + std::to_string(info.remaining()) + " bytes",
              ErrorCode::Truncated);
  std::vector<std::unique_ptr<Layer>> parsed;
  parsed.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto layer = make_layer();
    LayerRecord& rec = layer->impl_->rec;
    rec.doc = this;
    rec.index = i;
    std::string where = what + ": layer record " + std::to_string(i);
    rec.rect = read_rect(info);
    check_rect(rec.rect, psb, where);
    uint16_t nch = info.u16();
    if (nch > detail::kMaxChannels)
      throw Error(where + ": " + std::to_string(nch) + " channels (at most " + std::to_string(detail::kMaxChannels) +
                  ")");
    rec.channels.resize(nch);
    for (auto& c : rec.channels) {
      c.id = info.i16();
      c.length = info.length(psb);
    }
    std::string sig = info.key4();
    if (sig != "8BIM" && sig != "8B64") throw Error(where + ": blend mode signature missing");
    rec.blend_mode = info.key4();
    rec.opacity = info.u8();
    rec.clipping = info.u8() != 0;
    rec.flags = info.u8();
    rec.visible = (rec.flags & 0x02) == 0;
    info.skip(1);
    uint32_t extra_len = info.u32();
    ByteReader extra = info.sub(extra_len, where + " extra data");
    uint32_t mask_len = extra.u32();
    rec.mask = read_mask(extra.sub(mask_len, where + " mask data"));
    if (rec.mask.present) {
      check_rect(rec.mask.rect, psb, where + " mask");
      if (rec.mask.has_real) check_rect(rec.mask.real_rect, psb, where + " real mask");
    }
    uint32_t ranges_len = extra.u32();
    ByteReader ranges = extra.sub(ranges_len, where + " blending ranges");
    rec.blending_ranges.assign(ranges.data(), ranges.data() + ranges.size());
    uint8_t name_len = extra.u8();
    rec.name = detail::latin1_to_utf8(extra.bytes_as_string(name_len));
    size_t pad = (4 - (1 + name_len) % 4) % 4;
    extra.skip(std::min<size_t>(pad, extra.remaining()));
    for (const auto& b : detail::scan_tagged_blocks(extra, psb))
      rec.blocks.emplace_back(b.key, std::vector<uint8_t>(b.data, b.data + b.size));
    if (const auto* luni = rec.block("luni"); luni && luni->size() >= 4) {
      size_t chars = (size_t((*luni)[0]) << 24) | (size_t((*luni)[1]) << 16) | (size_t((*luni)[2]) << 8) | (*luni)[3];
      chars = std::min(chars, (luni->size() - 4) / 2);
      std::string u = detail::luni_to_utf8(luni->data() + 4, chars);
      while (!u.empty() && u.back() == '\0') u.pop_back();
      rec.name = u;
    }
    const auto* sect = rec.block("lsct");
    if (!sect) sect = rec.block("lsdk");
    if (sect && sect->size() >= 4) {
      uint32_t t = (uint32_t((*sect)[0]) << 24) | (uint32_t((*sect)[1]) << 16) | (uint32_t((*sect)[2]) << 8) | (*sect)[3];
      if (t <= 3) rec.section = static_cast<Section>(t);
    }
    rec.kind = kind_of(rec);
    parsed.push_back(std::move(layer));
  }
  // Channel image data follows the records, layer by layer, channel by channel.
  for (auto& layer : parsed) {
    LayerRecord& rec = layer->impl_->rec;
    for (auto& c : rec.channels) {
      if (c.length > info.remaining())
        throw Error(what + ": " + rec.where() + " channel " + std::to_string(c.id) + ": data of " +
                    std::to_string(c.length) + " bytes, " + std::to_string(info.remaining()) + " left in the file",
                    ErrorCode::Truncated);
      c.offset = static_cast<uint64_t>(info.cursor() - data);
      info.skip(c.length);
    }
  }
  layers = std::move(parsed);
}

// Builds the group tree from the section dividers. Records run bottom to top: a
// bounding divider opens a group's member list, the folder record closes it.
void DocumentImpl::build_tree() {
  std::vector<std::vector<Layer*>> stack(1);
  std::vector<std::unique_ptr<Layer>> kept;
  for (auto& layer : layers) {
    LayerRecord& rec = layer->impl_->rec;
    if (rec.section == Section::Divider) {
      stack.emplace_back();
      continue;  // the divider itself is no node
    }
    if (rec.section == Section::OpenFolder || rec.section == Section::ClosedFolder) {
      if (stack.size() > 1) {
        rec.children = std::move(stack.back());
        stack.pop_back();
      }
      for (Layer* child : rec.children) child->impl_->rec.parent = layer.get();
    }
    stack.back().push_back(layer.get());
    kept.push_back(std::move(layer));
  }
  // Dividers never closed: their members belong to the level below.
  while (stack.size() > 1) {
    auto members = std::move(stack.back());
    stack.pop_back();
    stack.back().insert(stack.back().end(), members.begin(), members.end());
  }
  top = std::move(stack.back());
  layers = std::move(kept);
}

std::unique_ptr<Layer> DocumentImpl::make_layer() {
  std::unique_ptr<Layer> l(new Layer());
  l->impl_ = std::make_unique<Layer::Impl>();
  return l;
}

std::unique_ptr<Document> DocumentImpl::make() {
  std::unique_ptr<Document> d(new Document());
  d->impl_ = std::make_unique<DocumentImpl>();
  return d;
}

Document::Document() = default;
Document::~Document() = default;

std::unique_ptr<Document> Document::open_file(const std::string& path) {
  detail::FileMap map = detail::map_file(path);
  if (!map.data) return open_memory(std::move(map.bytes));
  auto doc = DocumentImpl::make();
  DocumentImpl& d = *doc->impl_;
  d.map = map.data;
  d.map_size = map.size;
  d.data = static_cast<const uint8_t*>(map.data);
  d.size = d.map_size;
  d.parse();
  return doc;
}

std::unique_ptr<Document> Document::open_memory(std::vector<uint8_t> bytes) {
  auto doc = DocumentImpl::make();
  DocumentImpl& d = *doc->impl_;
  d.owned = std::move(bytes);
  d.data = d.owned.data();
  d.size = d.owned.size();
  d.parse();
  return doc;
}

int Document::width() const { return impl_->width; }
int Document::height() const { return impl_->height; }
int Document::depth() const { return impl_->depth; }
int Document::channel_count() const { return impl_->channels; }
ColorMode Document::color_mode() const { return impl_->mode; }
bool Document::is_psb() const { return impl_->psb; }

const std::vector<uint8_t>* Document::resource(uint16_t id) const {
  auto it = impl_->resources.find(id);
  return it == impl_->resources.end() ? nullptr : &it->second;
}
bool Document::has_resources() const { return impl_->has_resources; }

std::vector<Layer*> Document::walk() const {
  // Depth first without recursion: nesting depth is bounded only by the file.
  std::vector<Layer*> out;
  out.reserve(impl_->layers.size());
  std::vector<std::pair<const std::vector<Layer*>*, size_t>> stack{{&impl_->top, 0}};
  while (!stack.empty()) {
    auto& [nodes, i] = stack.back();
    if (i == nodes->size()) {
      stack.pop_back();
      continue;
    }
    Layer* n = (*nodes)[i++];
    out.push_back(n);
    if (n->is_group() && !n->children().empty()) stack.push_back({&n->children(), 0});
  }
  return out;
}

const std::vector<Layer*>& Document::top_level() const { return impl_->top; }

}  // namespace psd
