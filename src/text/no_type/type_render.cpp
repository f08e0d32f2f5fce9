// The type renderer's interface in a build without FreeType, HarfBuzz and fontconfig
// (the Windows build): nothing is drawn, and "/render_text" answers with the reason,
// so the page keeps its own drawing of edited text. Font names are not judged: with
// no faces known here, no font is reported missing.
#include "text/type_render.h"

namespace text {

Rendering render_type(const TypeSpec&, const Clip&) {
  throw Error("this build of Layova has no type renderer: edited text is drawn by the page");
}

Layout measure_type(const TypeSpec&) {
  throw Error("this build of Layova has no type renderer: edited text is drawn by the page");
}

void add_font_folder(const std::string&) {}

bool add_font_file(const std::string&) { return false; }

FontUse find_font(const std::string& postscript_name) { return FontUse{postscript_name, "", "", false, false}; }

std::vector<FontFace> available_fonts() { return {}; }

}  // namespace text
