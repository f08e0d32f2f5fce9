// Effects data: a layer's effects carried away from its document. The form is
// "LYFX", a version byte, the unpacked size (u32) and a zlib stream of: fill opacity,
// interior blending and linear colours (one byte each), global light angle and
// altitude (i32 degrees), the box pattern effects align with (a byte, 1 when given,
// then left, top, width, height as i32; a type layer's text box on the canvas),
// the effects block (u32 length, bytes) and the patterns it
// names (u32 count; each id and name as u32 length and bytes, width and height as
// u32, then RGBA). Big-endian, as the file format. Read back through the same
// bounds-checked reader and effects parser as a document's own bytes.
#include <zlib.h>

#include <set>

#include "psd/effects.h"
#include "psd/internal.h"
#include "psd/pattern.h"

namespace psd {

namespace {

constexpr char kMagic[] = "LYFX";
constexpr uint8_t kVersion = 2;
constexpr size_t kHeaderBytes = 9;  // magic, version, unpacked size

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_bytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  put_u32(out, static_cast<uint32_t>(size));
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Every text in a descriptor: pattern references name their pattern by id and name.
void collect_strings(const Value& v, std::set<std::string>& out) {
  if (v.is_string()) out.insert(v.as_string());
  if (v.is_list())
    for (const Value& item : v.as_list()) collect_strings(item, out);
  if (v.is_dict())
    for (const auto& [key, item] : v.as_dict()) collect_strings(item, out);
}

struct Unpacked {
  detail::EffectsContext ctx;
  std::vector<uint8_t> block;
  detail::PatternSet patterns;
};

Unpacked unpack(const std::vector<uint8_t>& data) {
  if (data.size() < kHeaderBytes || std::memcmp(data.data(), kMagic, 4) != 0)
    throw Error("effects data: not effects data (no LYFX signature)");
  detail::ByteReader head(data.data(), kHeaderBytes, "effects data");
  head.skip(4);
  if (uint8_t version = head.u8(); version != kVersion)
    throw Error("effects data: version " + std::to_string(version) + " is not read", ErrorCode::Unsupported);
  const uint32_t size = head.u32();
  if (size > kMaxEffectsDataBytes)
    throw Error("effects data: unpacks to " + std::to_string(size) + " bytes, more than the " +
                std::to_string(kMaxEffectsDataBytes) + " allowed",
                ErrorCode::TooLarge);
  std::vector<uint8_t> raw(size);
  uLongf got = size;
  if (uncompress(raw.data(), &got, data.data() + kHeaderBytes, data.size() - kHeaderBytes) != Z_OK || got != size)
    throw Error("effects data: the packed bytes are damaged");

  Unpacked u;
  detail::ByteReader r(raw.data(), raw.size(), "effects data");
  u.ctx.fill = r.u8();
  u.ctx.interior_group = r.u8() != 0;
  u.ctx.linear_colors = r.u8() != 0;
  u.ctx.global_angle = r.i32();
  u.ctx.global_altitude = r.i32();
  if (r.u8() != 0) {
    detail::Box box;
    box.left = r.i32();
    box.top = r.i32();
    box.width = r.i32();
    box.height = r.i32();
    if (box.width <= 0 || box.height <= 0) r.fail("an alignment box of " + std::to_string(box.width) + " x " + std::to_string(box.height));
    u.ctx.align_box = box;
  }
  const uint32_t block_size = r.u32();
  r.need(block_size);
  u.block.assign(r.cursor(), r.cursor() + block_size);
  r.skip(block_size);
  const uint32_t count = r.u32();
  for (uint32_t i = 0; i < count; ++i) {
    detail::Pattern p;
    p.id = r.bytes_as_string(r.u32());
    p.name = r.bytes_as_string(r.u32());
    const uint32_t w = r.u32(), h = r.u32();
    if (w == 0 || h == 0 || uint64_t{w} * h > detail::kMaxPatternPixels)
      r.fail("pattern " + std::to_string(i) + " of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    r.need(bytes);
    p.tile.width = static_cast<int>(w);
    p.tile.height = static_cast<int>(h);
    p.tile.kind = Pixels::Kind::RGBA;
    p.tile.data.assign(r.cursor(), r.cursor() + bytes);
    r.skip(bytes);
    u.patterns.patterns.push_back(std::move(p));
  }
  if (!r.at_end()) r.fail(std::to_string(r.remaining()) + " bytes after the last pattern");
  return u;
}

}  // namespace

namespace {

std::vector<uint8_t> pack(const std::vector<uint8_t>& raw, const std::string& where) {
  std::vector<uint8_t> out(kHeaderBytes + compressBound(raw.size()));
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  for (int k = 0; k < 4; ++k) out[5 + k] = static_cast<uint8_t>(raw.size() >> (24 - 8 * k));
  uLongf packed = out.size() - kHeaderBytes;
  if (compress2(out.data() + kHeaderBytes, &packed, raw.data(), raw.size(), Z_BEST_SPEED) != Z_OK)
    throw Error(where + ": its effects cannot be packed");
  out.resize(kHeaderBytes + packed);
  return out;
}

}  // namespace

namespace {

// The unpacked form up to the patterns: context, then the effects block.
std::vector<uint8_t> unpacked_form(const detail::EffectsContext& ctx, const std::vector<uint8_t>* block) {
  std::vector<uint8_t> raw;
  raw.push_back(ctx.fill);
  raw.push_back(ctx.interior_group ? 1 : 0);
  raw.push_back(ctx.linear_colors ? 1 : 0);
  put_u32(raw, static_cast<uint32_t>(static_cast<int32_t>(ctx.global_angle)));
  put_u32(raw, static_cast<uint32_t>(static_cast<int32_t>(ctx.global_altitude)));
  raw.push_back(ctx.align_box ? 1 : 0);
  if (ctx.align_box)
    for (int v : {ctx.align_box->left, ctx.align_box->top, ctx.align_box->width, ctx.align_box->height})
      put_u32(raw, static_cast<uint32_t>(static_cast<int32_t>(v)));
  put_bytes(raw, block ? block->data() : nullptr, block ? block->size() : 0);
  return raw;
}

}  // namespace

std::vector<uint8_t> effects_data_of_block(const std::vector<uint8_t>& effects_block) {
  if (effects_block.size() > kMaxEffectsDataBytes / 2)
    throw Error("effects data: an effects block of " + std::to_string(effects_block.size()) + " bytes is too large");
  std::vector<uint8_t> raw = unpacked_form(detail::EffectsContext{}, &effects_block);
  put_u32(raw, 0);
  return pack(raw, "effects data");
}

std::optional<std::vector<uint8_t>> Layer::effects_data() const {
  const detail::LayerRecord& rec = impl_->rec;
  const std::vector<uint8_t>* block = detail::stored_effects_block(rec);
  const detail::EffectsContext ctx = detail::stored_effects_context(rec);
  if (!block && ctx.fill == 255) return std::nullopt;

  std::vector<uint8_t> raw = unpacked_form(ctx, block);
  if (raw.size() > kMaxEffectsDataBytes)
    throw Error(rec.where() + ": its effects block of " + std::to_string(block->size()) +
                " bytes is larger than effects data may hold",
                ErrorCode::TooLarge);
  const size_t without_patterns = raw.size();
  put_u32(raw, 0);
  std::vector<uint8_t> packed = pack(raw, rec.where());

  std::vector<const detail::Pattern*> used;
  if (std::optional<Value> fx = detail::stored_effects(rec)) {
    std::set<std::string> names;
    collect_strings(*fx, names);
    for (const detail::Pattern& p : ctx.patterns->patterns)
      if (names.count(p.id) || names.count(p.name)) used.push_back(&p);
  }
  if (used.empty()) return packed;
  raw.resize(without_patterns);
  put_u32(raw, static_cast<uint32_t>(used.size()));
  for (const detail::Pattern* p : used) {
    put_bytes(raw, p->id.data(), p->id.size());
    put_bytes(raw, p->name.data(), p->name.size());
    put_u32(raw, static_cast<uint32_t>(p->tile.width));
    put_u32(raw, static_cast<uint32_t>(p->tile.height));
    raw.insert(raw.end(), p->tile.data.begin(), p->tile.data.end());
    // Patterns too large to travel stay behind: their effects then draw nothing.
    if (raw.size() > kMaxEffectsDataBytes) return packed;
  }
  std::vector<uint8_t> with_patterns = pack(raw, rec.where());
  return with_patterns.size() <= kMaxEffectsDataPacked ? with_patterns : packed;
}

void draw_layer_effects(const std::vector<uint8_t>& effects_data, Pixels& px, int canvas_w, int canvas_h) {
  Unpacked u = unpack(effects_data);
  if (px.kind != Pixels::Kind::RGBA || px.data.size() != static_cast<size_t>(px.width) * px.height * 4)
    throw Error("effects data: the pixels to draw around are no RGBA image");
  // A damaged effects block draws as no effects, as a document's own does.
  std::optional<Value> fx;
  if (!u.block.empty()) {
    try {
      fx = detail::parse_effects(u.block);
    } catch (const Error&) {
    }
  }
  u.ctx.canvas_w = canvas_w;
  u.ctx.canvas_h = canvas_h;
  u.ctx.patterns = &u.patterns;
  int left = px.left, top = px.top;
  detail::draw_effects_and_fill(fx ? &*fx : nullptr, px, left, top, u.ctx);
  px.left = left;
  px.top = top;
}

}  // namespace psd
