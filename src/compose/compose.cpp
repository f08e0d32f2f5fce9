// The page's exact compositor in C++: the same formulas in the same order, on 8-bit
// buffers whose every store rounds and clamps as the page's typed arrays do (half to
// even), or on floating-point ones for linear light.
#include "compose/compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>

#include "compose/adjustments.h"
#include "compose/blend_modes.h"
#include "compose/linear_light.h"

namespace compose {
namespace {

struct IRect {
  int l = 0, t = 0, r = 0, b = 0;
};

// A value stored in an 8-bit buffer: clamped to 0..255 and rounded half to even, as
// the page's Uint8ClampedArray stores it; anything that is no number stores 0.
inline uint8_t clamp8(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  // Adding and taking away 2^52 + 2^51 rounds to an integer in the current (nearest,
  // ties to even) mode.
  constexpr double kBig = 6755399441055744.0;
  return static_cast<uint8_t>((v + kBig) - kBig);
}

inline void put(uint8_t& d, double v) { d = clamp8(v); }
inline void put(float& d, double v) { d = static_cast<float>(v); }

double round_half_up(double v) { return std::floor(v + 0.5); }

template <typename T>
struct Buffer {
  int w = 0, h = 0;
  std::vector<T> data;
  std::optional<IRect> rect;
  // Where pixels were written since it was last cleared: what a kept stack must
  // restore, instead of the whole picture.
  std::optional<IRect> touched;
};

IRect unite(const std::optional<IRect>& a, const IRect& b) {
  return a ? IRect{std::min(a->l, b.l), std::min(a->t, b.t), std::max(a->r, b.r), std::max(a->b, b.b)} : b;
}

template <typename T>
void touch(Buffer<T>& buf, const IRect& r) {
  if (r.r > r.l && r.b > r.t) buf.touched = unite(buf.touched, r);
}

template <typename T>
Buffer<T> make_buffer(int w, int h) {
  Buffer<T> b;
  b.w = w;
  b.h = h;
  b.data.assign(static_cast<size_t>(w) * h * 4, T(0));
  return b;
}

// Pixels at (x, y) of the document, w x h, rows `stride` pixels apart: a view of a
// picture or a buffer, or of pixels of its own (`own`).
template <typename T>
struct Raster {
  int x = 0, y = 0, w = 0, h = 0;
  const T* data = nullptr;
  size_t stride = 0;
  std::shared_ptr<std::vector<T>> own;
  const T* at(int px, int py) const { return data + (static_cast<size_t>(py) * stride + px) * 4; }
};

template <typename T>
Raster<T> owned_raster(int x, int y, int w, int h, std::vector<T> data) {
  Raster<T> r;
  r.x = x, r.y = y, r.w = w, r.h = h;
  r.own = std::make_shared<std::vector<T>>(std::move(data));
  r.data = r.own->data();
  r.stride = static_cast<size_t>(w);
  return r;
}

template <typename T>
void grow(Buffer<T>& buf, int l, int t, int r, int b) {
  if (r <= l || b <= t) return;
  touch(buf, IRect{l, t, r, b});
  if (buf.rect) {
    IRect& rc = *buf.rect;
    rc = {std::min(rc.l, l), std::min(rc.t, t), std::max(rc.r, r), std::max(rc.b, b)};
  } else {
    buf.rect = IRect{l, t, r, b};
  }
}

// A separable mode's formula for every pair of 8-bit values, B(b, s) at [b * 256 + s],
// single precision as the page's table holds it.
using ModeTable = std::vector<float>;

const ModeTable& separable_table(std::map<std::string, ModeTable>& cache, const std::string& mode) {
  auto it = cache.find(mode);
  if (it != cache.end()) return it->second;
  SeparableFn f = separable(mode);
  ModeTable t(65536);
  for (int b = 0; b < 256; ++b)
    for (int v = 0; v < 256; ++v) t[(b << 8) | v] = static_cast<float>(f(b / 255.0, v / 255.0));
  return cache.emplace(mode, std::move(t)).first->second;
}

struct Rows {
  int from, to;
};

// Blends src onto buf with the mode and opacity. With `atop` the backdrop's alpha
// stays (clipping): the colour moves towards the blend by the source's coverage.
template <typename T>
void blend_onto(std::map<std::string, ModeTable>& tables, Buffer<T>& buf, const Raster<T>& src, const std::string& mode,
                double opacity, bool atop) {
  const int l = std::max(0, src.x), r = std::min(buf.w, src.x + src.w);
  const int t = std::max(0, src.y), b = std::min(buf.h, src.y + src.h);
  if (r <= l || b <= t || opacity <= 0) return;
  constexpr bool kEight = std::is_same_v<T, uint8_t>;
  NonSeparableFn nonsep = non_separable(mode);
  SeparableFn sep = nonsep ? nullptr : separable(mode);
  const bool normal = mode == "source-over" || mode == "pass-through";
  const bool dissolve = mode == "dissolve";
  const bool hard_mix = mode == "hard-mix";
  const float* table = sep && !hard_mix && kEight ? separable_table(tables, mode).data() : nullptr;
  const double k = opacity / 255;
  const int W = buf.w;
  for (int y = t; y < b; ++y) {
    T* d = buf.data.data() + (static_cast<size_t>(y) * W + l) * 4;
    const T* s = src.at(l - src.x, y - src.y);
    for (int x = l; x < r; ++x, d += 4, s += 4) {
      double as = s[3] * k;
      if (as <= 0) continue;
      if (dissolve) as = dissolve_threshold(x, y) < as ? 1 : 0;
      if (as <= 0) continue;
      if (normal && !atop && as == 1) {
        // Full coverage over anything: the formulas below give the source exactly.
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = T(255);
        continue;
      }
      const double ab = d[3] / 255.0;
      if (atop && ab <= 0) continue;
      if (normal && !atop) {
        if (ab == 1) {
          for (int c = 0; c < 3; ++c) put(d[c], d[c] + (s[c] - static_cast<double>(d[c])) * as);
          continue;
        }
        const double ao = as + ab * (1 - as);
        const double wb = ((1 - as) * ab) / ao, ws = as / ao;
        for (int c = 0; c < 3; ++c) put(d[c], s[c] * ws + d[c] * wb);
        put(d[3], ao * 255);
        continue;
      }
      if constexpr (kEight) {
        if (table && !atop && ab == 1) {  // the usual case of a separable mode
          for (int c = 0; c < 3; ++c) {
            const double b0 = d[c];
            put(d[c], b0 + (255 * static_cast<double>(table[(d[c] << 8) | s[c]]) - b0) * as);
          }
          continue;
        }
      }
      Rgb bc{d[0] / 255.0, d[1] / 255.0, d[2] / 255.0};
      Rgb sc{s[0] / 255.0, s[1] / 255.0, s[2] / 255.0};
      Rgb m;
      if (nonsep) {
        m = ab > 0 ? nonsep(bc, sc) : sc;
      } else if (hard_mix) {
        for (int c = 0; c < 3; ++c) m[c] = sep(bc[c], sc[c] * opacity);
      } else if (table) {
        if constexpr (kEight) {
          for (int c = 0; c < 3; ++c) m[c] = table[(d[c] << 8) | s[c]];
        }
      } else {
        for (int c = 0; c < 3; ++c) m[c] = sep(bc[c], sc[c]);
      }
      if (atop || ab == 1) {
        for (int c = 0; c < 3; ++c) put(d[c], 255 * (bc[c] + (m[c] - bc[c]) * as));
        continue;
      }
      const double ao = as + ab * (1 - as);
      const double wb = ((1 - as) * ab) / ao;
      for (int c = 0; c < 3; ++c) put(d[c], 255 * ((as * ((1 - ab) * sc[c] + ab * m[c])) / ao + bc[c] * wb));
      put(d[3], ao * 255);
    }
  }
  if (!atop) grow(buf, l, t, r, b);
  else touch(buf, IRect{l, t, r, b});
}

// A mask raster's alpha (0..1) at (x, y) of the document; 0 outside it.
template <typename T>
double mask_alpha(const Raster<T>& mask, int x, int y) {
  int mx = x - mask.x, my = y - mask.y;
  if (mx < 0 || my < 0 || mx >= mask.w || my >= mask.h) return 0;
  return mask.at(mx, my)[3] / 255.0;
}

// buf becomes buf + (over - buf) * opacity in premultiplied terms, the opacity times
// the mask's alpha when given.
template <typename T>
void fade_to(Buffer<T>& buf, const Buffer<T>& over, double opacity, const Raster<T>* mask) {
  if (!over.rect) return;
  const IRect rc = *over.rect;
  T* d = buf.data.data();
  const T* o = over.data.data();
  const int W = buf.w;
  for (int y = rc.t; y < rc.b; ++y) {
    size_t i = (static_cast<size_t>(y) * W + rc.l) * 4;
    for (int x = rc.l; x < rc.r; ++x, i += 4) {
      const double k = mask ? opacity * mask_alpha(*mask, x, y) : opacity;
      const double da = d[i + 3] / 255.0, oa = o[i + 3] / 255.0;
      const double a = da + (oa - da) * k;
      if (a <= 0) {
        d[i] = d[i + 1] = d[i + 2] = d[i + 3] = T(0);
        continue;
      }
      for (int c = 0; c < 3; ++c) put(d[i + c], (d[i + c] * da * (1 - k) + o[i + c] * oa * k) / a);
      put(d[i + 3], a * 255);
    }
  }
  grow(buf, rc.l, rc.t, rc.r, rc.b);
}

// buf's alpha times the mask's over buf's used rectangle.
template <typename T>
void cut_by(Buffer<T>& buf, const Raster<T>& mask) {
  if (!buf.rect) return;
  const IRect rc = *buf.rect;
  touch(buf, rc);
  for (int y = rc.t; y < rc.b; ++y) {
    size_t i = (static_cast<size_t>(y) * buf.w + rc.l) * 4 + 3;
    for (int x = rc.l; x < rc.r; ++x, i += 4) put(buf.data[i], buf.data[i] * mask_alpha(mask, x, y));
  }
}

// A copy of r with its alpha times m's at the same place (nothing outside m).
template <typename T>
Raster<T> masked_copy(const Raster<T>& r, const Raster<T>& m) {
  std::vector<T> data(static_cast<size_t>(r.w) * r.h * 4);
  for (int y = 0; y < r.h; ++y) {
    std::memcpy(&data[static_cast<size_t>(y) * r.w * 4], r.at(0, y), static_cast<size_t>(r.w) * 4 * sizeof(T));
    const int my = r.y + y - m.y;
    for (int x = 0; x < r.w; ++x) {
      const int mx = r.x + x - m.x;
      T& a = data[(static_cast<size_t>(y) * r.w + x) * 4 + 3];
      if (my >= 0 && my < m.h && mx >= 0 && mx < m.w) put(a, (a * static_cast<double>(m.at(mx, my)[3])) / 255);
      else a = T(0);
    }
  }
  return owned_raster(r.x, r.y, r.w, r.h, std::move(data));
}

// A whole buffer's used rectangle as a raster (a view).
template <typename T>
std::optional<Raster<T>> rect_view(const Buffer<T>& buf) {
  if (!buf.rect) return std::nullopt;
  const IRect rc = *buf.rect;
  Raster<T> v;
  v.x = rc.l, v.y = rc.t, v.w = rc.r - rc.l, v.h = rc.b - rc.t;
  v.stride = static_cast<size_t>(buf.w);
  v.data = buf.data.data() + (static_cast<size_t>(rc.t) * buf.w + rc.l) * 4;
  return v;
}

// The layer's pictures and place, or a stand-in's (a layer sharing its place with
// another picture: interior effects, effects below, clip coverage, a group's mask).
struct Source {
  std::string key;
  const Node* node = nullptr;  // the node whose place and inks it shares
  PicturePtr image;
  bool whole_canvas = false;  // a group's mask: over the canvas at (0, 0)
  std::optional<Rect> place;  // a group's effect: at this rectangle, unturned
};

double fill_of(const Node& n) { return n.group && n.fill_opacity >= 0 && n.fill_opacity < 1 ? n.fill_opacity : 1; }
double opacity_of(const Node& n) { return n.opacity * fill_of(n); }

bool holds_adjustment(const Node& g) {
  for (const Node& n : g.children) {
    if (n.group ? holds_adjustment(n) : n.adjustment != nullptr) return true;
  }
  return false;
}

std::string composite_mode(const Node& n) {
  return n.mode == "pass-through" && fill_of(n) < 1 && holds_adjustment(n) ? "source-over" : n.mode;
}

std::string shown_layer_mode(const Node& n) {
  std::string m = composite_mode(n);
  return m == "pass-through" && !n.group ? "source-over" : m;
}

// A CMYK document's inks in the run `ink` from a picture without inks of its own: the
// inks that convert back to its colour with as much black as it can hold.
void to_ink(uint8_t* px, size_t bytes, const std::string& ink) {
  for (size_t i = 0; i < bytes; i += 4) {
    const int k = std::max({px[i], px[i + 1], px[i + 2]});
    if (ink == "k") {
      px[i] = px[i + 1] = px[i + 2] = static_cast<uint8_t>(k);
    } else {
      for (int c = 0; c < 3; ++c) px[i + c] = k > 0 ? clamp8((px[i + c] * 255.0) / k) : 255;
    }
  }
}

Color ink_color(const Color& color, const std::string& ink) {
  uint8_t px[4] = {clamp8(color.r), clamp8(color.g), clamp8(color.b), 255};
  to_ink(px, 4, ink);
  return {static_cast<double>(px[0]), static_cast<double>(px[1]), static_cast<double>(px[2])};
}

void index_nodes(const std::vector<Node>& nodes, std::map<std::string, const Node*>& index) {
  for (const Node& n : nodes) {
    index[n.id] = &n;
    if (n.group) index_nodes(n.children, index);
  }
}

// Draws a picture into the rectangle [left, right) x [top, bottom) of the document as
// the page's canvas draws it through a transform: each pixel's centre mapped back into
// the picture, sampled between its four nearest pixels in premultiplied terms.
std::vector<uint8_t> resample(const Picture& img, double box_left, double box_top, double box_w, double box_h,
                              double rotation, int left, int top, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4, 0);
  if (img.width <= 0 || img.height <= 0 || box_w <= 0 || box_h <= 0) return out;
  const double cx = box_left + box_w / 2, cy = box_top + box_h / 2;
  const double a = -rotation * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
  auto texel = [&](int x, int y, int c) -> double {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return 0;
    const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
    return c == 3 ? p[3] : p[c] * p[3] / 255.0;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double px = left + x + 0.5 - cx, py = top + y + 0.5 - cy;
      double ux = px * ca - py * sa + cx, uy = px * sa + py * ca + cy;
      double sx = (ux - box_left) / box_w * img.width - 0.5, sy = (uy - box_top) / box_h * img.height - 0.5;
      if (sx < -1 || sy < -1 || sx > img.width || sy > img.height) continue;
      int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      double fx = sx - x0, fy = sy - y0;
      double v[4];
      for (int c = 0; c < 4; ++c) {
        v[c] = (texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx) * (1 - fy) +
               (texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx) * fy;
      }
      uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 4];
      o[3] = clamp8(v[3]);
      for (int c = 0; c < 3; ++c) o[c] = v[3] > 0 ? clamp8(v[c] * 255 / v[3]) : 0;
    }
  }
  return out;
}

// One run of the compositor over one document: the page's Compositor class, for the
// whole document at full size, with its pixels of type T (uint8_t, or float for
// linear light).
template <typename T>
class Run {
 public:
  Run(std::string ink, Run* cmy_run) : ink_(std::move(ink)), cmy_run_(cmy_run) {}

  // The composite of doc into acc_, starting from the stack kept below the lowest
  // top-level node holding a changing node when it still serves.
  void composite(const Document& doc, const std::set<std::string>& changing) {
    doc_ = &doc;
    index_.clear();
    index_nodes(doc.root, index_);
    before_.clear();
    const int W = doc.width, H = doc.height;
    std::vector<const Node*> nodes;  // bottom first
    for (auto it = doc.root.rbegin(); it != doc.root.rend(); ++it) nodes.push_back(&*it);
    // The start of the lowest run (a node and what is clipped to it) that holds a
    // changing node.
    int keep_at = -1;
    if (!changing.empty()) {
      for (size_t k = 0; k < nodes.size() && keep_at < 0;) {
        size_t j = k + 1;
        while (j < nodes.size() && nodes[j]->clipping) ++j;
        for (size_t m = k; m < j; ++m) if (holds_any(*nodes[m], changing)) keep_at = static_cast<int>(k);
        k = j;
      }
    }
    if (acc_.w != W || acc_.h != H) acc_ = make_buffer<T>(W, H);
    size_t start = 0;
    if (keep_at > 0 && kept_at_ == keep_at && kept_ids_ == ids_below(nodes, keep_at) && kept_.data.size() == acc_.data.size()) {
      // Only what was written over the kept stack goes back to it.
      if (acc_.touched) {
        const IRect r = *acc_.touched;
        for (int y = r.t; y < r.b; ++y) {
          const size_t from = (static_cast<size_t>(y) * W + r.l) * 4;
          std::copy(kept_.data.begin() + from, kept_.data.begin() + from + static_cast<size_t>(r.r - r.l) * 4, acc_.data.begin() + from);
        }
      }
      acc_.rect = kept_.rect;
      start = static_cast<size_t>(keep_at);
    } else {
      std::fill(acc_.data.begin(), acc_.data.end(), T(0));
      acc_.rect.reset();
      kept_at_ = -1;
    }
    acc_.touched.reset();
    std::vector<const Node*> list(nodes.begin(), nodes.end());
    size_t i = start;
    while (i < list.size()) {
      if (static_cast<int>(i) == keep_at && kept_at_ != keep_at && keep_at > 0) {
        kept_ = acc_;
        kept_at_ = keep_at;
        kept_ids_ = ids_below(nodes, keep_at);
        acc_.touched.reset();
      }
      i = render_run(list, acc_, i);
    }
  }

  Buffer<T>& acc() { return acc_; }
  void forget(const std::set<std::string>& ids) {
    for (const std::string& id : ids) {
      for (auto it = rasters_.begin(); it != rasters_.end();) {
        if (it->first == id || it->first.rfind(id + "#", 0) == 0) it = rasters_.erase(it);
        else ++it;
      }
    }
  }

  const std::map<std::string, std::vector<T>>& before() const { return before_; }

 private:
  using NodeList = std::vector<const Node*>;

  static bool holds_any(const Node& n, const std::set<std::string>& ids) {
    if (ids.count(n.id)) return true;
    if (n.group) for (const Node& c : n.children) if (holds_any(c, ids)) return true;
    return false;
  }

  static std::vector<std::string> ids_below(const NodeList& nodes, int k) {
    std::vector<std::string> out;
    for (int j = 0; j < k; ++j) out.push_back(nodes[j]->id);
    return out;
  }

  static NodeList bottom_first(const std::vector<Node>& children) {
    NodeList out;
    for (auto it = children.rbegin(); it != children.rend(); ++it) out.push_back(&*it);
    return out;
  }

  std::optional<ColorMap> map_of(const Node& n) {
    if (!n.adjustment) return std::nullopt;
    return adjustment_map(*n.adjustment, ink_);
  }

  void render_nodes(const NodeList& nodes, Buffer<T>& buf) {
    size_t i = 0;
    while (i < nodes.size()) i = render_run(nodes, buf, i);
  }

  // Composites nodes[i] with the nodes clipped to it; returns the index of the next
  // node that is not clipped to it.
  size_t render_run(const NodeList& nodes, Buffer<T>& buf, size_t i) {
    const Node& base = *nodes[i];
    NodeList clipped;
    size_t j = i + 1;
    while (j < nodes.size() && nodes[j]->clipping) clipped.push_back(nodes[j++]);
    if (!base.visible) return j;
    NodeList shown_clips;
    for (const Node* c : clipped) if (c->visible && opacity_of(*c) > 0) shown_clips.push_back(c);
    const bool interior = !base.group && base.interior_under && base.interior_over;
    if (shown_clips.empty() && !interior) {
      draw_node(base, buf, shown_layer_mode(base), opacity_of(base));
      return j;
    }
    // What is clipped to an adjustment is clipped to nothing.
    if (!base.group && map_of(base)) {
      draw_node(base, buf, shown_layer_mode(base), opacity_of(base));
      for (const Node* c : shown_clips) draw_node(*c, buf, shown_layer_mode(*c), opacity_of(*c));
      return j;
    }
    const std::string base_mode = composite_mode(base);
    if (base.group && base_mode == "pass-through") {
      Buffer<T> cover = make_buffer<T>(buf.w, buf.h);
      draw_node(base, cover, "source-over", 1);
      std::vector<T> below;
      if (cover.rect) below = buf.data;
      // The adjustments inside such a group change only what its members cover.
      Buffer<T>* outer = within_;
      within_ = &cover;
      draw_node(base, buf, "pass-through", opacity_of(base));
      within_ = outer;
      if (cover.rect) clip_pass_through(buf, below, cover, opacity_of(base), shown_clips);
      return j;
    }
    // A clipping group: the base alone, the clipped nodes over it where it has pixels,
    // the base's interior effects over them, then the whole with the base's mode.
    Buffer<T> group = make_buffer<T>(buf.w, buf.h);
    draw_node(base, group, "source-over", 1);
    std::optional<Raster<T>> cover;
    if (!base.group && base.clip_mask) cover = raster(stand_in(base, "#clip", base.clip_mask));
    clip_onto(group, shown_clips, cover ? &*cover : nullptr);
    if (interior) {
      std::optional<Raster<T>> over = raster(stand_in(base, "#over", base.interior_over));
      if (over) blend_onto(tables_, group, *over, "source-over", 1, true);
    }
    if (auto v = rect_view(group)) blend_onto(tables_, buf, *v, base_mode, opacity_of(base), false);
    return j;
  }

  // The clipped nodes onto buf where it has pixels (alpha kept), or within the base's
  // coverage `cover`, adding to buf's alpha.
  void clip_onto(Buffer<T>& buf, const NodeList& clips, const Raster<T>* cover) {
    auto place = [&](const Raster<T>& r, const std::string& mode, double opacity) {
      if (cover) blend_onto(tables_, buf, masked_copy(r, *cover), mode, opacity, false);
      else blend_onto(tables_, buf, r, mode, opacity, true);
    };
    for (const Node* c : clips) {
      std::optional<ColorMap> map = map_of(*c);
      if (map) {
        apply_adjustment(*c, buf, *map, shown_layer_mode(*c), c->opacity);
      } else if (c->group) {
        Buffer<T> inner = make_buffer<T>(buf.w, buf.h);
        render_nodes(bottom_first(c->children), inner);
        if (auto v = rect_view(inner)) {
          std::string m = composite_mode(*c);
          place(*v, m == "pass-through" ? "source-over" : m, opacity_of(*c));
        }
      } else {
        std::optional<Raster<T>> r = raster(layer_source(*c));
        if (r) place(*r, shown_layer_mode(*c), c->opacity);
      }
    }
  }

  // The clipped nodes over a pass-through group: blended with the group's own colour
  // G at each pixel (buf = a G + (1 - a) below), keeping the group's share a.
  void clip_pass_through(Buffer<T>& buf, const std::vector<T>& below, const Buffer<T>& cover, double opacity,
                         const NodeList& clips) {
    const IRect rc = *cover.rect;
    Buffer<T> own = make_buffer<T>(buf.w, buf.h);
    own.rect = rc;
    T* d = buf.data.data();
    T* o = own.data.data();
    const T* c = cover.data.data();
    const int W = buf.w;
    for (int y = rc.t; y < rc.b; ++y) {
      for (size_t i = (static_cast<size_t>(y) * W + rc.l) * 4, e = (static_cast<size_t>(y) * W + rc.r) * 4; i < e; i += 4) {
        const double a = (c[i + 3] / 255.0) * opacity;
        if (a <= 0) continue;
        const double keep = (below[i + 3] / 255.0) * (1 - a), ad = d[i + 3] / 255.0;
        for (int k = 0; k < 3; ++k) put(o[i + k], std::max(0.0, std::min(255.0, (d[i + k] * ad - below[i + k] * keep) / a)));
        put(o[i + 3], a * 255);
      }
    }
    const std::vector<T> before = own.data;
    clip_onto(own, clips, nullptr);
    touch(buf, rc);
    for (int y = rc.t; y < rc.b; ++y) {
      for (size_t i = (static_cast<size_t>(y) * W + rc.l) * 4, e = (static_cast<size_t>(y) * W + rc.r) * 4; i < e; i += 4) {
        const double ad = d[i + 3] / 255.0;
        if (o[i + 3] <= 0 || ad <= 0) continue;
        const double a = o[i + 3] / 255.0;
        for (int k = 0; k < 3; ++k) put(d[i + k], d[i + k] + (a * (o[i + k] - static_cast<double>(before[i + k]))) / ad);
      }
    }
  }

  void fill_rect(Buffer<T>& buf, const Rect& rect, const Color& color) {
    const int l = std::max(0, static_cast<int>(round_half_up(rect.left)));
    const int t = std::max(0, static_cast<int>(round_half_up(rect.top)));
    const int r = std::min(buf.w, static_cast<int>(round_half_up(rect.left + rect.width)));
    const int b = std::min(buf.h, static_cast<int>(round_half_up(rect.top + rect.height)));
    const int w = std::max(0, r - l), h = std::max(0, b - t);
    if (!w || !h) return;
    T px[3];
    const double rgb[3] = {color.r, color.g, color.b};
    for (int c = 0; c < 3; ++c) {
      if constexpr (std::is_same_v<T, float>) px[c] = to_linear(static_cast<int>(std::max(0.0, std::min(255.0, round_half_up(rgb[c])))));
      else px[c] = clamp8(rgb[c]);
    }
    std::vector<T> data(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < data.size(); i += 4) {
      data[i] = px[0], data[i + 1] = px[1], data[i + 2] = px[2], data[i + 3] = T(255);
    }
    blend_onto(tables_, buf, owned_raster(l, t, w, h, std::move(data)), "source-over", 1, false);
  }

  // A group's shadows and glows, each in its own mode on what lies below the group, at
  // the group's opacity, moved as far as their anchor layer has moved.
  void draw_group_effects(const Node& g, Buffer<T>& buf, double opacity) {
    if (g.group_effects.empty()) return;
    const auto anchor = index_.find(g.effects_anchor);
    if (anchor == index_.end() || anchor->second->group || !anchor->second->visible) return;
    Rect place = g.effects_rect;
    place.left += anchor->second->bounds.left - g.anchor_left;
    place.top += anchor->second->bounds.top - g.anchor_top;
    for (size_t k = 0; k < g.group_effects.size(); ++k) {
      const EffectBelow& e = g.group_effects[k];
      std::optional<Raster<T>> effect = raster(Source{g.id + "#below" + std::to_string(k), &g, e.image, false, place});
      if (effect) blend_onto(tables_, buf, *effect, e.mode, opacity, false);
    }
  }

  void draw_node(const Node& node, Buffer<T>& buf, const std::string& mode, double opacity) {
    if (node.group) {
      draw_group_effects(node, buf, opacity);
      const bool board = node.has_artboard && node.artboard_color.has_value();
      const NodeList children = bottom_first(node.children);
      std::optional<Raster<T>> mask;
      if (node.mask) mask = group_mask(node);
      auto fill_board = [&](Buffer<T>& b) {
        if (board) fill_rect(b, node.artboard_rect, ink_.empty() ? *node.artboard_color : ink_color(*node.artboard_color, ink_));
      };
      if (mode == "pass-through") {
        if (opacity >= 1 && !mask) {
          fill_board(buf);
          render_members(children, buf);
          return;
        }
        Buffer<T> copy = buf;
        fill_board(copy);
        render_members(children, copy);
        fade_to(buf, copy, opacity, mask ? &*mask : nullptr);
        return;
      }
      Buffer<T> own = make_buffer<T>(buf.w, buf.h);
      fill_board(own);
      Buffer<T>* outer = within_;
      within_ = nullptr;  // an isolated group's adjustments change its own picture only
      render_members(children, own);
      within_ = outer;
      if (mask) cut_by(own, *mask);
      if (auto v = rect_view(own)) blend_onto(tables_, buf, *v, mode, opacity, false);
      return;
    }
    if (std::optional<ColorMap> map = map_of(node)) {
      apply_adjustment(node, buf, *map, mode, opacity);
      return;
    }
    const bool interior = node.interior_under && node.interior_over;
    const bool knock = node.knockout && knock_ && !interior;
    const bool below = !interior && !knock && node.has_below;
    if (below) {
      for (size_t k = 0; k < node.effects_below.size(); ++k) {
        const EffectBelow& e = node.effects_below[k];
        std::optional<Raster<T>> effect = raster(stand_in(node, "#below" + std::to_string(k), e.image));
        if (effect) blend_onto(tables_, buf, *effect, e.mode.empty() ? "source-over" : e.mode, opacity, false);
      }
    }
    std::optional<Raster<T>> r = raster(interior ? stand_in(node, "#under", node.interior_under)
                                        : below  ? stand_in(node, "#layer", node.below_layer)
                                                 : layer_source(node));
    if (r && knock) knock_onto(buf, *r, mode, opacity);
    else if (r) blend_onto(tables_, buf, *r, mode, opacity, false);
  }

  // A layer set to knock out: r with `mode` over the group's backdrop, which replaces
  // what the group made so far where r has pixels.
  void knock_onto(Buffer<T>& buf, const Raster<T>& r, const std::string& mode, double opacity) {
    Buffer<T> over;
    over.w = buf.w, over.h = buf.h;
    if (knock_->has_backdrop) over.data = knock_->backdrop;
    else over.data.assign(buf.data.size(), T(0));
    blend_onto(tables_, over, r, mode, 1, false);
    over.rect = IRect{r.x, r.y, r.x + r.w, r.y + r.h};
    fade_to(buf, over, opacity, &r);
  }

  struct Knock {
    bool has_backdrop = false;
    std::vector<T> backdrop;
  };

  void render_members(const NodeList& children, Buffer<T>& buf) {
    Knock* outer = knock_;
    std::optional<Knock> mine;
    bool any = false;
    for (const Node* n : children) any = any || n->knockout;
    if (any) {
      mine.emplace();
      if (buf.rect) {
        mine->has_backdrop = true;
        mine->backdrop = buf.data;
      }
      knock_ = &*mine;
    }
    render_nodes(children, buf);
    knock_ = outer;
  }

  void apply_adjustment(const Node& node, Buffer<T>& buf, const ColorMap& map, const std::string& mode, double opacity) {
    if (map.keep_before) before_[node.id] = buf.data;
    const std::vector<T>* cmy = nullptr;
    if (map.with_cmy && cmy_run_) {
      auto it = cmy_run_->before_.find(node.id);
      if (it != cmy_run_->before_.end() && it->second.size() == buf.data.size()) cmy = &it->second;
    }
    std::optional<Raster<T>> own;
    bool has_mask = false;
    if (node.adjustment && node.adjustment->is_object()) {
      auto m = node.adjustment->find("mask");
      if (m != node.adjustment->end() && m->is_boolean() && m->template get<bool>()) {
        has_mask = true;
        own = raster(layer_source(node));
        if (!own) own = Raster<T>{};  // no pixels: applies nowhere
      }
    }
    std::optional<Raster<T>> mask;
    if (within_) {
      Raster<T> cover;
      cover.w = within_->w, cover.h = within_->h;
      cover.data = within_->data.data();
      cover.stride = static_cast<size_t>(within_->w);
      mask = has_mask ? masked_copy(*own, cover) : cover;
    } else if (has_mask) {
      mask = own;
    }
    adjust(buf, map, mode, opacity, mask ? &*mask : nullptr, cmy);
  }

  // An adjustment on buf: each pixel's colour mapped, then blended back over itself
  // with the mode and opacity (times the mask's alpha; nothing outside it); alpha stays.
  void adjust(Buffer<T>& buf, const ColorMap& map, const std::string& mode, double opacity, const Raster<T>* mask,
              const std::vector<T>* cmy) {
    if (!buf.rect || opacity <= 0) return;
    IRect rc = *buf.rect;
    if (mask) {
      rc = {std::max(rc.l, mask->x), std::max(rc.t, mask->y), std::min(rc.r, mask->x + mask->w), std::min(rc.b, mask->y + mask->h)};
      if (rc.r <= rc.l || rc.b <= rc.t) return;
    }
    touch(buf, rc);
    constexpr bool kLinear = std::is_same_v<T, float>;
    NonSeparableFn nonsep = non_separable(mode);
    SeparableFn sep = nonsep ? nullptr : separable(mode);
    const bool normal = mode == "source-over" || mode == "pass-through" || mode == "dissolve";
    T* d = buf.data.data();
    const int W = buf.w;
    for (int y = rc.t; y < rc.b; ++y) {
      const T* mrow = mask ? mask->at(rc.l - mask->x, y - mask->y) : nullptr;
      for (size_t i = (static_cast<size_t>(y) * W + rc.l) * 4, e = (static_cast<size_t>(y) * W + rc.r) * 4; i < e; i += 4) {
        const T* mp = mrow;
        if (mrow) mrow += 4;
        if (d[i + 3] == 0) continue;
        const double k = mp ? (opacity * mp[3]) / 255 : opacity;
        if (k <= 0) continue;
        Triple m;
        if (map.with_cmy && cmy) {
          const std::vector<T>& a = *cmy;
          m = map.with_cmy(a[i], a[i + 1], a[i + 2], d[i]);
          for (double& v : m) v = std::max(0.0, std::min(255.0, v));
        } else if constexpr (kLinear) {
          m = apply_map(map, to_srgb(d[i]), to_srgb(d[i + 1]), to_srgb(d[i + 2]));
        } else {
          m = apply_map(map, d[i], d[i + 1], d[i + 2]);
        }
        if constexpr (kLinear) {
          for (double& v : m) v = to_linear(static_cast<int>(round_half_up(v)));
        }
        if (normal) {
          for (int c = 0; c < 3; ++c) put(d[i + c], d[i + c] + (m[c] - d[i + c]) * k);
          continue;
        }
        Rgb bc{d[i] / 255.0, d[i + 1] / 255.0, d[i + 2] / 255.0};
        Rgb sc{m[0] / 255, m[1] / 255, m[2] / 255};
        Rgb mixed = nonsep ? nonsep(bc, sc) : Rgb{sep(bc[0], sc[0]), sep(bc[1], sc[1]), sep(bc[2], sc[2])};
        for (int c = 0; c < 3; ++c) put(d[i + c], 255 * (bc[c] + (mixed[c] - bc[c]) * k));
      }
    }
  }

  Source layer_source(const Node& n) { return Source{n.id, &n, n.image, false, std::nullopt}; }
  Source stand_in(const Node& n, const std::string& suffix, PicturePtr image) {
    return Source{n.id + suffix, &n, std::move(image), false, std::nullopt};
  }

  std::optional<Raster<T>> group_mask(const Node& g) {
    return raster(Source{g.id + "#mask", &g, g.mask, true, std::nullopt});
  }

  // The masks of the groups the layer's picture holds cut in, of those still there;
  // none when the layer has left the place where they were cut.
  std::vector<Raster<T>> cut_masks(const Node& layer) {
    std::vector<Raster<T>> masks;
    const Rect& c = layer.cut_bounds;
    const Rect& b = layer.bounds;
    if (!layer.has_cut || c.left != b.left || c.top != b.top || c.width != b.width || c.height != b.height ||
        layer.rotation != 0 || layer.scale_x != 1 || layer.scale_y != 1 || layer.has_offset)
      return masks;
    for (const std::string& id : layer.cut_groups) {
      auto it = index_.find(id);
      if (it == index_.end() || !it->second->group || !it->second->mask) continue;
      if (std::optional<Raster<T>> m = group_mask(*it->second)) masks.push_back(*m);
    }
    return masks;
  }

  // The source's pixels in the document, cut to it, or nothing when none of it shows;
  // kept until its picture or place changes.
  std::optional<Raster<T>> raster(const Source& src) {
    const Node& n = *src.node;
    // A CMYK run draws a layer's stored ink where it has one (stand-ins have none).
    PicturePtr ink_pic = ink_.empty() || src.key != n.id ? nullptr : (ink_ == "cmy" ? n.ink_cmy : n.ink_k);
    PicturePtr pic = ink_pic ? ink_pic : src.image;
    auto cached = rasters_.find(src.key);
    const Rect bounds = src.whole_canvas ? Rect{0, 0, static_cast<double>(doc_->width), static_cast<double>(doc_->height)}
                        : src.place      ? *src.place
                                         : n.bounds;
    if (cached != rasters_.end() && cached->second.picture == pic.get() && cached->second.bounds.left == bounds.left &&
        cached->second.bounds.top == bounds.top && cached->second.bounds.width == bounds.width && cached->second.bounds.height == bounds.height)
      return cached->second.raster;
    std::optional<Raster<T>> out = make_raster(src, n, pic, bounds, ink_pic != nullptr);
    rasters_[src.key] = Cached{pic.get(), pic, bounds, out};
    return out;
  }

  std::optional<Raster<T>> make_raster(const Source& src, const Node& n, const PicturePtr& pic, const Rect& bounds, bool has_ink) {
    if (!pic || pic->width <= 0 || pic->height <= 0) return std::nullopt;
    const bool own_place = src.whole_canvas || src.place;  // placed by itself, not by its node
    const double rotation = own_place ? 0 : n.rotation;
    const double ox = own_place || !n.has_offset ? 0 : n.offset_x, oy = own_place || !n.has_offset ? 0 : n.offset_y;
    const double sx = own_place ? 1 : n.scale_x, sy = own_place ? 1 : n.scale_y;
    const double box_left = bounds.left + ox, box_top = bounds.top + oy;
    const double box_w = pic->width * sx, box_h = pic->height * sy;
    double rl, rt, rr, rb;
    if (rotation == 0) {
      rl = std::floor(box_left), rt = std::floor(box_top), rr = std::ceil(box_left + box_w), rb = std::ceil(box_top + box_h);
    } else {
      const double cx = box_left + box_w / 2, cy = box_top + box_h / 2, a = rotation * M_PI / 180;
      const double xs[4] = {box_left, box_left + box_w, box_left + box_w, box_left};
      const double ys[4] = {box_top, box_top, box_top + box_h, box_top + box_h};
      rl = rt = INFINITY, rr = rb = -INFINITY;
      for (int k = 0; k < 4; ++k) {
        const double dx = xs[k] - cx, dy = ys[k] - cy;
        const double px = cx + dx * std::cos(a) - dy * std::sin(a), py = cy + dx * std::sin(a) + dy * std::cos(a);
        rl = std::min(rl, px), rr = std::max(rr, px), rt = std::min(rt, py), rb = std::max(rb, py);
      }
      rl = std::floor(rl), rt = std::floor(rt), rr = std::ceil(rr), rb = std::ceil(rb);
    }
    const int left = static_cast<int>(std::max(0.0, rl)), top = static_cast<int>(std::max(0.0, rt));
    const int right = static_cast<int>(std::min<double>(doc_->width, rr)), bottom = static_cast<int>(std::min<double>(doc_->height, rb));
    const int w = std::max(0, right - left), h = std::max(0, bottom - top);
    if (!w || !h) return std::nullopt;
    const bool plain = rotation == 0 && sx == 1 && sy == 1 && box_left == std::floor(box_left) && box_top == std::floor(box_top);
    const bool to_inks = !ink_.empty() && !has_ink;
    std::vector<Raster<T>> masks = own_place ? std::vector<Raster<T>>{} : cut_masks(n);
    constexpr bool kEight = std::is_same_v<T, uint8_t>;
    if (kEight && plain && !to_inks && masks.empty()) {
      // The picture itself serves, seen through the document's edges.
      Raster<T> v;
      v.x = left, v.y = top, v.w = w, v.h = h;
      v.stride = static_cast<size_t>(pic->width);
      v.data = reinterpret_cast<const T*>(pic->rgba.data()) +
               (static_cast<size_t>(top - static_cast<int>(box_top)) * pic->width + (left - static_cast<int>(box_left))) * 4;
      return v;
    }
    std::vector<uint8_t> px;
    if (plain) {
      px.resize(static_cast<size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y) {
        std::memcpy(&px[static_cast<size_t>(y) * w * 4],
                    &pic->rgba[(static_cast<size_t>(top + y - static_cast<int>(box_top)) * pic->width + (left - static_cast<int>(box_left))) * 4],
                    static_cast<size_t>(w) * 4);
      }
    } else {
      px = resample(*pic, box_left, box_top, box_w, box_h, rotation, left, top, w, h);
    }
    if (to_inks) to_ink(px.data(), px.size(), ink_);
    std::vector<T> data(px.size());
    if constexpr (kEight) {
      data = std::move(px);
    } else {
      for (size_t i = 0; i < px.size(); i += 4) {
        data[i] = to_linear(px[i]), data[i + 1] = to_linear(px[i + 1]), data[i + 2] = to_linear(px[i + 2]), data[i + 3] = px[i + 3];
      }
    }
    // The groups' masks cut into the picture come out again: the groups apply them.
    if (!masks.empty()) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          double m = 1;
          for (const Raster<T>& mask : masks) m *= mask_alpha(mask, left + x, top + y);
          T& a = data[(static_cast<size_t>(y) * w + x) * 4 + 3];
          put(a, m > 0 ? std::min(255.0, a / m) : 0);
        }
      }
    }
    return owned_raster(left, top, w, h, std::move(data));
  }

  struct Cached {
    const Picture* picture;
    PicturePtr keep;
    Rect bounds;
    std::optional<Raster<T>> raster;
  };

  std::string ink_;
  Run* cmy_run_;
  const Document* doc_ = nullptr;
  std::map<std::string, const Node*> index_;
  std::map<std::string, std::vector<T>> before_;  // adjustment id -> the picture just before it
  Knock* knock_ = nullptr;
  Buffer<T>* within_ = nullptr;
  std::map<std::string, Cached> rasters_;
  std::map<std::string, ModeTable> tables_;
  Buffer<T> acc_;
  Buffer<T> kept_;
  int kept_at_ = -1;
  std::vector<std::string> kept_ids_;
};

bool plain_mode(const Node& n) { return n.mode == "source-over" || n.mode == "pass-through"; }

bool any_node(const std::vector<Node>& nodes, const std::function<bool(const Node&)>& pred) {
  for (const Node& n : nodes) {
    if (pred(n)) return true;
    if (n.group && any_node(n.children, pred)) return true;
  }
  return false;
}

// Whether doc composites on its inks: a CMYK document with an adjustment, an ink
// picture, or a blend mode other than normal.
bool uses_inks(const Document& doc) {
  if (doc.color_mode != "cmyk" || doc.depth == 32) return false;
  return any_node(doc.root, [](const Node& n) {
    if (n.group) return !plain_mode(n);
    return n.ink_cmy || n.ink_k || n.adjustment || !plain_mode(n);
  });
}

}  // namespace

struct Compositor::State {
  std::set<std::string> changing;
  std::unique_ptr<Run<uint8_t>> eight;
  std::unique_ptr<Run<float>> linear;
  std::unique_ptr<Run<uint8_t>> cmy, k;
};

Compositor::Compositor() : state_(std::make_unique<State>()) {}
Compositor::~Compositor() = default;

void Compositor::set_changing(std::set<std::string> ids) { state_->changing = std::move(ids); }

void Compositor::invalidate(const std::set<std::string>& ids) {
  if (state_->eight) state_->eight->forget(ids);
  if (state_->linear) state_->linear->forget(ids);
  if (state_->cmy) state_->cmy->forget(ids);
  if (state_->k) state_->k->forget(ids);
}

Image Compositor::composite(const Document& doc) {
  Image out;
  out.width = doc.width;
  out.height = doc.height;
  if (doc.width <= 0 || doc.height <= 0) return out;
  State& s = *state_;
  if (doc.depth == 32) {
    if (!s.linear) s.linear = std::make_unique<Run<float>>("", nullptr);
    s.linear->composite(doc, s.changing);
    const std::vector<float>& d = s.linear->acc().data;
    out.rgba.resize(d.size());
    for (size_t i = 0; i < d.size(); i += 4) {
      out.rgba[i] = to_srgb(d[i]), out.rgba[i + 1] = to_srgb(d[i + 1]), out.rgba[i + 2] = to_srgb(d[i + 2]);
      out.rgba[i + 3] = clamp8(d[i + 3]);
    }
    return out;
  }
  if (uses_inks(doc)) {
    if (!s.cmy) {
      s.cmy = std::make_unique<Run<uint8_t>>("cmy", nullptr);
      s.k = std::make_unique<Run<uint8_t>>("k", s.cmy.get());
    }
    s.cmy->composite(doc, s.changing);
    s.k->composite(doc, s.changing);
    // Each colour channel is its ink times black, as the program converts inks.
    const std::vector<uint8_t>& a = s.cmy->acc().data;
    const std::vector<uint8_t>& b = s.k->acc().data;
    out.rgba.resize(a.size());
    for (size_t i = 0; i < a.size(); i += 4) {
      const double kk = b[i];
      for (int c = 0; c < 3; ++c) out.rgba[i + c] = clamp8((a[i + c] * kk + 127) / 255);
      out.rgba[i + 3] = a[i + 3];
    }
    return out;
  }
  if (!s.eight) s.eight = std::make_unique<Run<uint8_t>>("", nullptr);
  s.eight->composite(doc, s.changing);
  out.rgba = s.eight->acc().data;
  return out;
}

Image composite(const Document& doc) {
  Compositor c;
  return c.composite(doc);
}

}  // namespace compose
