// WebP encoding, checked through libwebp's own decoder: lossless output gives every
// pixel back (colour under transparent pixels too), lossy output stays close, and
// pictures WebP cannot hold are refused with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef LAYOVA_HAVE_WEBP
#include "webp_decode.h"
#endif

#include "image/image.h"
#include "image/webp_encode.h"

namespace {

using image::Image;
using image::Mode;

#ifdef LAYOVA_HAVE_WEBP

// Ramps with grain, a transparent band whose colours differ from pixel to pixel (an
// inexact encoder would flatten them) and a half-transparent corner.
Image test_picture(int w, int h) {
  Image img(w, h, Mode::RGBA);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The fixed seed and the wrapping unsigned arithmetic give the same picture on each run; the
      // shift keeps the top three bits, so grain is 0 to 7.
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 29);
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      // The cast wraps past 255 at the right edge: with w = 640, x = 639 gives 254, and a grain of
      // 7 makes 261, stored as 5.
      p[0] = static_cast<uint8_t>(x * 255 / w + grain);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h));
      // Integer division leaves tiny pictures fully opaque: for 3 x 17, w / 5 is 0 and no x
      // exceeds 2. At 400 x 300 columns 0 to 79 are clear, and alpha 100 needs x > 300 and y >
      // 225.
      p[3] = x < w / 5 ? 0 : (x > w * 3 / 4 && y > h * 3 / 4) ? 100 : 255;
    }
  return img;
}

Image decode_webp(const std::vector<uint8_t>& bytes) { return testing_support::decode_webp(bytes.data(), bytes.size()); }

TEST(EncodeWebp, LosslessGivesEveryPixelBack) {
  ASSERT_TRUE(image::webp_available());
  for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 17}, std::pair{640, 480}}) {
    Image img = test_picture(w, h);
    std::vector<uint8_t> bytes = image::encode_webp(img);
    // Stops here on short output, since the checks below read the first 12 bytes: a RIFF tag, a
    // four-byte size, then the WEBP tag.
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
    EXPECT_EQ(testing_support::webp_kind(bytes.data(), bytes.size()), 2) << "lossless";
    Image back = decode_webp(bytes);
    EXPECT_EQ(back.width, w);
    EXPECT_EQ(back.height, h);
    EXPECT_EQ(back.pixels, img.pixels) << w << " x " << h;
  }
}

TEST(EncodeWebp, LossyIsCloseAndKeepsAlpha) {
  Image img = test_picture(400, 300);
  std::vector<double> psnrs;
  for (int quality : {50, 90}) {
    std::vector<uint8_t> bytes = image::encode_webp(img, quality);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(bytes.data(), bytes.size(), &features), VP8_STATUS_OK);
    EXPECT_EQ(features.format, 1) << "lossy";
    EXPECT_TRUE(features.has_alpha);
    Image back = decode_webp(bytes);
    // The loop indexes both buffers by the same offset, so a size mismatch has to end the test
    // first.
    ASSERT_EQ(back.pixels.size(), img.pixels.size());
    // Colour where it shows (opaque pixels): PSNR; alpha exactly.
    double squared = 0;
    size_t counted = 0;
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
      EXPECT_EQ(back.pixels[i + 3], img.pixels[i + 3]) << "pixel " << i / 4;
      if (img.pixels[i + 3] != 255) continue;
      for (int c = 0; c < 3; ++c) squared += std::pow(back.pixels[i + c] - img.pixels[i + c], 2);
      counted += 3;
    }
    // The mean is per colour sample, three to an opaque pixel. The 28 dB bound below allows a mean
    // squared error of about 103, or roughly 10 levels.
    const double psnr =
        10 * std::log10(255.0 * 255.0 / (squared / counted));
    EXPECT_GT(psnr, 28) << "quality " << quality;
    psnrs.push_back(psnr);
    EXPECT_LT(bytes.size(), image::encode_webp(img).size()) << "quality " << quality;
  }
  // Entries follow the order of the quality list, so index 0 is 50 and index 1 is 90.
  EXPECT_GT(psnrs[1], psnrs[0]) << "a higher quality is closer";
}

TEST(EncodeWebp, RefusesWhatWebpCannotHold) {
  EXPECT_THROW(image::encode_webp(Image(4, 4, Mode::RGB)), image::Error);
  EXPECT_THROW(image::encode_webp(Image(0, 4, Mode::RGBA)), image::Error);
  try {
    // One past the largest side; the exception is caught by hand because its message must name the
    // limit.
    image::encode_webp(Image(16384, 1, Mode::RGBA));
    ADD_FAILURE() << "a side of 16384 was encoded";
  } catch (const image::Error& e) {
    EXPECT_NE(std::string(e.what()).find("16383"), std::string::npos) << e.what();
  }
}

#else

TEST(EncodeWebp, BuildWithoutLibwebpSaysSo) {
  EXPECT_FALSE(image::webp_available());
  try {
    // Same mode and a plain size that the libwebp build accepts, so the refusal has to come from
    // the absent library.
    image::encode_webp(Image(4, 4, Mode::RGBA));
    ADD_FAILURE() << "encoded without libwebp";
  } catch (const image::Error& e) {
    EXPECT_NE(std::string(e.what()).find("libwebp"), std::string::npos) << e.what();
  }
}

#endif

}  // namespace
