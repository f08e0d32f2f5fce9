// The command line as people run it: the built program started with arguments, its
// exit codes and messages, and the pictures it writes (single drawings, batches from
// CSV and JSON rows, and the CSV of `layova texts` drawn back unchanged).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "image/image.h"
#include "test_support.h"
#ifdef LAYOVA_HAVE_WEBP
#include "webp_decode.h"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// What one run leaves behind. `code` is the exit status, or -1 when the program did not exit by
// itself (a signal ended it, say), so a crash cannot pass for one of the codes 0, 1 and 2 that the
// tests expect.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Reads in binary so that line ends and UTF-8 bytes come back as written. A file that cannot be
// opened gives an empty string, which a caller sees as missing text rather than as an error of its
// own.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the built program with `args` in `dir`, its output collected in files there.
Outcome run_layova(const std::vector<std::string>& args, const std::string& dir) {
  // Both paths are opened after the child has changed into `dir`, so `dir` must be absolute: a
  // relative one would be looked up inside itself.
  const std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
  pid_t pid = fork();
  // The child leaves this block through execv or _exit, and must not fall out of it: it would go
  // on as a second copy of the test run. _exit also skips the exit handlers and the stdio buffers
  // copied from the parent.
  if (pid == 0) {
    // 127 is a code no test expects, so a program that could not be started shows up as a wrong
    // exit code.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // O_TRUNC matters because tests run several commands in one directory: the output of the run
    // before must not show through.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptors 1 and 2 stay open across execv, so the program writes straight into the files.
    // Files, unlike pipes, cannot fill up and block it while the parent waits.
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string program = LAYOVA_BINARY;
    argv.push_back(program.data());
    // execv wants writable `char*`, and `args` is const. The copy is complete before pointers into
    // it are taken and is not resized afterwards, so they stay valid up to the call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when execv has failed, since on success it does not return.
    _exit(127);
  }
  int status = 0;
  // The files are read after this wait; earlier they could still be half written.
  waitpid(pid, &status, 0);
  Outcome o;
  // WEXITSTATUS means something just for a process that exited, hence the test before it.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

// The ending of the file plays no part here: the bytes are decoded to RGBA, four to a pixel, so a
// PNG and a JPEG come out in the same layout. The WebP test has its own decoder.
image::Image pixels_of(const std::string& path) {
  std::vector<uint8_t> bytes = testing_support::read_file(path);
  return image::decode_rgba(bytes.data(), bytes.size());
}

// Type layers "clipping", "none", "interior" and "interior clipping" (two lines),
// over clipped and plain pixel layers.
const std::string kDocument = testing_support::corpus_path("blend-and-clipping.psd");

// Apart from the bare commands, the cases use a real document, so the argument under test is what
// the program has to object to. Code 2 stands for a wrong command line, as against 1 for work that
// failed.
TEST(CommandLine, UsageErrorsExitTwoNamingTheArgument) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // A piece of text that must occur somewhere in the error output, not the whole message.
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"render"}, "DOCUMENT"},
      {{"render", kDocument}, "-o/--output"},
      {{"render", kDocument, "-o"}, "-o: a value is expected"},
      {{"render", kDocument, "-o", "x.png", "--scale", "big"}, "--scale"},
      {{"render", kDocument, "-o", "x.png", "--scale", "0"}, "--scale"},
      {{"render", kDocument, "-o", "x.png", "--format", "gif"}, "--format"},
#ifndef LAYOVA_HAVE_WEBP
      // A build without libwebp (the Windows build) says so.
      {{"render", kDocument, "-o", "x.webp"}, "-o/--output: webp is not built in"},
      {{"render", kDocument, "-o", "x.png", "--format", "webp"}, "--format: webp is not built in"},
#endif
      {{"render", kDocument, "-o", "x.webp", "--quality", "0"}, "--quality"},
      {{"render", kDocument, "-o", "x.png", "--fit", "squeeze"}, "--fit"},
      {{"render", kDocument, "-o", "x.png", "--set", "no equals sign"}, "--set"},
      {{"render", kDocument, "-o", "x.png", "--quality", "101"}, "--quality"},
      {{"render", kDocument, "-o", "x.png", "--bogus"}, "--bogus"},
      {{"render", kDocument, "extra.psd", "-o", "x.png"}, "extra.psd"},
      {{"render", kDocument, "-q=1", "-o", "x.png"}, "-q=1"},
      {{"texts"}, "DOCUMENT"},
      {{"frobnicate"}, "frobnicate"},
  };
  for (const Case& c : cases) {
    // The cases share one directory. A picture wrongly written by one case stays there and fails
    // the later ones as well, so look at the first failure.
    Outcome o = run_layova(c.args, dir.path());
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(o.code, 2) << joined << o.err;
    EXPECT_NE(o.err.find(c.named), std::string::npos) << joined << ": " << o.err;
    EXPECT_FALSE(fs::exists(dir.path() + "/x.png")) << joined;
    EXPECT_FALSE(fs::exists(dir.path() + "/x.webp")) << joined;
  }
}

// Help goes to standard output with code 0, and "render --help" gets there without the document
// and output that "render" otherwise insists on.
TEST(CommandLine, HelpOnEachCommand) {
  TempDir dir;
  for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--help"}, "layova render DOCUMENT"}, {{"render", "--help"}, "--set LAYER=WORDS"}, {{"texts", "-h"}, "layova texts DOCUMENT"}}) {
    Outcome o = run_layova(args, dir.path());
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find(text), std::string::npos) << o.out;
  }
}

// These command lines are well formed, and the failure comes from what they refer to: a file that
// is not there, a layer the document lacks, a project that cannot be read. Hence code 1 and not 2.
TEST(CommandLine, FailuresExitOneNamingWhatFailed) {
  TempDir dir;
  Outcome missing = run_layova({"render", dir.path() + "/none.psd", "-o", "x.png"}, dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("none.psd"), std::string::npos) << missing.err;
  Outcome layer = run_layova({"render", kDocument, "-o", "x.png", "--set", "No Such Layer=words"}, dir.path());
  EXPECT_EQ(layer.code, 1);
  EXPECT_NE(layer.err.find("No Such Layer"), std::string::npos) << layer.err;
  // Valid JSON, but with a number where a project holds its array of layers (compare kBoxProject),
  // so parsing the JSON alone does not catch it.
  testing_support::write_file(dir.path() + "/bad.layova", "{\"layers\": 3}");
  Outcome bad = run_layova({"render", "bad.layova", "-o", "x.png"}, dir.path());
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("bad.layova"), std::string::npos) << bad.err;
  // The three runs share the output name x.png, so one check after the last covers them together.
  EXPECT_FALSE(fs::exists(dir.path() + "/x.png"));
}

TEST(CommandLine, NewWordsHiddenLayersAndScaleChangeTheDrawing) {
  TempDir dir;
  // ASSERT rather than EXPECT: the comparisons below decode these files, and would make little
  // sense without them.
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "plain.png"}, dir.path()).code, 0);
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "words.png", "--set", "none=Wörter"}, dir.path()).code, 0);
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "same.png", "--set", "none=none"}, dir.path()).code, 0);
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "hidden.png", "--hide", "none"}, dir.path()).code, 0);
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "half.jpg", "--scale", "0.5"}, dir.path()).code, 0);
  image::Image plain = pixels_of(dir.path() + "/plain.png");
  EXPECT_NE(plain.pixels, pixels_of(dir.path() + "/words.png").pixels);
  EXPECT_NE(plain.pixels, pixels_of(dir.path() + "/hidden.png").pixels);
  // The layer's own words again: the document's own rendering of them.
  EXPECT_EQ(plain.pixels, pixels_of(dir.path() + "/same.png").pixels);
  image::Image half = pixels_of(dir.path() + "/half.jpg");
  // An odd side is rounded up: 5 pixels at scale 0.5 give (5 + 1) / 2 = 3, and 4 give 2.
  EXPECT_EQ(half.width, (plain.width + 1) / 2);
  EXPECT_EQ(half.height, (plain.height + 1) / 2);
}

#ifdef LAYOVA_HAVE_WEBP
// WebP by the output's ending or by --format: lossless (the PNG's pixels exactly)
// without a quality, lossy with one.
TEST(CommandLine, WebpIsLosslessUnlessGivenAQuality) {
  TempDir dir;
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "plain.png", "--set", "none=Wörter"}, dir.path()).code, 0);
  Outcome lossless = run_layova({"render", kDocument, "-o", "plain.webp", "--set", "none=Wörter"}, dir.path());
  ASSERT_EQ(lossless.code, 0) << lossless.err;
  // The ending "img" names no picture format, so this run shows that --format alone can choose
  // WebP.
  Outcome lossy = run_layova({"render", kDocument, "-o", "lossy.img", "--format", "webp", "--quality", "80", "--set", "none=Wörter"}, dir.path());
  ASSERT_EQ(lossy.code, 0) << lossy.err;
  image::Image png = pixels_of(dir.path() + "/plain.png");
  for (const char* name : {"plain.webp", "lossy.img"}) {
    const std::vector<uint8_t> bytes = testing_support::read_file(dir.path() + "/" + name);
    const bool exact = std::string(name) == "plain.webp";
    // The helper's answer is 2 for a lossless file and 1 for a lossy one.
    EXPECT_EQ(testing_support::webp_kind(bytes.data(), bytes.size()), exact ? 2 : 1) << name;
    image::Image webp = testing_support::decode_webp(bytes.data(), bytes.size());
    ASSERT_EQ(webp.width, png.width) << name;
    ASSERT_EQ(webp.height, png.height) << name;
    if (exact) {
      EXPECT_EQ(webp.pixels, png.pixels);
      continue;
    }
    // Lossy: alpha kept, colour near where it shows.
    double squared = 0;
    size_t counted = 0;
    for (size_t i = 0; i < png.pixels.size(); i += 4) {
      EXPECT_LE(std::abs(webp.pixels[i + 3] - png.pixels[i + 3]), 1);
      // Colour is measured on fully opaque pixels alone, because a lossy encoder may change it
      // freely where little or nothing of it shows.
      if (png.pixels[i + 3] < 255) continue;
      // The bytes are promoted to int before the subtraction, so a negative difference is squared
      // correctly.
      for (int c = 0; c < 3; ++c) squared += (webp.pixels[i + c] - png.pixels[i + c]) * (webp.pixels[i + c] - png.pixels[i + c]);
      counted += 3;
    }
    // Without an opaque pixel the ratio below would be zero and its logarithm minus infinity; this
    // names the real cause.
    ASSERT_GT(counted, 0u);
    // Peak signal-to-noise ratio in decibels. More than 30 means a mean squared error under 255 *
    // 255 / 1000 = 65, about 8 levels per channel. The max keeps identical pictures from dividing
    // by zero.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * counted / std::max(1.0, squared)), 30.0) << name;
  }
}
#endif

TEST(CommandLine, BatchDrawsEachRowAndReportsBadRowsByNumber) {
  TempDir dir;
  // Rows are numbered from 1 without the header, so "three" is row 3. Rows 1 and 2 leave "Missing
  // Layer" empty and are still drawn; row 3 fills it and fails. Row 4 repeats the name "one" and
  // so would write to row 1's file.
  testing_support::write_file(dir.path() + "/rows.csv",
                              "name,clipping,none,Missing Layer\r\n"
                              "one,Grüße aus Köln,,\r\n"
                              "two,日本語,\"quoted, with comma\",\r\n"
                              "three,x,,boom\r\n"
                              "one,again,,\r\n");
  Outcome batch = run_layova({"render", kDocument, "--data", "rows.csv", "-o", "out/{name}.png", "-q"}, dir.path());
  // One bad row is enough for code 1, although the good rows are drawn.
  EXPECT_EQ(batch.code, 1) << batch.err;
  EXPECT_NE(batch.err.find("row 3: no layer or group is named \"Missing Layer\""), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("row 4: out/one.png is row 1's output too"), std::string::npos) << batch.err;
  EXPECT_FALSE(fs::exists(dir.path() + "/out/three.png"));
  // Each drawn row as a single drawing of its words; an empty cell keeps the words.
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "one.png", "--set", "clipping=Grüße aus Köln"}, dir.path()).code, 0);
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "two.png", "--set", "clipping=日本語", "--set", "none=quoted, with comma"}, dir.path()).code, 0);
  // Also shows that row 4 did not overwrite the picture of row 1: its word "again" would give
  // other pixels.
  EXPECT_EQ(pixels_of(dir.path() + "/out/one.png").pixels, pixels_of(dir.path() + "/one.png").pixels);
  EXPECT_EQ(pixels_of(dir.path() + "/out/two.png").pixels, pixels_of(dir.path() + "/two.png").pixels);
}

// A project of one paragraph layer "Body" (40 px Arial in a 300 x 100 box) over white.
const char kBoxProject[] = R"({"width": 400, "height": 300, "layers": [
  {"id": "body", "name": "Body", "type": "text", "visible": true, "opacity": 1, "blendMode": "source-over",
   "bounds": {"left": 0, "top": 0, "width": 0, "height": 0}, "image": "",
   "text": {"text": "Body", "runs": [{"length": 4, "font": "ArialMT", "size": 40}],
            "paragraphs": [{"length": 4, "align": "left"}], "transform": [1, 0, 0, 1, 50, 50],
            "box": {"left": 0, "top": 0, "right": 300, "bottom": 100}}}]})";

// Words past their box are reported with the row's number and the layer, and drawn
// on (not cut); with --fit shrink they are drawn smaller and nothing is reported.
TEST(CommandLine, WordsThatDoNotFitAreReportedPerRow) {
  TempDir dir;
  testing_support::write_file(dir.path() + "/card.layova", kBoxProject);
  testing_support::write_file(dir.path() + "/rows.csv",
                              "name,Body\n"
                              "short,Two lines fit\n"
                              "long,These words need many more lines than the box has room for\n");
  Outcome kept = run_layova({"render", "card.layova", "--data", "rows.csv", "-o", "kept/{name}.png", "-q"}, dir.path());
  // Words that do not fit are a warning, so the exit code stays 0.
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_NE(kept.err.find("row 2: layer \"Body\" does not fit: "), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("its box holds 100 px"), std::string::npos) << kept.err;
  EXPECT_EQ(kept.err.find("row 1"), std::string::npos) << kept.err;
  EXPECT_TRUE(fs::exists(dir.path() + "/kept/long.png"));

  Outcome shrunk = run_layova({"render", "card.layova", "--data", "rows.csv", "-o", "shrunk/{name}.png", "-q", "--fit", "shrink"}, dir.path());
  EXPECT_EQ(shrunk.code, 0) << shrunk.err;
  EXPECT_EQ(shrunk.err.find("does not fit"), std::string::npos) << shrunk.err;
  // The long row's ink ends inside the box (its bottom at y = 150) once shrunk.
  auto lowest_ink = [](const image::Image& img) {
    // Rows are scanned downwards, so the last match is the lowest. Alpha above 128 leaves out the
    // faint edges of the letters; -1 means that no pixel passed.
    int lowest = -1;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if (img.pixels[(static_cast<size_t>(y) * img.width + x) * 4 + 3] > 128) lowest = y;
    return lowest;
  };
  // 150 is the 50 of the layer's transform plus the box's bottom at 100. That the unshrunk words
  // pass this line proves that the row is long enough to test shrinking.
  EXPECT_GT(lowest_ink(pixels_of(dir.path() + "/kept/long.png")), 150);
  EXPECT_LE(lowest_ink(pixels_of(dir.path() + "/shrunk/long.png")), 150);
  // A single drawing says it too.
  Outcome single = run_layova({"render", "card.layova", "-o", "one.png", "--set", "Body=These words need many more lines than the box has room for"}, dir.path());
  EXPECT_EQ(single.code, 0);
  EXPECT_NE(single.err.find("layer \"Body\" does not fit"), std::string::npos) << single.err;
}

// Each JSON object brings its own keys, so the unknown "Nobody" spoils row 2 and leaves its
// neighbours alone. The key "file" names no layer and is accepted because the output pattern uses
// it.
TEST(CommandLine, JsonRowsNameTheirOwnLayers) {
  TempDir dir;
  testing_support::write_file(dir.path() + "/rows.json",
                              R"([{"file": "a", "none": "eins"}, {"file": "b", "Nobody": "zwei"}, {"file": "c", "interior": "drei"}])");
  // {row} is the row's place in the data, counted from 1. A failed row keeps its number, so the
  // third object gives c-3.png.
  Outcome batch = run_layova({"render", kDocument, "--data", "rows.json", "-o", "{file}-{row}.png", "-q"}, dir.path());
  EXPECT_EQ(batch.code, 1);
  EXPECT_NE(batch.err.find("row 2: no layer or group is named \"Nobody\""), std::string::npos) << batch.err;
  EXPECT_TRUE(fs::exists(dir.path() + "/a-1.png"));
  EXPECT_FALSE(fs::exists(dir.path() + "/b-2.png"));
  EXPECT_TRUE(fs::exists(dir.path() + "/c-3.png"));
}

TEST(CommandLine, TextsThenDataDrawsTheDocumentUnchanged) {
  TempDir dir;
  Outcome texts = run_layova({"texts", kDocument, "-o", "words.csv"}, dir.path());
  ASSERT_EQ(texts.code, 0) << texts.err;
  const std::string csv = slurp(dir.path() + "/words.csv");
  // rfind with position 0 looks at the start and nowhere else, which makes it a "starts with"
  // test.
  EXPECT_EQ(csv.rfind("name,", 0), 0u) << csv;
  // The two-line text is one quoted cell with a bare newline in it. The batch below must read it
  // as one cell; otherwise it would not count 1 row.
  EXPECT_NE(csv.find("\"interior\nclipping\""), std::string::npos) << csv;
  Outcome batch = run_layova({"render", kDocument, "--data", "words.csv", "-o", "out/{name}.png"}, dir.path());
  ASSERT_EQ(batch.code, 0) << batch.err;
  EXPECT_NE(batch.err.find("1 of 1 rows drawn"), std::string::npos) << batch.err;
  ASSERT_EQ(run_layova({"render", kDocument, "-o", "plain.png"}, dir.path()).code, 0);
  // The name cell holds the document's file name without its ending, which is where this output
  // path comes from.
  EXPECT_EQ(pixels_of(dir.path() + "/out/blend-and-clipping.png").pixels, pixels_of(dir.path() + "/plain.png").pixels);
}

}  // namespace
