/*
 * Answers a request to draw one type layer. The JSON body becomes a type spec, the renderer draws
 * it within bounds taken from the document's size, and the layer's effects, if the record carries
 * them, are drawn around the result. The pixels then go out as a data URI together with their
 * position and the fonts used. Problems in the input are raised as text::Error along the way and
 * turned into a 400 reply in one place at the end.
 */
#include "app/text_rendering.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/error_codes.h"
#include "app/import/text_style.h"
#include "image/image.h"
#include "psd/psd.h"
#include "text/type_render.h"

namespace layova {

namespace {

Json font_use_json(const text::FontUse& use) {
  return Json{{"requested", use.requested}, {"family", use.family}, {"exact", use.exact}, {"missing", use.missing}};
}

}  // namespace

Reply render_text_reply(const std::string& body) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next test
  // catches along with arrays and plain values.
  Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object())
    return coded_error_reply(ErrorCode::kBadRequest, "", "the request is no JSON object", 400);
  auto member_int = [&](const char* key, int fallback) {
    auto it = request.find(key);
    // The number is clamped as a double before the cast, because converting a double outside int's
    // range is undefined: 1e12 becomes 1000000, 2.7 becomes 2. A missing or non-numeric member
    // gives the fallback.
    return it != request.end() && it->is_number() ? static_cast<int>(std::clamp(it->get<double>(), -1e6, 1e6)) : fallback;
  };
  try {
    auto record = request.find("text");
    if (record == request.end()) throw text::Error("text: the text style record is missing");
    text::TypeSpec spec = type_spec_from_json(*record, member_int("left", 0), member_int("top", 0));
    // Drawn over the document and as far again around it: a layer may be moved
    // partly off the canvas, but never grows without bound.
    int width = std::clamp(member_int("width", kRenderTextDefaultSide), 1, kRenderTextMaxSide);
    int height = std::clamp(member_int("height", kRenderTextDefaultSide), 1, kRenderTextMaxSide);
    // A width of 4000 gives -4000 and 12000 here; at the largest side, 30000, the product 90000
    // still fits an int.
    text::Rendering drawn = text::render_type(spec, text::Clip{-width, -height, width * 3, height * 3});
    // The layer's own effects around the new words, drawn by the reader as at import.
    if (auto fx = record->find("effects"); fx != record->end() && !fx->is_null() && drawn.width > 0) {
      if (!fx->is_string()) throw text::Error("text.effects: the effects text the import gave is expected");
      std::optional<std::vector<uint8_t>> data = base64_decode(fx->get_ref<const std::string&>());
      if (!data) throw text::Error("text.effects: not Base64");
      psd::Pixels px;
      px.width = drawn.width;
      px.height = drawn.height;
      px.left = drawn.left;
      px.top = drawn.top;
      px.data = std::move(drawn.rgba);
      try {
        psd::draw_layer_effects(*data, px, width, height);
      } catch (const psd::Error& e) {
        // Rethrown as text::Error so that the catch at the end answers 400 for broken effects data
        // too.
        throw text::Error(std::string("text.effects: ") + e.what());
      }
      // Position and size are taken back along with the pixels, since effects can reach beyond the
      // words; the bounds in the reply must describe the image sent.
      drawn.left = px.left;
      drawn.top = px.top;
      drawn.width = px.width;
      drawn.height = px.height;
      drawn.rgba = std::move(px.data);
    }
    Json reply = object_with_room();
    reply["success"] = true;
    if (drawn.width > 0) {
      image::Image img;
      img.width = drawn.width;
      img.height = drawn.height;
      img.mode = image::Mode::RGBA;
      img.pixels = std::move(drawn.rgba);
      reply["image"] = image_data_uri(img);
    } else {
      // Words that leave nothing to show are still a success: the image is null, but bounds and
      // fonts are sent.
      reply["image"] = nullptr;
    }
    reply["bounds"] = Json{{"left", drawn.left}, {"top", drawn.top}, {"width", drawn.width}, {"height", drawn.height}};
    Json fonts = Json::array();
    for (const text::FontUse& use : drawn.fonts) fonts.push_back(font_use_json(use));
    reply["fonts"] = std::move(fonts);
    return Reply{200, std::move(reply)};
  } catch (const text::Error& e) {
    return coded_error_reply(ErrorCode::kBadRequest, "", e.what(), 400);
  }
}

}  // namespace layova
