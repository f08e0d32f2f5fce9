// Planes of 8-bit coverage for layer effects: box blurs that stand in for
// Photoshop's Gaussian-like effect blurs, offsets, and distance transforms. Every
// operation runs in time linear in the plane's size, whatever the radius.
#pragma once

#include "psd/private.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace psd::detail {

// An 8-bit plane of w x h values, row by row.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> v;
  uint8_t& at(int x, int y) { return v[static_cast<size_t>(y) * width + x]; }
};

// Sizes a large buffer to n bytes of `fill`, asking for transparent huge pages first:
// the first touch of a big plane costs one page fault per 4 KiB otherwise.
void allocate_buffer(std::vector<uint8_t>& v, size_t n, uint8_t fill);

// Grows a matte by r pixels: each pixel takes at least the coverage of a disc of
// radius r around the nearest pixel at least half covered. With `beyond_set`, the
// plane counts as covered beyond its border.
void grow_plane(Plane& p, double r, bool beyond_set);

// Blurs the plane so that an edge spreads over about `size` pixels on either side:
// three box blurs whose radii add up to size, in each direction. Values beyond the
// plane's border repeat the border's. With `grow`, the plane is first grown by that
// many pixels (grow_plane), at the scale the blur works at (a wide blur runs on a
// shrunk plane).
void blur_plane(Plane& p, double size, double grow = 0);

// The plane moved by (dx, dy) whole pixels; what comes in from beyond the border is
// `fill`.
void shift_plane(Plane& p, int dx, int dy, uint8_t fill);

// Squared distance from each pixel centre to the nearest pixel whose `inside` value
// is set, capped at `cap`. Rows and columns beyond the plane count as not set.
std::vector<float> squared_distance(const std::vector<uint8_t>& inside, int w, int h, float cap);

// The nearest pixel whose `inside` value is set, for each pixel: its index (y * w +
// x), or -1 where none lies within a squared distance below `cap`. w * h must fit an
// int32_t.
std::vector<int32_t> nearest_set(const std::vector<uint8_t>& inside, int w, int h, float cap);

}  // namespace psd::detail
