// The compositor: turns a layer document's tree (groups, layers, adjustments, masks,
// clipping, knockout, effects below, a CMYK document's inks, linear light) into the
// full-size RGBA picture, pixel for pixel as the editor page's exact compositor does.
// Plain data in, pixels out: no files, no threads, nothing that keeps it from
// building to WebAssembly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace compose {

// A decoded picture: straight (not premultiplied) RGBA, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};
using PicturePtr = std::shared_ptr<const Picture>;

struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
};

struct Color {
  double r = 0, g = 0, b = 0;
};

// A shadow or glow blended in its own mode with what lies below its layer.
struct EffectBelow {
  PicturePtr image;
  std::string mode;  // the page's mode name
};

// One node of the tree: a layer or a group. Members are the layer record's, decoded.
struct Node {
  std::string id, name;
  bool group = false;
  bool text = false;  // a type layer
  bool visible = true;
  double opacity = 1;
  bool clipping = false;
  std::string mode = "source-over";  // blend_name() of the record
  double fill_opacity = 1;           // a group's, below full only when the record says so
  bool knockout = false;

  // A layer's picture and where it lies.
  Rect bounds;
  double rotation = 0;
  bool has_offset = false;
  double offset_x = 0, offset_y = 0;
  double scale_x = 1, scale_y = 1;
  PicturePtr image;
  PicturePtr interior_under, interior_over;  // both or neither
  bool has_below = false;
  PicturePtr below_layer;
  std::vector<EffectBelow> effects_below;
  PicturePtr clip_mask;
  PicturePtr ink_cmy, ink_k;  // a CMYK document's stored inks
  std::shared_ptr<const nlohmann::json> adjustment;  // {"kind", ...settings}
  // Where the picture was cut by its groups' masks (which the compositor takes out
  // again and applies to the groups while the layer stays there).
  bool has_cut = false;
  Rect cut_bounds;
  std::vector<std::string> cut_groups;

  // A group's members (topmost first), mask and artboard.
  std::vector<Node> children;
  PicturePtr mask;  // over the whole canvas, the mask as alpha
  // A group's shadows and glows, each alone over effects_rect, bottom first; they
  // follow the member layer effects_anchor from where it stood (anchor_left, anchor_top)
  // and are left out while it is gone or hidden.
  std::vector<EffectBelow> group_effects;
  Rect effects_rect;
  std::string effects_anchor;
  double anchor_left = 0, anchor_top = 0;
  bool has_artboard = false;
  Rect artboard_rect;
  std::optional<Color> artboard_color;
};

struct Document {
  int width = 0, height = 0;
  int depth = 8;           // 32 composites in linear light
  std::string color_mode;  // "cmyk" may composite on inks
  std::vector<Node> root;  // topmost first
};

// A composite: straight-alpha RGBA, width x height.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// The page's mode name of a record's PSD key and canvas operation (`type_group` for a
// group): the key when the operation beside it still maps to it, else the operation.
std::string blend_name(const std::string& blend_key, const std::string& blend_mode, bool type_group);
// The page's mode name of a PSD key, or empty for an unknown key (or pass-through).
std::string mode_of_key(const std::string& key);

// Composites documents, keeping what can serve the next composite of the same
// document: each layer's pixels, and the stack below the lowest top-level node that
// holds a node named `changing` (set_changing), which later composites start from.
// The caller promises that between composites only the nodes so named change.
class Compositor {
 public:
  Compositor();
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Ids of the nodes that change between composites (their pictures, words, shown
  // state); everything else must stay as it was. Empty (the default): nothing is kept.
  void set_changing(std::set<std::string> ids);
  // The nodes with these ids changed: their kept pixels are dropped.
  void invalidate(const std::set<std::string>& ids);

  // The whole document at full size, 8-bit sRGB.
  Image composite(const Document& doc);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One call: a fresh compositor's composite.
Image composite(const Document& doc);

}  // namespace compose
