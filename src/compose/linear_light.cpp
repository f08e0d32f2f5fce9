/*
 * Converts between 8-bit sRGB levels and linear values through two tables, one for each direction.
 * Each table is computed from the transfer formulas on first use and then kept, so a pixel costs a
 * lookup instead of a pow.
 */
#include "compose/linear_light.h"

#include <array>
#include <cmath>
#include <vector>

namespace compose {
namespace {

double decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double encode(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

constexpr int kSteps = 257;

const std::array<float, 256>& linear_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> out{};
    for (int i = 0; i < 256; ++i) out[i] = static_cast<float>(255 * decode(i / 255.0));
    return out;
  }();
  return t;
}

const std::vector<uint8_t>& srgb_table() {
  static const std::vector<uint8_t> t = [] {
    std::vector<uint8_t> out(255 * kSteps + 1);
    for (size_t i = 0; i < out.size(); ++i) {
      double v = std::floor(255 * encode(static_cast<double>(i) / (255.0 * kSteps)) + 0.5);
      out[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return out;
  }();
  return t;
}

}  // namespace

float to_linear(int level) { return linear_table()[level < 0 ? 0 : level > 255 ? 255 : level]; }

uint8_t to_srgb(double v) {
  // Written as a negated test so that NaN gives 0 too and never reaches the index below.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  // Just under 255 this rounds to at most 65535, the table's last index.
  return srgb_table()[static_cast<size_t>(v * kSteps + 0.5)];
}

}  // namespace compose
