// Layer effects: drop and inner shadows, outer and inner glows, satin, bevel and
// emboss, colour, gradient and pattern overlays, and strokes inside, centred on or
// outside the layer's edge, each with its blend mode and opacity, drawn around and
// over a layer's pixels. Effects that reach beyond the layer grow its rendering.
#pragma once

#include "psd/private.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "psd/fill.h"
#include "psd/psd.h"

namespace psd::detail {

struct PatternSet;

// What the effects need besides their descriptor and the layer's pixels.
struct EffectsContext {
  // Which of the interior effects (over the layer's pixels inside its shape) to draw
  // with the rest, or alone (see psd::InteriorEffects).
  InteriorEffects interior = InteriorEffects::Drawn;
  int canvas_w = 0;
  int canvas_h = 0;
  // The layer's fill opacity: scales its own pixels and, when interior_group is set
  // ("Blend Interior Effects as Group"), its overlays, satin and inner glow too;
  // never its strokes, shadows, glows or bevels.
  uint8_t fill = 255;
  bool interior_group = false;
  // Effect colours are linear light (32-bit documents).
  bool linear_colors = false;
  // The document's global light (image resources 1037 and 1049), in degrees.
  double global_angle = 120;
  double global_altitude = 30;
  // The document's patterns, for pattern overlays and strokes; may be null.
  const PatternSet* patterns = nullptr;
  // The shape the effects follow, one alpha per pixel of the layer's rectangle, when
  // it is not the pixels' own alpha: a fill layer's masks, whose fill may itself be
  // partly transparent. Null: the pixels' alpha.
  const std::vector<uint8_t>* shape = nullptr;
  // What pattern effects align with, when it is not the layer's stored rectangle: a
  // type layer's text box.
  std::optional<Box> align_box;
  // A shape layer's own stroke, already in its pixels, where its interior effects
  // need it: its band inside the path is drawn again over them, and with them when
  // they are drawn alone, for it lies over what is clipped to the layer too.
  std::optional<ShapeStroke> shape_stroke;
};

// The descriptor of an 'lfx2' or 'lmfx' block (the same form). Throws psd::Error
// on damaged data.
Value parse_effects(const std::vector<uint8_t>& block);

// Draws the effects that `fx` switches on around and over px, the layer's RGBA at
// (left, top) with its masks applied, and applies the fill opacity. When effects
// reach outside the layer, px is replaced by a larger image and left, top move to its
// origin; the growth stops at the canvas's edges. Returns false, leaving everything
// alone, when no effect is switched on. Members that are absent or damaged take
// Photoshop's defaults. Throws psd::Error, before anything is allocated, when the
// grown rendering would exceed kMaxEffectPixels.
bool draw_effects(const Value& fx, Pixels& px, int& left, int& top, const EffectsContext& ctx);

// The three renderings of a SplitRendering at once: the effects' planes and the
// strokes' distances are made once for them. ctx.interior is not read. Nullopt when
// fx has no interior effect switched on or draws nothing; throws as draw_effects.
std::optional<SplitRendering> draw_effects_split(const Value& fx, const Pixels& px, int left, int top,
                                              const EffectsContext& ctx);

// Whether fx switches on a drop shadow or outer glow in another mode than normal, and
// none in linear dodge or linear burn: whether draw_effects_below splits (it reads the
// descriptor alone, before any pixel is decoded).
bool below_effects_apart(const Value& fx);

// The rendering apart from its effects below (see psd::BelowEffectsRendering); nullopt
// when fx draws none in another mode than normal, or one in linear dodge or linear
// burn (whose strength Photoshop applies otherwise). Throws as draw_effects.
std::optional<BelowEffectsRendering> draw_effects_below(const Value& fx, const Pixels& px, int left, int top,
                                                        const EffectsContext& ctx);

// Each effect below (drop shadows, outer glows) that fx switches on, alone over the
// area they reach around px (at left, top): its colour, its strength as alpha, hidden
// under px's shape where set to be, with its mode's four-character key, bottom first,
// whatever its mode. Empty when fx switches none on. Throws as draw_effects.
std::vector<BelowEffectsRendering::Effect> draw_below_effects_alone(const Value& fx, const Pixels& px, int left, int top,
                                                                   const EffectsContext& ctx);

// Whether fx has interior effects that split off the layer's rendering: at least one
// interior effect or stroke with an inside part in the normal mode switched on, and
// every interior effect in the normal mode (see psd::Layer::interior_effects_split).
bool interior_effects_split(const Value& fx);
// Whether every interior effect fx switches on is in the normal mode (or none is on).
bool interior_effects_normal(const Value& fx);
// Whether fx switches on an interior effect.
bool has_interior_effects(const Value& fx);

// draw_effects with fx (null: no effects), or, when it draws nothing, the fill
// opacity alone applied to px.
void draw_effects_and_fill(const Value* fx, Pixels& px, int& left, int& top, const EffectsContext& ctx);

struct LayerRecord;
// A layer's effects block ('lmfx' before 'lfx2'); null when it has none.
const std::vector<uint8_t>* stored_effects_block(const LayerRecord& rec);
// That block parsed; nullopt when there is none or it cannot be read (the layer is
// then drawn as if it had no effects).
std::optional<Value> stored_effects(const LayerRecord& rec);
// What the layer's effects need from its record and document (canvas, fill opacity,
// interior blending, global light, patterns); `shape` stays null.
EffectsContext stored_effects_context(const LayerRecord& rec);

// Largest stroke Photoshop offers, in pixels.
inline constexpr double kMaxStrokeSize = 250;
// Largest blur size (shadows, glows, satin, bevels) Photoshop offers, in pixels.
inline constexpr double kMaxEffectSize = 250;
// Largest shadow distance Photoshop offers, in pixels.
inline constexpr double kMaxEffectDistance = 30000;
// Largest rendering effects may grow a layer to: 2^28 pixels (1 GiB of RGBA, with
// about as much again for the effects' coverage planes while drawing).
inline constexpr uint64_t kMaxEffectPixels = uint64_t{1} << 28;

}  // namespace psd::detail
