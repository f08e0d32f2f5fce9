// ASCII case folding for the names the protocol and the files treat case-blind (host
// names, header and file extensions, settings words). Bytes outside A-Z pass through
// unchanged, whatever the locale, so UTF-8 names keep their bytes.
#pragma once

#include <string>
#include <string_view>

namespace layova {

inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

}  // namespace layova
