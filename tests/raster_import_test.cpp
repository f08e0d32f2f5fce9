// The raster import: the background layer, the OCR step's filter, crops, colours,
// ids and failure rules fed with rows directly, a real recognition run, and the
// raster branch of "/parse" through the real program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libdeflate.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/import/ocr.h"
#include "app/import/raster_import.h"
#include "image/image.h"
#include "server_suite.h"
#include "test_support.h"

namespace layova {
namespace {

using image::Image;
using image::Mode;
using ocr::Row;

// sizeof on this array counts the ending NUL, 23 in all, so uri_image takes one off to skip
// exactly the 22 characters of the prefix.
constexpr char kDataUriPrefix[] = "data:image/png;base64,";

// The RGBA image inside an image data URI.
Image uri_image(const Json& uri) {
  std::string text = uri.get<std::string>();
  // rfind with a start of 0 can match at the very beginning alone, so this is a "starts with"
  // test. As an EXPECT it records a failure and goes on to the decoding below.
  EXPECT_EQ(text.rfind(kDataUriPrefix, 0), 0u);
  Image img = image::decode(testing_support::base64_decode(text.substr(sizeof kDataUriPrefix - 1)));
  // Callers compare raw pixel vectors, which has a meaning only while both sides hold four bytes
  // per pixel.
  EXPECT_EQ(img.mode, Mode::RGBA);
  return img;
}

// 200 x 100, every pixel a different colour: r = x, g = y, b = (x + y) % 256, and
// fully transparent in the 20 columns on the left.
Image test_image() {
  Image img(200, 100, Mode::RGBA);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      // Rows are 200 pixels of four bytes with no padding, so pixel (52, 40) starts at byte (40 *
      // 200 + 52) * 4 = 32208.
      uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * 200 + x) * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      // The sum runs up to 199 + 99 = 298, which wraps to 42. Red and green stay below 256 and
      // need no wrapping.
      p[2] = static_cast<uint8_t>((x + y) % 256);
      // The transparent columns keep their red, green and blue values, so comparing whole pixel
      // vectors also notices colour lost underneath zero alpha.
      p[3] = x < 20 ? 0 : 255;
    }
  return img;
}

// PNG is lossless, so what the import hands back can be compared byte for byte with the image that
// went in. The string is a byte container here and may hold NUL bytes.
std::string png_upload(const Image& img) {
  std::vector<uint8_t> png = image::encode_png(img);
  return std::string(png.begin(), png.end());
}

// Page, block, paragraph and line rows before the given word rows.
std::vector<Row> with_layout_rows(std::vector<Row> words) {
  // These four rows make no layers, as their confidence is -1 and their text empty, but they still
  // take row indexes 0 to 3. That is why the first word's id carries a 4 in the tests below.
  std::vector<Row> rows = {{"1", "0", "0", "200", "100", "-1", ""},
                           {"2", "10", "10", "150", "40", "-1", ""},
                           {"3", "10", "10", "150", "40", "-1", ""},
                           {"4", "10", "10", "150", "40", "-1", ""}};
  rows.insert(rows.end(), words.begin(), words.end());
  return rows;
}

// The values stay text, as Row holds them, so a test can pass "50.9", "high" or "9.5" and reach
// the import's own number parsing. The leading "5" sets word rows apart from the layout rows 1 to
// 4.
Row word(std::string left, std::string top, std::string width, std::string height, std::string conf,
         std::string text) {
  return Row{"5", std::move(left), std::move(top), std::move(width), std::move(height), std::move(conf),
             std::move(text)};
}

// An OCR failure leaves the reply at status 200 and shows up in the printed output, so a test
// needs both halves to tell a quiet success from a failure.
struct ImportRun {
  Reply reply;
  std::string console;
};

// Runs the import with a recogniser that ignores the picture and returns the given rows, so
// filter, crop and colour rules can be tested without Tesseract. HAS_TESSERACT is shared by the
// whole test program: it is switched on for the call and put back to false, the state in which
// BackgroundLayerAloneWithoutOcr shows the recogniser is not called.
ImportRun import_with_rows(const Image& img, const std::vector<Row>& rows) {
  HAS_TESSERACT = true;
  testing::internal::CaptureStdout();
  Reply reply = with_json_body(parse_raster_image(png_upload(img), [&](const Image&) { return rows; }));
  // Ends the capture begun above. Google Test allows one stdout capture at a time, so each start
  // needs its matching end before the next import.
  std::string console = testing::internal::GetCapturedStdout();
  HAS_TESSERACT = false;
  return {std::move(reply), std::move(console)};
}

// The reference points into `run`, so the caller must keep the ImportRun in a named variable for
// as long as it reads the layers.
const Json& layers_of(const ImportRun& run) { return run.reply.body.at("layers"); }

// The n in "ocr_{n}_{t}", checking the form and that t is the current time.
long long ocr_index(const Json& layer) {
  std::smatch m;
  // The id needs a variable of its own: the match results hold iterators into this string and are
  // read until the end of the function.
  std::string id = layer.at("id").get<std::string>();
  // The alternatives refuse leading zeros, so "ocr_4_1700000000" passes with n = 4 while
  // "ocr_04_1700000000" does not. regex_match demands that the whole id fits.
  EXPECT_TRUE(std::regex_match(id, m, std::regex("ocr_(0|[1-9][0-9]*)_([1-9][0-9]*)"))) << id;
  // After a failed match there are no groups to convert. -1 is no possible row index, so the
  // caller's own comparison fails as well.
  if (m.empty()) return -1;
  // Five seconds of leeway cover the time between the import stamping the id and this check.
  EXPECT_NEAR(std::stoll(m[2]), static_cast<long long>(std::time(nullptr)), 5);
  return std::stoll(m[1]);
}

TEST(RasterImport, BackgroundLayerAloneWithoutOcr) {
  // With the flag off the import has to skip recognition altogether. The lambda below records a
  // call, so a run whose rows were merely thrown away would still fail the test.
  HAS_TESSERACT = false;
  Image img = test_image();
  bool called = false;
  Reply reply = with_json_body(parse_raster_image(png_upload(img), [&](const Image&) {
    called = true;
    return std::vector<Row>{};
  }));
  EXPECT_FALSE(called);
  ASSERT_EQ(reply.status, 200);
  const Json& body = reply.body;
  // Comparing the dumped text fixes the order of the keys as well as their values. The 45
  // characters end inside "layers", just before the long image data.
  EXPECT_EQ(body.dump().substr(0, 45), R"({"success":true,"width":200,"height":100,"lay)");
  ASSERT_EQ(body["layers"].size(), 1u);
  const Json& bg = body["layers"][0];
  // Collecting the keys by iteration checks their order too. The expected order is not
  // alphabetical, so the Json type has to keep the order of insertion.
  std::vector<std::string> keys;
  for (auto it = bg.begin(); it != bg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "visible", "opacity", "clipping", "blendMode",
                                            "bounds", "image", "thumbnail", "rotation", "_is_edited"}));
  EXPECT_EQ(bg["id"], "bg_layer_main");
  EXPECT_EQ(bg["name"], "Background");
  EXPECT_EQ(bg["type"], "image");
  EXPECT_EQ(bg["visible"], true);
  // A floating 1.0 would also compare equal to 1 on the next line, so the integer type is checked
  // separately.
  EXPECT_TRUE(bg["opacity"].is_number_integer());
  EXPECT_EQ(bg["opacity"], 1);
  EXPECT_EQ(bg["clipping"], false);
  EXPECT_EQ(bg["blendMode"], "source-over");
  EXPECT_EQ(bg["bounds"].dump(), R"({"left":0,"top":0,"width":200,"height":100})");
  EXPECT_EQ(bg["rotation"], 0);
  EXPECT_EQ(bg["_is_edited"], true);
  // The whole image with its transparency, and an 80 x 40 thumbnail.
  EXPECT_EQ(uri_image(bg["image"]).pixels, img.pixels);
  // 200 x 100 is scaled by 0.4 on both sides, keeping the proportions.
  Image thumb = uri_image(bg["thumbnail"]);
  EXPECT_EQ(thumb.width, 80);
  EXPECT_EQ(thumb.height, 40);
  // Thumbnail column 0 comes from about the first two and a half source columns, well inside the
  // 20 transparent ones, so its alpha has to survive the scaling.
  EXPECT_EQ(image::pixel(thumb, 0, 20).a, 0);
}

TEST(RasterImport, OcrWordLayerRecord) {
  // Ink (10, 20, 30) in vertical strokes three pixels wide across the word's box.
  Image img = test_image();
  // Columns with x % 6 below 3 give six strokes, starting at 54, 60, 66, 72, 78 and 84 and ending
  // at column 86. The ground shows between them, so the box holds both ink and background.
  for (int y = 32; y < 48; ++y)
    for (int x = 52; x < 88; ++x)
      if (x % 6 < 3) {
        uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * 200 + x) * 4;
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;
      }
  // The text has two spaces before it and a no-break space after it. Both have to be trimmed, as
  // the name and the text are expected to be plain "Hello".
  ImportRun run = import_with_rows(img, with_layout_rows({word("50", "30", "40", "20", "96.5", "  Hello\u00a0")}));
  EXPECT_EQ(run.console, "");
  const Json& layers = layers_of(run);
  ASSERT_EQ(layers.size(), 2u);
  // Word layers come before the background layer, which stays last in the list.
  EXPECT_EQ(layers[1]["id"], "bg_layer_main");
  const Json& w = layers[0];
  std::vector<std::string> keys;
  for (auto it = w.begin(); it != w.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "visible", "opacity", "clipping", "blendMode", "bounds",
                                            "text", "image", "thumbnail", "rotation", "_is_edited", "backgroundFill"}));
  // The word is the fifth row, after the four layout rows, and the id counts rows from 0.
  EXPECT_EQ(ocr_index(w), 4);
  EXPECT_EQ(w["name"], "Hello");
  EXPECT_EQ(w["type"], "text");
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["opacity"].dump(), "1");
  EXPECT_EQ(w["clipping"], false);
  EXPECT_EQ(w["blendMode"], "source-over");
  EXPECT_EQ(w["bounds"].dump(), R"({"left":50,"top":30,"width":40,"height":20})");
  // The colour is the ink's, not the ground's.
  EXPECT_EQ(w["text"].dump(),
            R"({"text":"Hello","font":"Arial","size":20,"color":{"r":10,"g":20,"b":30},"bgColor":null,)"
            R"("bold":false,"italic":false,"align":"left"})");
  Image crop = uri_image(w["image"]);
  // The crop is the word's box widened by four pixels on each side: 50 - 4 = 46, 30 - 4 = 26, 50 +
  // 40 + 4 = 94 and 30 + 20 + 4 = 54, so 48 x 28 pixels. The bounds above keep the unwidened box.
  EXPECT_EQ(crop.pixels, image::crop(img, 46, 26, 94, 54).pixels);
  Image thumb = uri_image(w["thumbnail"]);
  EXPECT_EQ(crop.width, 48);
  EXPECT_EQ(thumb.width, 48);  // already fits within 60 x 60
  EXPECT_EQ(thumb.height, 28);
  EXPECT_EQ(w["rotation"], 0);
  EXPECT_EQ(w["_is_edited"], false);
  // The fill covers the crop's rectangle; it carries pixels where the ink was (and
  // around it) and leaves the rest of the rectangle transparent.
  const Json& fill = w["backgroundFill"];
  EXPECT_EQ(fill["left"], 46);
  EXPECT_EQ(fill["top"], 26);
  EXPECT_EQ(fill["width"], 48);
  EXPECT_EQ(fill["height"], 28);
  // Two rectangles travel with the fill: its own is the widened crop, while wordBounds repeats the
  // box without the margin.
  EXPECT_EQ(fill["wordBounds"], w["bounds"]);
  Image patch = uri_image(fill["image"]);
  // The size has to be right before single pixels are read, so a mismatch ends the test here.
  ASSERT_EQ(patch.width, 48);
  ASSERT_EQ(patch.height, 28);
  // Taking off 46 and 26 turns image coordinates into patch coordinates, (52, 40) into (6, 14).
  // Column 52 lies two to the left of the first stroke, so the patch must be opaque a little
  // beyond the strokes themselves.
  EXPECT_EQ(image::pixel(patch, 52 - 46, 40 - 26).a, 255) << "ink pixel";
  // Patch pixel (47, 27) is the bottom right corner, image (93, 53), past the last stroke column
  // 86 and the last stroke row 47.
  EXPECT_EQ(image::pixel(patch, 47, 27).a, 0) << "ground four pixels from the ink";
  image::Rgba filled = image::pixel(patch, 52 - 46, 40 - 26);
  // The ink's red is 10, and the ground's red equals its column, 46 to 93 within this crop, so a
  // value above 40 can't be ink.
  EXPECT_GT(filled.r, 40) << "filled from the ground around, not the ink";
}

// Pins both limits of the filter from either side. The confidence is cut to a whole number and
// must then be above 50, so 50.9 becomes 50 and is dropped while 51.0 stays. The height must be
// above 10. The width has no such limit, as the zero-width word shows.
TEST(RasterImport, FilterTable) {
  struct Case {
    const char* name;
    Row row;
    bool kept;
  } cases[] = {
      {"confidence 50.9 truncates to 50", word("50", "30", "40", "20", "50.9", "word"), false},
      {"confidence 51.0", word("50", "30", "40", "20", "51.0", "word"), true},
      {"confidence 51", word("50", "30", "40", "20", "51", "word"), true},
      {"confidence -1 of a layout row", word("50", "30", "40", "20", "-1", "word"), false},
      {"height 10", word("50", "30", "40", "10", "99", "word"), false},
      {"height 11", word("50", "30", "40", "11", "99", "word"), true},
      {"empty text", word("50", "30", "40", "20", "99", ""), false},
      {"white space text", word("50", "30", "40", "20", "99", " \t\n\r "), false},
      {"Unicode white space text", word("50", "30", "40", "20", "99", "\u3000\u2003\u00a0"), false},
      {"zero-width word with text", word("50", "30", "0", "20", "99", "i"), true},
  };
  for (const Case& c : cases) {
    ImportRun run = import_with_rows(test_image(), with_layout_rows({c.row}));
    // Dropping a row is ordinary filtering and not a failure, so nothing may be printed for the
    // dropped rows either.
    EXPECT_EQ(run.console, "") << c.name;
    // The background layer is there in both cases, so a kept word makes two layers and a dropped
    // one leaves one.
    EXPECT_EQ(layers_of(run).size(), c.kept ? 2u : 1u) << c.name;
    if (c.kept) {
      // The font size is the box's height in pixels, taken over unchanged.
      EXPECT_EQ(layers_of(run)[0]["text"]["size"], std::stoi(c.row.height)) << c.name;
    }
  }
}

TEST(RasterImport, NameIsCutToTwentyCodePointsAndTextKeepsLineFeeds) {
  // 25 characters, two of them two bytes long in UTF-8.
  std::string long_word = "Straßenbahnhaltestelleäöü";
  // The outer spaces go in both places, but the line feed inside becomes a space in the name and
  // stays in the text.
  std::string with_break = " two\nlines ";
  ImportRun run = import_with_rows(test_image(), with_layout_rows({word("30", "30", "40", "20", "90", long_word),
                                                              word("30", "60", "40", "20", "90", with_break)}));
  const Json& layers = layers_of(run);
  ASSERT_EQ(layers.size(), 3u);
  // Twenty characters but 21 bytes, because "ß" takes two. A cut after 20 bytes would lose the
  // final "l", and in other words could split a character in half.
  EXPECT_EQ(layers[0]["name"], "Straßenbahnhaltestel");
  EXPECT_EQ(layers[0]["text"]["text"], long_word);
  EXPECT_EQ(layers[1]["name"], "two lines");
  EXPECT_EQ(layers[1]["text"]["text"], "two\nlines");
  EXPECT_EQ(ocr_index(layers[0]), 4);
  EXPECT_EQ(ocr_index(layers[1]), 5);
}

TEST(RasterImport, CropsAtEachEdgeAreClampedWhileBoundsKeepTheBox) {
  Image img = test_image();  // 200 x 100
  struct Case {
    const char* name;
    Row row;
    // Right and bottom are exclusive. With the margin of four, the box at left 2 and 30 wide would
    // span -2 to 36 and is clamped to 0 to 36; the one at top 80 and 20 high would end at 104 and
    // stops at 100.
    int left, top, right, bottom;  // expected crop
  } cases[] = {
      {"left edge", word("0", "40", "30", "20", "90", "a"), 0, 36, 34, 64},
      {"near left edge", word("2", "40", "30", "20", "90", "a"), 0, 36, 36, 64},
      {"top edge", word("60", "0", "30", "20", "90", "a"), 56, 0, 94, 24},
      {"right edge", word("170", "40", "30", "20", "90", "a"), 166, 36, 200, 64},
      {"bottom edge", word("60", "80", "30", "20", "90", "a"), 56, 76, 94, 100},
      {"whole image", word("0", "0", "200", "100", "90", "a"), 0, 0, 200, 100},
  };
  for (const Case& c : cases) {
    ImportRun run = import_with_rows(img, with_layout_rows({c.row}));
    ASSERT_EQ(layers_of(run).size(), 2u) << c.name;
    const Json& w = layers_of(run)[0];
    // The bounds repeat the row's numbers, with neither the margin nor the clamping that the crop
    // gets.
    EXPECT_EQ(w["bounds"]["left"], std::stoi(c.row.left)) << c.name;
    EXPECT_EQ(w["bounds"]["top"], std::stoi(c.row.top)) << c.name;
    EXPECT_EQ(w["bounds"]["width"], std::stoi(c.row.width)) << c.name;
    EXPECT_EQ(w["bounds"]["height"], std::stoi(c.row.height)) << c.name;
    Image crop = uri_image(w["image"]);
    EXPECT_EQ(crop.pixels, image::crop(img, c.left, c.top, c.right, c.bottom).pixels) << c.name;
  }
}

TEST(RasterImport, BlackAndNoFillWhereTheBoxHoldsNoInk) {
  Image img = test_image();
  struct Case {
    const char* name;
    Row row;
  } cases[] = {
      // Only fully transparent pixels, whose colour values mean nothing.
      {"transparent columns", word("2", "30", "10", "20", "90", "a")},
      // A box below the image leaves a crop one row high and no pixel of the box.
      {"box below the image", word("60", "103", "30", "20", "90", "a")},
  };
  for (const Case& c : cases) {
    ImportRun run = import_with_rows(img, with_layout_rows({c.row}));
    // Finding no usable ink isn't an error: the word still becomes a layer and nothing is printed.
    EXPECT_EQ(run.console, "") << c.name;
    ASSERT_EQ(layers_of(run).size(), 2u) << c.name;
    const Json& w = layers_of(run)[0];
    EXPECT_EQ(w["text"]["color"].dump(), R"({"r":0,"g":0,"b":0})") << c.name;
    // The key is left out altogether instead of being set to null, so readers have to test for its
    // presence.
    EXPECT_FALSE(w.contains("backgroundFill")) << c.name;
  }
}

// Rows are worked through in order, and the first failure ends the recognition without undoing
// earlier layers. The row after the failing one is a good word, so three layers instead of four
// show that the import stopped there.
TEST(RasterImport, FailuresKeepTheLayersMadeBefore) {
  Row good1 = word("10", "10", "30", "20", "90", "one");
  Row good2 = word("50", "10", "30", "20", "90", "two");
  Row filtered = word("90", "10", "30", "20", "12", "low");
  struct Case {
    const char* name;
    // With the margin, left 500 starts the crop at 496, beyond the right edge clamped to 200,
    // which is refused as a box. Left 204 starts it at exactly 200, giving zero width, which gets
    // as far as the PNG encoder and fails there.
    Row failing;
    const char* message_part;
  } cases[] = {
      {"third word lies outside the image", word("500", "10", "30", "20", "90", "three"), "crop box"},
      {"third word's crop is empty", word("204", "10", "30", "20", "90", "three"), "PNG encoding failed"},
      {"confidence is not a number", word("90", "10", "30", "20", "high", "three"), "confidence 'high'"},
      {"left is not a whole number", word("9.5", "10", "30", "20", "90", "three"), "left '9.5'"},
  };
  for (const Case& c : cases) {
    ImportRun run = import_with_rows(test_image(), with_layout_rows({good1, filtered, good2, c.failing, good1}));
    const Json& layers = layers_of(run);
    ASSERT_EQ(layers.size(), 3u) << c.name;
    EXPECT_EQ(layers[0]["name"], "one");
    EXPECT_EQ(layers[1]["name"], "two");
    EXPECT_EQ(layers[2]["id"], "bg_layer_main");
    // "two" follows four layout rows, "one" and the filtered row, which makes it row 6. Filtered
    // rows use up an index, so ids have gaps.
    EXPECT_EQ(ocr_index(layers[1]), 6);
    EXPECT_EQ(run.reply.status, 200);
    EXPECT_EQ(run.console.rfind("OCR Failed: ", 0), 0u) << c.name << ": " << run.console;
    EXPECT_NE(run.console.find(c.message_part), std::string::npos) << c.name << ": " << run.console;
    // One line feed means one message: the import reports the failure once and doesn't go on to
    // report later rows.
    EXPECT_EQ(std::count(run.console.begin(), run.console.end(), '\n'), 1) << run.console;
  }
}

TEST(RasterImport, EngineFailureGivesTheBackgroundLayerAlone) {
  HAS_TESSERACT = true;
  testing::internal::CaptureStdout();
  // The return type is spelled out because a lambda that does nothing but throw would be deduced
  // to return void, which doesn't fit the recogniser's signature.
  Reply reply = with_json_body(parse_raster_image(png_upload(test_image()), [](const Image&) -> std::vector<Row> {
    throw ocr::Error("tesseract is not installed");
  }));
  std::string console = testing::internal::GetCapturedStdout();
  HAS_TESSERACT = false;
  EXPECT_EQ(console, "OCR Failed: tesseract is not installed\n");
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body["layers"].size(), 1u);
  EXPECT_EQ(reply.body["layers"][0]["id"], "bg_layer_main");
}

TEST(RasterImport, UndecodableUploadsAnswerTheErrorReply) {
  // A PNG signature and an IHDR chunk declaring 0x4e20 = 20000 pixels each way, with no image data
  // after it. The size therefore has to be refused from the header alone.
  std::vector<uint8_t> huge = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 6, 0, 0, 0};
  // A PNG chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from
  // offset 12. With it correct, the header is damaged in no way and the size is the reason left
  // for refusing.
  uint32_t crc = libdeflate_crc32(0, &huge[12], 17);
  // PNG stores numbers with the highest byte first, so the shift goes 24, 16, 8, 0.
  for (int k = 3; k >= 0; --k) huge.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  // Cutting this to a third leaves the signature whole, so the upload is still recognised as PNG
  // and the error comes from the PNG reader, unlike the plain text and the empty upload.
  std::string png = png_upload(test_image());
  struct Case {
    const char* name;
    std::string upload;
    std::string error_prefix;
  } cases[] = {
      {"not an image", "just some text, not a picture", "Import Error: cannot identify image"},
      {"empty", "", "Import Error: cannot identify image"},
      {"truncated PNG", png.substr(0, png.size() / 3), "Import Error: PNG "},
      {"declared size too large", std::string(huge.begin(), huge.end()), "Import Error: image too large: 20000 x 20000"},
  };
  for (const Case& c : cases) {
    Reply reply = parse_raster_image(c.upload, [](const Image&) { return std::vector<Row>{}; });
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_EQ(reply.body["success"], false) << c.name;
    std::string error = reply.body["error"].get<std::string>();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << error;
  }
}

#ifdef LAYOVA_HAVE_TESSERACT
// words.png: "Layova reads words" in 40 px DejaVu Sans, black on white, 420 x 90. The
// boxes are where the font drew each word's ink.
TEST(RasterImportOcr, RecognisedWordsBecomeLayersWhereTheyAreDrawn) {
  // Being built with Tesseract doesn't mean its language data is installed, so the test is skipped
  // on such a machine instead of failing.
  if (!ocr::ocr_available()) GTEST_SKIP() << "Tesseract's English data is not installed";
  auto bytes = testing_support::read_file(std::string(LAYOVA_SOURCE_DIR) + "/tests/data/raster/words.png");
  HAS_TESSERACT = true;
  // No recogniser is passed here, so the import's default one runs.
  Reply reply = with_json_body(parse_raster_image(std::string(bytes.begin(), bytes.end())));
  HAS_TESSERACT = false;
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["width"], 420);
  const Json& layers = reply.body["layers"];
  struct Drawn {
    const char* text;
    int left, top, right, bottom;
  } drawn[] = {{"Layova", 20, 29, 163, 66}, {"reads", 175, 28, 287, 58}, {"words", 299, 28, 419, 58}};
  // The loop indexes three word layers, so a different count has to end the test first.
  ASSERT_EQ(layers.size(), 4u) << layers.dump().substr(0, 400);
  for (size_t k = 0; k < 3; ++k) {
    const Json& w = layers[k];
    EXPECT_EQ(w["name"], drawn[k].text);
    EXPECT_EQ(ocr_index(w), static_cast<long long>(4 + k));  // page, block, paragraph, line rows first
    const Json& b = w["bounds"];
    // The box may reach up to three pixels beyond the drawn ink on each side.
    const int slack = 3;
    EXPECT_GE(b["left"].get<int>(), drawn[k].left - slack) << drawn[k].text;
    EXPECT_GE(b["top"].get<int>(), drawn[k].top - slack) << drawn[k].text;
    EXPECT_LE(b["left"].get<int>() + b["width"].get<int>(), drawn[k].right + slack) << drawn[k].text;
    EXPECT_LE(b["top"].get<int>() + b["height"].get<int>(), drawn[k].bottom + slack) << drawn[k].text;
    // The checks above only limit how far the box reaches outwards, and a sliver inside the word
    // would pass them. "Layova" is 143 pixels wide, so its box must be wider than 71.
    EXPECT_GT(b["width"].get<int>(), (drawn[k].right - drawn[k].left) / 2) << drawn[k].text;
    // Black ink, however much paper the box holds.
    for (const char* channel : {"r", "g", "b"}) EXPECT_LE(w["text"]["color"][channel].get<int>(), 40) << drawn[k].text;
  }
}
#endif

// ---- The raster branch of "/parse" through the real program ----

class RasterHttp : public testing_support::ServerSuite {
 protected:
  // Uploads over real HTTP and returns the status with the parsed body. Without a response the
  // status is 0, which no HTTP reply has, so the callers' status checks fail cleanly.
  static std::pair<int, Json> post(const std::string& name, const std::string& content) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(300, 0);
    httplib::MultipartFormDataItems items{{"file", content, name, "application/octet-stream"}};
    auto res = client.Post("/parse", items);
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body)};
  }
};

TEST_F(RasterHttp, PngNameHoldingAJpegTransparencyAndNonImages) {
  // A JPEG under a ".png" name: decoded by content.
  auto jpeg = testing_support::read_file(std::string(LAYOVA_SOURCE_DIR) + "/tests/data/raster/gray.jpg");
  auto [status, body] = post("holiday.png", std::string(jpeg.begin(), jpeg.end()));
  ASSERT_EQ(status, 200) << body.dump().substr(0, 300);
  EXPECT_EQ(body["width"], 48);
  EXPECT_EQ(body["height"], 32);
  // The background is the last layer however many words a recognition run finds, so back() works
  // with and without Tesseract.
  Image bg = uri_image(body["layers"].back()["image"]);
  // JPEG has no alpha channel, so the decoded background must come out opaque.
  EXPECT_EQ(image::pixel(bg, 5, 5).a, 255);

  // A PNG with transparency under an upper-case ".PNG" name keeps its alpha.
  Image img = test_image();
  auto [status2, body2] = post("Layer.PNG", png_upload(img));
  ASSERT_EQ(status2, 200);
  EXPECT_EQ(uri_image(body2["layers"].back()["image"]).pixels, img.pixels);

  // Not an image at all.
  auto [status3, body3] = post("notes.jpg", "these are notes, not a picture");
  EXPECT_EQ(status3, 500);
  EXPECT_EQ(body3["success"], false);
  EXPECT_EQ(body3["error"].get<std::string>().rfind("Import Error: ", 0), 0u) << body3.dump();
  // A failed recognition still answers 200 with the background layer, so the status checks above
  // can't show it. The program's own output does.
  EXPECT_EQ(server_->output().find("OCR Failed"), std::string::npos) << server_->output();
}

}  // namespace
}  // namespace layova
