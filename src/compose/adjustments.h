// Adjustment layers' formulas, one per kind: each turns a record's settings
// ({"kind", ...settings}) into a colour map, either three 256-entry tables or a
// function of one pixel. An unknown kind or unusable settings give no map, and the
// layer then composites as a plain layer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace compose {

using Table = std::array<uint8_t, 256>;
using Triple = std::array<double, 3>;

struct ColorMap {
  bool has_tables = false;
  std::array<Table, 3> tables{};
  bool has_black = false;  // Levels and Curves: black's own table on a CMYK document
  Table black{};
  std::function<Triple(double r, double g, double b)> pixel;
  // The black run of a CMYK document that needs the other inks: (c, m, y, k) -> colour.
  std::function<Triple(double c, double m, double y, double k)> with_cmy;
  // The cyan, magenta and yellow run keeps its picture from before the map for the
  // black run.
  bool keep_before = false;
};

// The map of an adjustment record, or nullopt. `ink` ("cmy" or "k", or empty) asks
// for the map of one run over a CMYK document's inks.
std::optional<ColorMap> adjustment_map(const nlohmann::json& adjustment, const std::string& ink);

// The map on one pixel (0..255 values), rounded.
Triple apply_map(const ColorMap& map, int r, int g, int b);

}  // namespace compose
