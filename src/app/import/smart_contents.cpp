// Contents of smart objects: decoding the embedded file, then the drawing through the
// placement that the PSD reader does on plain pixels.
#include "app/import/smart_contents.h"

#include "image/image.h"

namespace layova {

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
  } catch (const psd::Error& e) {
    out.pixels.reset();
    out.problem = e.what();
  }
  return out;
}

}  // namespace layova
