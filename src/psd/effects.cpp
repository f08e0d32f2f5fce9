// Layer effects. Each effect is a layer of colour (flat, a gradient or a pattern)
// with a strength per pixel: its opacity times a coverage plane (a blurred and
// shifted copy of the layer's shape for shadows and glows, a band along the edge for
// strokes, a shading for bevels). The rendering stacks them as Photoshop does, bottom
// to top: drop shadows and outer glows below the layer; over its pixels, inside its
// shape, pattern, gradient and colour overlays, satin, inner glow, inner shadow and
// strokes; beside it, the outer part of strokes; over all of these, the bevel's
// shadow and highlight (beyond the edge too, for embossing). Each effect blends by
// its own blend mode with what lies under it in the rendering (the layer, its
// strokes, the effects below it); where nothing lies, it has no backdrop in a
// layer's rendering and is laid down in the normal mode.
#include "psd/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "psd/blend.h"
#include "psd/blur.h"
#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/fill.h"
#include "psd/parallel.h"
#include "psd/pattern.h"

namespace psd::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

bool flag(const Value& d, const char* key, bool fallback) {
  const Value* v = d.find(key);
  return v && v->type() == Value::Type::Bool ? v->as_bool() : fallback;
}

// A number member clamped to [lo, hi]; the fallback when absent or not finite.
double number(const Value& d, const char* key, double fallback, double lo, double hi) {
  const double v = descriptor_number(d.find(key), fallback);
  return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

// A percentage member as 0..1.
double fraction(const Value& d, const char* key, double fallback_percent = 100) {
  return number(d, key, fallback_percent, 0, 100) / 100;
}

// ---- Contours ----------------------------------------------------------------------

// A contour ("ShpC": points "Crv " of Hrzn/Vrtc on 0..255) as a table; the straight
// line when absent.
std::array<uint8_t, 256> contour_table(const Value* shape) {
  std::array<uint8_t, 256> t;
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  if (!shape || !shape->is_dict()) return t;
  const Value* crv = shape->find("Crv ");
  if (!crv || !crv->is_list()) return t;
  std::vector<std::pair<double, double>> pts;
  for (const Value& p : crv->as_list())
    if (p.is_dict()) pts.emplace_back(number(p, "Hrzn", 0, 0, 255), number(p, "Vrtc", 0, 0, 255));
  std::stable_sort(pts.begin(), pts.end());
  if (pts.size() < 2) return t;
  for (int i = 0; i < 256; ++i) {
    size_t j = 1;
    while (j + 1 < pts.size() && pts[j].first < i) ++j;
    const auto& [x0, y0] = pts[j - 1];
    const auto& [x1, y1] = pts[j];
    const double u = x1 > x0 ? std::clamp((i - x0) / (x1 - x0), 0.0, 1.0) : 1.0;
    t[i] = static_cast<uint8_t>(std::lround(std::clamp(y0 + (y1 - y0) * u, 0.0, 255.0)));
  }
  return t;
}

// Glows spread further than shadows of the same size: fitted on the corpus's outer
// glow (layer_effects.psd) against its merged image, where shadows match at 1.
constexpr double kGlowBlurScale = 1.4;

// A glow's contour over its range ("Inpr"): the contour spans the first `range` of
// the glow's strength, which is full beyond it.
std::array<uint8_t, 256> glow_table(const Value& e) {
  const std::array<uint8_t, 256> contour = contour_table(e.find("TrnS"));
  const double range = std::max(0.01, fraction(e, "Inpr", 50));
  std::array<uint8_t, 256> t;
  for (int i = 0; i < 256; ++i) t[i] = contour[static_cast<size_t>(std::min(255.0, std::round(i / range)))];
  return t;
}

// A glow's gradient ("Grad") as colours by glow strength: full strength (at the
// shape) takes the gradient's first stop, none its last; the gradient's transparency
// scales the strength. Empty when the glow is of one colour.
std::vector<uint8_t> glow_ramp(const Value& e) {
  const Value* grad = e.find("Grad");
  if (!grad || !grad->is_dict() || e.find("Clr ")) return {};
  const Value line = Value::dict({{"Grad", *grad},
                                  {"Type", Value::dict({{"_enumType", "GrdT"}, {"_enum", "Lnr "}})},
                                  {"Angl", Value::dict({{"_unit", "#Ang"}, {"value", 0.0}})},
                                  {"Algn", true}});
  std::vector<uint8_t> along(256 * 4), ramp(256 * 4);
  GradientPainter(line, Box{0, 0, 256, 1}, 256, 1).row(0, 0, 256, along.data());
  for (int v = 0; v < 256; ++v) std::copy_n(&along[static_cast<size_t>(255 - v) * 4], 4, &ramp[static_cast<size_t>(v) * 4]);
  return ramp;
}

void apply_table(Plane& p, const std::array<uint8_t, 256>& t) {
  for (auto& v : p.v) v = t[v];
}

// Blurs a matte over `size` pixels after spreading (or choking) it by `spread`
// (0..1) of that size: the edge moves out by spread * size, and the rest of the size
// blurs it (Photoshop's spread widens the matte before the blur: layer_comps.psd's
// drop shadow, whose 10 % spread a steepened blur leaves a pixel short).
void spread_and_blur(Plane& p, double size, double spread) {
  blur_plane(p, size * (1 - spread), size * spread);
}

// Blurs a plane as if it went on beyond its border with the value `beyond` (the
// layer's outside, for effects that work inwards from its edge), after growing it by
// `grow` pixels as blur_plane does.
void blur_with_border(Plane& p, double size, uint8_t beyond, double grow = 0) {
  if (!(size >= 1)) {
    grow_plane(p, grow, beyond != 0);
    return;
  }
  const int pad = static_cast<int>(std::ceil(std::min(size, kMaxEffectSize * 2))) + 1;
  Plane padded;
  padded.width = p.width + 2 * pad;
  padded.height = p.height + 2 * pad;
  allocate_buffer(padded.v, static_cast<size_t>(padded.width) * padded.height, beyond);
  for (int y = 0; y < p.height; ++y)
    std::copy_n(p.v.data() + static_cast<size_t>(y) * p.width, p.width,
                padded.v.data() + static_cast<size_t>(y + pad) * padded.width + pad);
  blur_plane(padded, size, grow);
  for (int y = 0; y < p.height; ++y)
    std::copy_n(padded.v.data() + static_cast<size_t>(y + pad) * padded.width + pad, p.width,
                p.v.data() + static_cast<size_t>(y) * p.width);
}

// Blurs a matte as spread_and_blur does, the area's outside counted as `beyond`.
void spread_and_blur_inner(Plane& p, double size, double spread, uint8_t beyond) {
  blur_with_border(p, size * (1 - spread), beyond, size * spread);
}

// ---- Effects -----------------------------------------------------------------------

// Where an effect lies: over the layer's pixels inside its shape, weighed by their
// coverage (overlays, satin, glows and inner shadows); on top of them (strokes, inside
// and beside the edge, and bevels); or below the layer (drop shadows, outer glows).
enum class Place { Over, Stroke, Top, Below };

// One effect, ready to draw over the grown area.
struct Effect {
  Place place = Place::Over;
  Blend mode = Blend::Normal;
  float opacity = 1;
  float color[3] = {0, 0, 0};        // 0..255
  // Colours per pixel (gradients, patterns), alpha as strength: paints `w` pixels of
  // canvas row y from x = left into `out`.
  std::function<void(int left, int y, int w, uint8_t* out)> paint;
  std::vector<uint8_t> plane;        // strength per pixel; empty: full
  bool interior = false;             // weighed by the fill opacity when blended as a group
  float inner_width = -1;            // strokes: the band inside the edge they cover
  float outer_width = -1;            // strokes: the band outside the edge
  bool knocked_out = false;          // below: hidden under the layer's shape
  bool whole = false;                // top: over the whole pixel, not only the shape's part
  std::vector<uint8_t> ramp;         // glows with a gradient: RGBA by strength (256 entries)
  // Strokes that follow another shape than the layer's (a shape's own stroke, its path):
  // the depth in that shape, whose coverage is then `plane`.
  std::shared_ptr<const std::vector<float>> own_depth;
};

// The enabled effects of one kind, bottom first: the list of the multi-effect form
// ("solidFillMulti", its first entry topmost) when present, else the single effect.
std::vector<const Value*> effects_of(const Value& fx, const char* single, const char* multi) {
  std::vector<const Value*> out;
  if (const Value* list = multi ? fx.find(multi) : nullptr; list && list->is_list()) {
    for (auto it = list->as_list().rbegin(); it != list->as_list().rend(); ++it)
      if (it->is_dict() && flag(*it, "enab", false)) out.push_back(&*it);
  } else if (const Value* e = fx.find(single); e && e->is_dict() && flag(*e, "enab", false)) {
    out.push_back(e);
  }
  return out;
}

struct Area {
  int left = 0, top = 0, width = 0, height = 0;
};

// The bounds of a layer's pixels that show (alpha, or `shape` when given, above
// zero), as Photoshop takes a layer's bounds when it aligns a gradient with the
// layer; the whole rectangle when nothing shows. Patterns keep the layer's stored
// rectangle (patterns.psd: 60.8 dB so, 22.5 aligned with the visible pixels).
Box visible_bounds(const Pixels& px, int left, int top, const std::vector<uint8_t>* shape) {
  int x0 = px.width, y0 = px.height, x1 = -1, y1 = -1;
  for (int y = 0; y < px.height; ++y) {
    const size_t row = static_cast<size_t>(y) * px.width;
    int first = -1, last = -1;
    for (int x = 0; x < px.width; ++x) {
      if ((shape ? (*shape)[row + x] : px.data[(row + x) * 4 + 3]) == 0) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first < 0) continue;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, y);
    y1 = y;
  }
  if (x1 < 0) return {left, top, px.width, px.height};
  return {left + x0, top + y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Everything shared while the effects of one layer are drawn.
struct Drawing {
  const EffectsContext& ctx;
  Area layer;  // the layer's pixels, in canvas coordinates
  Area grown;  // the rendering
  Plane shape;  // the layer's alpha over the grown area
  Box content;  // what gradients align with: the layer's visible pixels

  Plane shape_copy() const {
    Plane p;
    p.width = shape.width;
    p.height = shape.height;
    allocate_buffer(p.v, shape.v.size(), 0);
    std::copy(shape.v.begin(), shape.v.end(), p.v.begin());
    return p;
  }
  size_t count() const { return static_cast<size_t>(grown.width) * grown.height; }

  void color_of(const Value& e, const char* key, float* out) const {
    Rgb8 c;
    if (const Value* clr = e.find(key); clr && clr->is_dict()) c = descriptor_color(*clr);
    if (ctx.linear_colors) c = {linear_to_srgb8(c.r), linear_to_srgb8(c.g), linear_to_srgb8(c.b)};
    out[0] = c.r, out[1] = c.g, out[2] = c.b;
  }
  // Sizes are drawn as stored: "Scl " (Scale Effects) records a scaling already
  // applied to them (layer_effects.psd stores 208 % beside sizes that match its
  // composite as they are).
  double size(const Value& e, const char* key, double fallback, double max) const {
    return number(e, key, fallback, 0, max);
  }
  double angle(const Value& e) const {
    return flag(e, "uglg", true) ? ctx.global_angle : number(e, "lagl", ctx.global_angle, -360, 360);
  }
  // Whole-pixel offset of a shadow cast away from the light.
  std::pair<int, int> offset(const Value& e) const {
    const double d = size(e, "Dstn", 0, kMaxEffectDistance), a = angle(e) * kPi / 180;
    return {static_cast<int>(std::lround(-std::cos(a) * d)), static_cast<int>(std::lround(std::sin(a) * d))};
  }
  Box layer_box() const { return content; }
  // The painters of gradient and pattern fills; an empty function for a pattern that
  // the document lacks.
  std::function<void(int, int, int, uint8_t*)> gradient(const Value& e, int grow = 0) const {
    Box box = layer_box();
    box.left -= grow, box.top -= grow, box.width += 2 * grow, box.height += 2 * grow;
    auto painter = std::make_shared<GradientPainter>(e, box, ctx.canvas_w, ctx.canvas_h);
    return [painter](int l, int y, int w, uint8_t* out) { painter->row(l, y, w, out); };
  }
  std::function<void(int, int, int, uint8_t*)> pattern(const Value& e) const {
    if (!ctx.patterns) return {};
    const Box stored{layer.left, layer.top, layer.width, layer.height};
    auto painter = make_pattern_painter(*ctx.patterns, e, ctx.align_box ? *ctx.align_box : stored);
    if (!painter) return {};
    return [painter](int l, int y, int w, uint8_t* out) { painter->row(l, y, w, out); };
  }
};

// What sets shadows and glows apart when their strength plane is made.
struct MatteStyle {
  bool inner = false;          // works inwards from the outside of the shape
  bool shifted = false;        // moved along the light (shadows; glows lie all round)
  double blur_scale = 1;       // glows spread further than shadows (kGlowBlurScale)
  std::array<uint8_t, 256> contour{};
};

// Shadows and glows: their matte (the shape, or its outside for inner effects),
// shift, spread, blur and contour.
Plane matte_plane(const Drawing& dr, const Value& e, const MatteStyle& style) {
  Plane p = dr.shape_copy();
  if (style.inner)
    for (auto& v : p.v) v = static_cast<uint8_t>(255 - v);
  if (style.shifted) {
    const auto [dx, dy] = dr.offset(e);
    shift_plane(p, dx, dy, style.inner ? 255 : 0);
  }
  const double size = dr.size(e, "blur", 5, kMaxEffectSize) * style.blur_scale, spread = fraction(e, "Ckmt", 0);
  if (style.inner)
    spread_and_blur_inner(p, size, spread, 255);
  else
    spread_and_blur(p, size, spread);
  apply_table(p, style.contour);
  return p;
}

Plane shadow_plane(const Drawing& dr, const Value& e, bool inner) {
  return matte_plane(dr, e, {inner, true, 1, contour_table(e.find("TrnS"))});
}

Plane glow_plane(const Drawing& dr, const Value& e, bool inner) {
  return matte_plane(dr, e, {inner, false, kGlowBlurScale, glow_table(e)});
}

Effect base_effect(const Drawing& dr, const Value& e, Place place, Blend fallback) {
  Effect fx;
  fx.place = place;
  fx.mode = blend_of(e, "Md  ", fallback);
  fx.opacity = static_cast<float>(fraction(e, "Opct"));
  dr.color_of(e, "Clr ", fx.color);
  return fx;
}

// Satin spreads further than shadows of the same size: fitted on the corpus's satin
// (layer_effects.psd) against its merged image (51 dB over the layer at 1.1, 39 at 1).
constexpr double kSatinBlurScale = 1.1;

// Satin: the shape blurred, and two copies of it offset both ways along the effect's
// own angle (satin has no global light); the strength is how much the copies differ,
// through the contour, inverted when "Invr" is set (Photoshop's default, which
// darkens where the copies agree: across the middle of a shape lying along the
// offset). The shape is blurred on a plane padded by the blur's reach, so that what
// an offset brings in from beyond the layer's area carries its blurred edge.
Plane satin_plane(const Drawing& dr, const Value& e) {
  const double d = dr.size(e, "Dstn", 11, kMaxEffectDistance), a = number(e, "lagl", 19, -360, 360) * kPi / 180;
  const int dx = static_cast<int>(std::lround(-std::cos(a) * d)), dy = static_cast<int>(std::lround(std::sin(a) * d));
  const double blur = dr.size(e, "blur", 14, kMaxEffectSize) * kSatinBlurScale;
  const int w = dr.shape.width, h = dr.shape.height;
  const int pad = static_cast<int>(std::ceil(blur)) + 1;
  Plane blurred;
  blurred.width = w + 2 * pad;
  blurred.height = h + 2 * pad;
  allocate_buffer(blurred.v, static_cast<size_t>(blurred.width) * blurred.height, 0);
  for (int y = 0; y < h; ++y)
    std::copy_n(dr.shape.v.data() + static_cast<size_t>(y) * w, w,
                blurred.v.data() + static_cast<size_t>(y + pad) * blurred.width + pad);
  blur_plane(blurred, blur);
  // The blurred shape at (x, y) of the layer's area; nothing lies beyond the padding.
  auto at = [&](int x, int y) -> int {
    x += pad, y += pad;
    if (x < 0 || y < 0 || x >= blurred.width || y >= blurred.height) return 0;
    return blurred.v[static_cast<size_t>(y) * blurred.width + x];
  };
  const std::array<uint8_t, 256> contour = contour_table(e.find("MpgS"));
  const bool invert = flag(e, "Invr", true);
  Plane out;
  out.width = w;
  out.height = h;
  allocate_buffer(out.v, static_cast<size_t>(w) * h, 0);
  for_bands(h, band_rows(w), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t v = contour[static_cast<size_t>(std::abs(at(x - dx, y - dy) - at(x + dx, y + dy)))];
        out.v[static_cast<size_t>(y) * w + x] = invert ? static_cast<uint8_t>(255 - v) : v;
      }
  });
  return out;
}

// How steeply a bevel's surface rises against its width: fitted on the corpus's three
// smooth bevels (layer_effects.psd's inner bevel of 41 pixels and emboss, and
// layer_comps.psd's inner bevel of 100 pixels), which agree on it within 10 %.
constexpr double kBevelSlope = 0.9;

// Bevel and emboss: a height field from the blurred shape (softer) or the distance to
// its edge (chisel), lit from the light's angle and altitude. Returns the highlight
// and shadow strengths.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> bevel_planes(const Drawing& dr, const Value& e) {
  const int w = dr.grown.width, h = dr.grown.height;
  const double size = std::max(1.0, dr.size(e, "blur", 5, kMaxEffectSize));
  const double depth = number(e, "srgR", 100, 1, 1000) / 100;
  const std::string style = descriptor_enum(e.find("bvlS"));
  const bool outside = style == "Embs" || style == "OtrB" || style == "PlEb";
  const bool down = descriptor_enum(e.find("bvlD")) == "Out ";
  Plane height = dr.shape_copy();
  const bool smooth = descriptor_enum(e.find("bvlT")) == "SfBL" || descriptor_enum(e.find("bvlT")).empty();
  if (outside || smooth) {
    // Smooth bevels round the whole shape off over their size, emboss straddles the
    // edge: the shape blurred, with transparency beyond the area's border.
    // Emboss splits its size between the two sides of the edge.
    blur_with_border(height, outside ? size / 2 : size, 0);
  } else {
    // Inner bevels rise over `size` pixels inside the edge, measured to the nearest
    // outside pixel, with one ring beyond the area counted as outside.
    const int gw = w + 2, gh = h + 2;
    std::vector<uint8_t> outside(static_cast<size_t>(gw) * gh, 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        outside[static_cast<size_t>(y + 1) * gw + x + 1] = dr.shape.v[static_cast<size_t>(y) * w + x] < 128;
    const std::vector<float> d2 = squared_distance(outside, gw, gh, static_cast<float>((size + 2) * (size + 2)));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        const double d = std::sqrt(d2[static_cast<size_t>(y + 1) * gw + x + 1]) - 0.5;
        height.v[i] = dr.shape.v[i] < 128 ? 0 : static_cast<uint8_t>(std::lround(255 * std::min(1.0, d / size)));
      }
  }
  if (style == "PlEb") {
    // Pillow emboss sinks the edge: the surface rises from it both ways, into the
    // shape as a bevel does and away from it outside (layer_params.psd's caption).
    for (auto& v : height.v) v = static_cast<uint8_t>(std::abs(2 * int{v} - 255));
  }
  apply_table(height, contour_table(e.find("MpgS")));
  const double soften = dr.size(e, "Sftn", 0, 16);
  if (soften >= 1) blur_plane(height, soften);
  const double angle = dr.angle(e) * kPi / 180;
  const double altitude = (flag(e, "uglg", true) ? dr.ctx.global_altitude : number(e, "Lald", 30, 0, 90)) * kPi / 180;
  const double lx = std::cos(altitude) * std::cos(angle), ly = -std::cos(altitude) * std::sin(angle),
               lz = std::sin(altitude);
  // Heights in pixels: the slope rises `depth` times kBevelSlope as high as it is
  // wide, its width being the blur's (half the size for embossing, which straddles
  // the edge). Slopes are measured between the pixels either side, or two pixels
  // away on wide slopes, whose 8-bit heights climb less than 16 steps a pixel and
  // would show their steps (layer_comps.psd's bevel of 100 pixels); narrow ones keep
  // their detail so (layer_params.psd's pillow emboss of 5).
  const double rise = outside ? size / 2 : size;
  const int step = rise >= 16 ? 2 : 1;
  const double k = (down ? -1 : 1) * depth * rise * kBevelSlope / 255.0 / (2 * step);
  std::vector<uint8_t> hi, lo;
  allocate_buffer(hi, dr.count(), 0);
  allocate_buffer(lo, dr.count(), 0);
  const double flat = lz;
  for (int y = 0; y < h; ++y) {
    const uint8_t* up = height.v.data() + static_cast<size_t>(std::max(y - step, 0)) * w;
    const uint8_t* row = height.v.data() + static_cast<size_t>(y) * w;
    const uint8_t* down = height.v.data() + static_cast<size_t>(std::min(y + step, h - 1)) * w;
    const uint8_t* shape = dr.shape.v.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      if (shape[x] == 0 && !outside) continue;  // inner bevels are drawn within the shape
      const int dx = row[std::min(x + step, w - 1)] - row[std::max(x - step, 0)], dy = down[x] - up[x];
      if (dx == 0 && dy == 0) continue;  // flat: lit as the surface around it
      const double gx = dx * k, gy = dy * k;
      // The surface's normal (-gx, -gy, 1), normalised, against the light.
      const double shade = (-gx * lx - gy * ly + lz) / std::sqrt(gx * gx + gy * gy + 1);
      const size_t i = static_cast<size_t>(y) * w + x;
      if (shade > flat) hi[i] = static_cast<uint8_t>(255 * std::min(1.0, (shade - flat) / (1 - flat + 1e-9)) + 0.5);
      else lo[i] = static_cast<uint8_t>(255 * std::min(1.0, (flat - shade) / (flat + 1e-9)) + 0.5);
    }
  }
  return {std::move(hi), std::move(lo)};
}

// How deep each pixel's centre lies inside the shape (negative outside), over the
// grown area, with one ring beyond it counted as outside. Wholly covered pixels
// measure to the nearest pixel that is not, and bare pixels to the nearest covered
// one; that pixel's alpha places the edge within it (as Photoshop's strokes around
// anti-aliased shapes and raster layers' faint rims show); partly covered pixels
// place the edge by their own alpha, so the depth follows it smoothly.
std::vector<float> signed_depth(const Plane& shape, bool inside_needed, bool outside_needed) {
  const int w = shape.width, h = shape.height, gw = w + 2, gh = h + 2;
  constexpr float kFar = (kMaxStrokeSize + 2) * (kMaxStrokeSize + 2);
  std::vector<uint8_t> mask(static_cast<size_t>(gw) * gh, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mask[static_cast<size_t>(y + 1) * gw + x + 1] = shape.v[static_cast<size_t>(y) * w + x] < 128;
  // Only the side a stroke covers needs its distances: elsewhere the depth's sign
  // and the edge pixels' alpha decide.
  std::vector<int32_t> nearest_open, nearest;
  // Inside likewise: the nearest pixel not wholly covered (the ring beyond the area
  // counts as bare) places the edge by its alpha, a - 0.5 beyond its centre.
  if (inside_needed) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) mask[static_cast<size_t>(y + 1) * gw + x + 1] = shape.v[static_cast<size_t>(y) * w + x] < 255;
    nearest_open = nearest_set(mask, gw, gh, kFar);
  }
  if (outside_needed) {
    // Outside, the edge lies where the nearest covered pixel's alpha puts it: a pixel
    // of alpha a reaches a - 0.5 beyond its centre (a quarter-covered rim pixel
    // carries a stroke a quarter of a pixel further than the pixel inside it would).
    std::fill(mask.begin(), mask.end(), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) mask[static_cast<size_t>(y + 1) * gw + x + 1] = shape.v[static_cast<size_t>(y) * w + x] > 0;
    nearest = nearest_set(mask, gw, gh, kFar);
  }
  std::vector<float> depth(static_cast<size_t>(w) * h);
  for_bands(h, band_rows(w), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x, g = static_cast<size_t>(y + 1) * gw + x + 1;
        const uint8_t a = shape.v[i];
        const float by_alpha = a / 255.0f - 0.5f;
        if (a >= 128) {
          if (a < 255 || !inside_needed) {
            depth[i] = a < 255 ? by_alpha : kFar;
          } else if (nearest_open[g] < 0) {
            depth[i] = std::sqrt(kFar);
          } else {
            const int32_t q = nearest_open[g];
            const int qx = q % gw, qy = q / gw;
            const float dx = static_cast<float>(qx - (x + 1)), dy = static_cast<float>(qy - (y + 1));
            const bool ring = qx == 0 || qy == 0 || qx == gw - 1 || qy == gh - 1;
            const float qa = ring ? 0.0f : shape.v[static_cast<size_t>(qy - 1) * w + qx - 1] / 255.0f;
            depth[i] = std::sqrt(dx * dx + dy * dy) - 0.5f + qa;
            if (dx * dx + dy * dy <= 2) {
              // Beside the edge, the open neighbours tie for nearest: the one whose
              // alpha puts the edge closest decides.
              for (int ny = y; ny <= y + 2; ++ny)
                for (int nx = x; nx <= x + 2; ++nx) {
                  const bool edge = nx == 0 || ny == 0 || nx == gw - 1 || ny == gh - 1;
                  const uint8_t nv = edge ? 0 : shape.v[static_cast<size_t>(ny - 1) * w + nx - 1];
                  if (nv == 255) continue;
                  const float na = nv / 255.0f;
                  const float dist = (nx == x + 1 || ny == y + 1) ? 1.0f : 1.41421356f;
                  depth[i] = std::min(depth[i], dist - 0.5f + na);
                }
            }
          }
        } else if (a > 0) {
          depth[i] = by_alpha;
        } else if (!outside_needed || nearest[g] < 0) {
          depth[i] = outside_needed ? -std::sqrt(kFar) : -0.5f;
        } else {
          const int32_t q = nearest[g];
          const int qx = q % gw, qy = q / gw;
          const float dx = static_cast<float>(qx - (x + 1)), dy = static_cast<float>(qy - (y + 1));
          const float qa = shape.v[static_cast<size_t>(qy - 1) * w + qx - 1] / 255.0f;
          depth[i] = qa - 0.5f - std::sqrt(dx * dx + dy * dy);
        }
      }
    }
  });
  return depth;
}

// The share of a pixel centred at depth d that lies within the band [lo, hi].
float band_cover(float d, float lo, float hi) {
  return std::clamp(std::min(hi, d + 0.5f) - std::max(lo, d - 0.5f), 0.0f, 1.0f);
}

struct Margins {
  int left = 0, top = 0, right = 0, bottom = 0;
  void reach(int l, int t, int r, int b) {
    left = std::max(left, l), top = std::max(top, t), right = std::max(right, r), bottom = std::max(bottom, b);
  }
};

}  // namespace

Value parse_effects(const std::vector<uint8_t>& block) {
  ByteReader r(block.data(), block.size(), "layer effects");
  r.u32();  // effects version (0)
  r.u32();  // descriptor version (16)
  return parse_descriptor(r);
}

namespace {

// How many interior effects fx switches on, or -1 when one is in another mode than normal.
int normal_interior_effects(const Value& fx) {
  if (!flag(fx, "masterFXSwitch", true)) return 0;
  const std::pair<const char*, const char*> kinds[] = {{"patternFill", nullptr}, {"GrFl", "gradientFillMulti"},
                                                       {"SoFi", "solidFillMulti"}, {"ChFX", nullptr},
                                                       {"IrGl", nullptr}, {"IrSh", "innerShadowMulti"}};
  int n = 0;
  for (const auto& [single, multi] : kinds) {
    for (const Value* e : effects_of(fx, single, multi)) {
      if (blend_of(*e, "Md  ", Blend::Multiply) != Blend::Normal) return -1;
      ++n;
    }
  }
  return n;
}

}  // namespace

bool below_effects_apart(const Value& fx) {
  if (!flag(fx, "masterFXSwitch", true)) return false;
  bool other = false;
  auto weigh = [&](const std::vector<const Value*>& list, Blend fallback) {
    for (const Value* e : list) {
      const Blend m = blend_of(*e, "Md  ", fallback);
      if (m == Blend::LinearDodge || m == Blend::LinearBurn) return false;
      other |= m != Blend::Normal;
    }
    return true;
  };
  return weigh(effects_of(fx, "DrSh", "dropShadowMulti"), Blend::Multiply) &&
         weigh(effects_of(fx, "OrGl", nullptr), Blend::Screen) && other;
}

bool interior_effects_normal(const Value& fx) { return normal_interior_effects(fx) >= 0; }

bool has_interior_effects(const Value& fx) { return normal_interior_effects(fx) != 0; }

bool interior_effects_split(const Value& fx) {
  const int interior = normal_interior_effects(fx);
  if (interior < 0 || !flag(fx, "masterFXSwitch", true)) return false;
  bool any = interior > 0;
  // Strokes inside or centred on the edge in the normal mode: their inside part lies
  // over the overlays and so over what is clipped to the layer too. Strokes in other
  // modes stay with the layer.
  for (const Value* e : effects_of(fx, "FrFX", "frameFXMulti")) {
    const std::string style = descriptor_enum(e->find("Styl"));
    any |= (style == "InsF" || style == "CtrF") && number(*e, "Sz  ", 3, 0, kMaxStrokeSize) > 0 &&
           blend_of(*e, "Md  ", Blend::Normal) == Blend::Normal;
  }
  return any;
}

namespace {

// The effects that a descriptor switches on, by kind, each bottom first.
struct EffectKinds {
  std::vector<const Value*> shadows, outer_glows, patterns, gradients, colors, satins, inner_glows, inner_shadows,
      strokes, bevels;
  bool empty() const {
    return shadows.empty() && outer_glows.empty() && patterns.empty() && gradients.empty() && colors.empty() &&
           satins.empty() && inner_glows.empty() && inner_shadows.empty() && strokes.empty() && bevels.empty();
  }
};

// Effects ready to draw: those over the layer, bottom first (the interior ones first,
// over[0, interior); then strokes and bevels), and those below it, bottom first.
struct EffectLists {
  std::vector<Effect> over, below;
  size_t interior = 0;
  bool outer_strokes = false;  // a stroke reaches beside the edge (even by a size that rounds to 0)
};

// Reads the effects fx switches on into k and sets dr up over the area they reach
// around px, the layer at (left, top): the grown rectangle and the layer's alpha over
// it. False when no effect is on or px cannot take effects; throws psd::Error, before
// anything is allocated, when the grown rendering would be too large.
bool set_up(const Value& fx, const Pixels& px, int left, int top, EffectKinds& k, Drawing& dr) {
  const EffectsContext& ctx = dr.ctx;
  if (px.width <= 0 || px.height <= 0 || px.kind != Pixels::Kind::RGBA) return false;
  if (ctx.shape && ctx.shape->size() != static_cast<size_t>(px.width) * px.height) return false;
  // Effects switched off all at once leave a shape's own stroke, which is no effect.
  if (flag(fx, "masterFXSwitch", true)) {
    k.shadows = effects_of(fx, "DrSh", "dropShadowMulti");
    k.outer_glows = effects_of(fx, "OrGl", nullptr);
    k.patterns = effects_of(fx, "patternFill", nullptr);
    k.gradients = effects_of(fx, "GrFl", "gradientFillMulti");
    k.colors = effects_of(fx, "SoFi", "solidFillMulti");
    k.satins = effects_of(fx, "ChFX", nullptr);
    k.inner_glows = effects_of(fx, "IrGl", nullptr);
    k.inner_shadows = effects_of(fx, "IrSh", "innerShadowMulti");
    k.strokes = effects_of(fx, "FrFX", "frameFXMulti");
    k.bevels = effects_of(fx, "ebbl", nullptr);
  }
  if (k.empty() && !ctx.shape_stroke) return false;

  dr.layer = {left, top, px.width, px.height};
  dr.content = {left, top, px.width, px.height};
  if (!k.gradients.empty() || !k.strokes.empty()) dr.content = visible_bounds(px, left, top, ctx.shape);

  // How far the effects reach beyond the layer.
  Margins m;
  for (const Value* e : k.shadows) {
    const auto [dx, dy] = dr.offset(*e);
    const int s = static_cast<int>(std::ceil(dr.size(*e, "blur", 5, kMaxEffectSize))) + 1;
    m.reach(s - dx, s - dy, s + dx, s + dy);
  }
  for (const Value* e : k.outer_glows) {
    const int s = static_cast<int>(std::ceil(dr.size(*e, "blur", 5, kMaxEffectSize) * kGlowBlurScale)) + 1;
    m.reach(s, s, s, s);
  }
  for (const Value* e : k.strokes) {
    const std::string style = descriptor_enum(e->find("Styl"));
    const double size = dr.size(*e, "Sz  ", 3, kMaxStrokeSize);
    const int s = style == "InsF" ? 0 : static_cast<int>(std::ceil(style == "CtrF" ? size / 2 : size)) + 1;
    m.reach(s, s, s, s);
  }
  for (const Value* e : k.bevels) {
    const std::string style = descriptor_enum(e->find("bvlS"));
    if (style != "Embs" && style != "OtrB" && style != "PlEb") continue;
    const int s = static_cast<int>(std::ceil(dr.size(*e, "blur", 5, kMaxEffectSize))) + 1;
    m.reach(s, s, s, s);
  }
  // The rendering grows by the margins, but not beyond the canvas (nor less than the
  // layer itself).
  const int64_t right = int64_t{left} + px.width, bottom = int64_t{top} + px.height;
  const int64_t gl = std::max<int64_t>(int64_t{left} - m.left, std::min<int64_t>(0, left));
  const int64_t gt = std::max<int64_t>(int64_t{top} - m.top, std::min<int64_t>(0, top));
  const int64_t gr = std::min<int64_t>(right + m.right, std::max<int64_t>(ctx.canvas_w, right));
  const int64_t gb = std::min<int64_t>(bottom + m.bottom, std::max<int64_t>(ctx.canvas_h, bottom));
  const uint64_t grown_pixels = static_cast<uint64_t>(gr - gl) * static_cast<uint64_t>(gb - gt);
  if (grown_pixels > static_cast<uint64_t>(px.width) * px.height && grown_pixels > kMaxEffectPixels)
    throw Error("layer effects: a rendering of " + std::to_string(gr - gl) + " x " + std::to_string(gb - gt) +
                " pixels to hold the shadows, glows and strokes is beyond the limit of " +
                std::to_string(kMaxEffectPixels) + " pixels",
                ErrorCode::TooLarge);
  dr.grown = {static_cast<int>(gl), static_cast<int>(gt), static_cast<int>(gr - gl), static_cast<int>(gb - gt)};
  const int gw = dr.grown.width, gh = dr.grown.height;
  const int ox = left - dr.grown.left, oy = top - dr.grown.top;  // the layer within the rendering
  dr.shape.width = gw;
  dr.shape.height = gh;
  allocate_buffer(dr.shape.v, dr.count(), 0);
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x)
      dr.shape.v[static_cast<size_t>(y + oy) * gw + x + ox] =
          ctx.shape ? (*ctx.shape)[static_cast<size_t>(y) * px.width + x]
                    : px.data[(static_cast<size_t>(y) * px.width + x) * 4 + 3];
  return true;
}

// A shape's own stroke as an effect: a band inside its path (see ShapeStroke), where
// the layer has pixels.
Effect shape_stroke_effect(const Drawing& dr, const ShapeStroke& s) {
  Plane path = dr.shape_copy();
  if (s.path && s.path->size() == static_cast<size_t>(dr.layer.width) * dr.layer.height) {
    std::fill(path.v.begin(), path.v.end(), 0);
    const int ox = dr.layer.left - dr.grown.left, oy = dr.layer.top - dr.grown.top;
    for (int y = 0; y < dr.layer.height; ++y)
      std::copy_n(s.path->data() + static_cast<size_t>(y) * dr.layer.width, dr.layer.width,
                  path.v.data() + static_cast<size_t>(y + oy) * path.width + ox);
  }
  Effect e;
  e.place = Place::Stroke;
  e.opacity = s.opacity;
  std::copy(std::begin(s.color), std::end(s.color), std::begin(e.color));
  e.inner_width = s.inside;
  e.own_depth = std::make_shared<const std::vector<float>>(signed_depth(path, true, false));
  // Its band follows the path, its strength the layer's coverage (masks included).
  for (size_t i = 0; i < path.v.size(); ++i) path.v[i] = static_cast<uint8_t>((path.v[i] * dr.shape.v[i] + 127) / 255);
  e.plane = std::move(path.v);
  return e;
}

// Builds the effects of k over dr's area, each kind only when `which` wants it (the
// interior effects when not Left, the rest when not Alone), so that effects left out
// are not drawn at all.
EffectLists build_effects(const Drawing& dr, const EffectKinds& k, InteriorEffects which) {
  EffectLists out;
  std::vector<Effect>& over = out.over;
  std::vector<Effect>& below = out.below;
  const bool interior = which != InteriorEffects::Left, rest = which != InteriorEffects::Alone;
  const std::vector<const Value*> none;
  auto kind = [&](bool wanted, const std::vector<const Value*>& list) -> const std::vector<const Value*>& {
    return wanted ? list : none;
  };
  for (const Value* e : kind(interior, k.patterns)) {
    Effect f = base_effect(dr, *e, Place::Over, Blend::Normal);
    f.interior = true;
    f.paint = dr.pattern(*e);
    if (f.paint) over.push_back(std::move(f));
  }
  for (const Value* e : kind(interior, k.gradients)) {
    Effect f = base_effect(dr, *e, Place::Over, Blend::Normal);
    f.interior = true;
    f.paint = dr.gradient(*e);
    over.push_back(std::move(f));
  }
  for (const Value* e : kind(interior, k.colors)) {
    Effect f = base_effect(dr, *e, Place::Over, Blend::Normal);
    f.interior = true;
    over.push_back(std::move(f));
  }
  for (const Value* e : kind(interior, k.satins)) {
    Effect f = base_effect(dr, *e, Place::Over, Blend::Multiply);
    f.interior = true;
    f.plane = satin_plane(dr, *e).v;
    over.push_back(std::move(f));
  }
  for (const Value* e : kind(interior, k.inner_glows)) {
    Effect f = base_effect(dr, *e, Place::Over, Blend::Screen);
    f.interior = true;
    f.ramp = glow_ramp(*e);
    Plane p = glow_plane(dr, *e, true);
    if (descriptor_enum(e->find("glwS")) == "SrcC")
      for (auto& v : p.v) v = static_cast<uint8_t>(255 - v);  // glowing from the centre out
    f.plane = std::move(p.v);
    over.push_back(std::move(f));
  }
  for (const Value* e : kind(interior, k.inner_shadows)) {
    Effect f = base_effect(dr, *e, Place::Over, Blend::Multiply);
    f.plane = shadow_plane(dr, *e, true).v;
    over.push_back(std::move(f));
  }
  out.interior = over.size();
  // A shape's own stroke is in its pixels, but lies over its interior effects: drawn
  // again over them, as a band inside its path, and with them when they are alone.
  if (dr.ctx.shape_stroke && which != InteriorEffects::Left) over.push_back(shape_stroke_effect(dr, *dr.ctx.shape_stroke));
  // Strokes are built for every rendering: the inside part of one lies with the
  // interior effects (see split_effects), the rest with the others.
  for (const Value* e : k.strokes) {
    const std::string style = descriptor_enum(e->find("Styl"));
    const std::string paint = descriptor_enum(e->find("PntT"));
    const double size = dr.size(*e, "Sz  ", 3, kMaxStrokeSize);
    if (!(size > 0)) continue;
    Effect f = base_effect(dr, *e, Place::Stroke, Blend::Normal);
    if (style == "InsF") {
      f.inner_width = static_cast<float>(size);
    } else if (style == "CtrF") {
      f.inner_width = f.outer_width = static_cast<float>(size / 2);
    } else {
      f.outer_width = static_cast<float>(size);
    }
    out.outer_strokes |= f.outer_width >= 0;  // as the drawing tests it: a size that rounds to 0 too
    if (paint == "GrFl") {
      f.paint = dr.gradient(*e, static_cast<int>(std::lround(std::max(0.0f, f.outer_width))));
    } else if (paint == "Ptrn") {
      f.paint = dr.pattern(*e);
      if (!f.paint) continue;
    }
    over.push_back(std::move(f));
  }
  for (const Value* e : kind(rest, k.bevels)) {
    auto [hi, lo] = bevel_planes(dr, *e);
    const std::string style = descriptor_enum(e->find("bvlS"));
    // Embossing reaches beyond the edge, over the outer part of strokes too: a bevel
    // lies on top of every other effect (layer_params.psd's pillow emboss lights
    // and shades its caption's stroke).
    const bool whole = style == "Embs" || style == "OtrB" || style == "PlEb";
    Effect shadow;
    shadow.place = Place::Top;
    shadow.mode = blend_of(*e, "sdwM", Blend::Multiply);
    shadow.opacity = static_cast<float>(fraction(*e, "sdwO", 75));
    dr.color_of(*e, "sdwC", shadow.color);
    shadow.plane = std::move(lo);
    shadow.whole = whole;
    over.push_back(std::move(shadow));
    Effect highlight;
    highlight.place = Place::Top;
    highlight.mode = blend_of(*e, "hglM", Blend::Screen);
    highlight.opacity = static_cast<float>(fraction(*e, "hglO", 75));
    dr.color_of(*e, "hglC", highlight.color);
    if (!e->find("hglC")) highlight.color[0] = highlight.color[1] = highlight.color[2] = 255;
    highlight.plane = std::move(hi);
    highlight.whole = whole;
    over.push_back(std::move(highlight));
  }
  for (const Value* e : kind(rest, k.shadows)) {
    Effect f = base_effect(dr, *e, Place::Below, Blend::Multiply);
    f.knocked_out = flag(*e, "layerConceals", true);
    f.plane = shadow_plane(dr, *e, false).v;
    below.push_back(std::move(f));
  }
  for (const Value* e : kind(rest, k.outer_glows)) {
    Effect f = base_effect(dr, *e, Place::Below, Blend::Screen);
    f.knocked_out = true;
    f.ramp = glow_ramp(*e);
    Plane p;
    if (descriptor_enum(e->find("GlwT")) == "PrBL") {
      // Precise: strength falls off with the distance to the shape.
      p = dr.shape_copy();
      const double size = dr.size(*e, "blur", 5, kMaxEffectSize), spread = fraction(*e, "Ckmt", 0);
      std::vector<uint8_t> inside(p.v.size());
      for (size_t i = 0; i < inside.size(); ++i) inside[i] = p.v[i] >= 128;
      const float cap = static_cast<float>((size + 2) * (size + 2));
      const std::vector<float> d2 = squared_distance(inside, dr.grown.width, dr.grown.height, cap);
      const double solid = size * spread, ramp = std::max(1.0, size - solid);
      for (size_t i = 0; i < p.v.size(); ++i) {
        const double d = std::sqrt(d2[i]);
        const double v = d <= solid ? 1 : std::max(0.0, 1 - (d - solid) / ramp);
        p.v[i] = std::max(p.v[i], static_cast<uint8_t>(std::lround(255 * v)));
      }
      apply_table(p, glow_table(*e));
    } else {
      p = glow_plane(dr, *e, false);
    }
    f.plane = std::move(p.v);
    below.push_back(std::move(f));
  }
  return out;
}

// Whether an effect is a stroke whose inside part lies over the layer's overlays and
// what is clipped to the layer (Photoshop draws a base's strokes over its clipped
// layers: stroke-composite.psd): one inside or centred on the edge, in the normal mode.
bool inside_stroke(const Effect& e) {
  return e.place == Place::Stroke && e.inner_width >= 0 && e.mode == Blend::Normal;
}

// Parts `over` (interior effects first, `interior` of them) into the effects that lie
// over what is clipped to the layer, drawn alone (the interior effects and the inside
// part of strokes), and the rest (the outside part of strokes, strokes in other modes,
// bevels), in their order.
std::pair<std::vector<Effect>, std::vector<Effect>> split_effects(std::vector<Effect>&& over, size_t interior) {
  std::vector<Effect> alone, rest;
  for (size_t k = 0; k < over.size(); ++k) {
    Effect& e = over[k];
    if (e.own_depth) {  // a shape's own stroke: in its pixels, and over what is clipped
      alone.push_back(std::move(e));
      continue;
    }
    if (k >= interior && !inside_stroke(e)) {
      rest.push_back(std::move(e));
      continue;
    }
    if (k >= interior && e.outer_width >= 0) {
      Effect outside = e;
      outside.inner_width = -1;
      rest.push_back(std::move(outside));
      e.outer_width = -1;
    }
    alone.push_back(std::move(e));
  }
  return {std::move(alone), std::move(rest)};
}

// How deep each pixel of dr's area lies inside the shape (negative outside), where the
// strokes among `over` need it; empty when none does.
std::vector<float> stroke_depth(const Drawing& dr, std::span<const Effect> over, bool outer_strokes) {
  const bool inner_strokes =
      std::any_of(over.begin(), over.end(), [](const Effect& e) { return e.inner_width >= 0 && !e.own_depth; });
  if (!inner_strokes && !outer_strokes) return {};
  return signed_depth(dr.shape, inner_strokes, outer_strokes);
}

// Effect e's strength and colour at pixel i, column x of the row being drawn; `row`
// is e's painted row (gradient and pattern effects; null for the others).
float strength_at(const Effect& e, const uint8_t* row, size_t i, int x) {
  float s = e.opacity;
  if (e.paint && row) s *= row[x * 4 + 3] * (1 / 255.0f);
  if (!e.plane.empty()) s *= e.plane[i] * (1 / 255.0f);
  if (!e.ramp.empty()) s *= e.ramp[e.plane[i] * 4 + 3] * (1 / 255.0f);
  return s;
}

void color_at(const Effect& e, const uint8_t* row, size_t i, int x, float* o) {
  if (e.paint && row) {
    const uint8_t* g = &row[x * 4];
    o[0] = g[0], o[1] = g[1], o[2] = g[2];
  } else if (!e.ramp.empty()) {
    const uint8_t* g = &e.ramp[e.plane[i] * 4];
    o[0] = g[0], o[1] = g[1], o[2] = g[2];
  } else {
    o[0] = e.color[0], o[1] = e.color[1], o[2] = e.color[2];
  }
}

// Draws `over` and `below` around and over px, the layer at (left, top), into the
// rendering over dr's grown area (depth: see stroke_depth). Alone: `over` laid over
// nothing where the layer has pixels, their colour and their strength as alpha.
Pixels paint_effects(const Drawing& dr, std::span<const Effect> over, std::span<const Effect> below,
                     const std::vector<float>& depth, Pixels px, int left, int top, bool alone) {
  const EffectsContext& ctx = dr.ctx;
  const int gw = dr.grown.width, gh = dr.grown.height;
  const int ox = left - dr.grown.left, oy = top - dr.grown.top;  // the layer within the rendering
  const bool same_area = ox == 0 && oy == 0 && gw == px.width && gh == px.height;

  const float fill_share = ctx.fill / 255.0f;
  // Lays effect colour o at strength s over colour c of coverage `cover`, blended by
  // mode with c where c is there (W3C compositing: the backdrop's share of the
  // source is blended).
  auto lay = [](Blend mode, const float* o, float s, float* c, float& cover) {
    if (s <= 0) return;
    float src[3] = {o[0], o[1], o[2]};
    if (mode != Blend::Normal && cover > 0) {
      float b[3] = {c[0] / 255, c[1] / 255, c[2] / 255}, so[3] = {o[0] / 255, o[1] / 255, o[2] / 255}, r[3];
      blend_rgb(mode, b, so, r);
      if (mode == Blend::LinearDodge || mode == Blend::LinearBurn) {
        // Photoshop adds the colour scaled by the strength, then clips: a 15 % linear
        // dodge lifts by 15 % of the colour, where a mix would go 15 % of the way to
        // the clipped sum (layer_comps.psd's bevel). r is the source that mixes so.
        const float offset = mode == Blend::LinearBurn ? 255.0f : 0.0f;
        for (int k = 0; k < 3; ++k) {
          const float sum = std::clamp(c[k] + s * (o[k] - offset), 0.0f, 255.0f);
          r[k] = (sum - (1 - s) * c[k]) / s / 255;
        }
      }
      const float share = std::min(cover, 1.0f);
      for (int k = 0; k < 3; ++k) src[k] = (1 - share) * o[k] + share * r[k] * 255;
    }
    const float below_share = cover * (1 - s);
    const float total = s + below_share, inv = 1 / total;
    for (int k = 0; k < 3; ++k) c[k] = (s * src[k] + below_share * c[k]) * inv;
    cover = total;
  };
  // The colour and coverage of the layer with the effects over it, inside its shape:
  // returns the coverage relative to the shape's alpha. rows[k] is over[k]'s painted row.
  auto mix_over = [&](const uint8_t* const* rows, size_t i, int x, float* c) {
    float cover = ctx.interior_group ? 1.0f : fill_share;
    bool grouped = !ctx.interior_group;
    for (size_t k = 0; k < over.size(); ++k) {
      const Effect& e = over[k];
      if (!grouped && !e.interior) {
        cover *= fill_share;
        grouped = true;
      }
      if (e.place != Place::Over) continue;
      const float s = strength_at(e, rows[k], i, x);
      float o[3];
      color_at(e, rows[k], i, x, o);
      lay(e.mode, o, s, c, cover);
    }
    if (!grouped) cover *= fill_share;
    return std::min(cover, 1.0f);
  };
  auto to8 = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };

  // The rendering over the grown area, its pixels not yet set.
  auto grown_rendering = [&] {
    Pixels out;
    out.kind = Pixels::Kind::RGBA;
    out.width = gw;
    out.height = gh;
    out.left = dr.grown.left;
    out.top = dr.grown.top;
    return out;
  };
  if (alone) {
    // The effects laid over nothing, where the layer has pixels: their colour, and
    // their strength as alpha (to be laid over the layer, whose alpha stays).
    Pixels out = grown_rendering();
    allocate_buffer(out.data, dr.count() * 4, 0);
    std::vector<std::vector<uint8_t>> painted(over.size());
    for (size_t k = 0; k < over.size(); ++k)
      if (over[k].paint) painted[k].resize(static_cast<size_t>(gw) * 4);
    for (int y = 0; y < gh; ++y) {
      const int ly = y - oy;
      if (ly < 0 || ly >= px.height) continue;
      for (size_t k = 0; k < over.size(); ++k)
        if (over[k].paint) over[k].paint(dr.grown.left, dr.grown.top + y, gw, painted[k].data());
      for (int x = 0; x < gw; ++x) {
        const int lx = x - ox;
        if (lx < 0 || lx >= px.width) continue;
        const size_t i = static_cast<size_t>(y) * gw + x;
        float c[3] = {0, 0, 0}, cover = 0;
        for (size_t k = 0; k < over.size(); ++k) {
          const Effect& e = over[k];
          float o[3];
          color_at(e, painted[k].data(), i, x, o);
          float s = strength_at(e, painted[k].data(), i, x);
          // A stroke's inside part: its band within the shape (its own, with its
          // coverage already in the strength).
          if (e.place == Place::Stroke) {
            const float d = e.own_depth ? (*e.own_depth)[i] : depth[i];
            s *= (e.own_depth ? 1 : dr.shape.v[i] * (1 / 255.0f)) * std::clamp(e.inner_width - d + 0.5f, 0.0f, 1.0f);
          }
          lay(e.mode, o, s, c, cover);
        }
        if (px.data[(static_cast<size_t>(ly) * px.width + lx) * 4 + 3] == 0) continue;
        uint8_t* q = &out.data[i * 4];
        q[0] = to8(c[0]), q[1] = to8(c[1]), q[2] = to8(c[2]), q[3] = to8(std::min(cover, 1.0f) * 255);
      }
    }
    return out;
  }

  const bool uniform = same_area && below.empty() && std::none_of(over.begin(), over.end(), [](const Effect& e) {
                         return e.place != Place::Over || e.paint || !e.plane.empty();
                       });
  if (uniform) {
    // Flat overlays treat every pixel alike: each channel value maps through a table
    // (exact for the separable modes, which all but the few non-separable ones are).
    const bool separable = std::none_of(over.begin(), over.end(), [](const Effect& e) {
      return e.mode == Blend::Hue || e.mode == Blend::Saturation || e.mode == Blend::Color ||
             e.mode == Blend::Luminosity || e.mode == Blend::DarkerColor || e.mode == Blend::LighterColor;
    });
    if (separable) {
      std::array<std::array<uint8_t, 256>, 4> table;
      float cover = 1;
      const std::vector<const uint8_t*> no_rows(over.size(), nullptr);  // nothing is painted here
      for (int v = 0; v < 256; ++v) {
        float c[3] = {float(v), float(v), float(v)};
        cover = mix_over(no_rows.data(), 0, 0, c);
        for (int k = 0; k < 3; ++k) table[k][v] = to8(c[k]);
      }
      for (int v = 0; v < 256; ++v) table[3][v] = to8(v * cover);
      const size_t n = static_cast<size_t>(px.width) * px.height;
      for (size_t i = 0; i < n; ++i) {
        uint8_t* p = &px.data[i * 4];
        for (int k = 0; k < 4; ++k) p[k] = table[k][p[k]];
      }
      return px;
    }
  }

  Pixels out = grown_rendering();
  if (same_area) out.data = std::move(px.data);
  else allocate_buffer(out.data, dr.count() * 4, 0);
  const bool has_over = std::any_of(over.begin(), over.end(), [](const Effect& e) { return e.place == Place::Over; });
  // Every pixel is drawn from its own inputs alone, so bands of rows are drawn at
  // once, each painting the gradient and pattern rows it needs into buffers of its own.
  for_bands(gh, band_rows(gw), [&](int first_row, int end_row) {
    std::vector<std::vector<uint8_t>> painted(over.size());
    std::vector<const uint8_t*> rows(over.size(), nullptr);
    for (size_t k = 0; k < over.size(); ++k)
      if (over[k].paint) painted[k].resize(static_cast<size_t>(gw) * 4), rows[k] = painted[k].data();
    for (int y = first_row; y < end_row; ++y) {
      const int ly = y - oy;
      for (size_t k = 0; k < over.size(); ++k)
        if (over[k].paint) over[k].paint(dr.grown.left, dr.grown.top + y, gw, painted[k].data());
      for (int x = 0; x < gw; ++x) {
        const size_t i = static_cast<size_t>(y) * gw + x;
        const int lx = x - ox;
        float c[3] = {0, 0, 0}, content = 0;
        if (same_area) {
          c[0] = out.data[i * 4], c[1] = out.data[i * 4 + 1], c[2] = out.data[i * 4 + 2], content = out.data[i * 4 + 3];
        } else if (lx >= 0 && lx < px.width && ly >= 0 && ly < px.height) {
          const uint8_t* p = &px.data[(static_cast<size_t>(ly) * px.width + lx) * 4];
          c[0] = p[0], c[1] = p[1], c[2] = p[2], content = p[3];
        }
        const float a = dr.shape.v[i] * (1 / 255.0f);
        // Transparent pixels are coloured too (unseen), so colours run on evenly under
        // edges whose alpha differs a little.
        float alpha = content * (1 / 255.0f) * (has_over ? mix_over(rows.data(), i, x, c) : fill_share);
        // Strokes: inside the edge, over the layer within the shape; beside it, the
        // part of the pixel that the shape leaves free, so the two add up.
        float sc[3] = {0, 0, 0}, scover = 0;
        for (size_t k = 0; k < over.size(); ++k) {
          const Effect& e = over[k];
          if (e.place != Place::Stroke) continue;
          const float s = strength_at(e, rows[k], i, x);
          float o[3];
          color_at(e, rows[k], i, x, o);
          if (e.inner_width >= 0) {
            // Inside the edge a stroke takes the place of the layer's pixels and
            // overlays (a 90 % stroke lets the backdrop show through, not the fill:
            // layer_comps.psd's tongue). Having no backdrop here, a stroke in another
            // blend mode is laid down in the normal mode.
            // A shape's own stroke follows its path, whose coverage is in s.
            const float band = std::clamp(e.inner_width - (e.own_depth ? (*e.own_depth)[i] : depth[i]) + 0.5f, 0.0f, 1.0f);
            const float kept = alpha * (1 - band), laid = s * (e.own_depth ? 1 : a) * band, total = kept + laid;
            if (total > 0)
              for (int k = 0; k < 3; ++k) c[k] = (kept * c[k] + laid * o[k]) / total;
            alpha = total;
          }
          if (e.outer_width >= 0) lay(Blend::Normal, o, s * band_cover(depth[i], -e.outer_width, 0), sc, scover);
        }
        if (scover > 0) {
          const float total = alpha + scover;
          for (int k = 0; k < 3; ++k) c[k] = (alpha * c[k] + scover * sc[k]) / total;
          alpha = std::min(total, 1.0f);
        }
        for (size_t k = 0; k < over.size(); ++k) {
          const Effect& e = over[k];
          if (e.place != Place::Top) continue;
          float o[3];
          color_at(e, rows[k], i, x, o);
          lay(e.mode, o, strength_at(e, rows[k], i, x) * (e.whole ? 1 : a), c, alpha);
        }
        if (!below.empty() && alpha < 1) {  // what lies below an opaque pixel is hidden
          float bc[3] = {0, 0, 0}, bcover = 0;
          for (const Effect& e : below) {
            float s = strength_at(e, nullptr, i, x);  // nothing below is painted
            if (e.knocked_out) s *= 1 - a;
            float o[3];
            color_at(e, nullptr, i, x, o);
            lay(e.mode, o, s, bc, bcover);
          }
          if (bcover > 0) {
            const float under = bcover * (1 - alpha), total = alpha + under;
            for (int k = 0; k < 3; ++k) c[k] = (alpha * c[k] + under * bc[k]) / total;
            alpha = total;
          }
        }
        uint8_t* o = &out.data[i * 4];
        o[0] = to8(c[0]), o[1] = to8(c[1]), o[2] = to8(c[2]), o[3] = to8(alpha * 255);
      }
    }
  });
  return out;
}


}  // namespace

bool draw_effects(const Value& fx, Pixels& px, int& left, int& top, const EffectsContext& ctx) {
  EffectKinds k;
  Drawing dr{ctx, {}, {}, {}, {}};
  if (!set_up(fx, px, left, top, k, dr)) return false;
  EffectLists fx_lists = build_effects(dr, k, ctx.interior);
  const bool alone = ctx.interior == InteriorEffects::Alone;
  // The strokes' depth as the whole rendering makes it, before their parts are split.
  const std::vector<float> depth = stroke_depth(dr, fx_lists.over, fx_lists.outer_strokes);
  if (ctx.interior != InteriorEffects::Drawn) {
    auto [drawn_alone, rest] = split_effects(std::move(fx_lists.over), fx_lists.interior);
    fx_lists.over = alone ? std::move(drawn_alone) : std::move(rest);
  }
  if (fx_lists.over.empty() && fx_lists.below.empty()) return false;
  px = paint_effects(dr, fx_lists.over, fx_lists.below, depth, std::move(px), left, top, alone);
  left = dr.grown.left;
  top = dr.grown.top;
  return true;
}

std::optional<SplitRendering> draw_effects_split(const Value& fx, const Pixels& px, int left, int top,
                                              const EffectsContext& ctx) {
  EffectKinds k;
  Drawing dr{ctx, {}, {}, {}, {}};
  if (!set_up(fx, px, left, top, k, dr)) return std::nullopt;
  EffectLists all = build_effects(dr, k, InteriorEffects::Drawn);
  if (all.interior == 0 && std::none_of(all.over.begin(), all.over.end(), inside_stroke)) return std::nullopt;
  // The strokes' depth and every effect's planes are made once for the three.
  const std::vector<float> depth = stroke_depth(dr, all.over, all.outer_strokes);
  SplitRendering out;
  out.whole = paint_effects(dr, all.over, all.below, depth, px, left, top, false);
  auto [alone, rest] = split_effects(std::move(all.over), all.interior);
  out.alone = paint_effects(dr, alone, {}, depth, px, left, top, true);
  out.without = paint_effects(dr, rest, all.below, depth, px, left, top, false);
  for (Pixels* p : {&out.whole, &out.without, &out.alone}) p->left = dr.grown.left, p->top = dr.grown.top;
  return out;
}

namespace {

// An effect below the layer alone over dr's grown area: its colour and its strength,
// hidden under the layer's shape where it is set to be.
Pixels paint_below_alone(const Drawing& dr, const Effect& e) {
  Pixels out;
  out.kind = Pixels::Kind::RGBA;
  out.width = dr.grown.width;
  out.height = dr.grown.height;
  out.left = dr.grown.left;
  out.top = dr.grown.top;
  allocate_buffer(out.data, dr.count() * 4, 0);
  for (size_t i = 0; i < dr.count(); ++i) {
    float s = strength_at(e, nullptr, i, 0);  // nothing below is painted
    if (e.knocked_out) s *= 1 - dr.shape.v[i] * (1 / 255.0f);
    float o[3];
    color_at(e, nullptr, i, 0, o);
    uint8_t* q = &out.data[i * 4];
    for (int k = 0; k < 3; ++k) q[k] = static_cast<uint8_t>(std::clamp(o[k], 0.0f, 255.0f) + 0.5f);
    q[3] = static_cast<uint8_t>(std::clamp(s, 0.0f, 1.0f) * 255 + 0.5f);
  }
  return out;
}

}  // namespace

std::optional<BelowEffectsRendering> draw_effects_below(const Value& fx, const Pixels& px, int left, int top,
                                                        const EffectsContext& ctx) {
  EffectKinds k;
  Drawing dr{ctx, {}, {}, {}, {}};
  if (!set_up(fx, px, left, top, k, dr)) return std::nullopt;
  EffectLists all = build_effects(dr, k, InteriorEffects::Drawn);
  auto mode_is = [&](auto test) { return std::any_of(all.below.begin(), all.below.end(), test); };
  if (!mode_is([](const Effect& e) { return e.mode != Blend::Normal; }) ||
      mode_is([](const Effect& e) { return e.mode == Blend::LinearDodge || e.mode == Blend::LinearBurn; }))
    return std::nullopt;
  const std::vector<float> depth = stroke_depth(dr, all.over, all.outer_strokes);
  BelowEffectsRendering out;
  out.layer = paint_effects(dr, all.over, {}, depth, px, left, top, false);
  out.layer.left = dr.grown.left, out.layer.top = dr.grown.top;
  for (const Effect& e : all.below) out.effects.push_back({paint_below_alone(dr, e), layer_blend_key(e.mode)});
  return out;
}

std::vector<BelowEffectsRendering::Effect> draw_below_effects_alone(const Value& fx, const Pixels& px, int left, int top,
                                                                   const EffectsContext& ctx) {
  EffectKinds k;
  Drawing dr{ctx, {}, {}, {}, {}};
  if (!set_up(fx, px, left, top, k, dr) || (k.shadows.empty() && k.outer_glows.empty())) return {};
  const EffectLists all = build_effects(dr, k, InteriorEffects::Left);
  std::vector<BelowEffectsRendering::Effect> out;
  for (const Effect& e : all.below) out.push_back({paint_below_alone(dr, e), layer_blend_key(e.mode)});
  return out;
}

void draw_effects_and_fill(const Value* fx, Pixels& px, int& left, int& top, const EffectsContext& ctx) {
  if (fx && draw_effects(*fx, px, left, top, ctx)) return;
  if (ctx.fill == 255) return;
  const size_t n = static_cast<size_t>(px.width) * px.height;
  for (size_t i = 0; i < n && i * 4 + 3 < px.data.size(); ++i) {
    uint8_t& a = px.data[i * 4 + 3];
    a = static_cast<uint8_t>((a * unsigned{ctx.fill} + 127) / 255);
  }
}

}  // namespace psd::detail
