// Resampling: the area-average shrink behind thumbnails and a bilinear resize for
// single-channel images (masks).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/image.h"

namespace image {

namespace {

typedef float Float4 __attribute__((vector_size(16)));

// An RGBA pixel as the floats (r, g, b, 1).
inline Float4 rgb1(const uint8_t* p) {
#if defined(__SSE2__)
  uint32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), zero), zero);
  const __m128 rgb = _mm_and_ps(_mm_cvtepi32_ps(wide), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
  return reinterpret_cast<Float4>(_mm_or_ps(rgb, _mm_setr_ps(0, 0, 0, 1)));
#else
  return Float4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 1.0f};
#endif
}

// Source pixels that one output pixel covers and how much of each (weights sum to 1).
struct Span {
  int first = 0;
  std::vector<float> weights;
};

// Area (box) filter: output pixel i covers [i * scale, (i + 1) * scale) of the source.
std::vector<Span> area_spans(int src, int dst) {
  std::vector<Span> spans(dst);
  const double scale = static_cast<double>(src) / dst;
  for (int i = 0; i < dst; ++i) {
    double lo = i * scale, hi = std::min<double>(src, (i + 1) * scale);
    int first = static_cast<int>(std::floor(lo));
    int last = std::min(src - 1, static_cast<int>(std::ceil(hi)) - 1);
    Span& s = spans[i];
    s.first = first;
    for (int k = first; k <= last; ++k) {
      double cover = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
      s.weights.push_back(static_cast<float>(cover / scale));
    }
  }
  return spans;
}

}  // namespace

void fit_size(int w, int h, int max_side, int* out_w, int* out_h) {
  if (w <= max_side && h <= max_side) {
    *out_w = w;
    *out_h = h;
    return;
  }
  // The longer side becomes max_side; the shorter shrinks in proportion, rounded to
  // the nearest whole pixel and at least 1.
  auto scaled = [max_side](long long shorter, long long longer) {
    return static_cast<int>(std::max<long long>(1, (shorter * max_side + longer / 2) / longer));
  };
  if (w >= h) {
    *out_w = max_side;
    *out_h = scaled(h, w);
  } else {
    *out_h = max_side;
    *out_w = scaled(w, h);
  }
}

Image shrink_to_fit(const Image& img, int max_side) {
  if (max_side < 1) throw Error("thumbnail size must be at least 1, got " + std::to_string(max_side));
  int ow = 0, oh = 0;
  fit_size(img.width, img.height, max_side, &ow, &oh);
  if (ow == img.width && oh == img.height) return img;

  const int c = img.channels();
  const int alpha = img.mode == Mode::RGBA ? 3 : img.mode == Mode::GrayAlpha ? 1 : -1;
  const std::vector<Span> xs = area_spans(img.width, ow), ys = area_spans(img.height, oh);

  // Horizontal pass into floats with colour premultiplied by alpha: a transparent
  // pixel's colour (often black) then adds nothing, so edges keep no dark fringe.
  std::vector<float> tmp(static_cast<size_t>(ow) * img.height * c);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = img.pixels.data() + static_cast<size_t>(y) * img.row_bytes();
    float* out = tmp.data() + static_cast<size_t>(y) * ow * c;
    if (img.mode == Mode::RGBA) {
      // The common case (every layer thumbnail): the four sums of a pixel in one
      // vector, (r, g, b, 1) times alpha x weight. The same products and sums in the
      // same order as one channel at a time, so the result is the same to the bit,
      // in 0.5-0.7 of the time. A fully transparent pixel adds +0 to every sum
      // and is skipped: layers are often mostly transparent.
      for (int x = 0; x < ow; ++x, out += 4) {
        const Span& s = xs[x];
        Float4 sum = {0, 0, 0, 0};
        const uint8_t* p = row + static_cast<size_t>(s.first) * 4;
        for (float wgt : s.weights) {
          if (p[3] != 0) sum += rgb1(p) * (p[3] * wgt);
          p += 4;
        }
        std::memcpy(out, &sum, sizeof sum);
      }
      continue;
    }
    for (int x = 0; x < ow; ++x, out += c) {
      const Span& s = xs[x];
      float acc[4] = {0, 0, 0, 0};
      const uint8_t* p = row + static_cast<size_t>(s.first) * c;
      for (float wgt : s.weights) {
        float a = alpha >= 0 ? p[alpha] * wgt : wgt;
        for (int k = 0; k < c; ++k) acc[k] += p[k] * (k == alpha ? wgt : a);
        p += c;
      }
      for (int k = 0; k < c; ++k) out[k] = acc[k];
    }
  }

  Image out(ow, oh, img.mode);
  std::vector<float> acc(static_cast<size_t>(ow) * c);
  for (int y = 0; y < oh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Span& s = ys[y];
    for (size_t j = 0; j < s.weights.size(); ++j) {
      const float* src = tmp.data() + static_cast<size_t>(s.first + j) * ow * c;
      const float wgt = s.weights[j];
      for (size_t k = 0; k < acc.size(); ++k) acc[k] += src[k] * wgt;
    }
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.row_bytes();
    for (int x = 0; x < ow; ++x) {
      const float* a = acc.data() + static_cast<size_t>(x) * c;
      // Colour back out of premultiplied form; alpha itself is the plain average.
      // (colour sums were weighted by alpha, so divide by the summed alpha weight)
      float div = alpha >= 0 ? a[alpha] : 1.0f;
      for (int k = 0; k < c; ++k) {
        float v = k == alpha ? a[k] : (div > 0 ? a[k] / div : 0.0f);
        dst[x * c + k] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

namespace {

// One output pixel of halve() from the `n` source pixels at `p[0..n)` (each `c`
// channels, alpha last): colour weighted by alpha, alpha the plain average, rounded.
// The common blocks take no division: all opaque (a plain average) and all clear.
inline void halve_block(const uint8_t* const* p, uint32_t n, int c, uint8_t* dst) {
  const int colours = c - 1;
  uint32_t alpha = 0;
  for (uint32_t i = 0; i < n; ++i) alpha += p[i][colours];
  if (alpha == 255 * n) {
    for (int k = 0; k < colours; ++k) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < n; ++i) sum += p[i][k];
      dst[k] = static_cast<uint8_t>((sum + n / 2) / n);
    }
    dst[colours] = 255;
    return;
  }
  if (alpha == 0) {
    for (int k = 0; k < c; ++k) dst[k] = 0;
    return;
  }
  for (int k = 0; k < colours; ++k) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += p[i][k] * p[i][colours];
    dst[k] = static_cast<uint8_t>((sum + alpha / 2) / alpha);
  }
  dst[colours] = static_cast<uint8_t>((alpha + n / 2) / n);
}

}  // namespace

Image halve(const Image& img) {
  if (img.mode != Mode::RGBA && img.mode != Mode::GrayAlpha) throw Error("halving needs an RGBA or grey-and-alpha image");
  const int c = img.channels();
  const int ow = (img.width + 1) / 2, oh = (img.height + 1) / 2;
  Image out(ow, oh, img.mode);
  const size_t row = img.row_bytes();
  for (int y = 0; y < oh; ++y) {
    const uint8_t* r0 = img.pixels.data() + static_cast<size_t>(2 * y) * row;
    const bool two_rows = 2 * y + 1 < img.height;
    const uint8_t* r1 = two_rows ? r0 + row : r0;
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.row_bytes();
    for (int x = 0; x < ow; ++x, dst += c) {
      const size_t at = static_cast<size_t>(2 * x) * c;
      const bool two_cols = 2 * x + 1 < img.width;
      // The pixels the output pixel covers: 2 x 2, fewer on an odd last row or column.
      const uint8_t* p[4] = {r0 + at, r0 + at + c, r1 + at, r1 + at + c};
      if (two_rows && two_cols) {
        halve_block(p, 4, c, dst);
      } else if (two_cols) {
        halve_block(p, 2, c, dst);
      } else {
        const uint8_t* q[2] = {p[0], p[2]};
        halve_block(q, two_rows ? 2 : 1, c, dst);
      }
    }
  }
  return out;
}

Image resize_gray(const Image& gray, int w, int h) {
  if (gray.mode != Mode::Gray) throw Error("resize_gray needs a single-channel image");
  if (w < 0 || h < 0) throw Error("invalid size " + std::to_string(w) + " x " + std::to_string(h));
  Image out(w, h, Mode::Gray);
  if (w == 0 || h == 0) return out;
  if (gray.width == 0 || gray.height == 0) return out;  // nothing to sample: stays 0
  // Pixel centres map onto pixel centres; samples outside clamp to the edge.
  const double sx = static_cast<double>(gray.width) / w, sy = static_cast<double>(gray.height) / h;
  std::vector<int> x0(w), x1(w);
  std::vector<float> fx(w);
  for (int x = 0; x < w; ++x) {
    double p = std::clamp((x + 0.5) * sx - 0.5, 0.0, gray.width - 1.0);
    x0[x] = static_cast<int>(p);
    x1[x] = std::min(x0[x] + 1, gray.width - 1);
    fx[x] = static_cast<float>(p - x0[x]);
  }
  for (int y = 0; y < h; ++y) {
    double p = std::clamp((y + 0.5) * sy - 0.5, 0.0, gray.height - 1.0);
    int y0 = static_cast<int>(p), y1 = std::min(y0 + 1, gray.height - 1);
    float fy = static_cast<float>(p - y0);
    const uint8_t* r0 = gray.pixels.data() + static_cast<size_t>(y0) * gray.width;
    const uint8_t* r1 = gray.pixels.data() + static_cast<size_t>(y1) * gray.width;
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      float top = r0[x0[x]] + (r0[x1[x]] - r0[x0[x]]) * fx[x];
      float bottom = r1[x0[x]] + (r1[x1[x]] - r1[x0[x]]) * fx[x];
      dst[x] = static_cast<uint8_t>(std::clamp(top + (bottom - top) * fy + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

}  // namespace image
