// The PSD reader: opens Photoshop documents (PSD and PSB), offers the layer tree,
// per-layer records and type data, and renders layers and the merged image to 8-bit
// RGBA. A library of its own: it depends on nothing else in the program (only zlib).
// Files are untrusted: every failure is a psd::Error with a description that names
// what was wrong and where; nothing in here aborts on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace psd {

// What kind of failure an Error is, for callers that branch on it (the words are
// for people). Stable: the program maps these to the codes its replies carry.
enum class ErrorCode {
  Damaged,        // data that contradicts itself (the default)
  Truncated,      // the file ends before a part it declares does
  Unsupported,    // a version, depth, colour mode or compression the reader does not read
  TooLarge,       // over a size limit (canvas, rendering, unpacked data)
  NotADocument,   // no PSD/PSB signature, or an empty file
  Io,             // the file cannot be opened or mapped
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, ErrorCode code = ErrorCode::Damaged)
      : std::runtime_error(what), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// Colour modes as the file header stores them.
enum class ColorMode : uint16_t {
  Bitmap = 0,
  Grayscale = 1,
  Indexed = 2,
  RGB = 3,
  CMYK = 4,
  Multichannel = 7,
  Duotone = 8,
  Lab = 9,
};

// An 8-bit interleaved image. `kind` says what the channels are; CMYK holds plain
// ink amounts (0 = no ink), not Photoshop's inverted storage.
struct Pixels {
  enum class Kind { Gray, GrayAlpha, RGB, RGBA, CMYK };
  int width = 0;
  int height = 0;
  Kind kind = Kind::RGBA;
  std::vector<uint8_t> data;  // width * height * channel_count(kind) bytes, row-major
  // Canvas position of the first pixel: a layer's rendering reaches beyond the layer's
  // bounds when effects (shadows, glows, outer strokes) lie outside them.
  int left = 0;
  int top = 0;

  static int channel_count(Kind k) {
    switch (k) {
      case Kind::Gray: return 1;
      case Kind::GrayAlpha: return 2;
      case Kind::RGB: return 3;
      case Kind::RGBA: return 4;
      case Kind::CMYK: return 4;
    }
    return 4;
  }
};

// A value of a type layer's engine data (or any parsed tree of maps, lists, texts
// and numbers). Dictionaries keep the file's key order.
class Value {
 public:
  enum class Type { Null, Bool, Number, String, List, Dict };
  using List = std::vector<Value>;
  using Dict = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  Value(bool b) : type_(Type::Bool), number_(b ? 1 : 0) {}
  Value(double d) : type_(Type::Number), number_(d) {}
  Value(int i) : type_(Type::Number), number_(i) {}
  Value(std::string s) : type_(Type::String), string_(std::move(s)) {}
  Value(const char* s) : type_(Type::String), string_(s) {}
  static Value list(List items = {}) { Value v; v.type_ = Type::List; v.list_ = std::move(items); return v; }
  static Value dict(Dict items = {}) { Value v; v.type_ = Type::Dict; v.dict_ = std::move(items); return v; }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_list() const { return type_ == Type::List; }
  bool is_dict() const { return type_ == Type::Dict; }

  // Typed access; each throws psd::Error when the value is of another type.
  bool as_bool() const;
  double as_number() const;
  const std::string& as_string() const;  // UTF-8
  const List& as_list() const;
  const Dict& as_dict() const;
  List& as_list();
  Dict& as_dict();

  // Dictionary lookup: nullptr when this is no dictionary or has no such key.
  const Value* find(const std::string& key) const;
  // Adds or replaces a member (this must be a dictionary).
  void set(const std::string& key, Value v);

 private:
  Type type_ = Type::Null;
  double number_ = 0;
  std::string string_;
  List list_;
  Dict dict_;
};

// An adjustment layer's kind ("brightnessContrast", "levels", "curves", "exposure",
// "vibrance", "hueSaturation", "colorBalance", "blackWhite", "photoFilter",
// "channelMixer", "invert", "posterize", "threshold", "gradientMap",
// "selectiveColor", "colorLookup") and its settings as a dictionary of numbers,
// lists and booleans (members per kind in adjustments.cpp).
struct Adjustment {
  std::string kind;
  Value params;
};

// A group that is an artboard: its rectangle on the canvas and, unless transparent,
// the background colour drawn over it beneath the members.
struct Artboard {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool background = true;
  uint8_t r = 255, g = 255, b = 255;
};

class Document;
struct DocumentImpl;

// Which of a layer's interior effects (colour, gradient and pattern overlays, satin,
// inner glow and inner shadow: those over its pixels inside its shape) a rendering
// holds: drawn with the rest as Photoshop draws the layer alone; left out; or alone,
// as a picture of their own (their colour, their strength as alpha, within the
// layer's pixels) to be laid over the layer in the normal mode. Photoshop lays them
// over what is clipped to the layer too, and with them the part of its strokes inside
// its edge (stroke effects in the normal mode, and a shape's own solid stroke, which
// Left keeps in the shape's pixels).
enum class InteriorEffects { Drawn, Left, Alone };

// A layer's rendering three ways, all over the rectangle of the whole (their left and
// top): as drawn, without its interior effects, and those alone.
struct SplitRendering {
  Pixels whole, without, alone;
};

// A layer's rendering apart from the effects below it (drop shadows and outer glows),
// for when one of those is in another blend mode than normal: Photoshop blends each in
// its mode with what lies below the layer, which a rendering of the layer alone cannot.
// Every picture lies over the rectangle of the whole rendering: `layer` without those
// effects, and each effect alone, bottom first (its colour, its strength as alpha,
// hidden under the layer where it is set to be), with its mode's four-character key
// ("scrn", "mul ").
struct BelowEffectsRendering {
  struct Effect {
    Pixels pixels;
    std::string blend_key;
  };
  Pixels layer;
  std::vector<Effect> effects;
};

// What a layer is, as a layer panel tells it: a group; a pixel layer; a type layer; a
// shape (a vector mask filled or stroked); a fill (solid colour, gradient or pattern
// without a shape); an adjustment; a smart object; or a pixel layer storing no pixels.
enum class LayerKind { Group, Pixel, Type, Shape, Fill, Adjustment, SmartObject, Empty };
// "group", "pixel", "type", "shape", "fill", "adjustment", "smartobject", "empty".
const char* kind_name(LayerKind kind);

// One record of the layer stack: a layer or a group. Owned by its Document.
class Layer {
 public:
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Position of the pixel data on the canvas; width/height may be zero.
  int left() const;
  int top() const;
  int width() const;
  int height() const;

  std::string name() const;        // UTF-8; the Unicode name when the file has one
  std::string blend_mode() const;  // the four-character key, e.g. "norm", "mul "
  bool clipping() const;
  bool is_group() const;
  // "group", "type", "shape", "smartobject", "solidcolorfill", "gradientfill",
  // "patternfill", an adjustment kind ("brightnesscontrast", "levels", "curves", ...),
  // or "pixel".
  std::string kind() const;
  // The layer's kind in the coarse classes above (kind() names the fill or adjustment).
  LayerKind layer_kind() const;

  // Own visibility flag and opacity (0..255); writable, in memory only.
  bool visible() const;
  void set_visible(bool v);
  uint8_t opacity() const;
  void set_opacity(uint8_t o);
  // Fill opacity (0..255, 255 when the file stores none): it scales a layer's own
  // pixels, or what a group's members make, but not the node's effects.
  uint8_t fill_opacity() const;
  // The blending option "Knockout": the layer shows through what lies below it in its
  // group, down to the group's backdrop ('knko' set).
  bool knocks_out() const;
  // True when this node and every enclosing group are shown.
  bool is_visible() const;
  // Enclosing group; nullptr for a node at the top level (its parent is the document).
  Layer* parent() const;
  // Direct children of a group, bottom of the stack first.
  const std::vector<Layer*>& children() const;

  // The layer's own pixels as RGBA at its bounds, with transparency, user mask and
  // vector mask applied as alpha (the vector mask only where the stored pixels do not
  // already hold it: fill and shape layers store theirs cut by it, but not by its
  // feather or density, so those are drawn afresh and masked), scaled by the fill
  // opacity (not by the opacity, which applies to the whole layer), with its layer
  // effects drawn (overlays, strokes, shadows, glows, satin, bevels), each effect's own
  // opacity and blend mode applied against the layer's pixels. With force, layers that
  // store no usable pixels (fills, gradients, shapes) are synthesised, at their bounds
  // or, when they have none (left/top/width/height all 0), over the whole canvas.
  // Effects that lie outside (shadows, glows, outer strokes) grow the image: its
  // `left` and `top` then say where it lies on the canvas.
  // Nothing (nullopt) for a group, an adjustment or a layer without pixel data;
  // throws psd::Error on damaged data. Safe to call from several threads at once.
  // `interior` leaves the interior effects out, or renders them alone (nullopt when
  // there are none); either way the rectangle is the one of the whole rendering.
  std::optional<Pixels> render(bool force = false, InteriorEffects interior = InteriorEffects::Drawn) const;
  // render() with Drawn, Left and Alone at once, sharing the work the three have in
  // common (the layer's pixels, the effects' planes); nullopt when
  // interior_effects_split() is false or the layer has no pixels (with force as
  // render()). Throws psd::Error on damaged data.
  std::optional<SplitRendering> render_split(bool force = false) const;
  // The rendering apart from its effects below (see BelowEffectsRendering); nullopt
  // when none of them is in another mode than normal, or the layer has no pixels (with
  // force as render()). Throws psd::Error on damaged data.
  std::optional<BelowEffectsRendering> render_below_split(bool force = false) const;
  // A group's shadows and glows ('lfxs', else 'lmfx' or 'lfx2', on its folder record),
  // each alone as render_below_split gives them, drawn around `content`: what its
  // members make, RGBA placed at content.left, content.top (only its alpha counts).
  // Empty for a layer, or a group without such effects or whose effects cannot be
  // read. Throws psd::Error when the effects' rendering would be too large.
  std::vector<BelowEffectsRendering::Effect> group_effects_below(const Pixels& content) const;
  // What layers clipped to this one are clipped to: its pixels with its masks, at full
  // fill opacity and without effects (left and top say where), as render() takes them
  // before its effects and fill. nullopt for a group or a layer without pixels (with
  // force as render()). Throws psd::Error on damaged data.
  std::optional<Pixels> clip_coverage(bool force = false) const;
  // Whether the interior effects split off the rendering exactly: the layer has some
  // switched on, or a stroke with a part inside its edge (see InteriorEffects), all in
  // the normal mode, at full fill opacity, not blended as a group.
  bool interior_effects_split() const;
  // The layer's effects and fill opacity in a self-contained form, for drawing them
  // later around other pixels of the layer (a type layer drawn again with new words)
  // without the document: the effects block as stored, the document's global light
  // and the patterns the effects name (unless too large: kMaxEffectsDataPacked),
  // compressed. Opaque bytes for draw_layer_effects; nullopt when the layer has no
  // effects block and full fill opacity. Throws psd::Error when the effects block
  // alone is larger than kMaxEffectsDataBytes.
  std::optional<std::vector<uint8_t>> effects_data() const;
  // The layer's colour channels (and transparency when present) in the document's
  // colour mode, 8-bit, without masks; nullopt when the layer has no pixel data.
  std::optional<Pixels> raw_pixels() const;
  // The node's user and vector masks (a group's too) over a canvas rectangle, one
  // alpha value (0..255) per pixel, row by row; nullopt when no mask applies. Throws
  // psd::Error on damaged data.
  std::optional<std::vector<uint8_t>> mask_alpha(int left, int top, int width, int height) const;

  // Channel ids as stored (0.. colour, -1 transparency, -2 user mask, -3 real user mask).
  std::vector<int> channel_ids() const;
  // One channel as a single-channel 8-bit image at its own rectangle.
  Pixels channel(int id) const;

  // Type layers only (kind() == "type"); nullopt otherwise.
  std::optional<std::string> text() const;  // UTF-8, the text as typed
  // One dictionary in which "ResourceDict", "DocumentResources" and "EngineDict"
  // (from the file's top level) and "StyleRun", "ParagraphRun", "Editor" ... (from
  // inside EngineDict) can all be looked up. nullopt when the layer has no engine data.
  std::optional<Value> engine_dict() const;
  // The type transform: xx, xy, yx, yy, tx, ty.
  std::optional<std::vector<double>> transform() const;

  // An adjustment layer's kind and settings; nullopt for any other node. Throws
  // psd::Error on a damaged adjustment block.
  std::optional<Adjustment> adjustment() const;
  // A group's artboard; nullopt for a plain group or a layer. Throws psd::Error on a
  // damaged artboard block.
  std::optional<Artboard> artboard() const;
  // A group's blend mode key as its section divider stores it ("pass" for pass
  // through); the record's key when the divider stores none.
  std::string group_blend_mode() const;

  // Raw tagged blocks of the layer record, key to bytes (later keys override).
  const std::vector<std::pair<std::string, std::vector<uint8_t>>>& tagged_blocks() const;

 private:
  friend class Document;
  friend struct DocumentImpl;
  Layer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  ~Layer();
};

// Draws effects_data() around and over px, the layer's own RGBA placed on a canvas of
// canvas_w x canvas_h at (px.left, px.top), as render() draws the layer's stored
// effects and fill opacity: px may grow, its left and top moving with it. The bytes
// are untrusted: data that is not effects data, or damaged, throws psd::Error naming
// what is wrong, before px is touched; so do effects whose rendering would exceed the
// reader's limits.
void draw_layer_effects(const std::vector<uint8_t>& effects_data, Pixels& px, int canvas_w, int canvas_h);

// Effects data for effects made outside a document (the outline or shadow found
// around a recognised word): an effects block in the 'lfx2' form (versions, then the
// descriptor), at full fill opacity, with the default global light and no patterns.
std::vector<uint8_t> effects_data_of_block(const std::vector<uint8_t>& effects_block);

// Largest effects_data() unpacks to (patterns included); larger data throws.
inline constexpr size_t kMaxEffectsDataBytes = size_t{64} << 20;
// Largest effects_data() made with the patterns the effects use: larger (a huge
// pattern tile) leaves the patterns out, so that the data stays small enough to
// travel with each edit of the layer; pattern overlays and strokes then draw nothing.
inline constexpr size_t kMaxEffectsDataPacked = size_t{4} << 20;

// Runs fn(i) for every i in [0, count), possibly on several threads at once, and
// returns when every call has ended. The reader hands the bands of large drawings
// (effects, stroke distances) to it; without one set, or with an empty one, they run
// one after another on the calling thread. Set it once, before any drawing.
using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& fn)>;
void set_parallel_for(ParallelFor run);

class Document {
 public:
  // Opens a document from a file (mapped, not copied) or from bytes in memory.
  static std::unique_ptr<Document> open_file(const std::string& path);
  static std::unique_ptr<Document> open_memory(std::vector<uint8_t> bytes);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  int width() const;
  int height() const;
  int depth() const;         // bits per channel: 1, 8, 16 or 32
  int channel_count() const;
  ColorMode color_mode() const;
  bool is_psb() const;

  // Image resources by id; nullptr when absent.
  const std::vector<uint8_t>* resource(uint16_t id) const;
  bool has_resources() const;

  // Every layer and group at every depth, bottom of the stack first. A group comes
  // before its members.
  std::vector<Layer*> walk() const;
  // Top-level nodes, bottom of the stack first.
  const std::vector<Layer*>& top_level() const;

  // The merged (composite) image stored at the end of the file, as RGBA.
  std::optional<Pixels> merged() const;
  // The merged image as far as the file holds it: when its data ends early, the rows
  // that are not whole in every channel are fully transparent and `missing` receives
  // a description of what is missing; else `missing` is cleared. nullopt when the file holds no merged image data at all.
  // Damaged data, as opposed to data cut short, still throws psd::Error.
  std::optional<Pixels> merged(std::string* missing) const;

 private:
  Document();
  friend struct DocumentImpl;
  std::unique_ptr<DocumentImpl> impl_;
};

// ---- Smart objects: placement, contents and smart filters ------------------------
// Read from the placed-layer blocks ('SoLd', 'SoLE', 'PlLd') and the document's
// linked-layer blocks ('lnk2', 'lnk3', 'lnkD', 'lnkE') only when asked: opening a
// document does not look at them. Geometry for drawing contents through a placement
// lives in smart_object_draw.cpp (plain functions over RGBA pixels).

struct PlacePoint {
  double x = 0, y = 0;
};

// A warp of a placed layer, in the contents' own pixels: `bounds` is the rectangle the
// warp starts from, and the Bézier mesh says where its points go. Photoshop stores the
// mesh ("customEnvelopeWarp") for the custom warp and the quilt warp; the presets
// (warpArc, warpFlag, ...) are stored by style and bend and their mesh is made by
// warp_mesh(). `columns` x `rows` control points, row by row, top row first; a grid of
// (3n+1) x (3m+1) points makes n x m bicubic patches.
struct Warp {
  std::string style = "warpNone";  // the 'warpStyle' enumeration's value
  double value = 0;                // bend, percent (-100..100)
  double perspective = 0;          // horizontal and vertical distortion, percent
  double perspective_other = 0;
  bool vertical = false;           // 'warpRotate' is vertical
  double top = 0, left = 0, bottom = 0, right = 0;
  int columns = 0, rows = 0;
  std::vector<PlacePoint> mesh;    // empty unless stored
  bool is_none() const;            // draws nothing differently from the plain transform
};

struct SmartFilter {
  std::string name;     // as the Layers panel lists it ("Gaussian Blur")
  std::string id;       // the filter's class id ("GsnB"), empty when not stored
  bool enabled = true;
  // The filter's numeric settings by key, unit values by their number: Gaussian
  // Blur's radius in pixels is settings["Rds "].
  std::map<std::string, double> settings;
};

struct SmartObject {
  std::string unique_id;       // names the linked-layer item holding the contents
  // The canvas positions of the contents' top-left, top-right, bottom-right and
  // bottom-left corners (the non-affine transform when stored, else the transform).
  PlacePoint corners[4];
  Warp warp;
  double width = 0, height = 0;  // the contents' own size in pixels
  double resolution = 72;        // the contents' pixels per inch
  int crop = 0;                  // how a PDF's page was cropped when placed (0 = none)
  int page = 1, total_pages = 1;
  int placed_type = 0;           // 0 unknown, 1 vector, 2 raster, 3 image stack
  bool filters_enabled = true;   // the smart filters' own switch
  std::vector<SmartFilter> filters;
};

struct LinkedFile {
  enum class Kind { PSD, PSB, PNG, JPEG, Other };
  std::string unique_id;
  std::string name;       // the original file name
  std::string file_type;  // the four-character type as stored ("png ", "8BPS"), may be blank
  Kind kind = Kind::Other;
  bool external = false;  // a link to a file outside the document
  std::string path;       // an external link's full path when stored
  uint64_t size = 0;       // bytes of the embedded file
  std::vector<uint8_t> bytes;  // the embedded file (empty when not asked for)
};
// "psd", "psb", "png", "jpeg", "other".
const char* linked_kind_name(LinkedFile::Kind kind);

// The layer's placement; nullopt for a layer that is no smart object. Throws
// psd::Error naming the layer when the placed-layer block is damaged.
std::optional<SmartObject> smart_object(const Layer& layer);
// The document's linked files, embedded and external, in file order. An item that is
// damaged ends its block there; `problem`, when given, receives why ("" when none).
// Without `with_bytes` the files' bytes are not copied (kind and size are still told).
std::vector<LinkedFile> linked_files(const Document& doc, std::string* problem = nullptr, bool with_bytes = true);
// The linked file of that unique id, read by itself; nullopt when the document has none.
std::optional<LinkedFile> linked_file(const Document& doc, const std::string& unique_id,
                                      std::string* problem = nullptr, bool with_bytes = true);

// Drawing contents through a placement. `contents` is RGBA; the result is RGBA over
// the canvas rectangle (left, top, width, height), transparent outside the placed
// contents. The contents' rectangle (0, 0, so.width, so.height) is filled by the
// picture whatever its pixel size; shrunk contents are filtered (mip levels) so that
// they do not alias. Throws psd::Error when the placement cannot be drawn (a
// degenerate quadrilateral, a damaged mesh, a rectangle over the reader's limits).
Pixels draw_placed(const Pixels& contents, const SmartObject& so, int left, int top, int width, int height);
// Where a point of the contents' rectangle lands on the canvas, warp included.
PlacePoint place_point(const SmartObject& so, double x, double y);
// The Bézier mesh of a warp in the contents' pixels: the stored one, or a preset's,
// made from its style and bend over its bounds. Empty for a style it cannot make.
std::vector<PlacePoint> warp_mesh(const Warp& warp, int* columns, int* rows);


// ---- Writing documents -------------------------------------------------------------
// A surgical writer: a document saved with edits is the original file's bytes with
// only the records the edits touched rewritten. Every section, layer record, tagged
// block and channel the edits leave alone is copied as it is, whether the reader
// understands it or not, so a save without edits gives the input byte for byte.

// Where a layer goes in the stack: into the group `parent` (an index into
// Document::walk(); -1 for the top level) at `position` among that group's members,
// bottom of the stack first, counted once the layer has left its old place
// (0 puts it at the bottom, the member count on top).
struct LayerPlacement {
  int parent = -1;
  int position = 0;
};

// A new style for one style run of a type layer's engine data; members left unset
// keep the run's own value.
struct RunStyle {
  struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
  };
  std::optional<std::string> font;  // PostScript name; added to the font set when new
  std::optional<double> size;       // FontSize, in the type's own points (before its transform)
  std::optional<Rgb> color;         // FillColor
};

// One edit of one node. `layer` is its index in Document::walk() (groups included;
// layer_index_by_id() finds it from the layer id Photoshop keeps). Members left unset
// keep what the file has. Edits apply in the order given; several may name one layer.
struct LayerEdit {
  int layer = -1;
  std::optional<bool> visible;
  std::optional<uint8_t> opacity;         // 0..255
  std::optional<std::string> blend_mode;  // four-character key ("norm", "mul ", "pass" for groups)
  std::optional<bool> clipping;
  std::optional<bool> locked;             // Photoshop's "lock all"
  std::optional<std::string> name;        // UTF-8; written as the Pascal name and 'luni'
  // Moves the layer by whole pixels: its rectangle, user mask, vector mask and a type
  // layer's transform move together (a group's members do not move with it).
  int dx = 0;
  int dy = 0;
  // New words for a type layer (UTF-8, "\n" or "\r" between lines): the text and the
  // engine data's editor text, with the style and paragraph run lengths fitted so
  // that the words outside the changed stretch keep their styles. The layer's pixels
  // stay as stored (readers that draw type afresh show the new words).
  std::optional<std::string> text;
  // New styles for a type layer's style runs, by their index among the engine data's
  // runs as stored (before `text` fits the runs to new words, which keeps each run's
  // style). Runs past the list keep theirs. A run index the layer lacks is refused.
  std::vector<RunStyle> run_styles;
  // New pixels for the layer (8-bit RGB documents): RGBA placed at its left and top,
  // which become the layer's rectangle; its colour and transparency channels are
  // written from it, its masks kept. A type layer with new words takes its new
  // rendering this way, for readers that do not draw type afresh.
  std::optional<Pixels> pixels;
  bool remove = false;  // deletes the node (a group with its members)
  std::optional<LayerPlacement> place;
};

// New contents for a smart object: the embedded file of that unique id in the
// document's linked-layer blocks ('lnk2', 'lnk3', 'lnkD', 'lnkE') gets these bytes,
// name and file type; the placed-layer data (the placement) stays as it is. Only an
// embedded file ('liFD') can be replaced.
struct LinkedFileEdit {
  std::string unique_id;
  std::string name;       // UTF-8; empty keeps the stored name
  std::string file_type;  // four characters ("png "); empty keeps the stored type
  std::vector<uint8_t> bytes;
};

struct DocumentEdits {
  std::vector<LayerEdit> layers;
  std::vector<LinkedFileEdit> linked_files;
  // A new merged image (RGBA at the canvas size), for programs that show only that:
  // 8-bit RGB documents only. Its alpha becomes the document's transparency when the
  // document keeps one; other extra channels are copied.
  std::optional<Pixels> merged;
  // A new thumbnail (image resource 1036, "thumbnail resource"): a JPEG of RGB
  // pixels, width x height, as previews of the file show it. Replaces the resource
  // (added when the file has none); the older BGR thumbnail (1033) is left as stored.
  struct Thumbnail {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> jpeg;
  };
  std::optional<Thumbnail> thumbnail;
};

// The index in doc.walk() of the node whose 'lyid' block holds `id`; -1 when none.
int layer_index_by_id(const Document& doc, uint32_t id);

// The edited document's bytes: the input's format (PSD or PSB) and everything the
// edits do not touch as the input holds it. Throws psd::Error, naming the edit, for an
// index that names no layer, a placement that cannot be (a group into itself), a
// value the format cannot hold, or input whose layout the writer cannot follow.
std::vector<uint8_t> write_document(const Document& doc, const DocumentEdits& edits);

// As write_document, streamed into the file at `path` (which may be the document's
// own file): written to a temporary file beside it and renamed over it once whole.
// On failure (psd::Error as above, or ErrorCode::Io for a write that fails) nothing
// is left behind and an existing file at `path` is untouched. Memory stays within the
// rewritten records: channel data is copied straight from the input.
void save_document(const Document& doc, const DocumentEdits& edits, const std::string& path);

}  // namespace psd
