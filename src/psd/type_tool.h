// The type tool object of a type layer (tagged block 'TySh'): its transform, its text
// and its engine data. Feeds Layer::text(), Layer::engine_dict() and
// Layer::transform().
#pragma once

#include "psd/private.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "psd/psd.h"

namespace psd::detail {

struct TypeToolData {
  // xx, xy, yx, yy, tx, ty as stored.
  std::vector<double> transform;
  // The 'Txt ' of the text descriptor, UTF-8, as Photoshop stores it: the string's
  // terminating NUL is removed, line breaks stay carriage returns ("\r"), nothing
  // else is trimmed. Photoshop's final paragraph CR stands only in the engine data's
  // Editor/Text; when a block has no 'Txt ', that text stands in without it.
  std::string text;
  // The parsed 'EngineData' flattened into one dictionary: the top level of the
  // engine data (ResourceDict, DocumentResources, EngineDict, ...) plus every member
  // of EngineDict (StyleRun, ParagraphRun, Editor, ...) that the top level does not
  // already have. nullopt when the text descriptor has no engine data.
  std::optional<Value> engine_dict;
  // The whole text descriptor, for callers that want more of it.
  Value text_descriptor;
};

// Throws psd::Error on damaged data (e.g. "TySh: text descriptor: key 'Txt ': ...").
TypeToolData parse_type_tool(const uint8_t* data, size_t size);

}  // namespace psd::detail
