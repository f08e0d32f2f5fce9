/*
 * Turns PSD, raster and project input into one LoadedDocument, then draws it repeatedly with edits
 * and encodes the result. Every opening path ends in document_from_reply, which turns a failed
 * reply into DocumentError. A Drawing changes nodes in place: apply() saves a node's state in
 * base_ before first touching it, render() composites what the nodes hold now, and reset() puts
 * the saved states back. Calling set_base() after apply() puts the edits so far out of reset()'s
 * reach.
 */
#include "cli/drawing.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/import/psd_import.h"
#include "app/import/raster_import.h"
#include "app/project_file.h"
#include "app/routes.h"
#include "cli/words.h"
#include "document/document.h"
#include "image/image.h"
#include "image/jpeg_encode.h"
#include "image/webp_encode.h"

namespace fs = std::filesystem;

namespace layova {
namespace {

enum class Kind { Psd, Raster, Project };

// Decides by the leading bytes alone. compare() clamps to the string's length, so input shorter
// than a signature just fails to match; whatever matches none is left to the project parser to
// accept or refuse.
Kind kind_of(const std::string& bytes, const std::string& name) {
  if (bytes.compare(0, 4, "8BPS") == 0) return Kind::Psd;
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 || bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return Kind::Raster;
  return Kind::Project;
  (void)name;
}

}  // namespace

LoadedDocument document_from_reply(const Reply& reply, const std::string& what) {
  Json body;
  // raw_json wins over document, and body is used only without either. Parsing runs with
  // exceptions off, so bad text comes back as a discarded value.
  if (!reply.raw_json.empty()) {
    body = Json::parse(reply.raw_json, nullptr, false);
    if (body.is_discarded()) throw DocumentError(what + ": the project file is no valid JSON");
  } else if (reply.document) {
    // The compositor's reader takes the document as the page does, pictures as data URIs.
    body = with_json_body(Reply(reply)).body;
  } else {
    body = reply.body;
  }
  // A reply can fail by its status or by success set to false in a 200 body.
  if (reply.status != 200 || (body.is_object() && body.contains("success") && body["success"] == false)) {
    std::string error = body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "the import failed";
    throw DocumentError(what + ": " + error);
  }
  try {
    return load_layer_document(body);
  } catch (const DocumentError& e) {
    throw DocumentError(what + ": " + e.what());
  }
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DocumentError("cannot open " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw DocumentError("cannot read " + path);
  return bytes;
}

}  // namespace

LoadedDocument open_document_file(const std::string& path) {
  std::error_code ec;
  // On some platforms a folder opens as a stream and fails only at the read, so it is turned away
  // first.
  if (fs::is_directory(path, ec)) throw DocumentError(path + " is a folder, not a document");
  // Only the first bytes decide; a PSD is read by the importer from where it lies.
  std::string head;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DocumentError("cannot open " + path + ": " + std::strerror(errno));
    head.resize(8);
    in.read(head.data(), 8);
    // A file shorter than 8 bytes leaves the rest of the buffer zero, so the head is cut to what
    // was read.
    head.resize(static_cast<size_t>(in.gcount()));
  }
  Kind kind = kind_of(head, path);
  if (kind == Kind::Psd) return document_from_reply(import_psd_file(path), path);
  std::string bytes = read_file(path);
  if (kind == Kind::Raster) return document_from_reply(parse_raster_image(bytes), path);
  return document_from_reply(parse_project_file(std::move(bytes)), path);
}

LoadedDocument open_document_bytes(const std::string& bytes, const std::string& spool_dir) {
  Kind kind = kind_of(bytes, "");
  if (kind == Kind::Psd) return document_from_reply(import_psd(bytes, spool_dir), "the document");
  if (kind == Kind::Raster) return document_from_reply(parse_raster_image(bytes), "the image");
  return document_from_reply(parse_project_file(bytes), "the project");
}

Drawing::Drawing(LoadedDocument doc) : doc_(std::move(doc)) {}

TypeLayer* Drawing::type_layer(const compose::Node& node) {
  for (TypeLayer& t : doc_.type_layers) if (t.id == node.id) return &t;
  return nullptr;
}

// The words are those now drawn, or the opened ones if the layer was never redrawn; a node that is
// no type layer gets an empty string.
Drawing::LayerState Drawing::state_of(const compose::Node& node) {
  LayerState s{node.image, node.bounds, "", node.visible};
  auto w = words_.find(node.id);
  if (w != words_.end()) s.words = w->second;
  else if (const TypeLayer* t = type_layer(node)) s.words = t->words;
  return s;
}

void Drawing::restore(compose::Node& node, const LayerState& s) {
  node.image = s.image;
  node.bounds = s.bounds;
  node.visible = s.visible;
  // words_ must follow the picture back: with the replaced words left in it, a later apply()
  // asking for them would count them as already drawn and skip the drawing.
  if (type_layer(node)) words_[node.id] = s.words;
}

void Drawing::apply(const std::vector<Edit>& edits) {
  missing_fonts_.clear();
  overflows_.clear();
  for (const Edit& e : edits) {
    compose::Node* node = find_node(doc_.doc, e.layer);
    // Only the first edit since the base was set saves the state; a second edit of the same node
    // must not overwrite it. The save comes before the node is changed, so reset() also undoes an
    // apply() that threw halfway.
    if (!base_.count(node->id)) base_[node->id] = state_of(*node);
    if (e.kind != Edit::Kind::Words) {
      node->visible = e.kind == Edit::Kind::Show;
      continue;
    }
    TypeLayer* t = node->group ? nullptr : type_layer(*node);
    if (!t) throw DocumentError("\"" + e.layer + "\" is not a type layer: only a type layer takes new words");
    std::string now = words_.count(node->id) ? words_[node->id] : t->words;
    // Compared with the words now shown, not the opened ones, so repeating the same words from row
    // to row costs no drawing.
    if (engine_text(e.words) == engine_text(now)) continue;
    if (engine_text(e.words) == engine_text(t->words)) {
      // The words as opened: the document's own rendering, as the page shows it.
      node->image = t->image;
      node->bounds = t->bounds;
    } else {
      DrawnWords drawn = draw_words(*t, e.words, doc_.doc.width, doc_.doc.height, fit_);
      if (!drawn.overflow.empty()) overflows_.push_back(Overflow{t->path, drawn.overflow});
      node->image = drawn.image;
      node->bounds = drawn.bounds;
      for (const std::string& f : drawn.missing_fonts)
        if (std::find(missing_fonts_.begin(), missing_fonts_.end(), f) == missing_fonts_.end()) missing_fonts_.push_back(f);
    }
    // Set after the drawing, so a throw from draw_words leaves the old words paired with the old
    // picture.
    words_[node->id] = e.words;
  }
}

// Forgetting the saved states is enough: the nodes stay as they are, and the next edit of one
// saves its present state.
void Drawing::set_base() { base_.clear(); }

void Drawing::reset() {
  for (auto& [path, node] : node_paths(doc_.doc)) {
    auto it = base_.find(node->id);
    if (it != base_.end()) restore(*node, it->second);
  }
  base_.clear();
}

void Drawing::will_change(const std::vector<std::string>& layers) {
  std::set<std::string> ids;
  for (const std::string& name : layers) {
    try {
      ids.insert(find_node(doc_.doc, name)->id);
    } catch (const DocumentError&) {
      // A missing layer is reported when a row names it.
    }
  }
  compositor_.set_changing(std::move(ids));
}

compose::Image Drawing::render(double scale) {
  compose::Image img = compositor_.composite(doc_.doc);
  // The page's export passes the composite through its canvas once more.
  canvas_round_trip(img.rgba);
  return scale == 1 ? img : scale_image(img, scale);
}

// Colours are weighted by alpha, so the colour of transparent pixels does not bleed into edges: an
// opaque red pixel and a transparent black one averaged equally give red 255 with alpha 128, not a
// dark red. Sizes round to the nearest pixel and never fall below 1.
compose::Image scale_image(const compose::Image& img, double scale) {
  compose::Image out;
  out.width = std::max(1, static_cast<int>(std::lround(img.width * scale)));
  out.height = std::max(1, static_cast<int>(std::lround(img.height * scale)));
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  // The steps come from the rounded size, not from scale, so the output spans the whole source: 5
  // pixels at 0.5 become 3, with a step of 5/3.
  const double fx = static_cast<double>(img.width) / out.width, fy = static_cast<double>(img.height) / out.height;
  auto px = [&](int x, int y) { return &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4]; };
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      double acc[4] = {0, 0, 0, 0}, weight = 0;
      if (fx >= 1 && fy >= 1) {
        // Every source pixel the output pixel covers, by the share it covers.
        const double x0 = x * fx, x1 = x0 + fx, y0 = y * fy, y1 = y0 + fy;
        // With a step of 5/3, output pixel 1 covers 1.667 to 3.333, so source pixels 1, 2 and 3
        // count with shares 0.333, 1 and 0.333. The clamp to the picture's size keeps a rounding
        // error in y1 from reading past the last row.
        for (int sy = static_cast<int>(y0); sy < std::min<double>(img.height, std::ceil(y1)); ++sy) {
          const double wy = std::min<double>(y1, sy + 1) - std::max<double>(y0, sy);
          for (int sx = static_cast<int>(x0); sx < std::min<double>(img.width, std::ceil(x1)); ++sx) {
            const double w = wy * (std::min<double>(x1, sx + 1) - std::max<double>(x0, sx));
            const uint8_t* p = px(sx, sy);
            const double a = p[3] * w;
            for (int c = 0; c < 3; ++c) acc[c] += p[c] * a;
            acc[3] += a;
            weight += w;
          }
        }
      } else {
        // Pixel centres are matched, not corners: 2 pixels grown to 4 are sampled at 0 (raised
        // from -0.25), 0.25, 0.75 and 1.25. At the last one both taps clamp to the final pixel.
        const double sx = std::max(0.0, (x + 0.5) * fx - 0.5), sy = std::max(0.0, (y + 0.5) * fy - 0.5);
        const int x0 = std::min(img.width - 1, static_cast<int>(sx)), y0 = std::min(img.height - 1, static_cast<int>(sy));
        const int x1 = std::min(img.width - 1, x0 + 1), y1 = std::min(img.height - 1, y0 + 1);
        const double ax = sx - x0, ay = sy - y0;
        const std::pair<const uint8_t*, double> taps[4] = {{px(x0, y0), (1 - ax) * (1 - ay)}, {px(x1, y0), ax * (1 - ay)},
                                                           {px(x0, y1), (1 - ax) * ay}, {px(x1, y1), ax * ay}};
        for (const auto& [p, w] : taps) {
          const double a = p[3] * w;
          for (int c = 0; c < 3; ++c) acc[c] += p[c] * a;
          acc[3] += a;
          weight += w;
        }
      }
      uint8_t* o = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
      // Nothing visible here: the pixel keeps the zeros from assign, and a division by zero is
      // avoided.
      if (weight <= 0 || acc[3] <= 0) continue;
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(std::min(255.0, std::floor(acc[c] / acc[3] + 0.5)));
      o[3] = static_cast<uint8_t>(std::min(255.0, std::floor(acc[3] / weight + 0.5)));
    }
  }
  return out;
}

std::vector<uint8_t> encode_image(compose::Image img, Format format, std::optional<int> quality) {
  image::Image out;
  out.width = img.width;
  out.height = img.height;
  out.mode = image::Mode::RGBA;
  out.pixels = std::move(img.rgba);
  switch (format) {
    case Format::Jpeg: return image::encode_jpeg(out, quality.value_or(kJpegQuality));
    case Format::Webp: return image::encode_webp(out, quality);
    case Format::Png: break;
  }
  return image::encode_png(out, image::OpaqueAlpha::Drop);
}

const char* media_type(Format format) {
  switch (format) {
    case Format::Jpeg: return "image/jpeg";
    case Format::Webp: return "image/webp";
    case Format::Png: break;
  }
  return "image/png";
}

void write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  fs::path target(path);
  std::error_code ec;
  // The result goes unchecked because, if the folder is still absent, the fopen below fails and
  // gives the reason.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::random_device rd;
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(rd());
  {
    std::FILE* f = std::fopen(temp.string().c_str(), "wb");
    if (!f) throw DocumentError("cannot write " + path + ": " + std::strerror(errno));
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    // fclose flushes the last buffered bytes, so a full disk may show only here. errno is saved
    // before it because the call can change it.
    if (std::fclose(f) != 0) ok = false, err = errno;
    if (!ok) {
      fs::remove(temp, ec);
      throw DocumentError("cannot write " + path + ": " + std::strerror(err));
    }
  }
  // If the rename fails, the temporary is removed, and a second error_code there keeps the
  // rename's reason for the message.
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw DocumentError("cannot write " + path + ": " + ec.message());
  }
}

}  // namespace layova
