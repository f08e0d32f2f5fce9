// WebP files read back with libwebp's own decoder, for the tests of what we write.
#pragma once

#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "image/image.h"

namespace testing_support {

// RGBA pixels of a WebP file; an empty image when libwebp cannot read it.
inline image::Image decode_webp(const uint8_t* data, size_t size) {
  int w = 0, h = 0;
  uint8_t* px = WebPDecodeRGBA(data, size, &w, &h);
  if (!px) return image::Image();
  image::Image out(w, h, image::Mode::RGBA);
  std::copy(px, px + out.pixels.size(), out.pixels.begin());
  WebPFree(px);
  return out;
}

// 1 for lossy (VP8), 2 for lossless (VP8L), 0 when the bytes are no WebP.
inline int webp_kind(const uint8_t* data, size_t size) {
  WebPBitstreamFeatures features;
  return WebPGetFeatures(data, size, &features) == VP8_STATUS_OK ? features.format : 0;
}

}  // namespace testing_support
