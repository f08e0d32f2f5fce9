// Blend modes: the canvas compositing operation ("source-over", "multiply", ...) that
// stands for a PSD layer's blend mode in the layer record's `blendMode`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace layova {

// Takes the four-character PSD blend-mode key ("norm", "mul ", "lddg", ...) and
// returns the name of an HTML canvas globalCompositeOperation. Keys without a canvas
// counterpart map to the nearest operation; unknown keys give "source-over".
std::string map_blend_mode(const std::string& key);
// The PSD key whose own operation `operation` is ("multiply" -> "mul "); nullopt for
// a name that is no canvas operation of the table.
std::optional<std::string> blend_key_of(const std::string& operation);

// Every key map_blend_mode knows with its operation, in the table's order.
std::vector<std::pair<std::string, std::string>> blend_mode_table();

}  // namespace layova
