// New words on a type layer: the layer's style record with its runs and paragraphs
// stretched over the new text as the page stretches them, drawn by the type renderer
// with the layer's effects around them, as "/render_text" draws the page's edits.
// Words that do not fit (box text past its box, point text past a document edge the
// layer kept within) are said so, and can be drawn smaller until they fit.
#pragma once

#include <string>
#include <vector>

#include "document/compose_input.h"

namespace layova {

struct DrawnWords {
  compose::PicturePtr image;  // none when nothing shows
  compose::Rect bounds;
  std::vector<std::string> missing_fonts;  // requested fonts drawn with the fallback
  std::string overflow;  // how the words do not fit, as drawn; empty when they do
  double scale = 1;      // the type's size as drawn, against the layer's own
};

// What is done with words that do not fit.
enum class Fit {
  Keep,    // drawn at the layer's size and reported (box text runs on below its box)
  Shrink,  // drawn smaller, down to kSmallestFit of the size, until they fit
};
// The smallest share of the layer's type size Fit::Shrink draws at.
inline constexpr double kSmallestFit = 0.2;

// Draws `words` (UTF-8; "\n" or "\r\n" end a paragraph) in the layer's style on a
// document of doc_w x doc_h. Throws DocumentError naming the layer when it cannot be
// drawn (no style record, as an OCR word has none, or the renderer refuses it).
DrawnWords draw_words(const TypeLayer& layer, const std::string& words, int doc_w, int doc_h, Fit fit = Fit::Keep);

// The words as the type engine holds them: "\r" for every paragraph end.
std::string engine_text(const std::string& words);

// Run or paragraph lengths (UTF-16 units) after `before` became `after`: the removed
// characters leave the entries they were in, the inserted ones join the entry the
// change starts in (at a boundary, the entry before it).
std::vector<long long> respan(const std::vector<long long>& lengths, const std::u16string& before, const std::u16string& after);

std::u16string utf16(const std::string& utf8);

}  // namespace layova
