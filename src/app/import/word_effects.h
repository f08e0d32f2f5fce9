// Outlines and shadows of recognised words: inside a word's box the ink may hold two
// colours, a fill and an outline around it, or a fill and a copy of it cast aside (a
// drop shadow). Found here, they travel in the word's text style as the stroke or
// drop shadow effect a type layer carries, so the word keeps them when edited.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/import/word_ink.h"
#include "image/image.h"

namespace layova::word_effects {

struct Outline {
  image::Rgba color;
  double width = 0;  // pixels outside the fill's edge
};

struct Shadow {
  image::Rgba color;
  int dx = 0, dy = 0;  // offset from the fill, in pixels
};

// What the ink of a word is made of, and each pixel's coverage by the word's fill.
struct Look {
  bool found = false;  // false: the box holds no ink to speak of
  image::Rgba fill;
  std::optional<Outline> outline;
  std::optional<Shadow> shadow;
  word_ink::Rect area;           // the rectangle `coverage` covers
  std::vector<float> coverage;   // area-sized, 0..1: how much of each pixel the fill covers
};

// Ink farther than this from the ground (RGB distance, and at least kGroundSpread
// times the ground's own spread) counts as ink when looking for a second colour.
inline constexpr double kMinInkDistance = 45;
inline constexpr double kGroundSpread = 2.5;
// Two ink colours closer than this are one colour (anti-aliasing, compression).
inline constexpr double kMinColourSeparation = 90;

// Looks at the word in box (image pixels) over the split's area. The ground is a
// plane fitted to the ring around the box; the ink is split into two colours by
// 2-means. The outer colour is an outline when it holds nearly all the ink that
// touches the ground and the other lies inside it; one colour is a shadow of the
// other when the other shifted covers it. Without either, the split's ink colour and
// coverage against the filled-in ground (`ground`, word_ink::fill_patch) are given.
Look find(const image::Image& rgba, const word_ink::Split& split, const image::Image& ground,
          const word_ink::Rect& box);

// The effects block ('lfx2' form) that draws the outline as an outside stroke and the
// shadow as a hard drop shadow in the normal mode; empty when the look has neither.
std::vector<uint8_t> effects_block(const Look& look);

}  // namespace layova::word_effects
