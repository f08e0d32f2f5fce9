// Private data of the PSD reader: the parsed document and layer records, the limits
// every parser checks against, and the channel decoding and colour conversion that
// render.cpp builds on. Nothing outside src/psd/ includes this.
#pragma once

#include "psd/private.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "psd/byte_reader.h"
#include "psd/psd.h"

namespace psd::detail {

struct PatternSet;

// ---- Limits, in one place --------------------------------------------------------
// Largest canvas and layer side the formats allow (Photoshop's own limits).
inline constexpr int64_t kMaxSidePsd = 30000;
inline constexpr int64_t kMaxSidePsb = 300000;
// Photoshop documents have at most 56 channels.
inline constexpr int kMaxChannels = 56;
// Deflate cannot expand data by more than about 1032:1; a channel that declares more
// output than its compressed bytes could hold is refused before allocating.
inline constexpr uint64_t kMaxZipRatio = 1032;
// PackBits needs at least 2 bytes for every 128 output bytes of a row.
inline constexpr uint64_t kPackBitsMaxRun = 128;
// Largest image synthesised for a layer without pixel data (fills and shapes at the
// canvas size): 2^28 pixels, 1 GiB of RGBA.
inline constexpr uint64_t kMaxSynthesisPixels = uint64_t{1} << 28;

// ---- Records ---------------------------------------------------------------------
struct Rect {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int64_t width() const { return right > left ? int64_t{right} - left : 0; }
  int64_t height() const { return bottom > top ? int64_t{bottom} - top : 0; }
  bool empty() const { return width() == 0 || height() == 0; }
};

// Where one channel's data (compression key then image data) lies in the file.
struct ChannelRef {
  int id = 0;
  uint64_t offset = 0;  // from the start of the file
  uint64_t length = 0;  // including the 2-byte compression key
};

// Layer mask / adjustment layer data.
struct MaskData {
  bool present = false;
  Rect rect;
  uint8_t default_color = 0;
  uint8_t flags = 0;  // bit 1 disabled, bit 2 inverted, bit 3 rendered from other data
  bool has_real = false;
  Rect real_rect;
  uint8_t real_default_color = 0;
  uint8_t real_flags = 0;
  // Mask parameters: density 255 hides fully where the mask is black; lower values
  // let that share of the layer through. Feather radii blur the masks (render.cpp).
  uint8_t user_density = 255;
  double user_feather = 0;
  uint8_t vector_density = 255;
  double vector_feather = 0;
};
inline constexpr uint8_t kMaskDisabled = 0x02;
inline constexpr uint8_t kMaskInverted = 0x04;
inline constexpr uint8_t kMaskFromRendering = 0x08;
inline constexpr uint8_t kMaskHasParameters = 0x10;

// One tagged block (signature, key, length, data) where it lies in the file.
struct BlockSpan {
  std::string key;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

using TaggedBlocks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Section divider types of `lsct`/`lsdk`.
enum class Section { None = 0, OpenFolder = 1, ClosedFolder = 2, Divider = 3 };

struct LayerRecord {
  const psd::DocumentImpl* doc = nullptr;
  int index = 0;  // position in the file's layer records, bottom first
  Rect rect;
  std::vector<ChannelRef> channels;
  std::string blend_mode = "norm";
  uint8_t opacity = 255;
  bool clipping = false;
  uint8_t flags = 0;
  bool visible = true;
  std::string name;
  MaskData mask;
  std::vector<uint8_t> blending_ranges;
  TaggedBlocks blocks;
  Section section = Section::None;
  std::string kind = "pixel";
  Layer* parent = nullptr;
  std::vector<Layer*> children;

  const std::vector<uint8_t>* block(const char* key) const;  // last one of that key
  const ChannelRef* channel(int id) const;
  std::string where() const;  // "layer 3 (\"Name\")" for error descriptions
};

}  // namespace psd::detail

namespace psd {

struct Layer::Impl {
  detail::LayerRecord rec;
};

struct DocumentImpl {
  // The file's bytes: a read-only mapping or an owned buffer.
  std::vector<uint8_t> owned;
  void* map = nullptr;
  size_t map_size = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;

  // Called once a channel's bytes are decoded: for a file mapping, the system may drop
  // those pages from the process (they are read from the file again if ever needed),
  // so a large document's decoded channels do not stay resident beside the pixels
  // made from them. Owned buffers are left alone.
  void release(const uint8_t* p, size_t n) const;

  bool psb = false;
  int channels = 0;
  int width = 0;
  int height = 0;
  int depth = 8;
  ColorMode mode = ColorMode::RGB;
  std::vector<uint8_t> palette;  // indexed: 768 bytes (256 R, 256 G, 256 B)
  int transparent_index = -1;    // indexed: resource 1047
  std::map<uint16_t, std::vector<uint8_t>> resources;
  bool has_resources = false;
  bool merged_has_alpha = false;  // the layer count was negative
  std::vector<detail::BlockSpan> global_blocks;  // after the global mask info
  uint64_t image_data_offset = 0;  // compression key of the merged image

  // The patterns of the 'Patt', 'Pat2' and 'Pat3' global blocks, read on first use
  // (pattern fills, overlays and strokes); patterns that cannot be read are left out.
  const detail::PatternSet& patterns() const;
  mutable std::once_flag patterns_once;
  mutable std::shared_ptr<detail::PatternSet> pattern_set;

  std::vector<std::unique_ptr<Layer>> layers;  // every node, file order (bottom first)
  std::vector<Layer*> top;

  ~DocumentImpl();
  void parse();
  void parse_layer_info(detail::ByteReader r, const std::string& what);
  void build_tree();
  static std::unique_ptr<Document> make();
  static std::unique_ptr<Layer> make_layer();
  // The parsed state behind the public classes, for the library's other modules.
  static const DocumentImpl& of(const Document& d) { return *d.impl_; }
  static const detail::LayerRecord& record_of(const Layer& l) { return l.impl_->rec; }
};

}  // namespace psd

namespace psd::detail {

// The sRGB transfer curve on 0..1, from linear light (clamped to 0..1 first), and its
// inverse.
double srgb_encode(double linear);
double srgb_decode(double encoded);

// How 32-bit float samples become 8-bit: colour through the sRGB transfer curve,
// alpha and masks linearly.
enum class Transfer { Linear, Srgb };

// Where one decoded plane goes: 8-bit samples at dst, `step` bytes apart in a row and
// `pitch` bytes between rows. A null dst skips the plane.
struct PlaneOut {
  uint8_t* dst = nullptr;
  size_t step = 1;
  size_t pitch = 0;
  Transfer transfer = Transfer::Linear;
};

// Decodes image data (2-byte compression key, then raw, PackBits, ZIP or ZIP with
// prediction) of `planes.size()` planes of w x h samples at `depth` bits into 8-bit
// planes. Throws Error prefixed with `where` on damaged or short data (a PackBits row
// whose runs go past its data or its row is damaged; one whose data ends before the
// row is full is padded with zeros).
void decode_planes(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb,
                   const std::vector<PlaneOut>& planes, const std::string& where);
// As decode_planes, but data that ends early is no failure: the rows it does not reach
// are left as they are, *rows_done receives the number of rows decoded (counted over
// the planes in order), and the result describes what is missing ("" when nothing is).
// An unknown compression still throws.
std::string decode_planes_partial(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb,
                                  const std::vector<PlaneOut>& planes, const std::string& where,
                                  uint64_t* rows_done);
// 8-bit PackBits data of four channels (R, G, B, A) straight into interleaved RGBA of
// w x h, row by row: the samples decode_planes gives, several times faster. Returns
// false unless every channel is PackBits data whose rows all lie within it and
// decode whole; the caller then decodes channel by channel, with its errors, over
// whatever rows this wrote before it met a damaged one.
bool decode_rgba_rle(const uint8_t* const data[4], const size_t size[4], int64_t w, int64_t h, bool psb,
                     uint8_t* rgba);
// Throws unless `size` bytes of image data could possibly fill `plane_count` planes of
// w x h at `depth` bits (the guard against decompression bombs), before any buffer
// is allocated.
void check_fill(const uint8_t* data, size_t size, int64_t w, int64_t h, int depth, bool psb,
                int plane_count, const std::string& where);

// Converts interleaved RGBA whose first colour planes were decoded in place (gray in
// R; indexed index in R; Lab in R,G,B; CMYK C,M,Y in R,G,B with K in `extra`) into
// sRGB RGBA, in place.
void convert_to_rgb(const psd::DocumentImpl& doc, uint8_t* rgba, size_t pixel_count, const uint8_t* extra,
                    int color_channel_count);
// Number of colour channels of the document's mode (1 for gray, 3 for RGB, ...).
int color_channel_count(const psd::DocumentImpl& doc);

// Scans tagged blocks until the reader ends; lengths are 8 bytes for the PSB keys
// that widen. Padding between blocks is skipped.
std::vector<BlockSpan> scan_tagged_blocks(ByteReader& r, bool psb);
bool is_wide_key(const std::string& key);

}  // namespace psd::detail
