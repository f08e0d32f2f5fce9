// "/render_text": an edited type layer drawn by the type renderer, with the layer's
// own effects around the new words, as the PSD import draws them.
#pragma once

#include <cstddef>
#include <string>

#include "app/import/layer_document.h"

namespace layova {

// The largest request (a text style record with its runs); the text itself is capped
// by the renderer well below this.
inline constexpr size_t kMaxRenderTextBytes = size_t{16} << 20;
// The document size assumed when a request gives none, and the largest taken: the
// rendering covers the document and as much again on every side.
inline constexpr int kRenderTextDefaultSide = 4000;
inline constexpr int kRenderTextMaxSide = 30000;

// The request is {"text": text style record (with "runs", "paragraphs", "transform",
// "box" as the PSD import gives them, or without them), "left", "top" (where a record
// without a transform stands), "width", "height" (the document)}; the reply
// {"success": true, "image": PNG data URI or null when nothing shows, "bounds",
// "fonts": [{"requested", "family", "exact", "missing"}]}. Bad input: status 400 with
// {"success": false, "error", "code": "bad_request"} naming what was wrong. The fonts
// folder must have joined the renderer's fonts first (use_font_folder).
Reply render_text_reply(const std::string& body);

}  // namespace layova
