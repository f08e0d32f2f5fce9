// Decoded layer images by layer id: each layer's image (a registered file URL or a
// data URI, see image-files.js) decoded once into a bitmap off the page's thread (again
// only when it changes), its size, reduced copies for small zoom, and the alpha near
// a pixel for hit tests.

import { decode_image, bitmap_of, bitmap_for_scale, set_copy_listener } from './image-files.js';

// The picture of one of a CMYK layer's inks ('cmy' or 'k', see the compositor), or
// null when the layer carries none. Stand-ins for parts of a layer (ids with "#": a
// clipping base's interior effects or coverage, a group's mask) have no inks.
export function ink_picture(layer, ink) {
  const pics = layer.ink;
  if (!ink || !pics || typeof pics !== 'object' || String(layer.id).includes('#')) return null;
  return typeof pics[ink] === 'string' && pics[ink] ? pics[ink] : null;
}

export class ImageStore {
  // on_load(id) is called when a layer's image, or a reduced copy of it, is ready, and
  // when its image fails to decode: either way the view has a picture to finish.
  // A store for one of a CMYK document's inks (`ink`, see ink_store) gives each layer's
  // picture of that ink where it has one, else its image.
  constructor(on_load, ink) {
    this.entries = new Map();
    this.on_load = on_load;
    this.ink = ink || null;
    this.inks = new Map();  // ink -> the store of that ink's pictures
    this.bad_inks = new Set();  // ink pictures that failed to decode
    this.probe = null;
    // One listener for the page's copies: the main store's, which tells for its ink stores too.
    if (!this.ink) {
      set_copy_listener((url) => {
        for (const store of [this, ...this.inks.values()]) {
          for (const [id, e] of store.entries) if (e.src === url && this.on_load) this.on_load(id);
        }
      });
    }
  }

  // The store of the layers' pictures of one ink, loading alongside this one (counted
  // in pending, dropped with keep_only).
  ink_store(ink) {
    let s = this.inks.get(ink);
    if (!s) this.inks.set(ink, s = new ImageStore(this.on_load, ink));
    return s;
  }

  // The layer's ink picture that this store gives, or null: none, or one that could
  // not be decoded (the layer's image then stands in).
  ink_of(layer) {
    const ink = ink_picture(layer, this.ink);
    return ink && !this.bad_inks.has(ink) ? ink : null;
  }

  // Whether the picture this store gives for the layer is its ink picture.
  has_ink(layer) {
    return !!this.ink_of(layer);
  }

  entry(layer) {
    const ink = this.ink_of(layer);
    const src = ink || layer.image;
    if (typeof src !== 'string' || !src) return null;
    let e = this.entries.get(layer.id);
    if (!e || e.src !== src) {
      const ready = bitmap_of(src);
      e = { src, img: ready, ready: !!ready, failed: false };
      if (ready) {
        e.done = Promise.resolve();
      } else {
        e.done = decode_image(src).then(
          (bitmap) => { e.img = bitmap; e.ready = true; if (this.on_load) this.on_load(layer.id); },
          () => {
            e.failed = true;
            if (ink) this.bad_inks.add(ink);
            if (this.on_load) this.on_load(layer.id);
          });
      }
      this.entries.set(layer.id, e);
    }
    return e;
  }

  // The decoded image, or null while it loads or when it failed.
  image(layer) {
    const e = this.entry(layer);
    return e && e.ready ? e.img : null;
  }

  // The image to draw at `scale` view pixels per image pixel: a reduced copy when one
  // is ready, else the full image; null while it loads.
  image_for_scale(layer, scale) {
    const e = this.entry(layer);
    if (!e || !e.ready) return null;
    return (scale < 1 && bitmap_for_scale(e.src, scale)) || e.img;
  }

  // The decoded image's size, or null.
  size(layer) {
    const img = this.image(layer);
    return img ? { width: img.width, height: img.height } : null;
  }

  // Resolves once every layer's image is decoded (or has failed to).
  load_all(layers) {
    return Promise.all(layers.map((l) => { const e = this.entry(l); return e ? e.done : null; }));
  }

  // Drops the entries of layers that are gone.
  keep_only(layers) {
    const ids = new Set(layers.map((l) => l.id));
    for (const id of this.entries.keys()) if (!ids.has(id)) this.entries.delete(id);
    for (const s of this.inks.values()) s.keep_only(layers);
  }

  pending() {
    for (const e of this.entries.values()) if (!e.ready && !e.failed) return true;
    for (const s of this.inks.values()) if (s.pending()) return true;
    return false;
  }

  // The largest alpha (0..255) of the layer's own image within `radius` image pixels
  // of (x, y) in image pixels. Only that neighbourhood is read, so a click on a large
  // layer costs no copy of its pixels.
  alpha_at(layer, x, y, radius) {
    const img = this.image(layer);
    if (!img) return 0;
    const r = Math.max(0, radius || 0);
    const x0 = Math.max(0, Math.floor(x - r));
    const y0 = Math.max(0, Math.floor(y - r));
    const x1 = Math.min(img.width, Math.floor(x + r) + 1);
    const y1 = Math.min(img.height, Math.floor(y + r) + 1);
    if (x1 <= x0 || y1 <= y0) return 0;
    const w = x1 - x0;
    const h = y1 - y0;
    if (!this.probe || this.probe.canvas.width < w || this.probe.canvas.height < h) {
      const c = document.createElement('canvas');
      c.width = Math.max(w, 16);
      c.height = Math.max(h, 16);
      this.probe = c.getContext('2d', { willReadFrequently: true });
    }
    const p = this.probe;
    p.clearRect(0, 0, w, h);
    p.drawImage(img, x0, y0, w, h, 0, 0, w, h);
    const data = p.getImageData(0, 0, w, h).data;
    const cx = x - x0;
    const cy = y - y0;
    let best = 0;
    for (let j = 0; j < h; j++) {
      for (let i = 0; i < w; i++) {
        const a = data[(j * w + i) * 4 + 3];
        // Distance from the point to the nearest spot of pixel (i, j).
        const dx = Math.max(i - cx, 0, cx - i - 1);
        const dy = Math.max(j - cy, 0, cy - j - 1);
        if (a > best && dx * dx + dy * dy <= r * r) best = a;
      }
    }
    return best;
  }
}
