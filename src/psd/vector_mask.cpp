// Vector mask rasterisation. The path records (26 bytes each) are read into shapes
// of subpaths; each shape is scan-converted with exact-area anti-aliasing (signed
// area accumulated per cell, then summed along the row) and the shapes are combined
// row by row with their path operations.
#include "psd/vector_mask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "psd/byte_reader.h"
#include "psd/psd.h"

namespace psd::detail {

namespace {

// std::round for a float (halves away from zero), inline: the library call cost more
// than the rest of the rasteriser's inner loop. Checked against roundf for every
// float that is not a NaN.
inline float round_half_away(float x) {
  if (!(std::fabs(x) < 8388608.0f)) return x;  // 2^23 and beyond are whole already
  const float t = static_cast<float>(static_cast<int32_t>(x));
  const float f = x - t;  // exact below 2^23
  const float r = f >= 0.5f ? t + 1 : f <= -0.5f ? t - 1 : t;
  return std::copysign(r, x);
}

// Work one mask may take: edge pieces scan-converted plus cells summed (each shape
// sums its row for every row it spans). About a second; a detailed shape over a
// large layer needs far less, while a small damaged file could ask for much more.
constexpr double kMaxRasterWork = 4e8;
// Most line segments one curve is flattened into.
constexpr int kMaxCurveSegments = 256;

// Path operations stored in a subpath's length record.
enum class PathOp { Exclude = 0, Combine = 1, Subtract = 2, Intersect = 3 };

struct Point {
  double x = 0, y = 0;
};

struct Knot {
  Point before, anchor, after;  // preceding control point, anchor, leaving control point
};

struct Edge {
  double x0, y0, x1, y1;  // y0 < y1
  float dir;              // +1 downwards in the original path, -1 upwards
};

struct Subpath {
  bool open = false;
  std::vector<Knot> knots;
};

struct Shape {
  PathOp op = PathOp::Combine;
  std::vector<Subpath> subpaths;
  std::vector<Edge> edges;
};

struct ParsedPath {
  bool initial_fill = false;
  std::vector<Shape> shapes;
};

ParsedPath read_records(ByteReader& r, double canvas_w, double canvas_h, double left, double top) {
  ParsedPath path;
  auto point = [&](ByteReader& rec) {
    // 8.24 fixed point fractions of the canvas, vertical first.
    double fy = rec.i32() / 16777216.0;
    double fx = rec.i32() / 16777216.0;
    return Point{fx * canvas_w - left, fy * canvas_h - top};
  };
  std::vector<Knot>* current = nullptr;
  while (r.remaining() >= 26) {
    ByteReader rec = r.sub(26, r.what() + " path record");
    uint16_t selector = rec.u16();
    switch (selector) {
      case 0:    // closed subpath length record
      case 3: {  // open subpath length record
        rec.u16();  // knot count: the knots that follow are counted as they come
        int16_t op = rec.i16();
        // -1 continues the current shape; any other value starts a new shape.
        if (op != -1 || path.shapes.empty()) {
          Shape s;
          s.op = (op >= 0 && op <= 3) ? static_cast<PathOp>(op) : PathOp::Combine;
          path.shapes.push_back(std::move(s));
        }
        path.shapes.back().subpaths.push_back(Subpath{selector == 3, {}});
        current = &path.shapes.back().subpaths.back().knots;
        break;
      }
      case 1: case 2: case 4: case 5: {  // Bezier knots, closed or open, linked or not
        if (!current) {
          if (path.shapes.empty()) path.shapes.emplace_back();
          path.shapes.back().subpaths.push_back(Subpath{selector >= 4, {}});
          current = &path.shapes.back().subpaths.back().knots;
        }
        Knot k;
        k.before = point(rec);
        k.anchor = point(rec);
        k.after = point(rec);
        current->push_back(k);
        break;
      }
      case 8:  // initial fill rule record
        path.initial_fill = rec.u16() == 1;
        break;
      default:  // fill rule (6), clipboard (7) and unknown records carry nothing we use
        break;
    }
  }
  return path;
}

void add_line(std::vector<Edge>& edges, Point a, Point b) {
  if (a.y == b.y) return;
  if (a.y < b.y) edges.push_back({a.x, a.y, b.x, b.y, 1.0f});
  else edges.push_back({b.x, b.y, a.x, a.y, -1.0f});
}

void add_curve(std::vector<Edge>& edges, Point p0, Point p1, Point p2, Point p3) {
  // Segment count from the control polygon's second differences, for a flattening
  // error around a tenth of a pixel.
  double ddx = std::max(std::abs(p0.x - 2 * p1.x + p2.x), std::abs(p1.x - 2 * p2.x + p3.x));
  double ddy = std::max(std::abs(p0.y - 2 * p1.y + p2.y), std::abs(p1.y - 2 * p2.y + p3.y));
  double dd = std::hypot(ddx, ddy);
  int n = 1;
  if (dd > 0) n = static_cast<int>(std::clamp(std::ceil(std::sqrt(dd * 0.75 / 0.1)), 1.0, double(kMaxCurveSegments)));
  Point prev = p0;
  for (int i = 1; i <= n; ++i) {
    double t = double(i) / n, u = 1 - t;
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    Point q{a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
    add_line(edges, prev, q);
    prev = q;
  }
}

// Every subpath is filled as closed: an open subpath by a straight line from its
// last knot to its first, whatever their handles say (pen-text.psd: the handles'
// curve would add a hook that its composite does not show).
void build_edges(Shape& shape) {
  for (const auto& sub : shape.subpaths) {
    const auto& knots = sub.knots;
    size_t n = knots.size();
    if (n < 2) continue;
    for (size_t i = 0; i < n; ++i) {
      const Knot& a = knots[i];
      const Knot& b = knots[(i + 1) % n];
      bool straight = (sub.open && i + 1 == n) ||
                      (a.after.x == a.anchor.x && a.after.y == a.anchor.y && b.before.x == b.anchor.x &&
                       b.before.y == b.anchor.y);
      if (straight) add_line(shape.edges, a.anchor, b.anchor);
      else add_curve(shape.edges, a.anchor, a.after, b.before, b.anchor);
    }
  }
  std::sort(shape.edges.begin(), shape.edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
}

// Spreads the signed height d of a line piece lying within x in [lo, hi] (0 <= lo <=
// hi <= w) over the cells it crosses: each cell gets the share of d its x span
// carries, split between the cell and the next by the span's centre (the area right
// of the piece inside the cell), so that a running sum along the row gives coverage.
void spread(double lo, double hi, double d, int w, float* acc) {
  int il = int(std::floor(lo)), ih = int(std::floor(hi));
  if (il == ih || hi - lo < 1e-12) {
    double mid = 0.5 * (lo + hi) - il;
    acc[il] += float(d * (1 - mid));
    acc[il + 1] += float(d * mid);
    return;
  }
  double inv = 1 / (hi - lo);
  for (int cx = il; cx <= ih && cx < w; ++cx) {
    double s = std::max(lo, double(cx)), t = std::min(hi, double(cx) + 1);
    if (t <= s) continue;
    double part = d * (t - s) * inv;
    double mid = 0.5 * (s + t) - cx;
    acc[cx] += float(part * (1 - mid));
    acc[cx + 1] += float(part * mid);
  }
}

// Adds the part of edge e within the row band [y, y+1) to acc (cells 0..w+1). A
// piece left of the rectangle covers every pixel of the row to its right, so its
// whole height goes to cell 0; a piece right of it covers nothing inside.
void accumulate_row(const Edge& e, int y, int w, float* acc) {
  double ya = std::max(e.y0, double(y)), yb = std::min(e.y1, double(y) + 1);
  if (yb <= ya) return;
  double slope = (e.x1 - e.x0) / (e.y1 - e.y0);
  double xa = e.x0 + (ya - e.y0) * slope;
  double xb = e.x0 + (yb - e.y0) * slope;
  double d = (yb - ya) * e.dir;
  // Cut the piece where it crosses x = 0 and x = w.
  double cuts[3];
  int nc = 0;
  double dx = xb - xa;
  if (dx != 0) {
    for (double cx : {0.0, double(w)}) {
      double t = (cx - xa) / dx;
      if (t > 0 && t < 1) cuts[nc++] = t;
    }
    if (nc == 2 && cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
  }
  cuts[nc++] = 1;
  double t0 = 0;
  for (int i = 0; i < nc; ++i) {
    double t1 = cuts[i];
    double pa = xa + dx * t0, pb = xa + dx * t1;
    double lo = std::min(pa, pb), hi = std::max(pa, pb);
    double part = d * (t1 - t0);
    if (hi <= 0) acc[0] += float(part);
    else if (lo < w) spread(std::clamp(lo, 0.0, double(w)), std::clamp(hi, 0.0, double(w)), part, w, acc);
    t0 = t1;
  }
}

std::vector<uint8_t> rasterize(ParsedPath& path, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
  double work = 0;
  for (auto& shape : path.shapes) {
    build_edges(shape);
    double top_row = h, bottom_row = 0;
    for (const Edge& e : shape.edges) {
      double a = std::max(e.y0, 0.0), b = std::min(e.y1, double(h));
      if (b <= a) continue;
      work += std::ceil(b) - std::floor(a);
      top_row = std::min(top_row, std::floor(a));
      bottom_row = std::max(bottom_row, std::ceil(b));
    }
    // An intersecting shape clears every row it does not cover.
    double rows = shape.op == PathOp::Intersect ? h : std::max(0.0, bottom_row - top_row);
    work += rows * w + h;  // and a look at the shape's edges in every row
  }
  if (work > kMaxRasterWork)
    throw Error("vector mask: path too complex to rasterise (" + std::to_string(path.shapes.size()) +
                " shapes over " + std::to_string(w) + " x " + std::to_string(h) + " pixels)");

  // The first shape subtracting or intersecting works on a filled area, as Photoshop
  // shows it; combining works on an empty one even where the initial fill record says
  // the area starts filled (vector-mask.psd: Photoshop shows the ellipse alone, not
  // the whole layer); excluding works on an empty one unless that record says filled.
  bool start_filled = path.initial_fill;
  if (!path.shapes.empty()) {
    if (path.shapes[0].op == PathOp::Subtract || path.shapes[0].op == PathOp::Intersect) start_filled = true;
    if (path.shapes[0].op == PathOp::Combine) start_filled = false;
  }
  std::vector<float> acc(static_cast<size_t>(w) + 2);
  std::vector<float> row(static_cast<size_t>(w));
  std::vector<size_t> next(path.shapes.size(), 0);                 // next edge to activate, per shape
  std::vector<std::vector<const Edge*>> active(path.shapes.size());
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), start_filled ? 1.0f : 0.0f);
    for (size_t si = 0; si < path.shapes.size(); ++si) {
      const Shape& shape = path.shapes[si];
      auto& act = active[si];
      // Drop edges that end above this row, take in those that start within it.
      act.erase(std::remove_if(act.begin(), act.end(), [y](const Edge* e) { return e->y1 <= y; }), act.end());
      while (next[si] < shape.edges.size() && shape.edges[next[si]].y0 < y + 1) {
        const Edge* e = &shape.edges[next[si]++];
        if (e->y1 > y) act.push_back(e);
      }
      if (act.empty()) {
        // Nothing of this shape in the row: only intersecting changes anything.
        if (shape.op == PathOp::Intersect) std::fill(row.begin(), row.end(), 0.0f);
        continue;
      }
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (const Edge* e : act) accumulate_row(*e, y, w, acc.data());
      // The running sum changes only in cells that an edge touches; between them the
      // coverage holds, so it is worked out again only there.
      auto combine = [&](auto op) {
        float sum = 0, c = 0;
        for (int x = 0; x < w; ++x) {
          if (acc[x] != 0) {
            sum += acc[x];
            // Even-odd within a shape: where a path crosses itself Photoshop leaves a
            // hole (pen-text.psd), as where a subpath lies inside another of its shape.
            c = std::abs(sum - 2.0f * round_half_away(sum / 2.0f));
          }
          row[x] = op(row[x], c);
        }
      };
      switch (shape.op) {
        case PathOp::Combine: combine([](float r, float c) { return r + c - r * c; }); break;
        case PathOp::Subtract: combine([](float r, float c) { return r * (1 - c); }); break;
        case PathOp::Intersect: combine([](float r, float c) { return r * c; }); break;
        case PathOp::Exclude: combine([](float r, float c) { return r + c - 2 * r * c; }); break;
      }
    }
    uint8_t* dst = out.data() + size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      const float v = std::clamp(row[x], 0.0f, 1.0f) * 255;
      dst[x] = v >= 0 ? static_cast<uint8_t>(round_half_away(v)) : 0;  // NaN gives 0, as lround's did
    }
  }
  return out;
}

void check_rect(int w, int h) {
  if (w <= 0 || h <= 0) return;
  if (double(w) * double(h) > 30000.0 * 30000.0)
    throw Error("vector mask: rectangle " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the image size limit",
                ErrorCode::TooLarge);
}

}  // namespace

std::vector<uint8_t> rasterize_path_records(const uint8_t* data, size_t size, int canvas_w, int canvas_h,
                                            int left, int top, int w, int h) {
  check_rect(w, h);
  if (w <= 0 || h <= 0) return {};
  ByteReader r(data, size, "vector mask");
  ParsedPath path = read_records(r, canvas_w, canvas_h, left, top);
  return rasterize(path, w, h);
}

std::optional<std::vector<uint8_t>> rasterize_vector_mask(const uint8_t* data, size_t size, int canvas_w,
                                                          int canvas_h, int left, int top, int w, int h) {
  check_rect(w, h);
  ByteReader r(data, size, "vector mask");
  uint32_t version = r.u32();
  if (version != 3) r.fail("unsupported version " + std::to_string(version), ErrorCode::Unsupported);
  uint32_t flags = r.u32();
  bool inverted = flags & 1, disabled = flags & 4;
  if (disabled || w <= 0 || h <= 0) return std::nullopt;
  ParsedPath path = read_records(r, canvas_w, canvas_h, left, top);
  bool has_path = false;
  for (const auto& s : path.shapes)
    for (const auto& sp : s.subpaths) has_path |= sp.knots.size() >= 2;
  // No path and an initially filled area: the mask reveals everything.
  if (!has_path && path.initial_fill != inverted) return std::nullopt;
  std::vector<uint8_t> mask = rasterize(path, w, h);
  if (inverted)
    for (auto& a : mask) a = 255 - a;
  return mask;
}

std::optional<PathBounds> vector_mask_bounds(const uint8_t* data, size_t size, int canvas_w, int canvas_h) {
  ByteReader r(data, size, "vector mask");
  uint32_t version = r.u32();
  if (version != 3) r.fail("unsupported version " + std::to_string(version), ErrorCode::Unsupported);
  uint32_t flags = r.u32();
  if (flags & 5) return std::nullopt;  // inverted or disabled
  ParsedPath path = read_records(r, canvas_w, canvas_h, 0, 0);
  std::optional<PathBounds> b;
  for (auto& shape : path.shapes) {
    build_edges(shape);
    for (const Edge& e : shape.edges) {
      if (!b) b = PathBounds{e.x0, e.y0, e.x0, e.y0};
      b->left = std::min({b->left, e.x0, e.x1});
      b->right = std::max({b->right, e.x0, e.x1});
      b->top = std::min(b->top, e.y0);
      b->bottom = std::max(b->bottom, e.y1);
    }
  }
  return b;
}

}  // namespace psd::detail
