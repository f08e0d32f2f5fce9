// Drawing a smart object's contents through its placement: the perspective mapping
// of the contents' rectangle onto the four corners, and the warp's Bézier mesh before
// it. Shrunk contents are filtered by a cubic stretched over each output pixel's
// footprint, on colours not premultiplied, as Photoshop's transforms do; shrinks too
// large for that are averaged from mip levels (box-filtered halvings, premultiplied)
// so the samples stay few. The edges of the placed rectangle are antialiased by
// 4 x 4 coverage samples.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "psd/internal.h"

namespace psd {

namespace {

// Largest contents drawn (their mip levels are kept as floats): 2^25 pixels.
constexpr uint64_t kMaxContentsPixels = uint64_t{1} << 25;
constexpr int kSub = 4;  // coverage samples per side of a pixel

// The projective map of the unit square onto a quadrilateral (corners TL, TR, BR, BL):
// x = (a u + b v + c) / (g u + h v + 1), y = (d u + e v + f) / (g u + h v + 1).
struct Projective {
  double m[9];  // row-major 3 x 3
  PlacePoint apply(double u, double v, double* w_out = nullptr) const {
    const double w = m[6] * u + m[7] * v + m[8];
    if (w_out) *w_out = w;
    return {(m[0] * u + m[1] * v + m[2]) / w, (m[3] * u + m[4] * v + m[5]) / w};
  }
};

Projective square_to_quad(const PlacePoint q[4]) {
  const double x0 = q[0].x, y0 = q[0].y, x1 = q[1].x, y1 = q[1].y;
  const double x2 = q[2].x, y2 = q[2].y, x3 = q[3].x, y3 = q[3].y;
  const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  Projective p{};
  double g = 0, h = 0;
  if (std::abs(sx) > 1e-12 || std::abs(sy) > 1e-12) {
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double det = dx1 * dy2 - dx2 * dy1;
    if (std::abs(det) < 1e-12) throw Error("smart object: the placement's corners are degenerate");
    g = (sx * dy2 - dx2 * sy) / det;
    h = (dx1 * sy - sx * dy1) / det;
  }
  p.m[0] = x1 - x0 + g * x1;
  p.m[1] = x3 - x0 + h * x3;
  p.m[2] = x0;
  p.m[3] = y1 - y0 + g * y1;
  p.m[4] = y3 - y0 + h * y3;
  p.m[5] = y0;
  p.m[6] = g;
  p.m[7] = h;
  p.m[8] = 1;
  return p;
}

Projective inverse(const Projective& p) {
  const double* m = p.m;
  Projective r{};
  r.m[0] = m[4] * m[8] - m[5] * m[7];
  r.m[1] = m[2] * m[7] - m[1] * m[8];
  r.m[2] = m[1] * m[5] - m[2] * m[4];
  r.m[3] = m[5] * m[6] - m[3] * m[8];
  r.m[4] = m[0] * m[8] - m[2] * m[6];
  r.m[5] = m[2] * m[3] - m[0] * m[5];
  r.m[6] = m[3] * m[7] - m[4] * m[6];
  r.m[7] = m[1] * m[6] - m[0] * m[7];
  r.m[8] = m[0] * m[4] - m[1] * m[3];
  const double det = m[0] * r.m[0] + m[1] * r.m[3] + m[2] * r.m[6];
  if (!std::isfinite(det) || std::abs(det) < 1e-12)
    throw Error("smart object: the placement's corners are degenerate");
  return r;
}

double bernstein(int i, double t) {
  const double s = 1 - t;
  switch (i) {
    case 0: return s * s * s;
    case 1: return 3 * t * s * s;
    case 2: return 3 * t * t * s;
    default: return t * t * t;
  }
}

// A point of the Bézier mesh at (u, v) in 0..1 over the whole mesh.
PlacePoint eval_mesh(const std::vector<PlacePoint>& mesh, int columns, int rows, double u, double v) {
  const int px = (columns - 1) / 3, py = (rows - 1) / 3;
  const double fu = std::clamp(u, 0.0, 1.0) * px, fv = std::clamp(v, 0.0, 1.0) * py;
  const int i = std::min(static_cast<int>(fu), px - 1), j = std::min(static_cast<int>(fv), py - 1);
  const double s = fu - i, t = fv - j;
  PlacePoint out{0, 0};
  for (int b = 0; b < 4; ++b) {
    const double bv = bernstein(b, t);
    for (int a = 0; a < 4; ++a) {
      const double w = bernstein(a, s) * bv;
      const PlacePoint& c = mesh[size_t(3 * j + b) * columns + 3 * i + a];
      out.x += w * c.x;
      out.y += w * c.y;
    }
  }
  return out;
}

// The contents as premultiplied floats at full size and at each halving.
struct Pyramid {
  struct Level {
    int w = 0, h = 0;
    std::vector<float> px;  // RGBA premultiplied, 0..1
  };
  std::vector<Level> levels;
  std::vector<uint8_t> straight;  // level 0 as RGBA, colours not premultiplied

  explicit Pyramid(const Pixels& src) {
    Level l0;
    l0.w = src.width;
    l0.h = src.height;
    l0.px.resize(size_t(l0.w) * l0.h * 4);
    straight.resize(size_t(l0.w) * l0.h * 4);
    const int ch = Pixels::channel_count(src.kind);
    for (size_t i = 0, n = size_t(l0.w) * l0.h; i < n; ++i) {
      const uint8_t* s = &src.data[i * ch];
      float r, g, b, a;
      if (ch >= 3) {
        r = s[0], g = s[1], b = s[2];
        a = ch == 4 ? s[3] : 255;
      } else {
        r = g = b = s[0];
        a = ch == 2 ? s[1] : 255;
      }
      const float k = a / (255.0f * 255.0f);
      l0.px[i * 4 + 0] = r * k;
      l0.px[i * 4 + 1] = g * k;
      l0.px[i * 4 + 2] = b * k;
      l0.px[i * 4 + 3] = a / 255.0f;
      uint8_t* st = &straight[i * 4];
      st[0] = static_cast<uint8_t>(r), st[1] = static_cast<uint8_t>(g), st[2] = static_cast<uint8_t>(b);
      st[3] = static_cast<uint8_t>(a);
    }
    levels.push_back(std::move(l0));
    while (levels.back().w > 1 || levels.back().h > 1) {
      const Level& prev = levels.back();
      Level next;
      next.w = std::max(1, (prev.w + 1) / 2);
      next.h = std::max(1, (prev.h + 1) / 2);
      next.px.resize(size_t(next.w) * next.h * 4);
      for (int y = 0; y < next.h; ++y)
        for (int x = 0; x < next.w; ++x) {
          const int x0 = std::min(2 * x, prev.w - 1), x1 = std::min(2 * x + 1, prev.w - 1);
          const int y0 = std::min(2 * y, prev.h - 1), y1 = std::min(2 * y + 1, prev.h - 1);
          for (int c = 0; c < 4; ++c)
            next.px[(size_t(y) * next.w + x) * 4 + c] =
                0.25f * (prev.px[(size_t(y0) * prev.w + x0) * 4 + c] + prev.px[(size_t(y0) * prev.w + x1) * 4 + c] +
                         prev.px[(size_t(y1) * prev.w + x0) * 4 + c] + prev.px[(size_t(y1) * prev.w + x1) * 4 + c]);
        }
      levels.push_back(std::move(next));
    }
  }

  // Bilinear at (x, y) in level-0 pixel units (pixel k spans k..k+1), edges clamped.
  void bilinear(int level, double x, double y, float out[4]) const {
    const Level& l = levels[level];
    const double scale = std::ldexp(1.0, -level);
    const double fx = x * scale - 0.5, fy = y * scale - 0.5;
    const double flx = std::floor(fx), fly = std::floor(fy);
    const float tx = static_cast<float>(fx - flx), ty = static_cast<float>(fy - fly);
    const int ix = static_cast<int>(std::clamp(flx, -1.0, double(l.w))), iy = static_cast<int>(std::clamp(fly, -1.0, double(l.h)));
    const int x0 = std::clamp(ix, 0, l.w - 1), x1 = std::clamp(ix + 1, 0, l.w - 1);
    const int y0 = std::clamp(iy, 0, l.h - 1), y1 = std::clamp(iy + 1, 0, l.h - 1);
    const float* p00 = &l.px[(size_t(y0) * l.w + x0) * 4];
    const float* p10 = &l.px[(size_t(y0) * l.w + x1) * 4];
    const float* p01 = &l.px[(size_t(y1) * l.w + x0) * 4];
    const float* p11 = &l.px[(size_t(y1) * l.w + x1) * 4];
    for (int c = 0; c < 4; ++c) {
      const float top = p00[c] + (p10[c] - p00[c]) * tx;
      const float bottom = p01[c] + (p11[c] - p01[c]) * tx;
      out[c] = top + (bottom - top) * ty;
    }
  }
};

// Per output pixel: where its centre samples the contents (level-0 pixels), how much
// it shrinks them, and how many of its kSub x kSub coverage samples the contents cover.
struct Lookup {
  int w = 0, h = 0;
  std::vector<float> x, y;
  std::vector<std::array<float, 4>> jac;  // source step per output x (2), per output y (2)
  std::vector<uint16_t> mask;  // one bit per coverage sample
  Lookup(int w_, int h_)
      : w(w_), h(h_), x(size_t(w_) * h_), y(size_t(w_) * h_), jac(size_t(w_) * h_), mask(size_t(w_) * h_) {}
};

// Keys' cubic convolution kernel, support -2..2; a = -1 is the sharper of the usual
// choices (a = -0.5 and -0.75 measured 34.4 and 35.1 dB below).
double cubic(double t) {
  constexpr double a = -1;
  t = std::abs(t);
  if (t < 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
  if (t < 2) return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
  return 0;
}

// Footprints up to this many contents' pixels per output pixel are filtered by the
// stretched cubic (at most (4 x 16)^2 taps); larger ones from the mip levels.
constexpr double kMaxCubicFootprint = 16;

// Shrunk contents under one output pixel: the cubic stretched over the pixel's
// footprint (each contents' pixel's offset mapped back to output pixels through the
// local Jacobian, as image resizing does), weighting colours not premultiplied and
// alpha apart. Photoshop filters its transforms so: on the corpus' 8.5-times shrunk
// contents this measured 35.6 dB against 32.4 for a box filter of the footprint on
// premultiplied colours, and 32.3 to 32.4 for the same cubic on premultiplied ones.
// False when no tap falls under the kernel.
bool cubic_sample(const Pyramid& pyr, double x, double y, const std::array<float, 4>& j, float out[4]) {
  const Pyramid::Level& l = pyr.levels[0];
  const double det = double(j[0]) * j[3] - double(j[1]) * j[2];
  if (!(std::abs(det) > 1e-12)) return false;
  // Contents' offset (dx, dy) to output offset: the inverse of [[j0 j2] [j1 j3]].
  const double i00 = j[3] / det, i01 = -j[2] / det, i10 = -j[1] / det, i11 = j[0] / det;
  const double rx = 2 * (std::abs(j[0]) + std::abs(j[2])), ry = 2 * (std::abs(j[1]) + std::abs(j[3]));
  const int x0 = std::max(0, static_cast<int>(std::floor(x - rx)));
  const int x1 = std::min(l.w - 1, static_cast<int>(std::ceil(x + rx)));
  const int y0 = std::max(0, static_cast<int>(std::floor(y - ry)));
  const int y1 = std::min(l.h - 1, static_cast<int>(std::ceil(y + ry)));
  double acc[4] = {0, 0, 0, 0}, sum = 0;
  for (int sy = y0; sy <= y1; ++sy) {
    const double dy = sy + 0.5 - y;
    for (int sx = x0; sx <= x1; ++sx) {
      const double dx = sx + 0.5 - x;
      const double ox = i00 * dx + i01 * dy, oy = i10 * dx + i11 * dy;
      if (std::abs(ox) >= 2 || std::abs(oy) >= 2) continue;
      const double w = cubic(ox) * cubic(oy);
      const uint8_t* p = &pyr.straight[(size_t(sy) * l.w + sx) * 4];
      for (int k = 0; k < 4; ++k) acc[k] += w * p[k];
      sum += w;
    }
  }
  if (!(sum > 1e-9)) return false;
  const float a = static_cast<float>(std::clamp(acc[3] / sum / 255, 0.0, 1.0));
  for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(std::clamp(acc[k] / sum / 255, 0.0, 1.0)) * a;
  out[3] = a;
  return true;
}

// The contents over one output pixel: one bilinear sample where they are not shrunk;
// where they are, the stretched cubic above, or for very large shrinks the average of
// 4 x 4 samples spread over the pixel's footprint from the mip level whose pixels
// are about as large as the spacing of those samples.
void area_sample(const Pyramid& pyr, double x, double y, const std::array<float, 4>& j, float out[4]) {
  const double footprint = std::max(std::hypot(j[0], j[1]), std::hypot(j[2], j[3]));
  if (footprint <= 1) {
    pyr.bilinear(0, x, y, out);
    return;
  }
  if (footprint <= kMaxCubicFootprint && cubic_sample(pyr, x, y, j, out)) return;
  constexpr int n = 4;
  const int top = static_cast<int>(pyr.levels.size()) - 1;
  const int level = std::clamp(static_cast<int>(std::floor(std::log2(footprint / n))), 0, top);
  float acc[4] = {0, 0, 0, 0};
  for (int b = 0; b < n; ++b)
    for (int a = 0; a < n; ++a) {
      const double s = (a + 0.5) / n - 0.5, t = (b + 0.5) / n - 0.5;
      float c[4];
      pyr.bilinear(level, x + s * j[0] + t * j[2], y + s * j[1] + t * j[3], c);
      for (int k = 0; k < 4; ++k) acc[k] += c[k];
    }
  for (int k = 0; k < 4; ++k) out[k] = acc[k] / (n * n);
}

Pixels resolve(const Pyramid& pyr, const Lookup& lk, int left, int top) {
  Pixels out;
  out.width = lk.w;
  out.height = lk.h;
  out.left = left;
  out.top = top;
  out.kind = Pixels::Kind::RGBA;
  out.data.assign(size_t(lk.w) * lk.h * 4, 0);
  for (size_t i = 0, n = size_t(lk.w) * lk.h; i < n; ++i) {
    if (!lk.mask[i]) continue;
    const float coverage = static_cast<float>(__builtin_popcount(lk.mask[i])) / (kSub * kSub);
    float c[4];
    area_sample(pyr, lk.x[i], lk.y[i], lk.jac[i], c);
    const float a = c[3] * coverage;
    if (a <= 0) continue;
    uint8_t* d = &out.data[i * 4];
    for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(std::clamp(c[k] / c[3] * 255.0f + 0.5f, 0.0f, 255.0f));
    d[3] = static_cast<uint8_t>(std::clamp(a * 255.0f + 0.5f, 0.0f, 255.0f));
  }
  return out;
}

// The plain transform: each output position mapped back through the inverse
// projective map.
void lookup_projective(const Projective& to_canvas, double pic_w, double pic_h, int left, int top, Lookup& lk) {
  const Projective back = inverse(to_canvas);
  auto source = [&](double cx, double cy, double* sx, double* sy) {
    double w = 0;
    const PlacePoint uv = back.apply(cx, cy, &w);
    // Behind the horizon of a perspective: no contents there.
    double wf = 0;
    to_canvas.apply(uv.x, uv.y, &wf);
    *sx = uv.x * pic_w;
    *sy = uv.y * pic_h;
    return std::isfinite(uv.x) && std::isfinite(uv.y) && wf > 0;
  };
  auto inside = [&](double sx, double sy) { return sx >= 0 && sy >= 0 && sx <= pic_w && sy <= pic_h; };
  for (int j = 0; j < lk.h; ++j)
    for (int i = 0; i < lk.w; ++i) {
      const size_t k = size_t(j) * lk.w + i;
      const double cx = left + i + 0.5, cy = top + j + 0.5;
      double sx, sy, ax, ay, bx, by;
      if (!source(cx, cy, &sx, &sy)) continue;
      lk.x[k] = static_cast<float>(sx);
      lk.y[k] = static_cast<float>(sy);
      source(cx + 1, cy, &ax, &ay);
      source(cx, cy + 1, &bx, &by);
      lk.jac[k] = {static_cast<float>(ax - sx), static_cast<float>(ay - sy), static_cast<float>(bx - sx),
                   static_cast<float>(by - sy)};
      // The pixel's corners all inside: covered whole (a projective map keeps lines).
      double qx[4], qy[4];
      bool all = true;
      for (int c = 0; c < 4 && all; ++c)
        all = source(left + i + (c & 1), top + j + (c >> 1), &qx[c], &qy[c]) && inside(qx[c], qy[c]);
      if (all) {
        lk.mask[k] = 0xffff;
        continue;
      }
      uint16_t m = 0;
      for (int s = 0; s < kSub * kSub; ++s) {
        const double px = left + i + ((s % kSub) + 0.5) / kSub, py = top + j + ((s / kSub) + 0.5) / kSub;
        double tx, ty;
        if (source(px, py, &tx, &ty) && inside(tx, ty)) m |= uint16_t(1u << s);
      }
      lk.mask[k] = m;
    }
}

// A warped placement: the mesh tessellated finely, mapped to the canvas, and each
// triangle rasterized with its source positions interpolated.
void lookup_mesh(const std::vector<PlacePoint>& canvas_pts, const std::vector<PlacePoint>& source_pts, int n, int left,
                 int top, Lookup& lk) {
  std::vector<uint8_t> centre_hit(size_t(lk.w) * lk.h, 0);
  auto triangle = [&](const PlacePoint* c[3], const PlacePoint* s[3]) {
    const double x0 = c[0]->x - left, y0 = c[0]->y - top;
    const double e1x = c[1]->x - c[0]->x, e1y = c[1]->y - c[0]->y;
    const double e2x = c[2]->x - c[0]->x, e2y = c[2]->y - c[0]->y;
    const double det = e1x * e2y - e2x * e1y;
    if (std::abs(det) < 1e-12) return;
    // Source position as an affine function of the canvas position within the triangle.
    const double s1x = s[1]->x - s[0]->x, s1y = s[1]->y - s[0]->y;
    const double s2x = s[2]->x - s[0]->x, s2y = s[2]->y - s[0]->y;
    auto bary = [&](double px, double py, double* b1, double* b2) {
      const double dx = px - x0, dy = py - y0;
      *b1 = (dx * e2y - e2x * dy) / det;
      *b2 = (e1x * dy - dx * e1y) / det;
    };
    // d(source)/d(canvas x) and d(canvas y): the columns of the inverse Jacobian.
    const double dxx = (s1x * e2y - s2x * e1y) / det, dxy = (s1y * e2y - s2y * e1y) / det;
    const double dyx = (s2x * e1x - s1x * e2x) / det, dyy = (s2y * e1x - s1y * e2x) / det;
    const std::array<float, 4> jac = {static_cast<float>(dxx), static_cast<float>(dxy), static_cast<float>(dyx),
                                      static_cast<float>(dyy)};
    const double minx = std::min({x0, x0 + e1x, x0 + e2x}), maxx = std::max({x0, x0 + e1x, x0 + e2x});
    const double miny = std::min({y0, y0 + e1y, y0 + e2y}), maxy = std::max({y0, y0 + e1y, y0 + e2y});
    const int i0 = std::max(0, static_cast<int>(std::floor(minx))), i1 = std::min(lk.w - 1, static_cast<int>(std::floor(maxx)));
    const int j0 = std::max(0, static_cast<int>(std::floor(miny))), j1 = std::min(lk.h - 1, static_cast<int>(std::floor(maxy)));
    constexpr double eps = -1e-9;
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        const size_t k = size_t(j) * lk.w + i;
        uint16_t m = 0;
        for (int q = 0; q < kSub * kSub; ++q) {
          double b1, b2;
          bary(i + ((q % kSub) + 0.5) / kSub, j + ((q / kSub) + 0.5) / kSub, &b1, &b2);
          if (b1 >= eps && b2 >= eps && b1 + b2 <= 1 - eps) m |= uint16_t(1u << q);
        }
        if (!m) continue;
        lk.mask[k] |= m;
        double b1, b2;
        bary(i + 0.5, j + 0.5, &b1, &b2);
        const bool centre = b1 >= eps && b2 >= eps && b1 + b2 <= 1 - eps;
        if (centre_hit[k] && !centre) continue;
        centre_hit[k] = centre_hit[k] || centre;
        lk.x[k] = static_cast<float>(s[0]->x + b1 * s1x + b2 * s2x);
        lk.y[k] = static_cast<float>(s[0]->y + b1 * s1y + b2 * s2y);
        lk.jac[k] = jac;
      }
  };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const size_t a = size_t(j) * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      const PlacePoint* ct1[3] = {&canvas_pts[a], &canvas_pts[b], &canvas_pts[d]};
      const PlacePoint* st1[3] = {&source_pts[a], &source_pts[b], &source_pts[d]};
      triangle(ct1, st1);
      const PlacePoint* ct2[3] = {&canvas_pts[a], &canvas_pts[d], &canvas_pts[c]};
      const PlacePoint* st2[3] = {&source_pts[a], &source_pts[d], &source_pts[c]};
      triangle(ct2, st2);
    }
}

bool warp_drawn(const Warp& w) { return !w.is_none(); }

// Warp presets as maps of the unit square (u right, v down) at bend b (-1..1), for
// the horizontal orientation. Photoshop does not publish its presets' shapes: these
// follow their outlines (which edges bend, and which way), drawn as one bicubic patch.
using PresetFn = PlacePoint (*)(double u, double v, double b);

PresetFn preset(const std::string& style) {
  // 1 at the middle of an edge, 0 at its ends.
  static constexpr auto hump = [](double u) { return 1 - (2 * u - 1) * (2 * u - 1); };
  if (style == "warpArch") return [](double u, double v, double b) { return PlacePoint{u, v - 0.5 * b * hump(u)}; };
  if (style == "warpArcUpper")
    return [](double u, double v, double b) { return PlacePoint{u, v - 0.5 * b * hump(u) * (1 - v)}; };
  if (style == "warpArcLower")
    return [](double u, double v, double b) { return PlacePoint{u, v + 0.5 * b * hump(u) * v}; };
  if (style == "warpBulge")
    return [](double u, double v, double b) { return PlacePoint{u, v + 0.5 * b * hump(u) * (v - 0.5)}; };
  if (style == "warpFlag")
    return [](double u, double v, double b) { return PlacePoint{u, v - 0.25 * b * std::sin(2 * std::numbers::pi * u)}; };
  return nullptr;
}

// The warped position in the contents' pixels of the contents' point (x, y).
struct WarpMap {
  std::vector<PlacePoint> mesh;
  int columns = 0, rows = 0;
  double left = 0, top = 0, width = 1, height = 1;
  PlacePoint operator()(double x, double y) const {
    return eval_mesh(mesh, columns, rows, (x - left) / width, (y - top) / height);
  }
};

WarpMap make_warp_map(const SmartObject& so) {
  WarpMap m;
  m.mesh = warp_mesh(so.warp, &m.columns, &m.rows);
  if (m.mesh.empty())
    throw Error("smart object: the warp '" + so.warp.style + "' is not drawn by this reader", ErrorCode::Unsupported);
  m.left = so.warp.left;
  m.top = so.warp.top;
  m.width = so.warp.right - so.warp.left;
  m.height = so.warp.bottom - so.warp.top;
  if (!(m.width > 0) || !(m.height > 0)) {
    m.left = m.top = 0;
    m.width = so.width;
    m.height = so.height;
  }
  return m;
}

}  // namespace

PlacePoint place_point(const SmartObject& so, double x, double y) {
  const Projective to_canvas = square_to_quad(so.corners);
  if (warp_drawn(so.warp)) {
    const PlacePoint w = make_warp_map(so)(x, y);
    x = w.x;
    y = w.y;
  }
  return to_canvas.apply(x / so.width, y / so.height);
}

std::vector<PlacePoint> warp_mesh(const Warp& warp, int* columns, int* rows) {
  *columns = *rows = 0;
  if (!warp.mesh.empty() && warp.columns >= 4 && warp.rows >= 4 &&
      size_t(warp.columns) * warp.rows == warp.mesh.size() && (warp.columns - 1) % 3 == 0 && (warp.rows - 1) % 3 == 0) {
    *columns = warp.columns;
    *rows = warp.rows;
    return warp.mesh;
  }
  const PresetFn fn = preset(warp.style);
  if (!fn) return {};
  // The preset's positions at the thirds of the bounds, and the one bicubic patch
  // through them: control points P with B(i/3, j/3) = S(i/3, j/3), P = A^-1 S A^-T
  // for A[i][k] = bernstein(k, i/3).
  const double b = std::clamp(warp.value / 100.0, -1.0, 1.0);
  const double w = warp.right - warp.left, h = warp.bottom - warp.top;
  PlacePoint samples[4][4];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // A vertical warp is the horizontal one with the axes exchanged.
      const double u = i / 3.0, v = j / 3.0;
      PlacePoint q = warp.vertical ? fn(v, u, b) : fn(u, v, b);
      if (warp.vertical) std::swap(q.x, q.y);
      samples[j][i] = {warp.left + q.x * w, warp.top + q.y * h};
    }
  // A^-1 for the thirds (A is the same both ways).
  static const double inv[4][4] = {{1, 0, 0, 0}, {-5.0 / 6, 3, -1.5, 1.0 / 3}, {1.0 / 3, -1.5, 3, -5.0 / 6}, {0, 0, 0, 1}};
  // Solves along each row and writes the result transposed: twice solves both ways.
  auto solve_rows_transposed = [](const PlacePoint in[4][4], PlacePoint out[4][4]) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        out[i][j] = {0, 0};
        for (int k = 0; k < 4; ++k) {
          out[i][j].x += inv[i][k] * in[j][k].x;
          out[i][j].y += inv[i][k] * in[j][k].y;
        }
      }
  };
  PlacePoint tmp[4][4], out[4][4];
  solve_rows_transposed(samples, tmp);
  solve_rows_transposed(tmp, out);
  std::vector<PlacePoint> mesh;
  for (auto& row : out)
    for (const auto& p : row) mesh.push_back(p);
  *columns = *rows = 4;
  return mesh;
}

Pixels draw_placed(const Pixels& contents, const SmartObject& so, int left, int top, int width, int height) {
  if (contents.width <= 0 || contents.height <= 0) throw Error("smart object: the contents are empty");
  if (uint64_t(contents.width) * contents.height > kMaxContentsPixels)
    throw Error("smart object: contents of " + std::to_string(contents.width) + " x " +
                    std::to_string(contents.height) + " pixels are too large to draw",
                ErrorCode::TooLarge);
  if (contents.data.size() < size_t(contents.width) * contents.height * Pixels::channel_count(contents.kind))
    throw Error("smart object: the contents' pixels are cut short");
  if (width <= 0 || height <= 0 || uint64_t(width) * height > detail::kMaxSynthesisPixels)
    throw Error("smart object: a drawing rectangle of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels",
                ErrorCode::TooLarge);
  if (contents.kind == Pixels::Kind::CMYK) throw Error("smart object: CMYK contents are not drawn", ErrorCode::Unsupported);
  if (!(so.width > 0) || !(so.height > 0)) throw Error("smart object: the contents' size is not stored");

  const Projective to_canvas = square_to_quad(so.corners);
  const Pyramid pyr(contents);
  Lookup lk(width, height);
  const double pic_w = contents.width, pic_h = contents.height;
  if (!warp_drawn(so.warp)) {
    lookup_projective(to_canvas, pic_w, pic_h, left, top, lk);
  } else {
    const WarpMap warp = make_warp_map(so);
    // Segments per side: fine enough that a segment's bend stays well under a pixel.
    const int n = 96;
    std::vector<PlacePoint> canvas_pts, source_pts;
    canvas_pts.reserve(size_t(n + 1) * (n + 1));
    source_pts.reserve(size_t(n + 1) * (n + 1));
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) {
        const double x = so.width * i / n, y = so.height * j / n;
        const PlacePoint w = warp(x, y);
        canvas_pts.push_back(to_canvas.apply(w.x / so.width, w.y / so.height));
        source_pts.push_back({x / so.width * pic_w, y / so.height * pic_h});
      }
    lookup_mesh(canvas_pts, source_pts, n, left, top, lk);
  }
  return resolve(pyr, lk, left, top);
}

}  // namespace psd
