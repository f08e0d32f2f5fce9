// What the imports share to make a layer document (document/document.h): the PNG
// pictures of images and their thumbnails, layer ids, and the replies of success and
// failure.
#pragma once

#include <string>

#include "document/base64.h"
#include "document/document.h"
#include "image/image.h"

namespace layova {

inline constexpr int kLayerThumbnailSide = 80;
inline constexpr int kWordThumbnailSide = 60;

// The PNG encoding of an RGBA (or grey-and-alpha) image.
Picture image_picture(const image::Image& rgba);
// The picture of a copy shrunk to fit within side x side (never enlarged).
Picture thumbnail_picture(const image::Image& rgba, int side);
// The same, given the image's own picture: an image that already fits has the same
// PNG as its thumbnail, so the bytes are copied instead of encoded a second time.
Picture thumbnail_picture(const image::Image& rgba, int side, const Picture& image);

// The data URIs of those pictures, for replies that are no layer document.
std::string image_data_uri(const image::Image& rgba);
std::string thumbnail_data_uri(const image::Image& rgba, int side);
std::string thumbnail_data_uri(const image::Image& rgba, int side, const std::string& image_uri);

// The reply of a document an import made, status 200; the route writes it.
Reply layer_document_reply(LayerDocument document);
// {"success": false, "error": prefix + description}, status 500.
Reply error_reply(const std::string& prefix, const std::string& description);
// prefix + n + "_" + current Unix time in whole seconds.
std::string timed_layer_id(const std::string& prefix, long long n);

}  // namespace layova
