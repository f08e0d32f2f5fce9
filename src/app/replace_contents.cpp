/*
 * Puts a new picture into a smart object's layer and describes the result as JSON.
 * replace_contents opens the document and leaves the work to draw_replacement, which reads the
 * layer's placement, finds the canvas box it covers, draws the picture there, runs the smart
 * filters and trims the result to its visible pixels. A failure travels back as a finished Reply
 * in the variant, so that alternative is tested first. ReplacedLayer points at a layer of the
 * document, which must therefore outlive it.
 */
#include "app/replace_contents.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/error_codes.h"
#include "app/layer_ids.h"

namespace layova {

namespace {

// Points along each edge of the contents' rectangle whose landing places bound the
// drawing: a warp bends the edges, and the box of the corners alone would cut it.
constexpr int kEdgeSamples = 64;

// Judged by the leading bytes, never by the file name. The size tests keep short input from being
// read past its end. PSD and PSB share the signature "8BPS" and differ in the version after it,
// whose low byte is b[5].
const char* picture_kind(const std::string& b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xff && static_cast<uint8_t>(b[1]) == 0xd8) return "jpeg";
  if (b.size() >= 6 && std::memcmp(b.data(), "8BPS", 4) == 0) return b[5] == 2 ? "psb" : "psd";
  return "other";
}

// A rectangle in canvas pixels; a width or height of 0 means that it covers nothing.
struct Box {
  int left = 0, top = 0, width = 0, height = 0;
};

// The canvas rectangle the placed contents cover, grown by `margin`, inside the canvas.
Box placed_box(const psd::SmartObject& so, int margin, int canvas_w, int canvas_h) {
  // The bounds start inside out, so the first finite point sets all four; if none is finite, minx
  // stays above maxx and the empty box is returned.
  double minx = 1e300, miny = 1e300, maxx = -1e300, maxy = -1e300;
  auto take = [&](double u, double v) {
    const psd::PlacePoint p = psd::place_point(so, u, v);
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
  };
  // Both ends are included, so i = 0 and i = 64 take the corners. On contents 640 wide the samples
  // lie 10 apart.
  for (int i = 0; i <= kEdgeSamples; ++i) {
    const double t = double(i) / kEdgeSamples;
    take(t * so.width, 0);
    take(t * so.width, so.height);
    take(0, t * so.height);
    take(so.width, t * so.height);
  }
  Box b;
  if (minx > maxx) return b;
  // One pixel is added on each side beyond the margin. With x from 10.4 to 50.2, no margin and a
  // canvas 100 wide, l is 9 and r is 52, so the width is 43. The clamping is done in doubles,
  // before the casts, so a placement far off the canvas cannot overflow an int.
  const double l = std::max(0.0, std::floor(minx) - 1 - margin), t = std::max(0.0, std::floor(miny) - 1 - margin);
  const double r = std::min(double(canvas_w), std::ceil(maxx) + 1 + margin);
  const double btm = std::min(double(canvas_h), std::ceil(maxy) + 1 + margin);
  if (r <= l || btm <= t) return b;
  b.left = static_cast<int>(l), b.top = static_cast<int>(t);
  b.width = static_cast<int>(r - l), b.height = static_cast<int>(btm - t);
  return b;
}

// The drawn pixels cut to the rectangle they are not transparent in (at least one
// pixel), with their place on the canvas.
Box trim(psd::Pixels& px, Box at) {
  // Inclusive bounds of the pixels with a nonzero alpha; x1 stays -1 when there are none, and the
  // pixel at 0, 0 is kept then.
  int x0 = px.width, y0 = px.height, x1 = -1, y1 = -1;
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x)
      if (px.data[(size_t(y) * px.width + x) * 4 + 3]) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  if (x1 < 0) x0 = y0 = x1 = y1 = 0;
  // Nothing to cut. For the single pixel drawn for an empty box this returns that box with its
  // zero size, so callers take the size from px and only the place from the result.
  if (x0 == 0 && y0 == 0 && x1 == px.width - 1 && y1 == px.height - 1) return at;
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  std::vector<uint8_t> cut(size_t(w) * h * 4);
  // Rows are copied one by one because the source rows are longer. With x0 = 2, y0 = 1 and a
  // source 10 wide, the first row starts at byte (1 * 10 + 2) * 4 = 48.
  for (int y = 0; y < h; ++y)
    std::memcpy(&cut[size_t(y) * w * 4], &px.data[(size_t(y + y0) * px.width + x0) * 4], size_t(w) * 4);
  px.data = std::move(cut);
  px.width = w, px.height = h;
  return Box{at.left + x0, at.top + y0, w, h};
}

Json box_json(const Box& b) { return {{"left", b.left}, {"top", b.top}, {"width", b.width}, {"height", b.height}}; }

}  // namespace

std::optional<ContentsFit> contents_fit(const std::string& name) {
  if (name == "fill") return ContentsFit::Fill;
  if (name == "fit") return ContentsFit::Fit;
  return std::nullopt;
}

std::variant<ReplacedLayer, Reply> draw_replacement(const psd::Document& doc, const std::string& layer_id,
                                                    const std::string& picture, const std::string& picture_name,
                                                    ContentsFit fit, bool with_contents) {
  auto failure = [](int status, ErrorCode code, const std::string& why) { return coded_error_reply(code, "", why, status); };
  ReplacedLayer out;
  psd::Layer* layer = layer_of_id(doc, layer_id);
  if (!layer) return failure(400, ErrorCode::kBadRequest, "the layer " + layer_id + " is not in the document");
  out.layer = layer;
  std::optional<psd::SmartObject> so;
  // An exception means placement data that cannot be read (422); an empty result means a layer of
  // another kind (400).
  try {
    so = psd::smart_object(*layer);
  } catch (const psd::Error& e) {
    return failure(422, ErrorCode::kDamaged, std::string("the layer's placement cannot be read: ") + e.what());
  }
  if (!so) {
    return failure(400, ErrorCode::kNotASmartObject,
                   "the layer '" + layer->name() + "' is no smart object, so '" + picture_name + "' cannot replace its contents");
  }
  out.placement = *so;
  out.kind = picture_kind(picture);
  if (out.kind == "other")
    return failure(422, ErrorCode::kBadImage, "'" + picture_name + "' is not a PNG, JPEG or PSD image, so it cannot replace the contents");

  // Planned before the box is computed, since the box grows by the filters' margin.
  out.filters = plan_smart_filters(*so);
  const std::vector<uint8_t> bytes(picture.begin(), picture.end());
  Box box;
  try {
    box = placed_box(*so, out.filters.margin, doc.width(), doc.height());
  } catch (const psd::Error& e) {
    return failure(422, ErrorCode::kDamaged, std::string("the layer's placement cannot be drawn: ") + e.what());
  }
  ContentsPicture drawn;
  // Drawn over at least one pixel, so a placement outside the canvas still says
  // whether the picture can be drawn; nothing of it shows there.
  drawn = replace_smart_contents(doc, *layer, bytes, picture_name, fit, box.left, box.top, std::max(1, box.width),
                                 std::max(1, box.height));
  if (!drawn.pixels) return failure(422, ErrorCode::kBadImage, drawn.problem);
  if (box.width <= 0 || box.height <= 0) std::fill(drawn.pixels->data.begin(), drawn.pixels->data.end(), 0);
  // The filters run before the trim: they need the transparent margin around the picture, and what
  // they draw there must count as visible.
  apply_smart_filters(out.filters, *drawn.pixels);
  const Box at = trim(*drawn.pixels, box);
  out.pixels = std::move(*drawn.pixels);
  // The pixels were drawn relative to the box, so their place on the canvas is the box's corner
  // moved by what trim cut off.
  out.pixels.left = at.left;
  out.pixels.top = at.top;

  // The picture itself: its size for the page, fitted for the file the object holds.
  psd::LinkedFile file;
  file.name = picture_name;
  file.kind = out.kind == "png" ? psd::LinkedFile::Kind::PNG
              : out.kind == "jpeg" ? psd::LinkedFile::Kind::JPEG
              : out.kind == "psb" ? psd::LinkedFile::Kind::PSB : psd::LinkedFile::Kind::PSD;
  file.bytes = bytes;
  // Decoded again on its own, because the drawn pixels have the size of the trimmed box and not
  // the picture's.
  ContentsPicture pic = decode_contents(file);
  // A picture that fails to decode here is an error only when the fitted contents were asked for;
  // otherwise its width and height stay 0.
  if (pic.pixels) {
    out.picture_width = pic.pixels->width;
    out.picture_height = pic.pixels->height;
    if (with_contents) {
      try {
        out.contents = fitted_contents(*so, *pic.pixels, fit);
      } catch (const psd::Error& e) {
        return failure(422, ErrorCode::kBadImage, "'" + picture_name + "' cannot be fitted to the contents: " + e.what());
      }
    }
  } else if (with_contents) {
    return failure(422, ErrorCode::kBadImage, pic.problem);
  }
  return out;
}

Reply replace_contents(const std::string& document_path, const std::string& layer_id, const std::string& picture,
                       const std::string& picture_name, ContentsFit fit) {
  // Declared outside the try block because r.layer points into the document until the reply is
  // built.
  std::unique_ptr<psd::Document> doc;
  try {
    doc = psd::Document::open_file(document_path);
  } catch (const psd::Error& e) {
    return coded_error_reply(error_code_of(e.code()), "", std::string("the document cannot be read: ") + e.what(), 422);
  }
  auto drawn = draw_replacement(*doc, layer_id, picture, picture_name, fit);
  if (auto* reply = std::get_if<Reply>(&drawn)) return std::move(*reply);
  ReplacedLayer& r = std::get<ReplacedLayer>(drawn);
  const Box at{r.pixels.left, r.pixels.top, r.pixels.width, r.pixels.height};
  image::Image img;
  img.width = r.pixels.width;
  img.height = r.pixels.height;
  img.mode = image::Mode::RGBA;
  // Takes the pixel data out of r; from here on the size and place come from img and at.
  img.pixels = std::move(r.pixels.data);
  Json applied = Json::array(), not_applied = Json::array();
  // A filter without a name is listed by its id, so each applied filter has an entry.
  for (const auto& f : r.filters.applied) applied.push_back(f.name.empty() ? f.id : f.name);
  for (const auto& name : r.filters.not_applied) not_applied.push_back(name);
  const std::string image = image_data_uri(img);
  const psd::Layer& layer = *r.layer;
  Json body{{"success", true},
            {"image", image},
            {"thumbnail", thumbnail_data_uri(img, kLayerThumbnailSide, image)},
            {"bounds", box_json(at)},
            {"layerBounds", box_json(Box{layer.left(), layer.top(), layer.width(), layer.height()})},
            {"fit", fit == ContentsFit::Fill ? "fill" : "fit"},
            {"contents", {{"name", picture_name}, {"kind", r.kind}, {"width", r.picture_width}, {"height", r.picture_height}}},
            {"filters", {{"applied", std::move(applied)}, {"notApplied", std::move(not_applied)}}}};
  return Reply{200, std::move(body)};
}

}  // namespace layova
