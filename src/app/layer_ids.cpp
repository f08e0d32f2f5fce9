/*
 * Reads the number out of an id text and finds the layer at that place by counting the walk's
 * non-group layers from 0.
 */
#include "app/layer_ids.h"

#include <cctype>

namespace layova {

std::optional<size_t> id_number(const std::string& s, const std::string& prefix) {
  if (s.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t at = prefix.size(), n = 0;
  if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) return std::nullopt;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
    n = n * 10 + static_cast<size_t>(s[at] - '0');
    // Tested after each digit, so a long run of digits is refused before n can wrap around.
    if (n > (size_t{1} << 40)) return std::nullopt;
    ++at;
  }
  // "layer_12_3" gives 12, while "layer_12x" is refused.
  if (at < s.size() && s[at] != '_') return std::nullopt;
  return n;
}

psd::Layer* layer_of_id(const psd::Document& doc, const std::string& id) {
  const std::optional<size_t> n = id_number(id, "layer_");
  if (!n) return nullptr;
  size_t seen = 0;
  for (psd::Layer* l : doc.walk()) {
    if (l->is_group()) continue;
    if (seen++ == *n) return l;
  }
  return nullptr;
}

}  // namespace layova
