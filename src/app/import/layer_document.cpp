#include "app/import/layer_document.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "app/import/timing.h"

namespace layova {

namespace {

constexpr char kDataUriPrefix[] = "data:image/png;base64,";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes straight onto the end of `out`, so a data URI is built without a second
// copy of its (often many megabytes of) Base64 text.
void append_base64(std::string& out, const uint8_t* data, size_t size) {
  size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4);
  char* dst = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *dst++ = kBase64Alphabet[(v >> 18) & 63];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = kBase64Alphabet[(v >> 6) & 63];
    *dst++ = kBase64Alphabet[v & 63];
  }
  size_t rest = size - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    *dst++ = kBase64Alphabet[(v >> 18) & 63];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::string png_data_uri(const image::Image& rgba) {
  std::vector<uint8_t> png;
  {
    timing::Scope scope(timing::kEncode);
    png = image::encode_png(rgba);
  }
  std::string uri = kDataUriPrefix;
  append_base64(uri, png.data(), png.size());
  return uri;
}

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  std::string out;
  append_base64(out, data, size);
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=' && text.size() % 4 != 1) text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* at = std::strchr(kBase64Alphabet, c);
    if (c == '\0' || !at) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(at - kBase64Alphabet);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

std::string image_data_uri(const image::Image& rgba) { return png_data_uri(rgba); }

std::string thumbnail_data_uri(const image::Image& rgba, int side) {
  image::Image small;
  {
    timing::Scope scope(timing::kThumbnail);
    small = image::shrink_to_fit(rgba, side);
  }
  return png_data_uri(small);
}

std::string thumbnail_data_uri(const image::Image& rgba, int side, const std::string& image_uri) {
  if (rgba.width <= side && rgba.height <= side) return image_uri;
  return thumbnail_data_uri(rgba, side);
}

Reply layer_document_reply(int width, int height, Json layers) {
  Reply reply;
  reply.status = 200;
  reply.body = Json::object();
  reply.body["success"] = true;
  reply.body["width"] = width;
  reply.body["height"] = height;
  reply.body["layers"] = layers.is_null() ? Json::array() : std::move(layers);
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
