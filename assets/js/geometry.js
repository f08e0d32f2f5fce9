// Where layers are: a layer's box before rotation, rotation about the box's centre,
// the rotated corners, the selection's rotate handle and the hit test that finds the
// topmost layer under a point. Everything that places a layer on the canvas asks here.

import { shown } from './document.js';
import { is_live_text, live_text_size } from './text-draw.js';

// Rotation in whole degrees within (-180, 180].
export function normalise_rotation(deg) {
  deg = Math.round(deg) % 360;
  if (deg > 180) deg -= 360;
  if (deg <= -180) deg += 360;
  return deg;
}

// The box a layer occupies before rotation: an image's own size at its bounds' corner
// (moved by its image offset), or for live text the larger of its bounds and the
// measured text. `images` answers the decoded size of a layer's image, or null.
export function layer_box(layer, images) {
  const b = layer.bounds;
  if (is_live_text(layer)) {
    const size = live_text_size(layer);
    return { left: b.left, top: b.top, width: Math.max(b.width, size.width), height: Math.max(b.height, size.height) };
  }
  const off = layer.imageOffset || { x: 0, y: 0 };
  const left = b.left + (Number(off.x) || 0);
  const top = b.top + (Number(off.y) || 0);
  const size = images && images.size(layer);
  const sx = layer_scale(layer.scaleX);
  const sy = layer_scale(layer.scaleY);
  if (size) return { left, top, width: size.width * sx, height: size.height * sy };
  return { left, top, width: b.width * sx, height: b.height * sy };
}

// A layer's stretch along one axis (the members `scaleX`, `scaleY`; 1 when absent).
export function layer_scale(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 1;
}

// Whether the layer can be stretched: every layer but live text, whose size follows
// its font size.
export function can_resize(layer) {
  return !is_live_text(layer) && !layer.adjustment;
}

// A Background layer stays put until unlocked: the member `locked`, or when it is
// absent, a raster import's background or a bottom layer named "Background".
export function is_locked(doc, layer) {
  if (typeof layer.locked === 'boolean') return layer.locked;
  if (layer.id === 'bg_layer_main') return true;
  return layer.name === 'Background' && doc.layers[doc.layers.length - 1] === layer;
}

// The members that make the turned box of `layer` measure width x height while the
// corner opposite `corner` (0 top left, clockwise) stays where it is on the canvas.
// `box` is the layer's box now; `natural` its unstretched size.
export function resize_members(layer, box, natural, corner, width, height) {
  width = Math.max(1, width);
  height = Math.max(1, height);
  const r = layer.rotation || 0;
  const anchor = corners(layer, box)[(corner + 2) % 4];
  // The anchor's position relative to the centre, in the layer's own axes.
  const ax = corner === 1 || corner === 2 ? -width / 2 : width / 2;
  const ay = corner === 2 || corner === 3 ? -height / 2 : height / 2;
  const off = rotate_point(ax, ay, { x: 0, y: 0 }, r);
  const cx = anchor.x - off.x;
  const cy = anchor.y - off.y;
  const shift_x = box.left - layer.bounds.left;
  const shift_y = box.top - layer.bounds.top;
  return {
    left: Math.round(cx - width / 2 - shift_x), top: Math.round(cy - height / 2 - shift_y),
    scaleX: width / natural.width, scaleY: height / natural.height,
  };
}

// The size a corner drag asks for: the pointer p (document point) seen from the
// opposite corner along the layer's own axes; with `keep_ratio` the larger change of
// the two sets both.
export function drag_size(layer, box, corner, p, keep_ratio) {
  const anchor = corners(layer, box)[(corner + 2) % 4];
  const d = rotate_point(p.x, p.y, anchor, -(layer.rotation || 0));
  let w = Math.abs(d.x - anchor.x);
  let h = Math.abs(d.y - anchor.y);
  if (keep_ratio) {
    const k = Math.max(w / box.width, h / box.height);
    w = box.width * k;
    h = box.height * k;
  }
  return { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)) };
}

export function box_centre(box) {
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

// Point (x, y) turned by `deg` degrees (clockwise on screen) about centre c.
export function rotate_point(x, y, c, deg) {
  const a = (deg * Math.PI) / 180;
  const dx = x - c.x;
  const dy = y - c.y;
  return { x: c.x + dx * Math.cos(a) - dy * Math.sin(a), y: c.y + dx * Math.sin(a) + dy * Math.cos(a) };
}

// The canvas transform that draws a layer turned about its box's centre.
export function apply_rotation(ctx, layer, box) {
  if (!layer.rotation) return;
  const c = box_centre(box);
  ctx.translate(c.x, c.y);
  ctx.rotate((layer.rotation * Math.PI) / 180);
  ctx.translate(-c.x, -c.y);
}

// A document point in the layer's unrotated box.
export function to_layer_space(layer, box, x, y) {
  if (!layer.rotation) return { x, y };
  return rotate_point(x, y, box_centre(box), -layer.rotation);
}

export function in_box(box, p) {
  return p.x >= box.left && p.y >= box.top && p.x < box.left + box.width && p.y < box.top + box.height;
}

// The box's corners as turned on the canvas, in document coordinates, clockwise from
// the top left.
export function corners(layer, box) {
  const c = box_centre(box);
  const r = layer.rotation || 0;
  return [
    rotate_point(box.left, box.top, c, r), rotate_point(box.left + box.width, box.top, c, r),
    rotate_point(box.left + box.width, box.top + box.height, c, r), rotate_point(box.left, box.top + box.height, c, r),
  ];
}

// The axis-aligned rectangle (whole pixels) that the turned box covers.
export function covered_rect(layer, box) {
  if (!layer.rotation) {
    return { left: Math.floor(box.left), top: Math.floor(box.top), right: Math.ceil(box.left + box.width), bottom: Math.ceil(box.top + box.height) };
  }
  const pts = corners(layer, box);
  const xs = pts.map((p) => p.x);
  const ys = pts.map((p) => p.y);
  return { left: Math.floor(Math.min(...xs)), top: Math.floor(Math.min(...ys)), right: Math.ceil(Math.max(...xs)), bottom: Math.ceil(Math.max(...ys)) };
}

// The selection outline on screen: corners, the top edge's middle, the rotate handle
// `handle_distance` screen pixels above it, and the centre. to_screen maps document
// points to screen points.
export function selection_geometry(layer, box, to_screen, handle_distance) {
  const c = box_centre(box);
  const r = layer.rotation || 0;
  const pts = corners(layer, box).map((p) => to_screen(p.x, p.y));
  const top = rotate_point(c.x, box.top, c, r);
  const top_mid = to_screen(top.x, top.y);
  const a = (r * Math.PI) / 180;
  const handle = { x: top_mid.x + Math.sin(a) * handle_distance, y: top_mid.y - Math.cos(a) * handle_distance };
  return { corners: pts, top_mid, handle, centre: to_screen(c.x, c.y) };
}

// The topmost shown layer with a pixel that is not transparent within `radius`
// document pixels of point (x, y): picking goes by the pixels, not the rectangles, and
// the small reach lets a click between the strokes of a letter take the letter's
// layer. Live text counts over its whole box.
export function layer_at(doc, images, x, y, radius) {
  const r = radius || 0;
  for (const layer of doc.layers) {
    if (!shown(doc, layer) || layer.adjustment) continue;
    const box = layer_box(layer, images);
    const p = to_layer_space(layer, box, x, y);
    const reach = { left: box.left - r, top: box.top - r, width: box.width + 2 * r, height: box.height + 2 * r };
    if (!in_box(reach, p)) continue;
    if (is_live_text(layer)) {
      if (in_box(box, p)) return layer;
      continue;
    }
    const sx = layer_scale(layer.scaleX);
    const sy = layer_scale(layer.scaleY);
    if (images.alpha_at(layer, (p.x - box.left) / sx, (p.y - box.top) / sy, r / Math.min(sx, sy)) > 0) return layer;
  }
  return null;
}
