// New contents for a smart object, fitted and drawn through the layer's placement.
#include "app/import/smart_replace.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace layova {

namespace {

// The kind of image the bytes hold, by their signature.
psd::LinkedFile::Kind sniff(const std::vector<uint8_t>& b) {
  static const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), png, 8) == 0) return psd::LinkedFile::Kind::PNG;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return psd::LinkedFile::Kind::JPEG;
  if (b.size() >= 6 && std::memcmp(b.data(), "8BPS", 4) == 0)
    return b[5] == 2 ? psd::LinkedFile::Kind::PSB : psd::LinkedFile::Kind::PSD;
  return psd::LinkedFile::Kind::Other;
}

}  // namespace

ContentsPicture replace_smart_contents(const psd::Document& doc, const psd::Layer& layer,
                                       const std::vector<uint8_t>& bytes, const std::string& file_name,
                                       ContentsFit fit, int left, int top, int width, int height) {
  ContentsPicture out;
  try {
    const auto so = psd::smart_object(layer);
    if (!so) {
      out.problem = "the layer '" + layer.name() + "' is no smart object, so its contents cannot be replaced";
      return out;
    }
    psd::LinkedFile file;
    file.name = file_name;
    file.kind = sniff(bytes);
    if (file.kind == psd::LinkedFile::Kind::Other) {
      out.problem = "'" + file_name + "' is not a PNG, JPEG or PSD image, so it cannot replace the contents";
      return out;
    }
    file.size = bytes.size();
    file.bytes = bytes;
    ContentsPicture picture = decode_contents(file);
    if (!picture.pixels) return picture;
    if (!(so->width > 0) || !(so->height > 0)) {
      out.problem = "the smart object '" + layer.name() + "' does not store its contents' size";
      return out;
    }

    // The picture scaled about the centre of the contents' rectangle: by the larger
    // ratio to fill it, the smaller to fit inside it.
    const psd::Pixels& pic = *picture.pixels;
    const double sx = so->width / pic.width, sy = so->height / pic.height;
    const double s = fit == ContentsFit::Fill ? std::max(sx, sy) : std::min(sx, sy);
    const double w = pic.width * s, h = pic.height * s;
    const double x0 = (so->width - w) / 2, y0 = (so->height - h) / 2;
    // The fitted picture in the contents' own coordinates, then that rectangle drawn
    // through the placement: one map, drawn once, so the picture is resampled once.
    psd::SmartObject placed = *so;
    placed.width = pic.width;
    placed.height = pic.height;
    for (int c = 0; c < 4; ++c) {
      const double u = (c == 1 || c == 2) ? x0 + w : x0;
      const double v = (c >= 2) ? y0 + h : y0;
      placed.corners[c] = psd::place_point(*so, u, v);
    }
    if (!so->warp.is_none()) {
      // A warp bends the contents' rectangle as a whole: fit the picture first.
      psd::SmartObject fitting;
      fitting.width = pic.width;
      fitting.height = pic.height;
      fitting.corners[0] = {x0, y0};
      fitting.corners[1] = {x0 + w, y0};
      fitting.corners[2] = {x0 + w, y0 + h};
      fitting.corners[3] = {x0, y0 + h};
      const int cw = std::max(1, static_cast<int>(std::lround(so->width)));
      const int ch = std::max(1, static_cast<int>(std::lround(so->height)));
      psd::Pixels fitted = psd::draw_placed(pic, fitting, 0, 0, cw, ch);
      psd::SmartObject whole = *so;
      out.pixels = psd::draw_placed(fitted, whole, left, top, width, height);
    } else {
      out.pixels = psd::draw_placed(pic, placed, left, top, width, height);
    }
    to_document_mode(doc, *out.pixels);
  } catch (const psd::Error& e) {
    out.pixels.reset();
    out.problem = "'" + file_name + "' could not be drawn into the smart object: " + e.what();
  }
  return out;
}

}  // namespace layova
