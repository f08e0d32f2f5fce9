// Layer records as the public Layer offers them: bounds, names, flags, the group tree
// and the type layer data.
#include "psd/internal.h"

#include "psd/type_tool.h"

namespace psd {

Layer::~Layer() = default;

int Layer::left() const { return impl_->rec.rect.left; }
int Layer::top() const { return impl_->rec.rect.top; }
int Layer::width() const { return static_cast<int>(impl_->rec.rect.width()); }
int Layer::height() const { return static_cast<int>(impl_->rec.rect.height()); }

std::string Layer::name() const { return impl_->rec.name; }
std::string Layer::blend_mode() const { return impl_->rec.blend_mode; }
bool Layer::clipping() const { return impl_->rec.clipping; }
bool Layer::is_group() const { return impl_->rec.kind == "group"; }
std::string Layer::kind() const { return impl_->rec.kind; }

const char* kind_name(LayerKind kind) {
  switch (kind) {
    case LayerKind::Group: return "group";
    case LayerKind::Pixel: return "pixel";
    case LayerKind::Type: return "type";
    case LayerKind::Shape: return "shape";
    case LayerKind::Fill: return "fill";
    case LayerKind::Adjustment: return "adjustment";
    case LayerKind::SmartObject: return "smartobject";
    case LayerKind::Empty: return "empty";
  }
  return "pixel";
}

LayerKind Layer::layer_kind() const {
  const detail::LayerRecord& rec = impl_->rec;
  const std::string& k = rec.kind;
  if (k == "group") return LayerKind::Group;
  if (k == "type") return LayerKind::Type;
  // A vector mask with a fill is a shape; a vector mask over stored pixels alone is
  // a pixel layer with a mask.
  const bool fill = rec.block("SoCo") || rec.block("GdFl") || rec.block("PtFl") || rec.block("vscg");
  if (k == "shape" && fill) return LayerKind::Shape;
  if (k == "smartobject") return LayerKind::SmartObject;
  if (k == "solidcolorfill" || k == "gradientfill" || k == "patternfill") return LayerKind::Fill;
  if (k != "pixel" && k != "shape") return LayerKind::Adjustment;
  // A pixel layer whose colour channels hold nothing beyond their compression keys.
  if (!rec.rect.empty())
    for (const auto& c : rec.channels)
      if (c.id >= 0 && c.length > 2) return LayerKind::Pixel;
  return LayerKind::Empty;
}

bool Layer::visible() const { return impl_->rec.visible; }
void Layer::set_visible(bool v) { impl_->rec.visible = v; }
uint8_t Layer::opacity() const { return impl_->rec.opacity; }
void Layer::set_opacity(uint8_t o) { impl_->rec.opacity = o; }

bool Layer::is_visible() const {
  for (const Layer* n = this; n; n = n->impl_->rec.parent)
    if (!n->impl_->rec.visible) return false;
  return true;
}

Layer* Layer::parent() const { return impl_->rec.parent; }
const std::vector<Layer*>& Layer::children() const { return impl_->rec.children; }

std::vector<int> Layer::channel_ids() const {
  std::vector<int> ids;
  for (const auto& c : impl_->rec.channels) ids.push_back(c.id);
  return ids;
}

const std::vector<std::pair<std::string, std::vector<uint8_t>>>& Layer::tagged_blocks() const {
  return impl_->rec.blocks;
}

// Type data is parsed on each call: nothing is cached, so concurrent calls on one
// layer share no mutable state.
std::optional<std::string> Layer::text() const {
  const auto* b = impl_->rec.block("TySh");
  if (!b || impl_->rec.kind != "type") return std::nullopt;
  return detail::parse_type_tool(b->data(), b->size()).text;
}

std::optional<Value> Layer::engine_dict() const {
  const auto* b = impl_->rec.block("TySh");
  if (!b || impl_->rec.kind != "type") return std::nullopt;
  return detail::parse_type_tool(b->data(), b->size()).engine_dict;
}

std::optional<std::vector<double>> Layer::transform() const {
  const auto* b = impl_->rec.block("TySh");
  if (!b || impl_->rec.kind != "type") return std::nullopt;
  return detail::parse_type_tool(b->data(), b->size()).transform;
}

}  // namespace psd
