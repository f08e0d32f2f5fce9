// Pictures as typed arrays, 8-bit RGBA not premultiplied or floating point for linear
// light ({ w, h, data, rect } the size of the document's area, and rasters { x, y, w,
// h, data } placed on one): blending in every mode, adjustments, fades, masks,
// knockout and a CMYK document's inks. The compositor decides what goes where.

import { SEPARABLE, NON_SEPARABLE, dissolve_threshold } from './blend-modes.js';
import { apply_map } from './adjustments.js';
import { TO_LINEAR, to_srgb } from './linear-light.js';

// A picture the size of the document with the rectangle that holds anything: 8-bit,
// or floating point for linear light.
export function make_buffer(w, h, linear) {
  return { w, h, data: linear ? new Float32Array(w * h * 4) : new Uint8ClampedArray(w * h * 4), rect: null };
}

// A picture of the same kind and size as buf.
export function buffer_like(buf) {
  return make_buffer(buf.w, buf.h, buf.data instanceof Float32Array);
}

function grow(buf, l, t, r, b) {
  if (r <= l || b <= t) return;
  const rc = buf.rect;
  buf.rect = rc ? { l: Math.min(rc.l, l), t: Math.min(rc.t, t), r: Math.max(rc.r, r), b: Math.max(rc.b, b) } : { l, t, r, b };
}

// A separable mode's formula for every pair of 8-bit values, B(b, s) at
// [b * 256 + s]: one look-up per channel instead of a call.
const TABLES = new Map();
function separable_table(mode) {
  let t = TABLES.get(mode);
  if (!t) {
    const f = SEPARABLE[mode] || SEPARABLE['source-over'];
    t = new Float32Array(65536);
    for (let b = 0; b < 256; b++) for (let v = 0; v < 256; v++) t[(b << 8) | v] = f(b / 255, v / 255);
    TABLES.set(mode, t);
  }
  return t;
}

// Blends source pixels (src: { x, y, w, h, data }) onto buf with the mode and
// opacity, in the band `rows` of buf when given. With `atop` the backdrop's alpha stays as it is (clipping): the colour
// moves towards the blend by the source's coverage.
export function blend_onto(buf, src, mode, opacity, atop, rows) {
  const l = Math.max(0, src.x), r = Math.min(buf.w, src.x + src.w);
  // `rows` { from, to } limits the work to a band of buf's rows.
  const t = Math.max(0, src.y, rows ? rows.from : 0), b = Math.min(buf.h, src.y + src.h, rows ? rows.to : buf.h);
  if (r <= l || b <= t || opacity <= 0) return;
  const d = buf.data, s = src.data, W = buf.w;
  const sep = NON_SEPARABLE[mode] ? null : (SEPARABLE[mode] || SEPARABLE['source-over']);
  const nonsep = NON_SEPARABLE[mode] || null;
  const normal = mode === 'source-over' || mode === 'pass-through';
  const dissolve = mode === 'dissolve';
  const hard_mix = mode === 'hard-mix';
  // The look-up tables take 8-bit values; linear pictures go by the formulas.
  const table = sep && !hard_mix && !(d instanceof Float32Array) ? separable_table(mode) : null;
  const k = opacity / 255;
  const bc = [0, 0, 0], sc = [0, 0, 0];
  for (let y = t; y < b; y++) {
    let di = (y * W + l) * 4;
    let si = ((y - src.y) * src.w + (l - src.x)) * 4;
    for (let x = l; x < r; x++, di += 4, si += 4) {
      let as = s[si + 3] * k;
      if (as <= 0) continue;
      if (dissolve) as = dissolve_threshold(x, y) < as ? 1 : 0;
      if (as <= 0) continue;
      const ab = d[di + 3] / 255;
      if (atop && ab <= 0) continue;
      if (normal && !atop) {
        if (ab === 1) {
          d[di] += (s[si] - d[di]) * as;
          d[di + 1] += (s[si + 1] - d[di + 1]) * as;
          d[di + 2] += (s[si + 2] - d[di + 2]) * as;
          continue;
        }
        const ao = as + ab * (1 - as);
        const wb = ((1 - as) * ab) / ao, ws = as / ao;
        d[di] = s[si] * ws + d[di] * wb;
        d[di + 1] = s[si + 1] * ws + d[di + 1] * wb;
        d[di + 2] = s[si + 2] * ws + d[di + 2] * wb;
        d[di + 3] = ao * 255;
        continue;
      }
      if (table && !atop && ab === 1) {  // the usual case of a separable mode: looked up and mixed in 0..255
        const b0 = d[di], b1 = d[di + 1], b2 = d[di + 2];
        d[di] = b0 + (255 * table[(b0 << 8) | s[si]] - b0) * as;
        d[di + 1] = b1 + (255 * table[(b1 << 8) | s[si + 1]] - b1) * as;
        d[di + 2] = b2 + (255 * table[(b2 << 8) | s[si + 2]] - b2) * as;
        continue;
      }
      for (let c = 0; c < 3; c++) { bc[c] = d[di + c] / 255; sc[c] = s[si + c] / 255; }
      let m0, m1, m2;
      if (nonsep) {
        const m = ab > 0 ? nonsep(bc, sc) : sc;
        m0 = m[0]; m1 = m[1]; m2 = m[2];
      } else if (hard_mix) {
        m0 = sep(bc[0], sc[0] * opacity); m1 = sep(bc[1], sc[1] * opacity); m2 = sep(bc[2], sc[2] * opacity);
      } else if (table) {
        m0 = table[(d[di] << 8) | s[si]]; m1 = table[(d[di + 1] << 8) | s[si + 1]]; m2 = table[(d[di + 2] << 8) | s[si + 2]];
      } else {
        m0 = sep(bc[0], sc[0]); m1 = sep(bc[1], sc[1]); m2 = sep(bc[2], sc[2]);
      }
      if (atop) {
        d[di] = 255 * (bc[0] + (m0 - bc[0]) * as);
        d[di + 1] = 255 * (bc[1] + (m1 - bc[1]) * as);
        d[di + 2] = 255 * (bc[2] + (m2 - bc[2]) * as);
        continue;
      }
      if (ab === 1) {  // an opaque backdrop: the blend by the source's coverage
        d[di] = 255 * (bc[0] + (m0 - bc[0]) * as);
        d[di + 1] = 255 * (bc[1] + (m1 - bc[1]) * as);
        d[di + 2] = 255 * (bc[2] + (m2 - bc[2]) * as);
        continue;
      }
      const ao = as + ab * (1 - as);
      const wb = ((1 - as) * ab) / ao;
      d[di] = 255 * ((as * ((1 - ab) * sc[0] + ab * m0)) / ao + bc[0] * wb);
      d[di + 1] = 255 * ((as * ((1 - ab) * sc[1] + ab * m1)) / ao + bc[1] * wb);
      d[di + 2] = 255 * ((as * ((1 - ab) * sc[2] + ab * m2)) / ao + bc[2] * wb);
      d[di + 3] = ao * 255;
    }
  }
  if (!atop) grow(buf, l, t, r, b);
}

// An adjustment on buf: each pixel's colour mapped, then blended back over itself
// with the mode and opacity, and with the coverage of `mask` ({ x, y, w, h, data },
// its alpha; nothing outside it) when given; alpha stays.
// `cmy`, for a map of the black run that needs the other inks (with_cmy), is the
// cyan, magenta and yellow run's picture at the same place just before the adjustment.
export function adjust(buf, map, mode, opacity, mask, cmy) {
  let rc = buf.rect;
  if (!rc || opacity <= 0) return;
  if (mask) {
    rc = { l: Math.max(rc.l, mask.x), t: Math.max(rc.t, mask.y), r: Math.min(rc.r, mask.x + mask.w), b: Math.min(rc.b, mask.y + mask.h) };
    if (rc.r <= rc.l || rc.b <= rc.t) return;
  }
  const d = buf.data, W = buf.w;
  const sep = NON_SEPARABLE[mode] ? null : (SEPARABLE[mode] || SEPARABLE['source-over']);
  const nonsep = NON_SEPARABLE[mode] || null;
  const normal = mode === 'source-over' || mode === 'pass-through' || mode === 'dissolve';
  const bc = [0, 0, 0];
  // A linear picture's colours go through the map as the sRGB levels it knows.
  const linear = d instanceof Float32Array;
  for (let y = rc.t; y < rc.b; y++) {
    let mi = mask ? ((y - mask.y) * mask.w + (rc.l - mask.x)) * 4 + 3 : 0;
    for (let i = (y * W + rc.l) * 4, e = (y * W + rc.r) * 4; i < e; i += 4, mi += 4) {
      if (d[i + 3] === 0) continue;
      const k = mask ? (opacity * mask.data[mi]) / 255 : opacity;
      if (k <= 0) continue;
      let m = map.with_cmy && cmy ? map.with_cmy(cmy[i], cmy[i + 1], cmy[i + 2], d[i]).map((v) => Math.max(0, Math.min(255, v)))
        : linear ? apply_map(map, to_srgb(d[i]), to_srgb(d[i + 1]), to_srgb(d[i + 2])) : apply_map(map, d[i], d[i + 1], d[i + 2]);
      if (linear) m = [TO_LINEAR[Math.round(m[0])], TO_LINEAR[Math.round(m[1])], TO_LINEAR[Math.round(m[2])]];
      if (normal) {
        for (let c = 0; c < 3; c++) d[i + c] += (m[c] - d[i + c]) * k;
        continue;
      }
      for (let c = 0; c < 3; c++) bc[c] = d[i + c] / 255;
      const sc = [m[0] / 255, m[1] / 255, m[2] / 255];
      const mixed = nonsep ? nonsep(bc, sc) : [sep(bc[0], sc[0]), sep(bc[1], sc[1]), sep(bc[2], sc[2])];
      for (let c = 0; c < 3; c++) d[i + c] = 255 * (bc[c] + (mixed[c] - bc[c]) * k);
    }
  }
}

// buf becomes buf + (over - buf) * opacity, in premultiplied terms (a pass-through
// group below full opacity), the opacity times the alpha of `mask` ({ x, y, w, h,
// data }; none outside it) when given (a masked group).
export function fade_to(buf, over, opacity, mask) {
  const rc = over.rect;
  if (!rc) return;
  const d = buf.data, o = over.data, W = buf.w;
  for (let y = rc.t; y < rc.b; y++) {
    for (let i = (y * W + rc.l) * 4, e = (y * W + rc.r) * 4, x = rc.l; i < e; i += 4, x++) {
      const k = mask ? opacity * mask_alpha(mask, x, y) : opacity;
      const da = d[i + 3] / 255, oa = o[i + 3] / 255;
      const a = da + (oa - da) * k;
      if (a <= 0) { d[i] = d[i + 1] = d[i + 2] = d[i + 3] = 0; continue; }
      for (let c = 0; c < 3; c++) d[i + c] = (d[i + c] * da * (1 - k) + o[i + c] * oa * k) / a;
      d[i + 3] = a * 255;
    }
  }
  grow(buf, rc.l, rc.t, rc.r, rc.b);
}

// A mask picture's alpha (0..1) at (x, y) of the area; 0 outside it.
export function mask_alpha(mask, x, y) {
  const mx = x - mask.x, my = y - mask.y;
  if (mx < 0 || my < 0 || mx >= mask.w || my >= mask.h) return 0;
  return mask.data[(my * mask.w + mx) * 4 + 3] / 255;
}

// buf's alpha times the mask's, over buf's used rectangle.
export function cut_by(buf, mask) {
  const rc = buf.rect;
  if (!rc) return;
  const d = buf.data, W = buf.w;
  for (let y = rc.t; y < rc.b; y++) {
    for (let i = (y * W + rc.l) * 4 + 3, x = rc.l; x < rc.r; i += 4, x++) d[i] *= mask_alpha(mask, x, y);
  }
}

export function fill_rect(buf, rect, color) {
  const l = Math.max(0, Math.round(rect.left)), t = Math.max(0, Math.round(rect.top));
  const r = Math.min(buf.w, Math.round(rect.left + rect.width)), b = Math.min(buf.h, Math.round(rect.top + rect.height));
  const src = { x: l, y: t, w: Math.max(0, r - l), h: Math.max(0, b - t), data: null };
  if (!src.w || !src.h) return;
  const linear = buf.data instanceof Float32Array;
  src.data = linear ? new Float32Array(src.w * src.h * 4) : new Uint8ClampedArray(src.w * src.h * 4);
  const [cr, cg, cb] = [color.r, color.g, color.b].map((v) => (linear ? TO_LINEAR[Math.max(0, Math.min(255, Math.round(v)))] : v));
  for (let i = 0; i < src.data.length; i += 4) {
    src.data[i] = cr; src.data[i + 1] = cg; src.data[i + 2] = cb; src.data[i + 3] = 255;
  }
  blend_onto(buf, src, 'source-over', 1, false);
}

export function as_buffer_source(buf) {
  const rc = buf.rect;
  return rc ? { x: 0, y: 0, w: buf.w, h: buf.h, data: buf.data, rect: rc } : null;
}

// Blends a whole buffer (its used rectangle) onto another.
export function blend_buffer(dst, src, mode, opacity) {
  const rc = src.rect;
  if (!rc) return;
  // A view of the used rectangle, so that the loops run over it alone.
  const view = { x: rc.l, y: rc.t, w: rc.r - rc.l, h: rc.b - rc.t, data: null };
  if (view.w === src.w) view.data = src.data.subarray(rc.t * src.w * 4, rc.b * src.w * 4);
  else {
    view.data = new src.data.constructor(view.w * view.h * 4);
    for (let y = 0; y < view.h; y++) {
      const from = ((rc.t + y) * src.w + rc.l) * 4;
      view.data.set(src.data.subarray(from, from + view.w * 4), y * view.w * 4);
    }
  }
  blend_onto(dst, view, mode, opacity, false);
}

// A copy of raster r ({ x, y, w, h, data }) with its alpha times the alpha of raster
// m at the same place (nothing outside m).
export function masked_copy(r, m) {
  const data = new (r.data.constructor)(r.data.length);
  data.set(r.data);
  for (let y = 0; y < r.h; y++) {
    const my = r.y + y - m.y;
    for (let x = 0; x < r.w; x++) {
      const mx = r.x + x - m.x;
      const i = (y * r.w + x) * 4 + 3;
      data[i] = my >= 0 && my < m.h && mx >= 0 && mx < m.w ? (data[i] * m.data[(my * m.w + mx) * 4 + 3]) / 255 : 0;
    }
  }
  return { x: r.x, y: r.y, w: r.w, h: r.h, data };
}

// Blends raster r onto buf as a layer set to knock out: r with `mode` over the group's
// backdrop (`backdrop`, a picture the size of buf, or null for a transparent one),
// which replaces what the group has made so far where r has pixels (by its alpha
// times `opacity`).
export function knock_onto(buf, backdrop, r, mode, opacity) {
  const over = { w: buf.w, h: buf.h, data: backdrop ? backdrop.slice() : new buf.data.constructor(buf.data.length), rect: null };
  blend_onto(over, r, mode, 1, false);
  over.rect = { l: r.x, t: r.y, r: r.x + r.w, b: r.y + r.h };
  fade_to(buf, over, opacity, r);
}

// A CMYK document's inks in the two runs that composite them (see Compositor.inks):
// stored values, 255 for no ink, with cyan, magenta and yellow where red, green and blue
// go ('cmy'), and black in all three ('k'). A picture that carries no inks of its own
// (an effect, a fill, live text) gives the inks that convert back to its colour, with
// as much black as it can hold: K = the largest channel, each other ink = channel / K.
export function to_ink(data, ink) {
  for (let i = 0; i < data.length; i += 4) {
    const k = Math.max(data[i], data[i + 1], data[i + 2]);
    if (ink === 'k') {
      data[i] = data[i + 1] = data[i + 2] = k;
    } else {
      for (let c = 0; c < 3; c++) data[i + c] = k > 0 ? (data[i + c] * 255) / k : 255;
    }
  }
}

export function ink_color(color, ink) {
  const px = new Uint8ClampedArray([color.r, color.g, color.b, 255]);
  to_ink(px, ink);
  return { r: px[0], g: px[1], b: px[2] };
}

// The picture of a CMYK composite from its two runs, as the program converts inks:
// each colour channel is its ink times black (stored values, 255 for no ink).
export function from_inks(cmy, k, out) {
  const a = cmy.data, b = k.data;
  for (let i = 0; i < a.length; i += 4) {
    const kk = b[i];
    out[i] = (a[i] * kk + 127) / 255;
    out[i + 1] = (a[i + 1] * kk + 127) / 255;
    out[i + 2] = (a[i + 2] * kk + 127) / 255;
    out[i + 3] = a[i + 3];
  }
}
