// The project branch of "/parse": a saved project handed back to the page as its own
// text, checked to be one JSON object of bounded nesting first.
#pragma once

#include <string>

#include "app/import/layer_document.h"

namespace layova {

// Nesting limit of a project file. The page's own files nest a handful of levels;
// deeper ones are refused instead of being handed to the page's recursive reader.
inline constexpr int kMaxProjectDepth = 512;

// The content must be UTF-8 JSON holding an object. The reply is its own text, with
// "success": true added when the object has no "success" member. Failures: error
// reply (code "bad_project") with the reader's description and no prefix.
Reply parse_project_file(std::string content);

}  // namespace layova
