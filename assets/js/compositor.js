// Turns the document's tree into pixels as Photoshop composites it (the drawing itself
// is tree-drawing.js, the pixel formulas pixel-ops.js and blend-modes.js), on 8-bit
// RGBA typed arrays (not premultiplied), so the pixels are exact and the same in the
// view and the export; a 32-bit document composites in linear light, on floating-point
// arrays of the same 0..255 scale (linear-light.js), encoded back to sRGB for the
// picture; a CMYK document with blending or adjustments on its inks, in two runs. It
// knows nothing of the panels: it is told which ids changed, keeps each layer's pixels
// until its layer changes, and keeps the stack below the last edited top-level node,
// so that editing one node composites only what lies above it, in steps that fit a
// frame. The view asks for the part of the document it shows at the size it shows it
// (an area); the export for the whole at full size; a drag for quick pictures.

import { is_group, is_linear, mode_of } from './document.js';
import { adjustment_map } from './adjustments.js';
import { layer_box, apply_rotation } from './geometry.js';
import { is_live_text } from './text-draw.js';
import { WordFills } from './word-fill.js';
import { srgb_pixels } from './linear-light.js';
import { make_buffer, blend_onto, from_inks } from './pixel-ops.js';
import { TreeDrawing, drawn_in_parts, ink_picture, opacity_of, shown_layer_mode } from './tree-drawing.js';

const BACKGROUND_ID = 'bg_layer_main';
// Rows of a layer blended between two looks at the clock (see Compositor.step).
const BAND_ROWS = 64;
// Memory for stacks kept below nodes: one for every node of a view-sized picture, fewer
// at full size (at least the one below the last edit).
const KEPT_BYTES = 64 << 20;
// Shown nodes above a dragged layer up to which it gets quick pictures (see preview).
const PREVIEW_MAX_ABOVE = 16;

// The whole document at full size.
function whole(doc) {
  return { x: 0, y: 0, width: doc.width, height: doc.height, scale: 1 };
}

function area_key(a) {
  return `${a.x},${a.y},${a.width},${a.height},${a.scale}`;
}

export class Compositor extends TreeDrawing {
  // `ink` ('cmy' or 'k') makes one of the two runs of a CMYK document (see inks).
  constructor(images, ink) {
    super();
    this.images = images;
    this.ink = ink || null;
    this.runs = null;          // a CMYK document's two runs, once one is composited
    this.cmy_run = null;       // the black run's partner, whose pictures before some adjustments it reads
    this.before = new Map();   // adjustment id -> the picture just before it (the cyan, magenta and yellow run)
    this.knock = null;         // while a group's members composite: { data } its backdrop (see render_members)
    this.inked = null;         // their picture { w, h, data }, when the last composite was one
    this.canvas = document.createElement('canvas');
    this.area = null;          // the area composited last (see composite)
    this.shown_key = '';       // its key, once this.canvas holds it
    this.rasters = new Map();  // layer id -> { key, raster }
    this.word_fills = new WordFills(images);
    this.doc = null;
    this.within = null;        // while set, adjustments change only what it covers (see render_run)
    this.dirty = true;
    this.changed_roots = null;  // ids changed since the last composite; null: anything
    this.kept = new Map();      // k -> { ids, data, rect }: the stack of the k lowest top-level nodes
    this.acc = null;
    this.job = null;           // the composite under way (see composite_within)
    this.dropped = 0;          // composites under way dropped by changes since the last complete one
    this.shown_area = null;    // the area and document of the picture on this.canvas
    this.shown_doc = null;
    this.below = null;         // { stack, canvas } a kept stack as a canvas, for previews
    this.above = null;         // { id, key, canvas } the nodes above a moved layer
    this.preview_canvas = null;
    this.linear = false;       // whether the buffers hold linear light (a 32-bit document)
    this.composites = 0;       // complete composites made, for picture()
    this.encoded = null;       // picture()'s sRGB pixels of a linear composite
    this.encoded_from = -1;
  }

  // The nodes with these ids changed (null: anything may have, the tree's shape too).
  invalidate(ids) {
    if (this.runs) for (const run of this.runs) run.invalidate(ids);
    this.dirty = true;
    if (this.job) this.dropped++;
    this.job = null;
    if (this.above && (!ids || [...ids].some((id) => id !== this.above.id))) this.above = null;
    if (!ids) {
      this.before.clear();
      this.rasters.clear();
      this.changed_roots = null;
      this.kept.clear();
      return;
    }
    if (this.changed_roots) for (const id of ids) this.changed_roots.add(id);
  }

  // The composite of doc on this.canvas, composited again only after a change or for
  // another area. `area` { x, y, width, height, scale } asks for the part of the
  // document whose top-left corner is (x, y) in document pixels, at `scale` canvas
  // pixels per document pixel, on a canvas of width x height: on a large document the
  // view's picture then costs a fraction of every pixel's. Without an area: the whole
  // document at full size.
  composite(doc, area) {
    return this.composite_within(doc, area, Infinity);
  }

  // As composite, but gives the page's thread back once `budget` milliseconds have
  // passed between two top-level nodes: returns this.canvas when the composite is
  // complete, else null, and the next call goes on where this one stopped (a change,
  // or another area, in between starts it again). The last complete picture stays on
  // this.canvas, its area in this.shown_area, so the view can show it meanwhile.
  composite_within(doc, area, budget) {
    const a = area || whole(doc);
    const key = area_key(a);
    if (!this.dirty && this.shown_key === key) return this.canvas;
    if (!(this.uses_inks(doc) ? this.inks(doc, a, budget) : this.advance(doc, a, budget))) return null;
    if (this.canvas.width !== a.width || this.canvas.height !== a.height) {
      this.canvas.width = a.width;
      this.canvas.height = a.height;
    }
    const ctx = this.canvas.getContext('2d');
    ctx.putImageData(new ImageData(this.picture().data, a.width, a.height), 0, 0);
    this.dirty = false;
    this.shown_key = key;
    this.shown_area = a;
    this.shown_doc = doc;
    return this.canvas;
  }

  // Carries the composite of area a on for `budget` milliseconds; true once it is
  // complete in this.acc.
  advance(doc, a, budget) {
    const key = area_key(a);
    if (!this.dirty && this.done_key === key && this.acc) return true;
    const job = this.job && this.job.doc === doc && this.job.key === key ? this.job : this.begin(doc, a);
    if (!this.step(job, performance.now() + budget)) return false;
    this.dirty = false;
    this.done_key = key;
    this.inked = null;
    return true;
  }

  // Whether doc composites on its inks: Photoshop blends a CMYK document's layers and
  // applies its adjustments to the four inks, which one RGB colour cannot stand for.
  // Normal layers alone composite the same either way, so a document of only those
  // (which the program sends without inks) composites on its RGB.
  uses_inks(doc) {
    if (this.ink || !doc || doc.colorMode !== 'cmyk' || is_linear(doc)) return false;
    const plain = (n) => { const m = mode_of(n); return m === 'source-over' || m === 'pass-through'; };
    return doc.layers.some((l) => ink_picture(l, 'k') || l.adjustment || !plain(l)) || doc.groups.some((g) => !plain(g));
  }

  // As advance, for a CMYK document: two runs, each a compositor of its own on one set
  // of inks (the layers' ink pictures, see images.js), then their picture.
  inks(doc, a, budget) {
    if (!this.runs) {
      this.runs = ['cmy', 'k'].map((ink) => new Compositor(this.images.variant(ink, (layer) => ink_picture(layer, ink)), ink));
      this.runs[1].cmy_run = this.runs[0];
    }
    const deadline = performance.now() + budget;
    for (const run of this.runs) if (!run.advance(doc, a, Math.max(0, deadline - performance.now()))) return false;
    const [cmy, k] = this.runs.map((run) => run.acc);
    if (!this.inked || this.inked.w !== cmy.w || this.inked.h !== cmy.h) {
      this.inked = { w: cmy.w, h: cmy.h, data: new Uint8ClampedArray(cmy.data.length), rect: null };
    }
    from_inks(cmy, k, this.inked.data);
    this.inked.rect = cmy.rect;
    this.area = a;
    this.composites++;
    return true;
  }

  // The last composite as 8-bit sRGB pixels { w, h, data }: the buffer itself, or for
  // a linear one its encoding (made once per composite).
  picture() {
    if (this.inked) return this.inked;
    const buf = this.acc;
    if (!buf || !(buf.data instanceof Float32Array)) return buf;
    if (this.encoded_from !== this.composites) {
      if (!this.encoded || this.encoded.length !== buf.data.length) this.encoded = new Uint8ClampedArray(buf.data.length);
      srgb_pixels(buf.data, this.encoded);
      this.encoded_from = this.composites;
    }
    return { w: buf.w, h: buf.h, data: this.encoded };
  }

  // The composite of an area (the whole document by default) as a buffer
  // { w, h, data, rect } (floating point, linear, for a document in linear light). Layers' pixels and the kept stack belong to one area; another
  // area starts them anew.
  composite_pixels(doc, area) {
    if (this.uses_inks(doc)) {
      this.inks(doc, area || whole(doc), Infinity);
      return this.inked;
    }
    this.inked = null;
    this.done_key = '';  // the kept picture is of this area now
    const job = this.begin(doc, area || whole(doc));
    this.step(job, Infinity);
    return this.acc;
  }

  // Starts compositing doc's area a: finds the lowest top-level node changed since the
  // last complete composite, takes the kept stack below it when it still serves, and
  // returns the job that step() carries out.
  begin(doc, a) {
    this.doc = doc;
    const linear = is_linear(doc);
    if (!this.area || area_key(this.area) !== area_key(a) || this.linear !== linear) {
      this.area = a;
      this.linear = linear;
      this.rasters.clear();
      this.kept.clear();
      this.changed_roots = null;
    }
    const W = a.width, H = a.height;
    const roots = doc.root;  // topmost first
    // A changed OCR word changes the background too: its fill is laid in there.
    if (this.changed_roots) {
      for (const id of [...this.changed_roots]) {
        const n = doc.index.get(id);
        if (n && n.backgroundFill && doc.index.has(BACKGROUND_ID)) this.changed_roots.add(BACKGROUND_ID);
      }
    }
    // The lowest top-level node that changed, counted from the bottom (-1: unknown).
    let lowest = -1;
    if (this.changed_roots) {
      lowest = roots.length;
      const tops = new Set();
      for (const id of this.changed_roots) {
        let n = doc.index.get(id);
        while (n && n.parent !== null) n = doc.index.get(n.parent);
        if (!n) { lowest = -1; break; }
        tops.add(n.id);
      }
      if (lowest >= 0) {
        for (let k = 0; k < roots.length; k++) if (tops.has(roots[roots.length - 1 - k].id)) { lowest = k; break; }
      }
    }
    // A kept stack serves while every node in it is unchanged and still in its place;
    // the highest that does is the start.
    let start = 0;
    for (const [k, stack] of this.kept) {
      if (lowest < 0 || k > lowest || stack.data.length !== W * H * 4) this.kept.delete(k);
      else if (k > start && this.stack_fits(stack, roots)) start = k;
    }
    // One picture serves every composite of a document size (no new 48 MB per edit).
    let acc = this.acc;
    if (!acc || acc.w !== W || acc.h !== H || (acc.data instanceof Float32Array) !== linear) acc = make_buffer(W, H, linear);
    if (start > 0) {
      const stack = this.kept.get(start);
      acc.data.set(stack.data);
      acc.rect = stack.rect ? Object.assign({}, stack.rect) : null;
    } else {
      acc.data.fill(0);
      acc.rect = null;
    }
    this.acc = acc;
    // Stacks are kept below the lowest changed node, for the next edit of it, and below
    // every `stride`-th node as far as KEPT_BYTES allows, for edits of the others.
    const stride = Math.max(1, Math.ceil((roots.length * acc.data.byteLength) / KEPT_BYTES));
    this.job = { doc, key: area_key(a), nodes: roots.slice().reverse(), at: start, row: 0, start, keep_at: lowest > 0 ? lowest : -1, stride };
    return this.job;
  }

  // Whether a kept stack holds the nodes now lowest in `roots` (topmost first).
  stack_fits(stack, roots) {
    return stack.ids.length <= roots.length && stack.ids.every((id, k) => roots[roots.length - 1 - k].id === id);
  }

  // Keeps acc as the stack of the k lowest nodes, reusing a dropped stack's memory.
  keep_stack(k, nodes, acc, stride) {
    let data = null;
    if (stride > 1 && k % stride !== 0) {
      // Besides the stacks at the stride, one more: the one below the last edit.
      for (const [j, stack] of this.kept) {
        if (j % stride !== 0) { data = stack.data; this.kept.delete(j); }
      }
    }
    data = data || new acc.data.constructor(acc.data.length);
    data.set(acc.data);
    this.kept.set(k, { ids: nodes.slice(0, k).map((n) => n.id), data, rect: acc.rect && Object.assign({}, acc.rect) });
  }

  // Carries a job on, one top-level node (with what is clipped to it) at a time, until
  // it is done (true) or the clock passes `deadline` (false).
  step(job, deadline) {
    const acc = this.acc, nodes = job.nodes;
    let moved = false;  // every call gets something done, however short its time
    while (job.at < nodes.length) {
      if (moved && performance.now() >= deadline) return false;
      const k = job.at;
      if (k > 0 && job.row === 0 && !this.kept.has(k) && (k === job.keep_at || k % job.stride === 0)) this.keep_stack(k, nodes, acc, job.stride);
      const base = nodes[k];
      if (!this.is_plain_run(nodes, k)) {
        job.at = this.render_run(nodes, acc, k);
        moved = true;
        continue;
      }
      // A plain layer, the common case, goes by bands of rows, so that a large one
      // never holds the page's thread for long.
      const r = this.raster(base);
      if (r) {
        const end = Math.min(acc.h, r.y + r.h);
        if (job.row < r.y) job.row = r.y;
        while (job.row < end) {
          if (moved && performance.now() >= deadline) return false;
          const to = Math.min(end, job.row + BAND_ROWS);
          blend_onto(acc, r, shown_layer_mode(base), opacity_of(base), false, { from: job.row, to });
          job.row = to;
          moved = true;
        }
      }
      job.at = k + 1;
      job.row = 0;
      moved = true;
    }
    // Changes made meanwhile have dropped the job (see invalidate), so none is lost here.
    this.composites++;
    this.changed_roots = new Set();
    this.job = null;
    this.dropped = 0;
    return true;
  }

  // A quick picture of the area while layer `id` moves, turns or stretches: the kept
  // stack below it, the layer drawn by the canvas at its new place, and the nodes above
  // it composited apart and laid over. It matches the exact composite within rounding
  // where every node from the layer up composites as normal "over", which is associative;
  // elsewhere, or before the stack below the layer is kept, it is null and the exact
  // composite serves.
  preview(doc, area, id) {
    if (this.uses_inks(doc)) return this.ink_preview(doc, area, id);
    const layer = doc.index.get(id);
    // The canvas draws in sRGB: a document in linear light waits for the exact composite.
    if (!layer || !this.area || area_key(this.area) !== area_key(area) || this.linear) return null;
    if (layer.parent !== null || is_group(layer) || layer.adjustment || layer.clipping || !layer.visible || drawn_in_parts(layer) ||
        shown_layer_mode(layer) !== 'source-over' || is_live_text(layer) || this.word_fills.image(doc, layer)) return null;
    const nodes = doc.root.slice().reverse();
    const k = nodes.indexOf(layer);
    // The stack below must be kept for exactly the nodes below (none for the bottom one).
    const p = k > 0 ? this.kept.get(k) : null;
    if (k < 0 || (k > 0 && !(p && this.stack_fits(p, doc.root) && p.data.length === area.width * area.height * 4))) return null;
    const above = nodes.slice(k + 1);
    if (above.length && above[0].clipping) return null;
    // Many nodes above would make the first quick picture as slow as the exact one.
    if (above.filter((n) => n.visible).length > PREVIEW_MAX_ABOVE) return null;
    for (const n of above) {
      if (n.clipping || !n.visible) continue;
      if (shown_layer_mode(n) !== 'source-over' || (!is_group(n) && n.adjustment && adjustment_map(n.adjustment, this.ink))) return null;
    }
    const img = area.scale < 1 ? this.images.image_for_scale(layer, area.scale) : this.images.image(layer);
    if (!img) return null;
    const fresh = (w, h) => { const c = document.createElement('canvas'); c.width = w; c.height = h; return c; };
    if (p && (!this.below || this.below.stack !== p)) {
      const c = this.below && this.below.canvas.width === area.width && this.below.canvas.height === area.height ? this.below.canvas : fresh(area.width, area.height);
      c.getContext('2d').putImageData(new ImageData(p.data, area.width, area.height), 0, 0);
      this.below = { stack: p, canvas: c };
    }
    const above_key = `${area_key(area)}|${above.map((n) => n.id).join(',')}`;
    if (!this.above || this.above.id !== id || this.above.key !== above_key) {
      const buf = make_buffer(area.width, area.height);
      this.render_nodes(above, buf);
      let c = null;
      if (buf.rect) {
        c = fresh(area.width, area.height);
        c.getContext('2d').putImageData(new ImageData(buf.data, area.width, area.height), 0, 0);
      }
      this.above = { id, key: above_key, canvas: c };
    }
    let out = this.preview_canvas;
    if (!out || out.width !== area.width || out.height !== area.height) out = this.preview_canvas = fresh(area.width, area.height);
    const ctx = out.getContext('2d');
    ctx.clearRect(0, 0, out.width, out.height);
    if (p) ctx.drawImage(this.below.canvas, 0, 0);
    ctx.save();
    ctx.globalAlpha = layer.opacity;
    ctx.scale(area.scale, area.scale);
    ctx.translate(-area.x, -area.y);
    const box = layer_box(layer, this.images);
    apply_rotation(ctx, layer, box);
    ctx.drawImage(img, box.left, box.top, box.width, box.height);
    ctx.restore();
    if (this.above.canvas) ctx.drawImage(this.above.canvas, 0, 0);
    return out;
  }

  // The quick picture of a CMYK document: each run's, the first times the second
  // (the canvas's multiply, as the inks convert). A layer without inks of its own
  // would be drawn by the canvas in its RGB, so it waits for the exact composite.
  ink_preview(doc, area, id) {
    const layer = doc.index.get(id);
    if (!this.runs || !layer || !this.runs[0].images.has_pick(layer)) return null;
    const [cmy, k] = this.runs.map((run) => run.preview(doc, area, id));
    if (!cmy || !k) return null;
    let out = this.preview_canvas;
    if (!out || out.width !== area.width || out.height !== area.height) {
      out = this.preview_canvas = document.createElement('canvas');
      out.width = area.width;
      out.height = area.height;
    }
    const ctx = out.getContext('2d');
    ctx.globalCompositeOperation = 'copy';
    ctx.drawImage(cmy, 0, 0);
    ctx.globalCompositeOperation = 'multiply';
    ctx.drawImage(k, 0, 0);
    ctx.globalCompositeOperation = 'source-over';
    return out;
  }
}
