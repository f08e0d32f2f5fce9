// Vector masks (tagged blocks 'vmsk' and 'vsms'): the path of a shape or vector-masked
// layer, rasterised with anti-aliasing into an 8-bit alpha mask over a rectangle.
#pragma once

#include "psd/private.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace psd::detail {

// data/size: the block's bytes (version, flags, path records). Path coordinates are
// fractions of the canvas (8.24 fixed point, y before x). Returns w*h alpha bytes
// (row-major) for the rectangle (left, top, w, h) of the canvas_w x canvas_h canvas;
// subpaths are combined by their path operations (combine, subtract, intersect,
// exclude) and the inverted flag is honoured. nullopt when the mask hides nothing
// (disabled, or no path over an initially filled area) or the rectangle is empty; a
// mask with no path over an empty area hides everything (all zero). Throws
// psd::Error on damaged data.
std::optional<std::vector<uint8_t>> rasterize_vector_mask(const uint8_t* data, size_t size, int canvas_w,
                                                          int canvas_h, int left, int top, int w, int h);

// The canvas rectangle (left, top, right, bottom, in pixels, fractional) that the
// mask's path covers: the bounds of its outlines, curves included. nullopt for a mask
// that is disabled, inverted or holds no path. Throws psd::Error on damaged data.
struct PathBounds {
  double left = 0, top = 0, right = 0, bottom = 0;
};
std::optional<PathBounds> vector_mask_bounds(const uint8_t* data, size_t size, int canvas_w, int canvas_h);

// The path records alone (no version/flags header), filled the same way; used by
// rasterize_vector_mask and by callers that hold path resources.
std::vector<uint8_t> rasterize_path_records(const uint8_t* data, size_t size, int canvas_w, int canvas_h,
                                            int left, int top, int w, int h);

}  // namespace psd::detail
