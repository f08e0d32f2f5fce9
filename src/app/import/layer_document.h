// The layer document the imports answer with: records, ids, the error reply, and
// the shared image encoding (PNG data URIs and thumbnails).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "image/image.h"

namespace layova {

// Member order matters to people reading replies: keep insertion order.
using Json = nlohmann::ordered_json;

// Room for the members of a record or reply. The ordered objects keep their members
// in a vector, and when it grows each member is copied, not moved (its key is const):
// a record holding a layer's image would copy the image each time. Records made with
// room for all their members never grow.
inline constexpr size_t kRecordRoom = 32;

// An empty object with room for `members` members.
inline Json object_with_room(size_t members = kRecordRoom) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// An HTTP reply an import hands back to the route: status and JSON body.
struct Reply {
  int status = 200;
  Json body;
  // When not empty: the reply's JSON text as it goes out, and `body` is unused. The
  // project branch hands a saved project back this way, byte for byte.
  std::string raw_json = {};
};

inline constexpr int kLayerThumbnailSide = 80;
inline constexpr int kWordThumbnailSide = 60;

// "data:image/png;base64," + Base64 of the PNG encoding of an RGBA (or grey-and-alpha)
// image.
std::string image_data_uri(const image::Image& rgba);
// The data URI of a copy shrunk to fit within side x side (never enlarged).
std::string thumbnail_data_uri(const image::Image& rgba, int side);
// The same, given the image's own data URI: an image that already fits has the same
// PNG as its thumbnail, so the URI is copied instead of encoded a second time.
std::string thumbnail_data_uri(const image::Image& rgba, int side, const std::string& image_uri);
// RFC 4648 Base64, standard alphabet, padded, no line breaks.
std::string base64_encode(const uint8_t* data, size_t size);
// The bytes of such a text (padding optional); nullopt when it holds anything else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// {"success": true, "width", "height", "layers"}, status 200.
Reply layer_document_reply(int width, int height, Json layers);
// {"success": false, "error": prefix + description}, status 500.
Reply error_reply(const std::string& prefix, const std::string& description);
// prefix + n + "_" + current Unix time in whole seconds.
std::string timed_layer_id(const std::string& prefix, long long n);

}  // namespace layova
