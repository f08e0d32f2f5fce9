// A smart object's contents drawn afresh: the embedded file decoded (PNG and JPEG by
// the image module, PSD and PSB by the PSD reader's merged image) and drawn through
// the layer's placement. Failures are answers, not exceptions: the caller keeps the
// stored pixels and can say why.
#pragma once

#include <optional>
#include <string>

#include "psd/psd.h"

namespace layova {

struct ContentsPicture {
  std::optional<psd::Pixels> pixels;  // RGBA; nullopt with `problem` set on failure
  std::string problem;
};

// Decodes a linked file's bytes to RGBA. An external link, an unknown kind or damaged
// bytes give no pixels and a problem naming the file.
ContentsPicture decode_contents(const psd::LinkedFile& file);

// RGBA contents drawn for a document as the document shows them: a grey document's
// as grey.
void to_document_mode(const psd::Document& doc, psd::Pixels& px);

// The layer's contents drawn through its placement over the canvas rectangle
// (left, top, width, height); no pixels and a problem when the layer is no smart
// object, its contents are missing, external or damaged, or the placement cannot be
// drawn.
ContentsPicture draw_smart_object(const psd::Document& doc, const psd::Layer& layer, int left, int top, int width,
                                  int height);

}  // namespace layova
