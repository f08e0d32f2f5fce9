// Contents of smart objects: decoding the embedded file, then the drawing through the
// placement that the PSD reader does on plain pixels.
#include "app/import/smart_contents.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/image.h"

namespace layova {

namespace {

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// RGB contents as a grey document shows them: the luminance of the sRGB colour in
// linear light, encoded again with the sRGB curve. Measured against the grey corpus'
// stored smart objects this reproduces them best (33.3 dB on average, against 27.3
// for Rec. 601 weights on the encoded values, 33.0 for a 2.2 gamma, 31.8 for L*).
void to_document_gray(psd::Pixels& px) {
  uint16_t linear[256];  // the sRGB decoding, in 1/65535
  for (int v = 0; v < 256; ++v) linear[v] = static_cast<uint16_t>(std::lround(srgb_to_linear(v / 255.0) * 65535));
  for (size_t i = 0; i + 3 < px.data.size(); i += 4) {
    const double y =
        (0.2126 * linear[px.data[i]] + 0.7152 * linear[px.data[i + 1]] + 0.0722 * linear[px.data[i + 2]]) / 65535;
    const double v = y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
    const uint8_t q = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    px.data[i] = px.data[i + 1] = px.data[i + 2] = q;
  }
}

// An embedded document whose merged image has no alpha channel stores it flattened
// onto white; its transparency is what its shown layers cover. Their coverage is
// taken as the alpha and the white taken back out of the colours. A document whose
// layers cover nothing (or that has none) stays as stored.
void restore_merged_alpha(const psd::Document& doc, psd::Pixels& merged) {
  std::vector<float> clear(size_t(merged.width) * merged.height, 1.0f);  // how much shows through
  bool any = false;
  for (const psd::Layer* layer : doc.walk()) {
    if (layer->is_group() || !layer->is_visible()) continue;
    const auto px = layer->render();
    if (!px || px->kind != psd::Pixels::Kind::RGBA) continue;
    double opacity = layer->opacity() / 255.0;
    for (const psd::Layer* g = layer->parent(); g; g = g->parent()) opacity *= g->opacity() / 255.0;
    for (int y = 0; y < px->height; ++y) {
      const int cy = px->top + y;
      if (cy < 0 || cy >= merged.height) continue;
      for (int x = 0; x < px->width; ++x) {
        const int cx = px->left + x;
        if (cx < 0 || cx >= merged.width) continue;
        const float a = static_cast<float>(px->data[(size_t(y) * px->width + x) * 4 + 3] / 255.0 * opacity);
        clear[size_t(cy) * merged.width + cx] *= 1 - a;
        any = any || a > 0;
      }
    }
  }
  if (!any) return;
  for (size_t i = 0; i < clear.size(); ++i) {
    uint8_t* p = &merged.data[i * 4];
    const float a = 1 - clear[i];
    if (a <= 0) {
      p[0] = p[1] = p[2] = p[3] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c)
      p[c] = static_cast<uint8_t>(std::lround(std::clamp((p[c] - 255.0f * (1 - a)) / a, 0.0f, 255.0f)));
    p[3] = static_cast<uint8_t>(std::lround(a * 255));
  }
}

bool opaque(const psd::Pixels& px) {
  for (size_t i = 3; i < px.data.size(); i += 4)
    if (px.data[i] != 255) return false;
  return true;
}

}  // namespace

ContentsPicture decode_contents(const psd::LinkedFile& file) {
  ContentsPicture out;
  const std::string named = "'" + file.name + "'";
  if (file.external && file.bytes.empty()) {
    out.problem = "the contents are linked from the file " + named + ", which the document does not hold";
    return out;
  }
  try {
    switch (file.kind) {
      case psd::LinkedFile::Kind::PNG:
      case psd::LinkedFile::Kind::JPEG: {
        image::Image img = image::decode_rgba(file.bytes.data(), file.bytes.size());
        psd::Pixels px;
        px.width = img.width;
        px.height = img.height;
        px.kind = psd::Pixels::Kind::RGBA;
        px.data = std::move(img.pixels);
        out.pixels = std::move(px);
        break;
      }
      case psd::LinkedFile::Kind::PSD:
      case psd::LinkedFile::Kind::PSB: {
        auto doc = psd::Document::open_memory(file.bytes);
        std::string missing;
        out.pixels = doc->merged(&missing);
        if (!out.pixels) out.problem = "the embedded document " + named + " holds no merged image";
        else if (!missing.empty()) out.problem = "the embedded document " + named + ": " + missing;
        if (!out.problem.empty()) out.pixels.reset();
        else if (out.pixels->kind == psd::Pixels::Kind::RGBA && opaque(*out.pixels)) restore_merged_alpha(*doc, *out.pixels);
        break;
      }
      case psd::LinkedFile::Kind::Other:
        out.problem = "the embedded file " + named + " is of a kind this program does not draw";
        break;
    }
  } catch (const psd::Error& e) {
    out.pixels.reset();
    out.problem = "the embedded file " + named + " is damaged: " + e.what();
  } catch (const image::Error& e) {
    out.pixels.reset();
    out.problem = "the embedded file " + named + " is damaged: " + e.what();
  }
  return out;
}

void to_document_mode(const psd::Document& doc, psd::Pixels& px) {
  if (doc.color_mode() == psd::ColorMode::Grayscale) to_document_gray(px);
}

ContentsPicture draw_smart_object(const psd::Document& doc, const psd::Layer& layer, int left, int top, int width,
                                  int height) {
  ContentsPicture out;
  try {
    const auto so = psd::smart_object(layer);
    if (!so) {
      out.problem = "the layer is no smart object";
      return out;
    }
    std::string problem;
    const auto file = psd::linked_file(doc, so->unique_id, &problem);
    if (!file) {
      out.problem = "the document holds no contents for the smart object (id " + so->unique_id + ")" +
                    (problem.empty() ? "" : ": " + problem);
      return out;
    }
    ContentsPicture contents = decode_contents(*file);
    if (!contents.pixels) return contents;
    out.pixels = psd::draw_placed(*contents.pixels, *so, left, top, width, height);
    to_document_mode(doc, *out.pixels);
  } catch (const psd::Error& e) {
    out.pixels.reset();
    out.problem = e.what();
  }
  return out;
}

}  // namespace layova
