#include "app/save_psd.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

#include "app/error_codes.h"
#include "app/import/blend_modes.h"
#include "app/layer_ids.h"
#include "app/replace_contents.h"
#include "document/base64.h"
#include "image/image.h"
#include "app/import/psd_import.h"
#include "app/import/text_style.h"
#include "cli/drawing.h"
#include "cli/words.h"
#include "compose/compose.h"
#include "document/compose_input.h"
#include "document/document.h"

namespace layova {

namespace {

// n of "prefix{n}_{t}"; nullopt for any other value.
std::optional<size_t> id_number(const Json& id, const std::string& prefix) {
  if (!id.is_string()) return std::nullopt;
  return layova::id_number(id.get_ref<const std::string&>(), prefix);
}

std::string id_text(const Json& record) {
  const Json* id = record.is_object() && record.contains("id") ? &record["id"] : nullptr;
  return id && id->is_string() ? id->get<std::string>() : std::string("(no id)");
}

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

const Json* member(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? &record[key] : nullptr;
}

double number_or(const Json& record, const char* key, double fallback) {
  const Json* v = member(record, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

struct Imported {
  std::map<std::string, const Json*> by_id;
  const Json* find(const Json& record) const {
    auto it = by_id.find(id_text(record));
    return it == by_id.end() ? nullptr : it->second;
  }
};

// A node of the stack the page asks for: a layer or a group (walk index), its members.
struct Wanted {
  int node = -1;
  std::vector<int> members;  // walk indices, bottom of the stack first
};

// A record whose smart object was given new contents in the page
// (smartObject.replaced: the picture's bytes in "source", its "name" and "fit"): the
// picture is drawn again here, as "/replace_contents" drew it, and becomes the
// layer's pixels at the record's place and the embedded file the object holds (the
// picture fitted to the contents' rectangle, as PNG), the placement unchanged. False
// for any other record.
bool replaced_contents(const psd::Document& doc, const Json& rec, int node, const Json* bounds, psd::DocumentEdits& edits) {
  const Json* so = member(rec, "smartObject");
  const Json* r = so ? member(*so, "replaced") : nullptr;
  if (!r || !r->is_object()) return false;
  const Json* source = member(*r, "source");
  if (!source || !source->is_string())
    refuse("layer " + id_text(rec) + " has new contents whose picture the page did not send");
  const std::string& uri = source->get_ref<const std::string&>();
  const size_t comma = uri.find(";base64,");
  std::optional<std::vector<uint8_t>> bytes;
  if (uri.compare(0, 5, "data:") == 0 && comma != std::string::npos)
    bytes = base64_decode(std::string_view(uri).substr(comma + 8));
  if (!bytes) refuse("layer " + id_text(rec) + ": the picture of its new contents is no Base64 data URI");
  const Json* name_value = member(*r, "name");
  const std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "contents.png";
  const Json* fit_value = member(*r, "fit");
  const std::optional<ContentsFit> fit = contents_fit(fit_value && fit_value->is_string() ? fit_value->get<std::string>() : "fill");
  if (!fit) refuse("layer " + id_text(rec) + ": its new contents are fitted by neither \"fill\" nor \"fit\"");
  auto drawn = draw_replacement(doc, id_text(rec), std::string(bytes->begin(), bytes->end()), name, *fit, true);
  if (auto* failure = std::get_if<Reply>(&drawn)) refuse("layer " + id_text(rec) + ": " + failure->body.value("error", std::string()));
  ReplacedLayer& done = std::get<ReplacedLayer>(drawn);
  psd::LayerEdit e;
  e.layer = node;
  if (bounds && bounds->is_object()) {
    done.pixels.left = static_cast<int>(std::lround(number_or(*bounds, "left", done.pixels.left)));
    done.pixels.top = static_cast<int>(std::lround(number_or(*bounds, "top", done.pixels.top)));
  }
  e.pixels = std::move(done.pixels);
  edits.layers.push_back(std::move(e));
  image::Image contents;
  contents.width = done.contents->width;
  contents.height = done.contents->height;
  contents.mode = image::Mode::RGBA;
  contents.pixels = std::move(done.contents->data);
  // The name the embedded file goes by: the picture's own, as PNG.
  std::string file_name = name;
  const size_t dot = file_name.rfind('.');
  if (dot != std::string::npos && dot > 0) file_name.resize(dot);
  edits.linked_files.push_back({done.placement.unique_id, file_name + ".png", "png ", image::encode_png(contents)});
  return true;
}

// The style runs the page drew a type layer with ("runs": font, size and colour of
// each, in the order the import gave them), against the document's own: a style for
// each run that changed, none for a run that did not. The page restyles the runs it
// drew as a whole (a new font, size or colour for the layer); the runs' lengths are
// the writer's to fit to the words.
std::vector<psd::RunStyle> run_styles(const psd::Layer& layer, const Json& record, const std::string& id) {
  const Json* runs = member(record, "runs");
  if (!runs || !runs->is_array() || runs->empty()) return {};
  TypeLayerData data;
  data.text = layer.text();
  data.engine_dict = layer.engine_dict();
  const text::TypeSpec stored = type_spec_from_layer(data);
  if (runs->size() != stored.runs.size())
    refuse("layer " + id + " has " + std::to_string(runs->size()) + " style runs where the document has " +
           std::to_string(stored.runs.size()) + "; its styles cannot be saved into the PSD");
  std::vector<psd::RunStyle> out(runs->size());
  bool any = false;
  for (size_t i = 0; i < runs->size(); ++i) {
    const Json& run = (*runs)[i];
    const text::Run& was = stored.runs[i];
    psd::RunStyle& st = out[i];
    if (const Json* f = member(run, "font"); f && f->is_string() && f->get<std::string>() != was.font)
      st.font = f->get<std::string>();
    if (const Json* z = member(run, "size"); z && z->is_number()) {
      const double size = z->get<double>();
      if (!(size > 0)) refuse("layer " + id + ": style run " + std::to_string(i) + " has no size above 0");
      if (std::abs(size - was.size) > 1e-6 * std::max(1.0, was.size)) st.size = size;
    }
    if (const Json* c = member(run, "color"); c && c->is_object()) {
      auto channel = [&](const char* key, uint8_t then) {
        const double v = number_or(*c, key, then);
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      };
      const psd::RunStyle::Rgb now{channel("r", was.r), channel("g", was.g), channel("b", was.b)};
      if (now.r != was.r || now.g != was.g || now.b != was.b) st.color = now;
    }
    any = any || st.font || st.size || st.color;
  }
  if (!any) return {};
  return out;
}

// How far the page moved a type layer: its bounds are those of its latest drawing,
// whose size and place follow the words, so the move is read from the type transform
// the drawing was made with (the stored one moved as the layer moved before that
// drawing) and the move since (bounds against `imageAt`, where the drawing stood).
// nullopt for a record without them (the move is then the bounds' own).
std::optional<std::pair<double, double>> type_layer_move(const psd::Layer& layer, const Json& rec) {
  const Json* text = member(rec, "text");
  const Json* bounds = member(rec, "bounds");
  if (!text || !text->is_object() || !bounds || !bounds->is_object() || layer.kind() != "type") return std::nullopt;
  const Json* transform = member(*text, "transform");
  const Json* at = member(*text, "imageAt");
  if (!transform || !transform->is_array() || transform->size() != 6 || !(*transform)[4].is_number() ||
      !(*transform)[5].is_number() || !at || !at->is_object())
    return std::nullopt;
  std::optional<std::vector<double>> stored;
  try {
    stored = layer.transform();
  } catch (const psd::Error&) {
    return std::nullopt;
  }
  if (!stored || stored->size() < 6) return std::nullopt;
  return std::make_pair((*transform)[4].get<double>() - (*stored)[4] + number_or(*bounds, "left", 0) - number_or(*at, "left", 0),
                        (*transform)[5].get<double>() - (*stored)[5] + number_or(*bounds, "top", 0) - number_or(*at, "top", 0));
}

// Whether the page's text record asks for other words or styles than the import's:
// the page then shows its own drawing of them.
bool redrawn(const Json& text, const Json* was) {
  if (!was || !was->is_object()) return true;
  auto words = [](const Json& t) {
    const Json* w = member(t, "text");
    return w && w->is_string() ? engine_text(w->get<std::string>()) : std::string();
  };
  if (words(text) != words(*was)) return true;
  for (const char* key : {"runs", "paragraphs"}) {
    const Json* a = member(text, key);
    const Json* b = member(*was, key);
    if ((a && !a->is_null()) && (!b || *a != *b)) return true;
  }
  return false;
}

// The document as the page shows it after the edits, composited as the page's export
// composites it: each of the page's records laid over the import's record of the same
// id (the page's members win; the import gives the pictures the page leaves out of
// its request), and a type layer with new words or styles drawn afresh from its
// record, where the page has it.
compose::Image composite_after_edits(const std::string& original_path, const Json& edited) {
  const Reply reply = with_json_body(import_psd_file(original_path));
  const Json& imported = reply.body;
  if (reply.status != 200 || !imported.is_object() || !imported.contains("layers"))
    throw DocumentError("the original document cannot be imported to draw its merged image");
  // Ids carry the time of their import ("layer_{n}_{t}"): records pair by kind and n.
  auto key_of = [](const Json& r) {
    const Json id = member(r, "id") ? r["id"] : Json();
    for (const char* prefix : {"layer_", "group_"})
      if (const std::optional<size_t> n = id_number(id, prefix)) return prefix + std::to_string(*n);
    return id_text(r);
  };
  std::map<std::string, const Json*> by_id;
  for (const char* list : {"layers", "groups"})
    if (imported.contains(list) && imported[list].is_array())
      for (const Json& r : imported[list]) by_id[key_of(r)] = &r;
  const int width = imported.value("width", 0), height = imported.value("height", 0);

  Json doc = imported;
  std::map<std::string, DrawnWords> drawn;
  for (const char* list : {"layers", "groups"}) {
    doc[list] = Json::array();
    if (!edited.contains(list) || !edited[list].is_array()) continue;
    for (const Json& rec : edited[list]) {
      auto it = by_id.find(key_of(rec));
      Json merged = it != by_id.end() ? *it->second : Json::object();
      for (const auto& [key, value] : rec.items()) merged[key] = value;
      const Json* text = member(rec, "text");
      const Json* was = it != by_id.end() ? member(*it->second, "text") : nullptr;
      if (std::string(list) == "layers" && text && text->is_object() && rec.value("_is_edited", false) &&
          redrawn(*text, was)) {
        TypeLayer layer;
        layer.path = id_text(rec);
        layer.id = id_text(rec);
        layer.text = *text;
        layer.text.erase("imageAt");
        layer.text.erase("drawn");
        layer.words = text->value("text", std::string());
        layer.drawable = true;
        DrawnWords words = draw_words(layer, layer.words, width, height);
        // A record the page drew (it notes where the drawing stood, `imageAt`) has its
        // drawing where its bounds say: there the page laid it, fitted onto the stored
        // words and moved since. Any other stands where it is drawn.
        const Json* at = member(*text, "imageAt");
        const Json* bounds = member(rec, "bounds");
        if (at && bounds && at->is_object() && bounds->is_object()) {
          words.bounds.left = number_or(*bounds, "left", words.bounds.left);
          words.bounds.top = number_or(*bounds, "top", words.bounds.top);
        }
        drawn[layer.id] = std::move(words);
      }
      doc[list].push_back(std::move(merged));
    }
  }
  LoadedDocument loaded = load_layer_document(doc);
  for (auto& [path, node] : node_paths(loaded.doc)) {
    auto it = drawn.find(node->id);
    if (it == drawn.end() || node->group) continue;
    node->image = it->second.image;
    node->bounds = it->second.bounds;
    node->has_cut = false;
  }
  compose::Image img = compose::composite(loaded.doc);
  // The page's export passes the composite through its canvas once more.
  canvas_round_trip(img.rgba);
  return img;
}

}  // namespace

psd::DocumentEdits page_edits(const psd::Document& original, const Json& edited, const Json* imported) {
  const psd::Document* original_doc = &original;
  if (!edited.is_object() || !edited.contains("layers") || !edited["layers"].is_array())
    refuse("the edited document has no \"layers\" list");
  const std::vector<psd::Layer*> walk = original.walk();
  std::vector<int> leaves, groups;  // walk indices, as the import numbers them
  for (size_t i = 0; i < walk.size(); ++i) (walk[i]->is_group() ? groups : leaves).push_back(static_cast<int>(i));
  auto index_of = [&](const psd::Layer* l) {
    return static_cast<int>(std::find(walk.begin(), walk.end(), l) - walk.begin());
  };

  Imported before;
  if (imported && imported->is_object())
    for (const char* list : {"layers", "groups"})
      if (imported->contains(list) && (*imported)[list].is_array())
        for (const Json& r : (*imported)[list]) before.by_id[id_text(r)] = &r;

  psd::DocumentEdits edits;
  std::map<std::string, int> group_of_id;  // the page's group ids -> walk index
  std::vector<bool> kept(walk.size(), false);
  const Json empty = Json::array();
  const Json& group_records = edited.contains("groups") && edited["groups"].is_array() ? edited["groups"] : empty;

  // Attribute edits shared by layers and groups.
  auto attributes = [&](const Json& rec, int node, bool group) {
    const psd::Layer& l = *walk[node];
    const Json* was = before.find(rec);
    psd::LayerEdit e;
    e.layer = node;
    bool any = false;
    if (const Json* name = member(rec, "name"); name && name->is_string()) {
      const std::string now = name->get<std::string>();
      const Json* old = was ? member(*was, "name") : nullptr;
      if (now != (old && old->is_string() ? old->get<std::string>() : l.name())) e.name = now, any = true;
    }
    if (const Json* v = member(rec, "visible"); v && v->is_boolean()) {
      // The import tells a layer shown when it and its groups are; a group's own flag.
      const Json* old = was ? member(*was, "visible") : nullptr;
      const bool then = old && old->is_boolean() ? old->get<bool>() : (group ? l.visible() : l.is_visible());
      if (v->get<bool>() != then) e.visible = v->get<bool>(), any = true;
    }
    if (const Json* o = member(rec, "opacity"); o && o->is_number()) {
      const double now = std::clamp(o->get<double>(), 0.0, 1.0);
      const double then = was ? number_or(*was, "opacity", l.opacity() / 255.0) : l.opacity() / 255.0;
      if (std::lround(now * 255) != std::lround(then * 255)) e.opacity = static_cast<uint8_t>(std::lround(now * 255)), any = true;
    }
    if (const Json* c = member(rec, "clipping"); c && c->is_boolean()) {
      const Json* old = was ? member(*was, "clipping") : nullptr;
      if (c->get<bool>() != (old && old->is_boolean() ? old->get<bool>() : l.clipping())) e.clipping = c->get<bool>(), any = true;
    }
    if (const Json* b = member(rec, "blendMode"); b && b->is_string()) {
      const std::string key = group ? l.group_blend_mode() : l.blend_mode();
      const Json* old = was ? member(*was, "blendMode") : nullptr;
      const std::string then = old && old->is_string() ? old->get<std::string>() : map_blend_mode(key);
      if (b->get<std::string>() != then) {
        const std::optional<std::string> now = blend_key_of(b->get<std::string>());
        if (!now) refuse(id_text(rec) + ": \"" + b->get<std::string>() + "\" is no blend mode a PSD can hold");
        e.blend_mode = *now;
        any = true;
      }
    }
    if (any) edits.layers.push_back(std::move(e));
  };

  for (const Json& rec : group_records) {
    const std::optional<size_t> n = id_number(member(rec, "id") ? rec["id"] : Json(), "group_");
    if (!n || *n >= groups.size()) refuse("group " + id_text(rec) + " names no group of the document");
    const int node = groups[*n];
    group_of_id[id_text(rec)] = node;
    kept[node] = true;
    attributes(rec, node, true);
  }

  // The stack the page shows, bottom first: layers in order, inside their groups.
  std::map<int, Wanted> wanted;  // by group walk index; -1 is the top level
  std::map<int, int> parent_of;
  // The node joins the members of the group its record names (the top level for none).
  auto put_in_parent = [&](const Json& rec, int node, const std::string& what) {
    int parent = -1;
    if (const Json* p = member(rec, "parent"); p && p->is_string()) {
      auto g = group_of_id.find(p->get<std::string>());
      if (g == group_of_id.end())
        refuse(what + id_text(rec) + " is in group " + p->get<std::string>() + ", which the document has not");
      parent = g->second;
    }
    parent_of[node] = parent;
    wanted[parent].members.push_back(node);
  };
  const Json& layers = edited["layers"];
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const Json& rec = *it;
    const std::optional<size_t> n = id_number(member(rec, "id") ? rec["id"] : Json(), "layer_");
    if (!n) refuse("layer " + id_text(rec) + " was not imported from this document; new layers cannot be saved into it yet");
    if (*n >= leaves.size()) refuse("layer " + id_text(rec) + " names no layer of the document (it has " + std::to_string(leaves.size()) + ")");
    const int node = leaves[*n];
    if (kept[node]) refuse("layer " + id_text(rec) + " appears twice");
    kept[node] = true;
    const psd::Layer& l = *walk[node];
    const Json* was = before.find(rec);
    if (number_or(rec, "rotation", 0) != 0) refuse("layer " + id_text(rec) + " is rotated; rotation cannot be saved into a PSD yet");
    if (const Json* t = member(rec, "text"); t && t->is_object() && rec.value("_is_edited", false)) {
      const Json* words = member(*t, "text");
      if (words && words->is_string() && l.kind() == "type") {
        const std::optional<std::string> stored = l.text();
        if (!stored || *stored != words->get<std::string>()) {
          psd::LayerEdit e;
          e.layer = node;
          e.text = words->get<std::string>();
          edits.layers.push_back(e);
        }
        if (std::vector<psd::RunStyle> styles = run_styles(l, *t, id_text(rec)); !styles.empty()) {
          psd::LayerEdit e;
          e.layer = node;
          e.run_styles = std::move(styles);
          edits.layers.push_back(std::move(e));
        }
      } else if (words && words->is_string()) {
        refuse("layer " + id_text(rec) + " has words but is no type layer in the document; it cannot be saved into a PSD yet");
      }
    }
    const Json* b = member(rec, "bounds");
    const Json* ob = was ? member(*was, "bounds") : nullptr;
    if (replaced_contents(*original_doc, rec, node, b, edits)) {
      // The new picture is the layer's rectangle now: no move or resize of the old one.
    } else if (b && b->is_object()) {
      const double left = number_or(*b, "left", l.left()), top = number_or(*b, "top", l.top());
      const double then_left = ob ? number_or(*ob, "left", l.left()) : l.left();
      const double then_top = ob ? number_or(*ob, "top", l.top()) : l.top();
      const std::optional<std::pair<double, double>> type_move = type_layer_move(l, rec);
      if (!type_move && ob &&
          (number_or(*b, "width", 0) != number_or(*ob, "width", 0) || number_or(*b, "height", 0) != number_or(*ob, "height", 0)))
        refuse("layer " + id_text(rec) + " was resized; resizing cannot be saved into a PSD yet");
      const long dx = std::lround(type_move ? type_move->first : left - then_left);
      const long dy = std::lround(type_move ? type_move->second : top - then_top);
      if (dx || dy) {
        psd::LayerEdit e;
        e.layer = node;
        e.dx = static_cast<int>(dx);
        e.dy = static_cast<int>(dy);
        edits.layers.push_back(e);
      }
    }
    attributes(rec, node, false);
    put_in_parent(rec, node, "layer ");
  }
  // Groups go where their lowest member goes; a group left empty to the bottom of its parent.
  std::map<int, size_t> rank;
  {
    size_t r = 0;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) rank[leaves[*id_number((*it)["id"], "layer_")]] = r++;
  }
  for (const Json& rec : group_records) {
    put_in_parent(rec, group_of_id[id_text(rec)], "group ");
  }
  // A group's rank: its lowest member's, through nested groups.
  std::function<size_t(int)> lowest = [&](int node) -> size_t {
    if (!walk[node]->is_group()) return rank.count(node) ? rank[node] : 0;
    size_t best = static_cast<size_t>(-1);
    for (int m : wanted[node].members) best = std::min(best, lowest(m));
    return best == static_cast<size_t>(-1) ? 0 : best;
  };
  for (auto& [parent, w] : wanted)
    std::stable_sort(w.members.begin(), w.members.end(), [&](int a, int b) { return lowest(a) < lowest(b); });
  // A group inside itself, through its parents, cannot be.
  for (const auto& [node, parent] : parent_of)
    for (int p = parent, steps = 0; p >= 0; p = parent_of.count(p) ? parent_of[p] : -1)
      if (p == node || ++steps > static_cast<int>(walk.size())) refuse("the groups of the edited document contain themselves");

  // The stack as the document has it, minus what the page dropped.
  auto stored_members = [&](int parent) {
    std::vector<int> out;
    for (const psd::Layer* l : parent < 0 ? original.top_level() : walk[parent]->children())
      if (kept[index_of(l)]) out.push_back(index_of(l));
    return out;
  };
  bool reordered = false;
  for (auto& [parent, w] : wanted)
    if (w.members != stored_members(parent)) reordered = true;
  for (int g : groups)
    if (kept[g] && !wanted.count(g) && !stored_members(g).empty()) reordered = true;
  if (reordered) {
    // Top down, each node put into its parent at its place: the nodes placed before it
    // there are exactly those below it.
    std::vector<int> pending{-1};
    while (!pending.empty()) {
      const int parent = pending.back();
      pending.pop_back();
      const std::vector<int>& members = wanted[parent].members;
      for (size_t i = 0; i < members.size(); ++i) {
        psd::LayerEdit e;
        e.layer = members[i];
        e.place = psd::LayerPlacement{parent, static_cast<int>(i)};
        edits.layers.push_back(e);
        if (walk[members[i]]->is_group()) pending.push_back(members[i]);
      }
    }
  }
  // What the page no longer has: outermost first, so that a deleted group takes its
  // members with it once (those the page kept were placed elsewhere above).
  for (size_t i = 0; i < walk.size(); ++i) {
    if (kept[i]) continue;
    bool inside_deleted = false;
    for (const psd::Layer* p = walk[i]->parent(); p; p = p->parent())
      if (!kept[index_of(p)]) inside_deleted = true;
    if (inside_deleted) continue;
    psd::LayerEdit e;
    e.layer = static_cast<int>(i);
    e.remove = true;
    edits.layers.push_back(e);
  }
  return edits;
}

namespace {

// Whether the edits change what the document shows (a new name or lock does not).
bool changes_the_picture(const psd::DocumentEdits& edits) {
  for (const psd::LayerEdit& e : edits.layers)
    if (e.visible || e.opacity || e.blend_mode || e.clipping || e.dx || e.dy || e.text || !e.run_styles.empty() ||
        e.pixels || e.remove || e.place)
      return true;
  return false;
}

// The merged image and a thumbnail of it, for the writer.
void set_merged_image(psd::DocumentEdits& edits, compose::Image img) {
  // Photoshop's thumbnails are at most 160 pixels a side.
  constexpr int kThumbnailSide = 160;
  constexpr int kThumbnailQuality = 85;
  const int side = std::max(img.width, img.height);
  compose::Image small = side > kThumbnailSide ? scale_image(img, static_cast<double>(kThumbnailSide) / side) : img;
  psd::DocumentEdits::Thumbnail thumbnail;
  thumbnail.width = small.width;
  thumbnail.height = small.height;
  thumbnail.jpeg = encode_image(std::move(small), Format::Jpeg, kThumbnailQuality);
  edits.thumbnail = std::move(thumbnail);
  psd::Pixels merged;
  merged.width = img.width;
  merged.height = img.height;
  merged.kind = psd::Pixels::Kind::RGBA;
  merged.data = std::move(img.rgba);
  edits.merged = std::move(merged);
}

}  // namespace

std::variant<std::vector<uint8_t>, Reply> save_psd(const std::string& original_path, const std::string& request_json) {
  auto failure = [](int status, const std::string& why, ErrorCode code = ErrorCode::kBadRequest) {
    return coded_error_reply(code, "", why, status);
  };
  const Json request = Json::parse(request_json, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return failure(400, "the request is no JSON object");
  if (!request.contains("document") || !request["document"].is_object())
    return failure(400, "the request has no \"document\" (the edited layer document)");
  const Json* imported = request.contains("imported") && request["imported"].is_object() ? &request["imported"] : nullptr;
  std::unique_ptr<psd::Document> doc;
  try {
    doc = psd::Document::open_file(original_path);
  } catch (const psd::Error& e) {
    return failure(422, std::string("the original document cannot be read: ") + e.what(), error_code_of(e.code()));
  }
  psd::DocumentEdits edits;
  try {
    edits = page_edits(*doc, request["document"], imported);
  } catch (const std::invalid_argument& e) {
    return failure(400, e.what());
  }
  // Programs that show only the merged image (file browsers, previews) see the edits:
  // the merged image and the thumbnail are drawn again, for the documents the writer
  // can give a new merged image to (8-bit RGB); others keep theirs as stored.
  if (changes_the_picture(edits) && doc->color_mode() == psd::ColorMode::RGB && doc->depth() == 8) {
    try {
      set_merged_image(edits, composite_after_edits(original_path, request["document"]));
    } catch (const DocumentError& e) {
      return failure(422, std::string("the merged image cannot be drawn: ") + e.what(), ErrorCode::kInternal);
    }
  }
  try {
    return psd::write_document(*doc, edits);
  } catch (const psd::Error& e) {
    return failure(e.code() == psd::ErrorCode::Unsupported || e.code() == psd::ErrorCode::TooLarge ? 422 : 400,
                   std::string("the document cannot be saved: ") + e.what(), error_code_of(e.code()));
  }
}

}  // namespace layova
