// Recognised words leave the picture once they are changed. An OCR word layer carries
// `backgroundFill`: the ground under its ink, filled in by the server at import. While
// the word is as imported its crop covers the background exactly; once it is edited,
// hidden, moved, turned, faded or blended otherwise, the background layer is drawn
// with that word's fill laid in, so the original word no longer shows under or beside
// the change, and a word still drawn from its crop (moved, turned, faded) shows its
// ink alone, without the rectangle of ground around it. A deleted word's fill moves
// to the background layer's `wordFills`, inside the delete command. The compositor
// asks here for the pictures; the export and saved projects (which keep the fills and
// the layers' state) show the same result.

import { is_object, is_picture, shown, descendants } from './document.js';

const BACKGROUND_ID = 'bg_layer_main';

// Sizes of an image element or a decoded bitmap alike.
const width_of = (img) => img.naturalWidth ?? img.width;
const height_of = (img) => img.naturalHeight ?? img.height;

function fill_of(layer) {
  const f = layer.backgroundFill;
  // A data URI as the server sends it, or the page's own file URL for it.
  if (!is_object(f) || typeof f.image !== 'string' || !is_picture(f.image)) return null;
  if (![f.left, f.top].every(Number.isFinite)) return null;
  return f;
}

// True when the word no longer stands where and as it was imported.
function word_changed(doc, layer, fill) {
  const at = is_object(fill.wordBounds) ? fill.wordBounds : null;
  const moved = !!at && (layer.bounds.left !== Number(at.left) || layer.bounds.top !== Number(at.top));
  return !shown(doc, layer) || layer._is_edited || moved || !!layer.rotation || layer.opacity < 1 ||
    (layer.blendMode || 'source-over') !== 'source-over';
}

export class WordFills {
  // images: the ImageStore, which decodes the fills too (so the page counts as
  // loading until they are decoded, and composites again when one arrives).
  constructor(images) {
    this.images = images;
    this.canvas = null;  // the background with the fills in, kept while `key` holds
    this.key = '';
  }

  // The picture to draw for `layer`: for the background layer of an image with changed
  // words, a canvas with their fills laid in; for a changed word drawn from its crop,
  // its ink alone; otherwise null (draw the layer's own).
  // A picture that cannot be read back (a hand-made project's odd image) leaves the
  // layer's own image in place.
  image(doc, layer) {
    try {
      if (layer.id === BACKGROUND_ID) return this.background(doc, layer);
      const fill = fill_of(layer);
      // An edited word is drawn from its words (live, or by the server in its own
      // face), never from its crop.
      if (fill && !layer._is_edited && word_changed(doc, layer, fill)) return this.ink_of(layer, fill);
    } catch (e) {
      console.warn(`Layova: the word fills of ${layer.id} are left out: ${e}`);
    }
    return null;
  }

  fill_image(id, fill) {
    return this.images.image({ id: `${id}#backgroundFill`, image: fill.image });
  }

  background(doc, layer) {
    const base = this.images.image(layer);
    if (!base) return null;
    const active = [];
    for (const word of doc.layers) {
      const fill = word !== layer && fill_of(word);
      if (!fill) continue;
      // Every fill is decoded from the start, so a change shows without a wait.
      const img = this.fill_image(word.id, fill);
      if (img && word_changed(doc, word, fill)) active.push({ fill, img });
    }
    const gone = Array.isArray(layer.wordFills) ? layer.wordFills : [];
    gone.forEach((fill, i) => {
      if (!fill_of({ backgroundFill: fill })) return;
      const img = this.fill_image(`${layer.id}#deleted${i}`, fill);
      if (img) active.push({ fill, img });
    });
    if (!active.length) {
      this.canvas = null;
      this.key = '';
      return null;
    }
    const key = [layer.image.length, layer.image.slice(-64), gone.length, ...active.map((a) => `${a.fill.left},${a.fill.top},${a.fill.image.length}`)].join('|');
    if (key !== this.key || !this.canvas) {
      this.canvas = this.lay_in(base, active);
      this.key = key;
    }
    return this.canvas;
  }

  // The word's crop without its ground: each pixel's ink coverage estimated from how
  // far it lies from the filled-in ground towards the ink colour, the ink colour with
  // that coverage as alpha. Pixels outside the fill's mask are ground.
  ink_of(layer, fill) {
    const crop = this.images.image(layer);
    const ground = this.fill_image(layer.id, fill);
    if (!crop || !ground || width_of(crop) !== width_of(ground) || height_of(crop) !== height_of(ground)) return null;
    const c = layer.text && layer.text.color ? layer.text.color : { r: 0, g: 0, b: 0 };
    const ink = [Number(c.r) || 0, Number(c.g) || 0, Number(c.b) || 0];
    const key = `${layer.image.length}|${fill.image.length}|${ink}`;
    this.inks = this.inks || new Map();
    const cached = this.inks.get(layer.id);
    if (cached && cached.key === key) return cached.canvas;
    const w = width_of(crop);
    const h = height_of(crop);
    const pixels = (img) => {
      const k = document.createElement('canvas');
      k.width = w;
      k.height = h;
      const x = k.getContext('2d', { willReadFrequently: true });
      x.drawImage(img, 0, 0);
      return { canvas: k, ctx: x, data: x.getImageData(0, 0, w, h) };
    };
    const out = pixels(crop);
    const g = pixels(ground).data.data;
    const d = out.data.data;
    for (let i = 0; i < d.length; i += 4) {
      let alpha = 0;
      if (g[i + 3] > 0) {
        const e = [ink[0] - g[i], ink[1] - g[i + 1], ink[2] - g[i + 2]];
        const ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        const de = (d[i] - g[i]) * e[0] + (d[i + 1] - g[i + 1]) * e[1] + (d[i + 2] - g[i + 2]) * e[2];
        alpha = ee > 0 ? Math.max(0, Math.min(1, de / ee)) : 0;
      }
      d[i] = ink[0];
      d[i + 1] = ink[1];
      d[i + 2] = ink[2];
      d[i + 3] = Math.round(alpha * d[i + 3]);
    }
    out.ctx.putImageData(out.data, 0, 0);
    this.inks.set(layer.id, { key, canvas: out.canvas });
    return out.canvas;
  }

  // The background with each fill's pixels replacing its own wherever the fill is not
  // fully transparent (replacing, not drawing over: a filled pixel over transparent
  // ground stays transparent).
  lay_in(base, active) {
    const c = document.createElement('canvas');
    c.width = width_of(base);
    c.height = height_of(base);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(base, 0, 0);
    const scratch = document.createElement('canvas');
    const sx = scratch.getContext('2d', { willReadFrequently: true });
    for (const { fill, img } of active) {
      const left = Math.round(fill.left);
      const top = Math.round(fill.top);
      const w = Math.min(width_of(img), c.width - left);
      const h = Math.min(height_of(img), c.height - top);
      if (w <= 0 || h <= 0 || left < 0 || top < 0) continue;
      scratch.width = w;
      scratch.height = h;
      sx.clearRect(0, 0, w, h);
      sx.drawImage(img, 0, 0);
      const patch = sx.getImageData(0, 0, w, h).data;
      const under = ctx.getImageData(left, top, w, h);
      const d = under.data;
      for (let i = 0; i < d.length; i += 4) {
        if (patch[i + 3] === 0) continue;
        d[i] = patch[i];
        d[i + 1] = patch[i + 1];
        d[i + 2] = patch[i + 2];
        d[i + 3] = patch[i + 3] === 1 ? 0 : patch[i + 3];
      }
      ctx.putImageData(under, left, top);
    }
    // Drawn from on every composite (every key press while a word is typed): kept on
    // a canvas that is not set up for reading back.
    const out = document.createElement('canvas');
    out.width = c.width;
    out.height = c.height;
    out.getContext('2d').drawImage(c, 0, 0);
    return out;
  }
}

// For the delete command, which must name the background among the ids it touches
// when `node` (a layer or a group) holds OCR words with fills: the background's id
// then, else null.
export function fills_holder(doc, node) {
  const bg = doc.layers.find((l) => l.id === BACKGROUND_ID);
  return bg && bg !== node && descendants(node).some(fill_of) ? bg.id : null;
}

// Inside the delete command, before `node` leaves the tree: the fills of its OCR words
// go to the background layer's `wordFills`, so the deleted words stay out of the
// picture (and come back with an undo, which restores the background as it was).
export function keep_fills_of_deleted(doc, node) {
  const bg = doc.layers.find((l) => l.id === BACKGROUND_ID);
  if (!bg || bg === node) return;
  const fills = descendants(node).map(fill_of).filter(Boolean);
  if (fills.length) bg.wordFills = (Array.isArray(bg.wordFills) ? bg.wordFills : []).concat(fills);
}
