// "Save as PSD": the page's edited layer document written back into the document it
// was imported from, through the PSD library's surgical writer, so that everything
// the page did not change stays in the file as it was.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/import/layer_document.h"
#include "psd/psd.h"

namespace layova {

// The writer's edits that turn `original` into the page's `edited` document
// ({"layers": records topmost first, "groups": group records}, as "/parse" answered
// and the page changed them). Layer ids "layer_{n}_{t}" name the n-th layer (groups
// left out) of the reader's walk, as the PSD import numbers them; "group_{n}_{t}" the
// n-th group. A record is compared with `imported` (the same document as "/parse"
// answered it, by id) when given, else with the document's own values: changed
// visibility, opacity, blend mode, clipping, name, position, a type layer's words and
// the font, size and colour of each of its style runs ("runs" as the page drew them)
// become edits; layers and groups the page no longer has are deleted; a changed stack
// order or grouping moves the nodes. Throws std::invalid_argument with a reason a
// person can act on for a record that names no layer, and for edits the writer cannot
// write yet (resizing, rotation, new layers, style runs other than the document's).
psd::DocumentEdits page_edits(const psd::Document& original, const Json& edited, const Json* imported = nullptr);

// The route's work: the original document at `original_path` and the request body
// `request_json` ({"document": edited layer document, "imported": optional}); the new
// file's bytes, or a Reply (400 for a request or edit that cannot be written, 422 for
// a document that cannot be read or written) with {"success": false, "error", "code"}.
std::variant<std::vector<uint8_t>, Reply> save_psd(const std::string& original_path, const std::string& request_json);

}  // namespace layova
