// Blend mode formulas for layer effects.
#include "psd/blend.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "psd/descriptor.h"

namespace psd::detail {

namespace {

// One channel of a separable mode: backdrop b, source s, both 0..1.
float blend_channel(Blend m, float b, float s) {
  // The edge tests run in a fixed order. ColorBurn checks b >= 1 before s <= 0, so a white
  // backdrop stays white even under black, and the second test keeps the division off zero.
  // ColorDodge mirrors this: black stays black even under white. Burn of b 0.8 by s 0.5 gives 1 -
  // 0.2 / 0.5 = 0.6.
  switch (m) {
    case Blend::Darken: return std::min(b, s);
    case Blend::Multiply: return b * s;
    case Blend::ColorBurn: return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0f, (1 - b) / s);
    case Blend::LinearBurn: return std::max(0.0f, b + s - 1);
    case Blend::Lighten: return std::max(b, s);
    case Blend::Screen: return b + s - b * s;
    case Blend::ColorDodge: return b <= 0 ? 0 : s >= 1 ? 1 : std::min(1.0f, b / (1 - s));
    case Blend::LinearDodge: return std::min(1.0f, b + s);
    case Blend::Overlay: return b <= 0.5f ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case Blend::HardLight: return s <= 0.5f ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case Blend::SoftLight: {
      if (s <= 0.5f) return b - (1 - 2 * s) * b * (1 - b);
      // The two curves meet at b = 0.25, where both give 0.5, so the result has no step there.
      const float d = b <= 0.25f ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
      return b + (2 * s - 1) * (d - b);
    }
    case Blend::VividLight:
      // Each half of the source range is stretched to 0..1 for its own formula: s 0.25 burns with
      // 0.5, s 0.75 dodges with 0.5. At s = 0.5 the burn gets 1 and returns b unchanged.
      return s <= 0.5f ? blend_channel(Blend::ColorBurn, b, 2 * s) : blend_channel(Blend::ColorDodge, b, 2 * s - 1);
    case Blend::LinearLight: return std::clamp(b + 2 * s - 1, 0.0f, 1.0f);
    case Blend::PinLight: return s <= 0.5f ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    case Blend::HardMix: return b + s >= 1 ? 1.0f : 0.0f;
    case Blend::Difference: return std::abs(b - s);
    case Blend::Exclusion: return b + s - 2 * b * s;
    case Blend::Subtract: return std::max(0.0f, b - s);
    // A zero source is settled before dividing: 0 over 0 stays 0, and a brighter backdrop goes to
    // 1.
    case Blend::Divide: return s <= 0 ? (b > 0 ? 1.0f : 0.0f) : std::min(1.0f, b / s);
    // Normal ends here; blend_rgb handles the whole-colour modes before they could.
    default: return s;
  }
}

// The weights add up to 1, so adding d to each channel raises the result by exactly d; set_lum
// relies on that.
float lum(const float* c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

// Shifts c to luminosity l, then squeezes the channels towards that grey if one left 0..1, which
// keeps the luminosity. Red (1, 0, 0) at l 0.5 becomes (1.2, 0.2, 0.2), then about (1, 0.29,
// 0.29).
void set_lum(const float* c, float l, float* out) {
  const float d = l - lum(c);
  for (int k = 0; k < 3; ++k) out[k] = c[k] + d;
  const float lv = lum(out);
  const float n = std::min({out[0], out[1], out[2]}), x = std::max({out[0], out[1], out[2]});
  // n, x and lv are taken before the loop because it overwrites out. With channels at most 1
  // apart, only one of the two tests can hold.
  for (int k = 0; k < 3; ++k) {
    if (n < 0) out[k] = lv + (out[k] - lv) * lv / (lv - n);
    if (x > 1) out[k] = lv + (out[k] - lv) * (1 - lv) / (x - lv);
  }
}

// Stretches the channels linearly so the lowest becomes 0 and the highest s: (0.2, 0.4, 0.6) with
// s 0.8 gives (0, 0.4, 0.8). A grey has no spread to stretch and becomes black; callers restore
// the luminosity with set_lum afterwards.
void set_sat(const float* c, float s, float* out) {
  const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
  for (int k = 0; k < 3; ++k) out[k] = mx > mn ? (c[k] - mn) * s / (mx - mn) : 0;
}

float sat(const float* c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

}  // namespace

Blend blend_of(const Value& e, const char* key, Blend fallback) {
  // Names must match exactly, including the padding spaces of the short ones.
  static const std::pair<const char*, Blend> kModes[] = {
      {"Nrml", Blend::Normal}, {"Dslv", Blend::Normal}, {"Drkn", Blend::Darken}, {"Mltp", Blend::Multiply},
      {"CBrn", Blend::ColorBurn}, {"linearBurn", Blend::LinearBurn}, {"darkerColor", Blend::DarkerColor},
      {"Lghn", Blend::Lighten}, {"Scrn", Blend::Screen}, {"CDdg", Blend::ColorDodge},
      {"linearDodge", Blend::LinearDodge}, {"lighterColor", Blend::LighterColor}, {"Ovrl", Blend::Overlay},
      {"SftL", Blend::SoftLight}, {"HrdL", Blend::HardLight}, {"vividLight", Blend::VividLight},
      {"linearLight", Blend::LinearLight}, {"pinLight", Blend::PinLight}, {"hardMix", Blend::HardMix},
      {"Dfrn", Blend::Difference}, {"Xclu", Blend::Exclusion}, {"blendSubtraction", Blend::Subtract},
      {"blendDivide", Blend::Divide}, {"H   ", Blend::Hue}, {"Strt", Blend::Saturation}, {"Clr ", Blend::Color},
      {"Lmns", Blend::Luminosity}};
  const std::string name = descriptor_enum(e.find(key));
  for (const auto& [n, m] : kModes)
    if (name == n) return m;
  return fallback;
}

// These keys differ from the descriptor names in blend_of, and some mislead: "div " is ColorDodge,
// while Divide is "fdiv". A mode added to Blend without a row here is written as "norm".
const char* layer_blend_key(Blend m) {
  static const std::pair<Blend, const char*> kKeys[] = {
      {Blend::Normal, "norm"},       {Blend::Darken, "dark"},       {Blend::Multiply, "mul "},
      {Blend::ColorBurn, "idiv"},    {Blend::LinearBurn, "lbrn"},   {Blend::DarkerColor, "dkCl"},
      {Blend::Lighten, "lite"},      {Blend::Screen, "scrn"},       {Blend::ColorDodge, "div "},
      {Blend::LinearDodge, "lddg"},  {Blend::LighterColor, "lgCl"}, {Blend::Overlay, "over"},
      {Blend::SoftLight, "sLit"},    {Blend::HardLight, "hLit"},    {Blend::VividLight, "vLit"},
      {Blend::LinearLight, "lLit"},  {Blend::PinLight, "pLit"},     {Blend::HardMix, "hMix"},
      {Blend::Difference, "diff"},   {Blend::Exclusion, "smud"},    {Blend::Subtract, "fsub"},
      {Blend::Divide, "fdiv"},       {Blend::Hue, "hue "},          {Blend::Saturation, "sat "},
      {Blend::Color, "colr"},        {Blend::Luminosity, "lum "}};
  for (const auto& [mode, key] : kKeys)
    if (mode == m) return key;
  return "norm";
}

// For DarkerColor and LighterColor, out must not overlap b or s, as the luminosities are computed
// again after each channel is written. Equal luminosities keep the backdrop.
void blend_rgb(Blend m, const float* b, const float* s, float* out) {
  float t[3];
  switch (m) {
    case Blend::Hue: set_sat(s, sat(b), t); set_lum(t, lum(b), out); return;
    case Blend::Saturation: set_sat(b, sat(s), t); set_lum(t, lum(b), out); return;
    case Blend::Color: set_lum(s, lum(b), out); return;
    case Blend::Luminosity: set_lum(b, lum(s), out); return;
    case Blend::DarkerColor: for (int k = 0; k < 3; ++k) out[k] = lum(s) < lum(b) ? s[k] : b[k]; return;
    case Blend::LighterColor: for (int k = 0; k < 3; ++k) out[k] = lum(s) > lum(b) ? s[k] : b[k]; return;
    default: for (int k = 0; k < 3; ++k) out[k] = blend_channel(m, b[k], s[k]); return;
  }
}

}  // namespace psd::detail
