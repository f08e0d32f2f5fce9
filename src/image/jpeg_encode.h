// JPEG encoding into memory over libjpeg-turbo, for pictures written as JPEG files.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"

namespace image {

// Encodes an RGBA image as a baseline JPEG of the given quality (1..100), laid over
// white where it is not opaque (JPEG holds no alpha). Throws Error on failure.
std::vector<uint8_t> encode_jpeg(const Image& rgba, int quality);

}  // namespace image
