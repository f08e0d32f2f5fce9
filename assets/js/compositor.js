// Turns the document's tree into pixels as Photoshop composites it: every blend
// mode by its own formula (blend-modes.js), pass-through and isolated groups with
// their opacity, clipping groups (inside groups too), adjustment layers on what lies
// below them in their group or on their clipping base (adjustments.js), and artboard
// backgrounds. Works on 8-bit RGBA typed arrays (not premultiplied), so the pixels
// are exact and the same in the view and the export; a 32-bit document composites in
// linear light, on floating-point arrays of the same 0..255 scale (linear-light.js),
// encoded back to sRGB for the picture. It knows nothing of the panels:
// it is told which ids changed, keeps each layer's pixels until its layer changes,
// and keeps the stack below the last edited top-level node, so that editing one
// node composites only what lies above it. The view asks for the part of the document
// it shows at the size it shows it (an area); the export for the whole at full size.

import { is_group, is_linear, mode_of } from './document.js';
import { SEPARABLE, NON_SEPARABLE, dissolve_threshold, mode_of_key } from './blend-modes.js';
import { adjustment_map, apply_map } from './adjustments.js';
import { layer_box, layer_scale, covered_rect, apply_rotation } from './geometry.js';
import { is_live_text, draw_text } from './text.js';
import { WordFills } from './word-fill.js';
import { TO_LINEAR, to_srgb, linear_pixels, srgb_pixels } from './linear-light.js';

const BACKGROUND_ID = 'bg_layer_main';
// Rows of a layer blended between two looks at the clock (see Compositor.step).
const BAND_ROWS = 64;
// Memory for stacks kept below nodes: one for every node of a view-sized picture, fewer
// at full size (at least the one below the last edit).
const KEPT_BYTES = 64 << 20;
// Shown nodes above a dragged layer up to which it gets quick pictures (see preview).
const PREVIEW_MAX_ABOVE = 16;

// A picture the size of the document with the rectangle that holds anything: 8-bit,
// or floating point for linear light.
function make_buffer(w, h, linear) {
  return { w, h, data: linear ? new Float32Array(w * h * 4) : new Uint8ClampedArray(w * h * 4), rect: null };
}

// A picture of the same kind and size as buf.
function buffer_like(buf) {
  return make_buffer(buf.w, buf.h, buf.data instanceof Float32Array);
}

function grow(buf, l, t, r, b) {
  if (r <= l || b <= t) return;
  const rc = buf.rect;
  buf.rect = rc ? { l: Math.min(rc.l, l), t: Math.min(rc.t, t), r: Math.max(rc.r, r), b: Math.max(rc.b, b) } : { l, t, r, b };
}

// A separable mode's formula for every pair of 8-bit values, B(b, s) at
// [b * 256 + s]: one look-up per channel instead of a call.
const TABLES = new Map();
function separable_table(mode) {
  let t = TABLES.get(mode);
  if (!t) {
    const f = SEPARABLE[mode] || SEPARABLE['source-over'];
    t = new Float32Array(65536);
    for (let b = 0; b < 256; b++) for (let v = 0; v < 256; v++) t[(b << 8) | v] = f(b / 255, v / 255);
    TABLES.set(mode, t);
  }
  return t;
}

// Blends source pixels (src: { x, y, w, h, data }) onto buf with the mode and
// opacity, in the band `rows` of buf when given. With `atop` the backdrop's alpha stays as it is (clipping): the colour
// moves towards the blend by the source's coverage.
export function blend_onto(buf, src, mode, opacity, atop, rows) {
  const l = Math.max(0, src.x), r = Math.min(buf.w, src.x + src.w);
  // `rows` { from, to } limits the work to a band of buf's rows.
  const t = Math.max(0, src.y, rows ? rows.from : 0), b = Math.min(buf.h, src.y + src.h, rows ? rows.to : buf.h);
  if (r <= l || b <= t || opacity <= 0) return;
  const d = buf.data, s = src.data, W = buf.w;
  const sep = NON_SEPARABLE[mode] ? null : (SEPARABLE[mode] || SEPARABLE['source-over']);
  const nonsep = NON_SEPARABLE[mode] || null;
  const normal = mode === 'source-over' || mode === 'pass-through';
  const dissolve = mode === 'dissolve';
  const hard_mix = mode === 'hard-mix';
  // The look-up tables take 8-bit values; linear pictures go by the formulas.
  const table = sep && !hard_mix && !(d instanceof Float32Array) ? separable_table(mode) : null;
  const k = opacity / 255;
  const bc = [0, 0, 0], sc = [0, 0, 0];
  for (let y = t; y < b; y++) {
    let di = (y * W + l) * 4;
    let si = ((y - src.y) * src.w + (l - src.x)) * 4;
    for (let x = l; x < r; x++, di += 4, si += 4) {
      let as = s[si + 3] * k;
      if (as <= 0) continue;
      if (dissolve) as = dissolve_threshold(x, y) < as ? 1 : 0;
      if (as <= 0) continue;
      const ab = d[di + 3] / 255;
      if (atop && ab <= 0) continue;
      if (normal && !atop) {
        if (ab === 1) {
          d[di] += (s[si] - d[di]) * as;
          d[di + 1] += (s[si + 1] - d[di + 1]) * as;
          d[di + 2] += (s[si + 2] - d[di + 2]) * as;
          continue;
        }
        const ao = as + ab * (1 - as);
        const wb = ((1 - as) * ab) / ao, ws = as / ao;
        d[di] = s[si] * ws + d[di] * wb;
        d[di + 1] = s[si + 1] * ws + d[di + 1] * wb;
        d[di + 2] = s[si + 2] * ws + d[di + 2] * wb;
        d[di + 3] = ao * 255;
        continue;
      }
      if (table && !atop && ab === 1) {  // the usual case of a separable mode: looked up and mixed in 0..255
        const b0 = d[di], b1 = d[di + 1], b2 = d[di + 2];
        d[di] = b0 + (255 * table[(b0 << 8) | s[si]] - b0) * as;
        d[di + 1] = b1 + (255 * table[(b1 << 8) | s[si + 1]] - b1) * as;
        d[di + 2] = b2 + (255 * table[(b2 << 8) | s[si + 2]] - b2) * as;
        continue;
      }
      for (let c = 0; c < 3; c++) { bc[c] = d[di + c] / 255; sc[c] = s[si + c] / 255; }
      let m0, m1, m2;
      if (nonsep) {
        const m = ab > 0 ? nonsep(bc, sc) : sc;
        m0 = m[0]; m1 = m[1]; m2 = m[2];
      } else if (hard_mix) {
        m0 = sep(bc[0], sc[0] * opacity); m1 = sep(bc[1], sc[1] * opacity); m2 = sep(bc[2], sc[2] * opacity);
      } else if (table) {
        m0 = table[(d[di] << 8) | s[si]]; m1 = table[(d[di + 1] << 8) | s[si + 1]]; m2 = table[(d[di + 2] << 8) | s[si + 2]];
      } else {
        m0 = sep(bc[0], sc[0]); m1 = sep(bc[1], sc[1]); m2 = sep(bc[2], sc[2]);
      }
      if (atop) {
        d[di] = 255 * (bc[0] + (m0 - bc[0]) * as);
        d[di + 1] = 255 * (bc[1] + (m1 - bc[1]) * as);
        d[di + 2] = 255 * (bc[2] + (m2 - bc[2]) * as);
        continue;
      }
      if (ab === 1) {  // an opaque backdrop: the blend by the source's coverage
        d[di] = 255 * (bc[0] + (m0 - bc[0]) * as);
        d[di + 1] = 255 * (bc[1] + (m1 - bc[1]) * as);
        d[di + 2] = 255 * (bc[2] + (m2 - bc[2]) * as);
        continue;
      }
      const ao = as + ab * (1 - as);
      const wb = ((1 - as) * ab) / ao;
      d[di] = 255 * ((as * ((1 - ab) * sc[0] + ab * m0)) / ao + bc[0] * wb);
      d[di + 1] = 255 * ((as * ((1 - ab) * sc[1] + ab * m1)) / ao + bc[1] * wb);
      d[di + 2] = 255 * ((as * ((1 - ab) * sc[2] + ab * m2)) / ao + bc[2] * wb);
      d[di + 3] = ao * 255;
    }
  }
  if (!atop) grow(buf, l, t, r, b);
}

// An adjustment on buf: each pixel's colour mapped, then blended back over itself
// with the mode and opacity, and with the coverage of `mask` ({ x, y, w, h, data },
// its alpha; nothing outside it) when given; alpha stays.
// `cmy`, for a map of the black run that needs the other inks (with_cmy), is the
// cyan, magenta and yellow run's picture at the same place just before the adjustment.
export function adjust(buf, map, mode, opacity, mask, cmy) {
  let rc = buf.rect;
  if (!rc || opacity <= 0) return;
  if (mask) {
    rc = { l: Math.max(rc.l, mask.x), t: Math.max(rc.t, mask.y), r: Math.min(rc.r, mask.x + mask.w), b: Math.min(rc.b, mask.y + mask.h) };
    if (rc.r <= rc.l || rc.b <= rc.t) return;
  }
  const d = buf.data, W = buf.w;
  const sep = NON_SEPARABLE[mode] ? null : (SEPARABLE[mode] || SEPARABLE['source-over']);
  const nonsep = NON_SEPARABLE[mode] || null;
  const normal = mode === 'source-over' || mode === 'pass-through' || mode === 'dissolve';
  const bc = [0, 0, 0];
  // A linear picture's colours go through the map as the sRGB levels it knows.
  const linear = d instanceof Float32Array;
  for (let y = rc.t; y < rc.b; y++) {
    let mi = mask ? ((y - mask.y) * mask.w + (rc.l - mask.x)) * 4 + 3 : 0;
    for (let i = (y * W + rc.l) * 4, e = (y * W + rc.r) * 4; i < e; i += 4, mi += 4) {
      if (d[i + 3] === 0) continue;
      const k = mask ? (opacity * mask.data[mi]) / 255 : opacity;
      if (k <= 0) continue;
      let m = map.with_cmy && cmy ? map.with_cmy(cmy[i], cmy[i + 1], cmy[i + 2], d[i]).map((v) => Math.max(0, Math.min(255, v)))
        : linear ? apply_map(map, to_srgb(d[i]), to_srgb(d[i + 1]), to_srgb(d[i + 2])) : apply_map(map, d[i], d[i + 1], d[i + 2]);
      if (linear) m = [TO_LINEAR[Math.round(m[0])], TO_LINEAR[Math.round(m[1])], TO_LINEAR[Math.round(m[2])]];
      if (normal) {
        for (let c = 0; c < 3; c++) d[i + c] += (m[c] - d[i + c]) * k;
        continue;
      }
      for (let c = 0; c < 3; c++) bc[c] = d[i + c] / 255;
      const sc = [m[0] / 255, m[1] / 255, m[2] / 255];
      const mixed = nonsep ? nonsep(bc, sc) : [sep(bc[0], sc[0]), sep(bc[1], sc[1]), sep(bc[2], sc[2])];
      for (let c = 0; c < 3; c++) d[i + c] = 255 * (bc[c] + (mixed[c] - bc[c]) * k);
    }
  }
}

// buf becomes buf + (over - buf) * opacity, in premultiplied terms (a pass-through
// group below full opacity), the opacity times the alpha of `mask` ({ x, y, w, h,
// data }; none outside it) when given (a masked group).
function fade_to(buf, over, opacity, mask) {
  const rc = over.rect;
  if (!rc) return;
  const d = buf.data, o = over.data, W = buf.w;
  for (let y = rc.t; y < rc.b; y++) {
    for (let i = (y * W + rc.l) * 4, e = (y * W + rc.r) * 4, x = rc.l; i < e; i += 4, x++) {
      const k = mask ? opacity * mask_alpha(mask, x, y) : opacity;
      const da = d[i + 3] / 255, oa = o[i + 3] / 255;
      const a = da + (oa - da) * k;
      if (a <= 0) { d[i] = d[i + 1] = d[i + 2] = d[i + 3] = 0; continue; }
      for (let c = 0; c < 3; c++) d[i + c] = (d[i + c] * da * (1 - k) + o[i + c] * oa * k) / a;
      d[i + 3] = a * 255;
    }
  }
  grow(buf, rc.l, rc.t, rc.r, rc.b);
}

// A mask picture's alpha (0..1) at (x, y) of the area; 0 outside it.
function mask_alpha(mask, x, y) {
  const mx = x - mask.x, my = y - mask.y;
  if (mx < 0 || my < 0 || mx >= mask.w || my >= mask.h) return 0;
  return mask.data[(my * mask.w + mx) * 4 + 3] / 255;
}

// buf's alpha times the mask's, over buf's used rectangle.
function cut_by(buf, mask) {
  const rc = buf.rect;
  if (!rc) return;
  const d = buf.data, W = buf.w;
  for (let y = rc.t; y < rc.b; y++) {
    for (let i = (y * W + rc.l) * 4 + 3, x = rc.l; x < rc.r; i += 4, x++) d[i] *= mask_alpha(mask, x, y);
  }
}

// The whole document at full size.
function whole(doc) {
  return { x: 0, y: 0, width: doc.width, height: doc.height, scale: 1 };
}

function area_key(a) {
  return `${a.x},${a.y},${a.width},${a.height},${a.scale}`;
}

function fill_rect(buf, rect, color) {
  const l = Math.max(0, Math.round(rect.left)), t = Math.max(0, Math.round(rect.top));
  const r = Math.min(buf.w, Math.round(rect.left + rect.width)), b = Math.min(buf.h, Math.round(rect.top + rect.height));
  const src = { x: l, y: t, w: Math.max(0, r - l), h: Math.max(0, b - t), data: null };
  if (!src.w || !src.h) return;
  const linear = buf.data instanceof Float32Array;
  src.data = linear ? new Float32Array(src.w * src.h * 4) : new Uint8ClampedArray(src.w * src.h * 4);
  const [cr, cg, cb] = [color.r, color.g, color.b].map((v) => (linear ? TO_LINEAR[Math.max(0, Math.min(255, Math.round(v)))] : v));
  for (let i = 0; i < src.data.length; i += 4) {
    src.data[i] = cr; src.data[i + 1] = cg; src.data[i + 2] = cb; src.data[i + 3] = 255;
  }
  blend_onto(buf, src, 'source-over', 1, false);
}

function as_buffer_source(buf) {
  const rc = buf.rect;
  return rc ? { x: 0, y: 0, w: buf.w, h: buf.h, data: buf.data, rect: rc } : null;
}

// Blends a whole buffer (its used rectangle) onto another.
function blend_buffer(dst, src, mode, opacity) {
  const rc = src.rect;
  if (!rc) return;
  // A view of the used rectangle, so that the loops run over it alone.
  const view = { x: rc.l, y: rc.t, w: rc.r - rc.l, h: rc.b - rc.t, data: null };
  if (view.w === src.w) view.data = src.data.subarray(rc.t * src.w * 4, rc.b * src.w * 4);
  else {
    view.data = new src.data.constructor(view.w * view.h * 4);
    for (let y = 0; y < view.h; y++) {
      const from = ((rc.t + y) * src.w + rc.l) * 4;
      view.data.set(src.data.subarray(from, from + view.w * 4), y * view.w * 4);
    }
  }
  blend_onto(dst, view, mode, opacity, false);
}

// A clipping base's interior effects (overlays, satin, inner glow and shadow), which
// Photoshop lays over what is clipped to the base: the base's picture without them
// and them alone, as stand-ins for the layer sharing its place ({ under, over }), or
// null. A layer whose picture is drawn here (live text) has none.
function interior_of(node) {
  if (is_group(node) || !node.interiorEffects || is_live_text(node)) return null;
  const fx = node.interiorEffects;
  const as = (key) => Object.assign({}, node, { id: `${node.id}#${key}`, image: fx[key] });
  return { under: as('under'), over: as('over') };
}

// A layer's shadows and glows, which Photoshop blends each in its own mode with what
// lies below the layer: the layer's picture without them, and each alone with its mode,
// bottom first, as stand-ins for the layer sharing its place ({ layer, effects: [{
// node, mode }] }), or null. A layer whose picture is drawn here (live text) has none.
function below_of(node) {
  if (is_group(node) || !node.effectsBelow || is_live_text(node)) return null;
  const eb = node.effectsBelow;
  const as = (key, image) => Object.assign({}, node, { id: `${node.id}#${key}`, image });
  return {
    layer: as('layer', eb.layer),
    effects: eb.effects.map((e, k) => ({ node: as(`below${k}`, e.image), mode: mode_of_key(e.blendKey) || 'source-over' })),
  };
}

// A clipping base's coverage at full fill, as a stand-in node sharing its place, or
// null: what is clipped to a base below full fill is cut by it (the base's picture
// carries the fill in its alpha).
function clip_mask_node(node) {
  if (is_group(node) || typeof node.clipMask !== 'string' || !node.clipMask || is_live_text(node)) return null;
  return Object.assign({}, node, { id: `${node.id}#clip`, image: node.clipMask });
}

// A copy of raster r ({ x, y, w, h, data }) with its alpha times the alpha of raster
// m at the same place (nothing outside m).
function masked_copy(r, m) {
  const data = new (r.data.constructor)(r.data.length);
  data.set(r.data);
  for (let y = 0; y < r.h; y++) {
    const my = r.y + y - m.y;
    for (let x = 0; x < r.w; x++) {
      const mx = r.x + x - m.x;
      const i = (y * r.w + x) * 4 + 3;
      data[i] = my >= 0 && my < m.h && mx >= 0 && mx < m.w ? (data[i] * m.data[(my * m.w + mx) * 4 + 3]) / 255 : 0;
    }
  }
  return { x: r.x, y: r.y, w: r.w, h: r.h, data };
}

// Blends raster r onto buf as a layer set to knock out: r with `mode` over the group's
// backdrop (`backdrop`, a picture the size of buf, or null for a transparent one),
// which replaces what the group has made so far where r has pixels (by its alpha
// times `opacity`).
function knock_onto(buf, backdrop, r, mode, opacity) {
  const over = { w: buf.w, h: buf.h, data: backdrop ? backdrop.slice() : new buf.data.constructor(buf.data.length), rect: null };
  blend_onto(over, r, mode, 1, false);
  over.rect = { l: r.x, t: r.y, r: r.x + r.w, b: r.y + r.h };
  fade_to(buf, over, opacity, r);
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

// A CMYK document's inks in the two runs that composite them (see Compositor.inks):
// stored values, 255 for no ink, with cyan, magenta and yellow where red, green and blue
// go ('cmy'), and black in all three ('k'). A picture that carries no inks of its own
// (an effect, a fill, live text) gives the inks that convert back to its colour, with
// as much black as it can hold: K = the largest channel, each other ink = channel / K.
function to_ink(data, ink) {
  for (let i = 0; i < data.length; i += 4) {
    const k = Math.max(data[i], data[i + 1], data[i + 2]);
    if (ink === 'k') {
      data[i] = data[i + 1] = data[i + 2] = k;
    } else {
      for (let c = 0; c < 3; c++) data[i + c] = k > 0 ? (data[i + c] * 255) / k : 255;
    }
  }
}

function ink_color(color, ink) {
  const px = new Uint8ClampedArray([color.r, color.g, color.b, 255]);
  to_ink(px, ink);
  return { r: px[0], g: px[1], b: px[2] };
}

// The picture of a CMYK composite from its two runs, as the program converts inks:
// each colour channel is its ink times black (stored values, 255 for no ink).
function from_inks(cmy, k, out) {
  const a = cmy.data, b = k.data;
  for (let i = 0; i < a.length; i += 4) {
    const kk = b[i];
    out[i] = (a[i] * kk + 127) / 255;
    out[i + 1] = (a[i + 1] * kk + 127) / 255;
    out[i + 2] = (a[i + 2] * kk + 127) / 255;
    out[i + 3] = a[i + 3];
  }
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
    return doc.layers.some((l) => l.ink || l.adjustment || !plain(l)) || doc.groups.some((g) => !plain(g));
  }

  // As advance, for a CMYK document: two runs, each a compositor of its own on one set
  // of inks (the layers' ink pictures, see images.js), then their picture.
  inks(doc, a, budget) {
    if (!this.runs) {
      this.runs = ['cmy', 'k'].map((ink) => new Compositor(this.images.ink_store(ink), ink));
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
    if (layer.parent !== null || is_group(layer) || layer.adjustment || layer.clipping || !layer.visible || layer.interiorEffects || layer.effectsBelow ||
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
    if (!this.runs || !layer || !this.runs[0].images.has_ink(layer)) return null;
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
      if (this.ink && (live || fill || !this.images.has_ink(layer))) to_ink(data, this.ink);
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
