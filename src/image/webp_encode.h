// WebP encoding into memory over libwebp, for pictures written as WebP files. A build
// without libwebp (the Windows build) keeps this header: webp_available() says false
// and encode_webp throws, so callers refuse the format with a message instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/image.h"

namespace image {

// Whether this build carries libwebp.
bool webp_available();

// Encodes an RGBA image as WebP with alpha. Without a quality it is lossless and exact
// (every pixel decodes as given, colour under transparent pixels too); with one
// (1..100) it is lossy at that quality, alpha kept losslessly. Throws Error on failure,
// for a side above 16383 pixels (WebP's limit) and in a build without libwebp.
std::vector<uint8_t> encode_webp(const Image& rgba, std::optional<int> lossy_quality = std::nullopt);

}  // namespace image
