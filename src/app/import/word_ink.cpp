#include "app/import/word_ink.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/import/inpaint.h"

namespace layova::word_ink {

namespace {

// Pixels beyond the engine's box that still count as the word's: its boxes are tight,
// but anti-aliased stroke ends can stick out by a pixel or two.
constexpr int kInkReach = 2;
// The mask is grown by this much around every ink pixel, to take in the soft stroke
// edges and JPEG ringing that the threshold below leaves out.
constexpr int kMaskGrow = 2;
// A pixel belongs to the mask once it lies this fraction of the way from the ground's
// tone to the ink's.
constexpr double kEdgeFraction = 0.2;
// Tones closer than this along the colour axis (0..255 per channel) are one tone:
// compression noise on a flat patch, not a word.
constexpr double kMinContrast = 12.0;
// The ink colour is the mean of this fraction of the ink pixels, those farthest from
// the ground: the strokes' cores, without their edges mixed with the ground.
constexpr double kCoreFraction = 1.0 / 3.0;

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Unit eigenvector of the largest eigenvalue of a symmetric 3 x 3 matrix, by power
// iteration started from its largest column (never orthogonal to that eigenvector
// unless the matrix is zero).
Vec3 principal_axis(const std::array<Vec3, 3>& c) {
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (c[i][i] > c[k][k]) k = i;
  Vec3 v = c[k];
  for (int it = 0; it < 64; ++it) {
    Vec3 next = {dot(c[0], v), dot(c[1], v), dot(c[2], v)};
    double norm = std::sqrt(dot(next, next));
    if (!(norm > 0)) break;
    for (double& x : next) x /= norm;
    v = next;
  }
  double norm = std::sqrt(dot(v, v));
  if (!(norm > 0)) return {0.299, 0.587, 0.114};
  for (double& x : v) x /= norm;
  return v;
}

// Otsu's threshold over values in [lo, hi]: the cut that maximises the variance
// between the two classes, as a value.
double otsu_threshold(const std::vector<double>& values, const std::vector<uint8_t>& use, double lo, double hi) {
  constexpr int kBins = 256;
  std::array<double, kBins> hist{};
  const double scale = (kBins - 1) / (hi - lo);
  double total = 0, sum = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!use[i]) continue;
    int b = std::clamp(static_cast<int>((values[i] - lo) * scale), 0, kBins - 1);
    hist[b] += 1;
    total += 1;
    sum += b;
  }
  double w0 = 0, sum0 = 0, best = -1;
  int best_bin = 0;
  for (int b = 0; b < kBins - 1; ++b) {
    w0 += hist[b];
    sum0 += b * hist[b];
    double w1 = total - w0;
    if (w0 == 0 || w1 == 0) continue;
    double m0 = sum0 / w0, m1 = (sum - sum0) / w1;
    double between = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      best_bin = b;
    }
  }
  return lo + (best_bin + 0.5) / scale;
}

// The pixels within `r` (a square) of a set pixel: a row pass, then a column pass.
std::vector<uint8_t> grow(const std::vector<uint8_t>& seed, int w, int h, int r) {
  std::vector<uint8_t> rows(seed.size()), out(seed.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t v = 0;
      for (int dx = -r; dx <= r && !v; ++dx) {
        int xx = x + dx;
        if (xx >= 0 && xx < w) v = seed[static_cast<size_t>(y) * w + xx];
      }
      rows[static_cast<size_t>(y) * w + x] = v;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t v = 0;
      for (int dy = -r; dy <= r && !v; ++dy) {
        int yy = y + dy;
        if (yy >= 0 && yy < h) v = rows[static_cast<size_t>(yy) * w + x];
      }
      out[static_cast<size_t>(y) * w + x] = v;
    }
  return out;
}

// Whether a pixel leans from the ground's tone towards the ink's by more than
// kEdgeFraction along the split's colour axis.
bool inky(const Split& s, const uint8_t* p) {
  if (p[3] == 0) return false;
  double level = s.axis[0] * p[0] + s.axis[1] * p[1] + s.axis[2] * p[2];
  return (level - s.ground_level) / (s.ink_level - s.ground_level) > kEdgeFraction;
}

}  // namespace

Rect grown(long long left, long long top, long long width, long long height, int margin, int w, int h) {
  Rect r;
  r.left = static_cast<int>(std::clamp(left - margin, 0LL, static_cast<long long>(w)));
  r.top = static_cast<int>(std::clamp(top - margin, 0LL, static_cast<long long>(h)));
  r.right = static_cast<int>(std::clamp(left + std::max(0LL, width) + margin, 0LL, static_cast<long long>(w)));
  r.bottom = static_cast<int>(std::clamp(top + std::max(0LL, height) + margin, 0LL, static_cast<long long>(h)));
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

Split split(const image::Image& rgba, long long left, long long top, long long width, long long height) {
  Split out;
  if (rgba.mode != image::Mode::RGBA) return out;
  const Rect area = grown(left, top, width, height, kFillMargin, rgba.width, rgba.height);
  const Rect box = grown(left, top, width, height, 0, rgba.width, rgba.height);
  const Rect reach = grown(left, top, width, height, kInkReach, rgba.width, rgba.height);
  if (area.empty() || box.empty()) return out;
  if (static_cast<long long>(area.width()) * area.height() > kMaxFillPixels) {
    // Every step-th pixel of the area in both directions, box and all scaled alike;
    // single pixels (not averages) keep the ink's own colour.
    const int step = static_cast<int>(
        std::ceil(std::sqrt(static_cast<double>(area.width()) * area.height() / kMaxFillPixels)));
    image::Image sample((area.width() + step - 1) / step, (area.height() + step - 1) / step, image::Mode::RGBA);
    for (int y = 0; y < sample.height; ++y)
      for (int x = 0; x < sample.width; ++x)
        std::copy_n(rgba.pixels.data() + (static_cast<size_t>(area.top + y * step) * rgba.width + area.left + x * step) * 4,
                    4, sample.pixels.data() + (static_cast<size_t>(y) * sample.width + x) * 4);
    Split small = split(sample, (box.left - area.left) / step, (box.top - area.top) / step,
                        (box.width() + step - 1) / step, (box.height() + step - 1) / step);
    small.area = area;
    small.mask.clear();
    return small;
  }
  const int aw = area.width(), ah = area.height();
  const size_t n = static_cast<size_t>(aw) * ah;
  auto px = [&](int x, int y) {
    return rgba.pixels.data() + (static_cast<size_t>(area.top + y) * rgba.width + area.left + x) * 4;
  };
  auto inside = [](const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; };

  // Fully transparent pixels carry no colour worth counting.
  std::vector<uint8_t> use(n);
  Vec3 mean{};
  double count = 0;
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x) {
      const uint8_t* p = px(x, y);
      if (p[3] == 0) continue;
      use[static_cast<size_t>(y) * aw + x] = 1;
      for (int k = 0; k < 3; ++k) mean[k] += p[k];
      count += 1;
    }
  if (count < 2) return out;
  for (double& m : mean) m /= count;
  std::array<Vec3, 3> cov{};
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x) {
      if (!use[static_cast<size_t>(y) * aw + x]) continue;
      const uint8_t* p = px(x, y);
      Vec3 d = {p[0] - mean[0], p[1] - mean[1], p[2] - mean[2]};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) cov[i][j] += d[i] * d[j];
    }
  const Vec3 axis = principal_axis(cov);

  std::vector<double> proj(n);
  double lo = 1e9, hi = -1e9;
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x) {
      size_t i = static_cast<size_t>(y) * aw + x;
      if (!use[i]) continue;
      const uint8_t* p = px(x, y);
      proj[i] = axis[0] * p[0] + axis[1] * p[1] + axis[2] * p[2];
      lo = std::min(lo, proj[i]);
      hi = std::max(hi, proj[i]);
    }
  if (!(hi - lo >= kMinContrast)) return out;
  const double cut = otsu_threshold(proj, use, lo, hi);

  // The ground is the tone that covers most of the ring outside the box; without a
  // ring (a box filling the image) the more common tone.
  double ring[2] = {0, 0}, all[2] = {0, 0};
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x) {
      size_t i = static_cast<size_t>(y) * aw + x;
      if (!use[i]) continue;
      int c = proj[i] > cut ? 1 : 0;
      all[c] += 1;
      if (!inside(box, area.left + x, area.top + y)) ring[c] += 1;
    }
  const int ground = ring[0] + ring[1] > 0 ? (ring[1] > ring[0] ? 1 : 0) : (all[1] > all[0] ? 1 : 0);

  double ground_level = 0, ink_level = 0, ground_n = 0, ink_n = 0;
  Vec3 ground_sum{};
  std::vector<std::pair<double, size_t>> ink;  // distance from the ground tone, pixel
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x) {
      size_t i = static_cast<size_t>(y) * aw + x;
      if (!use[i]) continue;
      if ((proj[i] > cut ? 1 : 0) == ground) {
        ground_level += proj[i];
        ground_n += 1;
        const uint8_t* p = px(x, y);
        for (int k = 0; k < 3; ++k) ground_sum[k] += p[k];
      } else if (inside(box, area.left + x, area.top + y)) {
        ink_level += proj[i];
        ink_n += 1;
        ink.emplace_back(0.0, i);
      }
    }
  if (ground_n == 0 || ink.empty()) return out;
  ground_level /= ground_n;
  ink_level /= ink_n;
  if (!(std::fabs(ink_level - ground_level) >= kMinContrast)) return out;

  for (auto& [d, i] : ink) d = std::fabs(proj[i] - ground_level);
  const size_t core = std::max<size_t>(1, static_cast<size_t>(ink.size() * kCoreFraction));
  std::nth_element(ink.begin(), ink.begin() + (core - 1), ink.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Vec3 ink_sum{};
  for (size_t k = 0; k < core; ++k) {
    size_t i = ink[k].second;
    const uint8_t* p = px(static_cast<int>(i % aw), static_cast<int>(i / aw));
    for (int c = 0; c < 3; ++c) ink_sum[c] += p[c];
  }
  auto byte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  out.ink = {byte(ink_sum[0] / core), byte(ink_sum[1] / core), byte(ink_sum[2] / core), 255};
  out.ground = {byte(ground_sum[0] / ground_n), byte(ground_sum[1] / ground_n), byte(ground_sum[2] / ground_n), 255};

  out.axis = {axis[0], axis[1], axis[2]};
  out.ground_level = ground_level;
  out.ink_level = ink_level;

  // The mask: pixels near the box that lean towards the ink, then grown.
  std::vector<uint8_t> seed(n);
  for (int y = 0; y < ah; ++y)
    for (int x = 0; x < aw; ++x)
      if (inside(reach, area.left + x, area.top + y) && inky(out, px(x, y))) seed[static_cast<size_t>(y) * aw + x] = 1;
  out.mask = grow(seed, aw, ah, kMaskGrow);
  out.area = area;
  out.found = true;
  return out;
}

image::Image fill_patch(const image::Image& rgba, const Split& split) {
  if (!split.found || split.area.empty() || split.mask.empty()) return image::Image();
  const Rect& a = split.area;
  // The inpainting reads known pixels up to its radius away from the hole.
  const Rect work = grown(a.left, a.top, a.width(), a.height(), inpaint::kDefaultRadius, rgba.width, rgba.height);
  image::Image region = image::crop(rgba, work.left, work.top, work.right, work.bottom);
  // Ink of neighbouring words near this one is no ground to fill from: every pixel of
  // the region that leans to the ink (grown like the mask) is filled too, and only
  // the mask's pixels are kept.
  std::vector<uint8_t> hole(static_cast<size_t>(work.width()) * work.height());
  for (size_t i = 0; i < hole.size(); ++i) hole[i] = inky(split, region.pixels.data() + i * 4);
  hole = grow(hole, work.width(), work.height(), kMaskGrow);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      hole[static_cast<size_t>(y + a.top - work.top) * work.width() + (x + a.left - work.left)] |=
          split.mask[static_cast<size_t>(y) * a.width() + x];
  if (!inpaint::telea(region, hole)) {
    // Nothing around the word is known (it covers the whole image): its ground colour.
    for (size_t i = 0; i < hole.size(); ++i)
      if (hole[i]) {
        uint8_t* p = region.pixels.data() + i * 4;
        p[0] = split.ground.r;
        p[1] = split.ground.g;
        p[2] = split.ground.b;
        p[3] = 255;
      }
  }
  image::Image patch(a.width(), a.height(), image::Mode::RGBA);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      if (!split.mask[static_cast<size_t>(y) * a.width() + x]) continue;
      const uint8_t* src = region.pixels.data() +
                           (static_cast<size_t>(y + a.top - work.top) * work.width() + (x + a.left - work.left)) * 4;
      uint8_t* dst = patch.pixels.data() + (static_cast<size_t>(y) * a.width() + x) * 4;
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = std::max<uint8_t>(1, src[3]);
    }
  return patch;
}

}  // namespace layova::word_ink
