// Photoshop's blend modes as the page knows them: one row per mode with the page's
// name for it (the canvas compositing operation's name where the canvas has the
// mode), its label, the PSD file's four-character key and the canvas operation that
// a flat layer document carries for it.

export const BLEND_TABLE = [
  // name, label, PSD key, canvas operation
  ['pass-through', 'Pass Through', 'pass', 'source-over'],
  ['source-over', 'Normal', 'norm', 'source-over'],
  ['dissolve', 'Dissolve', 'diss', 'source-over'],
  ['darken', 'Darken', 'dark', 'darken'],
  ['multiply', 'Multiply', 'mul ', 'multiply'],
  ['color-burn', 'Color Burn', 'idiv', 'color-burn'],
  ['linear-burn', 'Linear Burn', 'lbrn', 'multiply'],
  ['darker-color', 'Darker Color', 'dkCl', 'source-over'],
  ['lighten', 'Lighten', 'lite', 'lighten'],
  ['screen', 'Screen', 'scrn', 'screen'],
  ['color-dodge', 'Color Dodge', 'div ', 'color-dodge'],
  ['lighter', 'Linear Dodge (Add)', 'lddg', 'lighter'],
  ['lighter-color', 'Lighter Color', 'lgCl', 'source-over'],
  ['overlay', 'Overlay', 'over', 'overlay'],
  ['soft-light', 'Soft Light', 'sLit', 'soft-light'],
  ['hard-light', 'Hard Light', 'hLit', 'hard-light'],
  ['vivid-light', 'Vivid Light', 'vLit', 'overlay'],
  ['linear-light', 'Linear Light', 'lLit', 'hard-light'],
  ['pin-light', 'Pin Light', 'pLit', 'lighten'],
  ['hard-mix', 'Hard Mix', 'hMix', 'hard-light'],
  ['difference', 'Difference', 'diff', 'difference'],
  ['exclusion', 'Exclusion', 'smud', 'exclusion'],
  ['subtract', 'Subtract', 'fsub', 'difference'],
  ['divide', 'Divide', 'fdiv', 'source-over'],
  ['hue', 'Hue', 'hue ', 'hue'],
  ['saturation', 'Saturation', 'sat ', 'saturation'],
  ['color', 'Color', 'colr', 'color'],
  ['luminosity', 'Luminosity', 'lum ', 'luminosity'],
].map(([name, label, key, canvas]) => ({ name, label, key, canvas }));

const BY_NAME = new Map(BLEND_TABLE.map((m) => [m.name, m]));
const BY_KEY = new Map(BLEND_TABLE.map((m) => [m.key, m]));
const CANVAS_OPS = new Set(BLEND_TABLE.map((m) => m.canvas));

// Modes a layer can take; groups also take pass-through.
export const LAYER_MODES = BLEND_TABLE.filter((m) => m.name !== 'pass-through').map((m) => m.name);
export const GROUP_MODES = BLEND_TABLE.map((m) => m.name);

// The page's name for the mode of a PSD key, or null for an unknown key.
export function mode_of_key(key) {
  const m = typeof key === 'string' ? BY_KEY.get(key) : null;
  return m && m.name !== 'pass-through' ? m.name : null;
}

export function blend_label(name) {
  const m = BY_NAME.get(name);
  return m ? m.label : name;
}

// The mode a node composites with. The PSD key is trusted when the canvas operation
// beside it is still the one it maps to (an older editor may have changed only the
// operation); otherwise the canvas operation is the mode. A group without a key whose
// operation is "source-over" passes through, as groups do by default.
export function blend_name(node) {
  const by_key = typeof node.blendKey === 'string' ? BY_KEY.get(node.blendKey) : null;
  const op = typeof node.blendMode === 'string' ? node.blendMode : 'source-over';
  if (by_key && by_key.canvas === op && (by_key.name !== 'pass-through' || node.type === 'group')) return by_key.name;
  if (node.type === 'group' && op === 'source-over' && !by_key) return 'pass-through';
  if (CANVAS_OPS.has(op)) return op;
  // A hand-made document may name the page's own mode.
  return BY_NAME.has(op) && (op !== 'pass-through' || node.type === 'group') ? op : 'source-over';
}

// The members that store `name` on a node: the PSD key and its canvas operation.
export function blend_members(name) {
  const m = BY_NAME.get(name) || BY_NAME.get('source-over');
  return { blendKey: m.key, blendMode: m.canvas };
}

export function is_blend_name(name) {
  return BY_NAME.has(name);
}

// ---------- Formulas ----------
// Each separable mode is B(b, s) per channel, b the backdrop and s the source, both
// 0..1; the others take and give [r, g, b]. Photoshop's soft light is its own
// formula, not the canvas's.

const color_dodge = (b, s) => (b === 0 ? 0 : s >= 1 ? 1 : Math.min(1, b / (1 - s)));
const color_burn = (b, s) => (b >= 1 ? 1 : s <= 0 ? 0 : 1 - Math.min(1, (1 - b) / s));
const clamp1 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

export const SEPARABLE = {
  'source-over': (b, s) => s,
  'dissolve': (b, s) => s,
  'darken': (b, s) => Math.min(b, s),
  'multiply': (b, s) => b * s,
  'color-burn': color_burn,
  'linear-burn': (b, s) => Math.max(0, b + s - 1),
  'lighten': (b, s) => Math.max(b, s),
  'screen': (b, s) => b + s - b * s,
  'color-dodge': color_dodge,
  'lighter': (b, s) => Math.min(1, b + s),
  'overlay': (b, s) => (b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s)),
  'soft-light': (b, s) => (s <= 0.5 ? 2 * b * s + b * b * (1 - 2 * s) : 2 * b * (1 - s) + Math.sqrt(b) * (2 * s - 1)),
  'hard-light': (b, s) => (s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s)),
  // Photoshop's vivid light: a pure black or white source gives black or white.
  'vivid-light': (b, s) => (s <= 0.5 ? (s <= 0 ? 0 : Math.max(0, 1 - (1 - b) / (2 * s))) : (s >= 1 ? 1 : Math.min(1, b / (2 * (1 - s))))),
  'linear-light': (b, s) => clamp1(b + 2 * s - 1),
  'pin-light': (b, s) => (s <= 0.5 ? Math.min(b, 2 * s) : Math.max(b, 2 * s - 1)),
  // Hard mix thresholds the sum: white above one, black below. A sum of exactly one
  // is black, but over a white backdrop white: Photoshop thresholds vivid light at
  // half in whole levels, and vivid light gives 127.5 there (truncated), except over
  // white where it is 255. The margins absorb the rounding of b and s as fractions.
  // The compositor scales the source by the layer's opacity first, as Photoshop does.
  'hard-mix': (b, s) => (b + s > 1 + 1e-9 || b >= 1 - 1e-9 ? 1 : 0),
  'difference': (b, s) => Math.abs(b - s),
  'exclusion': (b, s) => b + s - 2 * b * s,
  'subtract': (b, s) => Math.max(0, b - s),
  'divide': (b, s) => (s <= 0 ? (b <= 0 ? 0 : 1) : Math.min(1, b / s)),
};

// Luminosity and saturation as the non-separable blend modes define them (the same weights as the W3C compositing rules).
export const lum = (c) => 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];

function clip_color(c) {
  const l = lum(c);
  const n = Math.min(c[0], c[1], c[2]);
  const x = Math.max(c[0], c[1], c[2]);
  if (n < 0) for (let i = 0; i < 3; i++) c[i] = l + ((c[i] - l) * l) / (l - n);
  if (x > 1) for (let i = 0; i < 3; i++) c[i] = l + ((c[i] - l) * (1 - l)) / (x - l);
  return c;
}

function set_lum(c, l) {
  const d = l - lum(c);
  return clip_color([c[0] + d, c[1] + d, c[2] + d]);
}

const sat = (c) => Math.max(c[0], c[1], c[2]) - Math.min(c[0], c[1], c[2]);

function set_sat(c, s) {
  const out = [0, 0, 0];
  const idx = [0, 1, 2].sort((a, b) => c[a] - c[b]);
  const [lo, mid, hi] = idx;
  if (c[hi] > c[lo]) {
    out[mid] = ((c[mid] - c[lo]) * s) / (c[hi] - c[lo]);
    out[hi] = s;
  }
  out[lo] = 0;
  return out;
}

export const NON_SEPARABLE = {
  'hue': (b, s) => set_lum(set_sat(s, sat(b)), lum(b)),
  'saturation': (b, s) => set_lum(set_sat(b, sat(s)), lum(b)),
  'color': (b, s) => set_lum(s, lum(b)),
  'luminosity': (b, s) => set_lum(b, lum(s)),
  'darker-color': (b, s) => (lum(s) < lum(b) ? s : b),
  'lighter-color': (b, s) => (lum(s) > lum(b) ? s : b),
};

// The whole blend of one pixel, unpremultiplied, every value 0..1: source colour s
// with coverage as over backdrop colour b with coverage ab. Returns [r, g, b, a].
export function blend_pixel(mode, b, ab, s, as) {
  const ao = as + ab * (1 - as);
  if (ao <= 0) return [0, 0, 0, 0];
  let mixed;
  if (NON_SEPARABLE[mode]) mixed = NON_SEPARABLE[mode](b, s);
  else {
    const f = SEPARABLE[mode] || SEPARABLE['source-over'];
    mixed = [f(b[0], s[0]), f(b[1], s[1]), f(b[2], s[2])];
  }
  const out = [0, 0, 0, ao];
  for (let i = 0; i < 3; i++) {
    const cs = (1 - ab) * s[i] + ab * mixed[i];
    out[i] = (as * cs + (1 - as) * ab * b[i]) / ao;
  }
  return out;
}

// Dissolve's per-pixel threshold: a fixed hash of the position, so a document
// composites the same every time.
export function dissolve_threshold(x, y) {
  let h = Math.imul(x, 374761393) + Math.imul(y, 668265263);
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
}
