// Colour conversion of decoded 8-bit samples into sRGB: gray, bitmap and duotone
// (as gray), indexed through the palette, CMYK, multichannel and Lab.
#include <algorithm>
#include <cmath>

#include "psd/internal.h"

namespace psd::detail {

double srgb_encode(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

namespace {

// CIE Lab with Photoshop's D50 white point to XYZ (D50), then the Bradford-adapted
// D50 XYZ to linear sRGB (D65) matrix, then the sRGB transfer curve.
void lab_to_srgb(uint8_t* px) {
  const double l = px[0] * (100.0 / 255.0);
  const double a = px[1] - 128.0;
  const double b = px[2] - 128.0;
  const double fy = (l + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  constexpr double kEps = 216.0 / 24389.0;
  constexpr double kKappa = 24389.0 / 27.0;
  auto inv = [&](double f) { return f * f * f > kEps ? f * f * f : (116.0 * f - 16.0) / kKappa; };
  const double x = 0.96422 * inv(fx);
  const double y = l > kKappa * kEps ? fy * fy * fy : l / kKappa;
  const double z = 0.82521 * inv(fz);
  const double r = 3.1338561 * x - 1.6168667 * y - 0.4906146 * z;
  const double g = -0.9787684 * x + 1.9161415 * y + 0.0334540 * z;
  const double bl = 0.0719453 * x - 0.2289914 * y + 1.4052427 * z;
  px[0] = static_cast<uint8_t>(std::lround(srgb_encode(r) * 255.0));
  px[1] = static_cast<uint8_t>(std::lround(srgb_encode(g) * 255.0));
  px[2] = static_cast<uint8_t>(std::lround(srgb_encode(bl) * 255.0));
}

}  // namespace

int color_channel_count(const psd::DocumentImpl& doc) {
  switch (doc.mode) {
    case ColorMode::RGB:
    case ColorMode::Lab:
      return 3;
    case ColorMode::CMYK:
      return 4;
    case ColorMode::Multichannel:
      return doc.channels >= 3 ? 3 : 1;
    default:
      return 1;
  }
}

void convert_to_rgb(const psd::DocumentImpl& doc, uint8_t* px, size_t n, const uint8_t* extra, int color_count) {
  switch (doc.mode) {
    case ColorMode::RGB:
      return;
    case ColorMode::Bitmap:
    case ColorMode::Grayscale:
    case ColorMode::Duotone:  // the duotone's base ink as gray
      for (size_t i = 0; i < n; ++i, px += 4) px[1] = px[2] = px[0];
      return;
    case ColorMode::Multichannel:
      // Channels hold ink coverage stored inverted (255 = no ink); the first three
      // are shown as cyan, magenta and yellow, which is R, G and B of the stored
      // values. A single channel shows as gray.
      if (color_count < 3)
        for (size_t i = 0; i < n; ++i, px += 4) px[1] = px[2] = px[0];
      return;
    case ColorMode::Indexed: {
      const uint8_t* pal = doc.palette.data();
      for (size_t i = 0; i < n; ++i, px += 4) {
        uint8_t idx = px[0];
        px[0] = pal[idx];
        px[1] = pal[256 + idx];
        px[2] = pal[512 + idx];
        if (idx == doc.transparent_index) px[3] = 0;
      }
      return;
    }
    case ColorMode::CMYK:
      // Photoshop stores CMYK inverted (255 = no ink). With plain values c = 1 - C/255
      // the colour is r = 255 (1 - c)(1 - k), which on stored values is C * K / 255.
      for (size_t i = 0; i < n; ++i, px += 4) {
        const unsigned k = extra ? extra[i] : 255;
        px[0] = static_cast<uint8_t>((px[0] * k + 127) / 255);
        px[1] = static_cast<uint8_t>((px[1] * k + 127) / 255);
        px[2] = static_cast<uint8_t>((px[2] * k + 127) / 255);
      }
      return;
    case ColorMode::Lab:
      for (size_t i = 0; i < n; ++i, px += 4) lab_to_srgb(px);
      return;
  }
}

}  // namespace psd::detail
