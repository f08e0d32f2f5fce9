// PNG decoding through libspng and PNG encoding through libdeflate.
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include "image/codecs.h"

namespace image {

namespace {

// Ancillary chunks (text, ICC profiles, ...) are never needed: cap what one chunk and
// all cached chunks may cost, so a hostile file cannot make libspng allocate much.
constexpr size_t kPngChunkSizeLimit = 16u << 20;
constexpr size_t kPngChunkCacheLimit = 64u << 20;

// IDAT payload per chunk; any size is valid, 1 MiB keeps chunks well under every
// reader's limits.
constexpr size_t kIdatChunkSize = 1u << 20;

struct SpngCtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

[[noreturn]] void throw_spng(const char* what, int err) {
  throw Error(std::string("PNG ") + what + ": " + spng_strerror(err));
}

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

namespace detail {

Image decode_png(const uint8_t* data, size_t size) {
  // IHDR sits right after the signature: length(4) "IHDR" width(4) height(4). The size
  // check runs on the raw header so the message is ours, before libspng allocates.
  if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) check_decode_size(read_be32(data + 16), read_be32(data + 20));

  std::unique_ptr<spng_ctx, SpngCtxDeleter> ctx(spng_ctx_new(0));
  if (!ctx) throw Error("PNG decoding failed: out of memory");
  spng_set_image_limits(ctx.get(), kMaxDecodeSide, kMaxDecodeSide);
  spng_set_chunk_limits(ctx.get(), kPngChunkSizeLimit, kPngChunkCacheLimit);
  int err = spng_set_png_buffer(ctx.get(), data, size);
  if (err) throw_spng("decoding failed", err);

  spng_ihdr ihdr{};
  err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err) throw_spng("header is invalid", err);
  check_decode_size(ihdr.width, ihdr.height);

  size_t out_size = 0;
  err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &out_size);
  if (err) throw_spng("decoding failed", err);
  Image img(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), Mode::RGBA);
  if (out_size != img.pixels.size()) throw Error("PNG decoding failed: unexpected decoded size");
  // RGBA8 expands every colour type and depth (16-bit keeps the high byte); TRNS turns
  // a tRNS chunk into alpha. Without one, alpha comes out opaque.
  err = spng_decode_image(ctx.get(), img.pixels.data(), out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (err) throw_spng("decoding failed", err);
  return img;
}

}  // namespace detail

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Compressors cost a few hundred kilobytes to set up and imports encode many small
// PNGs (crops, thumbnails), so each thread keeps one per level.
libdeflate_compressor* compressor_for(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> cache[13];
  auto& slot = cache[level];
  if (!slot) {
    slot.reset(libdeflate_alloc_compressor(level));
    if (!slot) throw Error("PNG encoding failed: out of memory");
  }
  return slot.get();
}

// Scratch of a layer's size, from the heap, where the last layer's freed buffers are
// reused (app/memory_policy.cpp). Huge-page-aligned blocks were tried here: the
// alignment fragmented the heap, which then grew and faulted in fresh pages for every
// import (corpus sum of medians 5-13 % slower, the 170 MB document no faster).
struct FreeScratch {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Scratch = std::unique_ptr<uint8_t[], FreeScratch>;
Scratch scratch(size_t size) { return Scratch(static_cast<uint8_t*>(std::malloc(size ? size : 1))); }

// Appends one chunk: length, type, data, CRC over type and data.
void append_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  size_t at = out.size();
  out.resize(at + 12 + size);
  uint8_t* p = out.data() + at;
  put_be32(p, static_cast<uint32_t>(size));
  std::memcpy(p + 4, type, 4);
  if (size) std::memcpy(p + 8, data, size);
  put_be32(p + 8 + size, libdeflate_crc32(0, p + 4, size + 4));
}

// Up: each byte minus the byte above it.
void filter_up(const uint8_t* cur, const uint8_t* prev, uint8_t* dst, size_t row) {
  for (size_t i = 0; i < row; ++i) dst[i] = static_cast<uint8_t>(cur[i] - prev[i]);
}

// Average: each byte minus the floor mean of the byte to its left (same channel,
// one pixel of `bpp` bytes back; zero in the first pixel) and the byte above it.
void filter_average(const uint8_t* cur, const uint8_t* prev, uint8_t* dst, size_t row, size_t bpp) {
  const size_t head = std::min(bpp, row);
  for (size_t i = 0; i < head; ++i) dst[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
  for (size_t i = bpp; i < row; ++i)
    dst[i] = static_cast<uint8_t>(cur[i] - ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
}

// Share of zero bytes in the Up-filtered image, from every kSampleStep-th row: near
// one for flat layers (one colour, transparent areas, shapes), low for photographs.
constexpr size_t kSampleStep = 4;
double up_zero_share(const uint8_t* px, size_t row, size_t h) {
  size_t zeros = 0, seen = 0;
  for (size_t y = 1; y < h; y += kSampleStep) {
    const uint8_t* cur = px + y * row;
    const uint8_t* prev = cur - row;
    for (size_t i = 0; i < row; ++i) zeros += cur[i] == prev[i];
    seen += row;
  }
  return seen ? static_cast<double>(zeros) / seen : 1.0;
}

// Whether every pixel of RGBA bytes has alpha 255.
bool all_opaque(const uint8_t* px, size_t size) {
  unsigned all = 255;
  for (size_t i = 3; i < size; i += 4) all &= px[i];
  return all == 255;
}

}  // namespace

// Encoder settings, chosen by measurement on this machine. A photo-like 2960 x 1680
// layer, output as a share of raw RGBA and deflate time (filtering costs 20-40 ms more
// and Pillow's adaptive filter with zlib level 6 gives about 27 %):
//   filter     libdeflate level 1     level 2      level 4
//   None       77.6 %  217 ms         72.5 % 320   72.5 % 325
//   Sub        34.8 %  104 ms         32.8 % 197   31.5 % 276
//   Up         34.3 %  101 ms         31.8 % 191   30.3 % 267
//   Average    30.7 %  101 ms         28.9 % 179   27.4 % 253
//   Paeth      29.8 %  100 ms         28.8 % 177   26.9 % 287  (filtering 2x Average's)
// Flat layers (mostly transparent, a few shapes) come out at 0.2-1.4 % with any filter,
// Up the smallest; there level 1 is the slow one (14 ms against 7 ms at level 2 on
// 1390 x 916). So: flat images (most Up-filtered bytes zero) get Up and level 2, busy
// ones Average and level 1, one filter for every row (no per-row trials).
// Checked again on a finished 2000 x 2000 picture (a grainy photo-like ramp under lines
// of type, the render benchmark's row), CPU time of deflate alone:
//   filter     level 1            level 2         level 3     zlib level 1 (its RLE and
//   None       41.7 %  93 ms      39.8 % 150      39.8 % 162   Huffman-only strategies:
//   Sub        28.5 %  50 ms      29.3 %  92      28.2 % 122   48-50 %, 100 ms, with
//   Up         26.4 %  47 ms      29.4 %  81      28.2 % 113   any filter)
//   Average    27.8 %  48 ms      29.3 %  88      28.1 % 118
//   Paeth      27.9 %  49 ms (filtering 43 ms against 2 ms for the others)
// so the choice stands. What pays there is leaving out an alpha channel that is opaque
// everywhere (OpaqueAlpha::Drop): deflate 59 -> 42 ms, the file 4.3 -> 3.7 MB.
std::vector<uint8_t> encode_png(const Image& rgba, OpaqueAlpha opaque) {
  if (rgba.mode != Mode::RGBA && rgba.mode != Mode::GrayAlpha)
    throw Error("PNG encoding needs an RGBA or grey-and-alpha image");
  if (rgba.width <= 0 || rgba.height <= 0)
    throw Error("PNG encoding failed: empty image " + std::to_string(rgba.width) + " x " + std::to_string(rgba.height));

  const size_t in_row = rgba.row_bytes();
  const size_t h = static_cast<size_t>(rgba.height);
  const uint8_t* src = rgba.pixels.data();
  const bool rgb = opaque == OpaqueAlpha::Drop && rgba.mode == Mode::RGBA && all_opaque(src, rgba.pixels.size());
  const size_t bpp = rgb ? 3 : rgba.mode == Mode::RGBA ? 4 : 2;
  const size_t row = static_cast<size_t>(rgba.width) * bpp;
  const bool flat = up_zero_share(src, in_row, h) >= 0.5;
  const uint8_t filter_type = flat ? 2 : 3;  // Up : Average
  const int level = flat ? 2 : 1;

  // Scratch buffers are left uninitialised: every byte is written before it is read,
  // and zero-filling (and so touching) megabytes per layer cost more than encoding.
  const size_t filtered_size = h * (row + 1);
  Scratch filtered = scratch(filtered_size);
  if (!filtered) throw Error("PNG encoding failed: no memory for " + std::to_string(filtered_size) + " bytes");
  const std::vector<uint8_t> zero_row(row, 0);  // what both filters see above the first row
  // RGB rows are cut from the RGBA ones into two alternating row buffers.
  std::vector<uint8_t> rgb_rows(rgb ? 2 * row : 0);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* dst = filtered.get() + y * (row + 1);
    const uint8_t* cur = src + y * in_row;
    const uint8_t* prev = y ? cur - in_row : zero_row.data();
    if (rgb) {
      uint8_t* c = rgb_rows.data() + (y & 1) * row;
      for (size_t x = 0, i = 0; i < row; x += 4, i += 3) c[i] = cur[x], c[i + 1] = cur[x + 1], c[i + 2] = cur[x + 2];
      cur = c;
      prev = y ? rgb_rows.data() + ((y - 1) & 1) * row : zero_row.data();
    }
    dst[0] = filter_type;
    if (flat)
      filter_up(cur, prev, dst + 1, row);
    else
      filter_average(cur, prev, dst + 1, row, bpp);
  }

  libdeflate_compressor* comp = compressor_for(level);
  const size_t zbound = libdeflate_zlib_compress_bound(comp, filtered_size);
  Scratch zdata = scratch(zbound);
  if (!zdata) throw Error("PNG encoding failed: no memory for " + std::to_string(zbound) + " bytes");
  size_t zsize = libdeflate_zlib_compress(comp, filtered.get(), filtered_size, zdata.get(), zbound);
  if (zsize == 0) throw Error("PNG encoding failed: compressed data does not fit");

  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> out(sizeof kSignature);
  out.reserve(8 + 25 + zsize + (zsize / kIdatChunkSize + 1) * 12 + 12);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  uint8_t ihdr[13];
  put_be32(ihdr, static_cast<uint32_t>(rgba.width));
  put_be32(ihdr + 4, static_cast<uint32_t>(rgba.height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = bpp == 4 ? 6 : bpp == 3 ? 2 : 4;  // colour type: RGBA, RGB, or grey and alpha
  ihdr[10] = 0;  // compression: deflate
  ihdr[11] = 0;  // filter method 0
  ihdr[12] = 0;  // no interlace
  append_chunk(out, "IHDR", ihdr, sizeof ihdr);
  for (size_t at = 0; at < zsize; at += kIdatChunkSize)
    append_chunk(out, "IDAT", zdata.get() + at, std::min(kIdatChunkSize, zsize - at));
  append_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace image
