/*
 * Turns blend mode names into formulas, and stored PSD keys and canvas operations into names. One
 * constant table ties the three spellings together, and the key and name lookups scan it. A
 * formula is picked by name from one of two further tables: per-channel functions, or functions
 * that need the whole colour because they work on luminosity and saturation. Nothing here keeps
 * changing state, so a given input gives the same result on each call.
 */
#include "compose/blend_modes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "compose/compose.h"

namespace compose {
namespace {

// Several rows share a canvas operation, so only the key or the name tells them apart: "lbrn" and
// "mul " both carry "multiply".
struct ModeRow {
  const char* name;
  const char* key;
  const char* canvas;
};

// name, PSD key, the canvas operation a flat document carries for it.
constexpr ModeRow kModes[] = {
    {"pass-through", "pass", "source-over"}, {"source-over", "norm", "source-over"},
    {"dissolve", "diss", "source-over"},     {"darken", "dark", "darken"},
    {"multiply", "mul ", "multiply"},        {"color-burn", "idiv", "color-burn"},
    {"linear-burn", "lbrn", "multiply"},     {"darker-color", "dkCl", "source-over"},
    {"lighten", "lite", "lighten"},          {"screen", "scrn", "screen"},
    {"color-dodge", "div ", "color-dodge"},  {"lighter", "lddg", "lighter"},
    {"lighter-color", "lgCl", "source-over"}, {"overlay", "over", "overlay"},
    {"soft-light", "sLit", "soft-light"},    {"hard-light", "hLit", "hard-light"},
    {"vivid-light", "vLit", "overlay"},      {"linear-light", "lLit", "hard-light"},
    {"pin-light", "pLit", "lighten"},        {"hard-mix", "hMix", "hard-light"},
    {"difference", "diff", "difference"},    {"exclusion", "smud", "exclusion"},
    {"subtract", "fsub", "difference"},      {"divide", "fdiv", "source-over"},
    {"hue", "hue ", "hue"},                  {"saturation", "sat ", "saturation"},
    {"color", "colr", "color"},              {"luminosity", "lum ", "luminosity"},
};

// The match is exact, trailing space included: "hue " is found, "hue" gives nullptr.
const ModeRow* by_key(const std::string& key) {
  for (const ModeRow& m : kModes) if (key == m.key) return &m;
  return nullptr;
}

bool is_name(const std::string& name) {
  for (const ModeRow& m : kModes) if (name == m.name) return true;
  return false;
}

bool is_canvas_op(const std::string& op) {
  for (const ModeRow& m : kModes) if (op == m.canvas) return true;
  return false;
}

double clamp1(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

double f_normal(double, double s) { return s; }
double f_darken(double b, double s) { return std::min(b, s); }
double f_multiply(double b, double s) { return b * s; }
// The backdrop test comes first, so white stays white even under black; the source test then
// prevents a division by zero. For b = 0.8, s = 0.5: 1 - 0.2 / 0.5 = 0.6.
double f_color_burn(double b, double s) { return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s); }
double f_linear_burn(double b, double s) { return std::max(0.0, b + s - 1); }
double f_lighten(double b, double s) { return std::max(b, s); }
double f_screen(double b, double s) { return b + s - b * s; }
// Black stays black even under a white source, because b is tested before s; the s test keeps 1 -
// s above zero.
double f_color_dodge(double b, double s) { return b == 0 ? 0 : s >= 1 ? 1 : std::min(1.0, b / (1 - s)); }
double f_lighter(double b, double s) { return std::min(1.0, b + s); }
// Hard light with its arguments swapped: the backdrop chooses the branch.
double f_overlay(double b, double s) { return b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s); }
// Photoshop's soft light, its own formula, not the canvas's.
double f_soft_light(double b, double s) {
  // Both branches give b at s = 0.5, so there is no step between them.
  return s <= 0.5 ? 2 * b * s + b * b * (1 - 2 * s) : 2 * b * (1 - s) + std::sqrt(b) * (2 * s - 1);
}
double f_hard_light(double b, double s) { return s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s); }
// A pure black or white source gives black or white.
double f_vivid_light(double b, double s) {
  // Burns with 2s in the lower half and dodges with 2s - 1 in the upper. The source's ends are
  // tested first, so white under black gives 0 here, where color burn gives 1.
  return s <= 0.5 ? (s <= 0 ? 0 : std::max(0.0, 1 - (1 - b) / (2 * s))) : (s >= 1 ? 1 : std::min(1.0, b / (2 * (1 - s))));
}
double f_linear_light(double b, double s) { return clamp1(b + 2 * s - 1); }
// A source of 0.25 caps the backdrop at 0.5; one of 0.75 raises it to at least 0.5.
double f_pin_light(double b, double s) { return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1); }
// The sum thresholded (the compositor scales the source by the opacity first); the
// margins absorb the rounding of b and s as fractions, and white stays white.
double f_hard_mix(double b, double s) { return b + s > 1 + 1e-9 || b >= 1 - 1e-9 ? 1 : 0; }
double f_difference(double b, double s) { return std::abs(b - s); }
double f_exclusion(double b, double s) { return b + s - 2 * b * s; }
double f_subtract(double b, double s) { return std::max(0.0, b - s); }
// Division by a black source is settled by hand: 0 over 0 gives 0, anything brighter gives 1.
double f_divide(double b, double s) { return s <= 0 ? (b <= 0 ? 0 : 1) : std::min(1.0, b / s); }

// Pulls out-of-range channels towards the luminosity, which stays the same. {1.2, 0.5, 0.5} has l
// = 0.71 and becomes about {1, 0.586, 0.586}.
Rgb clip_color(Rgb c) {
  double l = lum(c);
  double n = std::min({c[0], c[1], c[2]});
  double x = std::max({c[0], c[1], c[2]});
  if (n < 0) for (double& v : c) v = l + ((v - l) * l) / (l - n);
  if (x > 1) for (double& v : c) v = l + ((v - l) * (1 - l)) / (x - l);
  return c;
}

// The weights in lum sum to 1, so adding d to each channel moves the luminosity by exactly d.
Rgb set_lum(const Rgb& c, double l) {
  double d = l - lum(c);
  return clip_color({c[0] + d, c[1] + d, c[2] + d});
}

double sat(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// Stretches the channels so the lowest is 0 and the highest s, keeping the middle one's relative
// place: {0.2, 0.6, 0.4} with s = 0.2 gives {0, 0.2, 0.1}.
Rgb set_sat(const Rgb& c, double s) {
  Rgb out{0, 0, 0};
  int idx[3] = {0, 1, 2};
  // A stable sort by value, as the page's Array.prototype.sort.
  std::stable_sort(idx, idx + 3, [&](int a, int b) { return c[a] < c[b]; });
  int lo = idx[0], mid = idx[1], hi = idx[2];
  // A grey has no spread to divide by and stays at zero; the callers' set_lum then makes it a grey
  // of the wanted luminosity.
  if (c[hi] > c[lo]) {
    out[mid] = ((c[mid] - c[lo]) * s) / (c[hi] - c[lo]);
    out[hi] = s;
  }
  out[lo] = 0;
  return out;
}

// Saturation must be set before luminosity, since set_sat shifts the channels and loses their
// brightness.
Rgb n_hue(const Rgb& b, const Rgb& s) { return set_lum(set_sat(s, sat(b)), lum(b)); }
Rgb n_saturation(const Rgb& b, const Rgb& s) { return set_lum(set_sat(b, sat(s)), lum(b)); }
Rgb n_color(const Rgb& b, const Rgb& s) { return set_lum(s, lum(b)); }
Rgb n_luminosity(const Rgb& b, const Rgb& s) { return set_lum(b, lum(s)); }
// Takes one colour whole, never a mix of channels; a tie keeps the backdrop.
Rgb n_darker_color(const Rgb& b, const Rgb& s) { return lum(s) < lum(b) ? s : b; }
Rgb n_lighter_color(const Rgb& b, const Rgb& s) { return lum(s) > lum(b) ? s : b; }

}  // namespace

double lum(const Rgb& c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }

SeparableFn separable(const std::string& mode) {
  static const std::pair<const char*, SeparableFn> table[] = {
      {"source-over", f_normal},        {"dissolve", f_normal},         {"darken", f_darken},
      {"multiply", f_multiply},         {"color-burn", f_color_burn},   {"linear-burn", f_linear_burn},
      {"lighten", f_lighten},           {"screen", f_screen},           {"color-dodge", f_color_dodge},
      {"lighter", f_lighter},           {"overlay", f_overlay},         {"soft-light", f_soft_light},
      {"hard-light", f_hard_light},     {"vivid-light", f_vivid_light}, {"linear-light", f_linear_light},
      {"pin-light", f_pin_light},       {"hard-mix", f_hard_mix},       {"difference", f_difference},
      {"exclusion", f_exclusion},       {"subtract", f_subtract},       {"divide", f_divide},
  };
  // Without this test the non-separable names, absent from the table, would fall through to
  // normal's formula.
  if (non_separable(mode)) return nullptr;
  for (const auto& [name, fn] : table) if (mode == name) return fn;
  return f_normal;
}

NonSeparableFn non_separable(const std::string& mode) {
  static const std::pair<const char*, NonSeparableFn> table[] = {
      {"hue", n_hue},   {"saturation", n_saturation},       {"color", n_color},
      {"luminosity", n_luminosity}, {"darker-color", n_darker_color}, {"lighter-color", n_lighter_color},
  };
  for (const auto& [name, fn] : table) if (mode == name) return fn;
  return nullptr;
}

double dissolve_threshold(int x, int y) {
  // The casts come before the products so that they wrap modulo 2^32; signed overflow would be
  // undefined.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  // Dividing by 2^32 keeps the result below 1, so a pixel with full coverage always passes the
  // compositor's `<` test.
  return static_cast<double>(h ^ (h >> 16)) / 4294967296.0;
}

// Gives an empty string both for an unknown key and for "pass".
std::string mode_of_key(const std::string& key) {
  const ModeRow* m = by_key(key);
  return m && std::string(m->name) != "pass-through" ? m->name : "";
}

std::string blend_name(const std::string& blend_key, const std::string& blend_mode, bool type_group) {
  const ModeRow* k = by_key(blend_key);
  const std::string& op = blend_mode.empty() ? std::string("source-over") : blend_mode;
  // The key counts only while the operation still agrees with it: "lbrn" with "multiply" gives
  // "linear-burn", but "lbrn" with "screen" falls through and gives "screen".
  if (k && op == k->canvas && (std::string(k->name) != "pass-through" || type_group)) return k->name;
  // With type_group set, a plain operation and no known key mean pass-through; a "norm" key has
  // already returned "source-over" above.
  if (type_group && op == "source-over" && !k) return "pass-through";
  if (is_canvas_op(op)) return op;
  // Accepts names that are no canvas operation, such as "linear-burn". An unknown name, or
  // "pass-through" without type_group, becomes "source-over".
  return is_name(op) && (op != "pass-through" || type_group) ? op : "source-over";
}

}  // namespace compose
