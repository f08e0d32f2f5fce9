// The look of recognised words, so that an edited word matches the words around it:
// the face (family, weight, slant), size and baseline found by drawing each word in
// the installed candidate faces and keeping the one closest to its ink, settled over
// the words of its line; outlines and shadows (word_effects); and Tesseract's own
// grouping of words into lines and blocks.
#pragma once

#include <string>
#include <vector>

#include "app/import/layer_document.h"
#include "document/document.h"
#include "app/import/ocr.h"
#include "app/import/word_effects.h"
#include "image/image.h"

namespace layova::word_style {

// One candidate face: PostScript name as the type renderer takes it, and the family,
// weight and slant the text style record shows.
struct Face {
  const char* postscript;
  const char* family;
  bool bold, italic;
};

// The faces tried, sans, serif and mono in regular and bold, each with its slanted
// counterpart (tried only against the best upright face).
const std::vector<Face>& upright_faces();
const Face* slanted(const Face& face);

// Coverage of the word's fill over a rectangle of image pixels, 0..1.
struct Coverage {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<float> a;
};

// How a face fits a word.
struct Fit {
  const Face* face = nullptr;  // null: no face fits
  double size = 0;             // pixels per em
  double x = 0, baseline = 0;  // the text's origin in image pixels
  double mismatch = 1;         // sum |ink - drawn| / sum (ink + drawn), 0 a perfect match
};

// A word whose best face still differs from its ink by more than this (a misread
// word, a logo, noise) keeps the start values of its text style.
inline constexpr double kMaxMismatch = 0.45;

// Draws `text` in every candidate face at the height of the ink, placed on it, and
// keeps the face with the lowest mismatch, then tries that face's slanted one.
Fit fit_face(const Coverage& ink, const std::string& text);

// The ink's edges (left, top, right, bottom) to a fraction of a pixel, from the
// coverage of its outermost rows and columns; false when it holds no ink.
bool ink_edges(const Coverage& c, double edges[4]);

// Words of one line drawn at nearly one size on nearly one baseline share them (the
// median of the line): each word's own figures carry its pixels' noise.
void settle_line(std::vector<Fit*>& line);

// The text style record of a fitted word: font (family), size, bold and italic from
// the fit, colour from the look's fill, and the members the type renderer takes
// ("runs", "paragraphs", "transform", "box", "antiAlias", "missingFonts") plus
// "effects": the outline and shadow as a type layer's effects data (Base64), or null.
void restyle(Json& style, const Fit& fit, const word_effects::Look& look);

// Fits the word layers made from `rows` (layers[k] made from rows[row_of[k]]), settles
// their lines and rewrites the text style records of those a face fits. Returns the
// grouping: [{"id", "bounds", "lines": [{"id", "bounds", "words": [layer ids]}]}],
// blocks and lines as Tesseract found them, those without a word layer left out.
// Never throws: a word that cannot be fitted keeps its record.
Json fit_words(const image::Image& rgba, const std::vector<ocr::Row>& rows, const std::vector<size_t>& row_of,
               std::vector<LayerRecord>& layers);

}  // namespace layova::word_style
