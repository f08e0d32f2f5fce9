// The layers' image files, kept as blobs behind short "blob:" URLs instead of long
// data URIs: a layer's `image` holds the URL, this registry holds the file's bytes
// (for saving them back unchanged) and its decoded bitmap (for drawing and hit tests).
// Data URIs still work wherever a URL does; they are decoded on first use.

const entries = new Map();  // url -> { blob, bitmap, pending }

// Registers an image file; returns its URL. `bitmap` may be given when already decoded.
export function add_image(blob, bitmap) {
  const url = URL.createObjectURL(blob);
  entries.set(url, { blob, bitmap: bitmap || null, pending: null });
  return url;
}

export function set_bitmap(url, bitmap) {
  const e = entries.get(url);
  if (e) e.bitmap = bitmap;
  else if (bitmap) bitmap.close();
}

export function is_image_url(url) {
  return typeof url === 'string' && (entries.has(url) || url.startsWith('data:image/'));
}

export function blob_of(url) {
  const e = entries.get(url);
  return e ? e.blob : null;
}

// The decoded bitmap of an image, or null while it is not decoded yet.
export function bitmap_of(url) {
  const e = entries.get(url);
  return e ? e.bitmap : null;
}

// Resolves to the image's bitmap, decoding it off the page's thread the first time;
// rejects when the file cannot be decoded.
export function decode_image(url) {
  let e = entries.get(url);
  if (!e) {
    if (typeof url !== 'string' || !url.startsWith('data:')) return Promise.reject(new Error('not an image'));
    e = { blob: null, bitmap: null, pending: null };
    entries.set(url, e);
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

// Reduced copies for drawing at small zoom: drawing a 4000 x 3000 bitmap into a
// 1000-pixel view every frame costs far more than drawing its quarter-size copy.
// The copies are made off the page's thread; until one is ready the full bitmap serves.
let on_level_ready = null;
export function set_level_listener(fn) { on_level_ready = fn; }

// The bitmap to draw `url` with at `scale` (view pixels per image pixel): the smallest
// ready copy at least that large, else the full bitmap; null when not decoded yet.
export function bitmap_for_scale(url, scale) {
  const e = entries.get(url);
  if (!e || !e.bitmap) return null;
  let want = 1;
  while (want / 2 >= scale && want > 1 / 32) want /= 2;
  if (want === 1) return e.bitmap;
  e.levels = e.levels || new Map();
  const have = e.levels.get(want);
  if (have instanceof ImageBitmap) return have;
  if (!have) {
    const w = Math.max(1, Math.round(e.bitmap.width * want));
    const h = Math.max(1, Math.round(e.bitmap.height * want));
    e.levels.set(want, 'pending');
    createImageBitmap(e.bitmap, { resizeWidth: w, resizeHeight: h, resizeQuality: 'medium' }).then((b) => {
      if (entries.get(url) !== e) { b.close(); return; }
      e.levels.set(want, b);
      if (on_level_ready) on_level_ready(url);
    }, () => e.levels.delete(want));
  }
  // Meanwhile the closest larger copy that is ready.
  for (let s = want * 2; s < 1; s *= 2) {
    const b = e.levels.get(s);
    if (b instanceof ImageBitmap) return b;
  }
  return e.bitmap;
}

// Frees every image whose URL is not in `keep` (an iterable of URLs still in use,
// the undo history's included).
export function keep_images(keep) {
  const wanted = new Set(keep);
  for (const [url, e] of entries) {
    if (wanted.has(url)) continue;
    if (e.bitmap) e.bitmap.close();
    if (e.levels) for (const b of e.levels.values()) if (b instanceof ImageBitmap) b.close();
    if (url.startsWith('blob:')) URL.revokeObjectURL(url);
    entries.delete(url);
  }
}
