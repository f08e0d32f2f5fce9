#include "app/import/blend_modes.h"

#include <array>
#include <string_view>
#include <utility>

namespace layova {

namespace {

// PSD key -> canvas operation, row for row the pairs of the page's table
// (assets/js/blend-modes.js; a test holds the two together). Rows 1-16 have a canvas
// operation of their own; the rest (linear burn and below) borrow the closest one the
// canvas offers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kBlendModes{{
    {"norm", "source-over"},
    {"mul ", "multiply"},
    {"scrn", "screen"},
    {"over", "overlay"},
    {"dark", "darken"},
    {"lite", "lighten"},
    {"div ", "color-dodge"},
    {"idiv", "color-burn"},
    {"hLit", "hard-light"},
    {"sLit", "soft-light"},
    {"diff", "difference"},
    {"smud", "exclusion"},
    {"hue ", "hue"},
    {"sat ", "saturation"},
    {"colr", "color"},
    {"lum ", "luminosity"},
    {"lbrn", "multiply"},     // linear burn
    {"lddg", "lighter"},      // linear dodge
    {"vLit", "overlay"},      // vivid light
    {"lLit", "hard-light"},   // linear light
    {"pLit", "lighten"},      // pin light
    {"hMix", "hard-light"},   // hard mix
    {"pass", "source-over"},  // pass through (groups)
    {"fdiv", "source-over"},  // divide
    {"fsub", "difference"},   // subtract
    {"diss", "source-over"},  // dissolve
    {"dkCl", "source-over"},  // darker colour
    {"lgCl", "source-over"},  // lighter colour
}};

}  // namespace

std::string map_blend_mode(const std::string& key) {
  for (const auto& [psd_key, operation] : kBlendModes)
    if (psd_key == key) return std::string(operation);
  return "source-over";
}

std::vector<std::pair<std::string, std::string>> blend_mode_table() {
  return {kBlendModes.begin(), kBlendModes.end()};
}

std::optional<std::string> blend_key_of(const std::string& operation) {
  // The first row with the operation: the mode that owns it, not one that borrows it.
  for (const auto& [psd_key, op] : kBlendModes)
    if (op == operation) return std::string(psd_key);
  return std::nullopt;
}

}  // namespace layova
