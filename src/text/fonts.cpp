// Font lookup: PostScript name first (the name Photoshop stores), then the family and
// style that the name spells ("TimesNewRomanPS-BoldMT" -> "Times New Roman", bold),
// which fontconfig's metric aliases map to compatible faces (Arial -> Liberation Sans
// or Arimo), then the fallback: fontconfig's default face of the matching generic
// class (serif, monospace or sans-serif) at the requested weight and slant.
#include "text/fonts.h"

#include <fontconfig/fontconfig.h>
#include <hb-ft.h>

#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace text::detail {

namespace {

// Fontconfig's family of a pattern that asks for nothing it knows.
constexpr char kProbeFamily[] = "Layova Missing Font Probe";

// State for the whole process, guarded by library_mutex(). Adding fonts empties resolved but
// leaves faces alone, and the unique_ptr keeps each Face at one address, so the Face pointers
// already handed out stay valid.
struct Library {
  FT_Library ft = nullptr;
  bool fontconfig_ready = false;
  std::map<std::string, std::unique_ptr<Face>> faces;  // by "file#index"
  std::map<std::string, ResolvedFont> resolved;        // by PostScript name
};

Library& library() {
  static Library lib;
  return lib;
}

// The flag is set only after FcInit succeeds, so a failed start throws and the next call tries
// again.
void ensure_fontconfig() {
  Library& lib = library();
  if (lib.fontconfig_ready) return;
  if (!FcInit()) throw Error("fontconfig cannot be initialised");
  lib.fontconfig_ready = true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

std::string strip_suffix(std::string s, const char* suffix) {
  std::string tail(suffix);
  // At least two characters must remain: "ABMT" loses "MT" and becomes "AB", while "XMT" stays
  // whole.
  if (s.size() > tail.size() + 1 && s.compare(s.size() - tail.size(), tail.size(), tail) == 0)
    s.erase(s.size() - tail.size());
  return s;
}

// "TimesNewRomanPSMT" -> "Times New Roman": vendor suffixes dropped, words split at
// a capital that follows a small letter.
std::string family_from(std::string base) {
  // Each suffix is tried once, in this order, on what the earlier ones left: "ArialMT" gives
  // "Arial", and a name ending in "ProStd" loses "Std" and then "Pro".
  for (const char* suffix : {"PSMT", "MT", "PS", "Std", "Pro"}) base = strip_suffix(base, suffix);
  std::string out;
  for (size_t i = 0; i < base.size(); ++i) {
    // A run of capitals stays together, since only a small letter before the capital splits:
    // "MSGothic" is unchanged.
    if (i > 0 && std::isupper(static_cast<unsigned char>(base[i])) &&
        std::islower(static_cast<unsigned char>(base[i - 1])))
      out += ' ';
    out += base[i];
  }
  return out;
}

struct StyleWish {
  int weight = FC_WEIGHT_REGULAR;
  int slant = FC_SLANT_ROMAN;
};

// Reads weight and slant from the part after the first dash, or from the whole name when there is
// none. "OpenSans-SemiBoldItalic" gives demibold and italic; a name with no known word stays
// regular and upright.
StyleWish style_from(const std::string& postscript_name) {
  size_t dash = postscript_name.find('-');
  std::string style = lower(dash == std::string::npos ? postscript_name : postscript_name.substr(dash + 1));
  StyleWish wish;
  // These are substring tests, so longer words must come before the words they contain: "semibold"
  // would otherwise match "bold", and "extralight" would match "light".
  if (has(style, "black") || has(style, "heavy")) wish.weight = FC_WEIGHT_BLACK;
  else if (has(style, "extrabold") || has(style, "ultrabold")) wish.weight = FC_WEIGHT_EXTRABOLD;
  else if (has(style, "semibold") || has(style, "demi")) wish.weight = FC_WEIGHT_DEMIBOLD;
  else if (has(style, "bold")) wish.weight = FC_WEIGHT_BOLD;
  else if (has(style, "medium")) wish.weight = FC_WEIGHT_MEDIUM;
  else if (has(style, "extralight") || has(style, "thin")) wish.weight = FC_WEIGHT_EXTRALIGHT;
  else if (has(style, "light")) wish.weight = FC_WEIGHT_LIGHT;
  // Slant needs a dash, because the short ending "it" also closes plain family names: "Summit"
  // would otherwise turn italic.
  if (dash != std::string::npos) {
    if (has(style, "italic") || has(style, "oblique") || (style.size() >= 2 && style.compare(style.size() - 2, 2, "it") == 0) ||
        has(style, "itmt"))
      wish.slant = FC_SLANT_ITALIC;
  }
  return wish;
}

// Monospace words are tested first, so they win over serif ones. "sans" vetoes a serif word, which
// keeps "SansSerif" out of the serif class. An empty or unknown name is sans-serif.
const char* generic_class(const std::string& postscript_name) {
  std::string n = lower(postscript_name);
  for (const char* mono : {"mono", "courier", "consol", "code", "typewriter"})
    if (has(n, mono)) return "monospace";
  for (const char* serif : {"serif", "times", "roman", "georgia", "garamond", "minion", "caslon", "bodoni", "baskerville", "palatino", "book"})
    if (has(n, serif) && !has(n, "sans")) return "serif";
  return "sans-serif";
}

// The pattern owns the string it returns, so it is copied here and callers may destroy the pattern
// afterwards. A missing value gives an empty string.
std::string pattern_string(FcPattern* p, const char* object) {
  FcChar8* s = nullptr;
  if (FcPatternGetString(p, object, 0, &s) != FcResultMatch || !s) return {};
  return reinterpret_cast<const char*>(s);
}

struct Match {
  std::string file, family;
  int index = 0;
};

// The best face for a family at a weight and slant, after fontconfig's aliases.
std::optional<Match> match_family(const std::string& family, const StyleWish& wish) {
  FcPattern* p = FcPatternCreate();
  if (!p) return std::nullopt;
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(p, FC_WEIGHT, wish.weight);
  FcPatternAddInteger(p, FC_SLANT, wish.slant);
  FcPatternAddBool(p, FC_SCALABLE, FcTrue);
  // Both substitutions must run before FcFontMatch: the first applies the configured aliases to
  // the family, the second fills in the properties left unset. The match then returns the nearest
  // font even for an unknown family, so a result alone does not show that the family exists.
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, p, &result);
  FcPatternDestroy(p);
  if (!found) return std::nullopt;
  Match m;
  m.file = pattern_string(found, FC_FILE);
  m.family = pattern_string(found, FC_FAMILY);
  FcPatternGetInteger(found, FC_INDEX, 0, &m.index);
  FcPatternDestroy(found);
  if (m.file.empty()) return std::nullopt;
  return m;
}

// FcFontList returns only fonts that carry the name, where FcFontMatch would offer a near one, so
// an empty result means that no such font is installed.
std::optional<Match> match_postscript(const std::string& postscript_name) {
  FcPattern* p = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, nullptr);
  if (!p || !os) {
    if (p) FcPatternDestroy(p);
    if (os) FcObjectSetDestroy(os);
    return std::nullopt;
  }
  FcPatternAddString(p, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postscript_name.c_str()));
  FcFontSet* set = FcFontList(nullptr, p, os);
  FcPatternDestroy(p);
  FcObjectSetDestroy(os);
  std::optional<Match> m;
  if (set && set->nfont > 0) {
    // Several files may carry the name (a font installed twice): the first sfnt wins.
    m.emplace();
    m->file = pattern_string(set->fonts[0], FC_FILE);
    m->family = pattern_string(set->fonts[0], FC_FAMILY);
    FcPatternGetInteger(set->fonts[0], FC_INDEX, 0, &m->index);
    if (m->file.empty()) m.reset();
  }
  if (set) FcFontSetDestroy(set);
  return m;
}

// Returns the cached face for this file and index, or opens it. Names that resolve to the same
// file share one Face. Failures give null and are not cached, so a later call tries the file
// again.
const Face* open_face(const Match& m) {
  Library& lib = library();
  std::string key = m.file + "#" + std::to_string(m.index);
  if (auto it = lib.faces.find(key); it != lib.faces.end()) return it->second.get();
  FT_Face ft = nullptr;
  if (FT_New_Face(ft_library(), m.file.c_str(), m.index, &ft) != 0) return nullptr;
  if (!FT_IS_SCALABLE(ft)) {
    FT_Done_Face(ft);
    return nullptr;
  }
  auto face = std::make_unique<Face>();
  face->ft = ft;
  // The HarfBuzz face takes its own reference to the FreeType face, and the font its own to the
  // HarfBuzz face, so destroying hb_face below drops only the local reference.
  hb_face_t* hb_face = hb_ft_face_create_referenced(ft);
  face->hb = hb_font_create(hb_face);
  hb_face_destroy(hb_face);
  double upem = ft->units_per_EM > 0 ? ft->units_per_EM : 1000;
  face->units_per_em = upem;
  // With the scale equal to the em, shaping returns positions in font units, which the renderer
  // multiplies by size / units_per_em.
  hb_font_set_scale(face->hb, static_cast<int>(upem), static_cast<int>(upem));
  face->ascender = ft->ascender / upem;
  // FreeType gives a negative descender below the baseline, so the sign is flipped: -434 in an em
  // of 2048 becomes about 0.212.
  face->descender = -ft->descender / upem;
  if (ft->underline_thickness > 0) {
    face->underline_position = ft->underline_position / upem;
    face->underline_thickness = ft->underline_thickness / upem;
  }
  face->strike_thickness = face->underline_thickness;
  // FreeType marks an absent OS/2 table with version 0xFFFF. Zero or negative strikeout values
  // leave the settings made before.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) {
    if (os2->yStrikeoutSize > 0) face->strike_thickness = os2->yStrikeoutSize / upem;
    if (os2->yStrikeoutPosition > 0) face->strike_position = os2->yStrikeoutPosition / upem;
  }
  const Face* out = face.get();
  lib.faces.emplace(key, std::move(face));
  return out;
}

}  // namespace

// The mutex is not recursive: the public functions lock it and then call into detail, so code that
// already holds it must call resolve_font() and not find_font().
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

FT_Library ft_library() {
  Library& lib = library();
  if (!lib.ft && FT_Init_FreeType(&lib.ft) != 0) throw Error("FreeType cannot be initialised");
  return lib.ft;
}

// Tries the exact PostScript name, then the family spelt by the name, then a generic class. A
// listed font that cannot be opened falls through to the next step. The result is cached under the
// requested name, fallbacks included.
ResolvedFont resolve_font(const std::string& postscript_name) {
  ensure_fontconfig();
  Library& lib = library();
  if (auto it = lib.resolved.find(postscript_name); it != lib.resolved.end()) return it->second;

  ResolvedFont out;
  out.use.requested = postscript_name;
  if (!postscript_name.empty()) {
    if (auto m = match_postscript(postscript_name)) {
      if (const Face* f = open_face(*m)) {
        out.face = f;
        out.use.family = m->family;
        out.use.file = m->file;
        out.use.exact = true;
      }
    }
  }
  StyleWish wish = style_from(postscript_name);
  if (!out.face && !postscript_name.empty()) {
    std::string base = postscript_name.substr(0, postscript_name.find('-'));
    std::string family = family_from(base);
    // The probe shows which family fontconfig returns for an unknown name at this weight and
    // slant; the loop below uses it to tell a real match from that default.
    std::optional<Match> probe = match_family(kProbeFamily, wish);
    // Families named with their width or weight ("Arial-Black" is the family Arial
    // Black): when only the plain family is found its nearest face is drawn, but the
    // font counts as missing, since the widths differ.
    std::string family_word;
    size_t dash = postscript_name.find('-');
    if (dash != std::string::npos) family_word = family_from(postscript_name.substr(dash + 1));
    bool names_family = false;
    for (const char* word : {"black", "heavy", "narrow", "condensed", "compressed", "extended", "rounded", "ultra"})
      if (has(lower(family_word), word)) names_family = true;
    std::vector<std::string> candidates;
    // "Arial-Black" tries "Arial Black" and then "Arial", and counts as missing if only the second
    // is found. "Arial-Bold" tries just "Arial".
    if (names_family) candidates.push_back(family + " " + family_word);
    candidates.push_back(family);
    for (size_t c = 0; c < candidates.size(); ++c) {
      std::optional<Match> m = match_family(candidates[c], wish);
      if (!m) continue;
      // Getting the default family means the candidate was not found, unless the candidate is
      // itself that family's name.
      bool is_fallback = probe && lower(m->family) == lower(probe->family) && lower(candidates[c]) != lower(m->family);
      if (is_fallback) continue;
      if (const Face* f = open_face(*m)) {
        out.face = f;
        out.use.family = m->family;
        out.use.file = m->file;
        out.use.missing = names_family && c > 0;
        break;
      }
    }
  }
  if (!out.face) {
    out.use.missing = true;
    std::optional<Match> m = match_family(generic_class(postscript_name), wish);
    if (m) out.face = open_face(*m);
    if (!out.face) {
      // Last resort: plain sans-serif at regular weight, in case the class face cannot be opened.
      // Whichever attempt sets out.face leaves its match in m, so m has a value after the throw
      // below.
      m = match_family("sans-serif", StyleWish{});
      if (m) out.face = open_face(*m);
    }
    if (!out.face) throw Error("no font can be opened for \"" + postscript_name + "\", nor any fallback");
    out.use.family = m->family;
    out.use.file = m->file;
  }
  lib.resolved.emplace(postscript_name, out);
  return out;
}

}  // namespace text::detail

namespace text {

void add_font_folder(const std::string& dir) {
  // fontconfig takes an empty path for the working directory and reads all below it.
  if (dir.empty()) return;
  std::lock_guard lock(detail::library_mutex());
  detail::ensure_fontconfig();
  FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(dir.c_str()));
  // Cached answers may name a fallback for a font this folder now supplies, so all names are
  // looked up afresh.
  detail::library().resolved.clear();
}

bool add_font_file(const std::string& path) {
  std::lock_guard lock(detail::library_mutex());
  detail::ensure_fontconfig();
  bool ok = FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str())) == FcTrue;
  detail::library().resolved.clear();
  return ok;
}

// Opens the face as well as naming it, so it can throw when no font at all can be opened.
FontUse find_font(const std::string& postscript_name) {
  std::lock_guard lock(detail::library_mutex());
  return detail::resolve_font(postscript_name).use;
}

std::vector<FontFace> available_fonts() {
  std::lock_guard lock(detail::library_mutex());
  detail::ensure_fontconfig();
  std::vector<FontFace> out;
  FcPattern* p = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_POSTSCRIPT_NAME, FC_SCALABLE, nullptr);
  FcFontSet* set = p && os ? FcFontList(nullptr, p, os) : nullptr;
  if (p) FcPatternDestroy(p);
  if (os) FcObjectSetDestroy(os);
  if (!set) return out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (int i = 0; i < set->nfont; ++i) {
    FcBool scalable = FcFalse;
    // Only a font that states it is not scalable is dropped; one without the property is kept.
    if (FcPatternGetBool(set->fonts[i], FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
    FontFace f{detail::pattern_string(set->fonts[i], FC_FAMILY), detail::pattern_string(set->fonts[i], FC_STYLE),
               detail::pattern_string(set->fonts[i], FC_POSTSCRIPT_NAME)};
    if (f.family.empty()) continue;
    // The set takes copies of the three names, so f is still intact when it is moved into the
    // list. A font installed twice appears once.
    if (seen.insert({f.family, f.style, f.postscript_name}).second) out.push_back(std::move(f));
  }
  FcFontSetDestroy(set);
  std::sort(out.begin(), out.end(), [](const FontFace& a, const FontFace& b) {
    return std::tie(a.family, a.style, a.postscript_name) < std::tie(b.family, b.style, b.postscript_name);
  });
  return out;
}

}  // namespace text
