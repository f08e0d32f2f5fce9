// Drawing a document's tree onto a picture of an area, as Photoshop composites it:
// clipping groups (a pass-through or isolated group as the base too), groups with
// their masks, artboards and knockout, adjustment layers on what lies below them, and
// each layer's pixels placed, turned and scaled into the area, kept until the layer
// changes. Here too is what the pictures beside a layer's image mean for drawing it.
// The compositor (compositor.js) drives it: what to draw again, in steps, and where.

import { is_group, is_object, mode_of } from './document.js';
import { mode_of_key } from './blend-modes.js';
import { adjustment_map } from './adjustments.js';
import { layer_box, layer_scale, covered_rect, apply_rotation } from './geometry.js';
import { is_live_text, draw_text } from './text-draw.js';
import { linear_pixels } from './linear-light.js';
import {
  buffer_like, blend_onto, adjust, fade_to, mask_alpha, cut_by, fill_rect, as_buffer_source, blend_buffer, masked_copy, knock_onto, to_ink, ink_color,
} from './pixel-ops.js';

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

// A group's shadows and glows, drawn by the import from what its members made:
// `effectsBelow` { bounds, anchor: { id, left, top }, effects: [{ image, blendKey }] },
// each alone over `bounds`, bottom first. They follow the anchor, a member layer, from
// where it stood ({ nodes: [{ node, mode }] } placed so, as stand-ins for the group
// sharing its place), and are left out (null) while it is gone or hidden.
function group_effects_of(group, doc) {
  const fx = group.effectsBelow;
  if (!is_group(group) || !is_object(fx) || !is_object(fx.bounds) || !is_object(fx.anchor) || !doc ||
      typeof fx.anchor.left !== 'number' || typeof fx.anchor.top !== 'number' || !Array.isArray(fx.effects) || !fx.effects.length ||
      !fx.effects.every((e) => is_object(e) && picture(e.image) && typeof e.blendKey === 'string')) return null;
  const anchor = doc.index.get(fx.anchor.id);
  if (!anchor || is_group(anchor) || !anchor.visible) return null;
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : 0);
  const bounds = {
    left: num(fx.bounds.left) + anchor.bounds.left - fx.anchor.left,
    top: num(fx.bounds.top) + anchor.bounds.top - fx.anchor.top,
    width: Math.max(0, num(fx.bounds.width)),
    height: Math.max(0, num(fx.bounds.height)),
  };
  return fx.effects.map((e, k) => ({
    node: { id: `${group.id}#below${k}`, image: e.image, bounds, rotation: 0 },
    mode: mode_of_key(e.blendKey) || 'source-over',
  }));
}

// A clipping base's coverage at full fill (`clipMask`, its alpha), as a stand-in node
// sharing its place, or null: what is clipped to a base below full fill is cut by it
// (the base's picture carries the fill in its alpha).
function clip_mask_node(node) {
  if (is_group(node) || !picture(node.clipMask) || is_live_text(node)) return null;
  return Object.assign({}, node, { id: `${node.id}#clip`, image: node.clipMask });
}

// Whether a layer is drawn from stand-ins for parts of its picture (above) rather than
// from its image alone: such a layer goes neither by bands of rows nor into the quick
// pictures of a drag.
export function drawn_in_parts(node) {
  return !!(interior_of(node) || below_of(node));
}

// The picture of one of a CMYK layer's inks (`ink` { cmy, k }; 'cmy' or 'k', see
// to_ink), or null when the layer carries none. Stand-ins for parts of a layer (ids
// with "#": a clipping base's interior effects or coverage, a group's mask) have no inks.
export function ink_picture(layer, ink) {
  const pics = layer.ink;
  if (!is_object(pics) || !picture(pics.cmy) || !picture(pics.k) || String(layer.id).includes('#')) return null;
  return pics[ink];
}

// A group's fill opacity scales what its members make, as its opacity does (of a
// group's own effects the page draws only those below it, see group_effects_of). A pass-through group whose fill is below full
// still lets its members' blend modes see the backdrop (the group's result faded by
// opacity and fill), but Photoshop applies the adjustments inside such a group to its
// members alone, not to the backdrop, as in an isolated group. Measured on the corpus's
// two such documents (a lighter-colour layer: 35.6 dB faded against 32.6 isolated; an
// exposure: 64.1 isolated against 12.6 faded); a group holding adjustments composites
// apart.
function fill_of(node) {
  return is_group(node) && typeof node.fillOpacity === 'number' && node.fillOpacity >= 0 && node.fillOpacity < 1 ? node.fillOpacity : 1;
}

export function opacity_of(node) {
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

export function shown_layer_mode(node) {
  const m = composite_mode(node);
  return m === 'pass-through' && !is_group(node) ? 'source-over' : m;
}

// The drawing of a tree; the compositor is one. It reads the compositor's members:
// images (the image store), ink (the ink of a CMYK run, or null), area, doc, linear,
// rasters, word_fills, within, knock, before and cmy_run.
export class TreeDrawing {
  // Whether nodes[k] is a shown layer of pixels with nothing clipped to it.
  is_plain_run(nodes, k) {
    const n = nodes[k];
    if (!n.visible || is_group(n) || (n.adjustment && adjustment_map(n.adjustment, this.ink)) || drawn_in_parts(n)) return false;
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

  // A group's shadows and glows (see group_effects_of), each in its own mode on what
  // lies below the group, at the group's opacity.
  draw_group_effects(group, buf, opacity) {
    const effects = group_effects_of(group, this.doc);
    if (!effects) return;
    for (const e of effects) {
      const r = this.raster(e.node);
      if (r) blend_onto(buf, r, e.mode, opacity, false);
    }
  }

  draw_node(node, buf, mode, opacity) {
    if (is_group(node)) {
      this.draw_group_effects(node, buf, opacity);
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
