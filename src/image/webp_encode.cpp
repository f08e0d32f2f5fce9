#include "image/webp_encode.h"

#include <string>

#ifdef LAYOVA_HAVE_WEBP
#include <webp/encode.h>
#endif

namespace image {

#ifdef LAYOVA_HAVE_WEBP

namespace {

// Lossless effort, 0 (fastest) .. 9 (smallest). Measured on a 2000 x 2000 picture like
// the render benchmark's rows (a grainy photo-like ramp under dark lines of type):
//   level 0: 3.0 MB 0.7 s   1: 2.9 MB 1.3 s   2: 2.9 MB 1.8 s   4: 2.2 MB 2.2 s   6: 2.2 MB 4.4 s
// (our PNG: 4.3 MB in 0.26 s; lossy at quality 80: 0.37 MB in 0.7 s). Batches want the
// fast end; a smaller file is one --quality away.
constexpr int kLosslessLevel = 0;

const char* webp_error_text(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the picture is too large for WebP (at most 16383 pixels a side)";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the compressed picture is too large for WebP";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would pass WebP's 4 GB limit";
    default: return "libwebp refused the picture";
  }
}

}  // namespace

bool webp_available() { return true; }

std::vector<uint8_t> encode_webp(const Image& rgba, std::optional<int> lossy_quality) {
  if (rgba.mode != Mode::RGBA || rgba.width <= 0 || rgba.height <= 0) throw Error("WebP encoding needs a non-empty RGBA image");
  if (rgba.width > WEBP_MAX_DIMENSION || rgba.height > WEBP_MAX_DIMENSION)
    throw Error("WebP encoding failed: " + std::to_string(rgba.width) + " x " + std::to_string(rgba.height) +
                " is larger than WebP allows (at most " + std::to_string(WEBP_MAX_DIMENSION) + " pixels a side)");
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw Error("WebP encoding failed: libwebp's version does not match its header");
  if (lossy_quality) {
    config.quality = static_cast<float>(*lossy_quality < 1 ? 1 : *lossy_quality > 100 ? 100 : *lossy_quality);
  } else {
    WebPConfigLosslessPreset(&config, kLosslessLevel);
    config.exact = 1;
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw Error("WebP encoding failed: libwebp's version does not match its header");
  picture.width = rgba.width;
  picture.height = rgba.height;
  picture.use_argb = 1;  // lossless works on ARGB; a lossy encode converts it itself
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  struct Release {
    WebPPicture* picture;
    WebPMemoryWriter* writer;
    ~Release() {
      WebPPictureFree(picture);
      WebPMemoryWriterClear(writer);
    }
  } release{&picture, &writer};
  if (!WebPPictureImportRGBA(&picture, rgba.pixels.data(), static_cast<int>(rgba.row_bytes())))
    throw Error("WebP encoding failed: out of memory");
  if (!WebPEncode(&config, &picture)) throw Error(std::string("WebP encoding failed: ") + webp_error_text(picture.error_code));
  return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);
}

#else

bool webp_available() { return false; }

std::vector<uint8_t> encode_webp(const Image&, std::optional<int>) {
  throw Error("WebP encoding is not built into this Layova (it was built without libwebp)");
}

#endif

}  // namespace image
