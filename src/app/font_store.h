// The fonts the page and the type renderer can use: the browser-safe families, the
// font files in the fonts folder (listed, served, and saved from uploads under a name
// of the server's making), and the faces the renderer draws type layers with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/import/layer_document.h"

namespace layova {

// "/upload_font": the largest font file saved. Big CJK fonts reach about 20 MB.
inline constexpr size_t kMaxFontUploadBytes = size_t{32} << 20;
// Longest stem of a saved font's file name, and the names tried before giving up.
inline constexpr size_t kMaxFontNameChars = 64;
inline constexpr int kFontNameAttempts = 100;

// The 14 families every browser offers, sorted by character code.
extern const std::vector<std::string> BROWSER_SAFE_FONTS;

// The entries of `fonts_dir` whose names end in .ttf, .otf, .woff or .woff2 (any
// case), in listing order; empty when nothing stands at the path. Throws
// std::filesystem::filesystem_error when the entry there cannot be listed.
std::vector<std::string> custom_fonts(const std::string& fonts_dir);

// "/get_fonts": {"system": BROWSER_SAFE_FONTS, "custom": custom_fonts(fonts_dir)}.
Json font_catalogue(const std::string& fonts_dir);

// The fonts folder joins the renderer's fonts; only the first call counts (the
// program has one fonts folder).
void use_font_folder(const std::string& fonts_dir);

// "/get_type_fonts": {"families": [...], "faces": [{"family", "style", "postscriptName"}]}.
Json type_fonts();

// "/upload_font": saves `content` in `fonts_dir` when its signature is TTF, OTF, WOFF
// or WOFF2 and it is at most kMaxFontUploadBytes, under font_file_name() (with "-2",
// "-3" ... when taken; an existing file is never replaced), and hands it to the
// renderer. Reply {"success": true, "name"} or an error reply (400, 413, 500).
Reply save_font_upload(const std::string& fonts_dir, const std::string& client_name, const std::string& content);
// The saved name: the client's name reduced to its last path part's stem in
// letters, digits, '-', '_' and blanks ("font" when nothing is left), plus "." and
// the kind the signature gave. It can never name anything outside the folder.
std::string font_file_name(const std::string& client_name, const std::string& kind);

}  // namespace layova
