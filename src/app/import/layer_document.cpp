#include "app/import/layer_document.h"

#include <ctime>
#include <utility>

#include "app/import/timing.h"

namespace layova {

Picture image_picture(const image::Image& rgba) {
  timing::Scope scope(timing::kEncode);
  return Picture{image::encode_png(rgba)};
}

Picture thumbnail_picture(const image::Image& rgba, int side) {
  image::Image small;
  {
    timing::Scope scope(timing::kThumbnail);
    small = image::shrink_to_fit(rgba, side);
  }
  return image_picture(small);
}

Picture thumbnail_picture(const image::Image& rgba, int side, const Picture& image) {
  if (rgba.width <= side && rgba.height <= side) return image;
  return thumbnail_picture(rgba, side);
}

std::string image_data_uri(const image::Image& rgba) { return data_uri(image_picture(rgba)); }

std::string thumbnail_data_uri(const image::Image& rgba, int side) { return data_uri(thumbnail_picture(rgba, side)); }

std::string thumbnail_data_uri(const image::Image& rgba, int side, const std::string& image_uri) {
  if (rgba.width <= side && rgba.height <= side) return image_uri;
  return thumbnail_data_uri(rgba, side);
}

Reply layer_document_reply(LayerDocument document) {
  Reply reply;
  reply.status = 200;
  reply.document = std::move(document);
  return reply;
}

Reply error_reply(const std::string& prefix, const std::string& description) {
  Reply reply;
  reply.status = 500;
  reply.body = Json::object();
  reply.body["success"] = false;
  reply.body["error"] = prefix + description;
  return reply;
}

std::string timed_layer_id(const std::string& prefix, long long n) {
  return prefix + std::to_string(n) + "_" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace layova
