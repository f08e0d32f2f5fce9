// "Replace contents": a smart object of an opened document given a new picture (PNG,
// JPEG or PSD), fitted to its contents' rectangle, drawn through its placement and the
// smart filters this program applies, and answered as the layer's new picture.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app/import/layer_document.h"
#include "app/import/smart_replace.h"

namespace layova {

// "fill" or "fit" as the request names them; nullopt for anything else.
std::optional<ContentsFit> contents_fit(const std::string& name);

// A smart object's new picture as the layer shows it, and what the smart object then
// holds.
struct ReplacedLayer {
  const psd::Layer* layer = nullptr;
  psd::SmartObject placement;
  psd::Pixels pixels;  // RGBA, cut to where it is not transparent; left and top: its place
  SmartFilterPlan filters;
  std::string kind;    // the picture's: "png", "jpeg", "psd" or "psb"
  int picture_width = 0, picture_height = 0;
  std::optional<psd::Pixels> contents;  // the picture fitted to the contents' rectangle, when asked for
};

// The work of the route below, without the reply: the new picture of layer `layer_id`
// of `doc`, drawn through its placement and smart filters, cut to the canvas; with
// `with_contents`, also the picture fitted to the contents' own rectangle. A failure is
// the error reply the route gives.
std::variant<ReplacedLayer, Reply> draw_replacement(const psd::Document& doc, const std::string& layer_id,
                                                    const std::string& picture, const std::string& picture_name,
                                                    ContentsFit fit, bool with_contents = false);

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
