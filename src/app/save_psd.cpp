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
      // New words go into the type layer; a changed font, size or colour cannot yet.
      const Json* old = was ? member(*was, "text") : nullptr;
      if (old && old->is_object())
        for (const char* key : {"font", "size", "color", "bold", "italic"})
          if (t->contains(key) && old->contains(key) && (*t)[key] != (*old)[key])
            refuse("layer " + id_text(rec) + " has a new " + key + "; font, size and colour changes cannot be saved into a PSD yet");
      const Json* words = member(*t, "text");
      if (words && words->is_string() && l.kind() == "type") {
        const std::optional<std::string> stored = l.text();
        if (!stored || *stored != words->get<std::string>()) {
          psd::LayerEdit e;
          e.layer = node;
          e.text = words->get<std::string>();
          edits.layers.push_back(e);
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
      if (ob && (number_or(*b, "width", 0) != number_or(*ob, "width", 0) || number_or(*b, "height", 0) != number_or(*ob, "height", 0)))
        refuse("layer " + id_text(rec) + " was resized; resizing cannot be saved into a PSD yet");
      const long dx = std::lround(left - then_left), dy = std::lround(top - then_top);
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
  try {
    return psd::write_document(*doc, edits);
  } catch (const psd::Error& e) {
    return failure(e.code() == psd::ErrorCode::Unsupported || e.code() == psd::ErrorCode::TooLarge ? 422 : 400,
                   std::string("the document cannot be saved: ") + e.what(), error_code_of(e.code()));
  }
}

}  // namespace layova
