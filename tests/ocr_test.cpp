// Text recognition: the TSV rows, and (with libtesseract) rows identical to what the
// `tesseract` command writes for the same RGBA image, also with several imports at
// once sharing the engine pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/import/ocr.h"
#include "image/image.h"
#include "drawn_words.h"
#include "text/type_render.h"
#include "test_support.h"

namespace layova::ocr {
namespace {

// Joins the seven fields of each row with "|", so whole results compare as plain strings and a
// mismatch prints readably. Confidence is compared as text, digit for digit, not as a number.
std::vector<std::string> flat(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows)
    out.push_back(r.level + "|" + r.left + "|" + r.top + "|" + r.width + "|" + r.height + "|" + r.conf + "|" + r.text);
  return out;
}

TEST(ParseTsv, ReadsTheSixColumnsOfEveryRow) {
  // The rows end in "\n", in "\r\n" and in nothing, and the expected strings hold no trace of the
  // ending. Columns two to six are dropped: "5 1 1 1 1 1 24 29 136 37 91.983574 Layova" becomes
  // "5|24|29|136|37|91.983574|Layova".
  std::string tsv =
      "1\t1\t0\t0\t0\t0\t0\t0\t420\t90\t-1\t\n"
      "2\t1\t1\t0\t0\t0\t24\t28\t393\t38\t-1\t\r\n"
      "5\t1\t1\t1\t1\t1\t24\t29\t136\t37\t91.983574\tLayova\n"
      "5\t1\t1\t1\t1\t2\t180\t28\t105\t30\t96.634720\tStraße";
  EXPECT_EQ(flat(parse_tsv(tsv)), (std::vector<std::string>{"1|0|0|420|90|-1|", "2|24|28|393|38|-1|",
                                                             "5|24|29|136|37|91.983574|Layova",
                                                             "5|180|28|105|30|96.634720|Straße"}));
  EXPECT_TRUE(parse_tsv("").empty());
}

TEST(ParseTsv, ARowWithMissingColumnsIsAnError) {
  // The first row ends in a tab, so its empty text still counts as a twelfth column. The second
  // stops after the confidence and has eleven. The error calls it row 1, so rows are counted from
  // 0.
  std::string tsv =
      "1\t1\t0\t0\t0\t0\t0\t0\t420\t90\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t24\t29\t136\t37\t91.9\n";
  try {
    parse_tsv(tsv);
    // Reached only if parse_tsv accepts the short row; without it the test would pass when nothing
    // is thrown.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "result row 1 has 11 columns instead of 12");
  }
}

#ifdef LAYOVA_HAVE_TESSERACT

// Draws one line of text with its baseline at (x, baseline) over the image; returns
// the right edge of its ink.
double draw_text(image::Image& img, const std::string& words, const std::string& font, double size, double x,
                 double baseline, image::Rgba ink) {
  text::Rendering r =
      text::render_type(drawn_words::word_spec(font, size, ink, words, x, baseline), text::Clip{0, 0, img.width, img.height});
  drawn_words::lay_over(img, r.rgba, r.left, r.top, r.width, r.height);
  return r.left + r.width;
}

image::Image words_rgba(bool transparent_background) {
  auto bytes = testing_support::read_file(std::string(LAYOVA_SOURCE_DIR) + "/tests/data/raster/words.png");
  image::Image img = image::convert(image::decode(bytes), image::Mode::RGBA);
  // Alpha becomes the inverse of red: white (255) turns fully transparent, black (0) stays opaque,
  // and a grey edge of 100 gets alpha 155. The colour bytes stay as they were.
  if (transparent_background)
    for (size_t i = 0; i < img.pixels.size(); i += 4) img.pixels[i + 3] = static_cast<uint8_t>(255 - img.pixels[i]);
  return img;
}

// Rows of `tesseract FILE - tsv` (the header line dropped), or nothing without the
// command.
std::vector<std::string> command_rows(const image::Image& rgba, bool* ran) {
  testing_support::TempDir dir;
  std::string png_path = dir.path() + "/page.png";
  std::vector<uint8_t> png = image::encode_png(rgba);
  testing_support::write_file(png_path, std::string(png.begin(), png.end()));
  std::string command = "tesseract '" + png_path + "' - tsv 2>/dev/null";
  // popen starts a shell, so it succeeds even when the command does not exist; the shell's
  // non-zero exit status from pclose is what reveals that. The output is read to its end before
  // pclose, so the command is never cut off while writing.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    *ran = pclose(pipe) == 0 && !out.empty();
  }
  // `*ran` is written only when the pipe opened, so the caller must set it to false beforehand.
  if (!*ran) return {};
  return flat(parse_tsv(out.substr(out.find('\n') + 1)));
}

TEST(Recognize, RowsMatchTheTesseractCommand) {
  if (!ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  for (bool transparent : {false, true}) {
    image::Image img = words_rgba(transparent);
    std::vector<std::string> rows = flat(recognize(img));
    // Four rows for page, block, paragraph and line plus three words make seven. This is an ASSERT
    // because the checks below index into the rows.
    ASSERT_GE(rows.size(), 7u);
    // Page, block, paragraph and line first, then the three words.
    EXPECT_EQ(rows[0].substr(0, 13), "1|0|0|420|90|");
    EXPECT_EQ(rows[1][0], '2');
    EXPECT_EQ(rows[2][0], '3');
    EXPECT_EQ(rows[3][0], '4');
    EXPECT_NE(rows[4].find("|Layova"), std::string::npos) << rows[4];
    bool ran = false;
    std::vector<std::string> expected = command_rows(img, &ran);
    if (!ran) GTEST_SKIP() << "the tesseract command is not installed";
    EXPECT_EQ(rows, expected) << (transparent ? "transparent background" : "white background");
  }
}

TEST(Recognize, ConcurrentRunsShareThePoolAndAgree) {
  if (!ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  image::Image img = words_rgba(false);
  std::vector<std::string> alone = flat(recognize(img));
  std::vector<std::future<std::vector<Row>>> runs;
  // One run more than twice max_engines(), for example 9 runs for 4 engines, so engines have to be
  // used again. std::launch::async gives each run its own thread; a deferred run would only start
  // inside get(), one after another.
  for (int k = 0; k < 2 * max_engines() + 1; ++k)
    runs.push_back(std::async(std::launch::async, [&] { return recognize(img); }));
  for (auto& r : runs) EXPECT_EQ(flat(r.get()), alone);
}

// Two columns of words far apart, at other sizes and heights: fully automatic segmentation (mode 3) finds two
// blocks, where a single-block mode would give one.
TEST(Recognize, SegmentsThePageFullyAutomatically) {
  if (!ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  if (text::find_font("DejaVuSans").missing) GTEST_SKIP() << "DejaVu Sans is not installed";
  image::Image img(900, 300, image::Mode::RGBA);
  // Sets alpha along with the colours, which makes the page opaque white.
  std::fill(img.pixels.begin(), img.pixels.end(), uint8_t{255});
  const char* left[] = {"Fresh bread", "every morning", "from six"};
  const char* right[] = {"Coffee and tea", "served all day", "until nine"};
  // The left column is 34 px at x = 30 with baselines 50, 98 and 146; the right is 22 px at x =
  // 600 with baselines 150, 186 and 222. The wide gap and the unequal line spacing keep lines from
  // pairing up across the columns.
  for (int column = 0; column < 2; ++column)
    for (int k = 0; k < 3; ++k)
      draw_text(img, column ? right[k] : left[k], "DejaVuSans", column ? 22 : 34, column ? 600 : 30,
                column ? 150 + 36 * k : 50 + 48 * k, {0, 0, 0});
  std::vector<Row> rows = recognize_best(img);
  int blocks = 0;
  for (const Row& r : rows) blocks += r.level == "2";
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(kPageSegmentationMode, 3);
}

// Small words on a busy photographic ground: the reading kept holds at least the
// words of the first reading, and the figures of both are printed.
TEST(Recognize, WeakReadingsAreReadAgainAndTheBetterKept) {
  if (!ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  if (text::find_font("DejaVuSans").missing) GTEST_SKIP() << "DejaVu Sans is not installed";
  const char* words[] = {"summer", "sale", "starts", "today", "fresh", "bread", "and", "coffee", "every", "morning",
                         "garden", "party", "this", "weekend", "music", "under", "the", "stars"};
  struct Case {
    const char* name;
    double size, amplitude;
  } cases[] = {{"13 px on a calm photo", 13, 40}, {"18 px on a busy photo", 18, 110}, {"28 px on a busy photo", 28, 130}};
  for (const Case& c : cases) {
    image::Image img(720, 260, image::Mode::RGBA);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
        for (int k = 0; k < 3; ++k) {
          // The two waves together stay within -1 and 1, so amplitude 40 gives 150 to 230, while
          // 110 could reach 80 to 300. Hence the clamp: converting an out-of-range double to
          // uint8_t is undefined. The channel number k shifts the phase, so the ground varies in
          // colour as well as in brightness.
          const double v = 190 + c.amplitude * (std::sin(x * 0.11 + k) * std::cos(y * 0.07 - k) * 0.6 +
                                                std::sin((x + 2 * y) * 0.031 + 3 * k) * 0.4);
          p[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
        p[3] = 255;
      }
    double x = 20, baseline = c.size * 2;
    for (const char* w : words) {
      // Starts a new line once fewer than seven font sizes remain: past x = 629 at 13 px, past x =
      // 524 at 28 px. Both assignments belong to the if, joined by the comma.
      if (x > img.width - 7 * c.size) x = 20, baseline += c.size * 2;
      x = draw_text(img, w, "DejaVuSans-Bold", c.size, x, baseline, {30, 20, 40}) + c.size * 0.6;
    }
    // Counts word rows above 50 confidence whose text equals a drawn word exactly, so other
    // capitals or attached punctuation count as a miss. It counts rows, not distinct words: a word
    // read twice adds two. The level test comes first, so only word rows have their confidence
    // converted.
    auto correct = [&](const std::vector<Row>& rows) {
      int n = 0;
      for (const Row& r : rows)
        if (r.level == "5" && std::stod(r.conf) > 50)
          n += std::find_if(std::begin(words), std::end(words), [&](const char* w) { return r.text == w; }) != std::end(words);
      return n;
    };
    const std::vector<Row> first = recognize(img), best = recognize_best(img);
    std::printf("%s: first reading %d of %zu words right (score %.1f), reading kept %d (score %.1f)\n", c.name,
                correct(first), std::size(words), reading_score(first), correct(best), reading_score(best));
    // Both checks are relative to the first reading, so keeping that reading passes, and no fixed
    // number of words is demanded from any installed Tesseract.
    EXPECT_GE(reading_score(best), reading_score(first)) << c.name;
    EXPECT_GE(correct(best), correct(first)) << c.name;
  }
}

// An RGB image is refused with an Error, not converted, so callers convert first, as words_rgba
// does.
TEST(Recognize, RefusesOtherModes) {
  EXPECT_THROW(recognize(image::Image(4, 4, image::Mode::RGB)), Error);
}

#else

// In this build recognize still exists but throws even for an RGBA image, so callers should ask
// ocr_available() first.
TEST(Recognize, BuiltWithoutTesseract) {
  EXPECT_FALSE(ocr_available());
  EXPECT_THROW(recognize(image::Image(4, 4, image::Mode::RGBA)), Error);
}

#endif

}  // namespace
}  // namespace layova::ocr
