// The raster branch of "/parse": a flat PNG or JPEG becomes a background layer plus
// one text layer per word that the OCR engine reads with enough confidence, coloured
// with the word's ink and carrying the ground filled in under it (word_ink.h), which
// the page lays over the background once the word changes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/import/layer_document.h"
#include "app/import/ocr.h"

namespace layova {

// Failure to decode: error reply "Import Error: {e}". An OCR failure keeps the word
// layers made so far and prints "OCR Failed: {e}".
Reply parse_raster_image(const std::string& upload);

// Where the OCR step takes its rows from: the engine (ocr::recognize) in the program,
// a fixed list in tests. Called only when HAS_TESSERACT is true; may throw.
using OcrRowSource = std::function<std::vector<ocr::Row>(const image::Image& rgba)>;
Reply parse_raster_image(const std::string& upload, const OcrRowSource& rows);

}  // namespace layova
