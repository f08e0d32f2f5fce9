// Decoding by content (PNG colour types and depths, JPEG kinds), the failure
// messages, the size limit, and PNG encoding round trips.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "image/image.h"

namespace {

using image::Image;
using image::Mode;

// ---- PNG fixtures made with libspng's encoder ----

struct PngCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  int color_type;  // SPNG_COLOR_TYPE_*
  // Bits per sample, not per pixel: an RGBA case of depth 16 takes 64 bits a pixel.
  int depth;
  // Whether a tRNS chunk is written: one transparent colour for grey and RGB, alpha values of
  // palette entries for indexed pictures.
  bool trns;
  bool interlaced;
};

// Samples stored per pixel. An indexed pixel stores one, its palette index, though it decodes to a
// full colour. The default is RGBA.
int png_channels(int color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_INDEXED: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    default: return 4;
  }
}

// Small and deliberately awkward to pack: 5 pixels of 1, 2 or 4 bits end inside a byte, so padding
// bits are covered. With 3 rows the third Adam7 pass, which starts at row 4, is empty in the
// interlaced cases.
constexpr int kW = 5, kH = 3;

// Sample k of pixel i, within the depth's range; spread over the range for 16 bits.
unsigned sample(int i, int k, int depth, int color_type) {
  unsigned max = (1u << depth) - 1;
  // An index must name an existing entry: the four of make_palette, or the first two at depth 1,
  // where max is 1 and the index is i % 2.
  if (color_type == SPNG_COLOR_TYPE_INDEXED) return static_cast<unsigned>(i) % (max < 4 ? max + 1 : 4);
  // At most 14 * 7 + 3 * 3 + 1 = 108, so 8-bit samples do not wrap. The factor 4099 (0x1003) gives
  // 16-bit samples two differing bytes: the first is 0x1003, which reads as 0x10 when decoded
  // rightly and as 0x03 with its bytes swapped.
  unsigned v = static_cast<unsigned>(i * 7 + k * 3 + 1);
  return depth == 16 ? (v * 4099u) & 0xffffu : v % (max + 1);
}

// One palette serves both the encoder and the expected colours, so the two cannot drift apart. The
// braces zero the fields that make_palette leaves alone.
struct Palette {
  spng_plte plte{};
  spng_trns trns{};
};

Palette make_palette() {
  Palette p;
  p.plte.n_entries = 4;
  const uint8_t colours[4][3] = {{255, 0, 0}, {0, 128, 0}, {10, 20, 230}, {250, 250, 250}};
  for (int i = 0; i < 4; ++i) {
    p.plte.entries[i].red = colours[i][0];
    p.plte.entries[i].green = colours[i][1];
    p.plte.entries[i].blue = colours[i][2];
  }
  // Two alpha values for four colours: a tRNS chunk may be shorter than the palette, and the
  // entries past its end are opaque.
  p.trns.n_type3_entries = 2;
  p.trns.type3_alpha[0] = 0;
  p.trns.type3_alpha[1] = 100;
  return p;
}

// Packs the samples as PNG lays them out and, in the same loop, works out the RGBA that a decoder
// must give for them. The expected pixels thus come from the samples and not from a decoder.
// Whatever `expected_rgba` held is replaced.
std::vector<uint8_t> make_png(const PngCase& c, std::vector<uint8_t>* expected_rgba) {
  const int ch = png_channels(c.color_type);
  const size_t row_bits = static_cast<size_t>(kW) * ch * c.depth;
  // Rows start on whole bytes, so the bits are rounded up: grey at depth 1 needs 5 bits and takes
  // 1 byte, RGB at depth 16 needs 240 bits and takes 30.
  const size_t row_bytes = (row_bits + 7) / 8;
  // The zeros are needed because samples below 16 bits are put in with |=.
  std::vector<uint8_t> raw(row_bytes * kH, 0);
  const Palette pal = make_palette();
  expected_rgba->assign(static_cast<size_t>(kW) * kH * 4, 0);
  const unsigned max = (1u << c.depth) - 1;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int i = y * kW + x;
      unsigned s[4];
      for (int k = 0; k < ch; ++k) {
        s[k] = sample(i, k, c.depth, c.color_type);
        // Where the sample starts, in bits from the start of its row.
        size_t bit = static_cast<size_t>(x * ch + k) * c.depth;
        uint8_t* row = raw.data() + y * row_bytes;
        if (c.depth == 16) {
          // libspng's encoder takes 16-bit samples in host (little-endian) order.
          row[bit / 8] = static_cast<uint8_t>(s[k]);
          row[bit / 8 + 1] = static_cast<uint8_t>(s[k] >> 8);
        } else {
          // The leftmost sample takes the highest bits. At depth 2 the second pixel has bit = 2
          // and is shifted by 8 - 2 - 2 = 4, into bits 5 and 4. At depth 8 the shift is 0.
          row[bit / 8] |= static_cast<uint8_t>(s[k] << (8 - c.depth - bit % 8));
        }
      }
      // 16 bits keep their high byte without rounding. Smaller depths are stretched to 0..255,
      // which divides evenly: 1 becomes 85 at depth 2 and 17 at depth 4.
      auto to8 = [&](unsigned v) { return static_cast<uint8_t>(c.depth == 16 ? v >> 8 : v * 255 / max); };
      uint8_t* e = expected_rgba->data() + i * 4;
      switch (c.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
          // The transparent grey below can match more than pixel 0. At depth 2 the samples repeat
          // after four pixels, so pixels 0, 4, 8 and 12 all hold 1 and are transparent; at depth 8
          // pixel 0 stands alone.
          e[0] = e[1] = e[2] = to8(s[0]);
          // tRNS names pixel 0's gray value as the transparent one.
          e[3] = c.trns && s[0] == sample(0, 0, c.depth, c.color_type) ? 0 : 255;
          break;
        case SPNG_COLOR_TYPE_TRUECOLOR: {
          e[0] = to8(s[0]); e[1] = to8(s[1]); e[2] = to8(s[2]);
          // The three samples are compared at their full depth, before to8: two 16-bit colours
          // that look alike in 8 bits must still be told apart.
          bool key = s[0] == sample(0, 0, c.depth, c.color_type) && s[1] == sample(0, 1, c.depth, c.color_type) &&
                     s[2] == sample(0, 2, c.depth, c.color_type);
          e[3] = c.trns && key ? 0 : 255;
          break;
        }
        case SPNG_COLOR_TYPE_INDEXED:
          e[0] = pal.plte.entries[s[0]].red;
          e[1] = pal.plte.entries[s[0]].green;
          e[2] = pal.plte.entries[s[0]].blue;
          // The 2 is n_type3_entries from make_palette and has to change with it.
          e[3] = c.trns && s[0] < 2 ? pal.trns.type3_alpha[s[0]] : 255;
          break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
          e[0] = e[1] = e[2] = to8(s[0]);
          e[3] = to8(s[1]);
          break;
        default:
          for (int k = 0; k < 4; ++k) e[k] = to8(s[k]);
      }
    }
  }

  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Makes the library collect the file in memory, where spng_get_png_buffer picks it up below.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = kW;
  ihdr.height = kH;
  ihdr.bit_depth = static_cast<uint8_t>(c.depth);
  ihdr.color_type = static_cast<uint8_t>(c.color_type);
  ihdr.interlace_method = c.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (c.color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte = pal.plte;
    plte.n_entries = std::min(4u, 1u << c.depth);  // a palette never outgrows the depth
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (c.trns) {
    // One struct serves the colour types: it has the palette's alphas from the copy and the grey
    // and RGB values of pixel 0 from the lines below, and the encoder takes the fields that fit
    // the header's colour type.
    spng_trns trns = pal.trns;
    trns.gray = static_cast<uint16_t>(sample(0, 0, c.depth, c.color_type));
    trns.red = static_cast<uint16_t>(sample(0, 0, c.depth, c.color_type));
    trns.green = static_cast<uint16_t>(sample(0, 1, c.depth, c.color_type));
    trns.blue = static_cast<uint16_t>(sample(0, 2, c.depth, c.color_type));
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  // SPNG_FMT_PNG says that `raw` is already in the header's own depth and channels. The rows are
  // handed over in plain order even for interlaced cases, as the library does the Adam7 split.
  // FINALIZE writes the closing chunk.
  int err = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(err, 0) << spng_strerror(err);
  size_t len = 0;
  // The buffer now belongs to the caller and not to the context, so it is copied into the vector
  // and then freed by hand.
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  std::vector<uint8_t> png(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  free(buf);
  spng_ctx_free(ctx);
  return png;
}

class PngDecode : public testing::TestWithParam<PngCase> {};

// A PNG becomes RGBA even when it holds just grey or has no transparency, unlike a JPEG, which
// keeps Gray or RGB in the tests below.
TEST_P(PngDecode, EveryColourTypeAndDepthBecomesRgba) {
  std::vector<uint8_t> expected;
  std::vector<uint8_t> png = make_png(GetParam(), &expected);
  Image img = image::decode(png);
  EXPECT_EQ(img.mode, Mode::RGBA);
  EXPECT_EQ(img.width, kW);
  EXPECT_EQ(img.height, kH);
  EXPECT_EQ(img.pixels, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PngDecode,
    testing::Values(PngCase{"gray1", SPNG_COLOR_TYPE_GRAYSCALE, 1, false, false},
                    PngCase{"gray2", SPNG_COLOR_TYPE_GRAYSCALE, 2, false, false},
                    PngCase{"gray4", SPNG_COLOR_TYPE_GRAYSCALE, 4, false, false},
                    PngCase{"gray8", SPNG_COLOR_TYPE_GRAYSCALE, 8, false, false},
                    PngCase{"gray16", SPNG_COLOR_TYPE_GRAYSCALE, 16, false, false},
                    PngCase{"gray8_trns", SPNG_COLOR_TYPE_GRAYSCALE, 8, true, false},
                    PngCase{"gray2_trns", SPNG_COLOR_TYPE_GRAYSCALE, 2, true, false},
                    PngCase{"rgb8", SPNG_COLOR_TYPE_TRUECOLOR, 8, false, false},
                    PngCase{"rgb16", SPNG_COLOR_TYPE_TRUECOLOR, 16, false, false},
                    PngCase{"rgb8_trns", SPNG_COLOR_TYPE_TRUECOLOR, 8, true, false},
                    PngCase{"rgb16_trns", SPNG_COLOR_TYPE_TRUECOLOR, 16, true, false},
                    PngCase{"indexed1", SPNG_COLOR_TYPE_INDEXED, 1, false, false},
                    PngCase{"indexed2", SPNG_COLOR_TYPE_INDEXED, 2, false, false},
                    PngCase{"indexed4_trns", SPNG_COLOR_TYPE_INDEXED, 4, true, false},
                    PngCase{"indexed8_trns", SPNG_COLOR_TYPE_INDEXED, 8, true, false},
                    PngCase{"gray_alpha8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, false},
                    PngCase{"gray_alpha16", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, false, false},
                    PngCase{"rgba8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, false},
                    PngCase{"rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false, false},
                    PngCase{"rgba8_interlaced", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, true},
                    PngCase{"gray4_interlaced", SPNG_COLOR_TYPE_GRAYSCALE, 4, false, true}),
    [](const testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

// ---- JPEG fixtures made with libjpeg-turbo's encoder ----

enum class JpegKind { Gray, Rgb, Progressive, CmykAdobe, CmykPlain };

// A 16 x 16 image of four flat quadrants, so lossy coding keeps the colours close.
const uint8_t kQuadrantRgb[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {240, 240, 240}};
// Amounts of ink, 0 for none and 255 for full, in the order cyan, magenta, yellow, black.
const uint8_t kQuadrantCmyk[4][4] = {{0, 200, 200, 20}, {200, 0, 200, 0}, {100, 100, 0, 50}, {0, 0, 0, 0}};

// Bit 0 of the result says right half and bit 1 lower half: (12, 3) is quadrant 1 and (3, 12)
// quadrant 2. The tests go back from the number with q & 1 and q >> 1.
int quadrant(int x, int y) { return (y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0); }

std::vector<uint8_t> make_jpeg(JpegKind kind, int size = 16) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  // The error handler must be in place before jpeg_create_compress, which can already report
  // errors. The standard one ends the process, which will do for a fixture.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // The library allocates the buffer and may replace it as it grows, so it takes the addresses.
  // `buf` and `len` are final after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = size;
  cinfo.image_height = size;
  bool cmyk = kind == JpegKind::CmykAdobe || kind == JpegKind::CmykPlain;
  cinfo.input_components = kind == JpegKind::Gray ? 1 : cmyk ? 4 : 3;
  cinfo.in_color_space = kind == JpegKind::Gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  // Chooses its settings from in_color_space, so that must be set before. The calls after it
  // adjust those settings and would be undone if they came earlier.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (kind == JpegKind::Progressive) jpeg_simple_progression(&cinfo);
  // For CMYK the defaults switch the Adobe marker on, so the plain kind has to switch it off
  // explicitly.
  if (cmyk) cinfo.write_Adobe_marker = kind == JpegKind::CmykAdobe;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(size) * cinfo.input_components);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Scales the position to the 16 x 16 plan, so the quadrants fill any size. At size 37, x =
      // 18 gives 288 / 37 = 7, still left, and x = 19 gives 304 / 37 = 8, right.
      int q = quadrant(x * 16 / size, y * 16 / size);
      uint8_t* p = row.data() + x * cinfo.input_components;
      if (kind == JpegKind::Gray) {
        p[0] = kQuadrantRgb[q][0];
      } else if (cmyk) {
        // Adobe-marked files carry inverted ink values, as Photoshop writes them.
        for (int k = 0; k < 4; ++k)
          p[k] = kind == JpegKind::CmykAdobe ? 255 - kQuadrantCmyk[q][k] : kQuadrantCmyk[q][k];
      } else {
        std::memcpy(p, kQuadrantRgb[q], 3);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buf, buf + len);
  // jpeg_destroy_compress leaves the memory of jpeg_mem_dest to the caller.
  free(buf);
  return out;
}

// 4 levels of slack for lossy coding, but none for alpha: a picture without an alpha channel must
// read as fully opaque.
void expect_near_rgb(const image::Rgba& got, int r, int g, int b, const std::string& what) {
  EXPECT_NEAR(got.r, r, 4) << what;
  EXPECT_NEAR(got.g, g, 4) << what;
  EXPECT_NEAR(got.b, b, 4) << what;
  EXPECT_EQ(got.a, 255) << what;
}

TEST(JpegDecode, GrayRgbAndProgressive) {
  Image gray = image::decode(make_jpeg(JpegKind::Gray));
  EXPECT_EQ(gray.mode, Mode::Gray);
  for (JpegKind kind : {JpegKind::Rgb, JpegKind::Progressive}) {
    Image rgb = image::decode(make_jpeg(kind));
    ASSERT_EQ(rgb.mode, Mode::RGB);
    ASSERT_EQ(rgb.width, 16);
    for (int q = 0; q < 4; ++q) {
      // The middle of the quadrant, away from the edges where lossy coding blurs neighbours
      // together: q = 3 gives (12, 12).
      int x = (q & 1) * 8 + 4, y = (q >> 1) * 8 + 4;
      expect_near_rgb(image::pixel(rgb, x, y), kQuadrantRgb[q][0], kQuadrantRgb[q][1], kQuadrantRgb[q][2],
                      "quadrant " + std::to_string(q));
      image::Rgba g = image::pixel(gray, x, y);
      // make_jpeg uses the red value of each quadrant as its grey, hence index 0.
      EXPECT_NEAR(g.r, kQuadrantRgb[q][0], 4);
    }
  }
}

// Both kinds must give the same colours, although their stored values are opposites: the decoder
// has to undo the inversion when the marker is there and leave the values alone when it is not.
TEST(JpegDecode, CmykWithAndWithoutAdobeMarkerBecomesRgb) {
  for (JpegKind kind : {JpegKind::CmykAdobe, JpegKind::CmykPlain}) {
    Image rgb = image::decode(make_jpeg(kind));
    ASSERT_EQ(rgb.mode, Mode::RGB);
    for (int q = 0; q < 4; ++q) {
      const uint8_t* c = kQuadrantCmyk[q];
      // Each ink and black take away light in turn. In quadrant 0, magenta 200 with black 20
      // leaves 255 * (55 / 255) * (235 / 255) = 50.7, rounded to 51 for green.
      auto channel = [&](int ink) { return static_cast<int>(255.0 * (1 - ink / 255.0) * (1 - c[3] / 255.0) + 0.5); };
      expect_near_rgb(image::pixel(rgb, (q & 1) * 8 + 4, (q >> 1) * 8 + 4), channel(c[0]), channel(c[1]),
                      channel(c[2]), "quadrant " + std::to_string(q));
    }
  }
}

// Side 37 is no multiple of the 8-pixel JPEG block, so the direct path also meets blocks cut off
// at the edge. `expected` is there because make_png wants it; the two-step result is the reference
// here.
TEST(DecodeRgba, EqualsDecodeThenConvert) {
  std::vector<uint8_t> expected;
  std::vector<std::vector<uint8_t>> files = {make_jpeg(JpegKind::Gray), make_jpeg(JpegKind::Rgb, 37),
                                             make_jpeg(JpegKind::Progressive), make_jpeg(JpegKind::CmykAdobe),
                                             make_png({"rgb16_trns", SPNG_COLOR_TYPE_TRUECOLOR, 16, true, false},
                                                      &expected)};
  for (const auto& bytes : files) {
    Image direct = image::decode_rgba(bytes.data(), bytes.size());
    Image two_steps = image::convert(image::decode(bytes), Mode::RGBA);
    EXPECT_EQ(direct.mode, Mode::RGBA);
    EXPECT_EQ(direct.width, two_steps.width);
    EXPECT_EQ(direct.pixels, two_steps.pixels);
  }
}

// ---- Damaged input and the size limit ----

std::string decode_error(const std::vector<uint8_t>& bytes) {
  // Catches image::Error alone: an exception of another type escapes and fails the test. The text
  // returned after a successful decode matches none of the expected beginnings.
  try {
    image::decode(bytes);
  } catch (const image::Error& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(DecodeFailure, TruncatedDamagedAndForeignDataFailWithADescription) {
  std::vector<uint8_t> expected;
  std::vector<uint8_t> png = make_png({"rgb8", SPNG_COLOR_TYPE_TRUECOLOR, 8, false, false}, &expected);
  std::vector<uint8_t> jpeg = make_jpeg(JpegKind::Rgb, 64);

  std::vector<uint8_t> png_cut(png.begin(), png.begin() + png.size() / 2);
  std::vector<uint8_t> png_bad_crc = png;
  png_bad_crc[30] ^= 0xff;  // inside IHDR's data: the critical chunk's CRC no longer holds
  std::vector<uint8_t> jpeg_cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  // 20 bytes are the start marker (2) and the JFIF segment (18), so the data ends before any frame
  // header.
  std::vector<uint8_t> jpeg_header_only(jpeg.begin(), jpeg.begin() + 20);
  std::string text = "GIF89a not really an image";

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* starts_with;
  } cases[] = {
      {"png cut in half", png_cut, "PNG "},
      {"png damaged header", png_bad_crc, "PNG "},
      {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8), "PNG "},
      {"jpeg cut in half", jpeg_cut, "JPEG decoding failed: "},
      {"jpeg header cut", jpeg_header_only, "JPEG decoding failed: "},
      {"other format", std::vector<uint8_t>(text.begin(), text.end()), "cannot identify image"},
      {"empty", {}, "cannot identify image"},
  };
  for (const Case& c : cases) {
    std::string message = decode_error(c.bytes);
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.name << ": " << message;
    // The prefix alone is not enough: at least four more characters must follow, so a message with
    // an empty reason fails.
    EXPECT_GT(message.size(), std::strlen(c.starts_with) + 3) << c.name << ": " << message;
  }
}

// Each assignment keeps the low 8 bits of what it is given, so 20000 (0x4E20) is stored as 00 00
// 4E 20, the byte order of PNG.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
}

TEST(DecodeFailure, DeclaredSizeAboveTheLimitFailsBeforeAllocating) {
  // Signature and a valid IHDR declaring 20000 x 20000 RGBA, then nothing: a decoder
  // that allocated first would ask for 1.6 GB.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // Room for the 13 bytes of header data and the 4 of the CRC. The zeros already are the right
  // values for compression, filter and no interlacing.
  png.resize(png.size() + 13 + 4);
  put_be32(&png[16], 20000);
  put_be32(&png[20], 20000);
  // Depth 8, followed by colour type 6, which is RGBA.
  png[24] = 8;
  png[25] = 6;
  // The CRC covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, but not its
  // length. It must come after the edits: with a stale CRC the decoder could reject the header for
  // that and not for its size.
  put_be32(&png[29], libdeflate_crc32(0, &png[12], 17));
  EXPECT_EQ(decode_error(png), "image too large: 20000 x 20000");

  // A real JPEG whose frame header is patched to 20000 x 30000.
  std::vector<uint8_t> jpeg = make_jpeg(JpegKind::Rgb);
  // Starts behind the two-byte start marker and looks for FF C0, the baseline frame header. The
  // limit of sof + 9 keeps the patched bytes inside the data.
  size_t sof = 2;
  while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xff && jpeg[sof + 1] == 0xc0)) ++sof;
  ASSERT_LT(sof + 9, jpeg.size());
  // After the marker come two bytes of length and one of precision, then the height before the
  // width, the reverse of the order in the message.
  jpeg[sof + 5] = 30000 >> 8; jpeg[sof + 6] = 30000 & 0xff;  // height
  jpeg[sof + 7] = 20000 >> 8; jpeg[sof + 8] = 20000 & 0xff;  // width
  EXPECT_EQ(decode_error(jpeg), "image too large: 20000 x 30000");

  // Exactly at the limit on one side is still fine as far as the check goes.
  put_be32(&png[16], image::kMaxDecodeSide);
  put_be32(&png[20], 1);
  put_be32(&png[29], libdeflate_crc32(0, &png[12], 17));
  // The file has no picture data, so a complaint about something else is fine; it just must not be
  // about the size.
  EXPECT_EQ(decode_error(png).find("too large"), std::string::npos);
}

// ---- PNG encoding ----

Image patterned_rgba(int w, int h, bool noisy) {
  Image img(w, h, Mode::RGBA);
  // A fixed start value gives the same "noise" on every run, so a failure can be repeated.
  uint32_t state = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * w + x) * 4;
      state = state * 1664525u + 1013904223u;
      // Takes the top byte, because the low bits of such a generator repeat after a few steps.
      uint8_t n = noisy ? static_cast<uint8_t>(state >> 24) : 0;
      p[0] = static_cast<uint8_t>(x * 3 + n);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>((x ^ y) + n);
      // The left quarter is fully transparent but keeps its colours, so a round trip also shows
      // whether colour under zero alpha survives. The rest runs from 128 to 255 by row. Below a
      // width of 4 there is no transparent part.
      p[3] = static_cast<uint8_t>(x < w / 4 ? 0 : 128 + (y & 127));
    }
  return img;
}

TEST(EncodePng, RoundTripsThroughLibspng) {
  // Small, flat, and noisy enough that the compressed data spans several IDAT chunks.
  // Flat images take the Up filter, noisy ones the Average filter (whose first pixel
  // of a row and first row read zeros): 1- and 2-pixel-wide noisy images cover those.
  for (auto [w, h, noisy] : {std::tuple{1, 1, false}, std::tuple{7, 3, true}, std::tuple{300, 200, false},
                             std::tuple{900, 700, true}, std::tuple{1, 40, true}, std::tuple{2, 2, true}}) {
    Image img = patterned_rgba(w, h, noisy);
    std::vector<uint8_t> png = image::encode_png(img);
    Image back = image::decode(png);
    EXPECT_EQ(back.width, w);
    EXPECT_EQ(back.height, h);
    EXPECT_EQ(back.pixels, img.pixels) << w << " x " << h;

    // libspng reports the file as 8-bit RGBA.
    spng_ctx* ctx = spng_ctx_new(0);
    // The context reads from the vector's own memory, so `png` must stay alive and unchanged until
    // spng_ctx_free.
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(ihdr.bit_depth, 8);
    spng_ctx_free(ctx);
  }
}

// Grey with alpha (a CMYK layer's black ink) is written as such, two bytes a pixel,
// and reads back as the RGBA with the grey in all three colours.
TEST(EncodePng, GreyAndAlphaRoundTrips) {
  for (auto [w, h, noisy] : {std::tuple{1, 1, false}, std::tuple{7, 3, true}, std::tuple{300, 200, false}, std::tuple{640, 480, true}}) {
    // Turning to grey loses the colours, so the decoded file is compared with `grey` converted
    // back to RGBA and not with the original pattern.
    Image grey = image::convert(patterned_rgba(w, h, noisy), Mode::GrayAlpha);
    std::vector<uint8_t> png = image::encode_png(grey);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA);
    spng_ctx_free(ctx);
    EXPECT_EQ(image::decode(png).pixels, image::convert(grey, Mode::RGBA).pixels) << w << " x " << h;
  }
}

// A finished picture that is opaque everywhere is written as RGB when asked: the same
// pixels decoded; one transparent pixel keeps the alpha channel, and by default the
// colour type is always the image's.
TEST(EncodePng, OpaquePicturesDropTheirAlphaWhenAsked) {
  auto colour_type = [](const std::vector<uint8_t>& png) { return png.at(25); };  // IHDR's colour type byte
  for (auto [w, h, noisy] : {std::tuple{1, 1, false}, std::tuple{7, 3, true}, std::tuple{300, 200, false}, std::tuple{640, 480, true}}) {
    Image img = patterned_rgba(w, h, noisy);
    for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
    // Round trip through a file without alpha: decoding must fill 255 back in, which is what the
    // loop above has put into `img`.
    std::vector<uint8_t> rgb = image::encode_png(img, image::OpaqueAlpha::Drop);
    EXPECT_EQ(colour_type(rgb), SPNG_COLOR_TYPE_TRUECOLOR) << w << " x " << h;
    EXPECT_EQ(image::decode(rgb).pixels, img.pixels) << w << " x " << h;
    EXPECT_EQ(colour_type(image::encode_png(img)), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    // The last byte is the alpha of the last pixel, and 254 is the smallest step from opaque, so a
    // check that stops early or allows some slack would be caught.
    img.pixels[img.pixels.size() - 1] = 254;
    std::vector<uint8_t> rgba = image::encode_png(img, image::OpaqueAlpha::Drop);
    EXPECT_EQ(colour_type(rgba), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) << w << " x " << h;
    EXPECT_EQ(image::decode(rgba).pixels, img.pixels) << w << " x " << h;
  }
}

// Gray and RGB pictures must be converted by the caller first; of the modes used in this suite,
// the encoder takes RGBA and GrayAlpha. A side of 0 throws too, instead of giving a file without
// pixels.
TEST(EncodePng, RefusesNonRgbaAndEmptyImages) {
  EXPECT_THROW(image::encode_png(Image(4, 4, Mode::RGB)), image::Error);
  EXPECT_THROW(image::encode_png(Image(4, 4, Mode::Gray)), image::Error);
  EXPECT_THROW(image::encode_png(Image(0, 4, Mode::RGBA)), image::Error);
}

}  // namespace
