// Decoded layer images by layer id: each layer's image data URI decoded once (again
// only when it changes), its size, and the alpha of one pixel for hit tests.

export class ImageStore {
  constructor(on_load) {
    this.entries = new Map();
    this.on_load = on_load;
  }

  entry(layer) {
    const src = layer.image;
    if (typeof src !== 'string' || !src) return null;
    let e = this.entries.get(layer.id);
    if (!e || e.src !== src) {
      const img = new Image();
      e = { src, img, ready: false, failed: false, hit_canvas: null, pixels: null };
      img.src = src;
      e.done = img.decode().then(
        () => { e.ready = true; if (this.on_load) this.on_load(layer.id); },
        () => { e.failed = true; });
      this.entries.set(layer.id, e);
    }
    return e;
  }

  // The decoded image, or null while it loads or when it failed.
  image(layer) {
    const e = this.entry(layer);
    return e && e.ready ? e.img : null;
  }

  // The decoded image's size, or null.
  size(layer) {
    const img = this.image(layer);
    return img ? { width: img.naturalWidth, height: img.naturalHeight } : null;
  }

  // Resolves once every layer's image is decoded (or has failed to).
  load_all(layers) {
    return Promise.all(layers.map((l) => { const e = this.entry(l); return e ? e.done : null; }));
  }

  // Drops the entries of layers that are gone.
  keep_only(layers) {
    const ids = new Set(layers.map((l) => l.id));
    for (const id of this.entries.keys()) if (!ids.has(id)) this.entries.delete(id);
  }

  pending() {
    for (const e of this.entries.values()) if (!e.ready && !e.failed) return true;
    return false;
  }

  // Alpha (0..255) of the layer's own image at (x, y) in image pixels.
  alpha_at(layer, x, y) {
    const e = this.entry(layer);
    if (!e || !e.ready) return 0;
    if (x < 0 || y < 0 || x >= e.img.naturalWidth || y >= e.img.naturalHeight) return 0;
    if (!e.hit_canvas) {
      const c = document.createElement('canvas');
      c.width = e.img.naturalWidth;
      c.height = e.img.naturalHeight;
      const cx = c.getContext('2d', { willReadFrequently: true });
      cx.drawImage(e.img, 0, 0);
      e.hit_canvas = cx;
    }
    return e.hit_canvas.getImageData(Math.floor(x), Math.floor(y), 1, 1).data[3];
  }
}
