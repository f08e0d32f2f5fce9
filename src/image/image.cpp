#include "image/image.h"

#include <cstring>
#include <string>

#include "image/codecs.h"

namespace image {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint8_t div255(unsigned v) { return static_cast<uint8_t>((v + 127) / 255); }

// One pixel as RGBA, whatever the mode; CMYK holds plain ink amounts (255 = full ink).
Rgba read_rgba(Mode mode, const uint8_t* p) {
  switch (mode) {
    case Mode::Gray: return {p[0], p[0], p[0], 255};
    case Mode::GrayAlpha: return {p[0], p[0], p[0], p[1]};
    case Mode::RGB: return {p[0], p[1], p[2], 255};
    case Mode::RGBA: return {p[0], p[1], p[2], p[3]};
    case Mode::CMYK: {
      unsigned nk = 255u - p[3];
      return {div255((255u - p[0]) * nk), div255((255u - p[1]) * nk), div255((255u - p[2]) * nk), 255};
    }
  }
  return {};
}

// ITU-R 601-2 luma, the usual weights for RGB to gray.
uint8_t luma(const Rgba& c) { return static_cast<uint8_t>((c.r * 299u + c.g * 587u + c.b * 114u + 500u) / 1000u); }

void write_pixel(Mode mode, const Rgba& c, uint8_t* p) {
  switch (mode) {
    case Mode::Gray: p[0] = luma(c); break;
    case Mode::GrayAlpha: p[0] = luma(c); p[1] = c.a; break;
    case Mode::RGB: p[0] = c.r; p[1] = c.g; p[2] = c.b; break;
    case Mode::RGBA: p[0] = c.r; p[1] = c.g; p[2] = c.b; p[3] = c.a; break;
    case Mode::CMYK: p[0] = 255 - c.r; p[1] = 255 - c.g; p[2] = 255 - c.b; p[3] = 0; break;
  }
}

}  // namespace

int channel_count(Mode m) {
  switch (m) {
    case Mode::Gray: return 1;
    case Mode::GrayAlpha: return 2;
    case Mode::RGB: return 3;
    case Mode::RGBA: return 4;
    case Mode::CMYK: return 4;
  }
  return 0;
}

Image::Image(int w, int h, Mode m) : width(w), height(h), mode(m) {
  if (w < 0 || h < 0) throw Error("invalid image size: " + std::to_string(w) + " x " + std::to_string(h));
  pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * channel_count(m), 0);
}

namespace detail {

void check_decode_size(uint64_t width, uint64_t height) {
  if (width > static_cast<uint64_t>(kMaxDecodeSide) || height > static_cast<uint64_t>(kMaxDecodeSide))
    throw Error("image too large: " + std::to_string(width) + " x " + std::to_string(height), true);
}

}  // namespace detail

Image decode(const uint8_t* data, size_t size) {
  if (size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0)
    return detail::decode_png(data, size);
  if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return detail::decode_jpeg(data, size);
  if (size == 0) throw Error("cannot identify image: the data is empty");
  throw Error("cannot identify image: the data is neither PNG nor JPEG");
}

Image decode_rgba(const uint8_t* data, size_t size) {
  if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
    return convert(detail::decode_jpeg(data, size, true), Mode::RGBA);
  return convert(decode(data, size), Mode::RGBA);
}

Image convert(const Image& img, Mode to) {
  if (img.mode == to) return img;
  Image out(img.width, img.height, to);
  const size_t n = static_cast<size_t>(img.width) * img.height;
  const uint8_t* s = img.pixels.data();
  uint8_t* d = out.pixels.data();
  // The conversions the imports run on whole images get loops of their own.
  if (to == Mode::RGBA && img.mode == Mode::RGB) {
    for (size_t i = 0; i < n; ++i, s += 3, d += 4) {
      d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255;
    }
    return out;
  }
  if (to == Mode::RGBA && img.mode == Mode::Gray) {
    for (size_t i = 0; i < n; ++i, ++s, d += 4) {
      d[0] = d[1] = d[2] = s[0]; d[3] = 255;
    }
    return out;
  }
  const int sc = img.channels(), dc = out.channels();
  for (size_t i = 0; i < n; ++i, s += sc, d += dc) write_pixel(to, read_rgba(img.mode, s), d);
  return out;
}

Image crop(const Image& img, int left, int top, int right, int bottom) {
  if (left < 0 || top < 0 || right > img.width || bottom > img.height || left > right || top > bottom)
    throw Error("crop box (" + std::to_string(left) + ", " + std::to_string(top) + ", " + std::to_string(right) +
                ", " + std::to_string(bottom) + ") does not lie inside the " + std::to_string(img.width) + " x " +
                std::to_string(img.height) + " image");
  Image out(right - left, bottom - top, img.mode);
  const size_t c = img.channels(), row = out.row_bytes();
  for (int y = 0; y < out.height; ++y)
    std::memcpy(out.pixels.data() + y * row, img.pixels.data() + (static_cast<size_t>(top + y) * img.width + left) * c,
                row);
  return out;
}

Image put_alpha(const Image& img, const Image& alpha) {
  if (alpha.mode != Mode::Gray) throw Error("alpha channel must be a single-channel image");
  if (alpha.width != img.width || alpha.height != img.height)
    throw Error("alpha channel is " + std::to_string(alpha.width) + " x " + std::to_string(alpha.height) +
                ", image is " + std::to_string(img.width) + " x " + std::to_string(img.height));
  Image out = convert(img, Mode::RGBA);
  const size_t n = static_cast<size_t>(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) out.pixels[i * 4 + 3] = alpha.pixels[i];
  return out;
}

Rgba pixel(const Image& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height)
    throw Error("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") lies outside the " +
                std::to_string(img.width) + " x " + std::to_string(img.height) + " image");
  return read_rgba(img.mode, img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * img.channels());
}

}  // namespace image
