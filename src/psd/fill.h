// Content synthesis for layers that store no usable pixels: solid colour, gradient
// and pattern fill layers, and shapes whose fill is described in 'vscg'. Colours in
// descriptors (RGB, HSB, CMYK, Lab, grayscale) are converted to 8-bit sRGB.
#pragma once

#include "psd/private.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "psd/psd.h"

namespace psd::detail {

struct PatternSet;

// blocks: the layer's tagged blocks (key, bytes). Looks at 'vstk' (a shape whose fill
// is switched off yields nullopt), 'vscg' (shape fill content), then 'SoCo', 'GdFl',
// 'PtFl'. Returns RGBA pixels for the rectangle (left, top, w, h) of the canvas; a
// gradient spans the rectangle when it is aligned with the layer, the canvas
// otherwise; a pattern is tiled from `patterns`. nullopt when the blocks describe no
// fill, or a pattern that `patterns` lacks. Throws psd::Error on damaged descriptors
// and when w*h exceeds kMaxFillPixels.
// `align`, when given, is the rectangle the content aligns with instead of (left,
// top, w, h): a gradient's span, a pattern's origin.
struct Box;
std::optional<Pixels> synthesize_fill(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blocks,
                                      int left, int top, int w, int h, int canvas_w, int canvas_h,
                                      const PatternSet* patterns = nullptr, const Box* align = nullptr);

// Largest rectangle synthesised: 30,000 x 30,000 pixels, the PSD canvas limit.
inline constexpr long long kMaxFillPixels = 30000LL * 30000LL;

struct Rgb8 {
  uint8_t r = 0, g = 0, b = 0;
};
// CIE Lab (D50, as Photoshop stores it: L 0..100, a and b -128..127) as sRGB.
Rgb8 lab_color(double l, double a, double b);
// A colour descriptor ({"_classID": "RGBC"|"HSBC"|"CMYC"|"LbCl"|"Grsc"|..}) as sRGB;
// black for an unknown colour class.
Rgb8 descriptor_color(const Value& color);

// The gradient a descriptor describes ("Grad", "Type", "Angl", "Scl ", "Rvrs", "Algn",
// "Ofst", as gradient fill layers and gradient effects store them) as RGBA over the
// rectangle (left, top, w, h) of the canvas, the gradient's own opacity in alpha.
Pixels gradient_pixels(const Value& desc, int left, int top, int w, int h, int canvas_w, int canvas_h);

// A rectangle of the canvas.
struct Box {
  int left = 0, top = 0, width = 0, height = 0;
};
// The same over the rectangle (left, top, w, h), with the gradient laid out over
// `box` (the layer's bounds) when it is aligned with the layer.
Pixels gradient_pixels(const Value& desc, const Box& box, int left, int top, int w, int h, int canvas_w,
                       int canvas_h);

// A gradient laid out over the canvas as gradient_pixels does, painted a row at a
// time, so that large layers need no image of it.
class GradientPainter {
 public:
  GradientPainter(const Value& desc, const Box& box, int canvas_w, int canvas_h);
  // RGBA of w pixels of canvas row y from x = left.
  void row(int left, int y, int w, uint8_t* out) const;

 private:
  enum class Shape { Linear, Radial, Angle, Reflected, Diamond };
  void snap_to_pixels();
  Shape shape_ = Shape::Linear;
  double cx_ = 0, cy_ = 0, dx_ = 1, dy_ = 0, length_ = 1;
  bool reverse_ = false;
  std::vector<uint8_t> lut_;  // RGBA at evenly spaced positions along the gradient
};

// An 8-bit linear-light value through the sRGB transfer curve (32-bit documents keep
// their descriptor colours in linear light).
uint8_t linear_to_srgb8(uint8_t v);

// A shape layer's own stroke (its 'vstk' block) when part of it lies inside the path:
// aligned inside or centred, in the normal mode, with a solid colour. Photoshop draws
// it in the layer's stored pixels, but over what is clipped to the layer.
struct ShapeStroke {
  float inside = 0;               // width of its band inside the path, in pixels
  float color[3] = {0, 0, 0};     // 0..255
  float opacity = 1;
  // The path's coverage over the layer's rectangle, one alpha per pixel: the stroke
  // follows the path alone, not the layer's other masks. Null: the layer's alpha.
  const std::vector<uint8_t>* path = nullptr;
};
// The stroke a 'vstk' block describes, as above; nullopt when it is switched off, lies
// outside the path, is drawn in another mode or paints a gradient or pattern, or cannot
// be read.
std::optional<ShapeStroke> shape_stroke(const std::vector<uint8_t>& vstk);

}  // namespace psd::detail
