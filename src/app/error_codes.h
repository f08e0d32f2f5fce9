// Why a request failed, as a short stable code beside the message: callers (the page,
// tests, scripts) branch on the code, people read the message with its facts (file,
// offset, limit). The codes' names are part of the replies: never rename one.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "app/import/layer_document.h"
#include "psd/psd.h"

namespace layova {

enum class ErrorCode {
  kTruncated,     // the file ends before a part it declares does
  kUnsupported,   // a version, depth, colour mode or compression not read
  kTooLarge,      // over a limit: canvas, image side, upload, memory
  kNotADocument,  // no PSD/PSB signature, or an empty file
  kDamaged,       // data that contradicts itself
  kBadImage,      // a PNG or JPEG upload that cannot be decoded
  kBadProject,    // a project file that is no JSON object (or nests too deep)
  kFontRefused,   // a font upload that is no font
  kBadRequest,    // a request the route cannot take (no form, no field, no JSON)
  kForbidden,     // a foreign Host, or a foreign page on a route that writes or stops
  kNotASmartObject,  // new contents asked for a layer that is no smart object
  kIo,            // a file that cannot be opened, written or removed
  kInternal,      // anything else
};

// The code as the replies carry it: "truncated", "too_large", ...
std::string_view error_code_name(ErrorCode code);
// One sentence in plain words for a person, without the facts of a particular failure.
std::string_view error_words(ErrorCode code);

// The code of a PSD library failure.
ErrorCode error_code_of(psd::ErrorCode code);
// The code of a failure caught at an import guard: the PSD library's own code, an image
// decoder's refusal (too large or undecodable), memory running out (too large), a file
// that cannot be written (I/O); kInternal for anything else.
ErrorCode error_code_of(const std::exception& e);
// The code of the exception being handled (call inside a catch block only).
ErrorCode current_error_code();

// {"success": false, "error": prefix + description, "code": name}, `status`.
Reply coded_error_reply(ErrorCode code, const std::string& prefix, const std::string& description, int status = 500);
// The error reply of a failure caught at an import guard: its code and e.what().
Reply failure_reply(const std::string& prefix, const std::exception& e);

}  // namespace layova
