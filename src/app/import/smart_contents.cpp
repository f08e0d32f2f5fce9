// Contents of smart objects: decoding the embedded file, then the drawing through the
// placement that the PSD reader does on plain pixels.
#include "app/import/smart_contents.h"

#include <algorithm>
#include <cmath>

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
