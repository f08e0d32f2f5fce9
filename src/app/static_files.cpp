/*
 * Serves files from a folder and fills in the index page. send_file hands the relative path to
 * safe_join, which checks it first as text and then as resolved on disk; only a path that passes
 * both is read by read_whole_file and labelled by content_type_for. A refused path and a file that
 * does not exist look the same to the client: both give 404. render_index works apart from this
 * path, on text the caller has already read. Nothing here keeps state beyond constant tables.
 */
#include "app/static_files.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "app/text_util.h"

namespace fs = std::filesystem;

namespace layova {

namespace {

// Works on one character at a time, so the "&" of an entity just written is not escaped again:
// "<b>" becomes "&lt;b&gt;".
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> safe_join(const std::string& folder, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
#ifdef _WIN32
  // On Windows a backslash also separates folders and a colon can follow a drive letter, so both
  // are refused before the path is parsed.
  if (relative.find_first_of("\\:") != std::string::npos) return std::nullopt;
#endif
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  // Folding comes before the test for "..": "a/../b" becomes "b" and passes, while "../b" keeps
  // its ".." and is refused.
  fs::path normal = rel.lexically_normal();
  for (const auto& part : normal)
    if (part == "..") return std::nullopt;

  // Resolve symbolic links on both sides: the file must still lie inside the folder.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // canonical() fails on a path that does not exist, so a missing file ends here with nullopt.
  fs::path target = fs::canonical(root / normal, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters, so a root "/srv/a" does not accept
  // "/srv/ab/x". If the target ends together with the root, it is the folder itself and is
  // refused.
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end != root.end() || target_at == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target.string();
}

std::string content_type_for(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  std::string lower = lower_ascii(fs::path(name).filename().string());
  for (const auto& [ending, type] : kTypes)
    if (ends_with(lower, ending)) return type;
  return "application/octet-stream";
}

std::string render_index(const std::string& template_text, const std::string& version) {
  static const std::regex placeholder(R"(\{\{\s*version\s*\}\})");
  return std::regex_replace(template_text, placeholder, html_escape(version));
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  // An empty file inserts nothing, which marks only `out` as failed; the result is then an empty
  // string, not an exception.
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return out.str();
}

void send_file(const std::string& folder, const std::string& relative, httplib::Response& res) {
  std::optional<std::string> file = safe_join(folder, relative);
  if (!file) {
    res.status = 404;
    return;
  }
  res.set_content(read_whole_file(*file), content_type_for(*file));
}

}  // namespace layova
