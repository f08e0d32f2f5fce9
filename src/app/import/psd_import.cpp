#include "app/import/psd_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/import/blend_modes.h"
#include "app/import/text_style.h"
#include "app/import/timing.h"
#include "app/import/worker_pool.h"
#include "image/image.h"

namespace layova {

namespace {

inline constexpr char kFailedPrefix[] = "Failed: ";
// Spool files are "temp_upload_<32 hex digits>.psd": one per import, so imports run
// side by side, with a name no other local user can guess ahead of time.
inline constexpr char kSpoolPrefix[] = "temp_upload_";
inline constexpr char kSpoolSuffix[] = ".psd";
inline constexpr int kSpoolNameAttempts = 8;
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

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The upload's bytes on disk for the reader: created exclusively with owner-only
// permissions under a fresh random name, and removed when the object ends.
class SpoolFile {
 public:
  SpoolFile(const std::string& dir, const std::string& bytes) {
    int fd = create(dir);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        ::close(fd);
        discard();
        throw std::runtime_error(errno_text("cannot write the spool file " + path_, err));
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
      int err = errno;
      discard();
      throw std::runtime_error(errno_text("cannot write the spool file " + path_, err));
    }
  }
  ~SpoolFile() { discard(); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  const std::string& path() const { return path_; }

  // Removes the file now; a file that is already gone is no failure.
  void remove() {
    if (path_.empty()) return;
    std::string path = std::move(path_);
    path_.clear();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error(errno_text("cannot remove the spool file " + path, errno));
  }

 private:
  int create(const std::string& dir) {
    std::random_device random;
    for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
      static const char kHex[] = "0123456789abcdef";
      std::string name = kSpoolPrefix;
      for (int i = 0; i < 4; ++i) {
        uint32_t word = random();
        for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) name += kHex[word & 15];
      }
      std::string path = dir + "/" + name + kSpoolSuffix;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
      if (fd >= 0) {
        path_ = path;
        return fd;
      }
      if (errno != EEXIST) throw std::runtime_error(errno_text("cannot create a spool file in " + dir, errno));
    }
    throw std::runtime_error("cannot create a spool file in " + dir + ": every name tried exists");
  }

  void discard() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::string path_;
};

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
  psd::Layer* layer = nullptr;
  bool visible = false;
  uint8_t opacity = 0;
  int left = 0, top = 0, width = 0, height = 0;
  bool is_text = false;
  Json text;  // the text style record, or null
  std::optional<std::string> image;
  std::optional<std::string> thumbnail;
  int canvas_width = 0, canvas_height = 0;
  bool adjustment_mask = false;  // the image is an adjustment layer's mask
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
std::optional<psd::Pixels> attempt(Attempt&& run) {
  try {
    return run();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rendered as stored, else with fills and shapes synthesised, else the raw pixels.
std::optional<image::Image> render_attempts(const psd::Layer& layer) {
  timing::Scope scope(timing::kRender);
  std::optional<psd::Pixels> pixels = attempt([&] { return layer.render(false); });
  if (!pixels) pixels = attempt([&] { return layer.render(true); });
  if (!pixels) pixels = attempt([&] { return layer.raw_pixels(); });
  if (!pixels) return std::nullopt;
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

// The rendering guard: a failure ends the turn's rendering with what it has made so
// far. Without an image the layer gets no record; without a thumbnail the record
// keeps the stored bounds size.
void render_layer(LayerTurn& turn) {
  try {
    std::optional<image::Image> rendering = render_attempts(*turn.layer);
    // An adjustment layer has no pixels of its own: its mask over the canvas (white,
    // the mask as alpha) or else a transparent pixel stands for them, so that its
    // record (and its settings) reach the page.
    if (!rendering && turn.layer->kind() != "pixel" && turn.layer->adjustment()) {
      rendering = image::Image(1, 1, image::Mode::RGBA);
      if (auto mask = turn.layer->mask_alpha(0, 0, turn.canvas_width, turn.canvas_height)) {
        rendering = image::Image(turn.canvas_width, turn.canvas_height, image::Mode::RGBA);
        for (size_t i = 0; i < mask->size(); ++i) {
          std::fill_n(rendering->pixels.begin() + i * 4, 3, uint8_t{255});
          rendering->pixels[i * 4 + 3] = (*mask)[i];
        }
        turn.left = turn.top = 0;
        turn.adjustment_mask = true;
      }
    }
    if (!rendering) return;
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
    turn.image = image_data_uri(img);
    turn.thumbnail = thumbnail_data_uri(img, kLayerThumbnailSide, *turn.image);
    turn.width = img.width;
    turn.height = img.height;
  } catch (const std::exception&) {
  }
}

Json layer_record(LayerTurn& turn, long long n) {
  const psd::Layer& layer = *turn.layer;
  Json record = Json::object();
  record["id"] = timed_layer_id("layer_", n);
  record["name"] = layer.name();
  record["type"] = turn.is_text ? "text" : "image";
  record["visible"] = turn.visible;
  record["opacity"] = turn.opacity / 255.0;
  record["clipping"] = layer.clipping();
  record["blendMode"] = map_blend_mode(layer.blend_mode());
  record["bounds"] = Json{{"left", turn.left}, {"top", turn.top}, {"width", turn.width}, {"height", turn.height}};
  record["text"] = std::move(turn.text);
  record["image"] = std::move(*turn.image);
  if (turn.thumbnail)
    record["thumbnail"] = std::move(*turn.thumbnail);
  else
    record["thumbnail"] = nullptr;
  record["rotation"] = 0;
  record["_is_edited"] = false;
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
// through) with its canvas operation, and the artboard (rectangle and background
// colour, null when transparent) or null.
Json group_records(const psd::Document& doc, GroupIds& ids) {
  Json groups = Json::array();
  for (const psd::Layer* g : doc.walk()) {
    if (!g->is_group()) continue;
    ids[g] = timed_layer_id("group_", static_cast<long long>(ids.size()));
    Json rec = Json::object();
    rec["id"] = ids[g];
    rec["name"] = g->name();
    rec["parent"] = g->parent() && ids.count(g->parent()) ? Json(ids[g->parent()]) : Json(nullptr);
    rec["visible"] = g->visible();
    rec["opacity"] = g->opacity() / 255.0;
    rec["blendKey"] = g->group_blend_mode();
    rec["blendMode"] = map_blend_mode(g->group_blend_mode());
    rec["artboard"] = nullptr;
    try {
      if (auto a = g->artboard()) {
        rec["artboard"] = Json{{"rect", {{"left", a->left}, {"top", a->top}, {"width", a->right - a->left}, {"height", a->bottom - a->top}}},
                               {"color", a->background ? Json{{"r", a->r}, {"g", a->g}, {"b", a->b}} : Json(nullptr)}};
      }
    } catch (const std::exception&) {
    }
    groups.push_back(std::move(rec));
  }
  std::reverse(groups.begin(), groups.end());  // outer groups first, topmost first
  return groups;
}

// Adds the parent group, the Photoshop blend key and, for an adjustment layer, its
// kind and settings ({"kind", ...settings}; a block that cannot be read leaves the
// member out, and the layer composites as a plain layer).
void add_tree_members(Json& record, const psd::Layer& layer, const GroupIds& ids) {
  auto parent = layer.parent() ? ids.find(layer.parent()) : ids.end();
  record["parent"] = parent != ids.end() ? Json(parent->second) : Json(nullptr);
  record["blendKey"] = layer.blend_mode();
  try {
    if (auto a = layer.adjustment()) {
      Json adj = value_json(a->params);
      adj["kind"] = a->kind;
      record["adjustment"] = std::move(adj);
    }
  } catch (const std::exception&) {
  }
}

Reply import_document(const std::string& path) {
  std::unique_ptr<psd::Document> doc;
  std::vector<LayerTurn> turns;
  GroupIds group_ids;
  Json groups;
  {
    timing::Scope scope(timing::kParse);
    doc = psd::Document::open_file(path);
    double resolution = get_psd_resolution(*doc);
    groups = group_records(*doc, group_ids);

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
      turn.visible = layer->is_visible();
      turn.opacity = layer->opacity();
      turn.canvas_width = doc->width();
      turn.canvas_height = doc->height();
      std::vector<ForcedNode> forced = force_shown(layer);
      turn.left = layer->left();
      turn.top = layer->top();
      turn.width = layer->width() != 0 ? layer->width() : kMissingSize;
      turn.height = layer->height() != 0 ? layer->height() : kMissingSize;
      // The stored height (or 100), before a rendering can tell another.
      turn.is_text = layer->kind() == "type";
      if (turn.is_text) turn.text = extract_text_data(*layer, resolution, turn.height);
      restore(forced);
      turns.push_back(std::move(turn));
    }
  }

  long long pixels = 0;
  for (const LayerTurn& turn : turns) pixels += static_cast<long long>(turn.width) * turn.height;
  if (pixels < kParallelMinPixels) {
    for (LayerTurn& turn : turns) render_layer(turn);
  } else {
    WorkerPool::shared().parallel_for(turns.size(), [&](size_t i) { render_layer(turns[i]); });
  }

  timing::Scope scope(timing::kJson);
  // n counts the records made before, so layers without a rendering leave no gap.
  Json::array_t collected;
  collected.reserve(turns.size());
  for (LayerTurn& turn : turns)
    if (turn.image) {
      collected.push_back(layer_record(turn, static_cast<long long>(collected.size())));
      add_tree_members(collected.back(), *turn.layer, group_ids);
      if (turn.adjustment_mask && collected.back().contains("adjustment")) collected.back()["adjustment"]["mask"] = true;
    }
  std::reverse(collected.begin(), collected.end());  // topmost first
  Json layers(std::move(collected));
  Reply reply = layer_document_reply(doc->width(), doc->height(), std::move(layers));
  reply.body["groups"] = std::move(groups);
  return reply;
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
  Reply reply;
  try {
    spool.emplace(spool_dir, upload);
    reply = import_document(spool->path());
  } catch (const std::exception& e) {
    reply = error_reply(kFailedPrefix, e.what());
  }
  // Outside the guard: a spool file that cannot be removed fails the request.
  if (spool) spool->remove();
  return reply;
}

}  // namespace layova
