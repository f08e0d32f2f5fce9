#include "document/document.h"

#include <utility>

#include "app/import/worker_pool.h"
#include "document/base64.h"

namespace layova {

namespace {

constexpr char kDataUriPrefix[] = "data:image/png;base64,";

Json picture(Picture&& p) { return Json::binary(std::move(p.png)); }

std::string png_data_uri(const std::vector<uint8_t>& png) {
  std::string uri = kDataUriPrefix;
  append_base64(uri, png.data(), png.size());
  return uri;
}

Json bounds(const Bounds& b) {
  Json out = Json::object();
  out["left"] = b.left;
  out["top"] = b.top;
  out["width"] = b.width;
  out["height"] = b.height;
  return out;
}

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// The members after the common ones of a layer of a layered document.
void add_tree_members(Json& out, TreeMembers&& tree) {
  out["kind"] = std::move(tree.kind);
  out["parent"] = id_or_null(tree.parent);
  out["blendKey"] = std::move(tree.blend_key);
  if (tree.knockout) out["knockout"] = true;
  if (tree.smart_object) out["smartObject"] = std::move(*tree.smart_object);
  if (tree.adjustment) out["adjustment"] = std::move(*tree.adjustment);
  if (tree.interior_effects)
    out["interiorEffects"] =
        Json{{"under", picture(std::move(tree.interior_effects->under))}, {"over", picture(std::move(tree.interior_effects->over))}};
  if (tree.clip_mask) out["clipMask"] = picture(std::move(*tree.clip_mask));
  if (tree.effects_below) {
    Json effects = Json::array();
    for (BelowEffect& e : tree.effects_below->effects)
      effects.push_back(Json{{"image", picture(std::move(e.image))}, {"blendKey", std::move(e.blend_key)}});
    out["effectsBelow"] = Json{{"layer", picture(std::move(tree.effects_below->layer))}, {"effects", std::move(effects)}};
  }
  if (tree.ink) out["ink"] = Json{{"cmy", picture(std::move(tree.ink->cmy))}, {"k", picture(std::move(tree.ink->k))}};
}

Json background_fill(BackgroundFill&& fill) {
  Json out = Json::object();
  out["left"] = fill.area.left;
  out["top"] = fill.area.top;
  out["width"] = fill.area.width;
  out["height"] = fill.area.height;
  out["image"] = picture(std::move(fill.image));
  out["wordBounds"] = bounds(fill.word_bounds);
  return out;
}

// The one place a layer record's members are written, in the order the page reads them.
Json layer_members(LayerRecord&& r) {
  Json out = object_with_room();
  out["id"] = std::move(r.id);
  out["name"] = std::move(r.name);
  out["type"] = std::move(r.type);
  out["visible"] = r.visible;
  out["opacity"] = std::move(r.opacity);
  out["clipping"] = r.clipping;
  out["blendMode"] = std::move(r.blend_mode);
  out["bounds"] = bounds(r.bounds);
  if (r.text) out["text"] = std::move(*r.text);
  out["image"] = picture(std::move(r.image));
  out["thumbnail"] = r.thumbnail ? picture(std::move(*r.thumbnail)) : Json(nullptr);
  out["rotation"] = r.rotation;
  out["_is_edited"] = r.is_edited;
  if (r.tree) add_tree_members(out, std::move(*r.tree));
  if (r.background_fill) out["backgroundFill"] = background_fill(std::move(*r.background_fill));
  return out;
}

Json group_members(GroupRecord&& g) {
  Json out = object_with_room();
  out["id"] = std::move(g.id);
  out["name"] = std::move(g.name);
  out["parent"] = id_or_null(g.parent);
  out["visible"] = g.visible;
  out["opacity"] = g.opacity;
  out["clipping"] = g.clipping;
  out["blendKey"] = std::move(g.blend_key);
  out["blendMode"] = std::move(g.blend_mode);
  if (g.fill_opacity) out["fillOpacity"] = *g.fill_opacity;
  out["artboard"] = std::move(g.artboard);
  if (g.mask) out["mask"] = picture(std::move(*g.mask));
  if (g.effects_below) {
    GroupRecord::EffectsBelow& fx = *g.effects_below;
    Json effects = Json::array();
    for (BelowEffect& e : fx.effects)
      effects.push_back(Json{{"image", picture(std::move(e.image))}, {"blendKey", std::move(e.blend_key)}});
    out["effectsBelow"] = Json{{"bounds", bounds(fx.bounds)},
                               {"anchor", Json{{"id", std::move(fx.anchor)}, {"left", fx.anchor_left}, {"top", fx.anchor_top}}},
                               {"effects", std::move(effects)}};
  }
  return out;
}

void collect_pictures(Json& value, std::vector<Json*>& found) {
  if (value.is_binary()) {
    found.push_back(&value);
  } else if (value.is_object() || value.is_array()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_pictures(it.value(), found);
  }
}

}  // namespace

Json document_members(LayerDocument&& document) {
  Json out = object_with_room();
  out["success"] = true;
  out["width"] = document.width;
  out["height"] = document.height;
  Json::array_t layers;
  layers.reserve(document.layers.size());
  for (LayerRecord& r : document.layers) layers.push_back(layer_members(std::move(r)));
  out["layers"] = std::move(layers);
  if (document.text_blocks) out["textBlocks"] = std::move(*document.text_blocks);
  if (document.tree) {
    Json::array_t groups;
    groups.reserve(document.tree->groups.size());
    for (GroupRecord& g : document.tree->groups) groups.push_back(group_members(std::move(g)));
    out["groups"] = std::move(groups);
    // Photoshop composites a 32-bit document in linear light; the page needs to know.
    out["depth"] = document.tree->depth;
    out["colorMode"] = std::move(document.tree->color_mode);
    if (!document.tree->guides.empty()) out["guides"] = std::move(document.tree->guides);
  }
  return out;
}

std::vector<Json*> pictures_in(Json& members) {
  std::vector<Json*> found;
  collect_pictures(members, found);
  return found;
}

std::string data_uri(const Picture& picture) { return png_data_uri(picture.png); }

Json document_json(LayerDocument&& document) {
  Json members = document_members(std::move(document));
  const std::vector<Json*> pictures = pictures_in(members);
  // Each picture is its own value: turning one into text touches no other, so a large
  // document's hundred megabytes of Base64 are written on every core, and each PNG is
  // released as soon as its text is made.
  WorkerPool::shared().parallel_for(pictures.size(), [&](size_t i) {
    Json& value = *pictures[i];
    value = png_data_uri(value.get_binary());
  });
  return members;
}

Reply with_json_body(Reply reply) {
  if (reply.document) {
    reply.body = document_json(std::move(*reply.document));
    reply.document.reset();
  }
  return reply;
}

}  // namespace layova
