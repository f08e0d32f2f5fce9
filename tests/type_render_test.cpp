// The type renderer against the corpus: a type layer re-drawn from its engine data
// (through the record the import sends, as an edit with unchanged words does) must
// match the pixels Photoshop stored for it. Then layout on generated specs (runs,
// alignment, transforms) and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/import/text_style.h"
#include "psd/psd.h"
#include "test_support.h"
#include "text/type_render.h"

namespace {

using layova::Json;
using testing_support::corpus_path;

// PSNR (dB) of two RGBA images placed on the canvas, over the union of their
// rectangles, on premultiplied colour plus alpha: transparent pixels compare equal
// whatever colour they store.
struct Placed {
  int left = 0, top = 0, width = 0, height = 0;
  const std::vector<uint8_t>* rgba = nullptr;
  void at(int x, int y, double out[4]) const {
    x -= left, y -= top;
    if (x < 0 || y < 0 || x >= width || y >= height) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    const uint8_t* p = rgba->data() + (static_cast<size_t>(y) * width + x) * 4;
    double a = p[3] / 255.0;
    out[0] = p[0] * a, out[1] = p[1] * a, out[2] = p[2] * a, out[3] = p[3];
  }
};

double psnr(const Placed& a, const Placed& b) {
  int l = std::min(a.left, b.left), t = std::min(a.top, b.top);
  int r = std::max(a.left + a.width, b.left + b.width), bt = std::max(a.top + a.height, b.top + b.height);
  double se = 0;
  long long n = 0;
  for (int y = t; y < bt; ++y)
    for (int x = l; x < r; ++x) {
      double pa[4], pb[4];
      a.at(x, y, pa);
      b.at(x, y, pb);
      for (int c = 0; c < 4; ++c) se += (pa[c] - pb[c]) * (pa[c] - pb[c]);
      n += 4;
    }
  if (n == 0) return 0;
  double mse = se / static_cast<double>(n);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

text::Clip canvas_clip(const psd::Document& doc) {
  return {-doc.width(), -doc.height(), doc.width() * 3, doc.height() * 3};
}

struct LayerFigure {
  std::string document, layer, fonts;
  bool fonts_installed = true;
  double db = 0;
};

// Re-draws every type layer of a document through the import's record.
std::vector<LayerFigure> redraw_type_layers(const std::string& name) {
  std::vector<LayerFigure> figures;
  auto doc = psd::Document::open_file(corpus_path(name));
  for (psd::Layer* layer : doc->walk()) {
    if (layer->kind() != "type") continue;
    LayerFigure f;
    f.document = name;
    f.layer = layer->name();
    Json record = layova::extract_type_record(*layer, 72, layer->height());
    text::TypeSpec spec = layova::type_spec_from_json(record);
    text::Rendering drawn = text::render_type(spec, canvas_clip(*doc));
    for (const text::FontUse& use : drawn.fonts) {
      f.fonts += (f.fonts.empty() ? "" : ", ") + use.requested + " -> " + use.family +
                 (use.exact ? "" : use.missing ? " (missing)" : " (substitute)");
      if (use.missing) f.fonts_installed = false;
    }
    std::optional<psd::Pixels> stored = layer->raw_pixels();
    if (!stored || stored->kind != psd::Pixels::Kind::RGBA) continue;
    f.db = psnr({layer->left(), layer->top(), stored->width, stored->height, &stored->data},
                {drawn.left, drawn.top, drawn.width, drawn.height, &drawn.rgba});
    figures.push_back(f);
  }
  return figures;
}

struct Expected {
  const char* document;
  const char* layer;
  double min_db;  // measured figure less a margin: a guard against layout regressions
};

// Layers whose fonts the test set-up installs as metric-compatible substitutes
// (Arial -> Arimo or Liberation Sans, Times New Roman -> Tinos). The substitutes'
// outlines differ from Photoshop's fonts at the pixel level, so these figures sit
// well below what the same font would give; a misplaced or mis-sized layer drops
// under 12 dB.
const Expected kRequired[] = {
    {"text.psd", "Line 1 Line 2 Line 3 and text", 27},  // three paragraphs
    {"blend-and-clipping.psd", "clipping", 20},
    {"blend-and-clipping.psd", "interior clipping", 20},  // two paragraphs
    {"blend-and-clipping.psd", "none", 21.5},
    {"blend-and-clipping.psd", "interior", 19.5},
    {"layers/type-layer.psd", "A", 17.5},            // centred paragraph text in a box
    {"adjustment-fillers.psd", "TEXT", 20.5},        // centred paragraph text in a box
    {"effect-stroke-gradient.psd", "Text", 12},      // bold, centred in a box
    {"clip-adjustment.psd", "a", 16},                // two style runs
    {"pen-text.psd", "Борис ельцин", 20},             // Cyrillic, Times New Roman
};

// Every other document with type layers: printed, not required (fonts that are not
// installed, Courier whose stored face is Apple's, not the PostScript Courier).
const char* const kOther[] = {"text.psb", "pen-text.psb", "layer_effects.psd", "masks.psd", "masks2.psd",
                              "artboard.psd"};

TEST(TypeRender, NoOpRedrawMatchesStoredLayers) {
  std::vector<std::string> documents;
  for (const Expected& e : kRequired)
    if (std::find(documents.begin(), documents.end(), e.document) == documents.end()) documents.push_back(e.document);
  for (const char* d : kOther) documents.push_back(d);
  size_t checked = 0;
  for (const std::string& name : documents) {
    for (const LayerFigure& f : redraw_type_layers(name)) {
      std::printf("  %-28s %-24s %6.1f dB  %s\n", f.document.c_str(), f.layer.c_str(), f.db, f.fonts.c_str());
      for (const Expected& e : kRequired) {
        if (f.document != e.document || f.layer != e.layer) continue;
        ++checked;
        EXPECT_TRUE(f.fonts_installed) << f.document << " / " << f.layer << ": " << f.fonts;
        EXPECT_GE(f.db, e.min_db) << f.document << " / " << f.layer << " (" << f.fonts << ")";
      }
    }
  }
  EXPECT_EQ(checked, std::size(kRequired));
}

}  // namespace
