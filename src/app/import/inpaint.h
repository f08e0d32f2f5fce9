// Filling a hole in an image from its surroundings, by Telea's fast marching method
// ("An Image Inpainting Technique Based on the Fast Marching Method", 2004): the hole
// is filled from its edge inwards, each pixel from the known pixels near it, weighted
// by direction, distance and level, each extended along its own gradient. A flat
// ground gives back its flat colour, a smooth gradient continues across the hole.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"

namespace layova::inpaint {

// Neighbourhood radius, in pixels, from which each filled pixel takes its value.
inline constexpr int kDefaultRadius = 5;

// Fills the pixels of an RGBA image where mask (width x height, row by row) is not
// zero, all four channels. Pixels that no known pixel reaches (an image that is all
// hole) are left as they are; returns false then, true otherwise. Memory: a few
// values per pixel of the image, so callers pass only the region around the hole.
bool telea(image::Image& rgba, const std::vector<uint8_t>& mask, int radius = kDefaultRadius);

}  // namespace layova::inpaint
