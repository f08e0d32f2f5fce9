// Small ASCII text helpers the server's modules share (names, endings, headers).
#pragma once

#include <string>
#include <string_view>

#include "app/ascii.h"  // lower_ascii

namespace layova {

inline bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace layova
