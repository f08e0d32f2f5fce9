#include "app/import/word_effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace layova::word_effects {

namespace {

using Vec3 = std::array<double, 3>;

Vec3 rgb(const uint8_t* p) { return {double(p[0]), double(p[1]), double(p[2])}; }
Vec3 rgb(const image::Rgba& c) { return {double(c.r), double(c.g), double(c.b)}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double dist(const Vec3& a, const Vec3& b) { return std::sqrt(dot(sub(a, b), sub(a, b))); }

image::Rgba to_rgba(const Vec3& v) {
  auto byte = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
  return {byte(v[0]), byte(v[1]), byte(v[2]), 255};
}

// Where p lies along the segment from a to b (0 at a, 1 at b), and how far from it.
std::pair<double, double> along(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 ab = sub(b, a);
  const double len2 = dot(ab, ab);
  const double t = len2 > 0 ? std::clamp(dot(sub(p, a), ab) / len2, 0.0, 1.0) : 0.0;
  const Vec3 q = {a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2]};
  return {t, dist(p, q)};
}

// The ground as a plane per channel, c = k0 + k1 x + k2 y, least squares over the
// ring of the area outside the box grown by one pixel; and the ring's RMS distance
// from it.
struct Ground {
  std::array<Vec3, 3> k{};  // per channel: k0, k1, k2
  double spread = 0;
  bool ok = false;
  Vec3 at(int x, int y) const {
    return {k[0][0] + k[0][1] * x + k[0][2] * y, k[1][0] + k[1][1] * x + k[1][2] * y,
            k[2][0] + k[2][1] * x + k[2][2] * y};
  }
};

Ground fit_ground(const image::Image& rgba, const word_ink::Rect& area, const word_ink::Rect& box) {
  Ground g;
  // Normal equations of [1 x y] against each channel, x and y relative to the area.
  double m[3][3] = {}, r[3][3] = {};
  size_t n = 0;
  auto ring = [&](int x, int y) {
    return x < box.left - 1 || x >= box.right + 1 || y < box.top - 1 || y >= box.bottom + 1;
  };
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) {
      if (!ring(x, y)) continue;
      const uint8_t* p = rgba.pixels.data() + (static_cast<size_t>(y) * rgba.width + x) * 4;
      if (p[3] == 0) continue;
      const double v[3] = {1.0, double(x - area.left), double(y - area.top)};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] += v[i] * v[j];
        for (int c = 0; c < 3; ++c) r[c][i] += v[i] * p[c];
      }
      ++n;
    }
  if (n < 12) return g;
  // Cramer's rule on the 3 x 3 system; a degenerate ring (one row or column) gives a
  // flat ground at its mean.
  auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  for (int c = 0; c < 3; ++c) {
    if (std::fabs(d) < 1e-6 * std::max(1.0, m[0][0] * m[0][0] * m[0][0])) {
      g.k[c] = {r[c][0] / m[0][0], 0, 0};
      continue;
    }
    for (int col = 0; col < 3; ++col) {
      double a[3][3];
      std::memcpy(a, m, sizeof a);
      for (int i = 0; i < 3; ++i) a[i][col] = r[c][i];
      g.k[c][col] = det3(a) / d;
    }
  }
  double sum = 0;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) {
      if (!ring(x, y)) continue;
      const uint8_t* p = rgba.pixels.data() + (static_cast<size_t>(y) * rgba.width + x) * 4;
      if (p[3] == 0) continue;
      const Vec3 e = sub(rgb(p), g.at(x - area.left, y - area.top));
      sum += dot(e, e);
    }
  g.spread = std::sqrt(sum / n);
  g.ok = true;
  return g;
}

// Chamfer distance (3-4, in thirds of a pixel) of every set pixel to the nearest unset
// one, the outside of the grid counting as unset.
std::vector<int> depth_of(const std::vector<uint8_t>& set, int w, int h) {
  constexpr int kBig = 1 << 28;
  std::vector<int> d(set.size());
  for (size_t i = 0; i < set.size(); ++i) d[i] = set[i] ? kBig : 0;
  auto at = [&](int x, int y) { return (x < 0 || y < 0 || x >= w || y >= h) ? 0 : d[static_cast<size_t>(y) * w + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int& v = d[static_cast<size_t>(y) * w + x];
      if (!v) continue;
      v = std::min({v, at(x - 1, y) + 3, at(x, y - 1) + 3, at(x - 1, y - 1) + 4, at(x + 1, y - 1) + 4});
    }
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      int& v = d[static_cast<size_t>(y) * w + x];
      if (!v) continue;
      v = std::min({v, at(x + 1, y) + 3, at(x, y + 1) + 3, at(x + 1, y + 1) + 4, at(x - 1, y + 1) + 4});
    }
  return d;
}

// Coverage of a one-colour word against the filled-in ground under it: how far each
// pixel lies from the ground towards the ink colour (outside the fill's mask: none).
std::vector<float> plain_coverage(const image::Image& rgba, const word_ink::Split& split, const image::Image& ground) {
  const word_ink::Rect& a = split.area;
  std::vector<float> cov(static_cast<size_t>(a.width()) * a.height());
  if (ground.width != a.width() || ground.height != a.height()) return cov;
  const Vec3 ink = rgb(split.ink);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const uint8_t* g = ground.pixels.data() + (static_cast<size_t>(y) * a.width() + x) * 4;
      if (g[3] == 0) continue;
      const uint8_t* p = rgba.pixels.data() + (static_cast<size_t>(y + a.top) * rgba.width + x + a.left) * 4;
      cov[static_cast<size_t>(y) * a.width() + x] = static_cast<float>(along(rgb(p), rgb(g), ink).first);
    }
  return cov;
}

// The shift of mask `a` that best covers mask `b` where a itself is not: its F-score
// (0 when none fits) and the shift.
struct Cast {
  double score = 0;
  int dx = 0, dy = 0;
};

Cast best_cast(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h, int reach) {
  Cast best;
  size_t nb = 0;
  for (uint8_t v : b) nb += v;
  if (!nb) return best;
  std::vector<std::pair<int, int>> points;  // the pixels of a
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (a[static_cast<size_t>(y) * w + x]) points.emplace_back(x, y);
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      if (!dx && !dy) continue;
      size_t cast = 0, hit = 0;
      for (const auto& [x, y] : points) {
        const int tx = x + dx, ty = y + dy;
        if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
        const size_t i = static_cast<size_t>(ty) * w + tx;
        if (a[i]) continue;
        ++cast;
        hit += b[i];
      }
      if (!cast || !hit) continue;
      const double precision = double(hit) / cast, recall = double(hit) / nb;
      const double f = 2 * precision * recall / (precision + recall);
      if (f > best.score) best = {f, dx, dy};
    }
  return best;
}

// Farthest shadow looked for, in pixels (and a quarter of the word's height at most).
constexpr int kMaxShadowOffset = 16;
// Lowest F-score at which one colour counts as the other's shadow.
constexpr double kMinShadowFit = 0.6;
// Share of the ink pixels that touch the ground which must be the outline's colour.
constexpr double kOutlineOuterShare = 0.85;

// ---- Descriptor bytes -----------------------------------------------------------

class Descriptor {
 public:
  std::vector<uint8_t> bytes;
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(v >> s));
  }
  void four(const char* k) { bytes.insert(bytes.end(), k, k + 4); }
  void id(const char* k) {
    const size_t n = std::strlen(k);
    if (n == 4) {
      u32(0);
      four(k);
    } else {
      u32(static_cast<uint32_t>(n));
      bytes.insert(bytes.end(), k, k + n);
    }
  }
  void f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    for (int s = 56; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(b >> s));
  }
  // Opens an object: empty name, class id, item count.
  void begin(const char* class_id, uint32_t items) {
    u32(0);
    id(class_id);
    u32(items);
  }
  void key(const char* k, const char* type) {
    id(k);
    four(type);
  }
  void boolean(const char* k, bool v) {
    key(k, "bool");
    bytes.push_back(v ? 1 : 0);
  }
  void unit(const char* k, const char* unit, double v) {
    key(k, "UntF");
    four(unit);
    f64(v);
  }
  void enumerated(const char* k, const char* type, const char* value) {
    key(k, "enum");
    id(type);
    id(value);
  }
  void color(const char* k, const image::Rgba& c) {
    key(k, "Objc");
    begin("RGBC", 3);
    key("Rd  ", "doub");
    f64(c.r);
    key("Grn ", "doub");
    f64(c.g);
    key("Bl  ", "doub");
    f64(c.b);
  }
};

}  // namespace

Look find(const image::Image& rgba, const word_ink::Split& split, const image::Image& ground,
          const word_ink::Rect& box) {
  Look look;
  if (!split.found || split.mask.empty()) return look;
  look.found = true;
  look.fill = split.ink;
  look.area = split.area;
  look.coverage = plain_coverage(rgba, split, ground);

  const word_ink::Rect& a = split.area;
  const int w = a.width(), h = a.height();
  const Ground g = fit_ground(rgba, a, box);
  if (!g.ok) return look;
  const double threshold = std::max(kMinInkDistance, kGroundSpread * g.spread);
  // Ink near the box, as told from the ground's plane.
  const word_ink::Rect reach = word_ink::grown(box.left, box.top, box.width(), box.height(), 2, rgba.width, rgba.height);
  std::vector<uint8_t> ink(static_cast<size_t>(w) * h);
  std::vector<Vec3> px(ink.size()), under(ink.size());
  size_t count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const uint8_t* p = rgba.pixels.data() + (static_cast<size_t>(y + a.top) * rgba.width + x + a.left) * 4;
      px[i] = rgb(p);
      under[i] = g.at(x, y);
      const bool inside = x + a.left >= reach.left && x + a.left < reach.right && y + a.top >= reach.top &&
                          y + a.top < reach.bottom;
      if (inside && p[3] != 0 && dist(px[i], under[i]) > threshold) {
        ink[i] = 1;
        ++count;
      }
    }
  if (count < 20) return look;

  // Two colours by 2-means, started from the ink farthest from the ground and the ink
  // farthest from that.
  size_t first = 0;
  double far = -1;
  for (size_t i = 0; i < ink.size(); ++i)
    if (ink[i] && dist(px[i], under[i]) > far) far = dist(px[i], under[i]), first = i;
  Vec3 c[2] = {px[first], px[first]};
  far = -1;
  for (size_t i = 0; i < ink.size(); ++i)
    if (ink[i] && dist(px[i], c[0]) > far) far = dist(px[i], c[0]), c[1] = px[i];
  std::vector<uint8_t> cls(ink.size(), 255);
  size_t n[2] = {0, 0};
  for (int it = 0; it < 10; ++it) {
    Vec3 sum[2] = {};
    n[0] = n[1] = 0;
    for (size_t i = 0; i < ink.size(); ++i) {
      if (!ink[i]) continue;
      const int k = dist(px[i], c[0]) <= dist(px[i], c[1]) ? 0 : 1;
      cls[i] = static_cast<uint8_t>(k);
      for (int ch = 0; ch < 3; ++ch) sum[k][ch] += px[i][ch];
      ++n[k];
    }
    for (int k = 0; k < 2; ++k)
      if (n[k]) c[k] = {sum[k][0] / n[k], sum[k][1] / n[k], sum[k][2] / n[k]};
  }
  if (dist(c[0], c[1]) < kMinColourSeparation || std::min(n[0], n[1]) < count / 10) return look;
  // Each colour's own core: the third of its pixels farthest from both the ground
  // and the other colour, which anti-aliasing has mixed least (a thin outline has
  // few pixels of its own colour).
  auto core_colour = [&](int k) {
    std::vector<std::pair<double, size_t>> pure;
    for (size_t i = 0; i < ink.size(); ++i)
      if (ink[i] && cls[i] == k) pure.emplace_back(std::min(dist(px[i], under[i]), dist(px[i], c[1 - k])), i);
    const size_t keep = std::max<size_t>(1, pure.size() / 3);
    std::nth_element(pure.begin(), pure.begin() + (keep - 1), pure.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Vec3 sum{};
    for (size_t j = 0; j < keep; ++j)
      for (int ch = 0; ch < 3; ++ch) sum[ch] += px[pure[j].second][ch];
    return Vec3{sum[0] / keep, sum[1] / keep, sum[2] / keep};
  };
  const Vec3 core[2] = {core_colour(0), core_colour(1)};

  // A second colour that lies between the ground and the first is their mix (the
  // anti-aliased edge of a plain word), no outline or shadow: it must stand apart
  // from that line by more than the ground's own noise.
  auto apart = [&](int k) {
    Vec3 sum{};
    size_t m = 0;
    for (size_t i = 0; i < ink.size(); ++i)
      if (ink[i] && cls[i] == k) {
        for (int ch = 0; ch < 3; ++ch) sum[ch] += under[i][ch];
        ++m;
      }
    const Vec3 g_k = {sum[0] / m, sum[1] / m, sum[2] / m};
    return along(core[k], g_k, core[1 - k]).second > std::max(kMinColourSeparation / 2, 2 * g.spread);
  };

  // Which ink touches the ground.
  size_t touch[2] = {0, 0};
  auto is_ink = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && ink[static_cast<size_t>(y) * w + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!ink[i]) continue;
      if (!is_ink(x - 1, y) || !is_ink(x + 1, y) || !is_ink(x, y - 1) || !is_ink(x, y + 1)) ++touch[cls[i]];
    }
  const int outer = double(touch[0]) / n[0] > double(touch[1]) / n[1] ? 0 : 1, inner = 1 - outer;
  const bool nested = touch[0] + touch[1] > 0 && touch[outer] >= kOutlineOuterShare * (touch[0] + touch[1]) && apart(outer);

  // Coverage of the fill colour `f` among the other colour `o` and the ground: the
  // nearest of the three mixing lines decides.
  auto fill_coverage = [&](int f, int o) {
    std::vector<float> cov(ink.size());
    for (size_t i = 0; i < ink.size(); ++i) {
      const auto [t_ground, d_ground] = along(px[i], under[i], core[f]);
      const auto [t_other, d_other] = along(px[i], core[o], core[f]);
      const double d_rest = along(px[i], under[i], core[o]).second;
      double v = 0;
      if (d_ground <= d_other && d_ground <= d_rest)
        v = t_ground;
      else if (d_other <= d_rest)
        v = t_other;
      cov[i] = static_cast<float>(v);
    }
    return cov;
  };

  if (nested) {
    // The stroke's width: the depth of the fill's edge inside the ink.
    std::vector<int> depth = depth_of(ink, w, h);
    std::vector<int> edge;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (!ink[i] || cls[i] != inner) continue;
        auto outer_at = [&](int xx, int yy) { return is_ink(xx, yy) && cls[static_cast<size_t>(yy) * w + xx] == outer; };
        if (outer_at(x - 1, y) || outer_at(x + 1, y) || outer_at(x, y - 1) || outer_at(x, y + 1)) edge.push_back(depth[i]);
      }
    if (edge.empty()) return look;
    std::nth_element(edge.begin(), edge.begin() + edge.size() / 2, edge.end());
    // The edge pixel's centre lies half a pixel inside the fill; the ink's outer
    // pixels, anti-aliased, count as ink from about half coverage.
    const double width = edge[edge.size() / 2] / 3.0 - 1.0;
    if (width < 0.5) return look;
    look.fill = to_rgba(core[inner]);
    look.outline = Outline{to_rgba(core[outer]), width};
    look.coverage = fill_coverage(inner, outer);
    return look;
  }

  // A shadow: one colour shifted covers the other where the first is not.
  std::vector<uint8_t> mask[2] = {std::vector<uint8_t>(ink.size()), std::vector<uint8_t>(ink.size())};
  for (size_t i = 0; i < ink.size(); ++i)
    if (ink[i]) mask[cls[i]][i] = 1;
  const int max_shift = std::clamp(box.height() / 4, 2, kMaxShadowOffset);
  const Cast cast[2] = {best_cast(mask[0], mask[1], w, h, max_shift), best_cast(mask[1], mask[0], w, h, max_shift)};
  const int text = cast[0].score >= cast[1].score ? 0 : 1;
  // A shift of one pixel would take the anti-aliased fringe of a plain word for a shadow.
  if (cast[text].score < kMinShadowFit || std::max(std::abs(cast[text].dx), std::abs(cast[text].dy)) < 2) return look;
  look.fill = to_rgba(core[text]);
  look.shadow = Shadow{to_rgba(core[1 - text]), cast[text].dx, cast[text].dy};
  look.coverage = fill_coverage(text, 1 - text);
  return look;
}

std::vector<uint8_t> effects_block(const Look& look) {
  if (!look.outline && !look.shadow) return {};
  Descriptor d;
  d.u32(0);   // effects version
  d.u32(16);  // descriptor version
  d.begin("null", 2 + (look.outline ? 1 : 0) + (look.shadow ? 1 : 0));
  d.unit("Scl ", "#Prc", 100);
  d.boolean("masterFXSwitch", true);
  if (look.shadow) {
    const double dx = look.shadow->dx, dy = look.shadow->dy;
    // Photoshop casts the shadow away from the light: offset (-cos a, sin a) x distance.
    const double angle = std::atan2(dy, -dx) * 180 / 3.14159265358979323846;
    d.key("DrSh", "Objc");
    d.begin("DrSh", 10);
    d.boolean("enab", true);
    d.enumerated("Md  ", "BlnM", "Nrml");
    d.color("Clr ", look.shadow->color);
    d.unit("Opct", "#Prc", 100);
    d.boolean("uglg", false);
    d.unit("lagl", "#Ang", std::lround(angle));
    d.unit("Dstn", "#Pxl", std::hypot(dx, dy));
    d.unit("Ckmt", "#Prc", 0);
    d.unit("blur", "#Pxl", 0);
    d.boolean("layerConceals", true);
  }
  if (look.outline) {
    d.key("FrFX", "Objc");
    d.begin("FrFX", 7);
    d.boolean("enab", true);
    d.enumerated("Styl", "FStl", "OutF");
    d.enumerated("PntT", "FrFl", "SClr");
    d.enumerated("Md  ", "BlnM", "Nrml");
    d.unit("Opct", "#Prc", 100);
    d.unit("Sz  ", "#Pxl", std::max(1L, std::lround(look.outline->width)));
    d.color("Clr ", look.outline->color);
  }
  return d.bytes;
}

}  // namespace layova::word_effects
