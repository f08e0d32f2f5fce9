// Patterns: the document's pattern resources (the 'Patt', 'Pat2' and 'Pat3' tagged
// blocks, each pattern an image in a virtual memory array list) and their tiling
// for pattern fill layers, pattern overlays and pattern strokes.
#pragma once

#include "psd/private.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "psd/fill.h"
#include "psd/psd.h"

namespace psd::detail {

// One pattern tile as RGBA, named by its id (a UUID text).
struct Pattern {
  std::string id;
  std::string name;
  Pixels tile;
};

struct PatternSet {
  std::vector<Pattern> patterns;
  const Pattern* find(const std::string& id, const std::string& name) const;
};

// Reads the patterns of one 'Patt'/'Pat2'/'Pat3' block and appends them to `set`.
// A pattern that cannot be read ends the block's reading with a psd::Error naming
// it; the patterns read before it stay.
void read_patterns(const uint8_t* data, size_t size, int depth, PatternSet& set);

// Largest pattern tile kept: 2^24 pixels (Photoshop's own tiles are far smaller).
inline constexpr uint64_t kMaxPatternPixels = uint64_t{1} << 24;

// A pattern descriptor's tiling ("Ptrn" with "Idnt"/"Nm  ", "Scl ", "phase", "Algn",
// as pattern fills, overlays and strokes store them), painted a row at a time: the
// tiles start at the layer's box when linked to it ("Algn"), at the canvas origin
// otherwise, moved by the phase.
class PatternPainter {
 public:
  PatternPainter(const Pattern& pattern, const Value& desc, const Box& box);
  // RGBA of w pixels of canvas row y from x = left.
  void row(int left, int y, int w, uint8_t* out) const;

 private:
  const Pixels* tile_;
  double scale_ = 1;
  double origin_x_ = 0, origin_y_ = 0;
};

// The painter of the pattern that `desc` names; null when `set` lacks it.
std::shared_ptr<PatternPainter> make_pattern_painter(const PatternSet& set, const Value& desc, const Box& box);

// The tiling as RGBA over the rectangle (left, top, w, h) of the canvas; nullopt
// when `set` lacks the pattern.
std::optional<Pixels> pattern_pixels(const PatternSet& set, const Value& desc, const Box& box, int left, int top,
                                     int w, int h);

}  // namespace psd::detail
