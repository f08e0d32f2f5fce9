// Decoded layer images by layer id: each layer's image (a registered file URL or a
// data URI, see image-files.js) or another picture of it that a variant store picks,
// decoded once into a bitmap off the page's thread (again only when it changes), its
// size, reduced copies for small zoom, and the alpha near a pixel for hit tests.

export class ImageStore {
  // files: the page's image files (image-files.js), which hold the bitmaps.
  // on_load(id) is called when a layer's image, or a reduced copy of it, is ready, and
  // when its image fails to decode: either way the view has a picture to finish.
  // A store made by variant(key, pick) gives each layer the picture pick(layer)
  // names (one of a CMYK layer's inks, say: the compositor knows what they mean) where
  // it has one that decodes, else its image.
  constructor(files, on_load, pick) {
    this.files = files;
    this.entries = new Map();
    this.on_load = on_load;
    this.pick = pick || null;
    this.variants = new Map();  // key -> the store of another picture of each layer
    this.bad_picks = new Set();  // picked pictures that failed to decode
    this.probe = null;
    // One listener for the page's copies: the main store's, which tells for its variants too.
    if (!this.pick) {
      files.set_copy_listener((url) => {
        for (const store of [this, ...this.variants.values()]) {
          for (const [id, e] of store.entries) if (e.src === url && this.on_load) this.on_load(id);
        }
      });
    }
  }

  // The store of the layers' pictures that pick(layer) names, loading alongside this
  // one (counted in pending, dropped with keep_only); one store per key.
  variant(key, pick) {
    let s = this.variants.get(key);
    if (!s) this.variants.set(key, s = new ImageStore(this.files, this.on_load, pick));
    return s;
  }

  // The layer's picked picture that this store gives, or null: none, or one that
  // could not be decoded (the layer's image then stands in).
  picked(layer) {
    const src = this.pick ? this.pick(layer) : null;
    return typeof src === 'string' && src && !this.bad_picks.has(src) ? src : null;
  }

  // Whether the picture this store gives for the layer is its picked one.
  has_pick(layer) {
    return !!this.picked(layer);
  }

  entry(layer) {
    const pick = this.picked(layer);
    const src = pick || layer.image;
    if (typeof src !== 'string' || !src) return null;
    let e = this.entries.get(layer.id);
    if (!e || e.src !== src) {
      const ready = this.files.bitmap_of(src);
      e = { src, img: ready, ready: !!ready, failed: false };
      if (ready) {
        e.done = Promise.resolve();
      } else {
        e.done = this.files.decode_image(src).then(
          (bitmap) => { e.img = bitmap; e.ready = true; if (this.on_load) this.on_load(layer.id); },
          () => {
            e.failed = true;
            if (pick) this.bad_picks.add(pick);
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
    return (scale < 1 && this.files.bitmap_for_scale(e.src, scale)) || e.img;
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
    for (const s of this.variants.values()) s.keep_only(layers);
  }

  pending() {
    for (const e of this.entries.values()) if (!e.ready && !e.failed) return true;
    for (const s of this.variants.values()) if (s.pending()) return true;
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
