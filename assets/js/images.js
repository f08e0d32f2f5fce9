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

// Frees every image whose URL is not in `keep` (an iterable of URLs still in use,
// the undo history's included).
export function keep_images(keep) {
  const wanted = new Set(keep);
  for (const [url, e] of entries) {
    if (wanted.has(url)) continue;
    if (e.bitmap) e.bitmap.close();
    if (url.startsWith('blob:')) URL.revokeObjectURL(url);
    entries.delete(url);
  }
}
