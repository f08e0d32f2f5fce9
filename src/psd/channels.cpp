// Channel image data: raw, PackBits (RLE), ZIP and ZIP with prediction, at 1, 8, 16
// and 32 bits, decoded straight into 8-bit destination planes (which may be
// interleaved). Every count and length is checked before it is used.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "psd/internal.h"

namespace psd::detail {

namespace {

// Turns a block of channel rows into 8-bit samples at the caller's step and pitch. The decode
// function serves both the strict and the partial entry point: it reads the two-byte compression
// code, obtains each row at the file's depth and hands it to store_row, except for 8-bit RLE rows
// that can unpack straight into their destination. Rows are numbered plane after plane, so row y
// of plane p is p * h + y, and that running number also measures how far short data got.
// decode_rgba_rle is a separate path for four individually compressed channels and reports failure
// by returning false.
enum Compression : uint16_t { kRaw = 0, kRle = 1, kZip = 2, kZipPredicted = 3 };

// One-bit rows are padded to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes, while at 16 bits
// they take 20. The width must be positive, since it is cast to unsigned; callers return early
// otherwise.
uint64_t row_bytes(int64_t w, int depth) {
  return depth == 1 ? (static_cast<uint64_t>(w) + 7) / 8 : static_cast<uint64_t>(w) * (depth / 8);
}

std::string compression_name(uint16_t c) {
  switch (c) {
    case kRaw: return "raw";
    case kRle: return "RLE";
    case kZip: return "ZIP";
    case kZipPredicted: return "ZIP with prediction";
  }
  return "compression " + std::to_string(c);
}

// Linear float (0..1) to 8-bit through the sRGB transfer curve, by table lookup on
// 16-bit steps; built once, read-only afterwards.
const uint8_t* srgb_table() {
  // A function-local static is initialised once even when several threads arrive together, so no
  // lock is needed here.
  static const std::unique_ptr<uint8_t[]> table = [] {
    std::unique_ptr<uint8_t[]> t(new uint8_t[65536]);
    for (int i = 0; i < 65536; ++i) {
      double v = i / 65535.0;
      t[i] = static_cast<uint8_t>(std::lround(srgb_encode(v) * 255.0));
    }
    return t;
  }();
  return table.get();
}

inline uint8_t float_to_8(float f, Transfer tf, const uint8_t* table) {
  if (!(f > 0.0f)) return 0;  // also NaN
  if (f >= 1.0f) return 255;
  if (tf == Transfer::Srgb) return table[static_cast<int>(f * 65535.0f + 0.5f)];
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

// One decoded row at the file's depth (big-endian samples) to 8-bit samples.
void store_row(const uint8_t* src, int64_t w, int depth, const PlaneOut& out, uint8_t* dst) {
  // dst must already point at this channel's first sample; only every step-th byte is written,
  // which leaves the neighbouring channels of an interleaved plane alone.
  const size_t step = out.step;
  switch (depth) {
    // The leftmost pixel is the highest bit: x = 10 reads byte 1 with mask 0x80 >> 2 = 0x20.
    case 1:
      // Bitmap: a set bit is black.
      for (int64_t x = 0; x < w; ++x) dst[x * step] = (src[x >> 3] & (0x80 >> (x & 7))) ? 0 : 255;
      break;
    case 8:
      if (step == 1) {
        std::memcpy(dst, src, static_cast<size_t>(w));
      } else if (step == 4) {
        for (int64_t x = 0; x < w; ++x) dst[x * 4] = src[x];
      } else {
        for (int64_t x = 0; x < w; ++x) dst[x * step] = src[x];
      }
      break;
    case 16:
      for (int64_t x = 0; x < w; ++x) {
        uint32_t v = (uint32_t(src[2 * x]) << 8) | src[2 * x + 1];
        // Scales with rounding to nearest rather than dropping the low byte: 32768 becomes (32768
        // * 255 + 32767) / 65535 = 128. The largest intermediate, about 16.7 million, fits 32
        // bits.
        dst[x * step] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
      }
      break;
    case 32: {
      const uint8_t* table = srgb_table();
      for (int64_t x = 0; x < w; ++x) {
        uint32_t bits = (uint32_t(src[4 * x]) << 24) | (uint32_t(src[4 * x + 1]) << 16) |
                        (uint32_t(src[4 * x + 2]) << 8) | src[4 * x + 3];
        float f;
        std::memcpy(&f, &bits, 4);
        dst[x * step] = float_to_8(f, out.transfer, table);
      }
      break;
    }
  }
}

// Undoes the prediction of one row of ZIP-with-prediction data, in place.
void unpredict_row(uint8_t* row, int64_t w, int depth, uint8_t* scratch) {
  if (depth == 8) {
    // Each sample is stored as the difference from its left neighbour modulo 256, so the sum must
    // run left to right over values already restored: 250, 10 becomes 250, 4.
    for (int64_t x = 1; x < w; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - 1]);
  } else if (depth == 16) {
    // Deltas apply to whole 16-bit samples, so a carry has to cross between the bytes: 00 FF 00 01
    // becomes 00 FF 01 00. Reading the first sample requires at least one pixel.
    uint16_t prev = static_cast<uint16_t>((row[0] << 8) | row[1]);
    for (int64_t x = 1; x < w; ++x) {
      uint16_t v = static_cast<uint16_t>(((row[2 * x] << 8) | row[2 * x + 1]) + prev);
      row[2 * x] = static_cast<uint8_t>(v >> 8);
      row[2 * x + 1] = static_cast<uint8_t>(v);
      prev = v;
    }
  } else if (depth == 32) {
    // Byte deltas over the whole row, whose bytes are stored as four planes (all
    // first bytes, then all second bytes, ...); re-interleave into big-endian floats.
    const int64_t n = w * 4;
    // The running sum continues across the borders between the four byte planes, so it has to
    // finish before the bytes are regrouped.
    for (int64_t i = 1; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
    // For w = 2 the bytes a0 a1 b0 b1 c0 c1 d0 d1 become a0 b0 c0 d0 a1 b1 c1 d1. Doing this in
    // place would overwrite bytes not read yet, hence scratch, which must hold 4 * w bytes.
    for (int64_t x = 0; x < w; ++x) {
      scratch[4 * x] = row[x];
      scratch[4 * x + 1] = row[w + x];
      scratch[4 * x + 2] = row[2 * w + x];
      scratch[4 * x + 3] = row[3 * w + x];
    }
    std::memcpy(row, scratch, static_cast<size_t>(n));
  }
}

// Room a plane row needs after its last sample for unpack_bits<1, true>.
constexpr size_t kRowSlack = 16;

// PackBits, the one decoder of every RLE row: decodes src into exactly n samples,
// `Step` bytes apart from dst on; a row whose data ends early is padded with zeros.
// False when the data is damaged: it ends inside a run, or a literal run goes past
// the row (what was decoded before stays, the rest is zeros). With Slack (Step 1
// only), runs are copied and filled 16 bytes at a time, since they are short in busy
// images; that may write up to kRowSlack - 1 bytes past the row.
template <size_t Step, bool Slack = false>
bool unpack_bits(const uint8_t* src, size_t src_len, uint8_t* dst, size_t n) {
  static_assert(!Slack || Step == 1, "wide copies need a plane of its own");
  // i counts source bytes consumed and o samples written. Neither passes its limit, because each
  // run is clamped, so the unsigned subtractions below cannot wrap.
  size_t i = 0, o = 0;
  bool whole = true;
  // A full row ends the loop; source bytes left over are ignored and do not count as damage.
  while (o < n && i < src_len) {
    // A header of 0..127 announces h + 1 literal bytes, -127..-1 repeats the next byte 1 - h
    // times, and -128 does nothing. FE AA 02 80 00 2A thus decodes to AA AA AA 80 00 2A.
    const int8_t h = static_cast<int8_t>(src[i++]);
    if (h >= 0) {
      size_t count = static_cast<size_t>(h) + 1;
      if (count > src_len - i || count > n - o) {
        whole = false;
        count = std::min({count, src_len - i, n - o});
      }
      uint8_t* d = dst + o * Step;
      if constexpr (Step == 1) {
        // Copying in blocks also reads in blocks, so the rounded-up count must still lie inside
        // the source: a literal of 20 needs 32 bytes left. Near the end of the data the exact copy
        // takes over.
        if (Slack && src_len - i >= (count + 15) / 16 * 16) {
          for (size_t k = 0; k < count; k += 16) std::memcpy(d + k, src + i + k, 16);
        } else {
          std::memcpy(d, src + i, count);
        }
      } else {
        for (size_t k = 0; k < count; ++k) d[k * Step] = src[i + k];
      }
      i += count;
      o += count;
      if (!whole) break;
    } else if (h != -128) {
      if (i >= src_len) {
        whole = false;
        break;
      }
      // A repeat that would pass the end of the row is cut to fit without being reported, unlike a
      // literal run.
      const size_t count = std::min(static_cast<size_t>(1 - h), n - o);
      const uint8_t v = src[i++];
      uint8_t* d = dst + o * Step;
      if constexpr (Slack) {
        // Bytes written beyond count are replaced by the next run or the zero padding, or fall
        // into the slack after the row.
        for (size_t k = 0; k < count; k += 16) std::memset(d + k, v, 16);
      } else if constexpr (Step == 1) {
        std::memset(d, v, count);
      } else {
        for (size_t k = 0; k < count; ++k) d[k * Step] = v;
      }
      o += count;
    }
  }
  // Data that stops between runs arrives here with whole still true, so a short row is accepted
  // with its tail zeroed.
  if constexpr (Step == 1) {
    if (o < n) std::memset(dst + o, 0, n - o);
  } else {
    for (; o < n; ++o) dst[o * Step] = 0;
  }
  return whole;
}

// Four planes of one row into interleaved RGBA.
void interleave_row(const uint8_t* r, const uint8_t* g, const uint8_t* b, const uint8_t* a, uint8_t* dst, size_t w) {
  size_t x = 0;
#if defined(__SSE2__)
  // Takes 16 pixels at a time and leaves the rest to the scalar loop, which carries on from the
  // same x: a width of 35 is 32 plus 3. Loads and stores are unaligned, so rows may start at any
  // address.
  for (; x + 16 <= w; x += 16) {
    const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
    const __m128i gv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    // Interleaves in two stages: bytes into RG and BA pairs, then those 16-bit pairs into RGBA.
    // The four stores hold pixels 0-3, 4-7, 8-11 and 12-15 in order.
    const __m128i rg_lo = _mm_unpacklo_epi8(rv, gv), rg_hi = _mm_unpackhi_epi8(rv, gv);
    const __m128i ba_lo = _mm_unpacklo_epi8(bv, av), ba_hi = _mm_unpackhi_epi8(bv, av);
    __m128i* out = reinterpret_cast<__m128i*>(dst + x * 4);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
#endif
  for (; x < w; ++x) {
    dst[x * 4] = r[x];
    dst[x * 4 + 1] = g[x];
    dst[x * 4 + 2] = b[x];
    dst[x * 4 + 3] = a[x];
  }
}

}  // namespace

// Compares the size the dimensions call for with the most the data could yield, without decoding
// it. Passing is necessary but not sufficient: damaged or short data can still fail in decode.
// Surplus bytes are accepted, and an empty area or no planes passes at once.
void check_fill(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb, int plane_count,
                const std::string& where) {
  if (w <= 0 || h <= 0 || plane_count == 0) return;
  if (size < 2) throw Error(where + ": no image data (" + std::to_string(size) + " bytes)", ErrorCode::Truncated);
  uint16_t c = static_cast<uint16_t>((data[0] << 8) | data[1]);
  const uint64_t avail = size - 2;
  const uint64_t rows = static_cast<uint64_t>(h) * plane_count;
  const uint64_t rb = row_bytes(w, depth);
  const uint64_t total = rb * rows;
  bool ok = true;
  switch (c) {
    case kRaw: ok = total <= avail; break;
    case kRle: {
      // Row counts, then at least 2 bytes per 128 output bytes of each row.
      uint64_t min_row = 2 * ((rb + kPackBitsMaxRun - 1) / kPackBitsMaxRun);
      ok = rows * ((psb ? 4 : 2) + min_row) <= avail;
      break;
    }
    case kZip:
    case kZipPredicted:
      // Bounds the expansion a ZIP stream may claim, so that large dimensions over a few bytes are
      // refused before the output buffer is allocated.
      ok = total <= avail * kMaxZipRatio;
      break;
    default:
      throw Error(where + ": unknown compression " + std::to_string(c), ErrorCode::Unsupported);
  }
  if (!ok)
    throw Error(where + ": " + std::to_string(avail) + " bytes of " + compression_name(c) + " data cannot hold " +
                std::to_string(w) + " x " + std::to_string(h) + " pixels at " + std::to_string(depth) + " bits",
                ErrorCode::Truncated);
}

namespace {

// decode_planes; with `shortfall`, data that ends early is no failure: decoding stops
// there, the rows not reached stay as they were, and *shortfall describes the loss.
void decode(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb,
            const std::vector<PlaneOut>& planes, const std::string& where, std::string* shortfall,
            uint64_t* rows_done_out) {
  if (w <= 0 || h <= 0 || planes.empty()) return;
  const uint64_t rb = row_bytes(w, depth);
  const int64_t np = static_cast<int64_t>(planes.size());
  const uint64_t rows = static_cast<uint64_t>(h) * np;
  // Assumes full success up front; only short_after lowers the number.
  if (rows_done_out) *rows_done_out = rows;
  // Writes through both pointers, so it may run only in partial mode, and a caller of
  // decode_planes_partial must pass a rows_done that is not null.
  auto short_after = [&](uint64_t done) {
    *rows_done_out = done;
    *shortfall = where + ": data ends after " + std::to_string(done) + " of " + std::to_string(rows) + " rows (" +
                 std::to_string(np) + " channels of " + std::to_string(h) + "); the rest is missing";
  };
  if (shortfall && size < 2) {
    short_after(0);
    return;
  }
  // Partial mode skips this check, because data too small for its dimensions is exactly what it
  // accepts.
  if (!shortfall) check_fill(data, size, w, h, depth, psb, static_cast<int>(planes.size()), where);
  ByteReader r(data, size, where);
  uint16_t compression = r.u16();

  switch (compression) {
    case kRaw: {
      for (int64_t p = 0; p < np; ++p) {
        const PlaneOut& out = planes[p];
        for (int64_t y = 0; y < h; ++y) {
          // Tested per whole row, so a row is never half stored. With h = 10, stopping at p = 1, y
          // = 3 reports 13 rows.
          if (shortfall && r.remaining() < rb) return short_after(static_cast<uint64_t>(p * h + y));
          const uint8_t* src = r.cursor();
          r.skip(rb);
          // A plane without a destination still has its bytes consumed, otherwise the next plane
          // would start at the wrong offset.
          if (out.dst) store_row(src, w, depth, out, out.dst + y * out.pitch);
        }
      }
      return;
    }
    case kRle: {
      const size_t cs = psb ? 4 : 2;
      if (shortfall && r.remaining() < rows * cs) return short_after(0);
      r.need(rows * cs);
      // The byte counts of all rows of all planes stand together ahead of the row data, so this
      // pointer is kept while the reader moves on to the first row.
      const uint8_t* counts = r.cursor();
      r.skip(rows * cs);
      // Holds one unpacked row at the file's depth when it cannot go directly to its destination.
      std::vector<uint8_t> row(rb);
      uint64_t done = 0;
      for (int64_t p = 0; p < np; ++p) {
        const PlaneOut& out = planes[p];
        // done is not reset between planes, since it indexes the count table that covers them all.
        for (int64_t y = 0; y < h; ++y, ++done) {
          const uint8_t* c = counts + done * cs;
          uint64_t n = cs == 2 ? (uint64_t(c[0]) << 8 | c[1])
                               : (uint64_t(c[0]) << 24 | uint64_t(c[1]) << 16 | uint64_t(c[2]) << 8 | c[3]);
          if (n > r.remaining()) {
            if (shortfall) return short_after(done);
            throw Error(where + ": RLE data ends after " + std::to_string(done) + " of " + std::to_string(rows) +
                        " rows", ErrorCode::Truncated);
          }
          const uint8_t* src = r.cursor();
          r.skip(n);
          if (!out.dst) continue;
          uint8_t* dst = out.dst + y * out.pitch;
          bool whole;
          if (depth == 8 && out.step == 1) {
            whole = unpack_bits<1>(src, n, dst, rb);  // straight into the plane
          } else if (depth == 8 && out.step == 4) {
            whole = unpack_bits<4>(src, n, dst, rb);  // straight into RGBA
          } else {
            whole = unpack_bits<1>(src, n, row.data(), rb);
            store_row(row.data(), w, depth, out, dst);
          }
          // Damaged, as opposed to cut short: a failure even when partial data is taken.
          if (!whole)
            throw Error(where + ": RLE row " + std::to_string(done + 1) + " of " + std::to_string(rows) +
                        " is damaged (a run goes past its data or its row)");
        }
      }
      return;
    }
    case kZip:
    case kZipPredicted: {
      const uint64_t total = rb * rows;
      // One stream covers all planes, so everything is inflated, including planes without a
      // destination. Allocating before inflateInit means a failed allocation leaves no zlib state
      // behind.
      std::vector<uint8_t> buf(total);
      z_stream zs{};
      if (inflateInit(&zs) != Z_OK) throw Error(where + ": cannot start ZIP decoding");
      zs.next_in = const_cast<uint8_t*>(r.cursor());
      uint64_t in_left = r.remaining();
      uint8_t* out_p = buf.data();
      uint64_t out_left = total;
      int rc = Z_OK;
      while (out_left > 0) {
        // zlib counts in uInt, which can be narrower than these sizes, so both sides are fed in
        // pieces of at most 1 GiB. inflate advances next_in itself; the output pointer is tracked
        // here.
        uInt in_chunk = static_cast<uInt>(std::min<uint64_t>(in_left, 1u << 30));
        uInt out_chunk = static_cast<uInt>(std::min<uint64_t>(out_left, 1u << 30));
        zs.avail_in = in_chunk;
        zs.next_out = out_p;
        zs.avail_out = out_chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        uint64_t consumed = in_chunk - zs.avail_in;
        uint64_t produced = out_chunk - zs.avail_out;
        in_left -= consumed;
        out_p += produced;
        out_left -= produced;
        // A stream that ends before the buffer is full leaves out_left above zero and is handled
        // as short data below.
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) break;
        if (produced == 0 && consumed == 0) break;
      }
      // z_stream has no destructor, so its state is released before the throw below.
      inflateEnd(&zs);
      // Partial: only whole rows count; the rest of the buffer stays unused.
      const uint64_t rows_done = shortfall && out_left > 0 ? (total - out_left) / rb : rows;
      // In partial mode any early stop, even on damaged data, keeps the rows completed so far: 750
      // of 1000 bytes at 100 per row give 7 rows.
      if (out_left > 0 && !shortfall) {
        std::string why = rc == Z_DATA_ERROR ? "damaged ZIP data" : "ZIP data ends early";
        throw Error(where + ": " + why + " after " + std::to_string(total - out_left) + " of " +
                    std::to_string(total) + " bytes",
                    rc == Z_DATA_ERROR ? ErrorCode::Damaged : ErrorCode::Truncated);
      }
      std::vector<uint8_t> scratch(compression == kZipPredicted && depth == 32 ? rb : 0);
      for (int64_t p = 0; p < np; ++p) {
        const PlaneOut& out = planes[p];
        for (int64_t y = 0; y < h; ++y) {
          // In strict mode rows_done equals rows, so this never triggers there.
          if (static_cast<uint64_t>(p * h + y) >= rows_done) return short_after(rows_done);
          uint8_t* row = buf.data() + (p * h + y) * rb;
          if (!out.dst) continue;
          // Prediction starts afresh on each row, which is why rows of unwanted planes can be
          // skipped above without affecting later ones.
          if (compression == kZipPredicted && depth != 1) unpredict_row(row, w, depth, scratch.data());
          store_row(row, w, depth, out, out.dst + y * out.pitch);
        }
      }
      return;
    }
    default:
      throw Error(where + ": unknown compression " + std::to_string(compression), ErrorCode::Unsupported);
  }
}

}  // namespace

void decode_planes(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb,
                   const std::vector<PlaneOut>& planes, const std::string& where) {
  decode(data, size, w, h, depth, psb, planes, where, nullptr, nullptr);
}

// Returns an empty string when nothing is missing. Damaged RLE rows and unknown compression codes
// still throw. With an empty area or no planes, rows_done is left as the caller set it.
std::string decode_planes_partial(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb,
                                  const std::vector<PlaneOut>& planes, const std::string& where,
                                  uint64_t* rows_done) {
  std::string shortfall;
  decode(data, size, w, h, depth, psb, planes, where, &shortfall, rows_done);
  return shortfall;
}

// Expects 8-bit samples, each channel block beginning with its own compression code, and writes
// rows of w * 4 bytes without gaps. The first loop checks all four blocks before any output; a
// damaged row found later also returns false, by which time earlier rows of rgba are already
// written.
bool decode_rgba_rle(const uint8_t* const data[4], const size_t size[4], int64_t w, int64_t h, bool psb,
                     uint8_t* rgba) {
  if (w <= 0 || h <= 0) return false;
  const size_t cs = psb ? 4 : 2;
  const uint8_t* counts[4];
  const uint8_t* rows[4];
  for (int k = 0; k < 4; ++k) {
    if (size[k] < 2 || ((data[k][0] << 8) | data[k][1]) != kRle) return false;
    const uint64_t table = static_cast<uint64_t>(h) * cs;
    if (table > size[k] - 2) return false;
    counts[k] = data[k] + 2;
    rows[k] = counts[k] + table;
    uint64_t total = 0;
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* c = counts[k] + y * cs;
      total += cs == 2 ? (uint64_t(c[0]) << 8 | c[1])
                       : (uint64_t(c[0]) << 24 | uint64_t(c[1]) << 16 | uint64_t(c[2]) << 8 | c[3]);
    }
    // With the row lengths known to add up to no more than the data, the second pass can advance
    // through the rows without checking each one.
    if (total > size[k] - 2 - table) return false;
  }
  // The slack after each plane row takes the wide writes of unpack_bits, which would otherwise
  // spill into the next channel's row.
  const size_t rw = static_cast<size_t>(w), stride = rw + kRowSlack;
  std::vector<uint8_t> planes(stride * 4);
  for (int64_t y = 0; y < h; ++y) {
    for (int k = 0; k < 4; ++k) {
      const uint8_t* c = counts[k] + y * cs;
      const size_t n = cs == 2 ? (size_t(c[0]) << 8 | c[1])
                               : (size_t(c[0]) << 24 | size_t(c[1]) << 16 | size_t(c[2]) << 8 | c[3]);
      if (!unpack_bits<1, true>(rows[k], n, planes.data() + k * stride, rw)) return false;
      rows[k] += n;
    }
    interleave_row(planes.data(), planes.data() + stride, planes.data() + 2 * stride, planes.data() + 3 * stride,
                   rgba + static_cast<size_t>(y) * rw * 4, rw);
  }
  return true;
}

}  // namespace psd::detail
