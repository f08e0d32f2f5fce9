// libFuzzer target for the PSD reader: opens a document from memory and exercises
// every operation the importer uses on every layer. A psd::Error is the expected
// answer to bad input; any other exception, a crash, a leak or undefined behaviour
// is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "psd/psd.h"

namespace {

// Layers and images larger than this are not rendered: a small file may rightly
// describe a huge fill or a highly compressed image, and allocating for it is no
// fault (the reader's own limits are tested elsewhere), but it would trip the
// fuzzer's memory limit.
constexpr uint64_t kMaxRenderedPixels = uint64_t{1} << 22;

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const psd::Error&) {
  }
}

void exercise(psd::Layer& layer) {
  (void)layer.name();
  (void)layer.kind();
  (void)layer.blend_mode();
  (void)layer.is_visible();
  (void)layer.parent();
  (void)layer.children();
  (void)layer.tagged_blocks();
  guarded([&] { (void)layer.text(); });
  guarded([&] { (void)layer.engine_dict(); });
  guarded([&] { (void)layer.transform(); });
  uint64_t area = uint64_t(layer.width()) * uint64_t(layer.height());
  if (area > kMaxRenderedPixels) return;
  // Forcing as the importer does: shown and opaque, then restored.
  bool visible = layer.visible();
  uint8_t opacity = layer.opacity();
  layer.set_visible(true);
  layer.set_opacity(255);
  guarded([&] { (void)layer.render(false); });
  guarded([&] { (void)layer.render(true); });
  // A clipping base's renderings with its interior effects and strokes split off.
  guarded([&] { (void)layer.render_split(true); });
  guarded([&] { (void)layer.clip_coverage(true); });
  layer.set_visible(visible);
  layer.set_opacity(opacity);
  guarded([&] { (void)layer.raw_pixels(); });
  guarded([&] {
    for (int id : layer.channel_ids()) guarded([&] { (void)layer.channel(id); });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<psd::Document> doc;
  try {
    doc = psd::Document::open_memory(std::vector<uint8_t>(data, data + size));
  } catch (const psd::Error&) {
    return 0;
  }
  (void)doc->resource(1005);
  (void)doc->top_level();
  // Canvas-sized fills are rendered for layers without bounds; skip those documents'
  // forced renders only through the per-layer bound above and this canvas bound.
  uint64_t canvas = uint64_t(doc->width()) * uint64_t(doc->height());
  for (psd::Layer* layer : doc->walk()) {
    if (canvas > kMaxRenderedPixels && (layer->width() == 0 || layer->height() == 0)) continue;
    exercise(*layer);
  }
  if (canvas <= kMaxRenderedPixels) guarded([&] { (void)doc->merged(); });
  return 0;
}
