// Test helpers for pictures of words: smooth value noise for photo-like grounds, and
// text drawn by the type renderer laid over a picture.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "image/image.h"
#include "text/type_render.h"

namespace drawn_words {

// Smooth value noise in 0..1: lattice values from a hash, smoothly interpolated.
inline double value_noise(double x, double y, unsigned seed) {
  auto lattice = [&](int i, int j) {
    unsigned h = static_cast<unsigned>(i) * 374761393u + static_cast<unsigned>(j) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return ((h ^ (h >> 16)) & 0xffff) / 65535.0;
  };
  int i = static_cast<int>(std::floor(x)), j = static_cast<int>(std::floor(y));
  double fx = x - i, fy = y - j;
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  double top = lattice(i, j) * (1 - fx) + lattice(i + 1, j) * fx;
  double bottom = lattice(i, j + 1) * (1 - fx) + lattice(i + 1, j + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// Several octaves of value noise for colour channel c, in -1..1: a photo-like texture.
inline double photo_octaves(int x, int y, unsigned c) {
  double s = 0, amp = 1, total = 0;
  for (double cell : {48.0, 24.0, 12.0, 6.0, 3.0}) {
    s += amp * (value_noise(x / cell, y / cell, 17 * c + static_cast<unsigned>(cell)) - 0.5);
    total += amp;
    amp *= 0.6;
  }
  return 2 * s / total;
}

// Straight-alpha RGBA of w x h laid over the opaque picture at (left, top).
inline void lay_over(image::Image& img, const std::vector<uint8_t>& rgba, int left, int top, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int X = left + x, Y = top + y;
      if (X < 0 || Y < 0 || X >= img.width || Y >= img.height) continue;
      const uint8_t* s = rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      uint8_t* d = img.pixels.data() + (static_cast<size_t>(Y) * img.width + X) * 4;
      const double a = s[3] / 255.0;
      for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(std::lround(d[k] * (1 - a) + s[k] * a));
    }
}

// One run of text in `font` (PostScript name) at `size` pixels, its origin at (x, baseline).
inline text::TypeSpec word_spec(const std::string& font, double size, image::Rgba ink, const std::string& words,
                                double x, double baseline) {
  text::TypeSpec spec;
  spec.text = words;
  text::Run run;
  run.length = words.size();
  run.font = font;
  run.size = size;
  run.r = ink.r, run.g = ink.g, run.b = ink.b;
  spec.runs = {run};
  spec.transform = {1, 0, 0, 1, x, baseline};
  return spec;
}

}  // namespace drawn_words
