#include "app/import/inpaint.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>

namespace layova::inpaint {

namespace {

enum Flag : uint8_t { kKnown, kBand, kInside };
constexpr float kFar = 1e6f;
// The direction weight never drops to zero, so a pixel whose known neighbours all lie
// across the front's normal still gets a value.
constexpr float kMinDirection = 0.01f;
// How far each known pixel's value is carried along its own gradient: 1 is the
// method's first-order estimate, which on grainy ground overshoots into bright
// specks. Half of it measured best on bold 64 px words: photo-like ground 30 -> 35 dB,
// a smooth gradient 52 -> 55 dB (no gradient term at all: 35 and 55 dB, but
// blurrier).
constexpr float kGradientWeight = 0.5f;

}  // namespace

bool telea(image::Image& rgba, const std::vector<uint8_t>& mask, int radius) {
  const int w = rgba.width, h = rgba.height;
  const size_t n = static_cast<size_t>(w) * h;
  if (rgba.mode != image::Mode::RGBA || mask.size() != n || n == 0) return false;
  radius = std::max(1, radius);

  std::vector<uint8_t> flag(n);
  std::vector<float> t(n);
  std::vector<float> value(n * 4);
  bool any_hole = false;
  for (size_t i = 0; i < n; ++i) {
    flag[i] = mask[i] ? kInside : kKnown;
    t[i] = mask[i] ? kFar : 0.0f;
    any_hole |= mask[i] != 0;
    for (int c = 0; c < 4; ++c) value[i * 4 + c] = rgba.pixels[i * 4 + c];
  }
  if (!any_hole) return true;

  using Entry = std::pair<float, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> front;
  auto at = [&](int x, int y) { return static_cast<size_t>(y) * w + x; };
  auto valid = [&](int x, int y) { return x >= 0 && x < w && y >= 0 && y < h; };
  // The known pixels next to the hole start the front, at distance 0.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t i = at(x, y);
      if (flag[i] != kKnown) continue;
      bool edge = (x > 0 && flag[i - 1] == kInside) || (x + 1 < w && flag[i + 1] == kInside) ||
                  (y > 0 && flag[i - w] == kInside) || (y + 1 < h && flag[i + w] == kInside);
      if (edge) {
        flag[i] = kBand;
        front.emplace(0.0f, i);
      }
    }
  if (front.empty()) return false;

  // Distance of (x, y) from the front: the upwind solution of |grad T| = 1 from its
  // settled neighbours in x and in y.
  auto settled_t = [&](int x, int y) { return valid(x, y) && flag[at(x, y)] == kKnown ? t[at(x, y)] : kFar; };
  auto solve = [&](int x, int y) {
    float tx = std::min(settled_t(x - 1, y), settled_t(x + 1, y));
    float ty = std::min(settled_t(x, y - 1), settled_t(x, y + 1));
    if (tx >= kFar && ty >= kFar) return kFar;
    if (tx >= kFar || ty >= kFar || std::fabs(tx - ty) >= 1.0f) return 1.0f + std::min(tx, ty);
    float d = tx - ty;
    return (tx + ty + std::sqrt(2.0f - d * d)) / 2.0f;
  };
  auto has_value = [&](int x, int y) { return valid(x, y) && flag[at(x, y)] != kInside; };
  // Central difference where both sides have values, one-sided where one has.
  auto diff = [&](const float* f, int stride, int x, int y, int dx, int dy) {
    bool minus = has_value(x - dx, y - dy), plus = has_value(x + dx, y + dy);
    size_t i = at(x, y);
    if (minus && plus) return (f[(i + dx + dy * static_cast<size_t>(w)) * stride] -
                               f[(i - dx - dy * static_cast<size_t>(w)) * stride]) / 2.0f;
    if (plus) return f[(i + dx + dy * static_cast<size_t>(w)) * stride] - f[i * stride];
    if (minus) return f[i * stride] - f[(i - dx - dy * static_cast<size_t>(w)) * stride];
    return 0.0f;
  };

  // The window of known pixels each filled pixel draws on, with the distance weights.
  struct Offset {
    int dx, dy;
    float inv_len, inv_len2;
  };
  std::vector<Offset> window;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      int len2 = dx * dx + dy * dy;
      if (len2 == 0 || len2 > radius * radius) continue;
      window.push_back({dx, dy, 1.0f / std::sqrt(static_cast<float>(len2)), 1.0f / static_cast<float>(len2)});
    }
  // Image gradients of pixels with values, per channel (x then y), computed when first
  // asked and dropped when a neighbour gains a value.
  std::vector<float> gradient(n * 8);
  std::vector<uint8_t> gradient_ok(n);
  auto gradient_at = [&](int x, int y) {
    const size_t i = at(x, y);
    float* g = &gradient[i * 8];
    if (!gradient_ok[i]) {
      for (int c = 0; c < 4; ++c) {
        g[c] = diff(value.data() + c, 4, x, y, 1, 0);
        g[4 + c] = diff(value.data() + c, 4, x, y, 0, 1);
      }
      gradient_ok[i] = 1;
    }
    return g;
  };

  auto fill = [&](int x, int y) {
    const size_t p = at(x, y);
    float nx = diff(t.data(), 1, x, y, 1, 0), ny = diff(t.data(), 1, x, y, 0, 1);
    float nlen = std::sqrt(nx * nx + ny * ny);
    if (nlen > 0) {
      nx /= nlen;
      ny /= nlen;
    }
    float acc[4] = {0, 0, 0, 0}, total = 0;
    for (const Offset& o : window) {
      const int qx = x + o.dx, qy = y + o.dy;
      if (!has_value(qx, qy)) continue;
      const size_t q = at(qx, qy);
      const float rx = static_cast<float>(-o.dx), ry = static_cast<float>(-o.dy);  // p - q
      const float direction = nlen > 0 ? std::max(std::fabs(rx * nx + ry * ny) * o.inv_len, kMinDirection) : 1.0f;
      const float level = 1.0f / (1.0f + std::fabs(t[q] - t[p]));
      const float weight = direction * o.inv_len2 * level;
      const float* g = gradient_at(qx, qy);
      const float* v = &value[q * 4];
      for (int c = 0; c < 4; ++c) acc[c] += weight * (v[c] + kGradientWeight * (g[c] * rx + g[4 + c] * ry));
      total += weight;
    }
    for (int c = 0; c < 4; ++c) value[p * 4 + c] = total > 0 ? std::clamp(acc[c] / total, 0.0f, 255.0f) : 0.0f;
    // Its neighbours' gradients can now use it.
    if (x > 0) gradient_ok[p - 1] = 0;
    if (x + 1 < w) gradient_ok[p + 1] = 0;
    if (y > 0) gradient_ok[p - w] = 0;
    if (y + 1 < h) gradient_ok[p + w] = 0;
  };

  while (!front.empty()) {
    auto [dist, i] = front.top();
    front.pop();
    if (flag[i] != kBand || dist > t[i]) continue;  // settled already, or a stale entry
    flag[i] = kKnown;
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
    const int nbx[4] = {x - 1, x + 1, x, x}, nby[4] = {y, y, y - 1, y + 1};
    for (int k = 0; k < 4; ++k) {
      if (!valid(nbx[k], nby[k])) continue;
      const size_t j = at(nbx[k], nby[k]);
      if (flag[j] == kKnown) continue;
      const float tj = std::min(t[j], solve(nbx[k], nby[k]));
      if (flag[j] == kInside) {
        t[j] = tj;
        fill(nbx[k], nby[k]);  // before it counts as having a value
        flag[j] = kBand;
      } else if (tj < t[j]) {
        t[j] = tj;
      } else {
        continue;
      }
      front.emplace(t[j], j);
    }
  }
  for (size_t i = 0; i < n * 4; ++i) rgba.pixels[i] = static_cast<uint8_t>(std::lround(value[i]));
  return true;
}

}  // namespace layova::inpaint
