// Adjustment layers' formulas, one row per kind: each turns a layer record's
// settings into a colour map, either three 256-entry tables (one per channel) or a
// function of one pixel. An unknown kind or unusable settings give null, and the
// layer then composites as a plain layer.

import { lum } from './blend-modes.js';


const clamp255 = (v) => (v < 0 ? 0 : v > 255 ? 255 : Math.round(v));
const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

function table(fn) {
  const t = new Uint8Array(256);
  for (let i = 0; i < 256; i++) t[i] = clamp255(fn(i));
  return t;
}

function compose(a, b) {  // a then b
  return table((i) => b[a[i]]);
}

const IDENTITY = table((i) => i);

// Levels: input range, gamma, output range.
function levels_table(r) {
  if (!r) return IDENTITY;
  const ib = num(r.inBlack, 0), iw = num(r.inWhite, 255), ob = num(r.outBlack, 0), ow = num(r.outWhite, 255);
  const g = Math.max(0.01, num(r.gamma, 1));
  return table((i) => {
    const v = Math.min(1, Math.max(0, (i - ib) / Math.max(1, iw - ib)));
    return ob + v ** (1 / g) * (ow - ob);
  });
}

// Curves through the points (input, output) by a natural cubic spline, as the Curves
// dialog draws them.
function curve_table(points) {
  const p = (Array.isArray(points) ? points : [])
    .filter((q) => Array.isArray(q) && q.length >= 2)
    .map((q) => [num(q[0], 0), num(q[1], 0)])
    .sort((a, b) => a[0] - b[0]);
  if (p.length < 2) return IDENTITY;
  const n = p.length;
  const x = p.map((q) => q[0]);
  const y = p.map((q) => q[1]);
  const m = new Array(n).fill(0);  // second derivatives
  if (n > 2) {
    const a = new Array(n).fill(0), b = new Array(n).fill(0), c = new Array(n).fill(0), d = new Array(n).fill(0);
    b[0] = b[n - 1] = 1;
    for (let i = 1; i < n - 1; i++) {
      a[i] = (x[i] - x[i - 1]) / 6;
      b[i] = (x[i + 1] - x[i - 1]) / 3;
      c[i] = (x[i + 1] - x[i]) / 6;
      d[i] = (y[i + 1] - y[i]) / Math.max(1e-9, x[i + 1] - x[i]) - (y[i] - y[i - 1]) / Math.max(1e-9, x[i] - x[i - 1]);
    }
    for (let i = 1; i < n; i++) {
      const w = a[i] / b[i - 1];
      b[i] -= w * c[i - 1];
      d[i] -= w * d[i - 1];
    }
    m[n - 1] = d[n - 1] / b[n - 1];
    for (let i = n - 2; i >= 0; i--) m[i] = (d[i] - c[i] * m[i + 1]) / b[i];
  }
  return table((v) => {
    if (v <= x[0]) return y[0];
    if (v >= x[n - 1]) return y[n - 1];
    let k = 0;
    while (k < n - 2 && v > x[k + 1]) k++;
    const h = Math.max(1e-9, x[k + 1] - x[k]);
    const t = (x[k + 1] - v) / h;
    const u = (v - x[k]) / h;
    return t * y[k] + u * y[k + 1] + ((t ** 3 - t) * m[k] + (u ** 3 - u) * m[k + 1]) * (h * h) / 6;
  });
}

// Per-channel tables from a list of { channel: 0 composite | 1..3 (4: CMYK's black),
// ... }, the channel's own table first, then the composite's.
function channel_tables(entries, make) {
  const own = [IDENTITY, IDENTITY, IDENTITY, IDENTITY, IDENTITY];
  for (const e of entries) {
    const ch = num(e.channel, -1);
    if (ch >= 0 && ch < 5) own[ch] = make(e);
  }
  return { tables: [1, 2, 3].map((c) => compose(own[c], own[0])), black: compose(own[4], own[0]) };
}

function rgb_to_hsl(r, g, b) {
  const max = Math.max(r, g, b), min = Math.min(r, g, b);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h = max === r ? (g - b) / d + (g < b ? 6 : 0) : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return [h * 60, s, l];
}

function hsl_to_rgb(h, s, l) {
  h = ((h % 360) + 360) % 360 / 360;
  if (s === 0) return [l, l, l];
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const f = (t) => {
    t = (t + 1) % 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  };
  return [f(h + 1 / 3), f(h), f(h - 1 / 3)];
}

// Lightness -100..100 moves towards black or white.
function lighten(c, l) {
  return l >= 0 ? c + (1 - c) * (l / 100) : c * (1 + l / 100);
}

// A saturation change as a spread factor's excess over 1: s below 0, 1 / (1 - s) - 1
// above, with 1 - s held at 1/128 or more so that +100 stays finite (a colour range at
// +100 over a master at -97 gives 0.03 * 128 on the corpus's hue/saturation document).
function saturation_excess(s) {
  const d = Math.max(-1, Math.min(1, s / 100));
  return d < 0 ? d : 1 / Math.max(1 / 128, 1 - d) - 1;
}

// Photoshop's Hue/Saturation on one colour (0..1 channels), in the order the corpus's
// documents show: the hue turned as HSL turns it; the master lightness towards black
// or white; the colour ranges' lightness, which moves the channels only relative to
// each other (below 0 towards the smallest, above towards the largest, so greys stay);
// then the master saturation and last the ranges'. A saturation spreads the channels
// from the middle of the largest and smallest by 1 + excess (see saturation_excess),
// never past the colour's full HSL saturation; the ranges' excesses add, so one range
// at +89 and another at -92 on the same hues saturate strongly (1 + 8.1 - 0.92), as
// Photoshop does, where their plain sum (-3) would not (the corpus's saturation
// document: 47 dB, against 22 with plain sums). Lightness before saturation: a light
// colour darkened to the middle and saturated at +100 is fully saturated there (the
// hue/saturation document: 42 dB, against 29). Nothing is clipped until the end.
function hue_saturation(c, q) {
  let out = c;
  if (q.hue) {
    const [h, s, l] = rgb_to_hsl(out[0], out[1], out[2]);
    out = hsl_to_rgb(h + q.hue, s, l);
  }
  if (q.lightness) out = out.map((v) => lighten(v, Math.max(-100, Math.min(100, q.lightness))));
  const rl = Math.max(-1, Math.min(1, (q.rangeLightness || 0) / 100));
  if (rl) {
    const hi = Math.max(...out), lo = Math.min(...out);
    out = out.map((v) => (rl < 0 ? lo + (v - lo) * (1 + rl) : hi - (hi - v) * (1 - rl)));
  }
  if (q.saturation) out = spread(out, saturation_excess(q.saturation));
  if (q.rangeSaturation) out = spread(out, q.rangeSaturation);
  return out;
}

// The channels spread from the middle of the largest and smallest by 1 + excess, at
// most to the colour's full HSL saturation.
function spread(c, excess) {
  const hi = Math.max(c[0], c[1], c[2]), lo = Math.min(c[0], c[1], c[2]), mid = (hi + lo) / 2;
  if (!(hi > lo)) return c;
  const full = (hi + lo > 1 ? 2 - hi - lo : hi + lo) / (hi - lo);
  const k = Math.min(full, Math.max(0, 1 + excess));
  return [mid + (c[0] - mid) * k, mid + (c[1] - mid) * k, mid + (c[2] - mid) * k];
}

// Hue in degrees of the range's weight: 1 inside its sustained part, falling to 0
// at its ramp ends.
function range_weight(h, range) {
  const [a, b, c, d] = range.map((v) => num(v, 0));
  const rel = (v) => ((v - a) % 360 + 360) % 360;
  const x = rel(h), bb = rel(b), cc = rel(c), dd = rel(d);
  if (x <= bb) return bb > 0 ? x / bb : 1;
  if (x <= cc) return 1;
  if (x <= dd) return dd > cc ? (dd - x) / (dd - cc) : 0;
  return 0;
}

const KINDS = {
  levels: (p) => channel_tables((Array.isArray(p.channels) ? p.channels : []).map((c, i) => ({ channel: i, ...c })), levels_table),
  curves: (p) => channel_tables(Array.isArray(p.curves) ? p.curves : [], (c) => curve_table(c.points)),
  invert: () => ({ tables: [0, 1, 2].map(() => table((i) => 255 - i)) }),
  posterize: (p) => {
    const n = Math.max(2, Math.min(255, Math.round(num(p.levels, 4))));
    // An 8-bit document splits the 256 levels into n equal runs; a 16- or 32-bit one
    // splits the range 0..1 (i / 255), so its steps fall one level earlier.
    const span = num(p.depth, 8) <= 8 ? 256 : 255;
    const t = table((i) => Math.round(Math.min(n - 1, Math.floor((i * n) / span)) * 255 / (n - 1)));
    return { tables: [t, t, t] };
  },
  threshold: (p) => {
    const level = num(p.level, 128);
    // Photoshop's luminance for the cut, (30 R + 59 G + 11 B) / 100: rounded to whole
    // levels in an 8-bit document, unrounded in a 16- or 32-bit one (`depth`). On the
    // corpus's threshold documents this differs in at most 1 pixel of 34000, where
    // 0.299/0.587/0.114 weights flip 18 to 79.
    const whole = num(p.depth, 8) <= 8;
    const luma = (r, g, b) => (30 * r + 59 * g + 11 * b) / 100;
    const light = (r, g, b) => {
      const y = luma(r, g, b);
      return (whole ? Math.round(y) : y) >= level;
    };
    const none = table(() => 255);
    return {
      pixel: (r, g, b) => {
        const v = light(r, g, b) ? 255 : 0;
        return [v, v, v];
      },
      // On a CMYK document's inks the cut is made on the stored cyan, magenta and
      // yellow's luminance, rounded, times the stored black, rounded again: every pixel
      // of the corpus's CMYK threshold document (converting to RGB first flips 29 of
      // 34200 near the cut). It gives no ink or black ink alone: the cyan, magenta and
      // yellow run gives no ink everywhere, the black run needs the other inks where
      // the adjustment lies (with_cmy).
      inks: {
        cmy: { tables: [none, none, none] },
        k: { with_cmy: (c, m, y, k) => {
          const cmy = luma(c, m, y);
          const y_k = whole ? Math.round((Math.round(cmy) * k) / 255) : (cmy * k) / 255;
          const v = y_k >= level ? 255 : 0;
          return [v, v, v];
        } },
      },
    };
  },
  brightnessContrast: (p) => {
    const br = num(p.brightness, 0), ct = num(p.contrast, 0);
    if (p.legacy) {
      const k = ct >= 0 ? 1 / Math.max(0.01, 1 - ct / 100) : 1 + ct / 100;
      // Brightness adds its value in levels, then contrast scales about the middle.
      const t = table((i) => (i + br - 127.5) * k + 127.5);
      return { tables: [t, t, t] };
    }
    // Photoshop's own form, measured on the corpus's brightness/contrast documents: both
    // are curves that keep black and white. Brightness first, 1 - (1 - x)^n with
    // n = e^(b / 119.4): steep in the shadows and flat in the highlights when raising,
    // the reverse when lowering. Then contrast, an S curve about level 127 (the mean
    // level the block stores, 127 in every corpus file, so whether another value moves
    // it is unknown): a logistic of slope 8.9 |c / 100|^1.27 rescaled to meet 0 and 1,
    // and its inverse for a negative contrast. With these three numbers the document's
    // four settings ((-95, -50), (-31, 47), (23, 70), (150, -21)) match at 37.8 dB in
    // RGB and 37.0 in greyscale, against 17.5 for a gamma and a straight contrast.
    const n = Math.exp(br / 119.4);
    const a = 8.9 * Math.abs(ct / 100) ** 1.27;
    const mean = 127 / 255;
    const logistic = (x) => 1 / (1 + Math.exp(-a * (x - mean)));
    const lo = logistic(0), hi = logistic(1);
    const s_curve = (x) => (logistic(x) - lo) / (hi - lo);
    const s_inverse = (y) => {
      const v = lo + y * (hi - lo);
      return mean + Math.log(v / (1 - v)) / a;
    };
    const t = table((i) => {
      const x = 1 - (1 - i / 255) ** n;
      return 255 * (a < 1e-6 ? x : ct >= 0 ? s_curve(x) : s_inverse(x));
    });
    return { tables: [t, t, t] };
  },
  exposure: (p) => {
    const e = 2 ** num(p.exposure, 0), off = num(p.offset, 0), g = Math.max(0.01, num(p.gamma, 1));
    // Photoshop works in light through a plain power curve: 2.2 in colour documents
    // (67 dB on the corpus's exposure document, against 40 for the sRGB curve), 1.74
    // in greyscale ones (its default grey space, Dot Gain 20 %; measured, 59 dB).
    const k = p.mode === 'grayscale' ? 1.74 : 2.2;
    const t = table((i) => {
      const v = Math.max(0, (i / 255) ** k * e + off);
      return 255 * Math.min(1, v ** (1 / g)) ** (1 / k);
    });
    return { tables: [t, t, t] };
  },
  hueSaturation: (p) => {
    const master = p.master || {};
    const ranges = Array.isArray(p.ranges) ? p.ranges : [];
    if (p.colorize) {
      const c = p.colorization || {};
      const hue = num(c.hue, 0), s = num(c.saturation, 25) / 100, l = num(c.lightness, 0);
      // The colour's HSL lightness (the middle of its largest and smallest channel),
      // not its luminance: every fully saturated colour of one lightness gives one result.
      return { pixel: (r, g, b) => {
        const y = (Math.max(r, g, b) + Math.min(r, g, b)) / 510;
        return hsl_to_rgb(hue, s, lighten(y, l)).map((v) => v * 255);
      } };
    }
    // The settings at the pixel's hue: the master's, and each colour range's by its
    // weight there (hue and lightness summed, saturation as summed excesses; see
    // hue_saturation).
    const settings = (h, sat) => {
      const out = { hue: num(master.hue, 0), saturation: num(master.saturation, 0), lightness: num(master.lightness, 0), rangeLightness: 0, rangeSaturation: 0 };
      if (sat <= 0) return out;
      for (const rg of ranges) {
        if (!Array.isArray(rg.range) || rg.range.length < 4) continue;
        const w = range_weight(h, rg.range);
        if (w <= 0) continue;
        out.hue += num(rg.hue, 0) * w;
        out.rangeSaturation += saturation_excess(num(rg.saturation, 0)) * w;
        out.rangeLightness += num(rg.lightness, 0) * w;
      }
      return out;
    };
    return { pixel: (r, g, b) => {
      const c = [r / 255, g / 255, b / 255];
      const [h, sat] = rgb_to_hsl(c[0], c[1], c[2]);
      return hue_saturation(c, settings(h, sat)).map((v) => Math.max(0, Math.min(1, v)) * 255);
    } };
  },
  colorBalance: (p) => {
    const tones = ['shadows', 'midtones', 'highlights'].map((k) => (Array.isArray(p[k]) ? p[k].map((v) => num(v, 0)) : [0, 0, 0]));
    const weight = [(v) => Math.max(0, 1 - v / 0.5) ** 1, (v) => 1 - Math.abs(v - 0.5) * 2, (v) => Math.max(0, (v - 0.5) / 0.5)];
    return { pixel: (r, g, b) => {
      const c = [r / 255, g / 255, b / 255];
      const l0 = lum(c);
      const out = c.map((v, ch) => {
        let d = 0;
        for (let t = 0; t < 3; t++) d += (tones[t][ch] / 100) * weight[t](v) * 0.5;
        return Math.max(0, Math.min(1, v + d));
      });
      if (p.preserveLuminosity) {
        const dl = l0 - lum(out);
        for (let i = 0; i < 3; i++) out[i] = Math.max(0, Math.min(1, out[i] + dl));
      }
      return out.map((v) => v * 255);
    } };
  },
  blackWhite: (p) => {
    const w = ['red', 'yellow', 'green', 'cyan', 'blue', 'magenta'].map((k) => num(p[k], 0) / 100);
    const tint = p.tint && p.tintColor ? p.tintColor : null;
    return { pixel: (r, g, b) => {
      const c = [r, g, b];
      const order = [0, 1, 2].sort((x, y) => c[x] - c[y]);
      const [lo, mid, hi] = order;
      // The primary (the largest channel) and the secondary (the two largest mixed).
      const primary = [0, 2, 4][hi];
      const pair = hi + mid;
      const secondary = pair === 1 ? 1 : pair === 3 ? 3 : 5;  // RG yellow, GB cyan, RB magenta
      const v = Math.max(0, Math.min(255, c[lo] + (c[mid] - c[lo]) * w[secondary] + (c[hi] - c[mid]) * w[primary]));
      if (!tint) return [v, v, v];
      const t = [num(tint.r, 255), num(tint.g, 255), num(tint.b, 255)].map((k) => k / 255);
      const d = v / 255 - lum(t);
      return t.map((k) => Math.max(0, Math.min(1, k + d)) * 255);
    } };
  },
  photoFilter: (p) => {
    const c = p.color || {};
    const f = [num(c.r, 255), num(c.g, 255), num(c.b, 255)].map((v) => v / 255);
    const d = num(p.density, 25) / 100;
    return { pixel: (r, g, b) => {
      const src = [r / 255, g / 255, b / 255];
      const out = src.map((v, i) => v * (1 - d) + v * f[i] * d);
      if (p.preserveLuminosity) {
        const dl = lum(src) - lum(out);
        for (let i = 0; i < 3; i++) out[i] += dl;
      }
      return out.map((v) => v * 255);
    } };
  },
  channelMixer: (p) => {
    const rows = p.monochrome ? [p.gray, p.gray, p.gray] : [p.red, p.green, p.blue];
    const m = rows.map((row, i) => (Array.isArray(row) ? row.map((v) => num(v, 0) / 100) : [i === 0 ? 1 : 0, i === 1 ? 1 : 0, i === 2 ? 1 : 0, 0]));
    return { pixel: (r, g, b) => m.map((k) => r * k[0] + g * k[1] + b * k[2] + 255 * (k[3] || 0)) };
  },
  selectiveColor: (p) => {
    const abs = !!p.absolute;
    const get = (k) => (Array.isArray(p[k]) ? p[k].map((v) => num(v, 0) / 100) : [0, 0, 0, 0]);
    const sets = { reds: get('reds'), yellows: get('yellows'), greens: get('greens'), cyans: get('cyans'), blues: get('blues'), magentas: get('magentas'), whites: get('whites'), neutrals: get('neutrals'), blacks: get('blacks') };
    return { pixel: (r, g, b) => {
      const c = [r / 255, g / 255, b / 255];
      const sorted = [...c].sort((x, y) => x - y);
      const [lo, mid, hi] = sorted;
      const amounts = [];
      const hi_idx = c.indexOf(hi);
      const lo_idx = c.indexOf(lo);
      // Colour families: the largest channel's primary, the two largest's secondary.
      amounts.push([['reds', 'greens', 'blues'][hi_idx], hi - mid]);
      amounts.push([['cyans', 'magentas', 'yellows'][lo_idx], mid - lo]);
      amounts.push(['whites', Math.max(0, (lo - 0.5) * 2)]);
      amounts.push(['blacks', Math.max(0, (0.5 - hi) * 2)]);
      amounts.push(['neutrals', 1 - Math.abs(hi - 0.5) - Math.abs(lo - 0.5)]);
      const out = c.slice();
      for (const [name, w] of amounts) {
        if (w <= 0) continue;
        const [cy, ma, ye, bk] = sets[name];
        const adj = [cy, ma, ye];
        for (let i = 0; i < 3; i++) {
          const ink = 1 - out[i];
          const delta = abs ? adj[i] + bk : (adj[i] * ink + bk * ink);
          out[i] = Math.max(0, Math.min(1, out[i] - delta * w));
        }
      }
      return out.map((v) => v * 255);
    } };
  },
  vibrance: (p) => {
    const v = num(p.vibrance, 0) / 100, s = num(p.saturation, 0) / 100;
    return { pixel: (r, g, b) => {
      let [h, sat, l] = rgb_to_hsl(r / 255, g / 255, b / 255);
      sat = sat * (1 + s);
      sat = sat + v * (1 - sat) * (1 - sat);
      return hsl_to_rgb(h, Math.max(0, Math.min(1, sat)), l).map((x) => x * 255);
    } };
  },
  gradientMap: (p) => {
    const stops = (Array.isArray(p.stops) ? p.stops : []).map((s) => ({
      at: num(s.location, 0), c: [num(s.color && s.color.r, 0), num(s.color && s.color.g, 0), num(s.color && s.color.b, 0)],
    })).sort((a, b) => a.at - b.at);
    if (!stops.length) return null;
    const ramp = [0, 1, 2].map((ch) => table((i) => {
      let t = i / 255;
      if (p.reverse) t = 1 - t;
      if (t <= stops[0].at) return stops[0].c[ch];
      for (let k = 1; k < stops.length; k++) {
        if (t <= stops[k].at) {
          const a = stops[k - 1], b = stops[k];
          const f = (t - a.at) / Math.max(1e-9, b.at - a.at);
          return a.c[ch] + (b.c[ch] - a.c[ch]) * f;
        }
      }
      return stops[stops.length - 1].c[ch];
    }));
    return { pixel: (r, g, b) => {
      const y = clamp255(0.299 * r + 0.587 * g + 0.114 * b);
      return [ramp[0][y], ramp[1][y], ramp[2][y]];
    } };
  },
  colorLookup: (p) => {
    if (typeof p.cube !== 'string') return null;
    const lines = p.cube.split(/\r?\n/);
    let size = 0;
    const data = [];
    for (const line of lines) {
      const t = line.trim();
      if (/^LUT_3D_SIZE/.test(t)) size = parseInt(t.split(/\s+/)[1], 10);
      else if (/^[-0-9.]/.test(t)) data.push(t.split(/\s+/).map(Number));
    }
    if (!(size >= 2) || data.length < size ** 3) return null;
    const at = (r, g, b) => data[r + g * size + b * size * size];
    return { pixel: (r, g, b) => {
      const pos = [r, g, b].map((v) => (v / 255) * (size - 1));
      const i0 = pos.map((v) => Math.min(size - 2, Math.floor(v)));
      const f = pos.map((v, k) => v - i0[k]);
      const out = [0, 0, 0];
      for (let dz = 0; dz < 2; dz++) for (let dy = 0; dy < 2; dy++) for (let dx = 0; dx < 2; dx++) {
        const w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
        const c = at(i0[0] + dx, i0[1] + dy, i0[2] + dz);
        for (let k = 0; k < 3; k++) out[k] += w * c[k] * 255;
      }
      return out;
    } };
  },
};

export const ADJUSTMENT_KINDS = Object.keys(KINDS);

// A CMYK document composites its inks in two runs (see the compositor): cyan, magenta
// and yellow where red, green and blue go ('cmy'), then black in all three ('k'), each
// as stored, 255 for no ink. An adjustment's tables act on each ink's stored value as
// on a colour channel (the corpus's CMYK Levels, Curves, Brightness/Contrast, Posterize
// and Invert documents: 38-53 dB, against 8-19 on ink amounts); Levels and Curves give
// black a table of its own. A map that needs all four inks says so (`inks`).
function ink_map(map, ink) {
  if (map && map.inks) {
    // The cyan, magenta and yellow run keeps its picture from before such a map for
    // the black run (keep_before).
    const k = map.inks.k;
    return ink === 'cmy' && map.inks.cmy ? Object.assign({ keep_before: !!(k && k.with_cmy) }, map.inks.cmy) : map.inks[ink] || null;
  }
  if (!map || !map.tables) return map;
  if (ink === 'k') {
    const t = map.black || map.tables[0];
    return { tables: [t, t, t] };
  }
  return { tables: map.tables };
}

// The colour map of an adjustment record ({ kind, ...settings }): { tables } or
// { pixel(r, g, b) -> [r, g, b] (0..255) }, or for the black run of a CMYK document
// { with_cmy(c, m, y, k) -> [k, k, k] } (see adjust), or null when the kind is unknown. `ink`
// ('cmy' or 'k') asks for the map of one run over a CMYK document's inks.
export function adjustment_map(adj, ink) {
  if (!adj || typeof adj !== 'object' || !Object.prototype.hasOwnProperty.call(KINDS, adj.kind)) return null;
  try {
    let map = KINDS[adj.kind](adj) || null;
    if (ink) map = ink_map(map, ink);
    // Settings that make the map fail on a pixel make no map at all.
    if (map && map.pixel) for (const v of [0, 128, 255]) apply_map(map, v, 255 - v, v);
    return map;
  } catch (e) {
    return null;
  }
}

// Applies a map to one pixel (0..255 values), rounded.
export function apply_map(map, r, g, b) {
  if (map.tables) return [map.tables[0][r], map.tables[1][g], map.tables[2][b]];
  if (map.with_cmy) return map.with_cmy(255, 255, 255, r).map(clamp255);
  return map.pixel(r, g, b).map(clamp255);
}
