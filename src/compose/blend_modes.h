// Photoshop's blend modes as formulas: each separable mode is B(b, s) per channel,
// b the backdrop and s the source, both 0..1; the others take and give a colour. The
// page's table of names, labels and keys is the source of the names used here.
#pragma once

#include <array>
#include <string>

namespace compose {

using Rgb = std::array<double, 3>;
using SeparableFn = double (*)(double b, double s);
using NonSeparableFn = Rgb (*)(const Rgb& b, const Rgb& s);

// The formula of a separable mode; normal's for an unknown name (nullptr for the
// non-separable ones).
SeparableFn separable(const std::string& mode);
// The formula of a non-separable mode (hue, saturation, color, luminosity, darker and
// lighter color), or nullptr.
NonSeparableFn non_separable(const std::string& mode);

// Luminosity with the non-separable modes' weights.
double lum(const Rgb& c);

// Dissolve's per-pixel threshold in [0, 1): a fixed hash of the position.
double dissolve_threshold(int x, int y);

}  // namespace compose
