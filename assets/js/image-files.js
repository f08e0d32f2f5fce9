// The layers' image files, kept as blobs behind short "blob:" URLs instead of long
// data URIs: a layer's `image` holds the URL, this registry holds the file's bytes
// (for saving them back unchanged) and its decoded bitmap (for drawing and hit tests).
// Data URIs still work wherever a URL does; they are decoded on first use.

import { pictures_in } from './document.js';

// One page's image files; the page makes one and hands it to the modules that open,
// draw, save and free pictures (a class: it owns the URLs and the decoded bitmaps).
export class ImageFiles {
  constructor() {
    this.entries = new Map();  // url -> { blob, bitmap, pending, copies, copying }
    this.on_copy_ready = null;
  }

  // Registers an image file; returns its URL. `bitmap` may be given when already decoded.
  add_image(blob, bitmap) {
    const url = URL.createObjectURL(blob);
    this.entries.set(url, { blob, bitmap: bitmap || null, pending: null });
    return url;
  }

  set_bitmap(url, bitmap) {
    const e = this.entries.get(url);
    if (e) e.bitmap = bitmap;
    else if (bitmap) bitmap.close();
  }

  is_image_url(url) {
    return typeof url === 'string' && (this.entries.has(url) || url.startsWith('data:image/'));
  }

  blob_of(url) {
    const e = this.entries.get(url);
    return e ? e.blob : null;
  }

  // The decoded bitmap of an image, or null while it is not decoded yet.
  bitmap_of(url) {
    const e = this.entries.get(url);
    return e ? e.bitmap : null;
  }

  // Resolves to the image's bitmap, decoding it off the page's thread the first time;
  // rejects when the file cannot be decoded.
  decode_image(url) {
    let e = this.entries.get(url);
    if (!e) {
      if (typeof url !== 'string' || !url.startsWith('data:')) return Promise.reject(new Error('not an image'));
      e = { blob: null, bitmap: null, pending: null };
      this.entries.set(url, e);
    }
    if (e.bitmap) return Promise.resolve(e.bitmap);
    if (!e.pending) {
      const source = e.blob ? Promise.resolve(e.blob) : fetch(url).then((r) => r.blob());
      e.pending = source.then((blob) => createImageBitmap(blob, { premultiplyAlpha: 'premultiply' })).then((bitmap) => {
        e.bitmap = bitmap;
        return bitmap;
      });
      e.pending.catch(() => { e.pending = null; });
    }
    return e.pending;
  }

  // fn(url) is called when a reduced copy of an image is ready.
  set_copy_listener(fn) { this.on_copy_ready = fn; }

  // Registers a copy of `url` made at `scale`.
  add_scaled_copy(url, scale, bitmap) {
    const e = this.entries.get(url);
    if (!e) { bitmap.close(); return; }
    e.copies = e.copies || [];
    e.copies.push({ scale, bitmap });
    trim_copies(e, scale);
  }

  // The bitmap to draw `url` with at `scale` (view pixels per image pixel, below 1): a
  // copy made at about that scale when there is one, else the smallest larger picture;
  // null when the image is not decoded yet. Asks for a copy at `scale` when none fits.
  bitmap_for_scale(url, scale) {
    const e = this.entries.get(url);
    if (!e || !e.bitmap) return null;
    e.copies = e.copies || [];
    let best = null;
    for (const c of e.copies) if (c.scale >= scale && (!best || c.scale < best.scale)) best = c;
    if (best && best.scale <= scale * (1 + SCALE_SLACK)) return best.bitmap;
    if (e.blob && !e.copying) this.make_copy(url, e, scale);
    return best ? best.bitmap : e.bitmap;
  }

  make_copy(url, e, scale) {
    const w = Math.max(1, Math.round(e.bitmap.width * scale));
    const h = Math.max(1, Math.round(e.bitmap.height * scale));
    e.copying = true;
    createImageBitmap(e.blob, { resizeWidth: w, resizeHeight: h, resizeQuality: 'medium', premultiplyAlpha: 'premultiply' }).then((b) => {
      e.copying = false;
      if (this.entries.get(url) !== e) { b.close(); return; }
      this.add_scaled_copy(url, scale, b);
      if (this.on_copy_ready) this.on_copy_ready(url);
    }, () => { e.copying = false; });
  }

  // Frees every image whose URL is not in `keep` (an iterable of URLs still in use,
  // the undo history's included).
  keep_images(keep) {
    const wanted = new Set(keep);
    for (const [url, e] of this.entries) {
      if (wanted.has(url)) continue;
      if (e.bitmap) e.bitmap.close();
      if (e.copies) for (const c of e.copies) c.bitmap.close();
      if (url.startsWith('blob:')) URL.revokeObjectURL(url);
      this.entries.delete(url);
    }
  }

  // Frees every image that none of `nodes` holds (layer and group records, the undo
  // history's copies included; see pictures_of in document.js).
  keep_pictures_of(nodes) {
    this.keep_images(pictures_in(nodes));
  }
}

// Copies at the view's scale for drawing at small zoom: drawing a 4000 x 3000 bitmap
// into a 1000-pixel view costs far more than copying a bitmap of the view's own size,
// so each image keeps a copy or two made at the scales the view asks for. The copies
// are decoded from the file off the page's thread (or come with the open, see
// loader.js); until one is ready the nearest larger picture serves.
const COPIES_KEPT = 2;       // per image, besides the full bitmap
const SCALE_SLACK = 0.04;    // a copy this much larger than asked still serves as is

function trim_copies(e, wanted) {
  while (e.copies.length > COPIES_KEPT) {
    let worst = 0;
    for (let k = 1; k < e.copies.length; k++) {
      if (Math.abs(Math.log(e.copies[k].scale / wanted)) > Math.abs(Math.log(e.copies[worst].scale / wanted))) worst = k;
    }
    e.copies[worst].bitmap.close();
    e.copies.splice(worst, 1);
  }
}
