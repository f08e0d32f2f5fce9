// Box blurs, offsets and distance transforms over 8-bit planes.
#include "psd/blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace psd::detail {

namespace {

// One box blur of radius r along each row, edges repeated.
void box_rows(Plane& p, int r, std::vector<uint8_t>& line) {
  const int w = p.width;
  const uint32_t width = 2 * static_cast<uint32_t>(r) + 1;
  line.resize(static_cast<size_t>(w) + 2 * r + 1);
  for (int y = 0; y < p.height; ++y) {
    uint8_t* row = p.v.data() + static_cast<size_t>(y) * w;
    std::memset(line.data(), row[0], r);
    std::memcpy(line.data() + r, row, w);
    std::memset(line.data() + r + w, row[w - 1], r + 1);
    uint32_t sum = 0;
    for (int i = 0; i < 2 * r + 1; ++i) sum += line[i];
    for (int x = 0; x < w; ++x) {
      row[x] = static_cast<uint8_t>((sum + width / 2) / width);
      sum += line[x + 2 * r + 1];
      sum -= line[x];
    }
  }
}

// One box blur of radius r down each column, edges repeated; rows are walked in
// order with a running sum per column, so memory is read row by row.
void box_columns(Plane& p, int r, std::vector<uint8_t>& copy, std::vector<uint32_t>& sums) {
  const int w = p.width, h = p.height;
  const uint32_t width = 2 * static_cast<uint32_t>(r) + 1;
  copy = p.v;
  sums.assign(static_cast<size_t>(w), 0);
  auto row = [&](int y) { return copy.data() + static_cast<size_t>(std::clamp(y, 0, h - 1)) * w; };
  for (int y = -r; y <= r; ++y) {
    const uint8_t* s = row(y);
    for (int x = 0; x < w; ++x) sums[x] += s[x];
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* out = p.v.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) out[x] = static_cast<uint8_t>((sums[x] + width / 2) / width);
    const uint8_t* add = row(y + r + 1);
    const uint8_t* sub = row(y - r);
    for (int x = 0; x < w; ++x) sums[x] += add[x] - sub[x];
  }
}

// Squared distance transform along one line (Felzenszwalb and Huttenlocher):
// d[q] = min over p of (q - p)^2 + f[p]. v, z: scratch of n and n + 1 entries.
void distance_1d(const double* f, int n, double* d, int* v, double* z) {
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
  }
}

}  // namespace

void blur_plane(Plane& p, double size) {
  if (!(size >= 1) || p.width <= 0 || p.height <= 0) return;
  const int total = static_cast<int>(std::lround(std::min(size, 1e6)));
  std::array<int, 3> radii{total / 3, total / 3, total / 3};
  for (int i = 0; i < total % 3; ++i) ++radii[i];
  std::vector<uint8_t> line, copy;
  std::vector<uint32_t> sums;
  for (int r : radii) {
    if (r <= 0) continue;
    box_rows(p, r, line);
    box_columns(p, r, copy, sums);
  }
}

void shift_plane(Plane& p, int dx, int dy, uint8_t fill) {
  if (dx == 0 && dy == 0) return;
  const int w = p.width, h = p.height;
  std::vector<uint8_t> out(p.v.size(), fill);
  const int x0 = std::max(0, dx), x1 = std::min(w, w + dx);
  if (x1 > x0)
    for (int y = std::max(0, dy); y < std::min(h, h + dy); ++y)
      std::memcpy(out.data() + static_cast<size_t>(y) * w + x0, p.v.data() + static_cast<size_t>(y - dy) * w + x0 - dx,
                  static_cast<size_t>(x1 - x0));
  p.v = std::move(out);
}

std::vector<float> squared_distance(const std::vector<uint8_t>& inside, int w, int h, float cap) {
  std::vector<float> grid(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = inside[i] ? 0.0f : cap;
  const int n = std::max(w, h);
  std::vector<double> f(n), d(n), z(n + 1);
  std::vector<int> v(n);
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) f[y] = grid[static_cast<size_t>(y) * w + x];
    distance_1d(f.data(), h, d.data(), v.data(), z.data());
    for (int y = 0; y < h; ++y) grid[static_cast<size_t>(y) * w + x] = static_cast<float>(std::min<double>(d[y], cap));
  }
  for (int y = 0; y < h; ++y) {
    float* row = grid.data() + static_cast<size_t>(y) * w;
    std::copy(row, row + w, f.data());
    distance_1d(f.data(), w, d.data(), v.data(), z.data());
    for (int x = 0; x < w; ++x) row[x] = static_cast<float>(std::min<double>(d[x], cap));
  }
  return grid;
}

}  // namespace psd::detail
