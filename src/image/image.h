// The image module: 8-bit images in a few channel layouts, decoding PNG and JPEG by
// content, PNG encoding into memory, and the small operations the imports need
// (crop, shrink to fit, resize, alpha channel, pixel read). Failures throw
// image::Error with the decoder's or encoder's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace image {

class Error : public std::runtime_error {
 public:
  // `too_large`: refused for its size (a limit), not for what its bytes say.
  explicit Error(const std::string& what, bool too_large = false) : std::runtime_error(what), too_large_(too_large) {}
  bool too_large() const { return too_large_; }

 private:
  bool too_large_;
};

// Largest image decode() accepts, in pixels per side; covers real photos and
// scans while refusing sizes that would need gigabytes before a byte is decoded.
inline constexpr int kMaxDecodeSide = 16384;

enum class Mode { Gray, GrayAlpha, RGB, RGBA, CMYK };

int channel_count(Mode m);

// 8 bits per channel, interleaved, rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  Mode mode = Mode::RGBA;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(int w, int h, Mode m);  // zero-filled
  int channels() const { return channel_count(mode); }
  size_t row_bytes() const { return static_cast<size_t>(width) * channels(); }
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Decodes PNG or JPEG chosen by the bytes' signature, never by a name. The result
// is RGBA for PNG (transparency kept; 16-bit scaled to 8) and RGB or Gray for JPEG
// (CMYK JPEGs come back as RGB). Throws Error for other formats, damaged data, or a
// declared size above kMaxDecodeSide ("image too large: W x H").
Image decode(const uint8_t* data, size_t size);
inline Image decode(const std::vector<uint8_t>& bytes) { return decode(bytes.data(), bytes.size()); }

// decode() then convert() to RGBA in one step: colour JPEGs are decoded straight into
// RGBA, which saves a pass and a second full-size buffer on large photos.
Image decode_rgba(const uint8_t* data, size_t size);

// Converts to another mode. To RGBA: opaque alpha where the source has none.
// CMYK to RGB uses r = 255 * (1 - c) * (1 - k) on plain (non-inverted) CMYK values.
Image convert(const Image& img, Mode to);

// What encode_png does with an alpha channel that is opaque everywhere.
enum class OpaqueAlpha {
  Keep,  // written as it is: the colour type is always the image's
  Drop,  // an opaque RGBA image is written as RGB: a quarter less to compress, the
         // same pixels decoded (for finished pictures; layer pictures keep theirs)
};

// Encodes an RGBA or grey-and-alpha image as a complete PNG file in memory (8-bit, of
// the same colour type, or RGB as `opaque` says).
std::vector<uint8_t> encode_png(const Image& rgba, OpaqueAlpha opaque = OpaqueAlpha::Keep);

// Cuts out [left, right) x [top, bottom); the rectangle must lie inside the image.
Image crop(const Image& img, int left, int top, int right, int bottom);

// A copy shrunk to fit within max_side x max_side, aspect kept, never enlarged.
// Box-filtered with premultiplied alpha, so transparent edges keep no dark fringe.
Image shrink_to_fit(const Image& img, int max_side);
// The size shrink_to_fit would give.
void fit_size(int w, int h, int max_side, int* out_w, int* out_h);

// Half the size, rounded up: each output pixel the box average of the 2 x 2 source
// pixels it covers (fewer on an odd last row or column), colour weighted by alpha as
// shrink_to_fit weighs it. RGBA or grey-and-alpha; throws Error for other modes.
Image halve(const Image& img);

// Resizes a single-channel image to w x h (bilinear).
Image resize_gray(const Image& gray, int w, int h);

// Puts a single-channel image of the same size in as the alpha channel; the result
// is RGBA (Gray/RGB sources are expanded).
Image put_alpha(const Image& img, const Image& alpha);

// Reads one pixel as RGBA; throws Error when (x, y) lies outside the image.
Rgba pixel(const Image& img, int x, int y);

}  // namespace image
