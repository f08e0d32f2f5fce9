// Turns the document's tree into pixels as Photoshop composites it: every blend
// mode by its own formula (blend-modes.js), pass-through and isolated groups with
// their opacity, clipping groups (inside groups too), adjustment layers on what lies
// below them in their group or on their clipping base (adjustments.js), and artboard
// backgrounds. Works on 8-bit RGBA typed arrays (not premultiplied; pixel-ops.js), so
// the pixels are exact and the same in the view and the export; a 32-bit document
// composites in linear light, on floating-point arrays of the same 0..255 scale
// (linear-light.js), encoded back to sRGB for the picture. It knows nothing of the panels:
// it is told which ids changed, keeps each layer's pixels until its layer changes,
// and keeps the stack below the last edited top-level node, so that editing one
// node composites only what lies above it. The view asks for the part of the document
// it shows at the size it shows it (an area); the export for the whole at full size.

import { is_group, is_linear, is_object, mode_of } from './document.js';
import { mode_of_key } from './blend-modes.js';
import { adjustment_map } from './adjustments.js';
import { layer_box, layer_scale, covered_rect, apply_rotation } from './geometry.js';
import { is_live_text, draw_text } from './text-draw.js';
import { WordFills } from './word-fill.js';
import { linear_pixels, srgb_pixels } from './linear-light.js';
import {
  make_buffer, buffer_like, blend_onto, adjust, fade_to, mask_alpha, cut_by, fill_rect, as_buffer_source, blend_buffer, masked_copy, knock_onto, to_ink, ink_color, from_inks,
} from './pixel-ops.js';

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

// What the pictures beside a layer's own image mean for drawing it. The document keeps
// these members as they come (document.js finds and keeps their pictures); a member
// whose shape is not the one below is left out, and the layer's own image is drawn.
const picture = (v) => typeof v === 'string' && v !== '';

// A clipping base's interior effects (overlays, satin, inner glow and shadow), which
// Photoshop lays over what is clipped to the base: `interiorEffects` { under, over },
// the base's picture without them and them alone, as stand-ins for the layer sharing
// its place, or null. A layer whose picture is drawn here (live text) has none.
function interior_of(node) {
  if (is_group(node) || is_live_text(node)) return null;
  const fx = node.interiorEffects;
  if (!is_object(fx) || !picture(fx.under) || !picture(fx.over)) return null;
  const as = (key) => Object.assign({}, node, { id: `${node.id}#${key}`, image: fx[key] });
  return { under: as('under'), over: as('over') };
}

// A layer's shadows and glows, which Photoshop blends each in its own mode with what
// lies below the layer: `effectsBelow` { layer, effects: [{ image, blendKey }] }, the
// layer's picture without them and each alone with its mode's key, bottom first, as
// stand-ins for the layer sharing its place ({ layer, effects: [{ node, mode }] }), or
// null. A layer whose picture is drawn here (live text) has none.
function below_of(node) {
  if (is_group(node) || is_live_text(node)) return null;
  const eb = node.effectsBelow;
  if (!is_object(eb) || !picture(eb.layer) || !Array.isArray(eb.effects) || !eb.effects.length ||
      !eb.effects.every((e) => is_object(e) && picture(e.image) && typeof e.blendKey === 'string')) return null;
  const as = (key, image) => Object.assign({}, node, { id: `${node.id}#${key}`, image });
  return {
    layer: as('layer', eb.layer),
    effects: eb.effects.map((e, k) => ({ node: as(`below${k}`, e.image), mode: mode_of_key(e.blendKey) || 'source-over' })),
  };
}

// A clipping base's coverage at full fill (`clipMask`, its alpha), as a stand-in node
// sharing its place, or null: what is clipped to a base below full fill is cut by it
// (the base's picture carries the fill in its alpha).
function clip_mask_node(node) {
  if (is_group(node) || !picture(node.clipMask) || is_live_text(node)) return null;
  return Object.assign({}, node, { id: `${node.id}#clip`, image: node.clipMask });
}

// The picture of one of a CMYK layer's inks (`ink` { cmy, k }; 'cmy' or 'k', see
// to_ink), or null when the layer carries none. Stand-ins for parts of a layer (ids
// with "#": a clipping base's interior effects or coverage, a group's mask) have no inks.
function ink_picture(layer, ink) {
  const pics = layer.ink;
  if (!is_object(pics) || !picture(pics.cmy) || !picture(pics.k) || String(layer.id).includes('#')) return null;
  return pics[ink];
}

// A group's fill opacity scales what its members make, as its opacity does (the page
// draws no effects of a group's own). A pass-through group whose fill is below full
// still lets its members' blend modes see the backdrop (the group's result faded by
// opacity and fill), but Photoshop applies the adjustments inside such a group to its
// members alone, not to the backdrop, as in an isolated group. Measured on the corpus's
// two such documents (a lighter-colour layer: 35.6 dB faded against 32.6 isolated; an
// exposure: 64.1 isolated against 12.6 faded); a group holding adjustments composites
// apart.
function fill_of(node) {
  return is_group(node) && typeof node.fillOpacity === 'number' && node.fillOpacity >= 0 && node.fillOpacity < 1 ? node.fillOpacity : 1;
}

function opacity_of(node) {
  return node.opacity * fill_of(node);
}

function composite_mode(node) {
  const m = mode_of(node);
  return m === 'pass-through' && fill_of(node) < 1 && holds_adjustment(node) ? 'source-over' : m;
}

// Whether a group holds an adjustment layer, in it or in a group inside it.
function holds_adjustment(group) {
  return group.children.some((n) => (is_group(n) ? holds_adjustment(n) : !!n.adjustment));
}

function shown_layer_mode(node) {
  const m = composite_mode(node);
  return m === 'pass-through' && !is_group(node) ? 'source-over' : m;
}

export class Compositor {
  // `ink` ('cmy' or 'k') makes one of the two runs of a CMYK document (see inks).
  constructor(images, ink) {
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
    if (layer.parent !== null || is_group(layer) || layer.adjustment || layer.clipping || !layer.visible || interior_of(layer) || below_of(layer) ||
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

  // Whether nodes[k] is a shown layer of pixels with nothing clipped to it.
  is_plain_run(nodes, k) {
    const n = nodes[k];
    if (!n.visible || is_group(n) || (n.adjustment && adjustment_map(n.adjustment, this.ink)) || interior_of(n) || below_of(n)) return false;
    for (let j = k + 1; j < nodes.length && nodes[j].clipping; j++) if (nodes[j].visible && opacity_of(nodes[j]) > 0) return false;
    return n.opacity > 0;
  }

  // Composites nodes (bottom first) onto buf.
  render_nodes(nodes, buf) {
    let i = 0;
    while (i < nodes.length) i = this.render_run(nodes, buf, i);
  }

  // Composites nodes[i] with the nodes clipped to it onto buf; returns the index of the
  // next node that is not clipped to it.
  render_run(nodes, buf, i) {
    const base = nodes[i];
    const clipped = [];
    let j = i + 1;
    while (j < nodes.length && nodes[j].clipping) clipped.push(nodes[j++]);
    if (!base.visible) return j;
    const shown_clips = clipped.filter((c) => c.visible && opacity_of(c) > 0);
    const interior = interior_of(base);
    if (!shown_clips.length && !interior) {
      this.draw_node(base, buf, shown_layer_mode(base), opacity_of(base));
      return j;
    }
    // An adjustment covers everything below it, so what is clipped to one is
    // clipped to nothing.
    if (!is_group(base) && base.adjustment && adjustment_map(base.adjustment, this.ink)) {
      this.draw_node(base, buf, shown_layer_mode(base), opacity_of(base));
      for (const c of shown_clips) this.draw_node(c, buf, shown_layer_mode(c), opacity_of(c));
      return j;
    }
    const base_mode = composite_mode(base);
    // A pass-through group as the base: its members composite onto what lies below as
    // they always do (a blend mode inside sees the backdrop), then the clipped nodes
    // change the group's share of each pixel (see clip_pass_through).
    if (is_group(base) && base_mode === 'pass-through') {
      const cover = buffer_like(buf);
      this.draw_node(base, cover, 'source-over', 1);
      const below = cover.rect ? buf.data.slice() : null;
      // Photoshop lets the adjustments inside such a group change only what its members
      // cover, not the backdrop (its blend modes still see the backdrop).
      const outer = this.within;
      this.within = cover;
      try {
        this.draw_node(base, buf, 'pass-through', opacity_of(base));
      } finally {
        this.within = outer;
      }
      if (cover.rect) this.clip_pass_through(buf, below, cover, opacity_of(base), shown_clips);
      return j;
    }
    // A clipping group: the base alone on a picture of its own (a group's composite
    // for a group), the clipped nodes over it where it has pixels, the base's interior
    // effects over them, then the whole with the base's mode and opacity.
    const group = buffer_like(buf);
    this.draw_node(base, group, 'source-over', 1);
    const cover = clip_mask_node(base);
    this.clip_onto(group, shown_clips, cover && this.raster(cover));
    const over = interior && this.raster(interior.over);
    if (over) blend_onto(group, over, 'source-over', 1, true);
    blend_buffer(buf, group, base_mode, opacity_of(base));
    return j;
  }

  // Blends the clipped nodes onto buf where it has pixels, alpha kept; or, given the
  // base's coverage (a raster), within that coverage, adding to buf's alpha.
  clip_onto(buf, clips, cover) {
    const place = (r, mode, opacity) => {
      if (cover) blend_onto(buf, masked_copy(r, cover), mode, opacity, false);
      else blend_onto(buf, r, mode, opacity, true);
    };
    for (const c of clips) {
      const map = c.adjustment ? adjustment_map(c.adjustment, this.ink) : null;
      if (map) {
        this.apply_adjustment(c, buf, map, shown_layer_mode(c), c.opacity);
      } else if (is_group(c)) {
        const inner = buffer_like(buf);
        this.render_nodes(c.children.slice().reverse(), inner);
        if (inner.rect) place(as_buffer_source(inner), composite_mode(c) === 'pass-through' ? 'source-over' : composite_mode(c), opacity_of(c));
      } else {
        const r = this.raster(c);
        if (r) place(r, shown_layer_mode(c), c.opacity);
      }
    }
  }

  // The clipped nodes over a pass-through group (composited onto buf, which held
  // `below` before; `cover` is the group composited apart, its alpha times `opacity`
  // the group's share a of each pixel). Photoshop blends them with the group's own
  // colour G there, the colour that the pixel's share a holds (buf = a G + (1 - a)
  // below), and keeps the share: the pixel changes by a (G' - G).
  clip_pass_through(buf, below, cover, opacity, clips) {
    const rc = cover.rect;
    const own = buffer_like(buf);
    own.rect = Object.assign({}, rc);
    const d = buf.data, o = own.data, c = cover.data, W = buf.w;
    for (let y = rc.t; y < rc.b; y++) {
      for (let i = (y * W + rc.l) * 4, e = (y * W + rc.r) * 4; i < e; i += 4) {
        const a = (c[i + 3] / 255) * opacity;
        if (a <= 0) continue;
        const keep = (below[i + 3] / 255) * (1 - a), ad = d[i + 3] / 255;
        for (let k = 0; k < 3; k++) o[i + k] = Math.max(0, Math.min(255, (d[i + k] * ad - below[i + k] * keep) / a));
        o[i + 3] = a * 255;
      }
    }
    const before = o.slice();
    this.clip_onto(own, clips);
    for (let y = rc.t; y < rc.b; y++) {
      for (let i = (y * W + rc.l) * 4, e = (y * W + rc.r) * 4; i < e; i += 4) {
        const ad = d[i + 3] / 255;
        if (o[i + 3] <= 0 || ad <= 0) continue;
        const a = o[i + 3] / 255;
        for (let k = 0; k < 3; k++) d[i + k] += (a * (o[i + k] - before[i + k])) / ad;
      }
    }
  }

  draw_node(node, buf, mode, opacity) {
    if (is_group(node)) {
      const board = node.artboard && node.artboard.rect && node.artboard.color ? node.artboard : null;
      const children = node.children.slice().reverse();
      // A mask applies to what the group makes of its backdrop (a pass-through one) or
      // to its composite (an isolated one); while it loads, the members' own cut shows.
      const mask = node.mask ? this.group_mask(node) : null;
      if (mode === 'pass-through') {
        if (opacity >= 1 && !mask) {
          if (board) fill_rect(buf, this.to_area(board.rect), this.ink ? ink_color(board.color, this.ink) : board.color);
          this.render_members(children, buf);
          return;
        }
        const copy = { w: buf.w, h: buf.h, data: buf.data.slice(), rect: buf.rect && Object.assign({}, buf.rect) };
        if (board) fill_rect(copy, this.to_area(board.rect), this.ink ? ink_color(board.color, this.ink) : board.color);
        this.render_members(children, copy);
        fade_to(buf, copy, opacity, mask);
        return;
      }
      const own = buffer_like(buf);
      if (board) fill_rect(own, this.to_area(board.rect), this.ink ? ink_color(board.color, this.ink) : board.color);
      const outer = this.within;
      this.within = null;  // an isolated group's adjustments change its own picture only
      try {
        this.render_members(children, own);
      } finally {
        this.within = outer;
      }
      if (mask) cut_by(own, mask);
      blend_buffer(buf, own, mode, opacity);
      return;
    }
    const map = node.adjustment ? adjustment_map(node.adjustment, this.ink) : null;
    if (map) {
      this.apply_adjustment(node, buf, map, mode, opacity);
      return;
    }
    const interior = interior_of(node);
    const knock = node.knockout === true && this.knock && !interior;
    // Shadows and glows in their own modes first, on what lies below the layer.
    const below = interior || knock ? null : below_of(node);
    if (below) {
      for (const e of below.effects) {
        const effect = this.raster(e.node);
        if (effect) blend_onto(buf, effect, e.mode, opacity, false);
      }
    }
    const r = this.raster(interior ? interior.under : below ? below.layer : node);
    if (r && knock) knock_onto(buf, this.knock.data, r, mode, opacity);
    else if (r) blend_onto(buf, r, mode, opacity, false);
  }

  // Composites a group's members (bottom first) onto buf, which holds the group's
  // backdrop: what its members set to knock out show through to (see knock_onto; an
  // isolated group's backdrop is transparent, its buffer empty).
  render_members(children, buf) {
    const outer = this.knock;
    if (children.some((n) => n.knockout === true)) this.knock = { data: buf.rect ? buf.data.slice() : null };
    try {
      this.render_nodes(children, buf);
    } finally {
      this.knock = outer;
    }
  }

  // Applies adjustment layer `node` (its map) to buf. On a CMYK document's inks, an
  // adjustment whose black depends on all four inks reads the other run's picture from
  // just before it, which that run (composited first) keeps.
  apply_adjustment(node, buf, map, mode, opacity) {
    if (map.keep_before) this.before.set(node.id, buf.data.slice());
    const cmy = map.with_cmy && this.cmy_run ? this.cmy_run.before.get(node.id) : null;
    adjust(buf, map, mode, opacity, this.adjustment_mask(node), cmy && cmy.length === buf.data.length ? cmy : null);
  }

  // A group's mask as a picture of the area (alpha), or null while it loads.
  group_mask(group) {
    const d = this.doc;
    return this.raster({ id: `${group.id}#mask`, image: group.mask, bounds: { left: 0, top: 0, width: d.width, height: d.height }, rotation: 0 });
  }

  // The masks of the groups that a layer's picture holds cut in (see cutAt in
  // document.js), of those groups still there; null when the layer has left the place
  // where they were cut, or none is left; false while a mask loads.
  cut_masks(layer) {
    const c = layer.cutAt, b = layer.bounds;
    if (!c || !Array.isArray(c.groups) || !this.doc || c.left !== b.left || c.top !== b.top || c.width !== b.width ||
        c.height !== b.height || layer.rotation || layer_scale(layer.scaleX) !== 1 || layer_scale(layer.scaleY) !== 1 ||
        layer.imageOffset) return null;
    const masks = [];
    for (const id of c.groups) {
      const g = this.doc.index.get(id);
      if (!g || !is_group(g) || !g.mask) continue;
      const m = this.group_mask(g);
      if (!m) return false;
      masks.push(m);
    }
    return masks.length ? masks : null;
  }

  // An adjustment layer's mask (its image's alpha), or null when it has none.
  mask_of(layer) {
    if (!layer.adjustment || layer.adjustment.mask !== true) return null;
    return this.raster(layer) || { x: 0, y: 0, w: 0, h: 0, data: new Uint8ClampedArray(0) };
  }

  // Where an adjustment applies ({ x, y, w, h, data }, its alpha), or null for
  // everywhere: its own mask, and while `within` is set, only what that covers.
  adjustment_mask(layer) {
    const own = this.mask_of(layer);
    const lim = this.within;
    if (!lim) return own;
    const cover = { x: 0, y: 0, w: lim.w, h: lim.h, data: lim.data };
    return own ? masked_copy(own, cover) : cover;
  }

  // A rectangle in document pixels as a rectangle of the area's pixels.
  to_area(r) {
    const a = this.area;
    return { left: (r.left - a.x) * a.scale, top: (r.top - a.y) * a.scale, width: r.width * a.scale, height: r.height * a.scale };
  }

  // The layer's pixels in the area's coordinates ({ x, y, w, h, data }), cut to the
  // area, or null while its image loads or when none of it shows; kept until the
  // layer changes.
  raster(layer) {
    // A layer's pixels change with its image, place, size, turn or live text only.
    const key = [layer.bounds.left, layer.bounds.top, layer.rotation, layer.imageOffset && JSON.stringify(layer.imageOffset),
      layer.scaleX, layer.scaleY,
      is_live_text(layer) ? JSON.stringify(layer.text) + layer.bounds.width + 'x' + layer.bounds.height : ''].join('|');
    const cached = this.rasters.get(layer.id);
    const live = is_live_text(layer);
    const a = this.area;
    // A changed OCR word's fill reshapes the background and the word's own picture;
    // otherwise a copy at the area's scale, when one has come, is a new picture of the layer.
    const fill = live ? null : this.doc && this.word_fills.image(this.doc, layer);
    const img = live ? null : fill || (a.scale < 1 ? this.images.image_for_scale(layer, a.scale) : this.images.image(layer));
    if (cached && cached.key === key && cached.image === layer.image && cached.img === img) return cached.raster;
    if (!live && !img) return null;
    const box = layer_box(layer, this.images);
    const rc = covered_rect(layer, box);
    const left = Math.max(0, Math.floor((rc.left - a.x) * a.scale));
    const top = Math.max(0, Math.floor((rc.top - a.y) * a.scale));
    const right = Math.min(a.width, Math.ceil((rc.right - a.x) * a.scale));
    const bottom = Math.min(a.height, Math.ceil((rc.bottom - a.y) * a.scale));
    const w = Math.max(0, right - left), h = Math.max(0, bottom - top);
    let raster = null;
    if (w && h) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.translate(-left, -top);
      ctx.scale(a.scale, a.scale);
      ctx.translate(-a.x, -a.y);
      apply_rotation(ctx, layer, box);
      if (live) draw_text(ctx, layer, box);
      else ctx.drawImage(img, box.left, box.top, box.width, box.height);
      const data = ctx.getImageData(0, 0, w, h).data;
      if (this.ink && (live || fill || !this.images.has_pick(layer))) to_ink(data, this.ink);
      raster = { x: left, y: top, w, h, data: this.linear ? linear_pixels(data) : data };
    }
    // The groups' masks cut into the picture come out again: the groups apply them.
    const masks = raster ? this.cut_masks(layer) : null;
    if (masks === false) return raster;  // kept only once the masks have come
    if (masks) {
      const d = raster.data;
      for (let y = 0; y < raster.h; y++) {
        for (let x = 0, i = y * raster.w * 4 + 3; x < raster.w; x++, i += 4) {
          let m = 1;
          for (const mask of masks) m *= mask_alpha(mask, raster.x + x, raster.y + y);
          d[i] = m > 0 ? Math.min(255, d[i] / m) : 0;
        }
      }
    }
    this.rasters.set(layer.id, { key, image: layer.image, img, raster });
    return raster;
  }
}
