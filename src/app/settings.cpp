/*
 * Reads settings from text or from a file, and builds the text of an example file. The file reader
 * takes in a bounded number of bytes and hands them to the parser, which goes line by line and
 * lays recognised keys over the starting values, so a key that is absent keeps its value. A file
 * that cannot be opened gives default settings, not an error.
 */
#include "app/settings.h"

#include <charconv>
#include <fstream>
#include <optional>

#include "app/ascii.h"

namespace layova {

namespace {

constexpr std::string_view kPortKey = "LayovaPort=";
constexpr std::string_view kBrowserKey = "Browser=";
constexpr std::string_view kPictureSpoolKey = "PictureSpoolMB=";
constexpr std::string_view kBlanks = " \t\n\v\f\r";

#ifdef _WIN32
constexpr std::string_view kLineEnding = "\r\n";
#else
constexpr std::string_view kLineEnding = "\n";
#endif

std::string_view trim(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The text between the line's first and second "=" (or the line's end).
std::string_view second_piece(std::string_view line) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return {};
  // A second "=" ends the value: "Browser=a=b" gives "a".
  std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find('='));
}

// A decimal integer with an optional sign and nothing else; nullopt otherwise.
std::optional<int> parse_int(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed here; without the second
  // check "+-5" would pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

Settings parse_settings(std::string_view text, Settings start) {
  Settings s = std::move(start);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = text.size();
    } else {
      pos = end + 1;
      if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }

    // Found anywhere in the line, so leading blanks do not hide it; the other keys must start
    // theirs.
    if (line.find(kPortKey) != std::string_view::npos) {
      std::optional<int> port = parse_int(trim(second_piece(line)));
      if (!port) break;  // a port that is no integer ends reading, silently
      s.port = *port;
    } else if (line.substr(0, kBrowserKey.size()) == kBrowserKey) {
      s.browser = lower_ascii(trim(second_piece(line)));
    } else if (line.substr(0, kPictureSpoolKey.size()) == kPictureSpoolKey) {
      std::optional<int> mb = parse_int(trim(second_piece(line)));
      // Unlike a bad port, a bad or negative size is skipped and reading goes on.
      if (mb && *mb >= 0) s.picture_spool_mb = *mb;
    }
  }
  return s;
}

Settings read_settings_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The one extra byte tells a file over the limit from one exactly at it.
  std::string text(kMaxSettingsFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file sets only eof and fail, so bad alone means a read error.
  if (in.bad()) return {};
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSettingsFileBytes) {
    // Too long: read as if reading had failed after the last whole line.
    size_t last = text.find_last_of("\r\n", kMaxSettingsFileBytes - 1);
    // Dropping the cut-off line keeps a port of 8080 from being read as 80.
    text.resize(last == std::string::npos ? 0 : last + 1);
  }
  return parse_settings(text);
}

std::string example_settings_text() {
  std::string text;
  for (std::string_view line : kExampleSettingsLines) {
    text += line;
    text += kLineEnding;
  }
  return text;
}

}  // namespace layova
