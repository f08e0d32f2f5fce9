// "Replace contents": a smart object of an opened document given a new picture (PNG,
// JPEG or PSD), fitted to its contents' rectangle, drawn through its placement and the
// smart filters this program applies, and answered as the layer's new picture.
#pragma once

#include <string>

#include "app/import/layer_document.h"
#include "app/import/smart_replace.h"

namespace layova {

// "fill" or "fit" as the request names them; nullopt for anything else.
std::optional<ContentsFit> contents_fit(const std::string& name);

// The route's work: the document at `document_path`, the layer `layer_id` (as the
// import numbers layers), the new picture's bytes named `picture_name`. 200 with
// {"success": true, "image", "thumbnail": PNG data URIs, "bounds": where the picture
// lies on the canvas, "layerBounds": the layer's stored rectangle, "fit",
// "contents": {"name", "kind", "width", "height"}, "filters": {"applied": [names],
// "notApplied": [names]}}; or {"success": false, "error", "code"}: 400 bad_request for
// an id that names no layer, 400 not_a_smart_object, 422 bad_image for a picture that
// is no PNG, JPEG or PSD or is damaged, 422 for a document that cannot be read.
Reply replace_contents(const std::string& document_path, const std::string& layer_id, const std::string& picture,
                       const std::string& picture_name, ContentsFit fit);

}  // namespace layova
