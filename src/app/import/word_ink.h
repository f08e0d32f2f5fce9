// Ink and ground of a recognised word: inside the word's box the pixels fall into two
// tones, the word's strokes and the ground they are printed on. The split gives the
// word's ink colour and the pixels the ink touches, which the background fill
// replaces when the word is edited, moved or hidden.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace layova::word_ink {

// [left, right) x [top, bottom) in image pixels.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
};

// The box grown by `margin` on every side and clamped to a w x h image; empty when
// the box lies outside it.
Rect grown(long long left, long long top, long long width, long long height, int margin, int w, int h);

struct Split {
  // False when the box holds no second tone (or no pixel that is not fully
  // transparent): there is then no ink colour and nothing to fill.
  bool found = false;
  image::Rgba ink;              // r, g, b of the strokes' cores; a is 255
  image::Rgba ground;           // mean colour of the ground class
  Rect area;                    // the rectangle `mask` covers: the box grown by kFillMargin
  std::vector<uint8_t> mask;    // area-sized, row by row; 1 where ink or its soft edge lies;
                                // empty for an area above kMaxFillPixels
  // The colour axis the tones were split along (unit length), and the mean levels of
  // the ground and the ink on it.
  std::array<double, 3> axis{};
  double ground_level = 0, ink_level = 0;
};

// Largest area (the box grown by kFillMargin) that is split pixel by pixel and filled:
// the split and the inpainting hold some 60 bytes per pixel of it for a moment, so this
// bounds them near 120 MB (a word of 2000 x 1000 pixels). A larger word gets its ink
// colour from an evenly spaced sample of its pixels, and no fill (no mask).
inline constexpr long long kMaxFillPixels = 2'000'000;

// Pixels around the box that the mask may reach: ink outside the engine's box (a few
// pixels at most) and the anti-aliased and compression fringe of the strokes.
inline constexpr int kFillMargin = 4;

// Splits the word in box (image coordinates, clamped to the image) of an RGBA image.
// The two tones are told apart along the colour axis of greatest spread (so dark,
// light and coloured words all separate, also from a ground of like brightness) with
// Otsu's threshold; the ground is the tone that dominates the ring just outside the
// box, the ink the other one.
Split split(const image::Image& rgba, long long left, long long top, long long width, long long height);

// The background fill of a split word: an RGBA image of split.area where the mask's
// pixels hold the ground filled in from around them (inpaint::telea over the area and
// a border of known pixels) and every other pixel is fully transparent, meaning "keep
// the background's own pixel". A filled pixel whose ground is fully transparent gets
// alpha 1, so the mask survives in the image itself. Empty image when !split.found.
image::Image fill_patch(const image::Image& rgba, const Split& split);

}  // namespace layova::word_ink
