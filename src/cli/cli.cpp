/*
 * Runs the command line: draws a document to an image, draws one image per data row, or writes a
 * CSV of a document's type layers. run() picks the command; each command first parses its options,
 * where a UsageError ends in status 2, and then does its work, where an exception ends in status
 * 1. For rendering, the command-line edits are applied and set as the base before any row is
 * drawn. A batch draws rows one after another on the calling thread and hands the images to an
 * output queue, whose reports feed the shared counters. Results and help go to standard output,
 * messages to standard error, so "-" can be piped.
 */
#include "cli/cli.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "cli/drawing.h"
#include "cli/output_queue.h"
#include "cli/rows.h"
#include "image/webp_encode.h"

namespace fs = std::filesystem;

namespace layova::cli {
namespace {

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

const char kMainHelp[] =
    "Usage: layova                  start the editor (a server on 127.0.0.1 and the page)\n"
    "       layova render DOCUMENT -o OUT [options]\n"
    "       layova render DOCUMENT --data ROWS -o PATTERN [options]\n"
    "       layova texts DOCUMENT [-o FILE.csv]\n"
    "\n"
    "Commands:\n"
    "  render   draw a document (PSD, PSB, PNG, JPEG or a saved .layova project) to an image\n"
    "  texts    write the CSV of a document's type layers that `render --data` takes\n"
    "\n"
    "Run `layova COMMAND --help` for a command's options.\n";

const char kRenderHelp[] =
    "Usage: layova render DOCUMENT -o OUT.png [options]\n"
    "       layova render DOCUMENT --data ROWS.csv|ROWS.json -o 'out/{name}.png' [options]\n"
    "\n"
    "Draws DOCUMENT (PSD, PSB, PNG, JPEG, or a saved .layova/.json project) as the editor\n"
    "page exports it, with the edits given, to OUT (\"-\" writes to standard output).\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH       the file to write; with --data a pattern in which {COLUMN}\n"
    "                          stands for the row's value of that column and {row} for\n"
    "                          its number\n"
    "      --set LAYER=WORDS   new words for a type layer, in its own style (repeatable)\n"
    "      --fit keep|shrink   words that do not fit (box text past its box, point text\n"
    "                          past a document edge): keep the size and report them\n"
    "                          (default), or shrink the type until they fit\n"
    "      --hide LAYER        hide a layer or group (repeatable)\n"
    "      --show LAYER        show a layer or group (repeatable)\n"
    "  -f, --format png|jpeg|webp  the image format (default: by OUT's ending: .jpg and\n"
    "                          .jpeg JPEG, .webp WebP, else PNG)\n"
    "  -s, --scale FACTOR      draw at FACTOR times the document's size (default 1)\n"
    "      --quality N         JPEG quality, 1..100 (default 92); WebP is lossless\n"
    "                          without it and lossy at quality N with it\n"
    "  -d, --data ROWS         one output per row: each column names a type layer (by name\n"
    "                          or path, as `layova texts` writes them) and holds its words;\n"
    "                          an empty cell keeps the layer's words; the column \"name\"\n"
    "                          and the columns the pattern uses name no layer\n"
    "  -q, --quiet             no progress on standard error\n"
    "  -h, --help              show this help\n"
    "\n"
    "A LAYER is named by its name, or by its path through its groups (\"Group/Layer\").\n"
    "Exit status: 0 when everything was drawn, 1 when something failed (each failed row\n"
    "is reported with its number; the others are drawn), 2 on a usage error.\n";

const char kTextsHelp[] =
    "Usage: layova texts DOCUMENT [-o FILE.csv]\n"
    "\n"
    "Writes a CSV with a header row (\"name\", then the path of every type layer) and one\n"
    "row holding the document's own words, named after the document. Add a row per\n"
    "output, then draw them all with `layova render DOCUMENT --data FILE.csv -o 'out/{name}.png'`.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE   write the CSV to FILE instead of standard output\n"
    "  -h, --help          show this help\n";

// Not derived from std::exception, so the handlers for failed work do not catch it; each command
// catches it around its parsing and returns kUsage.
struct UsageError {
  std::string message;
};

int usage(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "layova %s: %s\nTry 'layova %s --help'.\n", command.c_str(), message.c_str(), command.c_str());
  return kUsage;
}

int fail(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "layova %s: %s\n", command.c_str(), message.c_str());
  return kFailure;
}

// Reads options: "--name VALUE", "--name=VALUE", "-x VALUE"; flags take no value.
class Arguments {
 public:
  // The argument list is held by reference and must outlive the parser; the two option sets are
  // moved in and owned.
  Arguments(const std::vector<std::string>& args, std::set<std::string> with_value, std::set<std::string> flags)
      : args_(args), with_value_(std::move(with_value)), flags_(std::move(flags)) {}

  // Calls on(option, value) for each option and on_positional(arg) for the others.
  template <typename OnOption, typename OnPositional>
  void each(OnOption on, OnPositional on_positional) {
    bool only_positional = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      // A lone "-" counts as positional, and so does an empty argument, which must be tested
      // before a[0] is looked at.
      if (only_positional || a == "-" || a.empty() || a[0] != '-') {
        on_positional(a);
        continue;
      }
      if (a == "--") {
        only_positional = true;
        continue;
      }
      std::string name = a, value;
      bool has_value = false;
      size_t eq = a.find('=');
      // Only long options split at "=", and at the first one: "--set=Title=a=b" gives the name
      // "--set" and the value "Title=a=b". A short "-o=x" is looked up whole and refused as
      // unknown.
      if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      if (flags_.count(name)) {
        if (has_value) throw UsageError{name + ": takes no value"};
        on(name, std::string());
        continue;
      }
      if (!with_value_.count(name)) throw UsageError{"unknown option " + a};
      if (!has_value) {
        if (i + 1 >= args_.size()) throw UsageError{name + ": a value is expected after it"};
        // The next argument is taken as it stands, even if it begins with a dash; this is what
        // makes "-o -" work. Advancing `i` keeps it from being read again as an option.
        value = args_[++i];
      }
      on(name, value);
    }
  }

 private:
  const std::vector<std::string>& args_;
  std::set<std::string> with_value_, flags_;
};

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // bytes above 0x7F can be in a plain char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The dot is part of the result: "Card.PNG" gives ".png", and a name without an ending gives an
// empty string.
std::string ending(const std::string& path) { return lower(fs::path(path).extension().string()); }

struct RenderOptions {
  std::string document, output, data;
  std::vector<Edit> edits;
  std::optional<Format> format;
  double scale = 1;
  std::optional<int> quality;
  Fit fit = Fit::Keep;
  bool quiet = false;
  bool help = false;
};

Edit words_edit(const std::string& value) {
  // Splits at the first "=", so the words may hold more of them but the layer's name may not:
  // "Title=a=b" sets Title to "a=b". "Title=" is accepted and gives empty words; "=x" names no
  // layer and is refused.
  size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0) throw UsageError{"--set: expects LAYER=WORDS, got '" + value + "'"};
  return Edit{Edit::Kind::Words, value.substr(0, eq), value.substr(eq + 1)};
}

// `option` names where the format came from, for the message of a build without WebP.
Format webp_format(const std::string& option) {
  // Tested while options are parsed, so a build without WebP says so before a document is opened
  // or drawn.
  if (!image::webp_available())
    throw UsageError{option + ": webp is not built into this Layova (it was built without libwebp); use png or jpeg"};
  return Format::Webp;
}

Format parse_format(const std::string& value) {
  std::string v = lower(value);
  if (v == "png") return Format::Png;
  if (v == "jpeg" || v == "jpg") return Format::Jpeg;
  if (v == "webp") return webp_format("--format");
  throw UsageError{"--format: expects png, jpeg or webp, got '" + value + "'"};
}

// Options that hold one value keep the last one given, while --set, --hide and --show gather in
// `edits` in command-line order. On a normal return without `help`, document, output and format
// are set; render_command relies on that.
RenderOptions parse_render(const std::vector<std::string>& args) {
  RenderOptions o;
  std::vector<std::string> positional;
  Arguments parser(args, {"-o", "--output", "--set", "--hide", "--show", "-f", "--format", "-s", "--scale", "-d", "--data", "--quality", "--fit"},
                   {"-q", "--quiet", "-h", "--help"});
  parser.each(
      [&](const std::string& name, const std::string& value) {
        if (name == "-o" || name == "--output") o.output = value;
        else if (name == "--set") o.edits.push_back(words_edit(value));
        else if (name == "--hide" || name == "--show") {
          if (value.empty()) throw UsageError{name + ": expects a layer's name or path"};
          o.edits.push_back(Edit{name == "--hide" ? Edit::Kind::Hide : Edit::Kind::Show, value, ""});
        } else if (name == "-f" || name == "--format") o.format = parse_format(value);
        else if (name == "-s" || name == "--scale") {
          char* end = nullptr;
          double s = std::strtod(value.c_str(), &end);
          // `end` must reach the closing zero, so "2x" is refused although strtod reads the 2.
          // strtod also accepts "inf" and "nan", which isfinite() turns away.
          if (value.empty() || *end != 0 || !std::isfinite(s) || s <= 0 || s > 16)
            throw UsageError{"--scale: expects a number above 0 and at most 16, got '" + value + "'"};
          o.scale = s;
        } else if (name == "--quality") {
          char* end = nullptr;
          long q = std::strtol(value.c_str(), &end, 10);
          // A number too large for a long comes back from strtol as the largest long, so the range
          // test refuses it as well.
          if (value.empty() || *end != 0 || q < 1 || q > 100) throw UsageError{"--quality: expects a whole number from 1 to 100, got '" + value + "'"};
          o.quality = static_cast<int>(q);
        } else if (name == "--fit") {
          if (value == "keep") o.fit = Fit::Keep;
          else if (value == "shrink") o.fit = Fit::Shrink;
          else throw UsageError{"--fit: expects keep or shrink, got '" + value + "'"};
        } else if (name == "-d" || name == "--data") o.data = value;
        else if (name == "-q" || name == "--quiet") o.quiet = true;
        else if (name == "-h" || name == "--help") o.help = true;
      },
      [&](const std::string& a) { positional.push_back(a); });
  // Leaves before the checks for a document and an output, so "layova render --help" works alone.
  // A bad option on the same line has already thrown by now.
  if (o.help) return o;
  if (positional.empty()) throw UsageError{"DOCUMENT: no document is named"};
  if (positional.size() > 1) throw UsageError{"'" + positional[1] + "': one DOCUMENT only (is an option missing its '--'?)"};
  o.document = positional[0];
  if (o.output.empty()) throw UsageError{"-o/--output: no output file is named"};
  if (!o.format) {
    // Used only when no format option was given, so "-f png -o a.jpg" writes PNG data. Standard
    // output, "-", has no ending and gets PNG.
    std::string e = ending(o.output);
    o.format = e == ".webp" ? webp_format("-o/--output") : e == ".jpg" || e == ".jpeg" ? Format::Jpeg : Format::Png;
  }
  if (!o.data.empty() && o.output == "-") throw UsageError{"-o/--output: a batch writes files; '-' (standard output) serves a single drawing"};
  return o;
}

void write_output(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // Small outputs may still sit in stdio's buffer after fwrite, so a closed pipe or full disk
    // can show up only at the flush.
    if (std::fflush(stdout) != 0) throw DocumentError("cannot write to standard output");
    return;
  }
  write_file_atomically(path, bytes);
}

void report_warnings(const LoadedDocument& doc, bool quiet) {
  if (quiet) return;
  for (const std::string& w : doc.warnings) std::fprintf(stderr, "layova render: warning: %s (drawn without it)\n", w.c_str());
}

// The pattern's placeholders: "{column}".
std::vector<std::string> placeholders(const std::string& pattern) {
  std::vector<std::string> out;
  // "out/{name}-{row}.png" yields "name" and "row". A brace that is never closed ends the search;
  // render_batch keeps such a brace as an ordinary character of the path.
  for (size_t i = pattern.find('{'); i != std::string::npos; i = pattern.find('{', i + 1)) {
    size_t close = pattern.find('}', i);
    if (close == std::string::npos) break;
    out.push_back(pattern.substr(i + 1, close - i - 1));
  }
  return out;
}

// A value as part of a file name: no folder separators, no control characters.
std::string file_part(const std::string& v) {
  std::string out;
  // The cast keeps bytes of UTF-8 letters, negative in a signed char, from counting as control
  // characters. A value "a/b" becomes "a_b", so a cell cannot add folders to the path.
  for (char c : v) out += c == '/' || c == '\\' || (static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  return out;
}

std::string format_seconds(double s) {
  // Rounded up, so a remainder of 0.3 reads "1 s" and not "0 s". From a minute on the fraction is
  // dropped: 125.9 reads "2 min 5 s".
  if (s < 60) return std::to_string(static_cast<int>(std::ceil(s))) + " s";
  return std::to_string(static_cast<int>(s / 60)) + " min " + std::to_string(static_cast<int>(s) % 60) + " s";
}

// Expects a drawing whose base already holds the command line's edits. Data that cannot be read
// ends the batch at once, but a failure within one row is reported and the next row goes on; the
// status is then kFailure even if other rows were written.
int render_batch(const RenderOptions& o, Drawing& drawing) {
  std::string text;
  try {
    // Binary mode leaves line ends as they are in the file, so the row readers see the same bytes
    // on every system.
    std::ifstream in(o.data, std::ios::binary);
    if (!in) throw DocumentError("cannot open " + o.data);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const DocumentError& e) {
    return fail("render", e.what());
  }
  std::vector<DataRow> rows;
  try {
    // Every ending other than ".json" is read as CSV.
    rows = ending(o.data) == ".json" ? read_json_rows(text) : read_csv_rows(text);
  } catch (const DocumentError& e) {
    return fail("render", o.data + ": " + e.what());
  }
  const std::vector<std::string> names = placeholders(o.output);
  // Columns used in the pattern, and "name" in any case, only build file names. Without this set
  // their values would be applied as words to layers called the same.
  std::set<std::string> not_layers(names.begin(), names.end());
  not_layers.insert("name");
  std::set<std::string> columns;
  // Collects each layer column once over all rows, so the drawing is told the whole set before the
  // first row is drawn.
  for (const DataRow& r : rows)
    for (const auto& [c, v] : r.cells) if (!not_layers.count(c)) columns.insert(c);
  drawing.will_change(std::vector<std::string>(columns.begin(), columns.end()));
  std::map<std::string, int> written;  // output path -> row that wrote it
  // Atomic because `failed` is raised both by this thread, for rows that could not be drawn, and
  // by the queue's reports while drawing goes on.
  std::atomic<int> failed{0}, done{0};
  int finished = 0;  // rows written or failed in the queue, counted in its reports
  const auto start = std::chrono::steady_clock::now();
  auto report_failure = [&](int row, const std::string& what) {
    ++failed;
    std::fprintf(stderr, "layova render: row %d: %s\n", row, what.c_str());
  };
  // Rows are drawn here one after another and encoded and written by the queue's
  // threads meanwhile; its reports come one at a time, in the order rows finish.
  OutputQueue queue(OutputQueue::default_threads(), *o.format, o.quality, [&](const OutputQueue::Done& d) {
    ++finished;
    if (!d.error.empty()) return report_failure(d.row, d.error);
    ++done;
    if (o.quiet) return;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound avoids a division by zero on the first report. With 10 of 40 rows finished
    // after 5 s the rate is 2 rows/s, and the 30 others give "15 s left".
    double rate = finished / std::max(1e-9, elapsed);
    std::fprintf(stderr, "[%d/%zu] %s  %.1f rows/s, %s left\n", finished, rows.size(), d.path.c_str(), rate,
                 format_seconds((rows.size() - finished) / rate).c_str());
  });
  for (const DataRow& row : rows) {
    try {
      std::map<std::string, std::string> values(row.cells.begin(), row.cells.end());
      // emplace() does not replace an existing entry, so a data column that is itself called "row"
      // wins over the row's number.
      values.emplace("row", std::to_string(row.number));
      std::string path;
      // Copies the pattern and swaps each placeholder for its value: "out/{name}.png" with the
      // name "a/b" gives "out/a_b.png". Only values pass through file_part(), so slashes written
      // in the pattern still separate folders.
      for (size_t i = 0; i < o.output.size();) {
        if (o.output[i] == '{') {
          size_t close = o.output.find('}', i);
          if (close != std::string::npos) {
            std::string col = o.output.substr(i + 1, close - i - 1);
            auto it = values.find(col);
            // Throwing here fails this row only; the catch at the end of the loop reports it with
            // its number.
            if (it == values.end()) throw DocumentError("the output pattern names the column \"" + col + "\", which this row lacks");
            if (it->second.empty()) throw DocumentError("the column \"" + col + "\" is empty: the output would have no name");
            path += file_part(it->second);
            i = close + 1;
            continue;
          }
        }
        path += o.output[i++];
      }
      // Catches two rows that lead to one path before the second is drawn, as it would overwrite
      // the first. A row that failed while drawing was not entered in `written`, so a later row
      // may still use its path.
      auto seen = written.find(path);
      if (seen != written.end())
        throw DocumentError(path + " is row " + std::to_string(seen->second) + "'s output too: not drawn again (make the pattern's columns unique)");
      std::vector<Edit> edits;
      for (const auto& [c, v] : row.cells) {
        if (not_layers.count(c) || v.empty()) continue;  // an empty cell keeps the layer's words
        edits.push_back(Edit{Edit::Kind::Words, c, v});
      }
      // The reset has to come before the row's edits, or words from the previous row would remain
      // wherever this row has an empty cell.
      drawing.reset();
      drawing.apply(edits);
      for (const std::string& f : drawing.missing_fonts())
        if (!o.quiet) std::fprintf(stderr, "layova render: row %d: warning: the font %s is missing; a fallback is drawn\n", row.number, f.c_str());
      // Never quietened: a drawing whose words do not fit is not what was asked for.
      for (const Drawing::Overflow& w : drawing.overflows())
        std::fprintf(stderr, "layova render: row %d: layer \"%s\" does not fit: %s\n", row.number, w.layer.c_str(), w.what.c_str());
      compose::Image img = drawing.render(o.scale);
      // Entered once drawing has succeeded but before the file is written, so a path stays taken
      // even if the queue later reports an error for it.
      written[path] = row.number;
      queue.push(row.number, path, std::move(img));
    } catch (const std::exception& e) {
      report_failure(row.number, e.what());
    }
  }
  // Must come before the totals: until the queue is finished, its reports can still change `done`
  // and `failed`.
  queue.finish();
  // With --quiet the summary is still printed when a row failed.
  if (!o.quiet || failed) std::fprintf(stderr, "layova render: %d of %zu rows drawn%s\n", done.load(), rows.size(), failed ? (", " + std::to_string(failed.load()) + " failed").c_str() : "");
  return failed ? kFailure : kOk;
}

int render_command(const std::vector<std::string>& args) {
  RenderOptions o;
  try {
    // Parsing has its own try block, so that a mistake on the command line gives status 2 and the
    // hint about --help, and not the plain failure below.
    o = parse_render(args);
  } catch (const UsageError& e) {
    return usage("render", e.message);
  }
  if (o.help) {
    std::fputs(kRenderHelp, stdout);
    return kOk;
  }
  try {
    Drawing drawing(open_document_file(o.document));
    report_warnings(drawing.document(), o.quiet);
    // The fit mode is set before the edits, so it is in force when their words are applied and the
    // overflows are read.
    drawing.set_fit(o.fit);
    drawing.apply(o.edits);
    for (const Drawing::Overflow& w : drawing.overflows())
      std::fprintf(stderr, "layova render: layer \"%s\" does not fit: %s\n", w.layer.c_str(), w.what.c_str());
    for (const std::string& f : drawing.missing_fonts())
      if (!o.quiet) std::fprintf(stderr, "layova render: warning: the font %s is missing; a fallback is drawn\n", f.c_str());
    // Comes after the command line's edits, so that they belong to the base and hold for every
    // row: a layer hidden with --hide stays hidden throughout a batch unless something shows it
    // again.
    drawing.set_base();
    if (!o.data.empty()) return render_batch(o, drawing);
    compose::Image img = drawing.render(o.scale);
    // The format can be dereferenced without a test because parse_render() fills it in whenever it
    // returns without `help`.
    write_output(o.output, encode_image(std::move(img), *o.format, o.quality));
    return kOk;
  } catch (const DocumentError& e) {
    return fail("render", e.what());
  } catch (const std::exception& e) {
    return fail("render", e.what());
  }
}

int texts_command(const std::vector<std::string>& args) {
  std::string output;
  std::vector<std::string> positional;
  bool help = false;
  try {
    Arguments parser(args, {"-o", "--output"}, {"-h", "--help"});
    parser.each(
        [&](const std::string& name, const std::string& value) {
          if (name == "-o" || name == "--output") output = value;
          else help = true;
        },
        [&](const std::string& a) { positional.push_back(a); });
    // Asking for help excuses a missing document, but a second document is refused even then.
    if (!help && positional.empty()) throw UsageError{"DOCUMENT: no document is named"};
    if (positional.size() > 1) throw UsageError{"'" + positional[1] + "': one DOCUMENT only"};
  } catch (const UsageError& e) {
    return usage("texts", e.message);
  }
  if (help) {
    std::fputs(kTextsHelp, stdout);
    return kOk;
  }
  try {
    LoadedDocument doc = open_document_file(positional[0]);
    // The first column is "name", which a batch does not take for a layer, and its value is the
    // file's name without folder and ending: "in/card.psd" gives "card".
    std::vector<std::string> header{"name"}, row{fs::path(positional[0]).stem().string()};
    for (const TypeLayer& t : doc.type_layers) {
      // Header and row grow together, one cell each per type layer, so every path stays above its
      // own words.
      header.push_back(t.path);
      // Paragraphs end in line ends, as spreadsheets show them.
      std::string words = t.words;
      for (char& c : words) if (c == '\r') c = '\n';
      row.push_back(words);
    }
    std::string csv = csv_line(header) + csv_line(row);
    std::vector<uint8_t> bytes(csv.begin(), csv.end());
    // No -o and "-o -" mean the same here, unlike in render, where an output must be named.
    if (output.empty() || output == "-") write_output("-", bytes);
    else write_file_atomically(output, bytes);
    return kOk;
  } catch (const std::exception& e) {
    return fail("texts", e.what());
  }
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // `args` starts with the command, not the program's name, and must not be empty: at(0) throws
  // std::out_of_range otherwise.
  const std::string& command = args.at(0);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "render") return render_command(rest);
  if (command == "texts") return texts_command(rest);
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  // An unknown command counts as a usage error, so scripts get status 2 and not the 1 of a failed
  // drawing.
  std::fprintf(stderr, "layova: '%s' is no command (render, texts)\nTry 'layova --help'.\n", command.c_str());
  return kUsage;
}

}  // namespace layova::cli
