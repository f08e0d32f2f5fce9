// Turns the document into pixels: the composite of all shown layers on a canvas of
// the document's size. It knows nothing of the panels; it is told which ids changed
// and composites again when asked.

import { shown, mode_of } from './document.js';
import { layer_box, apply_rotation } from './geometry.js';
import { is_live_text, draw_text } from './text.js';

const CANVAS_OPS = new Set([
  'source-over', 'multiply', 'screen', 'overlay', 'darken', 'lighten', 'color-dodge', 'color-burn',
  'hard-light', 'soft-light', 'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity', 'lighter',
]);

function canvas_op(layer) {
  const name = mode_of(layer);
  return CANVAS_OPS.has(name) ? name : layer.blendMode && CANVAS_OPS.has(layer.blendMode) ? layer.blendMode : 'source-over';
}

function scratch(canvas, w, h) {
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const cx = canvas.getContext('2d');
  cx.setTransform(1, 0, 0, 1, 0, 0);
  cx.globalAlpha = 1;
  cx.globalCompositeOperation = 'source-over';
  cx.clearRect(0, 0, w, h);
  return cx;
}

// Whether the picture splits around layer order[at] (bottom first) into what lies
// below it, the layer itself, and what lies above it flattened on its own: the layer
// clips to nothing and nothing clips to it, and everything above goes down with plain
// source-over (compositing with it is associative, so the part above may be
// flattened first).
function splits_at(order, at) {
  const layer = order[at];
  if (layer.clipping || (order[at + 1] && order[at + 1].clipping)) return false;
  for (let k = at + 1; k < order.length; k++) {
    if (!order[k].clipping && canvas_op(order[k]) !== 'source-over') return false;
  }
  return true;
}

// The whole document at full size: what the export writes.
function whole(doc) {
  return { x: 0, y: 0, width: doc.width, height: doc.height, scale: 1 };
}

export class Compositor {
  constructor(images) {
    this.images = images;
    this.canvas = document.createElement('canvas');
    this.group_canvas = document.createElement('canvas');
    this.base_canvas = document.createElement('canvas');
    this.temp_canvas = document.createElement('canvas');
    this.below_canvas = document.createElement('canvas');
    this.above_canvas = document.createElement('canvas');
    this.dirty = true;
    this.changed = null;  // ids changed since the last composite; null: anything
    this.area_key = '';
    this.area = null;
    this.split = null;    // { key, id }: the below and above canvases hold the rest around layer id
  }

  // The nodes with these ids changed (null: anything may have).
  invalidate(ids) {
    if (!ids) this.changed = null;
    else if (!this.dirty) this.changed = new Set(ids);
    else if (this.changed) for (const id of ids) this.changed.add(id);
    this.dirty = true;
  }

  // The composite of doc on this.canvas, composited again only after a change or for
  // another area. `area` { x, y, width, height, scale } asks for the document part
  // whose top-left corner is (x, y) in document pixels, at `scale` canvas pixels per
  // document pixel, on a canvas of width x height: the view asks for what it shows at
  // the size it shows it, which on a large document costs a fraction of compositing
  // every pixel. Without an area: the whole document at full size.
  //
  // While one layer alone keeps changing (a drag, a visibility toggle, a slider), the
  // layers below it and those above it are kept composited on two canvases, so each
  // new picture is three draws instead of one per layer.
  composite(doc, area) {
    const a = area || whole(doc);
    const key = `${a.x},${a.y},${a.width},${a.height},${a.scale}`;
    if (!this.dirty && this.area_key === key) return this.canvas;
    this.area = a;
    const order = doc.layers.slice().reverse();
    const one = area && key === this.area_key && this.changed && this.changed.size === 1 ? [...this.changed][0] : null;
    const at = one ? order.findIndex((l) => l.id === one) : -1;
    if (this.split && (this.split.key !== key || this.split.id !== one)) this.split = null;
    if (at >= 0 && splits_at(order, at)) {
      if (!this.split) {
        this.draw_all(scratch(this.below_canvas, a.width, a.height), doc, a.width, a.height, order.slice(0, at));
        this.draw_all(scratch(this.above_canvas, a.width, a.height), doc, a.width, a.height, order.slice(at + 1));
        this.split = { key, id: one };
      }
      const ctx = scratch(this.canvas, a.width, a.height);
      ctx.drawImage(this.below_canvas, 0, 0);
      this.draw_all(ctx, doc, a.width, a.height, [order[at]]);
      ctx.drawImage(this.above_canvas, 0, 0);
    } else {
      this.split = null;
      this.draw_all(scratch(this.canvas, a.width, a.height), doc, a.width, a.height, order);
    }
    this.dirty = false;
    this.changed = new Set();
    this.area_key = key;
    return this.canvas;
  }

  // Draws one layer with the given alpha and canvas operation, placed for the area.
  draw_layer(ctx, layer, alpha, op) {
    const a = this.area;
    const box = layer_box(layer, this.images);
    const live = is_live_text(layer);
    const img = live ? null : this.images.image_for_scale(layer, a.scale);
    if (!live && !img) return;
    ctx.save();
    ctx.setTransform(a.scale, 0, 0, a.scale, -a.x * a.scale, -a.y * a.scale);
    ctx.globalAlpha = Math.max(0, Math.min(1, alpha));
    ctx.globalCompositeOperation = op;
    apply_rotation(ctx, layer, box);
    if (live) draw_text(ctx, layer, box);
    else ctx.drawImage(img, box.left, box.top, box.width, box.height);
    ctx.restore();
  }

  // Layers bottom to top with opacity, blend mode and clipping. A clipping layer is
  // clipped to the nearest non-clipping layer below it: the base and its clipped
  // layers are drawn together on a scratch canvas, which then goes down with the
  // base's opacity and blend mode.
  draw_all(ctx, doc, w, h, order) {
    let i = 0;
    while (i < order.length) {
      const base = order[i];
      const clipped = [];
      let j = i + 1;
      while (j < order.length && order[j].clipping) clipped.push(order[j++]);
      i = j;
      if (!shown(doc, base)) continue;
      const visible = clipped.filter((l) => shown(doc, l) && l.opacity > 0);
      if (!visible.length) {
        this.draw_layer(ctx, base, base.opacity, canvas_op(base));
        continue;
      }
      const g = scratch(this.group_canvas, w, h);
      this.draw_layer(g, base, 1, 'source-over');
      let base_only = null;
      for (const c of visible) {
        const op = canvas_op(c);
        if (op === 'source-over') {
          this.draw_layer(g, c, c.opacity, 'source-atop');
          continue;
        }
        // A clipped layer with its own blend mode: cut it to the base's shape first,
        // then blend it onto the group.
        if (!base_only) {
          base_only = scratch(this.base_canvas, w, h);
          this.draw_layer(base_only, base, 1, 'source-over');
        }
        const t = scratch(this.temp_canvas, w, h);
        this.draw_layer(t, c, c.opacity, 'source-over');
        t.globalCompositeOperation = 'destination-in';
        t.drawImage(this.base_canvas, 0, 0);
        g.globalCompositeOperation = op;
        g.drawImage(this.temp_canvas, 0, 0);
        g.globalCompositeOperation = 'source-over';
      }
      ctx.save();
      ctx.globalAlpha = Math.max(0, Math.min(1, base.opacity));
      ctx.globalCompositeOperation = canvas_op(base);
      ctx.drawImage(this.group_canvas, 0, 0);
      ctx.restore();
    }
  }
}
