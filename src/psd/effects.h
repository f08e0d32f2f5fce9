// Layer effects drawn inside a layer's own pixels: colour overlays, gradient
// overlays and strokes on the inner side of the layer's edge, in the normal
// blend mode. Effects that reach outside the layer's pixels (outer strokes,
// shadows, glows), other blend modes and other kinds (pattern overlays, satin,
// bevels) are not drawn.
#pragma once

#include <cstdint>
#include <vector>

#include "psd/psd.h"

namespace psd::detail {

// lfx2: the bytes of the layer's 'lfx2' or 'lmfx' block (the same form). px:
// the layer's RGBA at (left, top) with its masks applied. fill: the layer's
// fill opacity, which scales its own pixels and, when interior_group is set
// ("Blend Interior Effects as Group"), its overlays too, never its strokes.
// linear_colors: effect colours are linear light (32-bit documents). Returns
// false, leaving px alone, when no effect that is drawn here is switched on;
// otherwise draws them and applies the fill opacity. Throws psd::Error on a
// damaged descriptor before px is touched.
bool draw_interior_effects(const std::vector<uint8_t>& lfx2, Pixels& px, int left, int top, int canvas_w, int canvas_h,
                           uint8_t fill, bool interior_group, bool linear_colors);

// Largest stroke Photoshop offers, in pixels.
inline constexpr double kMaxStrokeSize = 250;

}  // namespace psd::detail
