// Replies on their way out: JSON replies and the binary reply of "/parse_binary" are
// sent piece by piece with a known length (never compressed, never copied into one
// text), and the memory a very large reply held goes back to the system once sent.
#pragma once

#include <string>

#include "app/error_codes.h"
#include "app/import/layer_document.h"

namespace httplib {
struct Response;
}

namespace layova {

// Replies are written to the socket in pieces of this size.
inline constexpr size_t kReplyChunkBytes = size_t{1} << 20;

// The reply as JSON (its raw text when it has one).
void send_json(httplib::Response& res, Reply reply);
// A successful reply in its binary form (document/binary_reply.h); an error reply as JSON.
void send_binary(httplib::Response& res, Reply reply);
// {"success": false, "error": description, "code"} with `status`.
void send_error(httplib::Response& res, int status, ErrorCode code, const std::string& description);

}  // namespace layova
