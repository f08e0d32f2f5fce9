// sRGB's transfer curve both ways, for documents that composite in linear light (as
// Photoshop does 32-bit ones): linear values are floating point on the same 0..255
// scale as 8-bit ones, so the compositor's formulas serve both unchanged.
#pragma once

#include <cstdint>

namespace compose {

// An 8-bit sRGB level's linear value, 0..255 (single precision, as the page's table).
float to_linear(int level);
// A linear value (0..255, clamped) as 8-bit sRGB, through the page's table in steps
// of 1/257.
uint8_t to_srgb(double v);

}  // namespace compose
