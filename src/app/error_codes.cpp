#include "app/error_codes.h"

#include <filesystem>
#include <new>

#include "image/image.h"

namespace layova {

namespace {

struct CodeText {
  ErrorCode code;
  std::string_view name;
  std::string_view words;
};

// One row per code: its name in the replies and its plain words.
constexpr CodeText kCodes[] = {
    {ErrorCode::kTruncated, "truncated", "The file is cut short: it ends before its parts do."},
    {ErrorCode::kUnsupported, "unsupported", "The document uses a version, depth or colour mode that cannot be read."},
    {ErrorCode::kTooLarge, "too_large", "The file or image is larger than the program takes."},
    {ErrorCode::kNotADocument, "not_a_document", "The file is no Photoshop document."},
    {ErrorCode::kDamaged, "damaged", "The document's data is damaged."},
    {ErrorCode::kBadImage, "bad_image", "The image is damaged or is no PNG or JPEG file."},
    {ErrorCode::kBadProject, "bad_project", "The project file is damaged or is no Layova project."},
    {ErrorCode::kFontRefused, "font_refused", "The file is no font that can be used."},
    {ErrorCode::kBadRequest, "bad_request", "The request is not one the program takes."},
    {ErrorCode::kForbidden, "forbidden", "The request came from somewhere the program does not serve."},
    {ErrorCode::kNotASmartObject, "not_a_smart_object", "The layer is no smart object, so its contents cannot be replaced."},
    {ErrorCode::kIo, "io", "A file could not be read or written."},
    {ErrorCode::kInternal, "internal", "The program failed in a way it did not foresee."},
};

const CodeText& row(ErrorCode code) {
  for (const CodeText& r : kCodes)
    if (r.code == code) return r;
  return kCodes[std::size(kCodes) - 1];
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return row(code).name; }
std::string_view error_words(ErrorCode code) { return row(code).words; }

ErrorCode error_code_of(psd::ErrorCode code) {
  switch (code) {
    case psd::ErrorCode::Truncated: return ErrorCode::kTruncated;
    case psd::ErrorCode::Unsupported: return ErrorCode::kUnsupported;
    case psd::ErrorCode::TooLarge: return ErrorCode::kTooLarge;
    case psd::ErrorCode::NotADocument: return ErrorCode::kNotADocument;
    case psd::ErrorCode::Io: return ErrorCode::kIo;
    case psd::ErrorCode::Damaged: return ErrorCode::kDamaged;
  }
  return ErrorCode::kDamaged;
}

ErrorCode error_code_of(const std::exception& e) {
  if (const auto* p = dynamic_cast<const psd::Error*>(&e)) return error_code_of(p->code());
  if (const auto* i = dynamic_cast<const image::Error*>(&e)) return i->too_large() ? ErrorCode::kTooLarge : ErrorCode::kBadImage;
  if (dynamic_cast<const std::bad_alloc*>(&e)) return ErrorCode::kTooLarge;
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return ErrorCode::kIo;
  return ErrorCode::kInternal;
}

ErrorCode current_error_code() {
  try {
    throw;
  } catch (const std::exception& e) {
    return error_code_of(e);
  } catch (...) {
    return ErrorCode::kInternal;
  }
}

Reply coded_error_reply(ErrorCode code, const std::string& prefix, const std::string& description, int status) {
  Reply reply = error_reply(prefix, description);
  reply.status = status;
  reply.body["code"] = error_code_name(code);
  return reply;
}

Reply failure_reply(const std::string& prefix, const std::exception& e) {
  return coded_error_reply(error_code_of(e), prefix, e.what());
}

}  // namespace layova
