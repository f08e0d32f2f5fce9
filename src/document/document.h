// The layer document as types: what an import makes of a file (layer and group
// records, their pictures held as PNG bytes), the reply an import hands back, and the
// one walk that lays a document out as the members of a reply. Both writers of the
// reply (JSON with data URIs, binary with raw PNG bytes) take that walk's result.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace layova {

// Member order matters to people reading replies: keep insertion order.
using Json = nlohmann::ordered_json;

// Room for the members of a record or reply. The ordered objects keep their members
// in a vector, and when it grows each member is copied, not moved (its key is const):
// a record holding a layer's image would copy the image each time. Records made with
// room for all their members never grow.
inline constexpr size_t kRecordRoom = 32;

// An empty object with room for `members` members.
inline Json object_with_room(size_t members = kRecordRoom) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// A picture of the document: the bytes of a PNG file. A member of this type is what
// the writers turn into an image: a data URI in the JSON reply, a reference to the
// bytes in the binary reply. A new picture member is a member of this type in a record
// below and one line in the walk (document.cpp).
struct Picture {
  std::vector<uint8_t> png;
};

struct Bounds {
  long long left = 0, top = 0, width = 0, height = 0;
};

// A clipping base's rendering without its interior effects, and those alone.
struct InteriorEffects {
  Picture under, over;
};

// A shadow or glow drawn alone, with the blend key of its own mode.
struct BelowEffect {
  Picture image;
  std::string blend_key;
};

// A layer's rendering without its shadows and glows, and each of those alone, bottom
// first.
struct EffectsBelow {
  Picture layer;
  std::vector<BelowEffect> effects;
};

// A CMYK layer's own inks: cyan, magenta and yellow as red, green and blue, black as
// grey, each with the picture's alpha.
struct Inks {
  Picture cmy, k;
};

// The members a layer of a layered document (PSD) has after the common ones: its kind,
// where it sits in the group tree, and what the page composites it with.
struct TreeMembers {
  std::string kind;
  std::optional<std::string> parent;  // the enclosing group's id, null at the top
  std::string blend_key;              // the Photoshop blend key
  bool knockout = false;              // written only when set
  std::optional<Json> smart_object;   // a smart object's placement and contents
  std::optional<Json> adjustment;     // an adjustment layer's kind and settings
  std::optional<InteriorEffects> interior_effects;
  std::optional<Picture> clip_mask;
  std::optional<EffectsBelow> effects_below;
  std::optional<Inks> ink;
};

// What the page lays over a flat image's background once a recognised word changes:
// the ground filled in under the word's ink, where it goes, and the word's bounds at
// import.
struct BackgroundFill {
  Bounds area;
  Picture image;
  Bounds word_bounds;
};

// One layer, as every import makes it.
struct LayerRecord {
  std::string id;
  std::string name;
  std::string type = "image";  // "image" or "text"
  bool visible = true;
  // From 0 to 1. A number as the import gives it: the flat images' layers have always
  // said 1, the layered documents' a fraction of 255 (1.0).
  Json opacity = 1;
  bool clipping = false;
  std::string blend_mode = "source-over";  // the canvas operation
  Bounds bounds;
  // The type style record, or null; a flat image's background has no such member.
  std::optional<Json> text;
  Picture image;
  std::optional<Picture> thumbnail;  // null when it could not be made
  int rotation = 0;
  bool is_edited = false;
  std::optional<TreeMembers> tree;                // layers of layered documents
  std::optional<BackgroundFill> background_fill;  // recognised words of flat images
};

// One group of a layered document.
struct GroupRecord {
  std::string id;
  std::string name;
  std::optional<std::string> parent;  // the enclosing group's id, null at the top
  bool visible = true;
  double opacity = 1.0;
  bool clipping = false;
  std::string blend_key;   // "pass" for pass through
  std::string blend_mode;  // its canvas operation
  std::optional<double> fill_opacity;  // written only below full
  Json artboard;                       // {"rect", "color"} or null
  std::optional<Picture> mask;         // over the canvas: white, the mask as alpha
  // Its shadows and glows, drawn from what its members make as stored: each alone over
  // `bounds`, bottom first, with its mode's key. They follow `anchor`, the topmost
  // shown member layer's id, which stood at (anchor_left, anchor_top) when they were drawn.
  struct EffectsBelow {
    Bounds bounds;
    std::string anchor;
    long long anchor_left = 0, anchor_top = 0;
    std::vector<BelowEffect> effects;
  };
  std::optional<EffectsBelow> effects_below;
};

// The members only a layered document has: its groups, outer groups first, and the
// bits per channel and colour mode it is composited in.
struct TreeDocument {
  std::vector<GroupRecord> groups;
  int depth = 8;
  std::string color_mode = "rgb";
  // The document's guides, [{"direction": "vertical" | "horizontal", "position"}] in
  // pixels from the left or top edge; written only when there are some.
  Json guides = Json::array();
};

// A layer picture at reduced sizes, for a view that shows it smaller: its halvings,
// each made from the one before (the first from the picture), down to a longer side
// of at most kSmallestLevelSide. The replies never carry them; the page fetches them
// from the program's picture store (app/picture_store.h).
inline constexpr int kSmallestLevelSide = 256;
struct PictureLevels {
  std::string layer_id;
  std::vector<Picture> levels;            // half size first
  std::vector<std::pair<int, int>> sizes;  // width and height of each
};

struct LayerDocument {
  int width = 0, height = 0;
  std::vector<LayerRecord> layers;  // topmost first
  std::optional<TreeDocument> tree;
  // A flat image's recognised words grouped as Tesseract laid them out: blocks of
  // lines of word layer ids (written after the layers, only when there are some).
  std::optional<Json> text_blocks;
  // Only when the import was asked for them, for the layers whose picture is larger
  // than kSmallestLevelSide on a side.
  std::vector<PictureLevels> levels;
};

// An HTTP reply an import hands back to the route: status and JSON body.
struct Reply {
  int status = 200;
  Json body;
  // When not empty: the reply's JSON text as it goes out, and `body` is unused. The
  // project branch hands a saved project back this way, byte for byte.
  std::string raw_json = {};
  // When set: the layer document an import made, and `body` is unused; each route
  // writes it in its own form.
  std::optional<LayerDocument> document = {};
};

// The reply of a document: {"success": true, "width", "height", "layers", and for a
// layered document "groups", "depth", "colorMode"}, member order as the page has always
// received it, every picture a JSON binary value holding its PNG bytes (the walk both
// writers share). The document's pictures are moved out.
Json document_members(LayerDocument&& document);

// The pictures of such members (the JSON binary values), in document order.
std::vector<Json*> pictures_in(Json& members);

// "data:image/png;base64," + Base64 of the picture's PNG bytes.
std::string data_uri(const Picture& picture);

// The "/parse" form of a document: document_members with every picture as its data URI,
// encoded on the import's worker pool.
Json document_json(LayerDocument&& document);

// The reply with its document, when it has one, written into `body` as document_json
// (for "/parse" and for callers that read the JSON).
Reply with_json_body(Reply reply);

}  // namespace layova
