// The engine data of a type layer: a PostScript-like text (<< /Key value >>
// dictionaries, [ ] arrays, /Names, numbers, true/false, (strings)) that holds the
// layer's fonts, style runs and paragraph runs. Parsed into a psd::Value tree.
#pragma once

#include "psd/private.h"

#include <cstddef>
#include <cstdint>

#include "psd/psd.h"

namespace psd::detail {

// Parses engine data into a Value: dictionaries keep their key order; /Names become
// texts without the slash; strings that start with the UTF-16BE byte order mark are
// decoded to UTF-8, other strings keep their bytes; a backslash takes the next byte
// literally (\( \) \\). Throws psd::Error (with the byte offset) on malformed or truncated data;
// nesting deeper than kMaxEngineDepth levels is refused.
Value parse_engine_data(const uint8_t* data, size_t size);

inline constexpr int kMaxEngineDepth = 256;

}  // namespace psd::detail
