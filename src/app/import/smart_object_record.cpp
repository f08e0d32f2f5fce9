// Smart-object members of the layer record (documented with the reply members).
#include "app/import/smart_object_record.h"

namespace layova {

namespace {

Json point(const psd::PlacePoint& p) { return Json::array({p.x, p.y}); }

// The stored warp bounds are edges, while the record gives an origin and a size: left 10 and right
// 110 come out as left 10, width 100.
Json warp_json(const psd::Warp& w) {
  Json out{{"style", w.style},
           {"value", w.value},
           {"perspective", w.perspective},
           {"perspectiveOther", w.perspective_other},
           {"vertical", w.vertical},
           {"bounds", {{"left", w.left}, {"top", w.top}, {"width", w.right - w.left}, {"height", w.bottom - w.top}}}};
  // The mesh is written as one flat list of points, so columns and rows go with it; without a mesh
  // all three members are absent.
  if (!w.mesh.empty()) {
    out["columns"] = w.columns;
    out["rows"] = w.rows;
    Json mesh = Json::array();
    for (const auto& p : w.mesh) mesh.push_back(point(p));
    out["mesh"] = std::move(mesh);
  }
  return out;
}

}  // namespace

std::optional<Json> smart_object_member(const psd::Layer& layer, const psd::Document& doc) {
  if (layer.layer_kind() != psd::LayerKind::SmartObject) return std::nullopt;
  try {
    const auto so = psd::smart_object(layer);
    if (!so) return std::nullopt;
    Json corners = Json::array();
    for (const auto& c : so->corners) corners.push_back(point(c));
    Json contents{{"id", so->unique_id}, {"width", so->width}, {"height", so->height}, {"resolution", so->resolution}};
    std::string problem;
    // A lookup that finds nothing is no error here: the record still carries placement and
    // filters, and the reason goes into "missing".
    if (const auto file = psd::linked_file(doc, so->unique_id, &problem, false)) {
      contents["kind"] = psd::linked_kind_name(file->kind);
      contents["name"] = file->name;
      contents["external"] = file->external;
      if (file->external && !file->path.empty()) contents["path"] = file->path;
      // An embedded file reports its size as "bytes"; an external one has no such member, and has
      // "path" only when one is stored.
      if (!file->external) contents["bytes"] = file->size;
    } else {
      contents["kind"] = nullptr;
      contents["missing"] = problem.empty() ? "the document holds no contents of this id" : problem;
    }
    Json filters = Json::array();
    // Disabled filters are listed too; plan_smart_filters applies one only if both its own flag
    // and filtersEnabled are set.
    for (const auto& f : so->filters) filters.push_back({{"name", f.name}, {"id", f.id}, {"enabled", f.enabled}});
    return Json{{"corners", std::move(corners)},
                {"warp", so->warp.is_none() ? Json(nullptr) : warp_json(so->warp)},
                {"crop", so->crop},
                {"contents", std::move(contents)},
                {"filtersEnabled", so->filters_enabled},
                {"filters", std::move(filters)}};
  } catch (const psd::Error& e) {
    // Members gathered before the throw are dropped, so "error" stands alone; exceptions of other
    // types pass to the caller.
    return Json{{"error", e.what()}};
  }
}

}  // namespace layova
