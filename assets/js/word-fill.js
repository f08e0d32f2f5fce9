// Recognised words leave the picture once they are changed. An OCR word layer carries
// `backgroundFill`: the ground under its ink, filled in by the server at import. While
// the word is as imported its crop covers the background exactly; once it is edited,
// hidden, moved, turned, faded or blended otherwise, the background layer is drawn
// with that word's fill laid in, so the original word no longer shows under or beside
// the change. The compositor asks here for the background's picture; the export and
// saved projects (which keep the fills and the layers' state) show the same result.

import { is_object, shown } from './document.js';

const BACKGROUND_ID = 'bg_layer_main';

function fill_of(layer) {
  const f = layer.backgroundFill;
  if (!is_object(f) || typeof f.image !== 'string' || !f.image.startsWith('data:image/')) return null;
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
  // words, a canvas with their fills laid in; otherwise null (draw the layer's own).
  image(doc, layer) {
    if (layer.id !== BACKGROUND_ID) return null;
    const base = this.images.image(layer);
    if (!base) return null;
    const active = [];
    for (const word of doc.layers) {
      const fill = word !== layer && fill_of(word);
      if (!fill) continue;
      // Every fill is decoded from the start, so a change shows without a wait.
      const img = this.images.image({ id: `${word.id}#backgroundFill`, image: fill.image });
      if (img && word_changed(doc, word, fill)) active.push({ fill, img });
    }
    if (!active.length) {
      this.canvas = null;
      this.key = '';
      return null;
    }
    const key = [layer.image.length, layer.image.slice(-64), ...active.map((a) => `${a.fill.left},${a.fill.top},${a.fill.image.length}`)].join('|');
    if (key !== this.key || !this.canvas) {
      this.canvas = this.lay_in(base, active);
      this.key = key;
    }
    return this.canvas;
  }

  // The background with each fill's pixels replacing its own wherever the fill is not
  // fully transparent (replacing, not drawing over: a filled pixel over transparent
  // ground stays transparent).
  lay_in(base, active) {
    const c = document.createElement('canvas');
    c.width = base.naturalWidth;
    c.height = base.naturalHeight;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(base, 0, 0);
    const scratch = document.createElement('canvas');
    const sx = scratch.getContext('2d', { willReadFrequently: true });
    for (const { fill, img } of active) {
      const left = Math.round(fill.left);
      const top = Math.round(fill.top);
      const w = Math.min(img.naturalWidth, c.width - left);
      const h = Math.min(img.naturalHeight, c.height - top);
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
    return c;
  }
}
