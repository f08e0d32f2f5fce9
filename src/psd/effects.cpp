// Interior layer effects. Each effect is a layer of colour with a strength per
// pixel (its opacity, times a gradient's own alpha or a stroke's coverage),
// laid over the layer's colour in stacking order inside the layer's shape: the
// shape's alpha comes from the layer's pixels, and the fill opacity scales only
// the pixels themselves.
#include "psd/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/fill.h"

namespace psd::detail {

namespace {

bool enabled(const Value& effect) {
  const Value* v = effect.find("enab");
  return v && v->type() == Value::Type::Bool && v->as_bool();
}

// A percentage member as 0..1; absent or damaged values count as 100 %.
double fraction(const Value& effect, const char* key) {
  const double v = descriptor_number(effect.find(key), 100);
  return std::isfinite(v) ? std::clamp(v / 100, 0.0, 1.0) : 1.0;
}

// One effect, ready to draw: a flat colour or a gradient image of the layer's
// size, and for strokes the width of the band inside the edge that they cover.
struct Effect {
  double opacity = 1;
  Rgb8 color;
  std::optional<Pixels> gradient;
  double inner_width = -1;  // strokes only: pixels inside the edge
  bool interior = true;     // overlays; strokes are not
};

// The enabled effects of one kind: the list of the multi-effect form
// ("solidFillMulti") when present, its first entry topmost, else the single
// effect ("SoFi").
std::vector<const Value*> effects_of(const Value& fx, const char* single, const char* multi) {
  std::vector<const Value*> out;
  if (const Value* list = fx.find(multi); list && list->is_list()) {
    for (auto it = list->as_list().rbegin(); it != list->as_list().rend(); ++it)
      if (it->is_dict() && enabled(*it)) out.push_back(&*it);
  } else if (const Value* e = fx.find(single); e && e->is_dict() && enabled(*e)) {
    out.push_back(e);
  }
  std::erase_if(out, [](const Value* e) {
    const std::string mode = descriptor_enum(e->find("Md  "));
    return !mode.empty() && mode != "Nrml";
  });
  return out;
}

// Squared distance transform along one line (Felzenszwalb and Huttenlocher):
// d[q] = min over p of (q - p)^2 + f[p]. v, z: scratch of n and n + 1 entries.
void distance_1d(const double* f, int n, double* d, int* v, double* z) {
  constexpr double kInf = 1e30;
  int k = 0;
  v[0] = 0;
  z[0] = -kInf;
  z[1] = kInf;
  for (int q = 1; q < n; ++q) {
    auto meet = [&](int p) { return ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * q - 2.0 * p); };
    double s = meet(v[k]);
    while (s <= z[k]) s = meet(v[--k]);  // z[0] is below any meeting point: k stays >= 0
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = kInf;
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    const double dq = q - v[k];
    d[q] = dq * dq + f[v[k]];
  }
}

// How deep each pixel's centre lies inside the shape: the distance to its edge,
// negative outside. Pixels of alpha half or more measure to the nearest pixel below
// half (or beyond the layer's rectangle), less half a pixel, where the edge runs
// between the two; anti-aliased edge pixels place the edge by their alpha, so the
// depth changes smoothly with it and not in a step at half.
std::vector<float> depth_inside(const Pixels& px) {
  const int w = px.width, h = px.height;
  // One ring of outside pixels around the layer stands for everything beyond it.
  const int gw = w + 2, gh = h + 2;
  // Squared distances are kept in floats, capped beyond the widest stroke: exact
  // where they matter and no more memory than the layer's own pixels.
  constexpr float kFar = (kMaxStrokeSize + 2) * (kMaxStrokeSize + 2);
  std::vector<float> grid(static_cast<size_t>(gw) * gh, 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (px.data[(static_cast<size_t>(y) * w + x) * 4 + 3] >= 128)
        grid[static_cast<size_t>(y + 1) * gw + x + 1] = kFar;
  const int n = std::max(gw, gh);
  std::vector<double> f(n), d(n), z(n + 1);
  std::vector<int> v(n);
  for (int x = 0; x < gw; ++x) {
    for (int y = 0; y < gh; ++y) f[y] = grid[static_cast<size_t>(y) * gw + x];
    distance_1d(f.data(), gh, d.data(), v.data(), z.data());
    for (int y = 0; y < gh; ++y)
      grid[static_cast<size_t>(y) * gw + x] = static_cast<float>(std::min<double>(d[y], kFar));
  }
  // Rows in order, each read out before its depths are written to the front of the
  // grid (row y's depths land before grid row y + 1 starts), which then holds w x h.
  for (int y = 1; y <= h; ++y) {
    for (int x = 0; x < gw; ++x) f[x] = grid[static_cast<size_t>(y) * gw + x];
    distance_1d(f.data(), gw, d.data(), v.data(), z.data());
    for (int x = 1; x <= w; ++x) {
      const size_t i = static_cast<size_t>(y - 1) * w + x - 1;
      const uint8_t a = px.data[i * 4 + 3];
      const float by_alpha = a / 255.0f - 0.5f;  // for a partly covered pixel
      const float by_distance = static_cast<float>(std::sqrt(d[x])) - 0.5f;
      grid[i] = a < 128 ? by_alpha : a < 255 ? std::min(by_distance, by_alpha) : by_distance;
    }
  }
  grid.resize(static_cast<size_t>(w) * h);
  return grid;
}

Rgb8 effect_color(const Value& e, bool linear) {
  Rgb8 c;
  if (const Value* clr = e.find("Clr "); clr && clr->is_dict()) c = descriptor_color(*clr);
  if (linear) c = {linear_to_srgb8(c.r), linear_to_srgb8(c.g), linear_to_srgb8(c.b)};
  return c;
}

}  // namespace

bool draw_interior_effects(const std::vector<uint8_t>& lfx2, Pixels& px, int left, int top, int canvas_w, int canvas_h,
                           uint8_t fill, bool interior_group, bool linear_colors) {
  ByteReader r(lfx2.data(), lfx2.size(), "layer effects");
  r.u32();  // effects version (0)
  r.u32();  // descriptor version (16)
  const Value fx = parse_descriptor(r);
  if (const Value* on = fx.find("masterFXSwitch"); on && on->type() == Value::Type::Bool && !on->as_bool())
    return false;
  const int w = px.width, h = px.height;
  if (w <= 0 || h <= 0) return false;

  // Bottom to top: gradient overlays, colour overlays, strokes.
  std::vector<Effect> effects;
  for (const Value* e : effects_of(fx, "GrFl", "gradientFillMulti")) {
    Effect g;
    g.opacity = fraction(*e, "Opct");
    g.gradient = gradient_pixels(*e, left, top, w, h, canvas_w, canvas_h);
    effects.push_back(std::move(g));
  }
  for (const Value* e : effects_of(fx, "SoFi", "solidFillMulti"))
    effects.push_back({fraction(*e, "Opct"), effect_color(*e, linear_colors), std::nullopt, -1});
  for (const Value* e : effects_of(fx, "FrFX", "frameFXMulti")) {
    const std::string style = descriptor_enum(e->find("Styl"));
    const std::string paint = descriptor_enum(e->find("PntT"));
    double size = descriptor_number(e->find("Sz  "), 1);
    if (!std::isfinite(size) || size <= 0) continue;
    size = std::min(size, kMaxStrokeSize);
    Effect s;
    s.interior = false;
    if (style == "InsF")
      s.inner_width = size;
    else if (style == "CtrF")
      s.inner_width = size / 2;  // the outer half is beyond the layer
    else
      continue;  // outside strokes lie beyond the layer's pixels
    s.opacity = fraction(*e, "Opct");
    if (paint == "GrFl")
      s.gradient = gradient_pixels(*e, left, top, w, h, canvas_w, canvas_h);
    else if (paint.empty() || paint == "SClr")
      s.color = effect_color(*e, linear_colors);
    else
      continue;  // pattern strokes need pattern data
    effects.push_back(std::move(s));
  }
  if (effects.empty()) return false;

  const auto is_stroke = [](const Effect& e) { return e.inner_width >= 0; };
  std::vector<float> depth;
  if (std::any_of(effects.begin(), effects.end(), is_stroke)) depth = depth_inside(px);

  const size_t n = static_cast<size_t>(w) * h;
  const float fill_share = fill / 255.0f;
  // The colour c and coverage inside the shape at pixel i, effect by effect; returns
  // the coverage. Interior effects blended as a group take the fill opacity with the
  // pixels.
  auto mix = [&](size_t i, float* c) {
    float cover = interior_group ? 1.0f : fill_share;
    bool grouped = !interior_group;
    for (const Effect& e : effects) {
      if (!grouped && !e.interior) {
        cover *= fill_share;
        grouped = true;
      }
      float strength = static_cast<float>(e.opacity);
      float o[3] = {float(e.color.r), float(e.color.g), float(e.color.b)};
      if (e.gradient) {
        const uint8_t* g = &e.gradient->data[i * 4];
        o[0] = g[0], o[1] = g[1], o[2] = g[2];
        strength *= g[3] * (1 / 255.0f);
      }
      // The share of the pixel's width within the band [0, inner_width] of depth.
      if (e.inner_width >= 0) strength *= std::clamp(static_cast<float>(e.inner_width) - depth[i] + 0.5f, 0.0f, 1.0f);
      if (strength <= 0) continue;
      const float below = cover * (1 - strength);
      const float total = strength + below;
      for (int k = 0; k < 3; ++k) c[k] = (strength * o[k] + below * c[k]) / total;
      cover = total;
    }
    if (!grouped) cover *= fill_share;
    return std::min(cover, 1.0f);
  };
  // Values stay within 0..255 (weighted means of such values); + 0.5 rounds.
  auto to8 = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };

  const bool uniform = depth.empty() && std::none_of(effects.begin(), effects.end(),
                                                     [](const Effect& e) { return e.gradient.has_value(); });
  if (uniform) {
    // Flat overlays treat every pixel alike: each channel value maps through a table.
    std::array<std::array<uint8_t, 256>, 4> table;
    float cover = 1;
    for (int v = 0; v < 256; ++v) {
      float c[3] = {float(v), float(v), float(v)};
      cover = mix(0, c);
      for (int k = 0; k < 3; ++k) table[k][v] = to8(c[k]);
    }
    for (int v = 0; v < 256; ++v) table[3][v] = to8(v * cover);
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = &px.data[i * 4];
      for (int k = 0; k < 4; ++k) p[k] = table[k][p[k]];
    }
    return true;
  }
  // Transparent pixels are coloured too (unseen), so the colour runs on evenly under
  // edges whose alpha differs a little.
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = &px.data[i * 4];
    float c[3] = {float(p[0]), float(p[1]), float(p[2])};
    const float cover = mix(i, c);
    for (int k = 0; k < 3; ++k) p[k] = to8(c[k]);
    p[3] = to8(p[3] * cover);
  }
  return true;
}

}  // namespace psd::detail
