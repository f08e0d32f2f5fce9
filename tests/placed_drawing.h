// An independent drawing of a picture through the four corners of a placement (no
// warp), for the tests of new smart-object contents: the homography solved from the
// corners, canvas points taken back to the picture by Newton's method on it, and the
// picture sampled bilinearly. Shares no code with the program's own drawing.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image/image.h"
#include "psd/psd.h"

namespace placed_drawing {

// A smooth picture (so that filters of different makers agree) as PNG bytes.
inline std::vector<uint8_t> gradient_png(int w, int h) {
  image::Image img;
  img.width = w;
  img.height = h;
  img.mode = image::Mode::RGBA;
  img.pixels.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(255.0 * x / (w - 1));
      p[1] = static_cast<uint8_t>(255.0 * y / (h - 1));
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin(6.0 * x / w) * std::cos(4.0 * y / h));
      p[3] = 255;
    }
  return image::encode_png(img);
}

// The homography taking the unit square's corners (0,0) (1,0) (1,1) (0,1) to q,
// solved as the 8 x 8 linear system by Gaussian elimination.
inline std::array<double, 9> homography(const psd::PlacePoint q[4]) {
  const double us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
  double m[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const double u = us[i], v = vs[i], x = q[i].x, y = q[i].y;
    double r1[9] = {u, v, 1, 0, 0, 0, -u * x, -v * x, x};
    double r2[9] = {0, 0, 0, u, v, 1, -u * y, -v * y, y};
    std::copy(r1, r1 + 9, m[2 * i]);
    std::copy(r2, r2 + 9, m[2 * i + 1]);
  }
  for (int c = 0; c < 8; ++c) {
    int piv = c;
    for (int r = c + 1; r < 8; ++r)
      if (std::abs(m[r][c]) > std::abs(m[piv][c])) piv = r;
    std::swap(m[c], m[piv]);
    for (int r = 0; r < 8; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 9; ++k) m[r][k] -= f * m[c][k];
    }
  }
  std::array<double, 9> h{};
  for (int i = 0; i < 8; ++i) h[i] = m[i][8] / m[i][i];
  h[8] = 1;
  return h;
}

// (u, v) in the unit square for the canvas point (x, y), by Newton's method on the
// forward map, so the test needs no inverse of its own homography.
inline bool unit_position(const std::array<double, 9>& h, double x, double y, double* u, double* v) {
  *u = 0.5;
  *v = 0.5;
  for (int it = 0; it < 50; ++it) {
    auto fwd = [&](double a, double b, double* fx, double* fy) {
      const double w = h[6] * a + h[7] * b + h[8];
      *fx = (h[0] * a + h[1] * b + h[2]) / w;
      *fy = (h[3] * a + h[4] * b + h[5]) / w;
    };
    double fx, fy, ax, ay, bx, by;
    const double e = 1e-6;
    fwd(*u, *v, &fx, &fy);
    fwd(*u + e, *v, &ax, &ay);
    fwd(*u, *v + e, &bx, &by);
    const double j00 = (ax - fx) / e, j10 = (ay - fy) / e, j01 = (bx - fx) / e, j11 = (by - fy) / e;
    const double det = j00 * j11 - j01 * j10;
    if (std::abs(det) < 1e-12) return false;
    const double rx = x - fx, ry = y - fy;
    *u += (j11 * rx - j01 * ry) / det;
    *v += (-j10 * rx + j00 * ry) / det;
  }
  return true;
}

// The picture `pic` (RGBA) filling the unit square drawn through the homography `h`,
// compared with `drawn` (RGBA, w x h at canvas (left, top)) over the pixels at least a
// picture pixel inside the edge. `se` and `samples` add up the squared differences of
// colour and their count; a pixel inside the placement that `drawn` leaves not fully
// opaque, or one outside that it covers, counts in `wrong`.
inline void compare_through_corners(const image::Image& pic, const std::array<double, 9>& h, const uint8_t* drawn,
                                    int left, int top, int width, int height, double* se, size_t* samples,
                                    size_t* wrong) {
  const int pw = pic.width, ph = pic.height;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      double u, v;
      if (!unit_position(h, left + i + 0.5, top + j + 0.5, &u, &v)) {
        ++*wrong;
        continue;
      }
      const uint8_t* d = &drawn[(size_t(j) * width + i) * 4];
      const double mu = 2.0 / pw, mv = 2.0 / ph;
      if (u < -0.01 || v < -0.01 || u > 1.01 || v > 1.01) {
        if (d[3] != 0) ++*wrong;
        continue;
      }
      if (u < mu || v < mv || u > 1 - mu || v > 1 - mv) continue;
      if (d[3] != 255) {
        ++*wrong;
        continue;
      }
      const double fx = u * pw - 0.5, fy = v * ph - 0.5;
      const int x0 = std::clamp(static_cast<int>(std::floor(fx)), 0, pw - 1);
      const int y0 = std::clamp(static_cast<int>(std::floor(fy)), 0, ph - 1);
      const int x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
      const double tx = std::clamp(fx - x0, 0.0, 1.0), ty = std::clamp(fy - y0, 0.0, 1.0);
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int x, int y) { return double(pic.pixels[(size_t(y) * pw + x) * 4 + c]); };
        const double want =
            (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
        *se += (d[c] - want) * (d[c] - want);
        ++*samples;
      }
    }
}

}  // namespace placed_drawing
