// Fidelity of the PSD import against Photoshop's own composites: every corpus document
// with a usable stored composite is imported through the real route, its layer records
// are composited by the canvas rules the page uses (source-over with each record's
// blend mode, opacity, visibility and clipping to the nearest unclipped layer below),
// and the result is held against the document's merged image. A document whose reply
// says it has 32 bits a channel composites in linear light, as the page and Photoshop
// composite it. Each document must reach
// the PSNR its row of the table gives; every figure is printed on each run, with the
// share of the corpus at 35 dB and the median.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/import/psd_import.h"
#include "image/image.h"
#include "psd/psd.h"
#include "test_support.h"

namespace layova {
namespace {

namespace fs = std::filesystem;

// The figure given to documents that match exactly (no error to measure).
constexpr double kExact = 99.0;
// A document at or above this many dB counts as drawing the same.
constexpr double kGoodPsnr = 35.0;

// Per-document floor in dB, by path under the corpus folder. Documents without a usable
// stored composite do not appear. Floors sit half a dB under the measured figure, so
// that a regression shows; exact matches (99) must stay above 98.
const std::map<std::string, double> kFloors = {
    {"0layers.psb", 98.0},
    {"0layers.psd", 98.0},
    {"0layers_tblocks.psb", 98.0},
    {"0layers_tblocks.psd", 98.0},
    {"16bit5x5.psb", 98.0},
    {"16bit5x5.psd", 98.0},
    {"1layer.psb", 98.0},
    {"1layer.psd", 98.0},
    {"1layer2.psd", 98.0},
    {"2layers.psb", 66.3},
    {"2layers.psd", 60.6},
    {"300dpi.psb", 56.9},
    {"300dpi.psd", 56.9},
    {"32bit.psb", 98.0},
    {"32bit.psd", 98.0},
    {"32bit5x5.psb", 98.0},
    {"32bit5x5.psd", 98.0},
    {"adjustments/adjustment_backdrop_test.psd", 21.3},
    {"adjustments/adjustment_clipping.psd", 13.8},
    {"adjustments/adjustment_nested_composition_1.psd", 11.6},
    {"adjustments/adjustment_nested_composition_2.psd", 9.7},
    {"adjustments/adjustment_nested_composition_3.psd", 16.1},
    {"adjustments/adjustment_nested_composition_4.psd", 9.4},
    {"adjustments/adjustment_nested_composition_5.psd", 12.6},
    {"adjustments/brightnesscontrast_cmyk.psd", 11.7},
    {"adjustments/brightnesscontrast_grayscale.psd", 13.9},
    {"adjustments/brightnesscontrast_legacy_cmyk.psd", 16.2},
    {"adjustments/brightnesscontrast_legacy_grayscale.psd", 27.7},
    {"adjustments/brightnesscontrast_legacy_rgb.psd", 17.8},
    {"adjustments/brightnesscontrast_rgb.psd", 13.6},
    {"adjustments/curves_cmyk.psd", 10.0},
    {"adjustments/curves_grayscale.psd", 15.4},
    {"adjustments/curves_rgb.psd", 13.2},
    {"adjustments/exposure_grayscale.psd", 10.2},
    {"adjustments/exposure_rgb.psd", 10.6},
    {"adjustments/huesaturation_colorize_rgb.psd", 12.0},
    {"adjustments/huesaturation_lightness_rgb.psd", 8.4},
    {"adjustments/huesaturation_rgb.psd", 12.9},
    {"adjustments/huesaturation_saturation_rgb.psd", 19.6},
    {"adjustments/invert_cmyk.psd", 9.1},
    {"adjustments/invert_grayscale.psd", 6.9},
    {"adjustments/invert_rgb.psd", 7.7},
    {"adjustments/levels_cmyk.psd", 13.3},
    {"adjustments/levels_grayscale.psd", 15.7},
    {"adjustments/levels_rgb.psd", 14.3},
    {"adjustments/posterize_16bits_cmyk.psd", 15.4},
    {"adjustments/posterize_16bits_grayscale.psd", 16.0},
    {"adjustments/posterize_16bits_rgb.psd", 19.8},
    {"adjustments/posterize_cmyk.psd", 21.6},
    {"adjustments/posterize_grayscale.psd", 19.2},
    {"adjustments/posterize_rgb.psd", 19.8},
    {"adjustments/threshold_16bits_grayscale.psd", 5.1},
    {"adjustments/threshold_16bits_rgb.psd", 6.9},
    {"adjustments/threshold_cmyk.psd", 7.4},
    {"adjustments/threshold_grayscale.psd", 8.0},
    {"adjustments/threshold_rgb.psd", 6.9},
    {"advanced-blending.psd", 12.8},
    {"artboard-bgcolor.psd", 6.6},
    {"artboard.psd", 40.9},
    {"background-red-opacity-80.psd", 75.1},
    {"blend-modes/cmyk-blend-modes.psd", 15.1},
    {"blend-modes/color-burn.psd", 56.4},
    {"blend-modes/color-dodge.psd", 55.1},
    {"blend-modes/color.psd", 56.7},
    {"blend-modes/darken.psd", 58.0},
    {"blend-modes/darker-color.psd", 16.0},
    {"blend-modes/difference.psd", 53.8},
    {"blend-modes/dissolve.psd", 7.9},
    {"blend-modes/divide.psd", 14.0},
    {"blend-modes/exclusion.psd", 53.8},
    {"blend-modes/gray-blend-modes.psd", 23.9},
    {"blend-modes/hard-light.psd", 52.4},
    {"blend-modes/hard-mix.psd", 16.8},
    {"blend-modes/hue.psd", 54.4},
    {"blend-modes/lighten.psd", 53.8},
    {"blend-modes/lighter-color.psd", 17.6},
    {"blend-modes/linear-burn.psd", 58.0},
    {"blend-modes/linear-dodge.psd", 17.8},
    {"blend-modes/linear-light.psd", 49.5},
    {"blend-modes/luminosity.psd", 52.3},
    {"blend-modes/multiply.psd", 58.0},
    {"blend-modes/normal.psd", 55.2},
    {"blend-modes/overlay.psd", 57.4},
    {"blend-modes/pass-through.psd", 55.2},
    {"blend-modes/pin-light.psd", 17.3},
    {"blend-modes/rgb-blend-modes.psd", 14.8},
    {"blend-modes/saturation.psd", 52.7},
    {"blend-modes/screen.psd", 53.8},
    {"blend-modes/soft-light.psd", 52.1},
    {"blend-modes/subtract.psd", 17.3},
    {"blend-modes/vivid-light.psd", 16.2},
    {"broken-groups.psb", 81.1},
    {"broken-groups.psd", 81.1},
    {"clip-adjustment.psd", 18.5},
    {"clipping-mask.psb", 78.8},
    {"clipping-mask.psd", 79.1},
    {"clipping-mask2.psd", 16.6},
    {"clipping-mask3.psd", 98.0},
    {"clipping-mask4.psd", 10.5},
    {"clipping-mask5.psd", 65.4},
    {"cmyk-alpha-spot.psd", 98.0},
    {"cmyk-spot.psd", 98.0},
    {"colormodes/4x4_16bit_cmyk.psd", 35.6},
    {"colormodes/4x4_16bit_grayscale.psd", 31.6},
    {"colormodes/4x4_16bit_lab.psd", 38.4},
    {"colormodes/4x4_16bit_multichannel.psd", 98.0},
    {"colormodes/4x4_16bit_rgb.psd", 56.6},
    {"colormodes/4x4_1bit_bitmap.psd", 98.0},
    {"colormodes/4x4_32bit_grayscale.psd", 26.7},
    {"colormodes/4x4_32bit_rgb.psd", 48.8},
    {"colormodes/4x4_8bit_cmyk.psd", 55.4},
    {"colormodes/4x4_8bit_duotone.psd", 52.6},
    {"colormodes/4x4_8bit_grayscale.psd", 51.2},
    {"colormodes/4x4_8bit_index_color.psd", 98.0},
    {"colormodes/4x4_8bit_lab.psd", 98.0},
    {"colormodes/4x4_8bit_rgb.psd", 98.0},
    {"colormodes/4x4_8bit_rgba.psd", 55.9},
    {"colorprofiles/north_america_newspaper.psd", 54.9},
    {"descriptors/stroke-color-descriptors-gray.psd", 69.9},
    {"descriptors/stroke-color-descriptors-hsb-with-rgb-mode.psd", 98.0},
    {"descriptors/stroke-color-descriptors-lab.psd", 45.9},
    {"descriptors/stroke-color-descriptors-rgb.psd", 69.3},
    {"effect-stroke-gradient.psd", 18.5},
    {"effects/double-stroke-effects.psd", 73.4},
    {"effects/shape-fx.psd", 9.8},
    // Its effects follow the outline rasterised from the path, about 0.4 pixel inside
    // the one its stored pixels hold: the inside stroke is a pixel too wide (27.6 dB
    // when drawn from the stored outline).
    {"effects/shape-fx2.psd", 22.7},
    {"effects/stroke-composite.psd", 18.1},
    {"effects/stroke-effect-transparent-shape.psd", 98.0},
    {"effects/stroke-effects.psd", 28.1},
    {"effects/stroke-without-vector-mask.psd", 71.4},
    {"empty-group.psd", 98.0},
    {"empty-layer.psb", 98.0},
    {"empty-layer.psd", 98.0},
    {"fill_adjustments.psd", 14.4},
    {"gradient-fill.psb", 63.0},
    {"gradient-fill.psd", 63.0},
    {"gradient-sizes.psd", 53.7},
    {"gradient-styles.psd", 57.1},
    {"gray0.psb", 65.7},
    {"gray0.psd", 65.7},
    {"gray1.psb", 84.5},
    {"gray1.psd", 84.9},
    {"group-clipping/group-clipping.psd", 10.9},
    {"group.psb", 98.0},
    {"group.psd", 98.0},
    {"hidden-groups.psb", 79.0},
    {"hidden-groups.psd", 79.0},
    {"hidden-layer.psb", 98.0},
    {"hidden-layer.psd", 98.0},
    {"history.psb", 98.0},
    {"history.psd", 98.0},
    {"issues/issue397.psd", 98.0},
    {"layer_comps.psb", 37.8},
    {"layer_comps.psd", 37.9},
    {"layer_effects.psd", 31.1},
    {"layer_mask_data.psb", 47.8},
    {"layer_mask_data.psd", 51.0},
    {"layer_params.psb", 32.3},
    {"layer_params.psd", 32.3},
    {"layers/black-and-white.psd", 98.0},
    {"layers/brightness-contrast.psd", 98.0},
    {"layers/channel-mixer.psd", 98.0},
    {"layers/color-balance.psd", 98.0},
    {"layers/color-lookup.psd", 98.0},
    {"layers/curves-with-vectormask.psd", 98.0},
    {"layers/curves.psd", 98.0},
    {"layers/exposure.psd", 98.0},
    {"layers/gradient-fill.psd", 98.0},
    {"layers/gradient-map-v3-classic.psd", 98.0},
    {"layers/gradient-map-v3-linear.psd", 98.0},
    {"layers/gradient-map-v3-perceptual.psd", 98.0},
    {"layers/gradient-map.psd", 98.0},
    {"layers/group.psd", 98.0},
    {"layers/hue-saturation.psd", 98.0},
    {"layers/invert.psd", 98.0},
    {"layers/levels.psd", 98.0},
    {"layers/pattern-fill.psb", 98.0},
    {"layers/pattern-fill.psd", 98.0},
    {"layers/photo-filter.psd", 98.0},
    {"layers/pixel-layer.psd", 70.6},
    {"layers/posterize.psd", 98.0},
    {"layers/selective-color.psd", 98.0},
    {"layers/shape-layer.psd", 70.6},
    {"layers/smartobject-layer.psd", 98.0},
    {"layers/solid-color-fill.psd", 98.0},
    {"layers/threshold.psd", 98.0},
    {"layers/type-layer.psd", 98.0},
    {"layers/vibrance.psd", 98.0},
    {"mask-density-layermask.psd", 69.6},
    {"mask-density-layervectormask.psd", 98.0},
    {"mask-density-vectormask.psd", 98.0},
    {"mask-disabled.psd", 98.0},
    {"mask-index.psd", 98.0},
    {"mask-vector-density.psd", 98.0},
    {"mask.psb", 84.7},
    {"mask.psd", 84.7},
    {"masks.psb", 49.3},
    {"masks.psd", 44.2},
    {"masks2.psb", 41.6},
    {"masks2.psd", 41.6},
    {"masks3.psd", 56.7},
    {"metadata.psb", 98.0},
    {"metadata.psd", 98.0},
    {"note.psb", 98.0},
    {"opacity-fill.psd", 59.0},
    {"passthrough_blendmodes1.psd", 58.7},
    {"passthrough_blendmodes2.psd", 60.7},
    {"passthrough_blendmodes3.psd", 50.7},
    {"passthrough_clipping_mask_adjustment.psd", 12.2},
    {"passthrough_clipping_mask_blendmode.psd", 24.6},
    {"passthrough_fill_adjustment.psd", 18.2},
    {"passthrough_fill_blendmode.psd", 16.4},
    {"passthrough_opacity.psd", 9.9},
    {"passthrough_vector_mask.psd", 18.9},
    {"path-operations/combine-group.psd", 98.0},
    {"path-operations/combine.psd", 77.4},
    {"path-operations/exclude-first.psd", 98.0},
    {"path-operations/exclude-group.psd", 98.0},
    {"path-operations/exclude.psd", 72.4},
    {"path-operations/intersect-all.psd", 71.1},
    {"path-operations/intersect-first.psd", 69.0},
    {"path-operations/intersect-group.psd", 98.0},
    {"path-operations/subtract-all.psd", 69.6},
    {"path-operations/subtract-first.psd", 79.9},
    {"path-operations/subtract-group.psd", 98.0},
    {"path-operations/subtract-second.psd", 84.2},
    {"patterns.psd", 60.3},
    {"pen-text.psb", 52.7},
    {"pen-text.psd", 48.0},
    {"placedLayer.psb", 80.4},
    {"placedLayer.psd", 80.4},
    {"semi-transparent-layers.psb", 98.0},
    {"semi-transparent-layers.psd", 98.0},
    {"slices.psb", 98.0},
    {"slices.psd", 98.0},
    {"smart-object-slice.psb", 77.4},
    {"smart-object-slice.psd", 77.5},
    {"stroke.psd", 73.5},
    {"text.psb", 43.1},
    {"text.psd", 98.0},
    {"third-party-psds/cactus_top.psd", 64.2},
    {"transparency/clip-opacity.psd", 57.3},
    {"transparency/fill-opacity.psd", 63.6},
    {"transparency/knockout-isolated-groups.psd", 11.1},
    {"transparency/transparency-group.psd", 18.1},
    {"transparentbg-gimp.psb", 98.0},
    {"transparentbg-gimp.psd", 98.0},
    {"transparentbg.psb", 51.2},
    {"transparentbg.psd", 48.1},
    {"vector-mask-disabled.psd", 98.0},
    {"vector-mask.psb", 98.0},
    {"vector-mask.psd", 55.1},
    {"vector-mask2.psd", 48.4},
    {"vector-mask3.psd", 98.0},
};

// ---- The canvas compositor ------------------------------------------------------

// A straight-alpha colour with components in 0..1.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};

struct Canvas {
  int width = 0, height = 0;
  std::vector<Px> px;
  Canvas(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h) {}
};

double lum(double r, double g, double b) { return 0.3 * r + 0.59 * g + 0.11 * b; }

void clip_color(double& r, double& g, double& b) {
  const double l = lum(r, g, b);
  const double n = std::min({r, g, b}), x = std::max({r, g, b});
  if (n < 0) {
    r = l + (r - l) * l / (l - n);
    g = l + (g - l) * l / (l - n);
    b = l + (b - l) * l / (l - n);
  }
  if (x > 1) {
    r = l + (r - l) * (1 - l) / (x - l);
    g = l + (g - l) * (1 - l) / (x - l);
    b = l + (b - l) * (1 - l) / (x - l);
  }
}

void set_lum(double& r, double& g, double& b, double l) {
  const double d = l - lum(r, g, b);
  r += d, g += d, b += d;
  clip_color(r, g, b);
}

double sat(double r, double g, double b) { return std::max({r, g, b}) - std::min({r, g, b}); }

void set_sat(double& r, double& g, double& b, double s) {
  double* c[3] = {&r, &g, &b};
  std::sort(c, c + 3, [](double* x, double* y) { return *x < *y; });
  if (*c[2] > *c[0]) {
    *c[1] = (*c[1] - *c[0]) * s / (*c[2] - *c[0]);
    *c[2] = s;
  } else {
    *c[1] = *c[2] = 0;
  }
  *c[0] = 0;
}

double separable(const std::string& op, double cb, double cs) {
  if (op == "multiply") return cb * cs;
  if (op == "screen") return cb + cs - cb * cs;
  if (op == "overlay") return separable("hard-light", cs, cb);
  if (op == "darken") return std::min(cb, cs);
  if (op == "lighten") return std::max(cb, cs);
  if (op == "color-dodge") return cb == 0 ? 0 : cs >= 1 ? 1 : std::min(1.0, cb / (1 - cs));
  if (op == "color-burn") return cb >= 1 ? 1 : cs <= 0 ? 0 : 1 - std::min(1.0, (1 - cb) / cs);
  if (op == "hard-light") return cs <= 0.5 ? cb * 2 * cs : separable("screen", cb, 2 * cs - 1);
  if (op == "soft-light") {
    if (cs <= 0.5) return cb - (1 - 2 * cs) * cb * (1 - cb);
    const double d = cb <= 0.25 ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
    return cb + (2 * cs - 1) * (d - cb);
  }
  if (op == "difference") return std::abs(cb - cs);
  if (op == "exclusion") return cb + cs - 2 * cb * cs;
  return cs;
}

// B(Cb, Cs) of the W3C compositing rules for one of the canvas's blend modes.
Px blend(const std::string& op, const Px& b, const Px& s) {
  Px r = s;
  if (op == "hue" || op == "saturation" || op == "color" || op == "luminosity") {
    if (op == "hue") {
      r = s;
      set_sat(r.r, r.g, r.b, sat(b.r, b.g, b.b));
      set_lum(r.r, r.g, r.b, lum(b.r, b.g, b.b));
    } else if (op == "saturation") {
      r = b;
      set_sat(r.r, r.g, r.b, sat(s.r, s.g, s.b));
      set_lum(r.r, r.g, r.b, lum(b.r, b.g, b.b));
    } else if (op == "color") {
      r = s;
      set_lum(r.r, r.g, r.b, lum(b.r, b.g, b.b));
    } else {
      r = b;
      set_lum(r.r, r.g, r.b, lum(s.r, s.g, s.b));
    }
    return r;
  }
  r.r = separable(op, b.r, s.r);
  r.g = separable(op, b.g, s.g);
  r.b = separable(op, b.b, s.b);
  return r;
}

// Draws `src` (straight alpha, placed at its origin on the canvas) onto dst with a
// global alpha and a canvas compositing operation, as a 2D context's drawImage does.
// Operations outside the canvas's set draw as source-over, as the page does.
void draw(Canvas& dst, const Canvas& src, int left, int top, double alpha, const std::string& op) {
  const bool atop = op == "source-atop", dest_in = op == "destination-in", lighter = op == "lighter";
  const bool plain = op == "source-over" || atop || dest_in || lighter;
  for (int y = 0; y < dst.height; ++y) {
    const int sy = y - top;
    for (int x = 0; x < dst.width; ++x) {
      const int sx = x - left;
      Px s;
      if (sy >= 0 && sy < src.height && sx >= 0 && sx < src.width) s = src.px[static_cast<size_t>(sy) * src.width + sx];
      Px& d = dst.px[static_cast<size_t>(y) * dst.width + x];
      const double as = s.a * alpha, ab = d.a;
      if (dest_in) {  // Fa = 0, Fb = as
        d.a = ab * as;
        continue;
      }
      if (as == 0) continue;
      Px cs = s;
      if (!plain && ab > 0) {
        const Px m = blend(op, d, s);
        cs.r = (1 - ab) * s.r + ab * m.r;
        cs.g = (1 - ab) * s.g + ab * m.g;
        cs.b = (1 - ab) * s.b + ab * m.b;
      }
      const double fa = atop ? ab : 1, fb = lighter ? 1 : 1 - as;
      const double ao = std::min(1.0, as * fa + ab * fb);
      if (ao <= 0) {
        d = Px{};
        continue;
      }
      auto mix = [&](double c_s, double c_b) { return std::min(1.0, (as * fa * c_s + ab * fb * c_b)) / ao; };
      d = Px{mix(cs.r, d.r), mix(cs.g, d.g), mix(cs.b, d.b), ao};
    }
  }
}

struct Record {
  bool visible = true, clipping = false;
  double opacity = 1;
  std::string op;
  int left = 0, top = 0;
  Canvas image{0, 0};
};

// sRGB's transfer curve both ways, for documents that composite in linear light.
double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double linear_to_srgb(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

Canvas to_canvas(const image::Image& img, bool linear) {
  Canvas c(img.width, img.height);
  auto channel = [&](uint8_t v) { return linear ? srgb_to_linear(v / 255.0) : v / 255.0; };
  for (size_t i = 0; i < c.px.size(); ++i) {
    const uint8_t* p = &img.pixels[i * 4];
    c.px[i] = Px{channel(p[0]), channel(p[1]), channel(p[2]), p[3] / 255.0};
  }
  return c;
}

Record read_record(const Json& layer, bool linear) {
  Record r;
  r.visible = layer.at("visible").get<bool>();
  r.clipping = layer.at("clipping").get<bool>();
  r.opacity = layer.at("opacity").get<double>();
  r.op = layer.at("blendMode").get<std::string>();
  r.left = layer.at("bounds").at("left").get<int>();
  r.top = layer.at("bounds").at("top").get<int>();
  const std::string uri = layer.at("image").get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  auto bytes = testing_support::base64_decode(uri.substr(prefix.size()));
  r.image = to_canvas(image::decode_rgba(bytes.data(), bytes.size()), linear);
  // An adjustment record's image is its mask (white, the mask as alpha), which the
  // page applies the adjustment through rather than drawing it. Adjustments are not
  // applied here (their documents are left out of the share), so it draws nothing.
  if (layer.contains("adjustment")) r.image = Canvas(r.image.width, r.image.height);
  return r;
}

// The page's `composite`: layers bottom to top; a base and the clipped layers above it
// are drawn together on a scratch canvas, which goes down with the base's opacity and
// blend mode.
Canvas composite(const Json& reply) {
  const int w = reply.at("width").get<int>(), h = reply.at("height").get<int>();
  const bool linear = reply.value("depth", 8) == 32;
  std::vector<Record> order;
  for (const Json& l : reply.at("layers")) order.push_back(read_record(l, linear));
  std::reverse(order.begin(), order.end());
  Canvas out(w, h);
  size_t i = 0;
  while (i < order.size()) {
    const Record& base = order[i];
    std::vector<const Record*> shown;
    size_t j = i + 1;
    for (; j < order.size() && order[j].clipping; ++j)
      if (order[j].visible && order[j].opacity > 0) shown.push_back(&order[j]);
    i = j;
    if (!base.visible) continue;
    if (shown.empty()) {
      draw(out, base.image, base.left, base.top, base.opacity, base.op);
      continue;
    }
    Canvas group(w, h);
    draw(group, base.image, base.left, base.top, 1, "source-over");
    std::optional<Canvas> base_only;
    for (const Record* c : shown) {
      if (c->op == "source-over") {
        draw(group, c->image, c->left, c->top, c->opacity, "source-atop");
        continue;
      }
      if (!base_only) {
        base_only.emplace(w, h);
        draw(*base_only, base.image, base.left, base.top, 1, "source-over");
      }
      Canvas t(w, h);
      draw(t, c->image, c->left, c->top, c->opacity, "source-over");
      draw(t, *base_only, 0, 0, 1, "destination-in");
      draw(group, t, 0, 0, 1, c->op);
    }
    draw(out, group, 0, 0, base.opacity, base.op);
  }
  if (linear)
    for (Px& p : out.px) p = Px{linear_to_srgb(p.r), linear_to_srgb(p.g), linear_to_srgb(p.b), p.a};
  return out;
}

// PSNR of the two images flattened onto white, over the colour channels.
double psnr_on_white(const Canvas& a, const psd::Pixels& b) {
  if (a.width != b.width || a.height != b.height) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i) {
    const Px& p = a.px[i];
    const uint8_t* q = &b.data[i * 4];
    const double qa = q[3] / 255.0;
    const double ca[3] = {p.r, p.g, p.b};
    for (int c = 0; c < 3; ++c) {
      const double va = 255.0 * (ca[c] * p.a + (1 - p.a));
      const double vb = q[c] * qa + 255.0 * (1 - qa);
      sum += (va - vb) * (va - vb);
    }
  }
  return std::min(kExact, testing_support::psnr_db(sum, static_cast<double>(a.px.size()) * 3, kExact));
}

// ---- Which documents count ------------------------------------------------------

// False when the document says its merged image is no real composite (image resource
// 1057, VersionInfo: a 4-byte version, then "has real merged data").
bool has_real_composite(const psd::Document& doc) {
  const auto* v = doc.resource(1057);
  return !v || v->size() < 5 || (*v)[4] != 0;
}

bool is_adjustment(const std::string& kind) {
  static const char* const kAdjustments[] = {
      "brightnesscontrast", "levels", "curves", "exposure", "vibrance", "huesaturation",
      "colorbalance", "blackandwhite", "photofilter", "channelmixer", "colorlookup", "invert",
      "posterize", "threshold", "gradientmap", "selectivecolor"};
  for (const char* k : kAdjustments)
    if (kind == k) return true;
  return false;
}

// Photoshop's blend modes that the canvas has (the rest are drawn with a stand-in).
bool canvas_has(const std::string& key) {
  static const char* const kKeys[] = {"norm", "mul ", "scrn", "over", "dark", "lite", "div ", "idiv",
                                      "hLit", "sLit", "diff", "smud", "hue ", "sat ", "colr", "lum ", "pass"};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

// Why the document's look lies beyond what a flat list of canvas layers can draw, or
// "" when it does not: a shown adjustment layer; a shown layer in a blend mode the
// canvas lacks; a shown group that blends as one (opacity below full, a blend mode
// other than pass-through, or normal mode around members with blend modes of their own).
std::string beyond_canvas(const psd::Document& doc) {
  for (const psd::Layer* l : doc.walk()) {
    if (!l->is_visible()) continue;
    if (is_adjustment(l->kind())) return "adjustment layer";
    if (!canvas_has(l->blend_mode())) return "blend mode '" + l->blend_mode() + "'";
    if (!l->is_group()) continue;
    if (l->opacity() < 255) return "group opacity";
    if (l->blend_mode() == "pass") continue;
    if (l->blend_mode() != "norm") return "group blend mode";
    for (const psd::Layer* m : l->children())
      if (m->is_visible() && m->blend_mode() != "norm" && m->blend_mode() != "pass") return "isolated group";
  }
  return "";
}

struct Result {
  std::string name;
  double psnr = 0;
  std::string excluded;  // why the share leaves it out, or ""
  std::string error;     // what went wrong on the way, or ""
  bool usable = true;
};

Result measure(const fs::path& path, const std::string& name, const std::string& spool) {
  Result r;
  r.name = name;
  try {
    auto doc = psd::Document::open_file(path.string());
    std::optional<psd::Pixels> merged;
    try {
      merged = doc->merged();
    } catch (const psd::Error&) {
    }
    if (!merged || !has_real_composite(*doc)) {
      r.usable = false;
      return r;
    }
    r.excluded = beyond_canvas(*doc);
    auto bytes = testing_support::read_file(path.string());
    Reply reply = with_json_body(import_psd(std::string(bytes.begin(), bytes.end()), spool));
    if (reply.status != 200) {
      r.error = reply.body.value("error", "import failed");
      return r;
    }
    r.psnr = psnr_on_white(composite(reply.body), *merged);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

TEST(ImportPsdComposite, CorpusDocumentsReachTheirFloors) {
  const fs::path root = testing_support::corpus_path("");
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".psd" || ext == ".psb"))
      files.emplace_back(e.path(), fs::relative(e.path(), root).generic_string());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_FALSE(files.empty());

  testing_support::TempDir spool;
  std::vector<Result> results(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) results[i] = measure(files[i].first, files[i].second, spool.path());
  };
  std::vector<std::thread> threads;
  const unsigned n_threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  std::vector<double> counted;
  int good = 0, usable = 0;
  for (const Result& r : results) {
    if (!r.usable) continue;
    ++usable;
    std::printf("%-60s %6.2f dB%s%s\n", r.name.c_str(), r.psnr,
                r.excluded.empty() ? "" : ("  (left out: " + r.excluded + ")").c_str(),
                r.error.empty() ? "" : ("  error: " + r.error).c_str());
    EXPECT_TRUE(r.error.empty()) << r.name << ": " << r.error;
    auto floor = kFloors.find(r.name);
    if (floor == kFloors.end()) {
      ADD_FAILURE() << r.name << ": no floor in the table (measured " << r.psnr << " dB)";
    } else {
      EXPECT_GE(r.psnr, floor->second) << r.name;
    }
    if (!r.excluded.empty()) continue;
    counted.push_back(r.psnr);
    if (r.psnr >= kGoodPsnr) ++good;
  }
  ASSERT_FALSE(counted.empty());
  std::sort(counted.begin(), counted.end());
  const size_t m = counted.size();
  const double median = m % 2 ? counted[m / 2] : (counted[m / 2 - 1] + counted[m / 2]) / 2;
  std::printf("%d documents with a usable composite, %zu counted (the rest left out): %d (%.1f %%) at %.0f dB or "
              "more, median %.2f dB\n",
              usable, m, good, 100.0 * good / m, kGoodPsnr, median);
}

}  // namespace
}  // namespace layova
