// A document opened once and drawn many times: edits by layer name or path (new words
// on type layers, shown or hidden layers), each drawing a composite of what changed,
// and the picture encoded as PNG, JPEG or WebP. The command line and the "/render" route
// share it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/words.h"
#include "compose/compose.h"
#include "document/compose_input.h"

namespace layova {

// Opens a PSD or PSB (by signature), a PNG or JPEG (imported with OCR word layers), or
// a saved project (.layova or .json, or any file starting with "{"). Throws
// DocumentError naming the file.
LoadedDocument open_document_file(const std::string& path);
// The document of an import's reply (`what` names it in messages).
LoadedDocument document_from_reply(const Reply& reply, const std::string& what);
// The same for bytes in memory (a PSD goes through a spool file in `spool_dir`).
LoadedDocument open_document_bytes(const std::string& bytes, const std::string& spool_dir);

struct Edit {
  enum class Kind { Words, Show, Hide } kind = Kind::Words;
  std::string layer;  // name or path
  std::string words;
};

class Drawing {
 public:
  explicit Drawing(LoadedDocument doc);

  // Applies edits over the state set by set_base (the document as opened before
  // that). Throws DocumentError naming the layer that is missing or cannot take them.
  void apply(const std::vector<Edit>& edits);
  // The state now becomes the one every reset() goes back to.
  void set_base();
  // Back to the base state.
  void reset();
  // Tells the compositor which layers the edits to come may touch (by name or path;
  // unknown ones are ignored), so that it keeps the stack below them.
  void will_change(const std::vector<std::string>& layers);

  // The composite as the page's export gives it, scaled by `scale` (1: full size).
  compose::Image render(double scale);

  // Fonts drawn with the fallback by the last apply().
  const std::vector<std::string>& missing_fonts() const { return missing_fonts_; }
  // What the next apply() does with words that do not fit (Fit::Keep at first).
  void set_fit(Fit fit) { fit_ = fit; }
  // The words of the last apply() that do not fit, as drawn.
  struct Overflow {
    std::string layer;  // its path
    std::string what;   // how they do not fit
  };
  const std::vector<Overflow>& overflows() const { return overflows_; }
  LoadedDocument& document() { return doc_; }

 private:
  struct LayerState {
    compose::PicturePtr image;
    compose::Rect bounds;
    std::string words;
    bool visible = true;
  };
  TypeLayer* type_layer(const compose::Node& node);
  LayerState state_of(const compose::Node& node);
  void restore(compose::Node& node, const LayerState& s);

  LoadedDocument doc_;
  compose::Compositor compositor_;
  std::map<std::string, LayerState> base_;     // id -> state to go back to, for nodes edited
  std::map<std::string, std::string> words_;   // id -> words drawn now (type layers)
  std::vector<std::string> missing_fonts_;
  std::vector<Overflow> overflows_;
  Fit fit_ = Fit::Keep;
};

// The picture resized by `scale` (area average when shrinking, bilinear when growing).
compose::Image scale_image(const compose::Image& img, double scale);

enum class Format { Png, Jpeg, Webp };
inline constexpr int kJpegQuality = 92;
// `quality`: JPEG's (kJpegQuality when none); WebP is lossless without one and lossy at
// it with one; PNG takes none. Throws image::Error when the encoder fails (or the
// build has no WebP encoder: image::webp_available()).
std::vector<uint8_t> encode_image(compose::Image img, Format format, std::optional<int> quality = std::nullopt);
// image/png, image/jpeg or image/webp.
const char* media_type(Format format);

// Writes the bytes to `path` through a temporary file beside it and a rename, so a
// failure leaves nothing half-written. Throws DocumentError naming the file.
void write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace layova
