// Type layer style: the text style record (text, font, size in pixels, colour, bold,
// italic) that a PSD type layer carries in its layer record, read from the layer's
// text, engine data and transform. Start values stay wherever the data cannot be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/import/layer_document.h"
#include "psd/psd.h"
#include "text/type_render.h"

namespace layova {

// What the extraction reads of a type layer, gathered up front so that the rules
// below work over plain values.
struct TypeLayerData {
  std::optional<std::string> text;
  std::optional<psd::Value> engine_dict;
  // The type transform (xx, xy, yx, yy, tx, ty); nullopt when the layer has none.
  std::optional<std::vector<double>> transform;
  // Set when the reader failed to produce the transform: the size then counts as
  // unreadable, exactly as a transform without a first value.
  bool transform_unreadable = false;
};

// {"text", "font", "size", "color": {"r", "g", "b"}, "bgColor": null, "bold",
// "italic"}. The font step (font, bold, italic) and the style step (size, colour)
// each stop silently at their first unreadable value and keep what they stored.
Json extract_text_data(const TypeLayerData& data, double resolution, int layer_height);

// Reads the layer's text and engine data (a reader failure there goes to the
// caller) and its transform, then extracts as above.
Json extract_text_data(const psd::Layer& layer, double resolution, int layer_height);

// The type renderer's input read from the engine data: the text as the engine holds
// it, every style run (font by PostScript name, size in pixels of the text's own
// space, colour, faux styles, tracking, leading, baseline shift, caps, position,
// underline, strike-through, scales) over the document's normal style sheet, every
// paragraph (alignment, indents, spacing, auto-leading) over its normal paragraph
// sheet, the transform and, for paragraph text, the box. Values it cannot read take
// Photoshop's defaults; it never throws.
text::TypeSpec type_spec_from_layer(const TypeLayerData& data);

// Adds the members the renderer needs to a text style record: "runs", "paragraphs",
// "transform", "box" (null for point text), "antiAlias" (the mode: "none", "sharp",
// "crisp", "strong" or "smooth"; a boolean is taken back too) and "missingFonts" (the
// runs' fonts that are drawn with the fallback). The record's own members stay as they
// are.
void add_type_layout(Json& record, const text::TypeSpec& spec);

// The renderer's input from a text style record as the page sends it back. Without
// "runs" one run is made of the record's "font", "size", "color", "bold" and
// "italic"; without "transform" the text stands at `left`, `top` (its first line's
// top). Unknown members are ignored; a known member of the wrong kind throws
// text::Error naming it ("runs[1].size: a number is expected").
text::TypeSpec type_spec_from_json(const Json& record, int left = 0, int top = 0);

// extract_text_data's record plus add_type_layout's members and "effects": the
// layer's effects and fill opacity as psd::Layer::effects_data() gives them, in
// Base64, for "/render_text" to draw around new words (null when the layer has none).
// The page treats it as opaque and sends it back as it came.
Json extract_type_record(const psd::Layer& layer, double resolution, int layer_height);

}  // namespace layova
