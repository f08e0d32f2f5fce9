// Photoshop's blend modes for layer effects: the mode an effect descriptor names and
// the colour it gives over a backdrop (separable modes channel by channel, hue,
// saturation, colour and luminosity on the whole colour).
#pragma once

#include "psd/private.h"

#include "psd/psd.h"

namespace psd::detail {

enum class Blend {
  Normal, Darken, Multiply, ColorBurn, LinearBurn, DarkerColor, Lighten, Screen, ColorDodge, LinearDodge,
  LighterColor, Overlay, SoftLight, HardLight, VividLight, LinearLight, PinLight, HardMix, Difference, Exclusion,
  Subtract, Divide, Hue, Saturation, Color, Luminosity
};

// The mode of an enumerated member ("Md  ": {"_enum": "Mltp"}); the fallback when
// absent or unknown (dissolve draws as normal).
Blend blend_of(const Value& e, const char* key, Blend fallback);

// The four-character key a layer record stores for mode m ("scrn", "mul ").
const char* layer_blend_key(Blend m);

// The blend of source s over backdrop b (RGB, 0..1) by mode m.
void blend_rgb(Blend m, const float* b, const float* s, float* out);

}  // namespace psd::detail
