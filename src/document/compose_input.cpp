/*
 * Reads a JSON layer document into the node tree the compositor draws, and lists its text layers.
 * Each record is first normalised into an entry, with its pictures decoded on the way; then ids
 * are made unique, build_tree moves the nodes into their groups, and later passes add the cuts and
 * the text layers' paths. The order matters: the tree is built by id, so the ids must be final
 * first, and the passes that hold node addresses can run only once the nodes have stopped moving.
 * A broken picture costs a warning, while a document without layers or a size is refused with a
 * DocumentError.
 */
#include "document/compose_input.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "image/image.h"

namespace layova {
namespace {

using compose::Node;

bool is_nonempty_string(const Json& j) { return j.is_string() && !j.get_ref<const std::string&>().empty(); }

// Gives a shared null value when the key is missing or `j` is no object, so lookups can be nested
// without checks in between. Otherwise the result refers into `j` and lives no longer than it
// does.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// JavaScript's Number(v) || 0 for the members the page reads so.
double number_or_zero(const Json& v) {
  double n = 0;
  if (v.is_number()) n = v.get<double>();
  else if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
  else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    n = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // Text left over after the number makes the whole value 0: "12px" reads as 0, not 12.
    if (!s.empty() && end && *end != 0) n = 0;
  }
  return std::isfinite(n) ? n : 0;
}

double clamp01(const Json& v, double fallback) {
  double n = v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
  return std::max(0.0, std::min(1.0, n));
}

// Zero and negative scales count as unusable and become 1, like a missing one.
double layer_scale(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0 ? v.get<double>() : 1;
}

std::string js_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// One record, read as the page normalises it, before the tree is built.
struct Entry {
  Node node;
  std::string parent;  // empty: the top level
  // Points into the caller's JSON, which has to outlive the entry; load_layer_document fetches the
  // text member through it after the ids are settled.
  const Json* record = nullptr;
  bool has_cut_record = false;
};

// The cache goes by the address of the string inside the JSON, not by its text, so the JSON must
// stay unchanged while this object is in use. Equal texts in two places are two entries.
class Pictures {
 public:
  explicit Pictures(std::vector<std::string>& warnings) : warnings_(warnings) {}
  // The picture of a data URI, decoded once; none when it cannot be decoded (the page
  // then draws the layer without it).
  compose::PicturePtr get(const Json& uri, const std::string& what) {
    if (!is_nonempty_string(uri)) return nullptr;
    const std::string& text = uri.get_ref<const std::string&>();
    auto it = cache_.find(&text);
    if (it != cache_.end()) return it->second;
    compose::PicturePtr pic;
    try {
      pic = decode_picture(text);
    } catch (const DocumentError& e) {
      warnings_.push_back(what + ": " + e.what());
    }
    // A failure is stored as well, as null, so the same string is neither decoded nor warned about
    // a second time.
    cache_[&text] = pic;
    return pic;
  }

 private:
  std::vector<std::string>& warnings_;
  std::map<const std::string*, compose::PicturePtr> cache_;
};

// Only a record that is no object throws. Bad members inside it do not stop the import: an opacity
// that is no number reads as 1, for example. The id may still be a duplicate here, since
// load_layer_document makes ids unique once all layers are read.
Entry read_layer(const Json& layer, size_t index, Pictures& pictures) {
  if (!layer.is_object()) throw DocumentError("Layer " + std::to_string(index + 1) + " is not an object.");
  Entry e;
  e.record = &layer;
  Node& n = e.node;
  // The fallback id counts from 0 and the fallback name from 1, so the first layer becomes
  // "layer_0", named "Layer 1".
  n.id = is_nonempty_string(member(layer, "id")) ? member(layer, "id").get<std::string>() : "layer_" + std::to_string(index);
  const Json& name = member(layer, "name");
  n.name = name.is_null() ? "Layer " + std::to_string(index + 1) : js_string(name);
  n.text = member(layer, "text").is_object();
  // Only a literal false hides the layer; a missing member, null or 0 leaves it visible.
  n.visible = !(member(layer, "visible").is_boolean() && !member(layer, "visible").get<bool>());
  n.opacity = clamp01(member(layer, "opacity"), 1);
  n.clipping = member(layer, "clipping").is_boolean() && member(layer, "clipping").get<bool>();
  const Json& mode = member(layer, "blendMode");
  const Json& key = member(layer, "blendKey");
  n.mode = compose::blend_name(key.is_string() ? key.get<std::string>() : "", mode.is_string() ? mode.get<std::string>() : "source-over", false);
  const Json& parent = member(layer, "parent");
  e.parent = is_nonempty_string(parent) ? parent.get<std::string>() : "";
  const Json& b = member(layer, "bounds");
  n.bounds = {number_or_zero(member(b, "left")), number_or_zero(member(b, "top")), std::max(0.0, number_or_zero(member(b, "width"))),
              std::max(0.0, number_or_zero(member(b, "height")))};
  n.rotation = number_or_zero(member(layer, "rotation"));
  n.scale_x = layer_scale(member(layer, "scaleX"));
  n.scale_y = layer_scale(member(layer, "scaleY"));
  n.knockout = member(layer, "knockout").is_boolean() && member(layer, "knockout").get<bool>();
  const Json& off = member(layer, "imageOffset");
  if (off.is_object()) {
    n.has_offset = true;
    n.offset_x = number_or_zero(member(off, "x"));
    n.offset_y = number_or_zero(member(off, "y"));
  } else if (n.id.rfind("ocr_", 0) == 0) {
    // An OCR word's picture is its box grown by 4 pixels (less at the image's edges).
    n.has_offset = true;
    // A box at left 10 gets offset -4, one at left 2 gets -2, and one at or beyond the edge gets
    // none.
    n.offset_x = -std::min(4.0, std::max(0.0, n.bounds.left));
    n.offset_y = -std::min(4.0, std::max(0.0, n.bounds.top));
  }
  const Json& adj = member(layer, "adjustment");
  // Goes through text to turn the document's Json into the plain nlohmann::json a node holds. The
  // result is the node's own copy and does not depend on the record.
  if (adj.is_object()) n.adjustment = std::make_shared<const nlohmann::json>(nlohmann::json::parse(adj.dump()));
  n.image = pictures.get(member(layer, "image"), "layer \"" + n.name + "\"");
  const Json& fx = member(layer, "interiorEffects");
  // The two pictures work as a pair: with only one of them given, both are ignored.
  if (is_nonempty_string(member(fx, "under")) && is_nonempty_string(member(fx, "over"))) {
    n.interior_under = pictures.get(member(fx, "under"), "layer \"" + n.name + "\" without its interior effects");
    n.interior_over = pictures.get(member(fx, "over"), "layer \"" + n.name + "\"'s interior effects");
    // A picture that does not decode still stands in (drawn as nothing), as on the page.
    if (!n.interior_under) n.interior_under = std::make_shared<compose::Picture>();
    if (!n.interior_over) n.interior_over = std::make_shared<compose::Picture>();
  }
  const Json& eb = member(layer, "effectsBelow");
  const Json& effects = member(eb, "effects");
  bool below_ok = is_nonempty_string(member(eb, "layer")) && effects.is_array() && !effects.empty();
  // All or nothing: one malformed effect drops the whole set. The check runs before any of these
  // pictures is decoded, so a dropped set causes no warnings either.
  if (below_ok) {
    for (const Json& x : effects) {
      if (!x.is_object() || !is_nonempty_string(member(x, "image")) || !member(x, "blendKey").is_string()) below_ok = false;
    }
  }
  if (below_ok) {
    n.has_below = true;
    n.below_layer = pictures.get(member(eb, "layer"), "layer \"" + n.name + "\" without its shadows");
    for (const Json& x : effects) {
      // An empty mode name from the key lookup falls back to source-over.
      std::string m = compose::mode_of_key(member(x, "blendKey").get<std::string>());
      n.effects_below.push_back({pictures.get(member(x, "image"), "a shadow of layer \"" + n.name + "\""), m.empty() ? "source-over" : m});
    }
  }
  if (is_nonempty_string(member(layer, "clipMask"))) {
    n.clip_mask = pictures.get(member(layer, "clipMask"), "layer \"" + n.name + "\"'s clip coverage");
    // An empty picture takes the place of one that failed to decode, so the pointer still says
    // that the layer has a clip mask.
    if (!n.clip_mask) n.clip_mask = std::make_shared<compose::Picture>();
  }
  const Json& ink = member(layer, "ink");
  // Both ink pictures must be named. Unlike the clip mask, they stay null when they do not decode.
  if (is_nonempty_string(member(ink, "cmy")) && is_nonempty_string(member(ink, "k"))) {
    n.ink_cmy = pictures.get(member(ink, "cmy"), "layer \"" + n.name + "\"'s inks");
    n.ink_k = pictures.get(member(ink, "k"), "layer \"" + n.name + "\"'s black");
  }
  const Json& cut = member(layer, "cutAt");
  if (cut.is_object()) {
    // Set before "groups" is looked at: a record without a group list gives the layer no cut of
    // its own, but it still keeps mark_cuts from deriving one.
    e.has_cut_record = true;
    const Json& groups = member(cut, "groups");
    if (groups.is_array()) {
      n.has_cut = true;
      // The page compares the members as they are: a missing one matches nothing.
      auto num = [&](const char* k) { const Json& v = member(cut, k); return v.is_number() ? v.get<double>() : NAN; };
      n.cut_bounds = {num("left"), num("top"), num("width"), num("height")};
      for (const Json& g : groups) if (g.is_string()) n.cut_groups.push_back(g.get<std::string>());
    }
  }
  return e;
}

// Works like read_layer, with the group's own members added. The caller passes objects only, and
// `index` counts just those: in the list [5, {}] the second item becomes "group_0", named "Group
// 1".
Entry read_group(const Json& g, size_t index, Pictures& pictures) {
  Entry e;
  e.record = &g;
  Node& n = e.node;
  n.group = true;
  n.id = is_nonempty_string(member(g, "id")) ? member(g, "id").get<std::string>() : "group_" + std::to_string(index);
  const Json& name = member(g, "name");
  n.name = name.is_null() ? "Group " + std::to_string(index + 1) : js_string(name);
  const Json& parent = member(g, "parent");
  e.parent = is_nonempty_string(parent) ? parent.get<std::string>() : "";
  n.visible = !(member(g, "visible").is_boolean() && !member(g, "visible").get<bool>());
  n.opacity = clamp01(member(g, "opacity"), 1);
  n.clipping = member(g, "clipping").is_boolean() && member(g, "clipping").get<bool>();
  const Json& mode = member(g, "blendMode");
  const Json& key = member(g, "blendKey");
  n.mode = compose::blend_name(key.is_string() ? key.get<std::string>() : "", mode.is_string() ? mode.get<std::string>() : "source-over", true);
  const Json& fill = member(g, "fillOpacity");
  // A value outside this range is ignored rather than clamped, which leaves the node's default in
  // place.
  if (fill.is_number() && fill.get<double>() >= 0 && fill.get<double>() < 1) n.fill_opacity = fill.get<double>();
  n.knockout = member(g, "knockout").is_boolean() && member(g, "knockout").get<bool>();
  const Json& fx = member(g, "effectsBelow");
  const Json& fx_effects = member(fx, "effects");
  const Json& fx_bounds = member(fx, "bounds");
  const Json& anchor = member(fx, "anchor");
  // The effects are taken only with their bounds and an anchor that has an id and both
  // coordinates. As for layers, one malformed effect in the loop below drops them all.
  bool fx_ok = fx_effects.is_array() && !fx_effects.empty() && fx_bounds.is_object() && is_nonempty_string(member(anchor, "id")) &&
               member(anchor, "left").is_number() && member(anchor, "top").is_number();
  if (fx_ok)
    for (const Json& x : fx_effects)
      if (!x.is_object() || !is_nonempty_string(member(x, "image")) || !member(x, "blendKey").is_string()) fx_ok = false;
  if (fx_ok) {
    n.effects_rect = {number_or_zero(member(fx_bounds, "left")), number_or_zero(member(fx_bounds, "top")),
                      std::max(0.0, number_or_zero(member(fx_bounds, "width"))), std::max(0.0, number_or_zero(member(fx_bounds, "height")))};
    n.effects_anchor = member(anchor, "id").get<std::string>();
    n.anchor_left = member(anchor, "left").get<double>();
    n.anchor_top = member(anchor, "top").get<double>();
    for (const Json& x : fx_effects) {
      std::string m = compose::mode_of_key(member(x, "blendKey").get<std::string>());
      n.group_effects.push_back({pictures.get(member(x, "image"), "a shadow of group \"" + n.name + "\""), m.empty() ? "source-over" : m});
    }
  }
  const Json& board = member(g, "artboard");
  const Json& rect = member(board, "rect");
  const Json& color = member(board, "color");
  if (rect.is_object() && color.is_object()) {
    n.has_artboard = true;
    // A missing or non-numeric member becomes NaN instead of 0, so it cannot pass for a real 0.
    auto num = [](const Json& v) { return v.is_number() ? v.get<double>() : NAN; };
    n.artboard_rect = {num(member(rect, "left")), num(member(rect, "top")), num(member(rect, "width")), num(member(rect, "height"))};
    n.artboard_color = compose::Color{num(member(color, "r")), num(member(color, "g")), num(member(color, "b"))};
  }
  if (is_nonempty_string(member(g, "mask"))) {
    n.mask = pictures.get(member(g, "mask"), "group \"" + n.name + "\"'s mask");
    // Keeps `mask` set even when the picture is broken, so mark_cuts still counts this group as
    // masked.
    if (!n.mask) n.mask = std::make_shared<compose::Picture>();
  }
  return e;
}

// The tree from the records (layers topmost first) and their parents, as the page
// builds it: a group sits where its topmost member sits; an empty group goes to the
// top of its parent; an unknown parent or a loop of parents puts the node at the top.
std::vector<Node> build_tree(std::vector<Entry>& layers, std::vector<Entry>& groups) {
  // From here on ids are map keys and entries are held by pointer, so the ids must be unique and
  // neither vector may grow or shrink.
  std::map<std::string, Entry*> all;
  for (Entry& g : groups) all[g.node.id] = &g;
  std::set<std::string> looped;
  for (Entry& g : groups) {
    std::string p = g.parent;
    // Walks up through the parents and marks the group only if the walk returns to it. The step
    // limit is for a group that merely leads into a loop: with c in a, a in b and b in a, the walk
    // from c ends after 4 steps and leaves c unmarked.
    for (size_t n = 0; !p.empty() && n <= groups.size(); ++n) {
      if (p == g.node.id) {
        looped.insert(g.node.id);
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second->parent;
    }
  }
  std::map<std::string, Entry*> by_id;
  std::vector<Entry*> kept_groups;
  for (Entry& g : groups) {
    // A group that is part of a loop gets no place in the tree. Its id is missing from `by_id`, so
    // whatever named it as parent moves to the top level below.
    if (looped.count(g.node.id)) continue;
    by_id[g.node.id] = &g;
    kept_groups.push_back(&g);
  }
  // After this each remaining parent is a known group and the chains of parents end at the top.
  // The recursive placing below needs both, to finish and to find an entry in `by_id`.
  for (Entry* g : kept_groups) if (!g->parent.empty() && !by_id.count(g->parent)) g->parent.clear();
  // Children lists by entry (raw order of placement), the root under "".
  std::map<std::string, std::vector<Entry*>> lists;
  std::set<std::string> placed;
  // Puts a group into its parent's list the first time one of its layers turns up, outer groups
  // first. Layers x in A, y at the top and z in A give the top level A, y, with x and z inside A.
  std::function<void(Entry*)> place = [&](Entry* g) {
    if (placed.count(g->node.id)) return;
    if (!g->parent.empty()) place(by_id[g->parent]);
    placed.insert(g->node.id);
    lists[g->parent].push_back(g);
  };
  for (Entry& l : layers) {
    if (!l.parent.empty() && !by_id.count(l.parent)) l.parent.clear();
    if (!l.parent.empty()) place(by_id[l.parent]);
    lists[l.parent].push_back(&l);
  }
  // Groups not yet placed have no layer at any depth. They go to the front of their parent's list,
  // and the slot counter keeps them in file order: P and Q added to [L] give [P, L], then [P, Q,
  // L].
  std::map<std::string, size_t> next_slot;
  std::function<void(Entry*)> place_top = [&](Entry* g) {
    if (placed.count(g->node.id)) return;
    if (!g->parent.empty()) place_top(by_id[g->parent]);
    placed.insert(g->node.id);
    std::vector<Entry*>& list = lists[g->parent];
    size_t at = next_slot[g->parent];
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), g);
    next_slot[g->parent] = at + 1;
  };
  for (Entry* g : kept_groups) place_top(g);
  std::function<std::vector<Node>(const std::string&)> make = [&](const std::string& parent) {
    std::vector<Node> out;
    for (Entry* e : lists[parent]) {
      // Takes the node out of its entry, so the tree can be made only once and the entries' nodes
      // must not be read afterwards.
      Node n = std::move(e->node);
      if (n.group) n.children = make(n.id);
      out.push_back(std::move(n));
    }
    return out;
  };
  return make("");
}

// The layers' pictures hold the masks of their groups, cut where they were drawn.
void mark_cuts(std::vector<Node>& nodes, std::vector<const Node*>& masked, const std::set<const Node*>& recorded) {
  // `masked` is a stack of the masked groups around the current nodes, outermost first. A group is
  // on it only while its own children are visited, so it does not affect its siblings.
  for (Node& n : nodes) {
    if (n.group) {
      if (n.mask) masked.push_back(&n);
      mark_cuts(n.children, masked, recorded);
      if (n.mask) masked.pop_back();
    } else if (!recorded.count(&n) && !masked.empty()) {
      n.has_cut = true;
      n.cut_bounds = n.bounds;
      n.cut_groups.clear();
      // Runs backwards to list the innermost group first: a layer in B, which is in A, gets [B, A]
      // when both are masked.
      for (auto it = masked.rbegin(); it != masked.rend(); ++it) n.cut_groups.push_back((*it)->id);
    }
  }
}

// Turns layer ids into node addresses for mark_cuts. It has to run on the finished tree, because
// the addresses hold only while the node lists stay unchanged.
void collect_cut_records(std::vector<Node>& nodes, const std::set<std::string>& ids, std::set<const Node*>& out) {
  for (Node& n : nodes) {
    if (n.group) collect_cut_records(n.children, ids, out);
    else if (ids.count(n.id)) out.insert(&n);
  }
}

// Numbers repeated paths in drawing-list order: two groups "A" that each hold "t" give "A/t" and
// "A#2/t". Groups and layers without text are counted too, which keeps the paths equal to those
// node_paths gives for the same tree.
void collect_type_layers(std::vector<Node>& nodes, const std::string& prefix, const std::map<std::string, const Json*>& texts,
                         std::vector<TypeLayer>& out, std::map<std::string, int>& seen) {
  for (Node& n : nodes) {
    std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
    int count = ++seen[path];
    std::string unique = count == 1 ? path : path + "#" + std::to_string(count);
    if (n.group) {
      collect_type_layers(n.children, unique, texts, out, seen);
      continue;
    }
    auto it = texts.find(n.id);
    if (it == texts.end()) continue;
    const Json& t = *it->second;
    TypeLayer tl;
    tl.path = unique;
    tl.id = n.id;
    tl.text = t;
    tl.words = member(t, "text").is_string() ? member(t, "text").get<std::string>() : "";
    const Json& runs = member(t, "runs");
    const Json& transform = member(t, "transform");
    // A text layer without runs or without a six-part transform is still listed, only marked as
    // not drawable.
    tl.drawable = runs.is_array() && !runs.empty() && transform.is_array() && transform.size() == 6;
    tl.image = n.image;
    tl.bounds = n.bounds;
    out.push_back(std::move(tl));
  }
}

}  // namespace

compose::PicturePtr picture_from_rgba(int width, int height, std::vector<uint8_t> rgba) {
  auto pic = std::make_shared<compose::Picture>();
  pic->width = width;
  pic->height = height;
  pic->rgba = std::move(rgba);
  canvas_round_trip(pic->rgba);
  return pic;
}

// Multiplies each colour by its alpha in 8 bits and divides it out again, which brings in the
// rounding loss of a canvas that stores premultiplied pixels. Opaque pixels stay exact, and fully
// transparent ones lose their colour. The fainter the pixel, the larger the loss: a colour of 100
// at alpha 3 is stored as 1 and comes back as 85.
void canvas_round_trip(std::vector<uint8_t>& px) {
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    const unsigned a = px[i + 3];
    if (a == 255) continue;
    if (a == 0) {
      px[i] = px[i + 1] = px[i + 2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      unsigned p = px[i + c] * a + 128;
      // Together with the 128 added above, this divides by 255 with rounding, using shifts only.
      p = (p + (p >> 8)) >> 8;
      px[i + c] = static_cast<uint8_t>(std::min(255u, (p * 255 + a / 2) / a));
    }
  }
}

compose::PicturePtr decode_picture(const std::string& uri) {
  size_t comma = uri.find(',');
  // The prefix test has to come first. The prefix is 11 characters long and has no comma, so the
  // first comma lies at 11 or later and `comma - 7` cannot wrap below zero.
  if (uri.rfind("data:image/", 0) != 0 || comma == std::string::npos || uri.compare(comma - 7, 7, ";base64") != 0)
    throw DocumentError("not a Base64 image data URI");
  std::optional<std::vector<uint8_t>> bytes = base64_decode(std::string_view(uri).substr(comma + 1));
  if (!bytes) throw DocumentError("the image data is not Base64");
  try {
    image::Image img = image::decode_rgba(bytes->data(), bytes->size());
    if (img.mode != image::Mode::RGBA) img = image::convert(img, image::Mode::RGBA);
    return picture_from_rgba(img.width, img.height, std::move(img.pixels));
  } catch (const image::Error& e) {
    // Rethrown as a DocumentError, the type Pictures::get catches and turns into a warning.
    throw DocumentError(std::string("the image cannot be decoded: ") + e.what());
  }
}

// Throws when the reply cannot be used as a document at all: a failed import, an unknown format,
// no layer list or no size. Pictures that fail to decode end up in `warnings` of the result
// instead.
LoadedDocument load_layer_document(const Json& reply) {
  if (!reply.is_object()) throw DocumentError("The file is not a layer document.");
  const Json& success = member(reply, "success");
  if (success.is_boolean() && !success.get<bool>()) {
    const Json& err = member(reply, "error");
    throw DocumentError(is_nonempty_string(err) ? err.get<std::string>() : "The import failed.");
  }
  const Json& meta = member(reply, "layovaProject");
  // A reply that names no format skips this check. A numeric string counts as its number, so "2"
  // passes, while 0, 1.5 and 3 are refused.
  if (meta.is_object() && meta.contains("format")) {
    const Json& f = meta["format"];
    double format = f.is_number() ? f.get<double>() : number_or_zero(f);
    if (!(format >= 1) || format != std::floor(format)) throw DocumentError("This project names an unknown file format (\"" + js_string(f) + "\").");
    if (format > 2) throw DocumentError("This project was saved by a newer Layova (file format " + js_string(f) + "); this version reads formats up to 2.");
  }
  const Json& layers = member(reply, "layers");
  if (!layers.is_array()) throw DocumentError("This file holds no layer list (\"layers\").");
  double width = number_or_zero(member(reply, "width")), height = number_or_zero(member(reply, "height"));
  if (!(width > 0 && height > 0)) throw DocumentError("This file gives no document size (\"width\", \"height\").");
  LoadedDocument out;
  Pictures pictures(out.warnings);
  std::set<std::string> ids;
  // Adds the suffix until the id is free: three layers "a" become "a", "a_dup" and "a_dup_dup".
  // Layers are renamed before groups, so where the two clash the layer keeps the id.
  auto unique = [&](std::string id) {
    while (ids.count(id)) id += "_dup";
    ids.insert(id);
    return id;
  };
  std::vector<Entry> layer_entries, group_entries;
  for (size_t i = 0; i < layers.size(); ++i) layer_entries.push_back(read_layer(layers[i], i, pictures));
  for (Entry& e : layer_entries) e.node.id = unique(e.node.id);
  const Json& groups = member(reply, "groups");
  if (groups.is_array()) {
    size_t i = 0;
    for (const Json& g : groups) {
      if (g.is_object()) group_entries.push_back(read_group(g, i++, pictures));
    }
  }
  for (Entry& e : group_entries) e.node.id = unique(e.node.id);
  std::map<std::string, const Json*> texts;
  std::set<std::string> cut_recorded;
  // Collected under the final ids, so this has to follow both renaming passes, and it has to come
  // before build_tree empties the entries' nodes. The text pointers lead into `reply`.
  for (Entry& e : layer_entries) {
    if (e.node.text) texts[e.node.id] = &(*e.record)["text"];
    if (e.has_cut_record) cut_recorded.insert(e.node.id);
  }
  compose::Document& doc = out.doc;
  doc.width = static_cast<int>(std::floor(width + 0.5));
  doc.height = static_cast<int>(std::floor(height + 0.5));
  double depth = number_or_zero(member(reply, "depth"));
  // Any other depth, or none, is treated as 8.
  doc.depth = depth == 1 || depth == 8 || depth == 16 || depth == 32 ? static_cast<int>(depth) : 8;
  if (member(reply, "colorMode").is_string()) doc.color_mode = member(reply, "colorMode").get<std::string>();
  // The cut passes below work with node addresses, so they can start only when the tree is
  // complete.
  doc.root = build_tree(layer_entries, group_entries);
  std::set<const Node*> recorded;
  collect_cut_records(doc.root, cut_recorded, recorded);
  std::vector<const Node*> masked;
  mark_cuts(doc.root, masked, recorded);
  std::map<std::string, int> seen;
  collect_type_layers(doc.root, "", texts, out.type_layers, seen);
  return out;
}

// Lists each node after the group that holds it, with the unique path collect_type_layers would
// give it. The pointers lead into `doc` and hold until its node lists change.
std::vector<std::pair<std::string, Node*>> node_paths(compose::Document& doc) {
  std::vector<std::pair<std::string, Node*>> out;
  std::map<std::string, int> seen;
  std::function<void(std::vector<Node>&, const std::string&)> walk = [&](std::vector<Node>& nodes, const std::string& prefix) {
    for (Node& n : nodes) {
      std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
      int count = ++seen[path];
      std::string unique = count == 1 ? path : path + "#" + std::to_string(count);
      out.emplace_back(unique, &n);
      if (n.group) walk(n.children, unique);
    }
  };
  walk(doc.root, "");
  return out;
}

// Tries full paths before bare names, so a top-level "Title" is found even when a group holds
// another "Title". A bare name has to fit exactly one node; otherwise this throws, and it does not
// return null.
Node* find_node(compose::Document& doc, const std::string& name) {
  std::vector<std::pair<std::string, Node*>> paths = node_paths(doc);
  for (auto& [path, node] : paths) if (path == name) return node;
  Node* found = nullptr;
  int count = 0;
  for (auto& [path, node] : paths) {
    if (node->name == name) {
      found = node;
      ++count;
    }
  }
  if (count == 1) return found;
  if (count > 1) throw DocumentError("\"" + name + "\" names " + std::to_string(count) + " layers; give its path through its groups (see `layova texts`)");
  throw DocumentError("no layer or group is named \"" + name + "\"");
}

}  // namespace layova
