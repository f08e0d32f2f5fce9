#include "app/import/psd_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/error_codes.h"
#include "app/import/blend_modes.h"
#include "app/import/smart_object_record.h"
#include "app/import/spool_file.h"
#include "app/import/text_style.h"
#include "app/import/timing.h"
#include "app/import/worker_pool.h"
#include "image/image.h"

namespace layova {

namespace {

inline constexpr char kFailedPrefix[] = "Failed: ";
// Bounds size taken when the document records a width or height of zero.
inline constexpr int kMissingSize = 100;
// Image resource ResolutionInfo: horizontal resolution first, 16.16 fixed point.
inline constexpr uint16_t kResolutionInfo = 1005;
inline constexpr double kDefaultResolution = 72.0;
// Below this many stored layer pixels in all, the layers are rendered on the request's
// own thread: waking a pool thread costs tens of microseconds, more than rendering and
// encoding a few tiny layers. Measured on the corpus: 2^20 here left 100 layers of
// 66 x 66 (25 ms of work) on one core.
inline constexpr long long kParallelMinPixels = 1 << 15;
// From this many pixels up a layer's thumbnail is made beside its image's encoding
// (shrinking half a megapixel takes about a millisecond, waking a thread tens of
// microseconds).
inline constexpr long long kOverlapMinPixels = 1 << 19;

// A node whose own visibility or opacity was forced, with the values it had.
struct ForcedNode {
  psd::Layer* node;
  bool visible;
  uint8_t opacity;
};

// Shows the layer and every enclosing group at full opacity, listing (layer first,
// then upward) each node that was changed.
std::vector<ForcedNode> force_shown(psd::Layer* layer) {
  std::vector<ForcedNode> forced;
  for (psd::Layer* node = layer; node; node = node->parent()) {
    if (!node->visible() || node->opacity() < 255) {
      forced.push_back({node, node->visible(), node->opacity()});
      node->set_visible(true);
      node->set_opacity(255);
    }
  }
  return forced;
}

void restore(const std::vector<ForcedNode>& forced) {
  for (const auto& f : forced) {
    f.node->set_visible(f.visible);
    f.node->set_opacity(f.opacity);
  }
}

// One layer's turn: what the walk read of it, then what its rendering produced.
struct LayerTurn {
  psd::Layer* layer = nullptr;  // nullptr for the background of a flat document
  std::string name;
  std::string kind;
  bool clipping = false;
  std::string blend_mode;
  bool visible = false;
  uint8_t opacity = 0;
  int left = 0, top = 0, width = 0, height = 0;
  bool is_text = false;
  Json text;  // the text style record, or null
  std::optional<Picture> image;
  std::optional<Picture> thumbnail;
  int canvas_width = 0, canvas_height = 0;
  bool adjustment_mask = false;  // the image is an adjustment layer's mask
  bool clip_base = false;        // a layer above it is clipped to it
  // The rendering without its interior effects and those alone, for a clipping base
  // (see interior_pictures).
  std::optional<Picture> without_interior, interior;
  // For a clipping base below full fill, what the layers clipped to it are clipped to
  // (see clip_mask_picture).
  std::optional<Picture> clip_mask;
  // The rendering without its effects below, and each of those alone with its mode's
  // key, bottom first (see below_pictures).
  std::optional<Picture> without_below;
  std::vector<BelowEffect> below;
  // In a CMYK document that needs them (see needs_inks), the layer's own inks where its
  // picture shows them (see ink_pictures): stored C, M, Y as red, green, blue, and K as
  // grey, each with the picture's alpha.
  bool inks = false;
  std::optional<Picture> ink_cmy, ink_k;
  // The picture's halvings, when the import was asked for them (make_levels).
  bool make_levels = false;
  std::vector<Picture> levels;
  std::vector<std::pair<int, int>> level_sizes;
};

image::Image to_image(psd::Pixels&& pixels) {
  image::Image img;
  img.width = pixels.width;
  img.height = pixels.height;
  switch (pixels.kind) {
    case psd::Pixels::Kind::Gray: img.mode = image::Mode::Gray; break;
    case psd::Pixels::Kind::GrayAlpha: img.mode = image::Mode::GrayAlpha; break;
    case psd::Pixels::Kind::RGB: img.mode = image::Mode::RGB; break;
    case psd::Pixels::Kind::RGBA: img.mode = image::Mode::RGBA; break;
    case psd::Pixels::Kind::CMYK: img.mode = image::Mode::CMYK; break;
  }
  img.pixels = std::move(pixels.data);
  return img;
}

// One rendering attempt: a failure counts as no result.
template <typename Attempt>
auto attempt(Attempt&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rendered as stored, else with fills and shapes synthesised, else the raw pixels.
// left, top receive where the rendering lies on the canvas: effects beyond the layer
// (shadows, glows, outer strokes) grow it past the layer's own bounds.
std::optional<image::Image> render_attempts(const psd::Layer& layer, int& left, int& top) {
  timing::Scope scope(timing::kRender);
  std::optional<psd::Pixels> pixels = attempt([&] { return layer.render(false); });
  if (!pixels) pixels = attempt([&] { return layer.render(true); });
  if (!pixels) pixels = attempt([&] { return layer.raw_pixels(); });
  if (!pixels) return std::nullopt;
  left = pixels->left;
  top = pixels->top;
  return to_image(std::move(*pixels));
}

// Puts the first user mask channel (-2, then -3, in the layer's order) that can be
// read, stretched to the rendering's size, in as the rendering's alpha.
image::Image with_user_mask(const psd::Layer& layer, image::Image img) {
  for (int id : layer.channel_ids()) {
    if (id >= -1) continue;
    try {
      psd::Pixels channel = layer.channel(id);
      image::Image mask = image::resize_gray(to_image(std::move(channel)), img.width, img.height);
      return image::put_alpha(img, mask);
    } catch (const std::exception&) {
    }
  }
  return img;
}

// The enclosing groups' masks cut the rendering (RGBA, placed at left, top): the
// layer document has no groups to carry them. A mask that cannot be read is left out.
void apply_group_masks(const psd::Layer& layer, image::Image& img, int left, int top) {
  for (const psd::Layer* group = layer.parent(); group; group = group->parent()) {
    std::optional<std::vector<uint8_t>> alpha;
    try {
      alpha = group->mask_alpha(left, top, img.width, img.height);
    } catch (const std::exception&) {
      continue;
    }
    if (!alpha) continue;
    for (size_t i = 0; i < alpha->size(); ++i) {
      uint8_t& a = img.pixels[i * 4 + 3];
      a = static_cast<uint8_t>((a * unsigned{(*alpha)[i]} + 127) / 255);
    }
  }
}

// A mask over the canvas as the page takes it: white, the mask as alpha.
image::Image mask_picture(const std::vector<uint8_t>& mask, int width, int height) {
  image::Image img(width, height, image::Mode::RGBA);
  for (size_t i = 0; i < mask.size(); ++i) {
    std::fill_n(img.pixels.begin() + i * 4, 3, uint8_t{255});
    img.pixels[i * 4 + 3] = mask[i];
  }
  return img;
}

// Whether an enclosing group's mask cuts anything of the canvas.
bool in_masked_group(const psd::Layer& layer, int canvas_width, int canvas_height) {
  for (const psd::Layer* group = layer.parent(); group; group = group->parent()) {
    try {
      if (group->mask_alpha(0, 0, canvas_width, canvas_height)) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out += type;
  out += data;
  const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
  put_u32(out, static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(out.size() - start))));
}

// Bits into bytes, least significant bit first (the order of deflate streams).
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void bits(uint32_t value, int count) {
    acc_ |= static_cast<uint64_t>(value) << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      out_ += static_cast<char>(acc_ & 0xff);
      acc_ >>= 8;
      filled_ -= 8;
    }
  }
  // A Huffman code goes most significant bit first.
  void code(uint32_t value, int count) {
    uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((value >> i) & 1) << (count - 1 - i);
    bits(reversed, count);
  }
  void flush() {
    if (filled_ > 0) bits(0, 8 - filled_);
  }

 private:
  std::string& out_;
  uint64_t acc_ = 0;
  int filled_ = 0;
};

// A zlib stream of `n` zero bytes, written directly: one fixed-Huffman block of a
// zero literal and then copies of 258 bytes from one byte back (13 bits each), so
// even a canvas-sized image takes milliseconds where a general compressor takes
// seconds.
std::string zero_zlib_stream(uint64_t n) {
  std::string out = "\x78\x01";
  BitWriter w(out);
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed Huffman codes
  constexpr uint32_t kLiteralZero = 0x30;  // 8 bits
  constexpr uint32_t kLength258 = 0xc5;    // symbol 285, 8 bits, no extra bits
  constexpr uint32_t kEndOfBlock = 0;      // symbol 256, 7 bits
  if (n > 0) {
    const uint64_t copies = (n - 1) / 258;
    const uint64_t literals = n - copies * 258;
    for (uint64_t i = 0; i < literals; ++i) w.code(kLiteralZero, 8);
    for (uint64_t i = 0; i < copies; ++i) {
      w.code(kLength258, 8);
      w.code(0, 5);  // distance 1
    }
  }
  w.code(kEndOfBlock, 7);
  w.flush();
  // Adler-32 of n zeros: the first sum stays 1, the second adds 1 for every byte.
  const uint32_t adler = (static_cast<uint32_t>(n % 65521) << 16) | 1;
  put_u32(out, adler);
  return out;
}

// The PNG file of a fully transparent RGBA image. A layer without a rendering can be
// as large as the format allows, and its image is nothing but zeros (each row a zero
// filter byte and zero samples), which never needs a buffer of its size.
Picture transparent_png(int width, int height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, static_cast<uint32_t>(width));
  put_u32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", ihdr);
  const uint64_t raw = static_cast<uint64_t>(height) * (static_cast<uint64_t>(width) * 4 + 1);
  put_chunk(png, "IDAT", zero_zlib_stream(raw));
  put_chunk(png, "IEND", "");
  return Picture{std::vector<uint8_t>(png.begin(), png.end())};
}

// The picture's halvings down to kSmallestLevelSide, each from the one before, as PNG.
void encode_levels(const image::Image& img, LayerTurn& turn) {
  const image::Image* from = &img;
  image::Image level;
  while (from->width > kSmallestLevelSide || from->height > kSmallestLevelSide) {
    level = image::halve(*from);
    turn.levels.push_back(image_picture(level));
    turn.level_sizes.emplace_back(level.width, level.height);
    from = &level;
  }
}

// Sets the turn's image picture, then its thumbnail; a failure of either
// throws, leaving what was made before it. For a large image the two are made at once
// when a pool thread is free: the shrink and the thumbnail's encoding then no longer
// wait for the image's encoding, which a layer's turn otherwise spends on one core.
void encode_image_and_thumbnail(const image::Image& img, LayerTurn& turn) {
  const bool own_thumbnail = img.width > kLayerThumbnailSide || img.height > kLayerThumbnailSide;
  if (!own_thumbnail || static_cast<long long>(img.width) * img.height < kOverlapMinPixels) {
    turn.image = image_picture(img);
    turn.thumbnail = thumbnail_picture(img, kLayerThumbnailSide, *turn.image);
    if (turn.make_levels) encode_levels(img, turn);
    return;
  }
  // The halvings are a third of the picture's pixels: a third task beside the two.
  std::optional<Picture> image, thumbnail;
  std::exception_ptr failures[3];
  WorkerPool::shared().parallel_for(turn.make_levels ? 3 : 2, [&](size_t i) {
    try {
      if (i == 0)
        image = image_picture(img);
      else if (i == 1)
        thumbnail = thumbnail_picture(img, kLayerThumbnailSide);
      else
        encode_levels(img, turn);
    } catch (const std::exception&) {
      failures[i] = std::current_exception();
    }
  });
  if (failures[0]) std::rethrow_exception(failures[0]);
  turn.image = std::move(image);
  if (failures[1]) std::rethrow_exception(failures[1]);
  turn.thumbnail = std::move(thumbnail);
  if (failures[2]) {
    // A picture without its halvings is still whole: the page falls back to it.
    turn.levels.clear();
    turn.level_sizes.clear();
  }
}

// A layer that yields no rendering is drawn as a fully transparent image at its own
// rectangle, or over the canvas when it has no size.
void give_transparent_rendering(LayerTurn& turn, int canvas_width, int canvas_height) {
  const psd::Layer& layer = *turn.layer;
  const bool sized = layer.width() > 0 && layer.height() > 0;
  const int w = sized ? layer.width() : canvas_width, h = sized ? layer.height() : canvas_height;
  if (!sized) turn.left = turn.top = 0;
  turn.image = transparent_png(w, h);
  turn.levels.clear();  // of a rendering that failed after its halvings
  turn.level_sizes.clear();
  int tw = 0, th = 0;
  image::fit_size(w, h, kLayerThumbnailSide, &tw, &th);
  turn.thumbnail = tw == w && th == h ? *turn.image : transparent_png(tw, th);
  turn.width = w;
  turn.height = h;
}

// Photoshop lays a clipping base's interior effects (overlays, satin, inner glow and
// shadow) over what is clipped to it, not under it. Such a base whose interior effects
// split off exactly is rendered three ways at once (see psd::SplitRendering); nullopt
// for other layers, or when the renderings cannot be made.
std::optional<psd::SplitRendering> split_rendering(const LayerTurn& turn) {
  const psd::Layer& layer = *turn.layer;
  if (!turn.clip_base || turn.is_text || !layer.interior_effects_split()) return std::nullopt;
  timing::Scope scope(timing::kRender);
  std::optional<psd::SplitRendering> split = attempt([&] { return layer.render_split(false); });
  if (!split) split = attempt([&] { return layer.render_split(true); });
  if (!split || split->whole.kind != psd::Pixels::Kind::RGBA) return std::nullopt;
  return split;
}

// A part of the turn's rendering as a picture over the rectangle of its whole rendering
// (`img`, at the turn's place), cut by the groups' masks; nothing when it does not lie so.
std::optional<image::Image> part_picture(const LayerTurn& turn, const image::Image& img, psd::Pixels&& px) {
  if (px.left != turn.left || px.top != turn.top || px.width != img.width || px.height != img.height ||
      px.kind != psd::Pixels::Kind::RGBA)
    return std::nullopt;
  image::Image out = to_image(std::move(px));
  apply_group_masks(*turn.layer, out, turn.left, turn.top);
  return out;
}

// The turn gets the base's rendering without its interior effects and them alone (see
// part_picture).
void interior_pictures(LayerTurn& turn, const image::Image& img, psd::SplitRendering&& split) {
  try {
    auto made = [&](psd::Pixels&& px) { return part_picture(turn, img, std::move(px)); };
    std::optional<image::Image> without = made(std::move(split.without));
    std::optional<image::Image> alone = without ? made(std::move(split.alone)) : std::nullopt;
    if (!alone) return;
    turn.without_interior = image_picture(*without);
    turn.interior = image_picture(*alone);
  } catch (const std::exception&) {
    turn.without_interior.reset();
    turn.interior.reset();
  }
}

// Photoshop blends a layer's shadows and glows each in its own mode with what lies
// below the layer, which its picture can only hold laid down normally. A layer with
// such an effect in another mode than normal gets its rendering without them and each
// alone (see part_picture), drawn again for it. Not for clipping bases (their
// renderings split otherwise), type layers (the page draws them again when edited),
// adjustments, or a CMYK document composited on its inks.
void below_pictures(LayerTurn& turn, const image::Image& img) {
  if (turn.clip_base || turn.is_text || turn.inks || turn.adjustment_mask || img.mode != image::Mode::RGBA) return;
  const psd::Layer& layer = *turn.layer;
  try {
    timing::Scope scope(timing::kRender);
    std::optional<psd::BelowEffectsRendering> split = attempt([&] { return layer.render_below_split(false); });
    if (!split) split = attempt([&] { return layer.render_below_split(true); });
    if (!split) return;
    std::optional<image::Image> without = part_picture(turn, img, std::move(split->layer));
    if (!without) return;
    std::vector<BelowEffect> below;
    for (auto& e : split->effects) {
      std::optional<image::Image> alone = part_picture(turn, img, std::move(e.pixels));
      if (!alone) return;
      below.push_back({image_picture(*alone), e.blend_key});
    }
    turn.without_below = image_picture(*without);
    turn.below = std::move(below);
  } catch (const std::exception&) {
    turn.without_below.reset();
    turn.below.clear();
  }
}

// A clipping base's fill opacity is in its picture's alpha, but Photoshop clips the
// layers above it to its pixels at full fill (a shape at 0 % fill still shows what is
// clipped to it). For such a base the turn gets that coverage over the rectangle of its
// picture (`img`, at the turn's place): white, the coverage as alpha, cut by the groups'
// masks. Nothing for other layers, or when the coverage cannot be made.
void clip_mask_picture(LayerTurn& turn, const image::Image& img) {
  const psd::Layer& layer = *turn.layer;
  if (!turn.clip_base || turn.is_text || layer.fill_opacity() == 255) return;
  try {
    std::optional<psd::Pixels> px = attempt([&] { return layer.clip_coverage(false); });
    if (!px) px = attempt([&] { return layer.clip_coverage(true); });
    if (!px || px->kind != psd::Pixels::Kind::RGBA) return;
    std::vector<uint8_t> alpha(static_cast<size_t>(img.width) * img.height, 0);
    for (int y = 0; y < px->height; ++y) {
      const int my = px->top + y - turn.top;
      if (my < 0 || my >= img.height) continue;
      for (int x = 0; x < px->width; ++x) {
        const int mx = px->left + x - turn.left;
        if (mx < 0 || mx >= img.width) continue;
        alpha[static_cast<size_t>(my) * img.width + mx] = px->data[(static_cast<size_t>(y) * px->width + x) * 4 + 3];
      }
    }
    image::Image mask = mask_picture(alpha, img.width, img.height);
    apply_group_masks(layer, mask, turn.left, turn.top);
    turn.clip_mask = image_picture(mask);
  } catch (const std::exception&) {
    turn.clip_mask.reset();
  }
}

// Photoshop composites a CMYK document on its four inks, and one RGB colour stands for
// many ink mixes: an adjustment such as Invert gives another colour from the inks than
// from their RGB. A CMYK layer whose picture is its own channels converted (no effect or
// fill drawn over them) gets those inks beside it, at the picture's place and with its
// alpha, as stored (255 = no ink): cyan, magenta and yellow as an RGBA picture, black as
// a grey one; other layers get none, and the page takes inks from their RGB.
void ink_pictures(LayerTurn& turn, const image::Image& img) {
  if (!turn.inks || turn.is_text || turn.adjustment_mask || img.mode != image::Mode::RGBA) return;
  try {
    std::optional<psd::Pixels> raw = attempt([&] { return turn.layer->raw_pixels(); });
    if (!raw || raw->kind != psd::Pixels::Kind::CMYK || raw->left != turn.left || raw->top != turn.top ||
        raw->width != img.width || raw->height != img.height)
      return;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    image::Image cmy(img.width, img.height, image::Mode::RGBA), k(img.width, img.height, image::Mode::GrayAlpha);
    const uint8_t* in = raw->data.data();
    const uint8_t* rgba = img.pixels.data();
    for (size_t i = 0; i < n; ++i, in += 4, rgba += 4) {
      const unsigned kk = 255u - in[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned stored = 255u - in[c];
        // The picture must be these inks converted as the reader converts them.
        if (rgba[3] && std::abs(static_cast<int>((stored * kk + 127) / 255) - rgba[c]) > 2) return;
        cmy.pixels[i * 4 + c] = static_cast<uint8_t>(stored);
      }
      k.pixels[i * 2] = static_cast<uint8_t>(kk);
      cmy.pixels[i * 4 + 3] = k.pixels[i * 2 + 1] = rgba[3];
    }
    turn.ink_cmy = image_picture(cmy);
    turn.ink_k = image_picture(k);
  } catch (const std::exception&) {
    turn.ink_cmy.reset();
    turn.ink_k.reset();
  }
}

// The rendering guard: a failure ends the turn's rendering with what it has made so
// far. Without an image the layer is drawn fully transparent; without a thumbnail the
// record keeps the stored bounds size.
void render_layer(LayerTurn& turn, int canvas_width, int canvas_height) {
  try {
    std::optional<psd::SplitRendering> split = split_rendering(turn);
    std::optional<image::Image> rendering;
    if (split) {
      turn.left = split->whole.left;
      turn.top = split->whole.top;
      rendering = to_image(std::move(split->whole));
    } else {
      rendering = render_attempts(*turn.layer, turn.left, turn.top);
    }
    // An adjustment layer has no pixels of its own: its mask over the canvas (white,
    // the mask as alpha) stands for them, so the page knows where it applies; an
    // enclosing group's mask limits it too (cut in below), so inside a masked group
    // an adjustment without a mask of its own gets a white one. Otherwise it gets the
    // transparent rendering below.
    if (!rendering && turn.layer->kind() != "pixel" && turn.layer->adjustment()) {
      auto mask = turn.layer->mask_alpha(0, 0, turn.canvas_width, turn.canvas_height);
      if (!mask && in_masked_group(*turn.layer, turn.canvas_width, turn.canvas_height))
        mask.emplace(static_cast<size_t>(turn.canvas_width) * static_cast<size_t>(turn.canvas_height), uint8_t{255});
      if (mask) {
        rendering = mask_picture(*mask, turn.canvas_width, turn.canvas_height);
        turn.left = turn.top = 0;
        turn.adjustment_mask = true;
      }
    }
    if (!rendering) throw psd::Error("no rendering");
    image::Image img = std::move(*rendering);
    {
      timing::Scope scope(timing::kRender);
      if (img.mode == image::Mode::CMYK) img = image::convert(img, image::Mode::RGB);
      if (img.mode != image::Mode::RGBA) {
        img = with_user_mask(*turn.layer, std::move(img));
        if (img.mode != image::Mode::RGBA) img = image::convert(img, image::Mode::RGBA);
      }
      apply_group_masks(*turn.layer, img, turn.left, turn.top);
    }
    encode_image_and_thumbnail(img, turn);
    turn.width = img.width;
    turn.height = img.height;
    if (split) interior_pictures(turn, img, std::move(*split));
    else below_pictures(turn, img);
    clip_mask_picture(turn, img);
    ink_pictures(turn, img);
  } catch (const std::exception&) {
  }
  if (turn.image) return;
  try {
    give_transparent_rendering(turn, canvas_width, canvas_height);
  } catch (const std::exception&) {
  }
}

// The record of a rendered turn; the members of the document's tree are added after.
LayerRecord layer_record(LayerTurn& turn, long long n) {
  LayerRecord record;
  record.id = timed_layer_id("layer_", n);
  record.name = turn.name;
  record.type = turn.is_text ? "text" : "image";
  record.visible = turn.visible;
  record.opacity = turn.opacity / 255.0;
  record.clipping = turn.clipping;
  record.blend_mode = map_blend_mode(turn.blend_mode);
  record.bounds = {turn.left, turn.top, turn.width, turn.height};
  record.text = std::move(turn.text);
  record.image = std::move(*turn.image);
  record.thumbnail = std::move(turn.thumbnail);
  return record;
}

// ---- The document's structure, in members that readers of flat documents ignore ----

using GroupIds = std::map<const psd::Layer*, std::string>;

Json value_json(const psd::Value& v) {
  switch (v.type()) {
    case psd::Value::Type::Bool: return v.as_bool();
    case psd::Value::Type::Number: return v.as_number();
    case psd::Value::Type::String: return v.as_string();
    case psd::Value::Type::List: {
      Json out = Json::array();
      for (const auto& item : v.as_list()) out.push_back(value_json(item));
      return out;
    }
    case psd::Value::Type::Dict: {
      Json out = Json::object();
      for (const auto& [k, item] : v.as_dict()) out[k] = value_json(item);
      return out;
    }
    default: return nullptr;
  }
}

// One record per group, outer groups first: id "group_{n}_{t}", name, parent (a
// group id or null), own visibility and opacity, Photoshop blend key ("pass" for pass
// through) with its canvas operation, fill opacity when not full, and the artboard
// (rectangle and background colour, null when transparent) or null.
std::vector<GroupRecord> group_records(const psd::Document& doc, GroupIds& ids) {
  std::vector<GroupRecord> groups;
  for (const psd::Layer* g : doc.walk()) {
    if (!g->is_group()) continue;
    ids[g] = timed_layer_id("group_", static_cast<long long>(ids.size()));
    GroupRecord rec;
    rec.id = ids[g];
    rec.name = g->name();
    if (g->parent() && ids.count(g->parent())) rec.parent = ids[g->parent()];
    rec.visible = g->visible();
    rec.opacity = g->opacity() / 255.0;
    rec.clipping = g->clipping();
    rec.blend_key = g->group_blend_mode();
    rec.blend_mode = map_blend_mode(g->group_blend_mode());
    // A fill opacity below full scales what the members make (the page composites such
    // a pass-through group apart, as Photoshop does); left out at full.
    if (const uint8_t fill = g->fill_opacity(); fill != 255) rec.fill_opacity = fill / 255.0;
    rec.artboard = nullptr;
    try {
      if (auto a = g->artboard()) {
        rec.artboard = Json{{"rect", {{"left", a->left}, {"top", a->top}, {"width", a->right - a->left}, {"height", a->bottom - a->top}}},
                            {"color", a->background ? Json{{"r", a->r}, {"g", a->g}, {"b", a->b}} : Json(nullptr)}};
      }
    } catch (const std::exception&) {
    }
    // The group's mask over the canvas (white, the mask as alpha), which the page
    // applies to the group's composite; the members' renderings hold it too.
    try {
      if (auto mask = g->mask_alpha(0, 0, doc.width(), doc.height()))
        rec.mask = image_picture(mask_picture(*mask, doc.width(), doc.height()));
    } catch (const std::exception&) {
    }
    groups.push_back(std::move(rec));
  }
  std::reverse(groups.begin(), groups.end());  // outer groups first, topmost first
  return groups;
}

// What a group's members make, as far as its shadows and glows see it: the coverage of
// its shown member layers (their renderings with their opacity and that of the groups
// between, layers clipped to others left out, for they lie within their base), as
// RGBA placed on the canvas; nullopt when nothing shows.
std::optional<psd::Pixels> group_content(const psd::Layer& group) {
  struct Part {
    psd::Pixels px;
    double opacity;
  };
  std::vector<Part> parts;
  std::function<void(const psd::Layer&, double)> gather = [&](const psd::Layer& node, double opacity) {
    for (const psd::Layer* m : node.children()) {
      if (!m->visible() || m->clipping()) continue;
      const double o = opacity * m->opacity() / 255.0;
      if (m->is_group()) {
        gather(*m, o);
        continue;
      }
      std::optional<psd::Pixels> px = attempt([&] { return m->render(false); });
      if (!px) px = attempt([&] { return m->render(true); });
      if (px && px->kind == psd::Pixels::Kind::RGBA && px->width > 0 && px->height > 0) parts.push_back({std::move(*px), o});
    }
  };
  gather(group, 1.0);
  if (parts.empty()) return std::nullopt;
  int left = parts[0].px.left, top = parts[0].px.top, right = left, bottom = top;
  for (const Part& p : parts) {
    left = std::min(left, p.px.left), top = std::min(top, p.px.top);
    right = std::max(right, p.px.left + p.px.width), bottom = std::max(bottom, p.px.top + p.px.height);
  }
  psd::Pixels out;
  out.kind = psd::Pixels::Kind::RGBA;
  out.left = left, out.top = top, out.width = right - left, out.height = bottom - top;
  std::vector<float> cover(static_cast<size_t>(out.width) * out.height, 0.0f);
  for (const Part& p : parts)
    for (int y = 0; y < p.px.height; ++y)
      for (int x = 0; x < p.px.width; ++x) {
        const float a = static_cast<float>(p.px.data[(static_cast<size_t>(y) * p.px.width + x) * 4 + 3] / 255.0 * p.opacity);
        float& c = cover[static_cast<size_t>(y + p.px.top - top) * out.width + x + p.px.left - left];
        c = a + c * (1 - a);
      }
  out.data.assign(cover.size() * 4, 0);
  for (size_t i = 0; i < cover.size(); ++i) out.data[i * 4 + 3] = static_cast<uint8_t>(std::lround(cover[i] * 255));
  return out;
}

// The topmost shown member layer of a group that has a record, or null.
const psd::Layer* anchor_member(const psd::Layer& group, const std::map<const psd::Layer*, const LayerRecord*>& records) {
  const auto& members = group.children();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const psd::Layer* m = *it;
    if (!m->visible()) continue;
    if (m->is_group()) {
      if (const psd::Layer* inner = anchor_member(*m, records)) return inner;
    } else if (records.count(m)) {
      return m;
    }
  }
  return nullptr;
}

// Draws each group's shadows and glows from what its members make (see group_content)
// onto its record. A group whose effects cannot be drawn keeps none.
void add_group_effects(const psd::Document& doc, const GroupIds& ids, std::vector<GroupRecord>& groups,
                       const std::map<const psd::Layer*, const LayerRecord*>& records) {
  for (const psd::Layer* g : doc.walk()) {
    if (!g->is_group()) continue;
    const auto id = ids.find(g);
    if (id == ids.end()) continue;
    const auto rec = std::find_if(groups.begin(), groups.end(), [&](const GroupRecord& r) { return r.id == id->second; });
    const psd::Layer* anchor = anchor_member(*g, records);
    if (rec == groups.end() || !anchor) continue;
    try {
      timing::Scope scope(timing::kRender);
      std::optional<psd::Pixels> content = group_content(*g);
      if (!content) continue;
      std::vector<psd::BelowEffectsRendering::Effect> effects = g->group_effects_below(*content);
      if (effects.empty()) continue;
      GroupRecord::EffectsBelow out;
      const psd::Pixels& first = effects[0].pixels;
      out.bounds = {first.left, first.top, first.width, first.height};
      const LayerRecord& member = *records.at(anchor);
      out.anchor = member.id;
      out.anchor_left = member.bounds.left;
      out.anchor_top = member.bounds.top;
      for (auto& e : effects) out.effects.push_back({image_picture(to_image(std::move(e.pixels))), e.blend_key});
      rec->effects_below = std::move(out);
    } catch (const std::exception&) {
    }
  }
}

// The document's guides from its grid and guides resource (1032: version, two grid
// cycles, the guide count, then per guide its place in 1/32 pixel and its direction,
// 0 vertical, 1 horizontal); none when it is missing or cut short.
Json document_guides(const psd::Document& doc) {
  Json out = Json::array();
  const std::vector<uint8_t>* r = doc.has_resources() ? doc.resource(1032) : nullptr;
  if (!r || r->size() < 16) return out;
  auto u32 = [&](size_t at) {
    return (uint32_t{(*r)[at]} << 24) | (uint32_t{(*r)[at + 1]} << 16) | (uint32_t{(*r)[at + 2]} << 8) | (*r)[at + 3];
  };
  const uint32_t count = u32(12);
  for (size_t i = 0; i < count && 16 + i * 5 + 5 <= r->size(); ++i) {
    const size_t at = 16 + i * 5;
    const int32_t place = static_cast<int32_t>(u32(at));
    out.push_back(Json{{"direction", (*r)[at + 4] ? "horizontal" : "vertical"}, {"position", place / 32.0}});
  }
  return out;
}

// In a greyscale document, Levels and Curves keep the grey channel's setting in their
// first channel record (1), after the composite (0). The page applies records 1 to 3
// to red, green and blue, so the grey record goes to all three: each grey pixel then
// maps as Photoshop maps it.
void spread_gray_channel(Json& adj) {
  if (adj["kind"] == "levels" && adj.contains("channels") && adj["channels"].is_array() && adj["channels"].size() >= 2) {
    Json& channels = adj["channels"];
    while (channels.size() < 4) channels.push_back(channels[1]);
    channels[2] = channels[1];
    channels[3] = channels[1];
  } else if (adj["kind"] == "curves" && adj.contains("curves") && adj["curves"].is_array()) {
    Json spread = Json::array();
    for (const Json& curve : adj["curves"]) {
      double channel = curve.is_object() ? curve.value("channel", -1.0) : -1.0;
      if (channel == 0.0) spread.push_back(curve);
      if (channel != 1.0) continue;
      for (double rgb : {1.0, 2.0, 3.0}) {
        Json copy = curve;
        copy["channel"] = rgb;
        spread.push_back(std::move(copy));
      }
    }
    adj["curves"] = std::move(spread);
  }
}

// The colour mode's name in an adjustment record.
const char* mode_name(psd::ColorMode mode) {
  switch (mode) {
    case psd::ColorMode::Bitmap: return "bitmap";
    case psd::ColorMode::Grayscale: return "grayscale";
    case psd::ColorMode::Indexed: return "indexed";
    case psd::ColorMode::RGB: return "rgb";
    case psd::ColorMode::CMYK: return "cmyk";
    case psd::ColorMode::Multichannel: return "multichannel";
    case psd::ColorMode::Duotone: return "duotone";
    case psd::ColorMode::Lab: return "lab";
  }
  return "rgb";
}

// The record's place in the tree: its kind, parent group and Photoshop blend key, and
// for an adjustment layer its kind and settings ({"kind", ...settings, "depth", "mode"};
// `depth` and `mode` are the document's bits per channel and colour mode, in which
// Photoshop computes the adjustment; a block that cannot be read leaves the member
// out, and the layer composites as a plain layer).
TreeMembers tree_members(const LayerTurn& turn, const GroupIds& ids, const psd::Document& doc) {
  TreeMembers tree;
  tree.kind = turn.kind;
  tree.blend_key = turn.blend_mode;
  if (!turn.layer) return tree;  // the background of a flat document
  const psd::Layer& layer = *turn.layer;
  auto parent = layer.parent() ? ids.find(layer.parent()) : ids.end();
  if (parent != ids.end()) tree.parent = parent->second;
  tree.blend_key = layer.blend_mode();
  // Knockout: the layer blends with its group's backdrop instead of what lies below it
  // in the group; left out when not set.
  tree.knockout = layer.knocks_out();
  tree.smart_object = smart_object_member(layer, doc);
  try {
    if (auto a = layer.adjustment()) {
      Json adj = value_json(a->params);
      adj["kind"] = a->kind;
      adj["depth"] = doc.depth();
      adj["mode"] = mode_name(doc.color_mode());
      if (doc.color_mode() == psd::ColorMode::Grayscale) spread_gray_channel(adj);
      if (turn.adjustment_mask) adj["mask"] = true;
      tree.adjustment = std::move(adj);
    }
  } catch (const std::exception&) {
  }
  return tree;
}

// The merged image of a document without layer records as its one layer, or nothing
// when the file holds no merged image. Data cut short gives what it holds, the rest
// transparent.
std::optional<LayerTurn> flat_background(const psd::Document& doc, bool make_levels) {
  std::optional<psd::Pixels> merged;
  try {
    std::string missing;
    merged = doc.merged(&missing);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!merged) return std::nullopt;
  LayerTurn turn;
  turn.name = "Background";
  turn.kind = psd::kind_name(psd::LayerKind::Pixel);
  turn.blend_mode = "norm";
  turn.visible = true;
  turn.opacity = 255;
  turn.make_levels = make_levels;
  image::Image img = to_image(std::move(*merged));
  encode_image_and_thumbnail(img, turn);
  turn.width = img.width;
  turn.height = img.height;
  return turn;
}

// Whether a CMYK document's layers need their inks on the page: it has an adjustment
// layer, or a layer or group blended otherwise than normally (or passing through).
// Normal layers alone composite the same on inks as on their RGB, so a document of
// only those is spared the ink pictures (a third more to encode and send per layer).
bool needs_inks(const psd::Document& doc) {
  if (doc.color_mode() != psd::ColorMode::CMYK) return false;
  for (const psd::Layer* l : doc.walk()) {
    const std::string mode = l->is_group() ? l->group_blend_mode() : l->blend_mode();
    if ((mode != "norm" && mode != "pass") || l->layer_kind() == psd::LayerKind::Adjustment) return true;
  }
  return false;
}

Reply import_document(const std::string& path, const ImportOptions& options) {
  std::unique_ptr<psd::Document> doc;
  std::vector<LayerTurn> turns;
  GroupIds group_ids;
  std::vector<GroupRecord> groups;
  {
    timing::Scope scope(timing::kParse);
    doc = psd::Document::open_file(path);
    // The document's own picture first, for a page that shows it while the layers are
    // drawn: reading it costs a fraction of drawing them.
    if (options.on_merged) {
      try {
        if (std::optional<psd::Pixels> merged = doc->merged()) options.on_merged(to_image(std::move(*merged)));
      } catch (const std::exception&) {
      }
    }
    double resolution = get_psd_resolution(*doc);
    groups = group_records(*doc, group_ids);
    const bool inks = needs_inks(*doc);

    // The walk, bottom of the stack first. Each layer is captured as the document
    // stores it, then it and its groups are forced shown and opaque for its rendering
    // and restored before the next layer is captured. The reader renders a layer from
    // its own pixels and masks alone, never from the visibility or opacity flags, so
    // the renderings can all be made afterwards, in parallel: the forced state has no
    // effect on them, and every capture still sees the stored state.
    for (psd::Layer* layer : doc->walk()) {
      if (layer->is_group()) continue;
      LayerTurn turn;
      turn.layer = layer;
      turn.name = layer->name();
      turn.kind = psd::kind_name(layer->layer_kind());
      turn.clipping = layer->clipping();
      {
        const auto& siblings = layer->parent() ? layer->parent()->children() : doc->top_level();
        const auto at = std::find(siblings.begin(), siblings.end(), layer);
        turn.clip_base = !layer->clipping() && at != siblings.end() && at + 1 != siblings.end() && (*(at + 1))->clipping();
      }
      turn.blend_mode = layer->blend_mode();
      turn.visible = layer->is_visible();
      turn.opacity = layer->opacity();
      turn.canvas_width = doc->width();
      turn.inks = inks;
      turn.make_levels = options.levels;
      turn.canvas_height = doc->height();
      std::vector<ForcedNode> forced = force_shown(layer);
      turn.left = layer->left();
      turn.top = layer->top();
      turn.width = layer->width() != 0 ? layer->width() : kMissingSize;
      turn.height = layer->height() != 0 ? layer->height() : kMissingSize;
      // The stored height (or 100), before a rendering can tell another.
      turn.is_text = layer->kind() == "type";
      if (turn.is_text) turn.text = extract_type_record(*layer, resolution, turn.height);
      restore(forced);
      turns.push_back(std::move(turn));
    }
  }

  // A document without layer records (a flattened file) is its merged image: one
  // layer "Background", as Photoshop shows it.
  if (doc->walk().empty()) {
    if (std::optional<LayerTurn> background = flat_background(*doc, options.levels)) turns.push_back(std::move(*background));
  }

  long long pixels = 0;
  for (const LayerTurn& turn : turns) pixels += static_cast<long long>(turn.width) * turn.height;
  if (pixels < kParallelMinPixels) {
    for (LayerTurn& turn : turns)
      if (turn.layer) render_layer(turn, doc->width(), doc->height());
  } else {
    // Largest layers first: handed out in stack order, a large layer met last kept
    // one core busy alone after the other had run out of work.
    std::vector<size_t> order(turns.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return static_cast<long long>(turns[a].width) * turns[a].height >
             static_cast<long long>(turns[b].width) * turns[b].height;
    });
    WorkerPool::shared().parallel_for(order.size(), [&](size_t k) {
      LayerTurn& turn = turns[order[k]];
      if (turn.layer) render_layer(turn, doc->width(), doc->height());
    });
  }

  // n counts the records made before, so layers without a rendering leave no gap.
  LayerDocument document;
  document.width = doc->width();
  document.height = doc->height();
  document.layers.reserve(turns.size());
  std::vector<const psd::Layer*> record_layers;  // the layer of each record (null: a flattened file's)
  for (LayerTurn& turn : turns) {
    if (!turn.image) continue;
    record_layers.push_back(turn.layer);
    LayerRecord& record = document.layers.emplace_back(layer_record(turn, static_cast<long long>(document.layers.size())));
    TreeMembers& tree = record.tree.emplace(tree_members(turn, group_ids, *doc));
    if (turn.interior) tree.interior_effects = InteriorEffects{std::move(*turn.without_interior), std::move(*turn.interior)};
    tree.clip_mask = std::move(turn.clip_mask);
    if (turn.without_below && !turn.below.empty())
      tree.effects_below = EffectsBelow{std::move(*turn.without_below), std::move(turn.below)};
    if (turn.ink_cmy && turn.ink_k) tree.ink = Inks{std::move(*turn.ink_cmy), std::move(*turn.ink_k)};
    if (!turn.levels.empty())
      document.levels.push_back(PictureLevels{record.id, std::move(turn.levels), std::move(turn.level_sizes)});
  }
  {
    std::map<const psd::Layer*, const LayerRecord*> records;
    for (size_t k = 0; k < document.layers.size(); ++k) records[record_layers[k]] = &document.layers[k];
    add_group_effects(*doc, group_ids, groups, records);
  }
  std::reverse(document.layers.begin(), document.layers.end());  // topmost first
  document.tree = TreeDocument{std::move(groups), doc->depth(), mode_name(doc->color_mode())};
  try {
    document.tree->guides = document_guides(*doc);
  } catch (const std::exception&) {
  }
  return layer_document_reply(std::move(document));
}

}  // namespace

double get_psd_resolution(const psd::Document& doc) {
  try {
    if (!doc.has_resources()) return kDefaultResolution;
    const std::vector<uint8_t>* data = doc.resource(kResolutionInfo);
    if (!data || data->size() < 4) return kDefaultResolution;
    uint32_t fixed = (uint32_t{(*data)[0]} << 24) | (uint32_t{(*data)[1]} << 16) | (uint32_t{(*data)[2]} << 8) |
                     uint32_t{(*data)[3]};
    return fixed / 65536.0;
  } catch (const std::exception&) {
    return kDefaultResolution;
  }
}

Reply import_psd(const std::string& upload, const std::string& spool_dir) {
  std::optional<SpoolFile> spool;
  try {
    spool.emplace(spool_dir);
    spool->write(upload.data(), upload.size());
  } catch (const std::exception& e) {
    return coded_error_reply(ErrorCode::kIo, kFailedPrefix, e.what());
  }
  return import_psd(*spool);
}

Reply import_psd_file(const std::string& path, const ImportOptions& options) {
  try {
    return import_document(path, options);
  } catch (const std::exception& e) {
    return failure_reply(kFailedPrefix, e);
  }
}

Reply import_psd(SpoolFile& spool, const ImportOptions& options) {
  Reply reply;
  try {
    spool.close();
    reply = import_psd_file(spool.path(), options);
  } catch (const std::exception& e) {
    reply = coded_error_reply(ErrorCode::kIo, kFailedPrefix, e.what());  // closing the spool file
  }
  // Outside the guard: a spool file that cannot be removed fails the request.
  spool.remove();
  return reply;
}

}  // namespace layova
