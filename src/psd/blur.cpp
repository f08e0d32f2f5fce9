// Box blurs, offsets and distance transforms over 8-bit planes.
#include "psd/blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "psd/file_map.h"
#include "psd/parallel.h"

namespace psd::detail {

namespace {

// One box blur of radius r along each row of src into dst, edges repeated. Rows are
// independent and run in bands.
void box_rows(const uint8_t* src, uint8_t* dst, int w, int h, int r) {
  const uint32_t width = 2 * static_cast<uint32_t>(r) + 1;
  for_bands(h, band_rows(w), [&](int y0, int y1) {
    std::vector<uint8_t> line(static_cast<size_t>(w) + 2 * r + 1);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = src + static_cast<size_t>(y) * w;
      uint8_t* out = dst + static_cast<size_t>(y) * w;
      std::memset(line.data(), row[0], r);
      std::memcpy(line.data() + r, row, w);
      std::memset(line.data() + r + w, row[w - 1], r + 1);
      uint32_t sum = 0;
      for (int i = 0; i < 2 * r + 1; ++i) sum += line[i];
      for (int x = 0; x < w; ++x) {
        out[x] = static_cast<uint8_t>((sum + width / 2) / width);
        sum += line[x + 2 * r + 1];
        sum -= line[x];
      }
    }
  });
}

// One box blur of radius r down each column of src into dst, edges repeated; rows
// are walked in order with a running sum per column, so memory is read row by row.
// Columns are independent and run in bands.
void box_columns(const uint8_t* src, uint8_t* dst, int w, int h, int r) {
  const uint32_t width = 2 * static_cast<uint32_t>(r) + 1;
  auto row = [&](int y) { return src + static_cast<size_t>(std::clamp(y, 0, h - 1)) * w; };
  for_bands(w, band_rows(h), [&](int x0, int x1) {
    const int n = x1 - x0;
    std::vector<uint32_t> sum(static_cast<size_t>(n), 0);
    for (int y = -r; y <= r; ++y) {
      const uint8_t* s = row(y) + x0;
      for (int x = 0; x < n; ++x) sum[x] += s[x];
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* out = dst + static_cast<size_t>(y) * w + x0;
      for (int x = 0; x < n; ++x) out[x] = static_cast<uint8_t>((sum[x] + width / 2) / width);
      const uint8_t* add = row(y + r + 1) + x0;
      const uint8_t* sub = row(y - r) + x0;
      for (int x = 0; x < n; ++x) sum[x] += add[x] - sub[x];
    }
  });
}

// Three box blurs whose radii add up to `size`, in each direction, in place.
void box_blur(std::vector<uint8_t>& v, int w, int h, int size) {
  std::array<int, 3> radii{size / 3, size / 3, size / 3};
  for (int i = 0; i < size % 3; ++i) ++radii[i];
  std::vector<uint8_t> scratch(v.size());
  for (int r : radii) {
    if (r <= 0) continue;
    box_rows(v.data(), scratch.data(), w, h, r);
    box_columns(scratch.data(), v.data(), w, h, r);
  }
}

// Blurs wider than this many pixels run on a plane shrunk by a whole factor, so that
// the blur spans about this many of its pixels; a blur so wide loses nothing finer.
constexpr double kShrunkBlurSpan = 12;

// Squared distance transform along one line (Felzenszwalb and Huttenlocher):
// d[q] = min over p of (q - p)^2 + f[p], and, when `nearest` is given, the p that
// attains it. v, z: scratch of n and n + 1 entries.
void distance_1d_nearest(const double* f, int n, double* d, int* nearest, int* v, double* z) {
  constexpr double kInf = 1e30;
  int k = 0;
  v[0] = 0;
  z[0] = -kInf;
  z[1] = kInf;
  for (int q = 1; q < n; ++q) {
    auto meet = [&](int p) {
      return ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * q - 2.0 * p);
    };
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
    if (nearest) nearest[q] = v[k];
  }
}

void distance_1d(const double* f, int n, double* d, int* v, double* z) { distance_1d_nearest(f, n, d, nullptr, v, z); }

}  // namespace

void allocate_buffer(std::vector<uint8_t>& v, size_t n, uint8_t fill) {
  constexpr size_t kHugePage = size_t{2} << 20;
  v.clear();
  v.shrink_to_fit();
  v.reserve(n);
  if (n >= 2 * kHugePage) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data()) + n) & ~(kHugePage - 1);
    if (end > begin) detail::advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
  }
  v.assign(n, fill);
}

// Grows a matte by r pixels: each pixel takes at least the coverage of a disc of
// radius r around the nearest pixel at least half covered. With `beyond_set`, the
// plane counts as covered beyond its border.
void grow_plane(Plane& p, double r, bool beyond_set) {
  if (!(r > 0) || p.width <= 0 || p.height <= 0) return;
  r = std::min(r, 1e6);
  const int pad = beyond_set ? 1 : 0, w = p.width + 2 * pad, h = p.height + 2 * pad;
  std::vector<uint8_t> inside(static_cast<size_t>(w) * h, 1);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      inside[static_cast<size_t>(y + pad) * w + x + pad] = p.v[static_cast<size_t>(y) * p.width + x] >= 128;
  const float cap = static_cast<float>((r + 2) * (r + 2));
  const std::vector<float> d2 = squared_distance(inside, w, h, cap);
  const float full = static_cast<float>(r * r), none = static_cast<float>((r + 1) * (r + 1));
  for (int y = 0; y < p.height; ++y) {
    const float* dist = d2.data() + static_cast<size_t>(y + pad) * w + pad;
    uint8_t* row = p.v.data() + static_cast<size_t>(y) * p.width;
    for (int x = 0; x < p.width; ++x) {
      if (dist[x] >= none || row[x] == 255) continue;
      const double c = dist[x] <= full ? 1.0 : r + 1 - std::sqrt(static_cast<double>(dist[x]));
      row[x] = std::max(row[x], static_cast<uint8_t>(std::lround(c * 255)));
    }
  }
}

void blur_plane(Plane& p, double size, double grow) {
  if (p.width <= 0 || p.height <= 0) return;
  if (!(size >= 1)) {
    grow_plane(p, grow, false);
    return;
  }
  size = std::min(size, 1e6);
  const int w = p.width, h = p.height;
  const int f = std::clamp(static_cast<int>(size / kShrunkBlurSpan), 1, 16);
  if (f == 1) {
    grow_plane(p, grow, false);
    box_blur(p.v, w, h, static_cast<int>(std::lround(size)));
    return;
  }
  // Shrink by averaging f x f blocks, blur, and stretch back bilinearly.
  const int sw = (w + f - 1) / f, sh = (h + f - 1) / f;
  std::vector<uint32_t> acc(static_cast<size_t>(sw) * sh, 0);
  std::vector<uint16_t> cnt(static_cast<size_t>(sw) * sh, 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = p.v.data() + static_cast<size_t>(y) * w;
    uint32_t* a = acc.data() + static_cast<size_t>(y / f) * sw;
    uint16_t* c = cnt.data() + static_cast<size_t>(y / f) * sw;
    for (int x = 0; x < w; ++x) a[x / f] += row[x], ++c[x / f];
  }
  Plane small;
  small.width = sw;
  small.height = sh;
  small.v.resize(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) small.v[i] = static_cast<uint8_t>((acc[i] + cnt[i] / 2) / cnt[i]);
  // A growth as wide as such a blur loses as little at the shrunk plane's scale.
  grow_plane(small, grow / f, false);
  box_blur(small.v, sw, sh, static_cast<int>(std::lround(size / f)));
  // Pixel centre x + 0.5 lies at (x + 0.5) / f - 0.5 in the shrunk plane.
  std::vector<int> x0(w);
  std::vector<uint16_t> fx(w);  // weight of x0 + 1, of 256
  for (int x = 0; x < w; ++x) {
    const double sx = std::clamp((x + 0.5) / f - 0.5, 0.0, sw - 1.0);
    x0[x] = std::min(static_cast<int>(sx), sw - 1);
    fx[x] = static_cast<uint16_t>(std::lround((sx - x0[x]) * 256));
  }
  for_bands(h, band_rows(w), [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const double sy = std::clamp((y + 0.5) / f - 0.5, 0.0, sh - 1.0);
      const int y0 = std::min(static_cast<int>(sy), sh - 1), y1 = std::min(y0 + 1, sh - 1);
      const uint32_t fy = static_cast<uint32_t>(std::lround((sy - y0) * 256));
      const uint8_t* r0 = small.v.data() + static_cast<size_t>(y0) * sw;
      const uint8_t* r1 = small.v.data() + static_cast<size_t>(y1) * sw;
      uint8_t* out = p.v.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const int a = x0[x], b = std::min(a + 1, sw - 1);
        const uint32_t top = r0[a] * (256 - fx[x]) + r0[b] * fx[x];
        const uint32_t bottom = r1[a] * (256 - fx[x]) + r1[b] * fx[x];
        out[x] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy + 32768) >> 16);
      }
    }
  });
}

void shift_plane(Plane& p, int dx, int dy, uint8_t fill) {
  if (dx == 0 && dy == 0) return;
  const int w = p.width, h = p.height;
  const int x0 = std::max(0, dx), x1 = std::min(w, w + dx);
  // Rows move in the order that reads each source row before it is overwritten.
  auto move_row = [&](int y) {
    uint8_t* out = p.v.data() + static_cast<size_t>(y) * w;
    const int sy = y - dy;
    if (sy < 0 || sy >= h || x1 <= x0) {
      std::memset(out, fill, w);
      return;
    }
    std::memmove(out + x0, p.v.data() + static_cast<size_t>(sy) * w + x0 - dx, static_cast<size_t>(x1 - x0));
    std::memset(out, fill, x0);
    std::memset(out + x1, fill, w - x1);
  };
  if (dy > 0)
    for (int y = h - 1; y >= 0; --y) move_row(y);
  else
    for (int y = 0; y < h; ++y) move_row(y);
}

std::vector<float> squared_distance(const std::vector<uint8_t>& inside, int w, int h, float cap) {
  std::vector<float> grid(static_cast<size_t>(w) * h);
  // Down the columns: the distance to the nearest set pixel above or below, found by a
  // sweep each way that walks the rows in order (one entry per column carried along).
  constexpr int kNone = std::numeric_limits<int>::max() / 4;
  std::vector<int> gap(static_cast<size_t>(w), kNone);
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = inside.data() + static_cast<size_t>(y) * w;
    float* row = grid.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      gap[x] = in[x] ? 0 : std::min(gap[x] + 1, kNone);
      row[x] = static_cast<float>(gap[x]);
    }
  }
  std::fill(gap.begin(), gap.end(), kNone);
  for (int y = h - 1; y >= 0; --y) {
    const uint8_t* in = inside.data() + static_cast<size_t>(y) * w;
    float* row = grid.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      gap[x] = in[x] ? 0 : std::min(gap[x] + 1, kNone);
      const float d = std::min(row[x], static_cast<float>(gap[x]));
      row[x] = d * d < cap ? d * d : cap;
    }
  }
  // Along the rows: the lower envelope of parabolas over the column distances.
  std::vector<double> f(w), d(w), z(w + 1);
  std::vector<int> v(w);
  for (int y = 0; y < h; ++y) {
    float* row = grid.data() + static_cast<size_t>(y) * w;
    bool uniform = true;
    for (int x = 1; x < w && uniform; ++x) uniform = row[x] == row[0];
    if (uniform) continue;  // all set, or all at the same distance: nothing nearer along the row
    std::copy(row, row + w, f.data());
    distance_1d(f.data(), w, d.data(), v.data(), z.data());
    for (int x = 0; x < w; ++x) row[x] = static_cast<float>(std::min<double>(d[x], cap));
  }
  return grid;
}

std::vector<int32_t> nearest_set(const std::vector<uint8_t>& inside, int w, int h, float cap) {
  // Down the columns: the row of the nearest set pixel above or below, kept in the
  // output until the row pass replaces it. Columns, then rows, are independent, so
  // each pass runs in bands.
  constexpr int32_t kNone = -1;
  std::vector<int32_t> out(static_cast<size_t>(w) * h, kNone);
  for_bands(w, band_rows(h), [&](int x0, int x1) {
    std::vector<int32_t> last(static_cast<size_t>(x1 - x0), kNone);
    for (int y = 0; y < h; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (inside[i]) last[x - x0] = y;
        out[i] = last[x - x0];
      }
    std::fill(last.begin(), last.end(), kNone);
    for (int y = h - 1; y >= 0; --y)
      for (int x = x0; x < x1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        int32_t& l = last[x - x0];
        if (inside[i]) l = y;
        if (l != kNone && (out[i] == kNone || l - y < y - out[i])) out[i] = l;
      }
  });
  // Along the rows: the lower envelope of parabolas over the column distances; the
  // parabola a pixel lies on names the column, and that column's nearest row the pixel.
  const double far = 4.0 * (double(w) * w + double(h) * h) + 4.0 * cap;
  for_bands(h, band_rows(w), [&](int y0, int y1) {
    std::vector<double> f(w), d(w), z(w + 1);
    std::vector<int> v(w), near(w);
    std::vector<int32_t> rows(w);
    for (int y = y0; y < y1; ++y) {
      int32_t* row = out.data() + static_cast<size_t>(y) * w;
      std::copy(row, row + w, rows.begin());
      for (int x = 0; x < w; ++x) f[x] = rows[x] == kNone ? far : double(rows[x] - y) * double(rows[x] - y);
      distance_1d_nearest(f.data(), w, d.data(), near.data(), v.data(), z.data());
      for (int x = 0; x < w; ++x) {
        const int32_t r = rows[near[x]];
        row[x] = (r == kNone || !(d[x] < cap)) ? kNone : r * w + near[x];
      }
    }
  });
  return out;
}

}  // namespace psd::detail
