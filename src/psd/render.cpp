// Rendering: a layer's own pixels to RGBA with its transparency, user mask and vector
// mask; raw pixels and single channels; the merged image. Channels are decoded only
// here, on demand, into buffers local to the call, so different threads may render
// layers of one document at the same time.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "psd/internal.h"

#include "psd/blur.h"
#include "psd/descriptor.h"
#include "psd/effects.h"
#include "psd/fill.h"
#include "psd/pattern.h"
#include "psd/type_tool.h"
#include "psd/vector_mask.h"

namespace psd {

using detail::ChannelRef;
using detail::LayerRecord;
using detail::PlaneOut;
using detail::Rect;
using detail::Transfer;

namespace {

// Photoshop's feather radius is the sigma of a Gaussian blur: on the corpus's feathered
// user and vector masks (layer_mask_data.psd) against its merged image, 28.7 dB at
// 0.5 sigma per radius, 51.5 at 1.0, 44.2 at 1.1, 35.3 at 1.3.
constexpr double kFeatherSigmaPerRadius = 1.0;


std::string channel_where(const LayerRecord& rec, int id) {
  return rec.where() + " channel " + std::to_string(id);
}

// The rectangle a channel's data covers.
Rect channel_rect(const LayerRecord& rec, int id) {
  if (id == -2) return rec.mask.rect;
  if (id == -3) return rec.mask.has_real ? rec.mask.real_rect : rec.mask.rect;
  return rec.rect;
}

const uint8_t* channel_data(const LayerRecord& rec, const ChannelRef& c) { return rec.doc->data + c.offset; }

bool is_gray_mode(ColorMode m) {
  return m == ColorMode::Bitmap || m == ColorMode::Grayscale || m == ColorMode::Duotone;
}

// Colour channels and transparency of a layer as RGBA at its bounds, before masks;
// nullopt when the layer stores no pixels. For CMYK, `ink` receives the stored
// (inverted) C, M, Y, K planes instead of converting, when given.
std::optional<Pixels> decode_layer(const LayerRecord& rec, std::vector<uint8_t>* cmyk_planes) {
  const DocumentImpl& doc = *rec.doc;
  if (rec.rect.empty()) return std::nullopt;
  const int nc = doc.mode == ColorMode::CMYK ? 4 : detail::color_channel_count(doc);
  bool any_color = false;
  for (int i = 0; i < nc; ++i)
    if (const ChannelRef* c = rec.channel(i); c && c->length >= 2) any_color = true;
  if (!any_color) return std::nullopt;

  const int64_t w = rec.rect.width(), h = rec.rect.height();
  // Check every channel against its data before allocating anything.
  for (const auto& c : rec.channels) {
    if (c.id < -1 || c.id >= nc) continue;
    detail::check_fill(channel_data(rec, c), static_cast<size_t>(c.length), w, h, doc.depth, doc.psb, 1,
                       channel_where(rec, c.id));
  }
  const size_t n = static_cast<size_t>(w * h);
  Pixels px;
  px.width = static_cast<int>(w);
  px.height = static_cast<int>(h);
  px.kind = Pixels::Kind::RGBA;
  detail::allocate_buffer(px.data, n * 4, 0);
  const Transfer color_tf = doc.depth == 32 ? Transfer::Srgb : Transfer::Linear;
  std::vector<uint8_t> k_plane;
  bool has_alpha = false;
  // Three colour channels and transparency, 8-bit PackBits, one of each (most layers):
  // decoded together, row by row, instead of one channel at a time into every fourth
  // byte.
  const ChannelRef* lanes[4] = {};
  bool one_each = doc.depth == 8 && nc == 3;
  for (const auto& c : rec.channels) {
    if (!one_each || c.id < -1 || c.id >= nc) continue;
    const ChannelRef*& lane = lanes[c.id == -1 ? 3 : c.id];
    if (lane) one_each = false;
    lane = &c;
  }
  bool decoded = false;
  if (one_each && lanes[0] && lanes[1] && lanes[2] && lanes[3]) {
    const uint8_t* data[4];
    size_t size[4];
    for (int k = 0; k < 4; ++k) {
      data[k] = channel_data(rec, *lanes[k]);
      size[k] = static_cast<size_t>(lanes[k]->length);
    }
    decoded = detail::decode_rgba_rle(data, size, w, h, doc.psb, px.data.data());
    if (decoded) {
      has_alpha = true;
      for (int k = 0; k < 4; ++k) doc.release(data[k], size[k]);
    }
  }
  if (!decoded) {
    for (const auto& c : rec.channels) {
      if (c.id < -1 || c.id >= nc) continue;
      PlaneOut out;
      if (c.id == -1) {
        out = {px.data.data() + 3, 4, static_cast<size_t>(w) * 4, Transfer::Linear};
        has_alpha = true;
      } else if (c.id < 3) {
        out = {px.data.data() + c.id, 4, static_cast<size_t>(w) * 4, color_tf};
      } else {  // CMYK black
        detail::allocate_buffer(k_plane, n, 255);
        out = {k_plane.data(), 1, static_cast<size_t>(w), Transfer::Linear};
      }
      detail::decode_planes(channel_data(rec, c), static_cast<size_t>(c.length), w, h, doc.depth, doc.psb, {out},
                            channel_where(rec, c.id));
      doc.release(channel_data(rec, c), static_cast<size_t>(c.length));
    }
  }
  if (!has_alpha)
    for (size_t i = 0; i < n; ++i) px.data[i * 4 + 3] = 255;
  if (cmyk_planes && doc.mode == ColorMode::CMYK) {
    *cmyk_planes = std::move(k_plane);
    if (cmyk_planes->empty()) cmyk_planes->assign(n, 255);
    return px;
  }
  detail::convert_to_rgb(doc, px.data.data(), n, k_plane.empty() ? nullptr : k_plane.data(), nc);
  return px;
}

bool has_vector_mask(const LayerRecord& rec) {
  return rec.block("vmsk") || rec.block("vsms");
}

// True for layers whose pixels Photoshop draws from content data (a solid colour,
// gradient or pattern fill, or a shape's fill): the pixels it stores for them are
// already cut by the vector mask, with its own anti-aliasing, and drawing them as
// stored matches its composite where masking them again does not. A pixel layer's
// stored pixels are never cut by its masks.
bool vector_mask_in_pixels(const LayerRecord& rec) {
  return rec.block("SoCo") || rec.block("GdFl") || rec.block("PtFl") || rec.block("vscg");
}

// A mask value at the given density: the hidden share scaled by density / 255.
uint8_t with_density(unsigned value, unsigned density) {
  return static_cast<uint8_t>(255 - ((255 - value) * density + 127) / 255);
}

// Radii of three box blurs whose succession approximates a Gaussian blur of `sigma`
// (the usual box sizes for a Gaussian: odd widths, the two nearest the ideal one).
std::array<int, 3> gauss_boxes(double sigma) {
  constexpr int n = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const double m_ideal = (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0);
  const int m = static_cast<int>(std::lround(m_ideal));
  std::array<int, 3> radii{};
  for (int i = 0; i < n; ++i) radii[i] = ((i < m ? lower : lower + 2) - 1) / 2;
  return radii;
}

// One box blur of radius r along `count` samples `stride` apart; samples beyond the
// ends repeat the end ones. `line` is scratch of at least count bytes.
void box_blur_line(uint8_t* p, size_t stride, int count, int r, std::vector<uint8_t>& line) {
  if (r <= 0 || count <= 0) return;
  for (int i = 0; i < count; ++i) line[i] = p[i * stride];
  auto at = [&](int i) -> uint32_t { return line[std::clamp(i, 0, count - 1)]; };
  const uint32_t width = 2 * static_cast<uint32_t>(r) + 1;
  uint32_t sum = 0;
  for (int i = -r; i <= r; ++i) sum += at(i);
  for (int i = 0; i < count; ++i) {
    p[i * stride] = static_cast<uint8_t>((sum + width / 2) / width);
    sum += at(i + r + 1);
    sum -= at(i - r);
  }
}

// Photoshop's mask feather: a Gaussian blur of `sigma` over a w x h plane, made of
// three box blurs in each direction (linear time whatever the radius).
void feather_plane(std::vector<uint8_t>& plane, int w, int h, double sigma) {
  std::vector<uint8_t> line(static_cast<size_t>(std::max(w, h)));
  for (int r : gauss_boxes(sigma)) {
    for (int y = 0; y < h; ++y) box_blur_line(plane.data() + static_cast<size_t>(y) * w, 1, w, r, line);
    for (int x = 0; x < w; ++x) box_blur_line(plane.data() + x, static_cast<size_t>(w), h, r, line);
  }
}

// How far outside an area a feather of `sigma` reaches into it: the blurs' radii summed.
int feather_margin(double sigma) {
  int m = 0;
  for (int r : gauss_boxes(sigma)) m += r;
  return m;
}

// The Gaussian sigma of a stored feather radius (pixels), or 0 for none. Radii are
// capped where the blur has long since spread the mask flat.
double feather_sigma(double feather) {
  constexpr double kMaxFeather = 1000.0;  // Photoshop's own limit
  if (!(feather > 0)) return 0;
  return std::min(feather, kMaxFeather) * kFeatherSigmaPerRadius;
}

// Multiplies the alpha of px (placed at left, top) by the layer's user mask: its
// channel positioned by its own rectangle, its default colour outside it.
void apply_user_mask(const LayerRecord& rec, Pixels& px, int left, int top) {
  const auto& m = rec.mask;
  if (!m.present) return;
  // The real user mask (-3) stands beside a vector mask; without it -2 is the user
  // mask, unless it was rendered from the vector mask, which is applied from its path.
  int id = 0;
  Rect rect;
  uint8_t flags = 0, def = 0;
  if (rec.channel(-3)) {
    id = -3;
    rect = m.has_real ? m.real_rect : m.rect;
    flags = m.has_real ? m.real_flags : m.flags;
    def = m.has_real ? m.real_default_color : m.default_color;
  } else if (rec.channel(-2) && !((m.flags & detail::kMaskFromRendering) && has_vector_mask(rec))) {
    id = -2, rect = m.rect, flags = m.flags, def = m.default_color;
  } else {
    return;
  }
  if (flags & detail::kMaskDisabled) return;
  const unsigned density = m.user_density;
  const ChannelRef& c = *rec.channel(id);
  const int64_t mw = rect.width(), mh = rect.height();
  std::vector<uint8_t> plane;
  if (mw > 0 && mh > 0 && c.length >= 2) {
    detail::check_fill(channel_data(rec, c), static_cast<size_t>(c.length), mw, mh, rec.doc->depth, rec.doc->psb, 1,
                       channel_where(rec, id));
    detail::allocate_buffer(plane, static_cast<size_t>(mw * mh), 0);
    detail::decode_planes(channel_data(rec, c), static_cast<size_t>(c.length), mw, mh, rec.doc->depth, rec.doc->psb,
                          {PlaneOut{plane.data(), 1, static_cast<size_t>(mw), Transfer::Linear}},
                          channel_where(rec, id));
  }
  const bool invert = flags & detail::kMaskInverted;
  if (invert) {
    def = static_cast<uint8_t>(255 - def);
    for (auto& v : plane) v = static_cast<uint8_t>(255 - v);
  }
  if (density < 255) {
    def = with_density(def, density);
    for (auto& v : plane) v = with_density(v, density);
  }
  if (const double sigma = feather_sigma(m.user_feather); sigma > 0) {
    // Feathered: the mask's values over the layer and the margin the blur reaches in
    // from (its default colour outside its rectangle), blurred, then applied.
    const int margin = feather_margin(sigma);
    const int64_t ew = int64_t{px.width} + 2 * margin, eh = int64_t{px.height} + 2 * margin;
    std::vector<uint8_t> values(static_cast<size_t>(ew * eh));
    for (int64_t ey = 0; ey < eh; ++ey) {
      const int64_t my = int64_t{top} + ey - margin - rect.top;
      for (int64_t ex = 0; ex < ew; ++ex) {
        const int64_t mx = int64_t{left} + ex - margin - rect.left;
        const bool inside = !plane.empty() && my >= 0 && my < mh && mx >= 0 && mx < mw;
        values[static_cast<size_t>(ey * ew + ex)] = inside ? plane[static_cast<size_t>(my * mw + mx)] : def;
      }
    }
    feather_plane(values, static_cast<int>(ew), static_cast<int>(eh), sigma);
    for (int y = 0; y < px.height; ++y) {
      uint8_t* row = px.data.data() + static_cast<size_t>(y) * px.width * 4;
      const uint8_t* mv = values.data() + static_cast<size_t>((y + margin) * ew + margin);
      for (int x = 0; x < px.width; ++x) row[x * 4 + 3] = static_cast<uint8_t>((row[x * 4 + 3] * unsigned{mv[x]} + 127) / 255);
    }
    return;
  }
  for (int y = 0; y < px.height; ++y) {
    uint8_t* row = px.data.data() + static_cast<size_t>(y) * px.width * 4;
    const int64_t my = int64_t{top} + y - rect.top;
    const bool row_inside = !plane.empty() && my >= 0 && my < mh;
    // Columns of this row inside the mask rectangle: [x0, x1).
    int64_t x0 = std::clamp<int64_t>(int64_t{rect.left} - left, 0, px.width);
    int64_t x1 = std::clamp<int64_t>(int64_t{rect.left} + mw - left, 0, px.width);
    if (!row_inside) x0 = x1 = 0;
    const int64_t base = row_inside ? my * mw + (int64_t{left} - rect.left) : 0;
    for (int64_t x = 0; x < px.width; ++x) {
      const unsigned mv = (x >= x0 && x < x1) ? plane[static_cast<size_t>(base + x)] : def;
      uint8_t& a = row[x * 4 + 3];
      a = static_cast<uint8_t>((a * mv + 127) / 255);
    }
  }
}

void apply_vector_mask(const LayerRecord& rec, Pixels& px, int left, int top) {
  const auto* b = rec.block("vmsk");
  if (!b) b = rec.block("vsms");
  if (!b) return;
  // A feathered path is drawn over the margin its blur reaches in from, blurred, and
  // the layer's part of it kept.
  const double sigma = feather_sigma(rec.mask.vector_feather);
  const int margin = sigma > 0 ? feather_margin(sigma) : 0;
  const int ew = px.width + 2 * margin, eh = px.height + 2 * margin;
  auto alpha = detail::rasterize_vector_mask(b->data(), b->size(), rec.doc->width, rec.doc->height, left - margin,
                                             top - margin, ew, eh);
  if (!alpha) return;
  if (margin > 0) {
    feather_plane(*alpha, ew, eh, sigma);
    std::vector<uint8_t> inner(static_cast<size_t>(px.width) * px.height);
    for (int y = 0; y < px.height; ++y)
      std::memcpy(inner.data() + static_cast<size_t>(y) * px.width,
                  alpha->data() + static_cast<size_t>(y + margin) * ew + margin, static_cast<size_t>(px.width));
    *alpha = std::move(inner);
  }
  const unsigned density = rec.mask.vector_density;
  if (density < 255)
    for (auto& v : *alpha) v = with_density(v, density);
  const size_t n = static_cast<size_t>(px.width) * px.height;
  for (size_t i = 0; i < n; ++i) {
    uint8_t& a = px.data[i * 4 + 3];
    a = static_cast<uint8_t>((a * unsigned{(*alpha)[i]} + 127) / 255);
  }
}

// The rectangle that the content of a fill layer storing no pixels (a gradient's
// span, a pattern's origin) aligns with: what its masks leave of the canvas, as far
// as their rectangles tell: a user mask hiding all outside its rectangle, and a
// vector mask's path (gradient-fill.psd: the gradient spans the masked ellipse, not
// the canvas).
Rect unstored_fill_rect(const LayerRecord& rec) {
  const DocumentImpl& doc = *rec.doc;
  Rect r{0, 0, doc.height, doc.width};
  auto cut = [&r](const Rect& m) {
    r = Rect{std::max(r.top, m.top), std::max(r.left, m.left), std::min(r.bottom, m.bottom), std::min(r.right, m.right)};
  };
  const auto& m = rec.mask;
  if (m.present && !(m.flags & (detail::kMaskDisabled | detail::kMaskInverted)) && m.default_color == 0 &&
      !m.rect.empty())
    cut(m.rect);
  const auto* b = rec.block("vmsk");
  if (!b) b = rec.block("vsms");
  if (b) {
    if (const auto path = detail::vector_mask_bounds(b->data(), b->size(), doc.width, doc.height)) {
      auto to_int = [](double v) { return static_cast<int32_t>(std::clamp(v, -1e9, 1e9)); };
      cut(Rect{to_int(std::floor(path->top)), to_int(std::floor(path->left)), to_int(std::ceil(path->bottom)),
               to_int(std::ceil(path->right))});
    }
  }
  return r.empty() ? Rect{0, 0, doc.height, doc.width} : r;
}

// Draws a fill layer's content over `area` (its own rectangle when null). A layer
// without a rectangle is drawn over the canvas, its content aligned with what its
// masks leave.
std::optional<Pixels> synthesize(const LayerRecord& rec, int* left, int* top, const Rect* area = nullptr) {
  const DocumentImpl& doc = *rec.doc;
  Rect r = area ? *area : rec.rect;
  std::optional<detail::Box> align;
  if (r.empty()) {
    r = Rect{0, 0, doc.height, doc.width};
    const Rect a = unstored_fill_rect(rec);
    align = detail::Box{a.left, a.top, static_cast<int>(a.width()), static_cast<int>(a.height())};
  }
  if (static_cast<uint64_t>(r.width()) * static_cast<uint64_t>(r.height()) > detail::kMaxSynthesisPixels)
    throw Error(rec.where() + ": a fill of " + std::to_string(r.width()) + " x " + std::to_string(r.height()) +
                " pixels is beyond the synthesis limit", ErrorCode::TooLarge);
  *left = r.left;
  *top = r.top;
  std::optional<Pixels> px = detail::synthesize_fill(rec.blocks, r.left, r.top, static_cast<int>(r.width()),
                                                     static_cast<int>(r.height()), doc.width, doc.height,
                                                     &doc.patterns(), align ? &*align : nullptr);
  // 32-bit documents keep their fill colours in linear light, as their pixels.
  if (px && doc.depth == 32)
    for (size_t i = 0; i + 3 < px->data.size(); i += 4)
      for (int c = 0; c < 3; ++c) px->data[i + c] = detail::linear_to_srgb8(px->data[i + c]);
  return px;
}

// Fill opacity ("iOpa", one byte): scales the layer's own pixels (and not its effects);
// its opacity, which the caller applies, scales the whole layer.
uint8_t fill_opacity(const LayerRecord& rec) {
  const auto* b = rec.block("iOpa");
  return b && !b->empty() ? (*b)[0] : 255;
}

// A resource holding one big-endian 32-bit integer (global light angle and altitude).
double resource_degrees(const DocumentImpl& doc, uint16_t id, double fallback) {
  const auto it = doc.resources.find(id);
  if (it == doc.resources.end() || it->second.size() < 4) return fallback;
  const auto& b = it->second;
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
}

// A type layer's text box on the canvas (the text descriptor's "bounds" through its
// transform), which Photoshop aligns pattern effects with (fill-opacity.psd: 32.5 dB
// aligned with the visible pixels, 64.2 with the text box; its gradients follow the
// pixels); nullopt for other layers and for type data that cannot be read.
std::optional<detail::Box> text_box(const LayerRecord& rec) {
  const auto* b = rec.block("TySh");
  if (!b) return std::nullopt;
  try {
    const detail::TypeToolData t = detail::parse_type_tool(b->data(), b->size());
    const Value* bounds = t.text_descriptor.find("bounds");
    if (!bounds || !bounds->is_dict() || t.transform.size() < 6) return std::nullopt;
    const double l = detail::descriptor_number(bounds->find("Left"), NAN);
    const double tp = detail::descriptor_number(bounds->find("Top "), NAN);
    const double r = detail::descriptor_number(bounds->find("Rght"), NAN);
    const double bt = detail::descriptor_number(bounds->find("Btom"), NAN);
    const auto& m = t.transform;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& [px, py] : {std::pair{l, tp}, std::pair{r, tp}, std::pair{l, bt}, std::pair{r, bt}}) {
      const double x = m[0] * px + m[2] * py + m[4], y = m[1] * px + m[3] * py + m[5];
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    // Reaching no further than a canvas away, so that no wild number overflows.
    const double lim = 3.0 * std::max(rec.doc->width, rec.doc->height) + 1;
    if (!(x0 >= -lim && y0 >= -lim && x1 <= lim && y1 <= lim && x1 > x0 && y1 > y0)) return std::nullopt;
    const int left = static_cast<int>(std::floor(x0)), top = static_cast<int>(std::floor(y0));
    return detail::Box{left, top, static_cast<int>(std::ceil(x1)) - left, static_cast<int>(std::ceil(y1)) - top};
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A shape layer's own stroke where part of it lies inside the path (see
// detail::shape_stroke); nullopt for other layers.
std::optional<detail::ShapeStroke> layer_shape_stroke(const LayerRecord& rec) {
  const auto* vstk = rec.block("vstk");
  if (!vstk || !has_vector_mask(rec)) return std::nullopt;
  return detail::shape_stroke(*vstk);
}

// A layer's stored effects and what drawing them over px needs. Built in place:
// ctx.shape may point at `shape`, ctx.shape_stroke's path at `path`.
struct StoredEffects {
  std::optional<Value> fx;
  detail::EffectsContext ctx;
  std::vector<uint8_t> shape;
  std::vector<uint8_t> path;  // a shape's own stroke's path (ctx.shape_stroke->path)

  StoredEffects(const StoredEffects&) = delete;
  StoredEffects& operator=(const StoredEffects&) = delete;
  // Effects that cannot be read leave fx empty. The context carries a shape's own
  // stroke (EffectsContext::shape_stroke) when its interior effects are drawn over it,
  // and in renderings that split them off (split).
  StoredEffects(const LayerRecord& rec, const Pixels& px, int left, int top, bool split = false)
      : fx(detail::stored_effects(rec)), ctx(detail::stored_effects_context(rec)) {
    if ((split || (fx && detail::has_interior_effects(*fx))) && (ctx.shape_stroke = layer_shape_stroke(rec))) {
      // The stroke follows the path alone, as drawn, without the mask's feather.
      const auto* b = rec.block("vmsk");
      if (!b) b = rec.block("vsms");
      if (auto alpha = detail::rasterize_vector_mask(b->data(), b->size(), rec.doc->width, rec.doc->height, left, top,
                                                    px.width, px.height)) {
        path = std::move(*alpha);
        ctx.shape_stroke->path = &path;
      }
    }
    // A fill layer's effects follow its masks: its fill's own transparency (a
    // gradient's) is its colour, not its outline. Where its stored pixels are wholly
    // covered beyond our drawing of the masks (the column and row Photoshop adds
    // along a shape's right and bottom edges), the effects follow the pixels, as in
    // its composite. Their partly covered rims are left to the masks: the PSD and PSB
    // copies of one document store them differently (layer_comps).
    if (!(fx || ctx.shape_stroke) || !(rec.block("SoCo") || rec.block("GdFl") || rec.block("PtFl") || rec.block("vscg")))
      return;
    const size_t n = static_cast<size_t>(px.width) * px.height;
    if (rec.mask.present || has_vector_mask(rec)) {
      Pixels full;
      full.width = px.width;
      full.height = px.height;
      detail::allocate_buffer(full.data, n * 4, 255);
      apply_user_mask(rec, full, left, top);
      apply_vector_mask(rec, full, left, top);
      shape.resize(n);
      for (size_t i = 0; i < n; ++i) shape[i] = px.data[i * 4 + 3] == 255 ? 255 : full.data[i * 4 + 3];
    } else {
      detail::allocate_buffer(shape, n, 255);  // no masks: the fill's whole rectangle
    }
    ctx.shape = &shape;
  }
};

// The layer's effects, and its fill opacity; px may grow, and left, top move with it.
// Effects that cannot be read leave the layer as stored, fill opacity applied; effects
// whose rendering would be too large throw.
// With `interior` Alone, px becomes the interior effects alone, and the return is
// false when there are none.
bool apply_effects_and_fill(const LayerRecord& rec, Pixels& px, int& left, int& top,
                            InteriorEffects interior = InteriorEffects::Drawn) {
  StoredEffects stored(rec, px, left, top, interior != InteriorEffects::Drawn);
  stored.ctx.interior = interior;
  const Value* fx = stored.fx ? &*stored.fx : nullptr;
  if (interior == InteriorEffects::Alone) {
    if (!fx && !stored.ctx.shape_stroke) return false;
    return detail::draw_effects(fx ? *fx : Value::dict(), px, left, top, stored.ctx);
  }
  detail::draw_effects_and_fill(fx, px, left, top, stored.ctx);
  return true;
}

// The layer's pixels as render() draws them before its effects, at (left, top), its
// masks applied; nullopt when it has none (with force: none that can be synthesised).
std::optional<Pixels> masked_pixels(const LayerRecord& rec, bool force, int& left, int& top) {
  left = rec.rect.left, top = rec.rect.top;
  std::optional<Pixels> px = decode_layer(rec, nullptr);
  const bool stored = px.has_value();
  if (!px && force) px = synthesize(rec, &left, &top);
  if (!px) return std::nullopt;
  // Stored fill pixels hold the path's hard cut only: a vector mask's feather and
  // density apply over the whole fill, so such a layer's fill is drawn afresh and
  // masked. A fill has no edge of its own: below full density it shows over the whole
  // canvas, and a feather reaches its blur's width beyond the path's rectangle
  // (layer_mask_data.psd: 20.8 dB against its composite as stored, 51.5 drawn so).
  bool cut = stored && vector_mask_in_pixels(rec);
  if (cut && (rec.mask.vector_feather > 0 || rec.mask.vector_density < 255)) {
    const Rect canvas{0, 0, rec.doc->height, rec.doc->width};
    Rect area = canvas;
    if (rec.mask.vector_density == 255) {
      const int64_t m = feather_margin(feather_sigma(rec.mask.vector_feather));
      auto clamp = [](int64_t v, int32_t hi) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, hi)); };
      area = Rect{clamp(rec.rect.top - m, canvas.bottom), clamp(rec.rect.left - m, canvas.right),
                  clamp(int64_t{rec.rect.bottom} + m, canvas.bottom), clamp(int64_t{rec.rect.right} + m, canvas.right)};
    }
    if (auto fresh = synthesize(rec, &left, &top, &area)) {
      px = std::move(fresh);
      cut = false;
    }
  }
  apply_user_mask(rec, *px, left, top);
  if (!cut) apply_vector_mask(rec, *px, left, top);
  return px;
}

}  // namespace

namespace detail {

const std::vector<uint8_t>* stored_effects_block(const LayerRecord& rec) {
  // 'lmfx' (several effects of a kind) stands for 'lfx2' when a layer has both.
  const auto* block = rec.block("lmfx");
  return block ? block : rec.block("lfx2");
}

std::optional<Value> stored_effects(const LayerRecord& rec) {
  const auto* block = stored_effects_block(rec);
  if (!block) return std::nullopt;
  try {
    return parse_effects(*block);
  } catch (const Error&) {
    return std::nullopt;
  }
}

EffectsContext stored_effects_context(const LayerRecord& rec) {
  EffectsContext ctx;
  ctx.canvas_w = rec.doc->width;
  ctx.canvas_h = rec.doc->height;
  ctx.fill = fill_opacity(rec);
  const auto* infx = rec.block("infx");  // blend interior effects as a group
  ctx.interior_group = infx && !infx->empty() && (*infx)[0] != 0;
  ctx.linear_colors = rec.doc->depth == 32;
  ctx.global_angle = resource_degrees(*rec.doc, 1037, ctx.global_angle);
  ctx.global_altitude = resource_degrees(*rec.doc, 1049, ctx.global_altitude);
  ctx.patterns = &rec.doc->patterns();
  ctx.align_box = text_box(rec);
  return ctx;
}

}  // namespace detail

uint8_t Layer::fill_opacity() const { return psd::fill_opacity(impl_->rec); }

bool Layer::knocks_out() const {
  const auto* b = impl_->rec.block("knko");
  return b && !b->empty() && (*b)[0] != 0;
}

bool Layer::interior_effects_split() const {
  const LayerRecord& rec = impl_->rec;
  if (is_group()) return false;
  const detail::EffectsContext ctx = detail::stored_effects_context(rec);
  if (ctx.fill != 255 || ctx.interior_group) return false;
  const std::optional<Value> fx = detail::stored_effects(rec);
  if (fx && detail::interior_effects_split(*fx)) return true;
  // A shape's own stroke lies over what is clipped to it too, and over its interior
  // effects, which then must be in the normal mode to split off with it.
  return layer_shape_stroke(rec) && (!fx || detail::interior_effects_normal(*fx));
}

std::optional<Pixels> Layer::render(bool force, InteriorEffects interior) const {
  const LayerRecord& rec = impl_->rec;
  if (is_group()) return std::nullopt;
  int left = 0, top = 0;
  std::optional<Pixels> px = masked_pixels(rec, force, left, top);
  if (!px) return std::nullopt;
  if (!apply_effects_and_fill(rec, *px, left, top, interior)) return std::nullopt;
  px->left = left;
  px->top = top;
  return px;
}

std::optional<Pixels> Layer::clip_coverage(bool force) const {
  if (is_group()) return std::nullopt;
  int left = 0, top = 0;
  std::optional<Pixels> px = masked_pixels(impl_->rec, force, left, top);
  if (!px) return std::nullopt;
  px->left = left;
  px->top = top;
  return px;
}

std::optional<SplitRendering> Layer::render_split(bool force) const {
  if (!interior_effects_split()) return std::nullopt;
  const LayerRecord& rec = impl_->rec;
  int left = 0, top = 0;
  std::optional<Pixels> px = masked_pixels(rec, force, left, top);
  if (!px) return std::nullopt;
  const StoredEffects stored(rec, *px, left, top, true);
  return detail::draw_effects_split(stored.fx ? *stored.fx : Value::dict(), *px, left, top, stored.ctx);
}

std::optional<BelowEffectsRendering> Layer::render_below_split(bool force) const {
  if (is_group()) return std::nullopt;
  const LayerRecord& rec = impl_->rec;
  // Most layers have no such effects: the descriptor tells before any pixel is decoded.
  if (const std::optional<Value> fx = detail::stored_effects(rec); !fx || !detail::below_effects_apart(*fx))
    return std::nullopt;
  int left = 0, top = 0;
  std::optional<Pixels> px = masked_pixels(rec, force, left, top);
  if (!px) return std::nullopt;
  const StoredEffects stored(rec, *px, left, top);
  if (!stored.fx) return std::nullopt;
  return detail::draw_effects_below(*stored.fx, *px, left, top, stored.ctx);
}

std::vector<BelowEffectsRendering::Effect> Layer::group_effects_below(const Pixels& content) const {
  if (!is_group() || content.kind != Pixels::Kind::RGBA) return {};
  const LayerRecord& rec = impl_->rec;
  // Photoshop keeps a group's effects in 'lfxs'; a writer may have used a layer's key.
  const std::vector<uint8_t>* block = rec.block("lfxs");
  if (!block) block = detail::stored_effects_block(rec);
  if (!block) return {};
  Value fx;
  try {
    fx = detail::parse_effects(*block);
  } catch (const Error&) {
    return {};  // drawn as without effects, as a layer's that cannot be read
  }
  return detail::draw_below_effects_alone(fx, content, content.left, content.top, detail::stored_effects_context(rec));
}

std::optional<std::vector<uint8_t>> Layer::mask_alpha(int left, int top, int width, int height) const {
  const LayerRecord& rec = impl_->rec;
  if ((!rec.mask.present && !has_vector_mask(rec)) || width <= 0 || height <= 0) return std::nullopt;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  Pixels px;
  px.kind = Pixels::Kind::RGBA;
  px.width = width;
  px.height = height;
  detail::allocate_buffer(px.data, n * 4, 255);
  apply_user_mask(rec, px, left, top);
  apply_vector_mask(rec, px, left, top);
  std::vector<uint8_t> alpha(n);
  bool masked = false;
  for (size_t i = 0; i < n; ++i) masked |= (alpha[i] = px.data[i * 4 + 3]) != 255;
  if (!masked) return std::nullopt;
  return alpha;
}

std::optional<Pixels> Layer::raw_pixels() const {
  const LayerRecord& rec = impl_->rec;
  if (is_group()) return std::nullopt;
  const DocumentImpl& doc = *rec.doc;
  std::vector<uint8_t> k_plane;
  std::optional<Pixels> rgba = decode_layer(rec, &k_plane);
  if (!rgba) return std::nullopt;
  const size_t n = static_cast<size_t>(rgba->width) * rgba->height;
  const bool alpha = rec.channel(-1) != nullptr;
  Pixels out;
  out.width = rgba->width;
  out.height = rgba->height;
  out.left = rec.rect.left;
  out.top = rec.rect.top;
  const uint8_t* s = rgba->data.data();
  if (doc.mode == ColorMode::CMYK) {
    // Plain ink amounts (0 = no ink), the convention of CMYK images elsewhere.
    out.kind = Pixels::Kind::CMYK;
    out.data.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      out.data[i * 4] = static_cast<uint8_t>(255 - s[i * 4]);
      out.data[i * 4 + 1] = static_cast<uint8_t>(255 - s[i * 4 + 1]);
      out.data[i * 4 + 2] = static_cast<uint8_t>(255 - s[i * 4 + 2]);
      out.data[i * 4 + 3] = static_cast<uint8_t>(255 - k_plane[i]);
    }
    return out;
  }
  if (is_gray_mode(doc.mode) || (doc.mode == ColorMode::Multichannel && detail::color_channel_count(doc) == 1)) {
    out.kind = alpha ? Pixels::Kind::GrayAlpha : Pixels::Kind::Gray;
    const int nc = alpha ? 2 : 1;
    out.data.resize(n * nc);
    for (size_t i = 0; i < n; ++i) {
      out.data[i * nc] = s[i * 4];
      if (alpha) out.data[i * nc + 1] = s[i * 4 + 3];
    }
    return out;
  }
  if (alpha) {
    out.kind = Pixels::Kind::RGBA;
    out.data = std::move(rgba->data);
    return out;
  }
  out.kind = Pixels::Kind::RGB;
  out.data.resize(n * 3);
  for (size_t i = 0; i < n; ++i) std::memcpy(&out.data[i * 3], s + i * 4, 3);
  return out;
}

Pixels Layer::channel(int id) const {
  const LayerRecord& rec = impl_->rec;
  const ChannelRef* c = rec.channel(id);
  if (!c) throw Error(rec.where() + ": no channel " + std::to_string(id));
  const Rect rect = channel_rect(rec, id);
  Pixels px;
  px.kind = Pixels::Kind::Gray;
  px.width = static_cast<int>(rect.width());
  px.height = static_cast<int>(rect.height());
  px.left = rect.left;
  px.top = rect.top;
  if (rect.empty()) return px;
  const DocumentImpl& doc = *rec.doc;
  const std::string where = channel_where(rec, id);
  detail::check_fill(channel_data(rec, *c), static_cast<size_t>(c->length), px.width, px.height, doc.depth, doc.psb,
                     1, where);
  px.data.resize(static_cast<size_t>(px.width) * px.height);
  const Transfer tf = (id >= 0 && doc.depth == 32) ? Transfer::Srgb : Transfer::Linear;
  detail::decode_planes(channel_data(rec, *c), static_cast<size_t>(c->length), px.width, px.height, doc.depth,
                        doc.psb, {PlaneOut{px.data.data(), 1, static_cast<size_t>(px.width), tf}}, where);
  return px;
}

std::optional<Pixels> Document::merged() const { return merged(nullptr); }

std::optional<Pixels> Document::merged(std::string* missing) const {
  const DocumentImpl& doc = *impl_;
  if (missing) missing->clear();
  if (doc.image_data_offset + 2 > doc.size) {
    if (missing && doc.image_data_offset < doc.size) *missing = "merged image: no image data after its compression key";
    return std::nullopt;
  }
  const uint8_t* data = doc.data + doc.image_data_offset;
  const size_t size = doc.size - static_cast<size_t>(doc.image_data_offset);
  const int64_t w = doc.width, h = doc.height;
  const int nc = doc.mode == ColorMode::CMYK ? 4 : detail::color_channel_count(doc);
  const int color_planes = std::min(nc, doc.channels);
  const bool alpha = doc.merged_has_alpha && doc.channels > nc;
  const std::string where = "merged image";
  // Planes beyond colour and transparency are decoded nowhere (null destinations)
  // but their data is still walked, since RLE counts cover all of them.
  // Read in part, a merged image is allocated whole whatever the data could fill, so
  // only up to the size a synthesised fill may take.
  const bool partial = missing && static_cast<uint64_t>(w * h) <= detail::kMaxSynthesisPixels;
  if (!partial) detail::check_fill(data, size, w, h, doc.depth, doc.psb, doc.channels, where);
  const size_t n = static_cast<size_t>(w * h);
  Pixels px;
  px.width = doc.width;
  px.height = doc.height;
  detail::allocate_buffer(px.data, n * 4, 0);
  std::vector<uint8_t> k_plane;
  const Transfer color_tf = doc.depth == 32 ? Transfer::Srgb : Transfer::Linear;
  std::vector<PlaneOut> planes(doc.channels);
  for (int i = 0; i < doc.channels; ++i) {
    if (i < color_planes && i < 3) {
      planes[i] = {px.data.data() + i, 4, static_cast<size_t>(w) * 4, color_tf};
    } else if (i == 3 && doc.mode == ColorMode::CMYK) {
      detail::allocate_buffer(k_plane, n, 255);
      planes[i] = {k_plane.data(), 1, static_cast<size_t>(w), Transfer::Linear};
    } else if (i == nc && alpha) {
      planes[i] = {px.data.data() + 3, 4, static_cast<size_t>(w) * 4, Transfer::Linear};
    }
  }
  std::string shortfall;
  uint64_t rows_done = 0;
  if (partial)
    shortfall = detail::decode_planes_partial(data, size, w, h, doc.depth, doc.psb, planes, where, &rows_done);
  else
    detail::decode_planes(data, size, w, h, doc.depth, doc.psb, planes, where);
  if (!alpha)
    for (size_t i = 0; i < n; ++i) px.data[i * 4 + 3] = 255;
  // Rows that some decoded plane did not reach are left out, transparent.
  size_t whole_rows = static_cast<size_t>(h);
  if (!shortfall.empty()) {
    *missing = shortfall;
    int last_plane = 0;
    for (int i = 0; i < doc.channels; ++i)
      if (planes[i].dst) last_plane = i;
    const uint64_t before = static_cast<uint64_t>(last_plane) * static_cast<uint64_t>(h);
    whole_rows = rows_done > before ? static_cast<size_t>(std::min<uint64_t>(rows_done - before, h)) : 0;
  }
  detail::convert_to_rgb(doc, px.data.data(), n, k_plane.empty() ? nullptr : k_plane.data(), nc);
  if (alpha && doc.depth == 32) {
    // A 32-bit composite is matted with white in linear light: s = c a + (1 - a) there.
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = &px.data[i * 4];
      if (p[3] == 0 || p[3] == 255) continue;
      const double a = p[3] / 255.0;
      for (int c = 0; c < 3; ++c) {
        const double unmatted = (detail::srgb_decode(p[c] / 255.0) - 1.0 + a) / a;
        p[c] = static_cast<uint8_t>(std::lround(255.0 * detail::srgb_encode(unmatted)));
      }
    }
  } else if (alpha) {
    // Photoshop stores a transparent composite matted with white: s = c a + 255 (1 - a).
    // Recover c where there is any coverage.
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = &px.data[i * 4];
      const int a = p[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp((p[c] - 255 + a) * 255 / a, 0, 255));
    }
  }
  if (whole_rows < static_cast<size_t>(h))
    std::fill(px.data.begin() + static_cast<std::ptrdiff_t>(whole_rows * static_cast<size_t>(w) * 4), px.data.end(),
              uint8_t{0});
  return px;
}

}  // namespace psd
