// Small ASCII text helpers the server's modules share (names, endings, headers).
#pragma once

#include <string>
#include <string_view>

namespace layova {

// `s` with A-Z lowered; other bytes unchanged.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace layova
