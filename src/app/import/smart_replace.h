// New contents for a smart object: a PNG, JPEG or PSD given as bytes, fitted to the
// contents' rectangle (filled or fitted whole) and drawn through the layer's placement,
// so the layer shows the picture where its old contents were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/import/smart_contents.h"
#include "psd/psd.h"

namespace layova {

// Fill covers the whole contents' rectangle (cropping the picture's overflow);
// Fit shows the whole picture inside it (transparent where it does not reach).
enum class ContentsFit { Fill, Fit };

// The picture in `bytes` (named `file_name` in messages), fitted to the layer's
// contents' rectangle and drawn through its placement over the canvas rectangle
// (left, top, width, height), converted to the document's colour mode as the
// layer's own contents are. No pixels and a problem naming the file when the bytes
// are not a PNG, JPEG or PSD/PSB image or are damaged, or the layer is no smart object.
ContentsPicture replace_smart_contents(const psd::Document& doc, const psd::Layer& layer,
                                       const std::vector<uint8_t>& bytes, const std::string& file_name,
                                       ContentsFit fit, int left, int top, int width, int height);

// The picture fitted to the contents' rectangle of `so`, as RGBA of the contents' own
// size (rounded, at least 1 x 1): what the smart object holds once the picture
// replaces its contents, drawn through the placement unchanged. Throws psd::Error when
// the picture cannot be resampled so.
psd::Pixels fitted_contents(const psd::SmartObject& so, const psd::Pixels& picture, ContentsFit fit);

// What the smart filters over a smart object do to new contents: the enabled ones this
// program applies (Gaussian Blur) and the enabled ones it does not, by their names.
struct SmartFilterPlan {
  std::vector<psd::SmartFilter> applied;
  std::vector<std::string> not_applied;
  // How far the applied filters spread the drawing beyond the placement, in pixels.
  int margin = 0;
};
SmartFilterPlan plan_smart_filters(const psd::SmartObject& so);

// Applies the plan's filters, in their order, to RGBA pixels drawn over the canvas,
// as Photoshop applies smart filters: to the placed layer, in the canvas' pixels.
// Gaussian Blur blurs colour premultiplied by alpha with a Gaussian whose standard
// deviation is the filter's radius; beyond the rectangle all is transparent.
void apply_smart_filters(const SmartFilterPlan& plan, psd::Pixels& px);

// Gaussian blur of RGBA pixels (colour premultiplied by alpha while blurring), of
// standard deviation `sigma` pixels; transparent beyond the edges.
void gaussian_blur_rgba(psd::Pixels& px, double sigma);

}  // namespace layova
