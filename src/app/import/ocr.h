// Text recognition for the raster import: Tesseract run in process over an RGBA
// image, its result read back as the rows of Tesseract's TSV output. Engines are
// expensive to start, so a small pool keeps them between imports.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "image/image.h"

namespace layova::ocr {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of the result, columns as Tesseract's TSV writes them: one row for the
// page and for each block, paragraph, line and word, in Tesseract's order. The
// columns stay text so that the import converts them row by row and a bad value
// fails the row that holds it.
struct Row {
  std::string level;  // 1 page, 2 block, 3 paragraph, 4 line, 5 word
  std::string left, top, width, height;
  std::string conf;   // -1 on rows that are not words
  std::string text;   // empty on rows that are not words
  // Which block, paragraph and line the row belongs to (numbers from 1 inside the
  // level above; 0 on the rows above that level): Tesseract's own layout.
  std::string block, paragraph, line;
};

// Engines alive at once, at most. Recognition is CPU-bound and each engine holds its
// models and page data (tens of megabytes), so more engines than this would only
// queue on the cores; further imports wait for an idle one.
int max_engines();

// True when the program was built with libtesseract and the English language data
// loads. Starts the first engine and keeps it for the first import.
bool ocr_available();

// One recognition run over the whole image with Tesseract's default settings:
// language eng, page segmentation fully automatic. Throws Error when no engine can
// be started or the run fails.
std::vector<Row> recognize(const image::Image& rgba);

// The reading the raster import uses: recognize() first; when that reading is weak
// (words read with low confidence, or text too small for Tesseract's models), the
// runs again with Tesseract's adaptive binarisation (Sauvola) and over the image
// scaled up, keeping the reading with the highest confidence-weighted character count.
// Rows of a scaled run come back in the image's own coordinates. Every run segments
// the page fully automatically (page segmentation mode 3).
std::vector<Row> recognize_best(const image::Image& rgba);

// How much a reading holds: the sum over its word rows read with a confidence above
// 50 of confidence / 100 times the word's character count.
double reading_score(const std::vector<Row>& rows);

// Page segmentation mode every run uses (Tesseract's PSM_AUTO).
inline constexpr int kPageSegmentationMode = 3;

// Splits TSV text without its header line (12 tab-separated columns per row).
// Throws Error naming the first row that has another number of columns.
std::vector<Row> parse_tsv(const std::string& tsv);

}  // namespace layova::ocr
