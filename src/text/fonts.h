// Font lookup for the type renderer (private to src/text): fontconfig finds a face by
// PostScript name, else a metric-compatible family, else the stated fallback; faces
// are opened once with FreeType and HarfBuzz and kept for the life of the program.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <mutex>
#include <string>

#include "text/type_render.h"

namespace text::detail {

// An open face. Metrics are fractions of the em, y upward.
struct Face {
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;  // scaled to font units (the em = units_per_em)
  double units_per_em = 1000;
  double ascender = 0.8;
  double descender = 0.2;  // below the baseline, positive
  double underline_position = -0.1, underline_thickness = 0.05;
  double strike_position = 0.25, strike_thickness = 0.05;
};

// Held while FreeType, HarfBuzz fonts or fontconfig are used: none of them may be
// used from two threads at once on shared objects.
std::mutex& library_mutex();
FT_Library ft_library();  // caller holds library_mutex()

struct ResolvedFont {
  FontUse use;
  const Face* face = nullptr;  // never null: the fallback when nothing else opens
};

// Caller holds library_mutex(). Throws text::Error only when no font at all can be
// opened (a system without fonts).
ResolvedFont resolve_font(const std::string& postscript_name);

}  // namespace text::detail
