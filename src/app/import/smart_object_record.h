// The smart-object members of a layer record: where the contents are placed (corners,
// warp), what they are (kind, name, size) and the smart filters over them. Extension
// members: readers that do not know them ignore them.
#pragma once

#include "app/import/layer_document.h"
#include "psd/psd.h"

namespace layova {

// Adds "smartObject" to the record of a smart-object layer; leaves other layers' records
// as they are. A placed-layer block that cannot be read gives {"error": why} instead.
void add_smart_object_members(Json& record, const psd::Layer& layer, const psd::Document& doc);

}  // namespace layova
