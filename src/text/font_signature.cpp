// The font kind a file's first bytes name; kept apart from the renderer so that a
// build without FreeType still checks font uploads the same way.
#include <string>
#include <string_view>

#include "text/type_render.h"

namespace text {

std::string font_signature(std::string_view bytes) {
  if (bytes.size() < 4) return {};
  std::string_view head = bytes.substr(0, 4);
  if (head == std::string_view("\x00\x01\x00\x00", 4) || head == "true") return "ttf";
  if (head == "OTTO") return "otf";
  if (head == "wOFF") return "woff";
  if (head == "wOF2") return "woff2";
  return {};
}

}  // namespace text
