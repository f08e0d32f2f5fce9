// How far the server's drawing of a type layer's words as opened lies from the
// layer's stored pixels. Records from other writers, warped text and text on a path
// can hold a transform the drawing does not match; an edit of such a layer is drawn
// where and as large as the stored words were, and the layer says so.

const NEAR_PX = 2;        // ink boxes this close need no fitting (font substitutes sit within it)
const NEAR_SCALE = 0.05;  // nor heights this close
const MIN_INK = 4;        // pixels: less ink than this tells nothing
const APART_PX = 6;       // further off than a face's difference: the layer says so

// The box of the pixels at least half as opaque as its most opaque one in the
// picture at `src` placed at (left, top), right and bottom exclusive; null without ink.
export async function ink_box(src, left, top) {
  if (!src) return null;
  const bitmap = await createImageBitmap(await (await fetch(src)).blob());
  const c = new OffscreenCanvas(bitmap.width, bitmap.height);
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(bitmap, 0, 0);
  bitmap.close();
  const px = g.getImageData(0, 0, c.width, c.height).data;
  // Half the most opaque pixel's alpha: a layer's fill opacity thins all its ink.
  let most = 0;
  for (let i = 3; i < px.length; i += 4) if (px[i] > most) most = px[i];
  const half = Math.max(1, most / 2);
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (let y = 0; y < c.height; y++) {
    for (let x = 0; x < c.width; x++) {
      if (px[(y * c.width + x) * 4 + 3] < half) continue;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
  }
  if (x1 < 0) return null;
  // `height` to a fraction of a pixel: the rows just outside the box add what they
  // hold of the most opaque pixel (up to half a pixel each).
  const row_most = (y) => {
    let m = 0;
    if (y >= 0 && y < c.height) for (let x = 0; x < c.width; x++) m = Math.max(m, px[(y * c.width + x) * 4 + 3]);
    return m / most;
  };
  const height = y1 + 1 - y0 + Math.min(row_most(y0 - 1), 0.5) + Math.min(row_most(y1 + 1), 0.5);
  return { left: left + x0, top: top + y0, right: left + x1 + 1, bottom: top + y1 + 1, height };
}

// The fit of a drawing's ink box `drawn`, made with `transform`, onto the stored ink
// box: null when they agree (or either tells nothing), else { scale, ex, ey, apart }
// such that the transform [scale x linear part, translation + (ex, ey)] puts the
// drawing on the stored words: its tops together, and its left edges, centres or
// right edges as the words are aligned (`align`), so a face of other widths still
// grows from where the words stood. The scale is fitted only when width and height
// are off alike (a transform the drawing misreads) and `may_scale` (the drawing's
// fonts are the layer's own or metric-compatible substitutes), never from words that
// wrap or a fallback face. `apart`: more than a face's difference.
export function fit(stored, drawn, transform, align, may_scale) {
  if (!stored || !drawn) return null;
  const sw = stored.right - stored.left, sh = stored.bottom - stored.top;
  const dw = drawn.right - drawn.left, dh = drawn.bottom - drawn.top;
  if (sh < MIN_INK || dh < MIN_INK || sw < MIN_INK || dw < MIN_INK) return null;
  const h_ratio = sh / dh;
  const w_ratio = sw / dw;
  const k = may_scale && Math.abs(h_ratio - 1) > NEAR_SCALE && Math.abs(w_ratio - h_ratio) <= NEAR_SCALE * h_ratio &&
    h_ratio > 0.2 && h_ratio < 5 ? h_ratio : 1;
  const at = (b) => (align === 'center' ? (b.left + b.right) / 2 : align === 'right' ? b.right : b.left);
  const tx = transform[4];
  const ty = transform[5];
  const ex = at(stored) - tx - k * (at(drawn) - tx);
  const ey = stored.top - ty - k * (drawn.top - ty);
  if (k === 1 && Math.abs(ex) <= NEAR_PX && Math.abs(ey) <= NEAR_PX) return null;
  return { scale: k, ex: Math.round(ex), ey: Math.round(ey), apart: k !== 1 || Math.hypot(ex, ey) > APART_PX };
}

// The transform an edit is drawn with under a fit.
export function fitted(transform, f) {
  if (!f) return transform;
  const m = transform.slice();
  for (let i = 0; i < 4; i++) m[i] *= f.scale;
  m[4] += f.ex;
  m[5] += f.ey;
  return m;
}
