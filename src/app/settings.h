// The settings file "config.conf": the listening port and the browser, read once at
// start. Reading is a pure function over the file's text so every rule can be tested
// without a file; the example file's text lives here too.
#pragma once

#include <string>
#include <string_view>

namespace layova {

struct Settings {
  int port = 0;                    // 0: the system picks a free port
  std::string browser = "default";  // trimmed and lower-cased
  int picture_spool_mb = -1;         // -1: the program's own budget (app/picture_store.h)
};

// The example settings file, one line per entry; written with the system's line ending.
inline constexpr std::string_view kExampleSettingsLines[] = {
    "# Define default port(random), browser(default, chrome recommended)",
    "LayovaPort=9999",
    "Browser=chrome",
};

// Largest settings file read; the rest is treated like a read failure (reading ends
// at the last whole line before it). Real files are a few dozen bytes.
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// Applies the lines of `text` in order to `start`:
// - a line holding "LayovaPort=" anywhere sets the port from the text between its
//   first and second "=" (or the line's end), trimmed, read as a signed decimal;
//   a value that is no integer (or does not fit an int) ends reading right there;
// - otherwise a line beginning with "Browser=" sets the browser from that same
//   piece, trimmed and lower-cased (the empty text included);
// - otherwise a line beginning with "PictureSpoolMB=" sets the disk budget of the
//   page's pictures in MiB from that piece, a non-negative integer (else ignored);
// - every other line is ignored. Lines end at LF, CR LF or CR.
Settings parse_settings(std::string_view text, Settings start = {});

// Reads the file at `path` through parse_settings; a file that cannot be opened or
// read leaves the defaults (or whatever the lines before the failure gave).
Settings read_settings_file(const std::string& path);

// The example file's content with the system's line ending.
std::string example_settings_text();

}  // namespace layova
