/*
 * Turns an adjustment's JSON record into a ColorMap and applies such a map to one colour.
 * adjustment_map hands the record to make_map, which reads the parameters once and builds either
 * 256-entry tables, for kinds that treat channels separately, or a function of the whole pixel on
 * 0..255 channels. It then narrows the result when the caller composites the inks of a CMYK
 * document in separate runs. apply_map evaluates the finished map, preferring tables over
 * functions. Parameters that are missing or not numeric take defaults, while an unknown kind
 * yields no map.
 */
#include "compose/adjustments.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "compose/blend_modes.h"

namespace compose {
namespace {

using Json = nlohmann::json;

// Halves go up for negative values too: -2.5 gives -2, where std::round gives -3.
double round_half_up(double v) { return std::floor(v + 0.5); }

// A value as an 8-bit level, rounded; nothing that is no number gives 0.
double clamp255(double v) {
  // NaN fails both comparisons below and would reach table()'s cast to uint8_t, which is undefined
  // for it.
  if (std::isnan(v)) return 0;
  return v < 0 ? 0 : v > 255 ? 255 : round_half_up(v);
}

// The argument order decides what NaN becomes: std::min keeps its first argument when the
// comparison fails, so NaN comes out as 1.
double clamp01(double v) { return std::max(0.0, std::min(1.0, v)); }

// Strings and booleans are not converted; they take the fallback, as do infinities.
double num(const Json& j, double fallback) {
  return j.is_number() && std::isfinite(j.get<double>()) ? j.get<double>() : fallback;
}

// Returns a shared null when `j` is no object or lacks the key, so lookups can be chained without
// checks. Otherwise the reference points into `j` and lasts no longer than it does.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

double num(const Json& j, const char* key, double fallback) { return num(member(j, key), fallback); }

// JavaScript's truth of a member's value.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0 && !std::isnan(v.get<double>());
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Empty objects and arrays count as true, as in JavaScript; null ends up false.
  return v.is_object() || v.is_array();
}

// Samples `fn` at the 256 levels. Results may overshoot or be NaN, since clamp255 comes before the
// cast. `fn` is finished with on return, so callers can pass lambdas that capture locals by
// reference.
template <typename F>
Table table(F fn) {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(clamp255(fn(static_cast<double>(i))));
  return t;
}

Table compose_tables(const Table& a, const Table& b) {  // a then b
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = b[a[i]];
  return t;
}

const Table& identity() {
  static const Table t = table([](double i) { return i; });
  return t;
}

// With inBlack 50, inWhite 200 and the other defaults, level 125 becomes 75 / 150 = 0.5 and so
// 128. The input span is held at 1 or more and gamma at 0.01 or more, so neither division meets
// zero. An outBlack above outWhite gives a falling ramp.
Table levels_table(const Json& r) {
  double ib = num(r, "inBlack", 0), iw = num(r, "inWhite", 255), ob = num(r, "outBlack", 0), ow = num(r, "outWhite", 255);
  double g = std::max(0.01, num(r, "gamma", 1));
  return table([&](double i) {
    double v = std::min(1.0, std::max(0.0, (i - ib) / std::max(1.0, iw - ib)));
    return ob + std::pow(v, 1 / g) * (ow - ob);
  });
}

// Curves through the points by a natural cubic spline, as the Curves dialog draws them.
Table curve_table(const Json& points) {
  std::vector<std::pair<double, double>> p;
  if (points.is_array()) {
    for (const Json& q : points) {
      if (q.is_array() && q.size() >= 2) p.emplace_back(num(q[0], 0), num(q[1], 0));
    }
  }
  // The spline needs ascending x; points that share an x keep their order in the record.
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (p.size() < 2) return identity();
  size_t n = p.size();
  std::vector<double> x(n), y(n), m(n, 0);
  for (size_t i = 0; i < n; ++i) x[i] = p[i].first, y[i] = p[i].second;
  if (n > 2) {
    // The tridiagonal system for the second derivatives `m`: `a` below the diagonal, `b` on it,
    // `c` above, `d` the change of slope at the point. The end rows read 1 * m = 0, which makes
    // the spline natural. Two points skip this and give a straight line.
    std::vector<double> a(n, 0), b(n, 0), c(n, 0), d(n, 0);
    b[0] = b[n - 1] = 1;
    for (size_t i = 1; i < n - 1; ++i) {
      a[i] = (x[i] - x[i - 1]) / 6;
      b[i] = (x[i + 1] - x[i - 1]) / 3;
      c[i] = (x[i + 1] - x[i]) / 6;
      d[i] = (y[i + 1] - y[i]) / std::max(1e-9, x[i + 1] - x[i]) - (y[i] - y[i - 1]) / std::max(1e-9, x[i] - x[i - 1]);
    }
    // Forward elimination, then back substitution from the last point. Row i uses the already
    // reduced row i - 1, so the order matters.
    for (size_t i = 1; i < n; ++i) {
      double w = a[i] / b[i - 1];
      b[i] -= w * c[i - 1];
      d[i] -= w * d[i - 1];
    }
    m[n - 1] = d[n - 1] / b[n - 1];
    for (size_t i = n - 1; i-- > 0;) m[i] = (d[i] - c[i] * m[i + 1]) / b[i];
  }
  return table([&](double v) {
    // Beyond the first and last points the curve stays flat at their y, not extrapolated.
    if (v <= x[0]) return y[0];
    if (v >= x[n - 1]) return y[n - 1];
    size_t k = 0;
    while (k < n - 2 && v > x[k + 1]) k++;
    double h = std::max(1e-9, x[k + 1] - x[k]);
    double t = (x[k + 1] - v) / h;
    double u = (v - x[k]) / h;
    // `t` and `u` are the shares of the two neighbouring points and add up to 1. The cubic terms
    // vanish where either is 1, so the curve passes through the points.
    return t * y[k] + u * y[k + 1] + ((std::pow(t, 3) - t) * m[k] + (std::pow(u, 3) - u) * m[k + 1]) * (h * h) / 6;
  });
}

// Per-channel tables from entries (channel 0 composite, 1..3, 4 CMYK's black): the
// channel's own table first, then the composite's.
template <typename Make>
ColorMap channel_tables(const std::vector<std::pair<double, const Json*>>& entries, Make make) {
  Table own[5] = {identity(), identity(), identity(), identity(), identity()};
  for (const auto& [ch, e] : entries) {
    // Channels outside 0..4, including the -1 that stands for a missing number, are ignored. A
    // later entry for the same channel replaces the earlier one.
    if (ch >= 0 && ch < 5) own[static_cast<int>(ch)] = make(*e);
  }
  ColorMap map;
  map.has_tables = true;
  for (int c = 0; c < 3; ++c) map.tables[c] = compose_tables(own[c + 1], own[0]);
  map.has_black = true;
  map.black = compose_tables(own[4], own[0]);
  return map;
}

ColorMap same_tables(const Table& t) {
  ColorMap map;
  map.has_tables = true;
  map.tables = {t, t, t};
  return map;
}

// Takes channels in 0..1 and returns hue in degrees with saturation and lightness in 0..1. For (0,
// 0.5, 1), blue is highest, so the hue is (0 - 0.5) / 1 + 4 = 3.5 sixths of a turn, or 210. Greys
// return early with hue 0, as the divisions by `d` need a spread.
Triple rgb_to_hsl(double r, double g, double b) {
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double l = (mx + mn) / 2;
  if (mx == mn) return {0, 0, l};
  double d = mx - mn;
  double s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  double h = mx == r ? (g - b) / d + (g < b ? 6 : 0) : mx == g ? (b - r) / d + 2 : (r - g) / d + 4;
  return {h * 60, s, l};
}

Triple hsl_to_rgb(double h, double s, double l) {
  // The second fmod brings negative hues into range: -30 becomes 330, then a fraction of a turn.
  h = std::fmod(std::fmod(h, 360) + 360, 360) / 360;
  if (s == 0) return {l, l, l};
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  auto f = [&](double t) {
    t = std::fmod(t + 1, 1);
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 1.0 / 2) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return {f(h + 1.0 / 3), f(h), f(h - 1.0 / 3)};
}

// Lightness -100..100 moves towards black or white.
double lighten(double c, double l) { return l >= 0 ? c + (1 - c) * (l / 100) : c * (1 + l / 100); }

// A saturation change as a spread factor's excess over 1, 1 - s held at 1/128 or more.
double saturation_excess(double s) {
  // Reductions are linear, increases a reciprocal: -40 gives -0.4, 50 gives 1 (spread doubled) and
  // 100 gives 127. At -100 the excess is -1, which makes the factor 0 and the colour grey.
  double d = std::max(-1.0, std::min(1.0, s / 100));
  return d < 0 ? d : 1 / std::max(1.0 / 128, 1 - d) - 1;
}

// Scales the channels' distance from the midpoint of the highest and lowest, which keeps HSL
// lightness. `full` is the factor at which a channel first reaches 0 or 1; for (0.4, 0.5, 0.6) it
// is 1 / 0.2 = 5, giving (0, 0.5, 1). Stopping there avoids clipping, which would shift the hue.
Triple spread(const Triple& c, double excess) {
  double hi = std::max({c[0], c[1], c[2]}), lo = std::min({c[0], c[1], c[2]}), mid = (hi + lo) / 2;
  if (!(hi > lo)) return c;
  double full = (hi + lo > 1 ? 2 - hi - lo : hi + lo) / (hi - lo);
  double k = std::min(full, std::max(0.0, 1 + excess));
  return {mid + (c[0] - mid) * k, mid + (c[1] - mid) * k, mid + (c[2] - mid) * k};
}

// Hue is in degrees; the saturation and both lightness values are percentages. range_saturation is
// different: it already holds a sum of spread excesses, so it goes to spread() without conversion.
struct HueSettings {
  double hue = 0, saturation = 0, lightness = 0, range_lightness = 0, range_saturation = 0;
};

// Photoshop's Hue/Saturation on one colour (0..1 channels): hue turned as HSL turns it,
// the master lightness, the ranges' lightness relative to the channels, the master
// saturation, then the ranges'.
Triple hue_saturation(Triple out, const HueSettings& q) {
  if (q.hue != 0 && !std::isnan(q.hue)) {
    Triple hsl = rgb_to_hsl(out[0], out[1], out[2]);
    out = hsl_to_rgb(hsl[0] + q.hue, hsl[1], hsl[2]);
  }
  if (q.lightness != 0) for (double& v : out) v = lighten(v, std::max(-100.0, std::min(100.0, q.lightness)));
  double rl = std::max(-1.0, std::min(1.0, q.range_lightness / 100));
  if (rl != 0) {
    double hi = std::max({out[0], out[1], out[2]}), lo = std::min({out[0], out[1], out[2]});
    // A negative value draws the channels down to the lowest, a positive one up to the highest, so
    // greys do not change. At -50 %, (0.2, 0.6, 1) becomes (0.2, 0.4, 0.6).
    for (double& v : out) v = rl < 0 ? lo + (v - lo) * (1 + rl) : hi - (hi - v) * (1 - rl);
  }
  if (q.saturation != 0) out = spread(out, saturation_excess(q.saturation));
  if (q.range_saturation != 0) out = spread(out, q.range_saturation);
  return out;
}

// The weight rises from the first angle to the second, stays 1 up to the third and falls to 0 at
// the fourth. Angles are measured forward from the first, so a range may cross 0: with 315, 345,
// 15, 45, hue 330 lies 15 of 30 degrees up the slope and weighs 0.5.
double range_weight(double h, const Json& range) {
  double a = num(range[0], 0), b = num(range[1], 0), c = num(range[2], 0), d = num(range[3], 0);
  auto rel = [&](double v) { return std::fmod(std::fmod(v - a, 360) + 360, 360); };
  double x = rel(h), bb = rel(b), cc = rel(c), dd = rel(d);
  if (x <= bb) return bb > 0 ? x / bb : 1;
  if (x <= cc) return 1;
  if (x <= dd) return dd > cc ? (dd - x) / (dd - cc) : 0;
  return 0;
}

double luma(double r, double g, double b) { return (30 * r + 59 * g + 11 * b) / 100; }

// The map of one kind, with the inks' maps of a threshold beside it.
struct KindMap {
  // adjustment_map checks `map` first, so a kind with ink maps must set it too.
  std::optional<ColorMap> map;
  std::optional<ColorMap> ink_cmy, ink_k;
  bool has_inks = false;
};

// The pixel functions outlive this call and must capture by value; lambdas passed to table() may
// use references.
KindMap make_map(const std::string& kind, const Json& p) {
  KindMap out;
  if (kind == "levels") {
    std::vector<std::pair<double, const Json*>> entries;
    const Json& ch = member(p, "channels");
    if (ch.is_array()) {
      for (size_t i = 0; i < ch.size(); ++i) {
        const Json& c = ch[i];
        // An entry without a "channel" member takes its position in the list, so the first is the
        // composite. Curves have no such fallback: theirs are skipped.
        double channel = c.is_object() && c.contains("channel") ? num(c["channel"], -1) : static_cast<double>(i);
        entries.emplace_back(channel, &c);
      }
    }
    out.map = channel_tables(entries, levels_table);
  } else if (kind == "curves") {
    std::vector<std::pair<double, const Json*>> entries;
    const Json& cs = member(p, "curves");
    if (cs.is_array()) for (const Json& c : cs) entries.emplace_back(num(member(c, "channel"), -1), &c);
    out.map = channel_tables(entries, [](const Json& c) { return curve_table(member(c, "points")); });
  } else if (kind == "invert") {
    out.map = same_tables(table([](double i) { return 255 - i; }));
  } else if (kind == "posterize") {
    double n = std::max(2.0, std::min(255.0, round_half_up(num(p, "levels", 4))));
    // An 8-bit document splits the 256 levels into n runs; a deeper one splits 0..1.
    double span = num(p, "depth", 8) <= 8 ? 256 : 255;
    // With 4 levels and a span of 256, level 100 falls in run 1 and gives 85. The cap at n - 1
    // matters for a span of 255, where level 255 would otherwise open a fifth run.
    out.map = same_tables(table([&](double i) { return round_half_up(std::min(n - 1, std::floor((i * n) / span)) * 255 / (n - 1)); }));
  } else if (kind == "threshold") {
    double level = num(p, "level", 128);
    bool whole = num(p, "depth", 8) <= 8;
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      double y = luma(r, g, b);
      // A luminance equal to the level turns white. Rounding counts at the edge: against level
      // 128, 127.6 passes in an 8-bit document but not in a deeper one.
      double v = (whole ? round_half_up(y) : y) >= level ? 255 : 0;
      return Triple{v, v, v};
    };
    out.map = m;
    // On a CMYK document's inks the cut is on the stored cyan, magenta and yellow's
    // luminance, rounded, times the stored black, rounded again.
    out.has_inks = true;
    // The colour inks become a constant 255, leaving the cut to the black run. There, stored
    // colours of 200 and a black of 128 give 200 * 128 / 255, rounded to 100, which fails a level
    // of 128.
    out.ink_cmy = same_tables(table([](double) { return 255.0; }));
    ColorMap k;
    k.with_cmy = [=](double c, double mm, double y, double kk) {
      double cmy = luma(c, mm, y);
      double y_k = whole ? round_half_up((round_half_up(cmy) * kk) / 255) : (cmy * kk) / 255;
      double v = y_k >= level ? 255 : 0;
      return Triple{v, v, v};
    };
    out.ink_k = k;
  } else if (kind == "brightnessContrast") {
    double br = num(p, "brightness", 0), ct = num(p, "contrast", 0);
    if (truthy(member(p, "legacy"))) {
      // Contrast turns the line about 127.5: 50 doubles the slope, so level 150 becomes 173. The
      // floor of 0.01 caps the slope at 100.
      double k = ct >= 0 ? 1 / std::max(0.01, 1 - ct / 100) : 1 + ct / 100;
      out.map = same_tables(table([&](double i) { return (i + br - 127.5) * k + 127.5; }));
    } else {
      // Both curves keep black and white: brightness 1 - (1 - x)^n, then contrast an S
      // curve about level 127 (its inverse for a negative contrast).
      double n = std::exp(br / 119.4);
      double a = 8.9 * std::pow(std::abs(ct / 100), 1.27);
      double mean = 127.0 / 255;
      auto logistic = [&](double x) { return 1 / (1 + std::exp(-a * (x - mean))); };
      // The logistic does not itself reach 0 and 1 at the ends; its end values rescale it so that
      // it does.
      double lo = logistic(0), hi = logistic(1);
      auto s_curve = [&](double x) { return (logistic(x) - lo) / (hi - lo); };
      auto s_inverse = [&](double y) {
        double v = lo + y * (hi - lo);
        return mean + std::log(v / (1 - v)) / a;
      };
      out.map = same_tables(table([&](double i) {
        double x = 1 - std::pow(1 - i / 255, n);
        // Without contrast the logistic is flat and `hi - lo` is 0, so the brightness result is
        // used directly instead of dividing by it.
        return 255 * (a < 1e-6 ? x : ct >= 0 ? s_curve(x) : s_inverse(x));
      }));
    }
  } else if (kind == "exposure") {
    double e = std::pow(2, num(p, "exposure", 0)), off = num(p, "offset", 0), g = std::max(0.01, num(p, "gamma", 1));
    const Json& mode = member(p, "mode");
    double k = mode.is_string() && mode.get<std::string>() == "grayscale" ? 1.74 : 2.2;
    out.map = same_tables(table([&](double i) {
      // The gain is applied to linear light, then encoded again: exposure 1 takes level 100 to
      // about 137. Negative light is cut to 0 first, since a fractional power of it would be NaN.
      double v = std::max(0.0, std::pow(i / 255, k) * e + off);
      return 255 * std::pow(std::min(1.0, std::pow(v, 1 / g)), 1 / k);
    }));
  } else if (kind == "hueSaturation") {
    const Json& master = member(p, "master");
    Json ranges = member(p, "ranges").is_array() ? member(p, "ranges") : Json::array();
    ColorMap m;
    if (truthy(member(p, "colorize"))) {
      const Json& c = member(p, "colorization");
      double hue = num(c, "hue", 0), s = num(c, "saturation", 25) / 100, l = num(c, "lightness", 0);
      m.pixel = [=](double r, double g, double b) {
        // Colorizing keeps just the pixel's HSL lightness; hue and saturation come from the
        // settings.
        double y = (std::max({r, g, b}) + std::min({r, g, b})) / 510;
        Triple o = hsl_to_rgb(hue, s, lighten(y, l));
        return Triple{o[0] * 255, o[1] * 255, o[2] * 255};
      };
    } else {
      HueSettings base;
      base.hue = num(master, "hue", 0);
      base.saturation = num(master, "saturation", 0);
      base.lightness = num(master, "lightness", 0);
      m.pixel = [=](double r, double g, double b) {
        Triple c{r / 255, g / 255, b / 255};
        Triple hsl = rgb_to_hsl(c[0], c[1], c[2]);
        HueSettings q = base;
        // A grey reports hue 0, which would wrongly match a range around red, so the ranges skip
        // it.
        if (hsl[1] > 0) {
          for (const Json& rg : ranges) {
            const Json& range = member(rg, "range");
            if (!range.is_array() || range.size() < 4) continue;
            double w = range_weight(hsl[0], range);
            if (w <= 0) continue;
            q.hue += num(rg, "hue", 0) * w;
            // Overlapping ranges add up by weight. The excess is weighted, not the percentage: 50
            // at weight 0.5 adds 0.5, a spread factor of 1.5.
            q.range_saturation += saturation_excess(num(rg, "saturation", 0)) * w;
            q.range_lightness += num(rg, "lightness", 0) * w;
          }
        }
        Triple o = hue_saturation(c, q);
        return Triple{clamp01(o[0]) * 255, clamp01(o[1]) * 255, clamp01(o[2]) * 255};
      };
    }
    out.map = m;
  } else if (kind == "colorBalance") {
    std::array<Triple, 3> tones{};
    const char* names[3] = {"shadows", "midtones", "highlights"};
    for (int t = 0; t < 3; ++t) {
      const Json& a = member(p, names[t]);
      for (int c = 0; c < 3; ++c) tones[t][c] = a.is_array() && a.size() > static_cast<size_t>(c) ? num(a[c], 0) : 0;
    }
    bool preserve = truthy(member(p, "preserveLuminosity"));
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      Triple c{r / 255, g / 255, b / 255};
      double l0 = lum(c);
      Triple o{};
      for (int ch = 0; ch < 3; ++ch) {
        double v = c[ch];
        // For values in 0..1 the three weights add up to 1: 0.25 is half shadow, half midtone.
        // With the factor 0.5 below, a midtone setting of 40 moves 0.5 to 0.7.
        double w[3] = {std::max(0.0, 1 - v / 0.5), 1 - std::abs(v - 0.5) * 2, std::max(0.0, (v - 0.5) / 0.5)};
        double d = 0;
        for (int t = 0; t < 3; ++t) d += (tones[t][ch] / 100) * w[t] * 0.5;
        o[ch] = clamp01(v + d);
      }
      if (preserve) {
        // The same shift goes to the three channels; where one is clamped, the original luminance
        // is not fully restored.
        double dl = l0 - lum(o);
        for (double& v : o) v = clamp01(v + dl);
      }
      return Triple{o[0] * 255, o[1] * 255, o[2] * 255};
    };
    out.map = m;
  } else if (kind == "blackWhite") {
    // The weights follow the hue circle in steps of 60 degrees, so primaries sit at even indices
    // and the secondaries between them at odd ones.
    std::array<double, 6> w{};
    const char* names[6] = {"red", "yellow", "green", "cyan", "blue", "magenta"};
    for (int i = 0; i < 6; ++i) w[i] = num(p, names[i], 0) / 100;
    const Json& tc = member(p, "tintColor");
    bool tint = truthy(member(p, "tint")) && truthy(tc);
    Triple t{num(tc, "r", 255) / 255, num(tc, "g", 255) / 255, num(tc, "b", 255) / 255};
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      double c[3] = {r, g, b};
      int order[3] = {0, 1, 2};
      std::stable_sort(order, order + 3, [&](int x, int y) { return c[x] < c[y]; });
      int lo = order[0], mid = order[1], hi = order[2];
      int primary = hi * 2;
      int pair = hi + mid;
      int secondary = pair == 1 ? 1 : pair == 3 ? 3 : 5;  // RG yellow, GB cyan, RB magenta
      // The colour is split into a grey part, a secondary part and a primary part. For (200, 150,
      // 50) with red 0.4 and yellow 0.6 this is 50 + 100 * 0.6 + 50 * 0.4 = 130.
      double v = std::max(0.0, std::min(255.0, c[lo] + (c[mid] - c[lo]) * w[secondary] + (c[hi] - c[mid]) * w[primary]));
      if (!tint) return Triple{v, v, v};
      double d = v / 255 - lum(t);
      return Triple{clamp01(t[0] + d) * 255, clamp01(t[1] + d) * 255, clamp01(t[2] + d) * 255};
    };
    out.map = m;
  } else if (kind == "photoFilter") {
    const Json& c = member(p, "color");
    Triple f{num(c, "r", 255) / 255, num(c, "g", 255) / 255, num(c, "b", 255) / 255};
    double d = num(p, "density", 25) / 100;
    bool preserve = truthy(member(p, "preserveLuminosity"));
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      Triple src{r / 255, g / 255, b / 255};
      Triple o{};
      // Density blends between the pixel and its product with the filter colour: 0.8 under a
      // filter of 0.5 at 25 % gives 0.6 + 0.1 = 0.7.
      for (int i = 0; i < 3; ++i) o[i] = src[i] * (1 - d) + src[i] * f[i] * d;
      if (preserve) {
        double dl = lum(src) - lum(o);
        for (double& v : o) v += dl;
      }
      return Triple{o[0] * 255, o[1] * 255, o[2] * 255};
    };
    out.map = m;
  } else if (kind == "channelMixer") {
    bool mono = truthy(member(p, "monochrome"));
    const char* names[3] = {"red", "green", "blue"};
    std::array<std::array<double, 4>, 3> k{};
    for (int i = 0; i < 3; ++i) {
      const Json& row = member(p, mono ? "gray" : names[i]);
      for (int j = 0; j < 4; ++j) {
        // A missing row leaves its channel as it was, whereas missing numbers in a present row
        // count as 0. The fourth number is a constant, in percent of 255.
        if (row.is_array()) k[i][j] = row.size() > static_cast<size_t>(j) ? num(row[j], 0) / 100 : 0;
        else k[i][j] = j == i ? 1 : 0;
      }
    }
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      Triple o{};
      for (int i = 0; i < 3; ++i) o[i] = r * k[i][0] + g * k[i][1] + b * k[i][2] + 255 * k[i][3];
      return o;
    };
    out.map = m;
  } else if (kind == "selectiveColor") {
    bool abs = truthy(member(p, "absolute"));
    std::map<std::string, std::array<double, 4>> sets;
    for (const char* name : {"reds", "yellows", "greens", "cyans", "blues", "magentas", "whites", "neutrals", "blacks"}) {
      const Json& a = member(p, name);
      std::array<double, 4> v{};
      for (int j = 0; j < 4; ++j) v[j] = a.is_array() && a.size() > static_cast<size_t>(j) ? num(a[j], 0) / 100 : 0;
      sets[name] = v;
    }
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      Triple c{r / 255, g / 255, b / 255};
      Triple sorted = c;
      std::sort(sorted.begin(), sorted.end());
      double lo = sorted[0], mid = sorted[1], hi = sorted[2];
      int hi_idx = c[0] == hi ? 0 : c[1] == hi ? 1 : 2;
      int lo_idx = c[0] == lo ? 0 : c[1] == lo ? 1 : 2;
      static const char* primaries[3] = {"reds", "greens", "blues"};
      static const char* secondaries[3] = {"cyans", "magentas", "yellows"};
      // The weights come from the gaps between the sorted channels. (0.8, 0.6, 0.2) counts 0.2 as
      // reds, 0.4 as yellows and 0.4 as neutrals, with no share of whites or blacks.
      std::pair<const char*, double> amounts[5] = {
          {primaries[hi_idx], hi - mid},
          {secondaries[lo_idx], mid - lo},
          {"whites", std::max(0.0, (lo - 0.5) * 2)},
          {"blacks", std::max(0.0, (0.5 - hi) * 2)},
          {"neutrals", 1 - std::abs(hi - 0.5) - std::abs(lo - 0.5)},
      };
      Triple o = c;
      for (const auto& [name, w] : amounts) {
        if (w <= 0) continue;
        const auto& s = sets.at(name);
        for (int i = 0; i < 3; ++i) {
          // The ink is taken from the value as changed by the earlier families, so the order of
          // `amounts` affects the result.
          double ink = 1 - o[i];
          // With an ink of 0.4, a setting of 50 % and a weight of 0.5, the relative method removes
          // 0.1 and the absolute one 0.25.
          double delta = abs ? s[i] + s[3] : (s[i] * ink + s[3] * ink);
          o[i] = clamp01(o[i] - delta * w);
        }
      }
      return Triple{o[0] * 255, o[1] * 255, o[2] * 255};
    };
    out.map = m;
  } else if (kind == "vibrance") {
    double v = num(p, "vibrance", 0) / 100, s = num(p, "saturation", 0) / 100;
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      Triple hsl = rgb_to_hsl(r / 255, g / 255, b / 255);
      double sat = hsl[1] * (1 + s);
      // The push shrinks with the square of what is left to full saturation: at vibrance 50, a
      // saturation of 0.2 rises to 0.52 but 0.9 only to 0.905.
      sat = sat + v * (1 - sat) * (1 - sat);
      Triple o = hsl_to_rgb(hsl[0], clamp01(sat), hsl[2]);
      return Triple{o[0] * 255, o[1] * 255, o[2] * 255};
    };
    out.map = m;
  } else if (kind == "gradientMap") {
    // `at` is compared with a position in 0..1, while the colour channels stay in 0..255.
    struct Stop {
      double at;
      Triple c;
    };
    std::vector<Stop> stops;
    const Json& list = member(p, "stops");
    if (list.is_array()) {
      for (const Json& s : list) {
        const Json& c = member(s, "color");
        stops.push_back({num(s, "location", 0), {num(c, "r", 0), num(c, "g", 0), num(c, "b", 0)}});
      }
    }
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.at < b.at; });
    if (stops.empty()) return out;
    bool reverse = truthy(member(p, "reverse"));
    std::array<Table, 3> ramp;
    for (int ch = 0; ch < 3; ++ch) {
      ramp[ch] = table([&](double i) {
        double t = i / 255;
        // Reversing mirrors the position looked up, so the stops can stay sorted.
        if (reverse) t = 1 - t;
        if (t <= stops[0].at) return stops[0].c[ch];
        for (size_t k = 1; k < stops.size(); ++k) {
          if (t <= stops[k].at) {
            const Stop &a = stops[k - 1], &b = stops[k];
            double f = (t - a.at) / std::max(1e-9, b.at - a.at);
            return a.c[ch] + (b.c[ch] - a.c[ch]) * f;
          }
        }
        return stops.back().c[ch];
      });
    }
    ColorMap m;
    m.pixel = [=](double r, double g, double b) {
      // The clamp also keeps `y` a valid index into the 256-entry ramps.
      int y = static_cast<int>(clamp255(0.299 * r + 0.587 * g + 0.114 * b));
      return Triple{static_cast<double>(ramp[0][y]), static_cast<double>(ramp[1][y]), static_cast<double>(ramp[2][y])};
    };
    out.map = m;
  } else if (kind == "colorLookup") {
    const Json& cube = member(p, "cube");
    if (!cube.is_string()) return out;
    std::istringstream lines(cube.get<std::string>());
    std::string line;
    int size = 0;
    std::vector<std::vector<double>> data;
    while (std::getline(lines, line)) {
      size_t a = line.find_first_not_of(" \t\r\n\f\v");
      if (a == std::string::npos) continue;
      size_t b = line.find_last_not_of(" \t\r\n\f\v");
      std::string t = line.substr(a, b - a + 1);
      std::istringstream words(t);
      if (t.rfind("LUT_3D_SIZE", 0) == 0) {
        std::string tag, value;
        words >> tag >> value;
        size = std::atoi(value.c_str());
      } else if ((t[0] >= '0' && t[0] <= '9') || t[0] == '-' || t[0] == '.') {
        std::vector<double> row;
        std::string w;
        while (words >> w) {
          char* end = nullptr;
          double v = std::strtod(w.c_str(), &end);
          // An unreadable number keeps its place in the row as NaN, which clamp255 later turns
          // into 0.
          row.push_back(end && *end == 0 ? v : std::numeric_limits<double>::quiet_NaN());
        }
        data.push_back(std::move(row));
      }
    }
    // Interpolation needs two grid points per axis and the full cube, so size 2 takes at least 8
    // rows; surplus rows are not read.
    if (!(size >= 2) || data.size() < static_cast<size_t>(size) * size * size) return out;
    ColorMap m;
    m.pixel = [data = std::move(data), size](double r, double g, double b) {
      double pos[3] = {r / 255 * (size - 1), g / 255 * (size - 1), b / 255 * (size - 1)};
      int i0[3];
      double f[3];
      for (int k = 0; k < 3; ++k) {
        // The cell stops one short of the last grid point, so that its upper corner exists: with
        // size 33, level 255 uses cell 31 with a fraction of 1.
        i0[k] = std::min(size - 2, static_cast<int>(std::floor(pos[k])));
        f[k] = pos[k] - i0[k];
      }
      Triple o{0, 0, 0};
      for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            double w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
            // Red varies fastest in the row order, then green, then blue. The weights of the eight
            // corners add up to 1.
            const std::vector<double>& c = data[(i0[0] + dx) + (i0[1] + dy) * size + (i0[2] + dz) * size * size];
            for (int k = 0; k < 3; ++k) o[k] += w * (c.size() > static_cast<size_t>(k) ? c[k] : std::nan("")) * 255;
          }
      return o;
    };
    out.map = m;
  }
  return out;
}

}  // namespace

// An empty `ink` asks for the whole-colour map, "cmy" and "k" for one run of a CMYK document. No
// value means there is nothing to apply.
std::optional<ColorMap> adjustment_map(const nlohmann::json& adj, const std::string& ink) {
  if (!adj.is_object()) return std::nullopt;
  const Json& kind = member(adj, "kind");
  if (!kind.is_string()) return std::nullopt;
  KindMap made = make_map(kind.get<std::string>(), adj);
  if (!made.map) return std::nullopt;
  if (ink.empty()) return made.map;
  if (made.has_inks) {
    // A CMYK document composites its inks in two runs; a map that needs all four says so.
    if (ink == "cmy" && made.ink_cmy) {
      ColorMap m = *made.ink_cmy;
      m.keep_before = made.ink_k && made.ink_k->with_cmy != nullptr;
      return m;
    }
    return ink == "k" ? made.ink_k : made.ink_cmy;
  }
  ColorMap m = *made.map;
  // A pixel function has no separate black table, so it is returned unchanged for either run.
  if (!m.has_tables) return m;
  if (ink == "k") {
    // The black run carries its ink in the colour channels, so its table fills the three slots.
    // Kinds without their own black table use the first, as with invert.
    Table t = m.has_black ? m.black : m.tables[0];
    m.tables = {t, t, t};
  }
  m.has_black = false;
  return m;
}

// The inputs index the tables directly and must lie in 0..255. A map that needs the colour inks
// gets 255 for them here, with `r` as the black; other maps without tables must have `pixel` set.
Triple apply_map(const ColorMap& map, int r, int g, int b) {
  if (map.has_tables) return {static_cast<double>(map.tables[0][r]), static_cast<double>(map.tables[1][g]), static_cast<double>(map.tables[2][b])};
  Triple v = map.with_cmy ? map.with_cmy(255, 255, 255, r) : map.pixel(r, g, b);
  return {clamp255(v[0]), clamp255(v[1]), clamp255(v[2])};
}

}  // namespace compose
