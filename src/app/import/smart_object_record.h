// The smart-object members of a layer record: where the contents are placed (corners,
// warp), what they are (kind, name, size) and the smart filters over them. Extension
// members: readers that do not know them ignore them.
#pragma once

#include <optional>

#include "app/import/layer_document.h"
#include "psd/psd.h"

namespace layova {

// The "smartObject" member of a smart-object layer's record; nothing for other layers.
// A placed-layer block that cannot be read gives {"error": why} instead.
std::optional<Json> smart_object_member(const psd::Layer& layer, const psd::Document& doc);

}  // namespace layova
