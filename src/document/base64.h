// RFC 4648 Base64 (standard alphabet, padded, no line breaks): the text form of a
// picture's PNG bytes in data URIs, and of binary blocks in JSON records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace layova {

std::string base64_encode(const uint8_t* data, size_t size);
// Encodes straight onto the end of `out`, so a data URI is built without a second copy
// of its (often many megabytes of) Base64 text.
void append_base64(std::string& out, const uint8_t* data, size_t size);
// The bytes of such a text (padding optional); nullopt when it holds anything else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace layova
