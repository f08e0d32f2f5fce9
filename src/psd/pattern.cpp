// Pattern resources and pattern tiling.
#include "psd/pattern.h"

#include <algorithm>
#include <cmath>

#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/internal.h"

namespace psd::detail {

namespace {

// One array of a virtual memory array list, decoded to 8 bits: `plane` gets w x h
// samples. Returns false when the array is not written.
bool read_array(ByteReader& list, int w, int h, std::vector<uint8_t>& plane, const std::string& where) {
  // An array that is not written takes up its flag alone, while a written one of length 0 takes
  // eight bytes. Either way the list is left at the next array, so the caller can go on counting
  // slots.
  if (list.u32() == 0) return false;  // not written
  const uint32_t length = list.u32();
  if (length == 0) return false;
  // From here on reads go through a reader bounded to this array, so a damaged array cannot run on
  // into the next one.
  ByteReader a = list.sub(length, where);
  const uint32_t depth = a.u32();
  const int32_t top = a.i32(), left = a.i32(), bottom = a.i32(), right = a.i32();
  a.u16();  // pixel depth again
  const uint8_t compression = a.u8();
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32)
    a.fail("pixel depth " + std::to_string(depth) + " is not one of 1, 8, 16, 32", ErrorCode::Unsupported);
  // The size must match exactly because read_pattern indexes all planes with one pixel index. The
  // differences are taken in 64 bits, since extreme 32-bit corners would overflow.
  if (int64_t{bottom} - top != h || int64_t{right} - left != w)
    a.fail("array of " + std::to_string(int64_t{right} - left) + " x " + std::to_string(int64_t{bottom} - top) +
           " in a pattern of " + std::to_string(w) + " x " + std::to_string(h));
  if (compression > 1) a.fail("compression " + std::to_string(compression) + " is neither raw nor RLE", ErrorCode::Unsupported);
  // The channel decoder reads a 2-byte compression key before the data.
  std::vector<uint8_t> data(a.remaining() + 2);
  // data[0] stays 0 from the vector's initialization, so the two bytes form the big-endian key 0
  // or 1.
  data[1] = compression;
  std::copy(a.cursor(), a.cursor() + a.remaining(), data.begin() + 2);
  // The check comes before the plane is allocated, so a short array claiming a large size fails
  // first. The false stands where layer channels pass doc.psb: arrays are decoded the PSD way in
  // PSB documents too.
  check_fill(data.data(), data.size(), w, h, static_cast<int>(depth), false, 1, where);
  plane.assign(static_cast<size_t>(w) * h, 0);
  decode_planes(data.data(), data.size(), w, h, static_cast<int>(depth), false,
                {PlaneOut{plane.data(), 1, static_cast<size_t>(w), Transfer::Linear}}, where);
  return true;
}

Pattern read_pattern(ByteReader& p, const std::string& where) {
  Pattern pat;
  p.u32();  // version (1)
  const uint32_t mode = p.u32();
  // Height is stored before width.
  const int h = p.u16(), w = p.u16();
  const uint32_t units = p.u32();
  // The product is taken in 64 bits: 0x80000000 units would wrap to 0 bytes in 32 bits and pass
  // the check. The check must precede the use of the cursor, which reads the name in place.
  p.need(uint64_t{units} * 2);
  pat.name = utf16be_to_utf8(p.cursor(), units);
  p.skip(uint64_t{units} * 2);
  while (!pat.name.empty() && pat.name.back() == '\0') pat.name.pop_back();
  pat.id = p.bytes_as_string(p.u8());
  std::vector<uint8_t> palette;
  if (mode == static_cast<uint32_t>(ColorMode::Indexed)) {
    p.need(768);
    palette.assign(p.cursor(), p.cursor() + 768);  // 256 RGB triples
    p.skip(768);
  }
  // The number of leading arrays that are colour planes. An indexed pattern has one, holding
  // palette indices; 0 marks a mode that is refused below.
  const int colors = mode == static_cast<uint32_t>(ColorMode::RGB) ? 3
                     : (mode == static_cast<uint32_t>(ColorMode::Grayscale) ||
                        mode == static_cast<uint32_t>(ColorMode::Indexed) ||
                        mode == static_cast<uint32_t>(ColorMode::Bitmap))
                         ? 1
                         : 0;
  if (colors == 0) p.fail("colour mode " + std::to_string(mode) + " is not read", ErrorCode::Unsupported);
  if (w <= 0 || h <= 0) p.fail("empty pattern");
  // Tested before any plane is allocated. Two 16-bit sides can reach 65535 x 65535, about 4.29
  // billion pixels, while 4096 x 4096 is exactly the limit and still passes.
  if (static_cast<uint64_t>(w) * h > kMaxPatternPixels) p.fail("pattern larger than the limit", ErrorCode::TooLarge);

  p.u32();  // array list version (3)
  ByteReader list = p.sub(p.u32(), where + " array list");
  list.skip(16);  // rectangle
  const uint32_t channels = list.u32();
  // The cap bounds the loop below and keeps channels + 2 from wrapping.
  if (channels > 64) list.fail(std::to_string(channels) + " channels");
  // The colour channels, then the user mask and the sheet mask; the transparency is the
  // first written array after the colour channels.
  std::vector<std::vector<uint8_t>> planes(colors);
  std::vector<uint8_t> alpha;
  // An unwritten array still uses up its index, so position alone tells colour from masks: with 24
  // channels in RGB, arrays 0 to 2 are colour, 24 and 25 the two masks. A list that ends early
  // just stops the loop.
  for (uint32_t i = 0; i < channels + 2 && list.remaining() >= 4; ++i) {
    std::vector<uint8_t> plane;
    if (!read_array(list, w, h, plane, where + " array " + std::to_string(i))) continue;
    if (i < static_cast<uint32_t>(colors)) planes[i] = std::move(plane);
    else if (alpha.empty()) alpha = std::move(plane);
  }
  // The loop below indexes the colour planes unchecked. As w and h are above 0, an empty plane can
  // only mean an array that was not written.
  for (const auto& plane : planes)
    if (plane.empty()) list.fail("a colour channel is missing");
  pat.tile.width = w;
  pat.tile.height = h;
  pat.tile.kind = Pixels::Kind::RGBA;
  pat.tile.data.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    uint8_t* o = &pat.tile.data[i * 4];
    if (!palette.empty()) {
      const uint8_t v = planes[0][i];
      o[0] = palette[v], o[1] = palette[256 + v], o[2] = palette[512 + v];
    } else if (colors == 1) {
      o[0] = o[1] = o[2] = planes[0][i];
    } else {
      o[0] = planes[0][i], o[1] = planes[1][i], o[2] = planes[2][i];
    }
    o[3] = alpha.empty() ? 255 : alpha[i];
  }
  return pat;
}

}  // namespace

// The id is tried on every pattern before the name on any, and an empty string matches nothing.
// Among duplicates the first one read wins. The pointer goes into the vector, so adding patterns
// may invalidate it.
const Pattern* PatternSet::find(const std::string& id, const std::string& name) const {
  for (const Pattern& p : patterns)
    if (!id.empty() && p.id == id) return &p;
  for (const Pattern& p : patterns)
    if (!name.empty() && p.name == name) return &p;
  return nullptr;
}

void read_patterns(const uint8_t* data, size_t size, int /*depth*/, PatternSet& set) {
  ByteReader r(data, size, "patterns");
  for (int n = 0; r.remaining() >= 4; ++n) {
    const uint32_t length = r.u32();
    if (length == 0) break;
    const std::string where = "pattern " + std::to_string(n);
    if (length > r.remaining())
      r.fail(where + " declares " + std::to_string(length) + " bytes, " + std::to_string(r.remaining()) + " left",
             ErrorCode::Truncated);
    ByteReader p = r.sub(length, where);
    // For example, a length of 13 skips 3 bytes and 16 skips none. The last pattern may lack its
    // padding, hence the minimum.
    r.skip(std::min<uint64_t>((4 - length % 4) % 4, r.remaining()));  // patterns are padded to 4 bytes
    set.patterns.push_back(read_pattern(p, where));
  }
}

// Only a pointer to the tile is kept, so the pattern must outlive the painter.
PatternPainter::PatternPainter(const Pattern& pattern, const Value& desc, const Box& box) : tile_(&pattern.tile) {
  const double scale = descriptor_number(desc.find("Scl "), 100);
  // Percent becomes a factor from 0.01 to 10, so row() never divides by zero; a scale that is not
  // finite counts as 100 %.
  scale_ = std::isfinite(scale) ? std::clamp(scale, 1.0, 1000.0) / 100 : 1;
  bool linked = true;
  if (const Value* a = desc.find("Algn"); a && a->type() == Value::Type::Bool) linked = a->as_bool();
  double phase_x = 0, phase_y = 0;
  if (const Value* ph = desc.find("phase"); ph && ph->is_dict()) {
    phase_x = descriptor_number(ph->find("Hrzn"), 0);
    phase_y = descriptor_number(ph->find("Vrtc"), 0);
    // Bounding the phase keeps the later conversions from floating point to integer in range.
    if (!std::isfinite(phase_x) || std::abs(phase_x) > 1e6) phase_x = 0;
    if (!std::isfinite(phase_y) || std::abs(phase_y) > 1e6) phase_y = 0;
  }
  origin_x_ = (linked ? box.left : 0) + phase_x;
  origin_y_ = (linked ? box.top : 0) + phase_y;
}

void PatternPainter::row(int left, int y, int w, uint8_t* out) const {
  const int tw = tile_->width, th = tile_->height;
  // The remainder in C++ takes the sign of the dividend, so tiles left of or above the origin need
  // the correction: -1 in a tile of 8 gives 7.
  auto wrap = [](long long i, int n) {
    i %= n;
    return static_cast<int>(i < 0 ? i + n : i);
  };
  if (scale_ == 1) {
    // Rows are sampled at their centre and columns at their left edge, which can differ only for
    // fractional origins: with both at 0.5, canvas row 0 takes tile row 0, canvas column 0 the
    // last tile column.
    const int ty = wrap(static_cast<long long>(std::floor(y + 0.5 - origin_y_)), th);
    const uint8_t* src = tile_->data.data() + static_cast<size_t>(ty) * tw * 4;
    int tx = wrap(static_cast<long long>(std::floor(left - origin_x_)), tw);
    for (int x = 0; x < w; ++x) {
      std::copy(src + tx * 4, src + tx * 4 + 4, out + static_cast<size_t>(x) * 4);
      if (++tx == tw) tx = 0;
    }
    return;
  }
  // Scaled tiles are resampled bilinearly, a pixel taking the tile's value at its
  // corner, the tiles starting a pixel further right than down: at 200 % a one-pixel
  // line becomes one full row between two half rows, where patterns.psd's composite
  // has them (60.8 dB; 25.6 without the horizontal pixel, 20.8 as nearest pixels).
  auto split = [&](double v, int n, int& i0, int& i1, float& f) {
    const double fl = std::floor(v);
    f = static_cast<float>(v - fl);
    i0 = wrap(static_cast<long long>(fl), n);
    // The neighbour wraps too, so seams between tiles blend: v = 7.25 in a tile of 8 mixes texels
    // 7 and 0, with f = 0.25.
    i1 = i0 + 1 == n ? 0 : i0 + 1;
  };
  int ty0, ty1;
  float fy;
  // At 200 % with origin 0, canvas row 0 gives -0.5, half the last tile row and half the first;
  // row 1 gives 0, tile row 0 alone; row 2 gives 0.5, half of rows 0 and 1.
  split((y - origin_y_) / scale_ - 0.5, th, ty0, ty1, fy);
  const uint8_t* r0 = tile_->data.data() + static_cast<size_t>(ty0) * tw * 4;
  const uint8_t* r1 = tile_->data.data() + static_cast<size_t>(ty1) * tw * 4;
  for (int x = 0; x < w; ++x) {
    int tx0, tx1;
    float fx;
    split((left + x - origin_x_ - 1) / scale_ - 0.5, tw, tx0, tx1, fx);
    // Colours are weighed by their alpha, so transparent texels lend no colour.
    float acc[4] = {0, 0, 0, 0};
    const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    const uint8_t* texels[4] = {r0 + tx0 * 4, r0 + tx1 * 4, r1 + tx0 * 4, r1 + tx1 * 4};
    for (int k = 0; k < 4; ++k) {
      const float wa = weights[k] * texels[k][3];
      for (int c = 0; c < 3; ++c) acc[c] += wa * texels[k][c];
      acc[3] += wa;
    }
    uint8_t* o = out + static_cast<size_t>(x) * 4;
    // Dividing by the summed alpha undoes the weighting: red at alpha 255 mixed equally with a
    // transparent texel stays 255 red, at alpha 128. Where all four texels are transparent there
    // is nothing to divide by, and the colour is 0.
    for (int c = 0; c < 3; ++c) o[c] = acc[3] > 0 ? static_cast<uint8_t>(acc[c] / acc[3] + 0.5f) : 0;
    o[3] = static_cast<uint8_t>(acc[3] + 0.5f);
  }
}

std::shared_ptr<PatternPainter> make_pattern_painter(const PatternSet& set, const Value& desc, const Box& box) {
  const Value* ref = desc.find("Ptrn");
  if (!ref || !ref->is_dict()) return nullptr;
  const Value* id = ref->find("Idnt");
  const Value* name = ref->find("Nm  ");
  // A missing id or name, or one that is not a string, becomes empty, which find() never matches.
  const Pattern* p = set.find(id && id->is_string() ? id->as_string() : "",
                              name && name->is_string() ? name->as_string() : "");
  if (!p) return nullptr;
  // The painter points into `set`, which must outlive it and must not gain patterns meanwhile.
  return std::make_shared<PatternPainter>(*p, desc, box);
}

std::optional<Pixels> pattern_pixels(const PatternSet& set, const Value& desc, const Box& box, int left, int top,
                                     int w, int h) {
  const auto painter = make_pattern_painter(set, desc, box);
  if (!painter) return std::nullopt;
  Pixels px;
  px.width = w;
  px.height = h;
  px.kind = Pixels::Kind::RGBA;
  px.data.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) painter->row(left, top + y, w, px.data.data() + static_cast<size_t>(y) * w * 4);
  return px;
}

}  // namespace psd::detail

namespace psd {

const detail::PatternSet& DocumentImpl::patterns() const {
  // Threads rendering layers at the same time may all arrive here first; one reads the patterns
  // while the others wait, and later calls return the same set.
  std::call_once(patterns_once, [this] {
    auto set = std::make_shared<detail::PatternSet>();
    for (const auto& b : global_blocks) {
      if (b.key != "Patt" && b.key != "Pat2" && b.key != "Pat3") continue;
      // Each block has its own try, so an unreadable pattern costs only the rest of its block and
      // the following blocks are still read.
      try {
        detail::read_patterns(b.data, b.size, depth, *set);
      } catch (const Error&) {
      }
    }
    // Published only once filled, so the references and pattern pointers handed out refer to a set
    // that this function no longer changes.
    pattern_set = std::move(set);
  });
  return *pattern_set;
}

}  // namespace psd
