#include "app/font_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/error_codes.h"
#include "app/text_util.h"
#include "text/type_render.h"

namespace fs = std::filesystem;

namespace layova {

const std::vector<std::string> BROWSER_SAFE_FONTS = [] {
  std::vector<std::string> names = {
      "Arial",  "Helvetica",    "Times New Roman", "Courier New",   "Verdana",        "Georgia",  "Palatino",
      "Tahoma", "Trebuchet MS", "Impact",          "Comic Sans MS", "Lucida Console", "Consolas", "Monaco",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

namespace {

const char* const kFontEndings[] = {".ttf", ".otf", ".woff", ".woff2"};

#ifdef O_BINARY
constexpr int kBinaryFlag = O_BINARY;
#else
constexpr int kBinaryFlag = 0;
#endif

}  // namespace

std::vector<std::string> custom_fonts(const std::string& fonts_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::symlink_status(fonts_dir, ec).type() == fs::file_type::not_found) return names;
  for (const auto& entry : fs::directory_iterator(fonts_dir)) {
    std::u8string u8 = entry.path().filename().u8string();
    std::string name(u8.begin(), u8.end());
    std::string lower = lower_ascii(name);
    for (const char* ending : kFontEndings) {
      if (ends_with(lower, ending)) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

Json font_catalogue(const std::string& fonts_dir) {
  Json catalogue = Json::object();
  catalogue["system"] = BROWSER_SAFE_FONTS;
  catalogue["custom"] = custom_fonts(fonts_dir);
  return catalogue;
}

void use_font_folder(const std::string& fonts_dir) {
  static std::once_flag once;
  std::call_once(once, [&] { text::add_font_folder(fonts_dir); });
}

Json type_fonts() {
  Json faces = Json::array();
  Json families = Json::array();
  for (const text::FontFace& f : text::available_fonts()) {
    if (families.empty() || families.back() != f.family) families.push_back(f.family);
    faces.push_back(Json{{"family", f.family}, {"style", f.style}, {"postscriptName", f.postscript_name}});
  }
  return Json{{"families", std::move(families)}, {"faces", std::move(faces)}};
}

std::string font_file_name(const std::string& client_name, const std::string& kind) {
  // The client's name is only a hint: its last path part, reduced to letters,
  // digits, '-', '_' and blanks, without its ending; the ending comes from the
  // signature. Nothing else of it reaches the file system.
  std::string base = client_name;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  std::string clean;
  for (char c : base) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ' ';
    if (keep && clean.size() < kMaxFontNameChars) clean += c;
  }
  while (!clean.empty() && clean.front() == ' ') clean.erase(clean.begin());
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  if (clean.empty()) clean = "font";
  return clean + "." + kind;
}

Reply save_font_upload(const std::string& fonts_dir, const std::string& client_name, const std::string& content) {
  if (content.size() > kMaxFontUploadBytes)
    return coded_error_reply(ErrorCode::kTooLarge, "",
                             "the font file has " + std::to_string(content.size()) + " bytes, more than the " +
                                 std::to_string(kMaxFontUploadBytes) + " allowed",
                             413);
  std::string kind = text::font_signature(content);
  if (kind.empty()) {
    const size_t slash = client_name.find_last_of("/\\");
    const std::string shown = slash == std::string::npos ? client_name : client_name.substr(slash + 1);
    return coded_error_reply(ErrorCode::kFontRefused, shown.empty() ? "" : shown + ": ",
                             "the file is no TrueType, OpenType, WOFF or WOFF2 font (its first bytes say otherwise)", 400);
  }
  std::string name = font_file_name(client_name, kind);
  std::string stem = name.substr(0, name.size() - kind.size() - 1);
  // A new file every time, never one that is there already (nor through a link).
  for (int attempt = 0; attempt < kFontNameAttempts; ++attempt) {
    std::string candidate = attempt == 0 ? name : stem + "-" + std::to_string(attempt + 1) + "." + kind;
    std::string path = (fs::path(fonts_dir) / candidate).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinaryFlag, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return coded_error_reply(ErrorCode::kIo, "", "cannot save " + candidate + ": " + std::strerror(errno));
    }
    size_t done = 0;
    while (done < content.size()) {
      auto n = ::write(fd, content.data() + done, static_cast<unsigned>(std::min<size_t>(content.size() - done, 1 << 20)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bool written = done == content.size();
    if (::close(fd) != 0) written = false;
    if (!written) {
      std::remove(path.c_str());
      return coded_error_reply(ErrorCode::kIo, "", "cannot write " + candidate);
    }
    use_font_folder(fonts_dir);
    if (!text::add_font_file(path)) {
      std::remove(path.c_str());
      return coded_error_reply(ErrorCode::kFontRefused, "",
                               candidate + " has a font signature but no font can be read from it", 400);
    }
    return Reply{200, Json{{"success", true}, {"name", candidate}}};
  }
  return coded_error_reply(ErrorCode::kIo, "", "every name tried for " + name + " exists");
}

}  // namespace layova
