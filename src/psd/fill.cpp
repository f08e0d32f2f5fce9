// Fill synthesis: colour descriptors to sRGB, solid fills, and gradient fills
// (linear, radial, angle, reflected, diamond) from their stops.
#include "psd/fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/internal.h"
#include "psd/pattern.h"

namespace psd::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Stop locations run from 0 to 4096 along the gradient.
constexpr double kStopScale = 4096.0;

// A number member of a descriptor; the fallback when absent or not finite, so that
// no NaN or infinity from a damaged file reaches the arithmetic below.
double num(const Value& d, const char* key, double fallback) {
  double v = descriptor_number(d.find(key), fallback);
  return std::isfinite(v) ? v : fallback;
}

uint8_t to8(double v) {
  if (!(v > 0)) return 0;  // also NaN
  return v >= 255 ? 255 : static_cast<uint8_t>(std::lround(v));
}

// CIE Lab (D50, as Photoshop stores it) to sRGB (D65), Bradford-adapted.
Rgb8 lab_to_srgb(double l, double a, double b) {
  double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  double x = 0.96422 * finv(fx), y = finv(fy), z = 0.82521 * finv(fz);
  // XYZ (D50) to linear sRGB with the Bradford-adapted matrix.
  double r = 3.1338561 * x - 1.6168667 * y - 0.4906146 * z;
  double g = -0.9787684 * x + 1.9161415 * y + 0.0334540 * z;
  double bl = 0.0719453 * x - 0.2289914 * y + 1.4052427 * z;
  return {to8(srgb_encode(r) * 255), to8(srgb_encode(g) * 255), to8(srgb_encode(bl) * 255)};
}

Rgb8 hsb_to_rgb(double h, double s, double v) {
  h = std::fmod(h, 360.0);
  if (h < 0) h += 360;
  s = std::clamp(s, 0.0, 1.0);
  v = std::clamp(v, 0.0, 1.0);
  double c = v * s, hp = h / 60, x = c * (1 - std::abs(std::fmod(hp, 2.0) - 1)), m = v - c;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hp) % 6) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; b = x; break;
    case 3: g = x; b = c; break;
    case 4: r = x; b = c; break;
    default: r = c; b = x; break;
  }
  return {to8((r + m) * 255), to8((g + m) * 255), to8((b + m) * 255)};
}

struct Rgba {
  double r = 0, g = 0, b = 0, a = 255;
};

struct ColorStop {
  double location;  // 0..1
  double midpoint;  // 0..1 within the segment that ends at this stop
  Rgb8 color;
  std::array<double, 3> lab{};  // L, a, b when the stop's colour is a Lab colour
};

struct AlphaStop {
  double location;
  double midpoint;
  double alpha;  // 0..255
};

// Position within a segment adjusted so that the segment's midpoint maps to 0.5.
double apply_midpoint(double u, double m) {
  m = std::clamp(m, 0.01, 0.99);
  return u < m ? 0.5 * u / m : 0.5 + 0.5 * (u - m) / (1 - m);
}

// Smoothness eases each segment in and out: full smoothness weighs the linear ramp
// and a smoothstep equally, which follows Photoshop's rendering closely.
double apply_smoothness(double u, double smoothness) {
  double smooth = u * u * (3 - 2 * u);
  return u + 0.5 * smoothness * (smooth - u);
}

template <class Stop, class Lerp>
auto sample_stops(const std::vector<Stop>& stops, double t, double smoothness, Lerp lerp) {
  if (t <= stops.front().location) return lerp(stops.front(), stops.front(), 0.0);
  if (t >= stops.back().location) return lerp(stops.back(), stops.back(), 0.0);
  size_t i = 1;
  while (i < stops.size() && stops[i].location < t) ++i;
  const Stop& a = stops[i - 1];
  const Stop& b = stops[i];
  double span = b.location - a.location;
  double u = span > 0 ? (t - a.location) / span : 1.0;
  return lerp(a, b, apply_smoothness(apply_midpoint(u, b.midpoint), smoothness));
}

struct Gradient {
  std::string type = "Lnr ";
  double angle = 90;  // degrees, counter-clockwise from the x axis
  double scale = 1;
  bool reverse = false;
  bool align = true;
  double offset_x = 0, offset_y = 0;  // fractions of the box
  double smoothness = 1;              // 0..1: how far segments ease in and out
  std::vector<ColorStop> colors;
  std::vector<AlphaStop> alphas;
  // Every colour stop is a Lab colour: the gradient blends in Lab, as Photoshop does
  // in a Lab document (whose descriptors hold their colours in Lab).
  bool lab = false;
};

// A noise gradient ("ClNs"): random stops drawn from its seed ("RndS"), each channel
// of its colour model ("ClrS": RGB, HSB or Lab) within its range ("Mnm ", "Mxm ", in
// percent), as many and as sharp as its roughness ("Smth", 0..4096) asks; random
// transparency when "ShTr" is set; "VctC" (restrict colours) keeps colours from
// oversaturating by pulling them halfway towards their grey.
void noise_stops(const Value& grad, Gradient& g) {
  const double roughness = std::clamp(num(grad, "Smth", 2048) / kStopScale, 0.0, 1.0);
  const double seed_value = num(grad, "RndS", 0);
  uint64_t state = static_cast<uint64_t>(std::fmod(std::abs(seed_value), 4294967296.0)) * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {  // xorshift64*: a fixed sequence for a fixed seed
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;
  };
  double lo[4] = {0, 0, 0, 0}, hi[4] = {100, 100, 100, 100};
  for (int k = 0; k < 2; ++k) {
    const Value* range = grad.find(k ? "Mxm " : "Mnm ");
    if (!range || !range->is_list()) continue;
    for (size_t i = 0; i < 4 && i < range->as_list().size(); ++i) {
      const Value& v = range->as_list()[i];
      if (v.is_number() && std::isfinite(v.as_number())) (k ? hi : lo)[i] = std::clamp(v.as_number(), 0.0, 100.0);
    }
  }
  const std::string model = descriptor_enum(grad.find("ClrS"));
  const bool restrict = grad.find("VctC") && grad.find("VctC")->type() == Value::Type::Bool && grad.find("VctC")->as_bool();
  const bool transparency = grad.find("ShTr") && grad.find("ShTr")->type() == Value::Type::Bool && grad.find("ShTr")->as_bool();
  // Rough gradients change often and sharply, smooth ones seldom and softly.
  const int count = 4 + static_cast<int>(std::lround(roughness * 60));
  g.smoothness = 1 - roughness;
  g.colors.clear();
  g.alphas.clear();
  for (int i = 0; i < count; ++i) {
    double c[3];
    for (int k = 0; k < 3; ++k) c[k] = (lo[k] + (hi[k] - lo[k]) * next()) / 100;
    Rgb8 rgb;
    if (model == "HSBC") rgb = hsb_to_rgb(c[0] * 360, c[1], c[2]);
    else if (model == "LbCl") rgb = lab_to_srgb(c[0] * 100, c[1] * 255 - 128, c[2] * 255 - 128);
    else rgb = {to8(c[0] * 255), to8(c[1] * 255), to8(c[2] * 255)};
    if (restrict) {
      const double grey = 0.3 * rgb.r + 0.59 * rgb.g + 0.11 * rgb.b;
      rgb = {to8((rgb.r + grey) / 2), to8((rgb.g + grey) / 2), to8((rgb.b + grey) / 2)};
    }
    const double location = double(i) / (count - 1);
    g.colors.push_back({location, 0.5, rgb});
    g.alphas.push_back({location, 0.5, transparency ? next() * 255 : 255.0});
  }
}

Gradient read_gradient(const Value& d) {
  Gradient g;
  g.type = descriptor_enum(d.find("Type"));
  if (g.type.empty()) g.type = "Lnr ";
  g.angle = num(d, "Angl", 90);
  g.scale = num(d, "Scl ", 100) / 100;
  if (const Value* v = d.find("Rvrs"); v && v->type() == Value::Type::Bool) g.reverse = v->as_bool();
  if (const Value* v = d.find("Algn"); v && v->type() == Value::Type::Bool) g.align = v->as_bool();
  if (const Value* o = d.find("Ofst"); o && o->is_dict()) {
    g.offset_x = num(*o, "Hrzn", 0) / 100;
    g.offset_y = num(*o, "Vrtc", 0) / 100;
  }
  const Value* grad = d.find("Grad");
  if (grad && grad->is_dict() && descriptor_enum(grad->find("GrdF")) == "ClNs") {
    noise_stops(*grad, g);
    return g;
  }
  if (grad && grad->is_dict()) {
    g.smoothness = std::clamp(num(*grad, "Intr", kStopScale) / kStopScale, 0.0, 1.0);
    if (const Value* clrs = grad->find("Clrs"); clrs && clrs->is_list()) {
      g.lab = true;
      for (const Value& s : clrs->as_list()) {
        if (!s.is_dict()) continue;
        Rgb8 c{};
        std::array<double, 3> lab{};
        bool is_lab = false;
        std::string kind = descriptor_enum(s.find("Type"));
        if (kind == "BckC") c = {255, 255, 255};  // background colour: white by default
        else if (kind == "FrgC") c = {0, 0, 0};   // foreground colour: black by default
        else if (const Value* clr = s.find("Clr "); clr && clr->is_dict()) {
          c = descriptor_color(*clr);
          const Value* cls = clr->find("_classID");
          if (cls && cls->is_string() && cls->as_string() == "LbCl") {
            is_lab = true;
            lab = {num(*clr, "Lmnc", 0), num(*clr, "A   ", 0), num(*clr, "B   ", 0)};
          }
        }
        g.lab = g.lab && is_lab;
        g.colors.push_back({std::clamp(num(s, "Lctn", 0) / kStopScale, 0.0, 1.0),
                            std::clamp(num(s, "Mdpn", 50) / 100, 0.0, 1.0), c, lab});
      }
    }
    if (const Value* trns = grad->find("Trns"); trns && trns->is_list()) {
      for (const Value& s : trns->as_list()) {
        if (!s.is_dict()) continue;
        g.alphas.push_back({std::clamp(num(s, "Lctn", 0) / kStopScale, 0.0, 1.0),
                            std::clamp(num(s, "Mdpn", 50) / 100, 0.0, 1.0),
                            std::clamp(num(s, "Opct", 100), 0.0, 100.0) * 2.55});
      }
    }
  }
  auto by_location = [](const auto& a, const auto& b) { return a.location < b.location; };
  std::stable_sort(g.colors.begin(), g.colors.end(), by_location);
  std::stable_sort(g.alphas.begin(), g.alphas.end(), by_location);
  if (g.colors.empty()) {
    g.colors = {{0, 0.5, {0, 0, 0}}, {1, 0.5, {255, 255, 255}}};
    g.lab = false;
  }
  if (g.alphas.empty()) g.alphas = {{0, 0.5, 255}, {1, 0.5, 255}};
  return g;
}

// A lookup table of the gradient's colours at 0..kLutSize-1.
constexpr int kLutSize = 1024;

std::vector<Rgba> build_lut(const Gradient& g) {
  std::vector<Rgba> lut(kLutSize);
  for (int i = 0; i < kLutSize; ++i) {
    double t = double(i) / (kLutSize - 1);
    Rgba c = sample_stops(g.colors, t, g.smoothness, [&g](const ColorStop& a, const ColorStop& b, double u) {
      if (g.lab) {
        const Rgb8 m = lab_to_srgb(a.lab[0] + (b.lab[0] - a.lab[0]) * u, a.lab[1] + (b.lab[1] - a.lab[1]) * u,
                                   a.lab[2] + (b.lab[2] - a.lab[2]) * u);
        return Rgba{double(m.r), double(m.g), double(m.b), 255};
      }
      return Rgba{a.color.r + (b.color.r - a.color.r) * u, a.color.g + (b.color.g - a.color.g) * u,
                  a.color.b + (b.color.b - a.color.b) * u, 255};
    });
    c.a = sample_stops(g.alphas, t, g.smoothness, [](const AlphaStop& a, const AlphaStop& b, double u) {
      return a.alpha + (b.alpha - a.alpha) * u;
    });
    lut[i] = c;
  }
  return lut;
}

Pixels render_gradient(const GradientPainter& painter, int left, int top, int w, int h) {
  Pixels px;
  px.width = w;
  px.height = h;
  px.kind = Pixels::Kind::RGBA;
  px.data.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) painter.row(left, top + y, w, px.data.data() + size_t(y) * w * 4);
  return px;
}

Pixels solid(Rgb8 c, int w, int h) {
  Pixels px;
  px.width = w;
  px.height = h;
  px.kind = Pixels::Kind::RGBA;
  px.data.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.data.size(); i += 4) {
    px.data[i] = c.r;
    px.data[i + 1] = c.g;
    px.data[i + 2] = c.b;
    px.data[i + 3] = 255;
  }
  return px;
}

// Parses a fill descriptor that follows a 4-byte version field.
Value versioned_descriptor(const std::vector<uint8_t>& bytes, size_t offset, const std::string& what) {
  ByteReader r(bytes.data(), bytes.size(), what);
  r.skip(offset);
  r.u32();  // descriptor version (16)
  return parse_descriptor(r);
}

const std::vector<uint8_t>* find_block(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blocks,
                                       const std::string& key) {
  const std::vector<uint8_t>* found = nullptr;
  for (const auto& [k, v] : blocks)
    if (k == key) found = &v;  // later blocks override earlier ones
  return found;
}

}  // namespace

Rgb8 lab_color(double l, double a, double b) { return lab_to_srgb(l, a, b); }

GradientPainter::GradientPainter(const Value& desc, const Box& box, int canvas_w, int canvas_h) {
  const Gradient g = read_gradient(desc);
  // The box the gradient spans: the layer's rectangle when aligned with the layer,
  // the canvas otherwise. Coordinates below are canvas pixels, y downwards.
  double bx = box.left, by = box.top, bw = box.width, bh = box.height;
  if (!g.align) {
    bx = 0;
    by = 0;
    bw = canvas_w;
    bh = canvas_h;
  }
  cx_ = bx + bw / 2 + g.offset_x * bw;
  cy_ = by + bh / 2 + g.offset_y * bh;
  const double rad = g.angle * kPi / 180;
  dx_ = std::cos(rad), dy_ = -std::sin(rad);  // y grows downwards
  // Length of the gradient line: the line through the centre at the gradient's
  // angle, cut where it leaves the box, scaled. Radial, reflected and diamond
  // gradients reach their last stop at half of it.
  const double ax = std::abs(dx_), ay = std::abs(dy_);
  length_ = std::min(ax > 1e-12 ? bw / ax : 1e300, ay > 1e-12 ? bh / ay : 1e300) * g.scale;
  if (!(length_ > 1e-9)) length_ = 1e-9;
  shape_ = g.type == "Rdl "   ? Shape::Radial
           : g.type == "Angl" ? Shape::Angle
           : g.type == "Rflc" ? Shape::Reflected
           : g.type == "Dmnd" ? Shape::Diamond
                              : Shape::Linear;
  snap_to_pixels();
  reverse_ = g.reverse;
  // The colour table as 8-bit RGBA, so the pixel loop only looks up.
  const std::vector<Rgba> table = build_lut(g);
  lut_.resize(table.size() * 4);
  for (size_t i = 0; i < table.size(); ++i) {
    lut_[i * 4] = to8(table[i].r);
    lut_[i * 4 + 1] = to8(table[i].g);
    lut_[i * 4 + 2] = to8(table[i].b);
    lut_[i * 4 + 3] = to8(table[i].a);
  }
}

// Photoshop places a gradient's two end points (start and end of a linear one;
// centre and rim of the others) on whole pixels, rounding down, and lays the
// gradient between them: the direction and length follow the snapped points. On
// small shapes this turns the angle visibly (a 30-degree gradient over 4 x 4 pixels
// runs at 45 degrees in its composite) and it decides which pixels reach the last stop.
void GradientPainter::snap_to_pixels() {
  const bool centred = shape_ != Shape::Linear;
  const double half = length_ / 2;
  // A hair above the point so that coordinates that are whole up to rounding stay put.
  auto snap = [](double v) { return std::floor(v + 1e-6); };
  const double sx = snap(centred ? cx_ : cx_ - dx_ * half), sy = snap(centred ? cy_ : cy_ - dy_ * half);
  const double ex = snap(cx_ + dx_ * half), ey = snap(cy_ + dy_ * half);
  const double span = std::hypot(ex - sx, ey - sy);
  if (!(span > 0.5) || !std::isfinite(span)) return;  // points that meet keep the unsnapped layout
  dx_ = (ex - sx) / span;
  dy_ = (ey - sy) / span;
  cx_ = centred ? sx : (sx + ex) / 2;
  cy_ = centred ? sy : (sy + ey) / 2;
  length_ = centred ? 2 * span : span;
}

void GradientPainter::row(int left, int y, int w, uint8_t* out) const {
  const double half = length_ / 2;
  const double py = y - cy_;
  const double px0 = left - cx_;
  // Along the gradient direction and across it, stepping by one pixel in x.
  double along = px0 * dx_ + py * dy_, across = -px0 * dy_ + py * dx_;
  const double last = kLutSize - 1;
  for (int x = 0; x < w; ++x, along += dx_, across -= dy_) {
    double t;
    switch (shape_) {
      case Shape::Radial: t = std::sqrt(along * along + across * across) / half; break;
      case Shape::Angle:
        // Sweeps clockwise on screen from the gradient direction.
        t = std::atan2(across, along) / (2 * kPi);
        if (t < 0) t += 1;
        break;
      case Shape::Reflected: t = std::abs(along) / half; break;
      case Shape::Diamond: t = (std::abs(along) + std::abs(across)) / half; break;
      default: t = along / length_ + 0.5; break;
    }
    if (reverse_) t = 1 - t;
    t = t > 0 ? std::min(t, 1.0) : 0.0;  // NaN (0/0 at a degenerate box) counts as the start
    std::memcpy(out + size_t(x) * 4, &lut_[static_cast<size_t>(t * last + 0.5) * 4], 4);
  }
}

Rgb8 descriptor_color(const Value& color) {
  const Value* cls = color.find("_classID");
  std::string id = cls && cls->is_string() ? cls->as_string() : "";
  if (id == "RGBC") {
    if (color.find("redFloat"))
      return {to8(num(color, "redFloat", 0) * 255), to8(num(color, "greenFloat", 0) * 255),
              to8(num(color, "blueFloat", 0) * 255)};
    return {to8(num(color, "Rd  ", 0)), to8(num(color, "Grn ", 0)), to8(num(color, "Bl  ", 0))};
  }
  if (id == "HSBC")
    return hsb_to_rgb(num(color, "H   ", 0), num(color, "Strt", 0) / 100, num(color, "Brgh", 0) / 100);
  if (id == "CMYC") {
    double c = num(color, "Cyn ", 0) / 100, m = num(color, "Mgnt", 0) / 100, y = num(color, "Ylw ", 0) / 100,
           k = num(color, "Blck", 0) / 100;
    return {to8(255 * (1 - c) * (1 - k)), to8(255 * (1 - m) * (1 - k)), to8(255 * (1 - y) * (1 - k))};
  }
  if (id == "LbCl") return lab_to_srgb(num(color, "Lmnc", 0), num(color, "A   ", 0), num(color, "B   ", 0));
  if (id == "Grsc") {
    // Gray is stored as ink coverage: 0 is white, 100 black.
    uint8_t v = to8(255 * (1 - num(color, "Gry ", 0) / 100));
    return {v, v, v};
  }
  return {0, 0, 0};
}

Pixels gradient_pixels(const Value& desc, int left, int top, int w, int h, int canvas_w, int canvas_h) {
  return render_gradient(GradientPainter(desc, Box{left, top, w, h}, canvas_w, canvas_h), left, top, w, h);
}

Pixels gradient_pixels(const Value& desc, const Box& box, int left, int top, int w, int h, int canvas_w,
                       int canvas_h) {
  return render_gradient(GradientPainter(desc, box, canvas_w, canvas_h), left, top, w, h);
}

uint8_t linear_to_srgb8(uint8_t v) {
  static const std::array<uint8_t, 256> kTable = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = to8(srgb_encode(i / 255.0) * 255);
    return t;
  }();
  return kTable[v];
}

std::optional<ShapeStroke> shape_stroke(const std::vector<uint8_t>& vstk) {
  Value d;
  try {
    d = versioned_descriptor(vstk, 0, "vstk");
  } catch (const Error&) {
    return std::nullopt;
  }
  auto on = [&](const char* key, bool fallback) {
    const Value* v = d.find(key);
    return v && v->type() == Value::Type::Bool ? v->as_bool() : fallback;
  };
  if (!on("strokeEnabled", true)) return std::nullopt;
  const std::string align = descriptor_enum(d.find("strokeStyleLineAlignment"));
  if (align != "strokeStyleAlignInside" && align != "strokeStyleAlignCenter") return std::nullopt;
  if (const std::string mode = descriptor_enum(d.find("strokeStyleBlendMode")); !mode.empty() && mode != "Nrml")
    return std::nullopt;
  const Value* content = d.find("strokeStyleContent");
  const Value* clr = content && content->is_dict() ? content->find("Clr ") : nullptr;
  if (!clr || !clr->is_dict()) return std::nullopt;
  // The width is stored in points when its unit says so, at the stroke's resolution.
  const Value* w = d.find("strokeStyleLineWidth");
  double width = descriptor_number(w, 1);
  if (w && w->is_dict())
    if (const Value* unit = w->find("_unit"); unit && unit->is_string() && unit->as_string() == "#Pnt")
      width *= std::clamp(descriptor_number(d.find("strokeStyleResolution"), 72), 1.0, 30000.0) / 72;
  if (!std::isfinite(width) || width <= 0) return std::nullopt;
  ShapeStroke s;
  s.inside = static_cast<float>(std::min(align == "strokeStyleAlignCenter" ? width / 2 : width, 1000.0));
  const Rgb8 c = descriptor_color(*clr);
  s.color[0] = c.r, s.color[1] = c.g, s.color[2] = c.b;
  const double opacity = descriptor_number(d.find("strokeStyleOpacity"), 100);
  s.opacity = static_cast<float>(std::isfinite(opacity) ? std::clamp(opacity, 0.0, 100.0) / 100 : 1.0);
  return s;
}

std::optional<Pixels> synthesize_fill(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blocks,
                                      int left, int top, int w, int h, int canvas_w, int canvas_h,
                                      const PatternSet* patterns, const Box* align) {
  const Box box = align ? *align : Box{left, top, w, h};
  if (w <= 0 || h <= 0) return std::nullopt;
  if (static_cast<long long>(w) * h > kMaxFillPixels)
    throw Error("fill: rectangle " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the image size limit",
                ErrorCode::TooLarge);

  if (const auto* vstk = find_block(blocks, "vstk")) {
    Value stroke = versioned_descriptor(*vstk, 0, "vstk");
    if (const Value* fill = stroke.find("fillEnabled"); fill && fill->type() == Value::Type::Bool && !fill->as_bool())
      return std::nullopt;
  }

  std::string kind;
  Value desc;
  if (const auto* vscg = find_block(blocks, "vscg")) {
    ByteReader r(vscg->data(), vscg->size(), "vscg");
    kind = r.key4();
    desc = versioned_descriptor(*vscg, 4, "vscg");
  } else if (const auto* soco = find_block(blocks, "SoCo")) {
    kind = "SoCo";
    desc = versioned_descriptor(*soco, 0, "SoCo");
  } else if (const auto* gdfl = find_block(blocks, "GdFl")) {
    kind = "GdFl";
    desc = versioned_descriptor(*gdfl, 0, "GdFl");
  } else if (const auto* ptfl = find_block(blocks, "PtFl")) {
    kind = "PtFl";
    desc = versioned_descriptor(*ptfl, 0, "PtFl");
  } else {
    return std::nullopt;
  }

  if (kind == "SoCo") {
    const Value* clr = desc.find("Clr ");
    return solid(clr && clr->is_dict() ? descriptor_color(*clr) : Rgb8{}, w, h);
  }
  if (kind == "GdFl") return render_gradient(GradientPainter(desc, box, canvas_w, canvas_h), left, top, w, h);
  if (kind == "PtFl" && patterns) return pattern_pixels(*patterns, desc, box, left, top, w, h);
  return std::nullopt;
}

}  // namespace psd::detail
