// The document's structure in the page: every blend mode, adjustment kind and group
// case against pixels computed here from the formulas; bad structure members; the
// tree in the layers panel, saved and reopened; and the recomposite benchmark.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

// Photoshop's formulas per channel, b the backdrop and s the source (0..1).
const dodge = (b, s) => (b === 0 ? 0 : s >= 1 ? 1 : Math.min(1, b / (1 - s)));
const burn = (b, s) => (b >= 1 ? 1 : s <= 0 ? 0 : 1 - Math.min(1, (1 - b) / s));
const SEPARABLE = {
  'source-over': (b, s) => s,
  darken: (b, s) => Math.min(b, s),
  multiply: (b, s) => b * s,
  'color-burn': burn,
  'linear-burn': (b, s) => Math.max(0, b + s - 1),
  lighten: (b, s) => Math.max(b, s),
  screen: (b, s) => 1 - (1 - b) * (1 - s),
  'color-dodge': dodge,
  lighter: (b, s) => Math.min(1, b + s),
  overlay: (b, s) => (b < 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s)),
  'soft-light': (b, s) => (s <= 0.5 ? 2 * b * s + b * b * (1 - 2 * s) : 2 * b * (1 - s) + Math.sqrt(b) * (2 * s - 1)),
  'hard-light': (b, s) => (s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s)),
  'vivid-light': (b, s) => (s <= 0.5 ? (s === 0 ? 0 : Math.max(0, 1 - (1 - b) / (2 * s))) : (s === 1 ? 1 : Math.min(1, b / (2 - 2 * s)))),
  'linear-light': (b, s) => Math.min(1, Math.max(0, b + 2 * s - 1)),
  'pin-light': (b, s) => (s <= 0.5 ? Math.min(b, 2 * s) : Math.max(b, 2 * s - 1)),
  // A sum of exactly one is black, over white white (see the hard mix ties below).
  'hard-mix': (b, s, opacity) => (b + s * opacity > 1 + 1e-9 || b >= 1 ? 1 : 0),
  difference: (b, s) => Math.abs(b - s),
  exclusion: (b, s) => b + s - 2 * b * s,
  subtract: (b, s) => Math.max(0, b - s),
  divide: (b, s) => (s === 0 ? (b === 0 ? 0 : 1) : Math.min(1, b / s)),
};
const L = (c) => 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];
function clip(c) {
  const l = L(c), n = Math.min(...c), x = Math.max(...c);
  if (n < 0) c = c.map((v) => l + ((v - l) * l) / (l - n));
  if (x > 1) c = c.map((v) => l + ((v - l) * (1 - l)) / (x - l));
  return c;
}
const set_lum = (c, l) => clip(c.map((v) => v + l - L(c)));
const S = (c) => Math.max(...c) - Math.min(...c);
function set_sat(c, s) {
  const i = [0, 1, 2].sort((a, b) => c[a] - c[b]);
  const out = [0, 0, 0];
  if (c[i[2]] > c[i[0]]) {
    out[i[1]] = ((c[i[1]] - c[i[0]]) * s) / (c[i[2]] - c[i[0]]);
    out[i[2]] = s;
  }
  return out;
}
const NON_SEPARABLE = {
  hue: (b, s) => set_lum(set_sat(s, S(b)), L(b)),
  saturation: (b, s) => set_lum(set_sat(b, S(s)), L(b)),
  color: (b, s) => set_lum(s, L(b)),
  luminosity: (b, s) => set_lum(b, L(s)),
  'darker-color': (b, s) => (L(s) < L(b) ? s : b),
  'lighter-color': (b, s) => (L(s) > L(b) ? s : b),
};

// Source colour s at coverage as over backdrop b at coverage ab: [r, g, b, a] 0..255.
function expected_blend(mode, b255, ab, s255, as, opacity) {
  const b = b255.map((v) => v / 255), s = s255.map((v) => v / 255);
  const mixed = NON_SEPARABLE[mode] ? NON_SEPARABLE[mode](b, s) : b.map((v, i) => SEPARABLE[mode](v, s[i], opacity));
  const ao = as + ab * (1 - as);
  return [0, 1, 2].map((i) => (255 * (as * ((1 - ab) * s[i] + ab * mixed[i]) + (1 - as) * ab * b[i])) / ao).concat([ao * 255]);
}

function near(actual, expected, tolerance, what) {
  for (let i = 0; i < expected.length; i++) {
    assert.ok(Math.abs(actual[i] - expected[i]) <= tolerance, `${what}: got [${actual}], expected [${expected.map((v) => Math.round(v))}]`);
  }
}

const BOX = (left, top, w, hh) => ({ left, top, width: w, height: hh });
const solid = (w, hh, c) => h.solid(w, hh, c);
// A one-row picture of the given pixels ([r, g, b, a] each).
const solid_row = (pixels) => h.data_uri(h.make_png(pixels.length, 1, (x) => pixels[x]));

async function open_doc(page, doc) {
  await h.open_in_page(page, h.project_file('tree.layova', Object.assign({ success: true }, doc)));
}

async function pixel(page, x, y) {
  return page.evaluate(([x, y]) => window.layovaEditor.pixel(x, y), [x, y]);
}

const MODES = Object.keys(SEPARABLE).concat(Object.keys(NON_SEPARABLE));
const BACKDROPS = [[200, 120, 40], [30, 90, 220]];
const SOURCE = [90, 200, 150];

test('every blend mode composites by its formula, with coverage and opacity', async () => {
  const s = await h.session();
  try {
    // Per mode a column: two opaque backdrops (rows 0 and 1) and a half-transparent
    // one (row 2), under the source at 60 % opacity (and alpha 200 in row 2).
    const layers = [];
    MODES.forEach((mode, i) => {
      layers.push(h.layer(`s${i}`, mode, BOX(i * 4, 0, 4, 12), h.data_uri(h.make_png(4, 12, (x, y) => (y < 8 ? [...SOURCE, 255] : [...SOURCE, 200]))),
        { blendMode: mode, opacity: 0.6 }));
    });
    MODES.forEach((mode, i) => {
      layers.push(h.layer(`b${i}`, `under ${mode}`, BOX(i * 4, 0, 4, 12), h.data_uri(h.make_png(4, 12, (x, y) => (y < 4 ? [...BACKDROPS[0], 255] : y < 8 ? [...BACKDROPS[1], 255] : [...BACKDROPS[0], 128])))));
    });
    await open_doc(s.page, { width: MODES.length * 4, height: 12, layers });
    for (const [i, mode] of MODES.entries()) {
      near(await pixel(s.page, i * 4 + 1, 1), expected_blend(mode, BACKDROPS[0], 1, SOURCE, 0.6, 0.6), 1.5, `${mode} over backdrop 1`);
      near(await pixel(s.page, i * 4 + 1, 5), expected_blend(mode, BACKDROPS[1], 1, SOURCE, 0.6, 0.6), 1.5, `${mode} over backdrop 2`);
      near(await pixel(s.page, i * 4 + 1, 9), expected_blend(mode, BACKDROPS[0], 128 / 255, SOURCE, 0.6 * 200 / 255, 0.6), 1.5, `${mode} over a half-transparent backdrop`);
    }
    // Dissolve: every pixel is either the backdrop or the source, and both occur.
    const doc = {
      width: 32, height: 32, layers: [
        h.layer('d', 'dissolve', BOX(0, 0, 32, 32), solid(32, 32, [...SOURCE, 255]), { blendMode: 'dissolve', opacity: 0.5 }),
        h.layer('bg', 'bg', BOX(0, 0, 32, 32), solid(32, 32, [...BACKDROPS[0], 255])),
      ],
    };
    await open_doc(s.page, doc);
    const seen = await s.page.evaluate(() => {
      const out = { src: 0, back: 0, other: 0 };
      for (let y = 0; y < 32; y++) for (let x = 0; x < 32; x++) {
        const p = window.layovaEditor.pixel(x, y);
        if (p[0] === 90 && p[1] === 200) out.src++; else if (p[0] === 200 && p[1] === 120) out.back++; else out.other++;
      }
      return out;
    });
    assert.equal(seen.other, 0, 'dissolve mixes no colours');
    assert.ok(seen.src > 300 && seen.back > 300, `dissolve at 50 % shows about half of each: ${JSON.stringify(seen)}`);
    // Hard mix where backdrop and source sum to exactly one level 255: black, as
    // Photoshop makes it, but white over a white backdrop (red: 236 + 19, 0 + 255, 255 + 0).
    const ties = {
      width: 3, height: 1, layers: [
        h.layer('hm', 'hard mix', BOX(0, 0, 3, 1), h.data_uri(h.make_png(3, 1, (x) => [[19, 0, 0, 255], [255, 0, 0, 255], [0, 0, 0, 255]][x])), { blendMode: 'hard-mix' }),
        h.layer('bg', 'bg', BOX(0, 0, 3, 1), h.data_uri(h.make_png(3, 1, (x) => [[236, 0, 0, 255], [0, 0, 0, 255], [255, 0, 0, 255]][x]))),
      ],
    };
    await open_doc(s.page, ties);
    assert.deepEqual([await pixel(s.page, 0, 0), await pixel(s.page, 1, 0), await pixel(s.page, 2, 0)].map((p) => p[0]), [0, 0, 255], 'hard mix at a sum of one');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// Colours under every adjustment column, and what each kind must make of them.
const PROBES = [[200, 120, 40], [30, 90, 220], [128, 128, 128]];
const ADJUSTMENTS = [
  { adj: { kind: 'invert' }, f: (c) => c.map((v) => 255 - v) },
  { adj: { kind: 'levels', channels: [{ inBlack: 20, inWhite: 220, outBlack: 10, outWhite: 240, gamma: 1 }] },
    f: (c) => c.map((v) => 10 + Math.min(1, Math.max(0, (v - 20) / 200)) * 230) },
  { adj: { kind: 'levels', channels: [{ inBlack: 0, inWhite: 255, outBlack: 0, outWhite: 255, gamma: 2 }, { inBlack: 0, inWhite: 128, outBlack: 0, outWhite: 255, gamma: 1 }] },
    f: (c) => [Math.min(1, c[0] / 128), c[1] / 255, c[2] / 255].map((v) => 255 * v ** 0.5) },
  // A curve through its points; between two points on a line it is that line.
  { adj: { kind: 'curves', curves: [{ channel: 0, points: [[0, 255], [255, 0]] }] }, f: (c) => c.map((v) => 255 - v) },
  { adj: { kind: 'curves', curves: [{ channel: 2, points: [[0, 0], [255, 128]] }] }, f: (c) => [c[0], c[1] * 128 / 255, c[2]] },
  { adj: { kind: 'posterize', levels: 2 }, f: (c) => c.map((v) => (v >= 128 ? 255 : 0)) },
  // In a 16-bit document the runs split 0..1: with 3 levels, 85 is already the middle one.
  { adj: { kind: 'posterize', levels: 3, depth: 16 }, f: (c) => c.map((v) => (v >= 170 ? 255 : v >= 85 ? 128 : 0)) },
  // Photoshop's luminance (30 R + 59 G + 11 B) / 100 makes [30, 90, 220] 86.3: in an
  // 8-bit document it counts in whole levels (86, under a cut at 86.2), in a 16-bit
  // one unrounded (over it). 0.299/0.587/0.114 weights would make it 86.9.
  { adj: { kind: 'threshold', level: 86.2 }, f: (c) => (c === PROBES[1] ? [0, 0, 0] : [255, 255, 255]) },
  { adj: { kind: 'threshold', level: 86.2, depth: 16 }, f: () => [255, 255, 255] },
  // One stop doubles the light, through a 2.2 power curve (1.74 in greyscale documents).
  { adj: { kind: 'exposure', exposure: 1, offset: 0, gamma: 1 }, f: (c) => c.map((v) => 255 * Math.min(1, (v / 255) ** 2.2 * 2) ** (1 / 2.2)) },
  { adj: { kind: 'exposure', exposure: -1, offset: 0, gamma: 1, mode: 'grayscale' }, f: (c) => c.map((v) => 255 * ((v / 255) ** 1.74 / 2) ** (1 / 1.74)) },
  { adj: { kind: 'channelMixer', monochrome: false, red: [0, 100, 0, 0], green: [100, 0, 0, 0], blue: [0, 0, 50, 0] }, f: (c) => [c[1], c[0], c[2] / 2] },
  { adj: { kind: 'gradientMap', stops: [{ location: 0, color: { r: 0, g: 0, b: 255 } }, { location: 1, color: { r: 255, g: 255, b: 0 } }] },
    f: (c) => { const y = Math.round(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]); return [y, y, 255 - y]; } },
  { adj: { kind: 'hueSaturation', colorize: false, master: { hue: 0, saturation: -100, lightness: 0 }, ranges: [] },
    f: (c) => { const l = (Math.max(...c) + Math.min(...c)) / 2; return [l, l, l]; } },
  // +20 % saturation spreads the channels from their middle by 1 / 0.8 (HSL's
  // saturation would give [216, 120, 24] for the first colour).
  { adj: { kind: 'hueSaturation', colorize: false, master: { hue: 0, saturation: 20, lightness: 0 }, ranges: [] },
    f: (c) => (c === PROBES[0] ? [220, 120, 20] : c === PROBES[1] ? [6.25, 81.25, 243.75] : c) },
  // A colour range's lightness moves the channels relative to each other only: -50 %
  // halves their rise over the smallest (the orange, hue 30), +50 % halves their fall
  // under the largest (the blue, hue 221); the grey stays.
  { adj: { kind: 'hueSaturation', colorize: false, master: { hue: 0, saturation: 0, lightness: 0 },
    ranges: [{ range: [0, 10, 50, 60], hue: 0, saturation: 0, lightness: -50 }, { range: [190, 200, 240, 250], hue: 0, saturation: 0, lightness: 50 }] },
  f: (c) => (c === PROBES[0] ? [120, 80, 40] : c === PROBES[1] ? [125, 155, 220] : c) },
  // Colour ranges' saturations add as spread excesses (s below 0, 1 / (1 - s) - 1 above):
  // +89 and -92 on the orange's hues spread it by 1 + 8.09 - 0.92, held at full
  // saturation (a plain sum, -3 %, would leave it nearly as it is).
  { adj: { kind: 'hueSaturation', colorize: false, master: { hue: 0, saturation: 0, lightness: 0 },
    ranges: [{ range: [0, 10, 50, 60], hue: 0, saturation: 89, lightness: 0 }, { range: [0, 10, 50, 60], hue: 0, saturation: -92, lightness: 0 }] },
  f: (c) => (c === PROBES[0] ? [240, 120, 0] : c) },
  // The ranges' saturation comes after the master's: -99 % leaves 0.01 of the spread, a
  // range's +100 multiplies it by 128 (not to full saturation).
  { adj: { kind: 'hueSaturation', colorize: false, master: { hue: 0, saturation: -99, lightness: 0 },
    ranges: [{ range: [0, 10, 50, 60], hue: 0, saturation: 100, lightness: 0 }] },
  f: (c) => (c === PROBES[0] ? [120 + 80 * 1.28, 120, 120 - 80 * 1.28] : c === PROBES[1] ? [124.05, 124.65, 125.95] : c) },
  // Colorize takes the colour's HSL lightness (the middle of its largest and smallest
  // channel), not its luminance, and gives it the hue and saturation.
  { adj: { kind: 'hueSaturation', colorize: true, colorization: { hue: 0, saturation: 50, lightness: 0 }, master: { hue: 0, saturation: 0, lightness: 0 }, ranges: [] },
    f: (c) => { const l = (Math.max(...c) + Math.min(...c)) / 510, q = l < 0.5 ? l * 1.5 : l + 0.5 - l * 0.5, p = 2 * l - q; return [255 * q, 255 * p, 255 * p]; } },
  // Legacy brightness adds its value in levels; contrast then scales about the middle.
  { adj: { kind: 'brightnessContrast', brightness: 20, contrast: 0, legacy: true }, f: (c) => c.map((v) => Math.min(255, v + 20)) },
  { adj: { kind: 'brightnessContrast', brightness: 10, contrast: 50, legacy: true }, f: (c) => c.map((v) => Math.min(255, Math.max(0, (v + 10 - 127.5) * 2 + 127.5))) },
  // The current form keeps black and white: brightness 1 - (1 - x)^(e^(b / 119.4)), then
  // contrast as a logistic S about level 127 rescaled to meet 0 and 1;
  // zero settings change nothing.
  { adj: { kind: 'brightnessContrast', brightness: 0, contrast: 0, legacy: false }, f: (c) => c },
  { adj: { kind: 'brightnessContrast', brightness: 23, contrast: 70, legacy: false },
    f: (c) => c.map((v) => {
      const x = 1 - (1 - v / 255) ** Math.exp(23 / 119.4), a = 8.9 * 0.7 ** 1.27;
      const s = (u) => 1 / (1 + Math.exp(-a * (u - 127 / 255)));
      return 255 * (s(x) - s(0)) / (s(1) - s(0));
    }) },
  // The rest: the kind must change a colour and leave no page error.
  { adj: { kind: 'colorBalance', shadows: [0, 0, 0], midtones: [60, 0, -60], highlights: [0, 0, 0], preserveLuminosity: false } },
  { adj: { kind: 'blackWhite', red: 40, yellow: 60, green: 40, cyan: 60, blue: 20, magenta: 80, tint: false } },
  { adj: { kind: 'photoFilter', color: { r: 236, g: 138, b: 0 }, density: 50, preserveLuminosity: true } },
  { adj: { kind: 'selectiveColor', absolute: false, reds: [-50, 20, 20, 0], yellows: [0, 0, 0, 0], greens: [0, 0, 0, 0], cyans: [0, 0, 0, 0], blues: [30, 0, 0, 0], magentas: [0, 0, 0, 0], whites: [0, 0, 0, 0], neutrals: [0, 0, 0, 20], blacks: [0, 0, 0, 0] } },
  { adj: { kind: 'vibrance', vibrance: 50, saturation: 20 } },
  { adj: { kind: 'colorLookup', cube: `LUT_3D_SIZE 2\n${[0, 1].flatMap((b) => [0, 1].flatMap((g) => [0, 1].map((r) => `${1 - r} ${1 - g} ${1 - b}`))).join('\n')}\n` }, f: (c) => c.map((v) => 255 - v) },
];

test('every adjustment kind applies to what lies below it in its group, by its formula', async () => {
  const s = await h.session();
  try {
    // Per kind an isolated group: the probe colours (rows of 2 px) and the adjustment
    // over them, so each adjustment sees its own column alone.
    const layers = [];
    const groups = [];
    ADJUSTMENTS.forEach((a, i) => {
      const g = `g${i}`;
      groups.push({ id: g, name: a.adj.kind, parent: null, visible: true, opacity: 1, blendKey: 'norm', blendMode: 'source-over' });
      layers.push(h.layer(`a${i}`, a.adj.kind, BOX(i * 2, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { parent: g, adjustment: a.adj }));
      layers.push(h.layer(`p${i}`, 'probes', BOX(i * 2, 0, 2, 6), h.data_uri(h.make_png(2, 6, (x, y) => [...PROBES[y >> 1], 255])), { parent: g }));
    });
    await open_doc(s.page, { width: ADJUSTMENTS.length * 2, height: 6, layers, groups });
    for (const [i, a] of ADJUSTMENTS.entries()) {
      for (const [k, probe] of PROBES.entries()) {
        const got = await pixel(s.page, i * 2, k * 2);
        if (a.f) near(got, a.f(probe).concat([255]), 2.5, `${a.adj.kind} ${JSON.stringify(a.adj).slice(0, 60)} on [${probe}]`);
        else if (k === 0) assert.ok(got.slice(0, 3).some((v, c) => Math.abs(v - probe[c]) > 3), `${a.adj.kind} changes [${probe}]: [${got}]`);
      }
    }
    // Opacity and a blend mode of the adjustment: an inverted copy at 50 % is grey.
    const doc = {
      width: 4, height: 2, layers: [
        h.layer('inv', 'Invert', BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { adjustment: { kind: 'invert' }, opacity: 0.5 }),
        h.layer('inv2', 'Invert multiply', BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { adjustment: { kind: 'invert' }, blendMode: 'multiply', visible: false }),
        h.layer('bg', 'bg', BOX(0, 0, 4, 2), solid(4, 2, [200, 100, 0, 255])),
      ],
    };
    await open_doc(s.page, doc);
    near(await pixel(s.page, 2, 1), [127.5, 127.5, 127.5, 255], 1.5, 'invert at 50 %');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

const RED = [220, 40, 40], BLUE = [40, 60, 220], GREY = [128, 128, 128], WHITE = [255, 255, 255];

test('groups: pass-through and isolated blending, opacity, visibility, clipping inside groups, clipped adjustments, artboards', async () => {
  const s = await h.session();
  try {
    const group = (id, extra) => Object.assign({ id, name: id, parent: null, visible: true, opacity: 1, blendKey: 'pass', blendMode: 'source-over', artboard: null }, extra);
    const px = (id, x, c, extra) => h.layer(id, id, BOX(x, 0, 4, 4), solid(4, 4, [...c, 255]), extra);
    const bg = h.layer('bg', 'bg', BOX(0, 0, 40, 8), solid(40, 8, [...GREY, 255]));
    const doc = {
      width: 40, height: 8,
      groups: [
        group('pass'),                                           // x 0: multiply passes through to the grey
        group('iso', { blendKey: 'norm' }),                      // x 4: multiply inside an isolated group sees nothing
        group('half', { blendKey: 'norm', opacity: 0.5 }),       // x 8: isolated at 50 %
        group('hidden', { visible: false }),                     // x 12
        group('clip'),                                           // x 16: a clipped layer inside a group
        group('passhalf', { opacity: 0.5 }),                     // x 20: pass-through at 50 %
        group('board', { blendKey: 'norm', artboard: { rect: BOX(28, 0, 4, 8), color: { r: 255, g: 255, b: 255 } } }),  // x 28
        group('outer', { blendKey: 'mul ', blendMode: 'multiply' }),  // x 32: nested, isolated multiply
        group('inner', { parent: 'outer' }),
      ],
      layers: [
        px('m1', 0, RED, { parent: 'pass', blendMode: 'multiply' }),
        px('m2', 4, RED, { parent: 'iso', blendMode: 'multiply' }),
        px('h1', 8, RED, { parent: 'half' }),
        px('x1', 12, RED, { parent: 'hidden' }),
        h.layer('c2', 'clipped', BOX(16, 0, 4, 8), solid(4, 8, [...BLUE, 255]), { parent: 'clip', clipping: true }),
        h.layer('c1', 'base', BOX(16, 0, 4, 4), solid(4, 4, [...RED, 255]), { parent: 'clip' }),
        px('p1', 20, RED, { parent: 'passhalf', blendMode: 'multiply' }),
        // A clipped invert changes its base only; the grey beside the base stays.
        h.layer('ci', 'clipped invert', BOX(24, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { clipping: true, adjustment: { kind: 'invert' } }),
        h.layer('cb', 'invert base', BOX(24, 0, 2, 4), solid(2, 4, [...RED, 255])),
        h.layer('b1', 'on board', BOX(28, 0, 4, 4), solid(4, 4, [0, 0, 0, 0]), { parent: 'board' }),
        px('n1', 32, RED, { parent: 'inner' }),
        bg,
      ],
    };
    await open_doc(s.page, doc);
    const mul = RED.map((v, i) => (v * GREY[i]) / 255);
    near(await pixel(s.page, 1, 1), mul, 1.5, 'pass-through: multiply reaches the grey below the group');
    near(await pixel(s.page, 5, 1), RED, 1.5, 'isolated: multiply has no backdrop inside the group');
    near(await pixel(s.page, 9, 1), RED.map((v, i) => (v + GREY[i]) / 2), 1.5, 'isolated group at 50 %');
    near(await pixel(s.page, 13, 1), GREY, 0, 'hidden group');
    near(await pixel(s.page, 17, 1), BLUE, 1.5, 'clipped layer over its base inside a group');
    near(await pixel(s.page, 17, 6), GREY, 0, 'clipped layer outside its base');
    near(await pixel(s.page, 21, 1), mul.map((v, i) => (v + GREY[i]) / 2), 1.5, 'pass-through group at 50 %');
    near(await pixel(s.page, 24, 1), RED.map((v) => 255 - v), 1.5, 'clipped adjustment on its base');
    near(await pixel(s.page, 24, 6), GREY, 0, 'clipped adjustment leaves the rest');
    near(await pixel(s.page, 29, 6), WHITE, 0, 'artboard background');
    near(await pixel(s.page, 33, 1), mul, 1.5, 'nested group inside an isolated multiply group');

    // Group visibility and opacity from the layers panel, with undo.
    await s.page.locator('#layers li[data-id="half"] .eye').click();
    near(await pixel(s.page, 9, 1), GREY, 0, 'group hidden from the panel');
    await s.page.locator('#view').focus();
    await s.page.keyboard.press('Control+z');
    near(await pixel(s.page, 9, 1), RED.map((v, i) => (v + GREY[i]) / 2), 1.5, 'undo shows it again');
    await s.page.locator('#layers li[data-id="iso"]').click();
    await s.page.selectOption('#prop-blend', 'pass-through');
    near(await pixel(s.page, 5, 1), mul, 1.5, 'the group switched to pass-through');
    await s.page.fill('#prop-opacity-number', '0');
    near(await pixel(s.page, 5, 1), GREY, 1, 'group opacity 0');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// Members' pictures hold their group's mask (as the import gives them); the page takes
// it out and applies it to what the group makes of its backdrop. Two inverts in a
// pass-through group with a 50 % mask leave the backdrop as it is; cut apart, each at
// half strength, they would make it grey. A clipping base's interior effects go over
// what is clipped to it. Both survive a save: the pictures are noisy, so that the page
// keeps them as image files, not as text.
test('a group mask applies to what the group makes; interior effects go over the clipped layers; both are saved', async () => {
  const s = await h.session();
  try {
    const W = 64, HH = 32, B = [200, 120, 40], GREEN = [0, 200, 0];
    const noise = (x, y) => (x * 73 + y * 151 + x * y * 7) % 256;
    const half = h.data_uri(h.make_png(W, HH, (x, y) => [noise(x, y), 255 - noise(x, y), 90, 128]));
    const over = (x, y) => [noise(x, y), 0, 255, 128];
    const inv = (id) => h.layer(id, id, BOX(0, 0, W, HH), half, { parent: 'g', adjustment: { kind: 'invert', mask: true } });
    const base = h.data_uri(h.make_png(W - 16, HH, (x, y) => [255, noise(x, y), 0, 255]));
    await open_doc(s.page, {
      width: W, height: HH,
      groups: [{ id: 'g', name: 'g', parent: null, visible: true, opacity: 1, blendKey: 'pass', blendMode: 'source-over', artboard: null, mask: half }],
      layers: [
        inv('i1'), inv('i2'),
        h.layer('c', 'clipped', BOX(16, 0, W - 16, HH), solid(W - 16, HH, [...GREEN, 255]), { clipping: true }),
        h.layer('b', 'base', BOX(16, 0, W - 16, HH), base, {
          interiorEffects: { under: base, over: h.data_uri(h.make_png(W - 16, HH, (x, y) => over(x + 16, y))) } }),
        h.layer('bg', 'bg', BOX(0, 0, W, HH), solid(W, HH, [...B, 255])),
      ],
    });
    const tinted = GREEN.map((v, k) => v + (over(20, 1)[k] - v) * (128 / 255)).concat([255]);
    const check = async (when) => {
      near(await pixel(s.page, 1, 1), B, 1.5, `two inverts under a half mask (${when})`);
      near(await pixel(s.page, 20, 1), tinted, 1.5, `the base's interior effects over its clipped layer (${when})`);
    };
    await check('opened');
    const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#save-button')]);
    const file = fs.readFileSync(await download.path());
    const saved = JSON.parse(file.toString('utf8'));
    assert.match(saved.groups[0].mask, /^data:image\/png;base64,/);
    assert.match(saved.layers.find((l) => l.id === 'b').interiorEffects.over, /^data:image\/png;base64,/);
    await s.page.goto(`${s.server.url}/`);
    await h.open_in_page(s.page, { name: 'tree.layova', mimeType: 'application/json', buffer: file });
    await check('reopened');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('clipping with groups: a pass-through or isolated group as the base, a group clipped to a layer', async () => {
  const s = await h.session();
  try {
    const group = (id, extra) => Object.assign({ id, name: id, parent: null, visible: true, opacity: 1, blendKey: 'pass', blendMode: 'source-over', artboard: null }, extra);
    const doc = {
      width: 16, height: 8,
      groups: [
        group('pass'),                                   // x 0: the base passes through (multiply sees the grey)
        group('soft'),                                   // x 4: a half-covering pass-through base
        group('iso', { blendKey: 'norm' }),              // x 8: an isolated base
        group('clipped', { blendKey: 'norm', clipping: true }),  // x 12: a group clipped to the layer below it
      ],
      layers: [
        // Clipped layers (to the group below each) reach over the whole column; the bases cover its top half.
        h.layer('c1', 'lighten', BOX(0, 0, 4, 8), solid(4, 8, [...BLUE, 255]), { clipping: true, blendMode: 'lighten' }),
        h.layer('m1', 'multiply', BOX(0, 0, 4, 4), solid(4, 4, [...RED, 255]), { parent: 'pass', blendMode: 'multiply' }),
        h.layer('c2', 'normal', BOX(4, 0, 4, 8), solid(4, 8, [...BLUE, 255]), { clipping: true }),
        h.layer('m2', 'half', BOX(4, 0, 4, 4), solid(4, 4, [...RED, 128]), { parent: 'soft' }),
        h.layer('c3', 'multiply', BOX(8, 0, 4, 8), solid(4, 8, [...BLUE, 255]), { clipping: true, blendMode: 'multiply' }),
        h.layer('m3', 'in isolated', BOX(8, 0, 4, 4), solid(4, 4, [...RED, 255]), { parent: 'iso', blendMode: 'multiply' }),
        h.layer('g4', 'in clipped group', BOX(12, 0, 4, 8), solid(4, 8, [...BLUE, 255]), { parent: 'clipped' }),
        h.layer('b4', 'base layer', BOX(12, 0, 4, 4), solid(4, 4, [...RED, 255])),
        h.layer('bg', 'bg', BOX(0, 0, 16, 8), solid(16, 8, [...GREY, 255])),
      ],
    };
    await open_doc(s.page, doc);
    const mul = expected_blend('multiply', GREY, 1, RED, 1, 1).slice(0, 3);
    near(await pixel(s.page, 1, 1), expected_blend('lighten', mul, 1, BLUE, 1, 1), 1.5, 'clipped to a pass-through group: blends with what the group made of the grey');
    near(await pixel(s.page, 1, 6), GREY, 0, 'nothing clipped outside the group');
    near(await pixel(s.page, 5, 1), expected_blend('source-over', GREY, 1, BLUE, 128 / 255, 1), 1.5, 'a half-covering group keeps its share for the clipped layer');
    near(await pixel(s.page, 9, 1), expected_blend('multiply', RED, 1, BLUE, 1, 1), 1.5, 'clipped to an isolated group: blends with the group alone');
    near(await pixel(s.page, 13, 1), BLUE, 0, 'a group clipped to a layer shows on it');
    near(await pixel(s.page, 13, 6), GREY, 0, 'and nowhere else');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('bad structure members: an unknown adjustment kind, a missing parent and a cycle of parents show the layers flat', async () => {
  const s = await h.session();
  try {
    const doc = {
      width: 12, height: 4,
      groups: [
        { id: 'a', name: 'A', parent: 'b', visible: false, opacity: 1, blendKey: 'norm' },
        { id: 'b', name: 'B', parent: 'a', visible: false, opacity: 1, blendKey: 'norm' },
        { id: 'c', name: 'C', parent: 42, visible: true, opacity: 1, blendKey: 'bogus', artboard: 'no' },
      ],
      layers: [
        h.layer('u', 'unknown kind', BOX(0, 0, 4, 4), solid(4, 4, [...RED, 255]), { adjustment: { kind: 'warp-drive', amount: 3 } }),
        h.layer('m', 'missing parent', BOX(4, 0, 4, 4), solid(4, 4, [...BLUE, 255]), { parent: 'nowhere' }),
        h.layer('y', 'in a cycle', BOX(8, 0, 4, 4), solid(4, 4, [...RED, 255]), { parent: 'a' }),
        h.layer('z', 'bad adjustment', BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { adjustment: 'levels' }),
      ],
    };
    await open_doc(s.page, doc);
    near(await pixel(s.page, 1, 1), RED, 0, 'a layer of unknown adjustment kind shows as a layer');
    near(await pixel(s.page, 5, 1), BLUE, 0, 'a layer whose parent is missing shows');
    near(await pixel(s.page, 9, 1), RED, 0, 'a layer in a cycle of hidden groups shows at the top level');
    for (const id of ['u', 'm', 'y']) assert.equal(await s.page.locator(`#layers li[data-id="${id}"] .eye`).count(), 1, `${id} has its row`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a project with groups and adjustments saves and reopens the same; a newer format is refused', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const doc = {
      width: 20, height: 8,
      groups: [
        { id: 'g', name: 'Folder', parent: null, visible: true, opacity: 1, blendKey: 'norm', blendMode: 'source-over', artboard: null },
        { id: 'k', name: 'Inner', parent: 'g', visible: true, opacity: 1, blendKey: 'pass', blendMode: 'source-over', artboard: null },
      ],
      layers: [
        h.layer('lv', 'Levels', BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { parent: 'k', adjustment: { kind: 'invert' } }),
        h.layer('r', 'Red', BOX(0, 0, 10, 8), solid(10, 8, [...RED, 255]), { parent: 'k' }),
        h.layer('bg', 'Background', BOX(0, 0, 20, 8), solid(20, 8, [...GREY, 255])),
      ],
    };
    await open_doc(page, doc);
    // The folders start closed; opening shows their members as rows.
    assert.equal(await page.locator('#layers li[data-id="r"]').count(), 0);
    await page.locator('#layers li[data-id="g"] .twisty').click();
    await page.locator('#layers li[data-id="k"] .twisty').click();
    assert.equal(await page.locator('#layers li[data-id="r"]').count(), 1);
    assert.match(await page.locator('#layers li[data-id="lv"] .meta').textContent(), /Invert/);
    // Moving a layer into a folder by dragging its row, undone: the same layer object
    // is back at the top level.
    const parent_of = (id) => page.evaluate((id) => window.layovaEditor.document().layers.find((l) => l.id === id).parent, id);
    await page.locator('#layers li[data-id="bg"]').dragTo(page.locator('#layers li[data-id="r"]'), { targetPosition: { x: 40, y: 2 } });
    assert.equal(await parent_of('bg'), 'k');
    assert.deepEqual(await page.evaluate(() => window.layovaEditor.document().layers.map((l) => l.id)), ['lv', 'bg', 'r']);
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.equal(await parent_of('bg'), null);
    assert.deepEqual(await page.evaluate(() => window.layovaEditor.document().layers.map((l) => l.id)), ['lv', 'r', 'bg']);
    await page.locator('#layers li[data-id="g"]').click();
    await page.fill('#prop-opacity-number', '50');
    await page.locator('#layers li[data-id="g"]').click();
    await page.selectOption('#prop-blend', 'screen');
    const before = await pixel(page, 2, 2);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(saved.layovaProject.format, 2);
    assert.deepEqual(saved.groups.map((g) => [g.id, g.parent]), [['g', null], ['k', 'g']]);
    assert.equal(saved.groups[0].opacity, 0.5);
    assert.equal(saved.groups[0].blendKey, 'scrn');
    assert.deepEqual(saved.layers.map((l) => [l.id, l.parent]), [['lv', 'k'], ['r', 'k'], ['bg', null]]);
    assert.deepEqual(saved.layers[0].adjustment, { kind: 'invert' });

    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, { name: 'tree.layova', mimeType: 'application/json', buffer: fs.readFileSync(await download.path()) });
    near(await pixel(page, 2, 2), before, 0, 'the reopened composite');
    const reopened = await page.evaluate(() => window.layovaEditor.document());
    assert.deepEqual(reopened.groups.map((g) => [g.id, g.parent, g.opacity]), [['g', null, 0.5], ['k', 'g', 1]]);

    saved.layovaProject.format = 99;
    await assert.rejects(h.open_in_page(page, h.project_file('future.layova', saved)), /newer Layova/);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// sRGB's transfer curve, for documents that composite in linear light.
const to_linear = (v) => { v /= 255; return 255 * (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4); };
const to_srgb = (v) => { v = Math.min(1, Math.max(0, v / 255)); return 255 * (v <= 0.0031308 ? v * 12.92 : 1.055 * v ** (1 / 2.4) - 0.055); };
// expected_blend in linear light: the colours decoded, blended, the result encoded.
function expected_linear(mode, b, ab, s, as, opacity) {
  const out = expected_blend(mode, b.map(to_linear), ab, s.map(to_linear), as, opacity);
  return out.slice(0, 3).map(to_srgb).concat([out[3]]);
}

test('a 32-bit document composites in linear light, in the view and the export, and keeps its depth when saved', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const SRC = [90, 200, 150];
    const doc = {
      width: 16, height: 4, depth: 32, colorMode: 'rgb',
      layers: [
        h.layer('half', 'Red at 50 %', BOX(0, 0, 4, 4), solid(4, 4, [...RED, 255]), { opacity: 0.5 }),
        h.layer('mul', 'Multiply', BOX(4, 0, 4, 4), solid(4, 4, [...SRC, 200]), { blendMode: 'multiply', opacity: 0.6 }),
        h.layer('scr', 'Screen', BOX(8, 0, 4, 4), solid(4, 4, [...SRC, 255]), { blendMode: 'screen' }),
        h.layer('soft', 'Over half a backdrop', BOX(12, 0, 4, 4), solid(4, 4, [...RED, 160])),
        h.layer('bg', 'Backdrop', BOX(0, 0, 12, 4), solid(12, 4, [...BLUE, 255])),
        h.layer('bg2', 'Half backdrop', BOX(12, 0, 4, 4), solid(4, 4, [...GREY, 128])),
      ],
    };
    const cases = [
      [1, expected_linear('source-over', BLUE, 1, RED, 0.5, 0.5), expected_blend('source-over', BLUE, 1, RED, 0.5, 0.5), 'normal at 50 %'],
      [5, expected_linear('multiply', BLUE, 1, SRC, 0.6 * 200 / 255, 0.6), expected_blend('multiply', BLUE, 1, SRC, 0.6 * 200 / 255, 0.6), 'multiply with coverage and opacity'],
      [9, expected_linear('screen', BLUE, 1, SRC, 1, 1), expected_blend('screen', BLUE, 1, SRC, 1, 1), 'screen'],
      [13, expected_linear('source-over', GREY, 128 / 255, RED, 160 / 255, 1), expected_blend('source-over', GREY, 128 / 255, RED, 160 / 255, 1), 'over a half-transparent backdrop'],
    ];
    // The figures differ from the sRGB blend by more than the tolerance, so the test tells them apart.
    for (const [, lin, srgb, what] of cases) assert.ok(lin.slice(0, 3).some((v, i) => Math.abs(v - srgb[i]) > 6), `${what}: linear and sRGB differ`);
    await open_doc(page, doc);
    for (const [x, lin, , what] of cases) near(await pixel(page, x, 1), lin, 1.5, `${what} in linear light`);
    // The view shows the same picture (the opaque columns; the rest lies over the page's backdrop).
    await page.evaluate(() => window.layovaEditor.show_selection(false));
    await h.wait_drawn(page);
    const zoom = (await page.evaluate(() => window.layovaEditor.document_rect())).width / doc.width;
    for (const [x, lin, , what] of cases.slice(0, 3)) {
      near(await h.pixel_on_screen(page, Math.floor((x + 0.5) * zoom), Math.floor(1.5 * zoom)), lin.slice(0, 3), 2, `${what} in the view`);
    }
    // A document without a depth composites as 8-bit, as before.
    await open_doc(page, Object.assign({}, doc, { depth: undefined }));
    near(await pixel(page, 1, 1), cases[0][2], 1.5, 'normal at 50 % in an 8-bit document');
    await open_doc(page, doc);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(saved.depth, 32);
    assert.equal(saved.colorMode, 'rgb');
    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, { name: 'deep.layova', mimeType: 'application/json', buffer: fs.readFileSync(await download.path()) });
    for (const [x, lin, , what] of cases) near(await pixel(page, x, 1), lin, 1.5, `${what}, reopened`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a pass-through group below full fill: blend modes inside see the backdrop, adjustments inside change its members alone', async () => {
  const s = await h.session();
  try {
    const B = [200, 120, 40], S = [90, 200, 150], M = [30, 90, 220];
    const pass = (id, name) => ({ id, name, parent: null, visible: true, opacity: 1, fillOpacity: 0.5, blendKey: 'pass', blendMode: 'pass-through' });
    const doc = {
      width: 6, height: 2,
      groups: [pass('g0', 'Screen inside'), pass('g1', 'Invert inside')],
      layers: [
        h.layer('scr', 'Screen', BOX(0, 0, 2, 2), solid(2, 2, [...S, 255]), { parent: 'g0', blendMode: 'screen', blendKey: 'scrn' }),
        h.layer('inv', 'Invert', BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { parent: 'g1', adjustment: { kind: 'invert' } }),
        h.layer('m', 'Member', BOX(2, 0, 2, 2), solid(2, 2, [...M, 255]), { parent: 'g1' }),
        h.layer('bg', 'Backdrop', BOX(0, 0, 6, 2), solid(6, 2, [...B, 255])),
      ],
    };
    await open_doc(s.page, doc);
    const screened = expected_blend('screen', B, 1, S, 1, 1);
    near(await pixel(s.page, 1, 1), [...B.map((v, c) => v + (screened[c] - v) * 0.5), 255], 2, 'screen: the pass-through result faded by the fill');
    near(await pixel(s.page, 3, 1), expected_blend('source-over', B, 1, M.map((v) => 255 - v), 0.5, 1), 2, 'invert: the member inverted, at the fill');
    near(await pixel(s.page, 5, 1), [...B, 255], 1, 'invert: the backdrop beside the member unchanged');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('layers set to knock out show through their group down to its backdrop', async () => {
  const s = await h.session();
  try {
    const B = [200, 120, 40], P = [90, 200, 150], Q = [220, 180, 60];
    const group = (id, blendKey) => ({ id, name: id, parent: null, visible: true, opacity: 1, blendKey, blendMode: blendKey === 'pass' ? 'pass-through' : 'source-over' });
    const mul = (id, parent, x, c, knockout) => h.layer(id, id, BOX(x, 0, 2, 2), solid(2, 2, [...c, 255]), { parent, blendMode: 'multiply', blendKey: 'mul ', knockout });
    const doc = {
      width: 6, height: 2,
      groups: [group('iso', 'norm'), group('pass', 'pass'), group('plain', 'pass')],
      layers: [
        mul('q0', 'iso', 0, Q, true), mul('p0', 'iso', 0, P, true),
        mul('q1', 'pass', 2, Q, true), mul('p1', 'pass', 2, P, true),
        mul('q2', 'plain', 4, Q, false), mul('p2', 'plain', 4, P, false),
        h.layer('bg', 'Backdrop', BOX(0, 0, 6, 2), solid(6, 2, [...B, 255])),
      ],
    };
    await open_doc(s.page, doc);
    const times = (a, b) => a.map((v, c) => (v * b[c]) / 255);
    // An isolated group's backdrop is transparent: the top layer shows as it is.
    near(await pixel(s.page, 1, 1), [...Q, 255], 2, 'knockout in an isolated group');
    // A pass-through group's backdrop is what lies below it: the top layer multiplies that alone.
    near(await pixel(s.page, 3, 1), [...times(B, Q), 255], 2, 'knockout in a pass-through group');
    near(await pixel(s.page, 5, 1), [...times(times(B, P), Q), 255], 2, 'without knockout');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test("a layer's shadows and glows in other modes blend with what lies below it; saved and reopened; a bad member leaves the picture", async () => {
  const s = await h.session();
  try {
    const B = [40, 90, 200], L = [200, 60, 60], G = [250, 200, 40];
    const screen = (b, g, a) => b.map((v, c) => v + a * ((255 - (255 - v) * (255 - g[c]) / 255) - v));
    // Each layer covers one pixel of its 2 x 1 picture; a half-strong glow beside it.
    const picture = [...L, 255, ...G, 128];
    const apart = { layer: solid_row([[...L, 255], [0, 0, 0, 0]]), effects: [{ image: solid_row([[0, 0, 0, 0], [...G, 128]]), blendKey: 'scrn' }] };
    const doc = {
      width: 6, height: 1,
      layers: [
        h.layer('fx', 'Glowing', BOX(0, 0, 2, 1), solid_row([picture.slice(0, 4), picture.slice(4)]), { effectsBelow: apart }),
        h.layer('bad', 'Bad member', BOX(2, 0, 2, 1), solid_row([picture.slice(0, 4), picture.slice(4)]), { effectsBelow: { layer: 5, effects: 'x' } }),
        h.layer('bg', 'Backdrop', BOX(0, 0, 6, 1), solid(6, 1, [...B, 255])),
      ],
    };
    await open_doc(s.page, doc);
    const over = (b, c, a) => b.map((v, k) => v + a * (c[k] - v));
    const check = async (when) => {
      near(await pixel(s.page, 0, 0), [...L, 255], 2, `${when}: the layer`);
      near(await pixel(s.page, 1, 0), [...screen(B, G, 128 / 255), 255], 2, `${when}: the glow screens the backdrop`);
      near(await pixel(s.page, 3, 0), [...over(B, G, 128 / 255), 255], 2, `${when}: a bad member leaves the picture as it is`);
    };
    await check('opened');
    // The screened glow differs from the picture laid down normally.
    assert.ok(screen(B, G, 128 / 255).some((v, c) => Math.abs(v - over(B, G, 128 / 255)[c]) > 20));
    const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#save-button')]);
    const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(saved.layers.find((l) => l.id === 'fx').effectsBelow.effects[0].blendKey, 'scrn');
    await s.page.goto(`${s.server.url}/`);
    await h.open_in_page(s.page, { name: 'glow.layova', mimeType: 'application/json', buffer: fs.readFileSync(await download.path()) });
    await check('reopened');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// A CMYK document's inks as stored (255 = no ink) and the colour they convert to.
const rgb_of_inks = (cmy, k) => cmy.map((v) => (v * k + 127) / 255);

test('a CMYK document composites on its inks: blend modes and adjustments act on each ink; inks are saved', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const A = { cmy: [60, 200, 230], k: 120 };   // colour with black in it
    const B = { cmy: [128, 255, 64], k: 200 };
    const inked = (id, name, box, ink, extra) => h.layer(id, name, box, solid(box.width, box.height, [...rgb_of_inks(ink.cmy, ink.k).map(Math.round), 255]),
      Object.assign({ ink: { cmy: solid(box.width, box.height, [...ink.cmy, 255]), k: solid(box.width, box.height, [ink.k, ink.k, ink.k, 255]) } }, extra));
    const adj = (id, kind, extra) => h.layer(id, kind, BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { adjustment: Object.assign({ kind, mode: 'cmyk', depth: 8 }, extra) });
    const levels_k = { inBlack: 0, inWhite: 255, outBlack: 100, outWhite: 255, gamma: 1 };
    const ident = { inBlack: 0, inWhite: 255, outBlack: 0, outWhite: 255, gamma: 1 };
    const cases = [
      // [name, nodes of its group (topmost first), expected colour]
      ['invert', [adj('inv', 'invert'), inked('a0', 'A', BOX(0, 0, 2, 2), A)],
        rgb_of_inks(A.cmy.map((v) => 255 - v), 255 - A.k)],
      ['levels on black alone', [adj('lev', 'levels', { channels: [ident, ident, ident, ident, levels_k] }), inked('a1', 'A', BOX(2, 0, 2, 2), A)],
        rgb_of_inks(A.cmy, 100 + A.k * 155 / 255)],
      ['screen', [inked('b2', 'B', BOX(4, 0, 2, 2), B, { blendMode: 'screen', blendKey: 'scrn' }), inked('a2', 'A', BOX(4, 0, 2, 2), A)],
        rgb_of_inks(A.cmy.map((v, c) => 255 - ((255 - v) * (255 - B.cmy[c])) / 255), 255 - ((255 - A.k) * (255 - B.k)) / 255)],
      // The cut is made on the stored cyan, magenta and yellow's luminance times black;
      // black is black ink alone.
      ['threshold', [adj('thr', 'threshold', { level: 100 }), inked('a3', 'A', BOX(6, 0, 2, 2), A)],
        Math.round((Math.round((30 * A.cmy[0] + 59 * A.cmy[1] + 11 * A.cmy[2]) / 100) * A.k) / 255) >= 100 ? [255, 255, 255] : [0, 0, 0]],
      // A picture without inks of its own stands for the inks with the most black.
      ['invert over a picture without inks', [adj('inv2', 'invert'), h.layer('p4', 'RGB', BOX(8, 0, 2, 2), solid(2, 2, [200, 100, 50, 255]))],
        rgb_of_inks([255, 127.5, 63.75].map((v) => 255 - v), 55)],
      // Ink pictures that cannot be decoded: the picture stands in, as without inks.
      ['invert over a layer whose inks are broken', [adj('inv3', 'invert'), h.layer('p5', 'Broken inks', BOX(10, 0, 2, 2), solid(2, 2, [200, 100, 50, 255]),
        { ink: { cmy: 'data:image/png;base64,AAAA', k: 'data:image/png;base64,AAAA' } })],
      rgb_of_inks([255, 127.5, 63.75].map((v) => 255 - v), 55)],
    ];
    const layers = [];
    const groups = [];
    cases.forEach(([name, nodes], i) => {
      groups.push({ id: `g${i}`, name, parent: null, visible: true, opacity: 1, blendKey: 'norm', blendMode: 'source-over' });
      for (const n of nodes) layers.push(Object.assign(n, { parent: `g${i}` }));
    });
    const doc = { width: 12, height: 2, depth: 8, colorMode: 'cmyk', layers, groups };
    // Each case but the threshold (black either way; it shows that the black run sees
    // the other inks) differs from compositing the converted colours, so the test tells
    // the two apart.
    await open_doc(page, Object.assign({}, doc, { colorMode: 'rgb' }));
    for (const [i, [name, , want]] of cases.entries()) {
      if (name === 'threshold') continue;
      const got = await pixel(page, i * 2, 1);
      assert.ok(got.slice(0, 3).some((v, c) => Math.abs(v - want[c]) > 6), `${name}: the RGB composite differs (${got})`);
    }
    await open_doc(page, doc);
    for (const [i, [name, , want]] of cases.entries()) near(await pixel(page, i * 2 + 1, 1), [...want, 255], 2.5, name);
    // Saved and reopened, the inks come back with the layers.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(saved.colorMode, 'cmyk');
    assert.ok(saved.layers.find((l) => l.id === 'a0').ink.k.startsWith('data:image/png;base64,'));
    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, { name: 'inks.layova', mimeType: 'application/json', buffer: fs.readFileSync(await download.path()) });
    for (const [i, [name, , want]] of cases.entries()) near(await pixel(page, i * 2, 0), [...want, 255], 2.5, `${name}, reopened`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// Runs in the page: the compositor's picture of `area` made in one go and made in
// steps with no time to spare (one band of rows or one node a call), as the number of
// bytes that differ and the steps taken; then edits landing between steps, and after
// each edit that let the composite finish, how many bytes differ from a fresh one.
async function stepped_and_whole(page, area, edits) {
  return page.evaluate(async ([area, edits]) => {
    const { Compositor } = await import('/assets/js/compositor.js');
    const { ImageStore } = await import('/assets/js/images.js');
    const { from_reply } = await import('/assets/js/document.js');
    const shown = window.layovaEditor.document();
    const doc = from_reply({ success: true, width: shown.width, height: shown.height, layers: structuredClone(shown.layers), groups: structuredClone(shown.groups) });
    const images = new ImageStore(window.layovaEditor.image_files(), null);
    await images.load_all(doc.layers);
    const differing = (a, b) => { let n = 0; for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) n++; return n; };
    const one_go = () => { const c = new Compositor(images); c.composite_pixels(doc, area); return c.acc.data; };
    const out = {};
    const stepped = new Compositor(images);
    out.steps = 1;
    while (!stepped.composite_within(doc, area, 0)) out.steps++;
    out.stepped_differ = differing(stepped.acc.data, one_go());
    // Each edit drops the composite under way; the changes add up, and a kept stack
    // serves only while nothing below it changed.
    const edited = new Compositor(images);
    edited.composite_within(doc, area, Infinity);
    out.after_edits = [];
    for (const e of edits) {
      Object.assign(doc.index.get(e.id), e.props);
      edited.invalidate([e.id]);
      let done = false;
      for (let i = 0; i < e.steps_after && !done; i++) done = !!edited.composite_within(doc, area, 0);
      if (done) out.after_edits.push(differing(edited.acc.data, one_go()));
    }
    while (!edited.composite_within(doc, area, 0));
    out.after_edits.push(differing(edited.acc.data, one_go()));
    return out;
  }, [area, edits]);
}

test('the view composited in steps, with edits between them, is the composite made in one go', async () => {
  const s = await h.session();
  try {
    // Tall enough for bands of rows; every kind of node the steps treat apart: plain
    // layers, a blend mode, a clipping group, an isolated group and an adjustment.
    const W = 12, H = 150;
    const ramp = (c) => h.data_uri(h.make_png(W, H, (x, y) => [(c[0] + y) & 255, (c[1] + 3 * x) & 255, c[2], 120 + ((x + y) % 100)]));
    const doc = {
      width: W, height: H,
      groups: [{ id: 'g', name: 'Isolated', parent: null, visible: true, opacity: 0.8, blendKey: 'mul ', blendMode: 'multiply', artboard: null }],
      layers: [
        h.layer('top', 'Top', BOX(2, 20, W - 4, H - 40), ramp([10, 200, 90]), { opacity: 0.7 }),
        h.layer('inv', 'Invert', BOX(0, 0, 1, 1), solid(1, 1, [0, 0, 0, 0]), { adjustment: { kind: 'invert' }, opacity: 0.4 }),
        h.layer('in', 'In group', BOX(0, 10, W, H - 10), ramp([90, 30, 200]), { parent: 'g', blendMode: 'screen' }),
        h.layer('clip', 'Clipped', BOX(0, 0, W, H), ramp([160, 60, 20]), { clipping: true, blendMode: 'overlay' }),
        h.layer('base', 'Base', BOX(3, 5, 6, H - 20), ramp([40, 100, 220])),
        h.layer('mid', 'Middle', BOX(0, 0, W, H), ramp([200, 10, 60]), { blendMode: 'difference' }),
        h.layer('bg', 'Background', BOX(0, 0, W, H), solid(W, H, [...GREY, 255])),
      ],
    };
    await open_doc(s.page, doc);
    const ALL = 1000;  // steps enough to finish
    const edits = [
      { id: 'top', props: { opacity: 0.3 }, steps_after: ALL },  // keeps the stack below "top"
      { id: 'top', props: { opacity: 0.5 }, steps_after: ALL },  // starts from it
      { id: 'mid', props: { visible: false }, steps_after: 1 },  // below it: the kept stack no longer serves
      { id: 'top', props: { opacity: 0.6 }, steps_after: 2 },
      { id: 'in', props: { blendMode: 'darken' }, steps_after: ALL },
    ];
    // The whole at full size (large layers in several bands each), and a part at half size.
    const areas = [
      { area: { x: 0, y: 0, width: W, height: H, scale: 1 }, min_steps: 11 },
      { area: { x: 2, y: 30, width: 5, height: 50, scale: 0.5 }, min_steps: 6 },
    ];
    for (const { area, min_steps } of areas) {
      const r = await stepped_and_whole(s.page, area, edits);
      const where = JSON.stringify(area);
      assert.ok(r.steps >= min_steps, `the composite went in steps (${r.steps}) at ${where}`);
      assert.equal(r.stepped_differ, 0, `stepped equals one go at ${where}`);
      assert.deepEqual(r.after_edits, [0, 0, 0, 0], `bytes differing from one go after each finished edit at ${where}`);
    }
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// The screen's pixels at document points (at 100 %), as they show now.
async function screen_pixels(page, rect, points) {
  const png = await page.screenshot({ clip: rect });
  return page.evaluate(async ({ data, points }) => {
    const bmp = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
    const c = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
    c.drawImage(bmp, 0, 0);
    return points.map(([x, y]) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, { data: png.toString('base64'), points });
}

// A layer of a CMYK document whose pixels are given as stored inks [c, m, y, k, alpha]
// (255 = no ink): its picture and its two ink pictures.
function ink_layer(id, name, box, fn, extra) {
  const png = (f) => h.data_uri(h.make_png(box.width, box.height, f));
  return h.layer(id, name, box, png((x, y) => { const [c, m, yy, k, a] = fn(x, y); return [...rgb_of_inks([c, m, yy], k).map(Math.round), a]; }),
    Object.assign({ ink: { cmy: png((x, y) => { const v = fn(x, y); return [v[0], v[1], v[2], v[4]]; }), k: png((x, y) => { const v = fn(x, y); return [v[3], v[3], v[3], v[4]]; }) } }, extra));
}

test('a dragged layer shows over the kept stacks, near the exact composite, which lands when the drag ends', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const W = 40, H = 30;
    const rgb = {
      width: W, height: H,
      layers: [
        h.layer('over', 'Over', BOX(20, 0, 20, 30), h.data_uri(h.make_png(20, 30, (x, y) => [0, 0, 255, 100 + y * 4]))),
        h.layer('moved', 'Moved', BOX(4, 4, 10, 10), solid(10, 10, [...RED, 200])),
        h.layer('bg', 'Background', BOX(0, 0, W, H), h.data_uri(h.make_png(W, H, (x, y) => [x * 6, y * 8, 90, 255]))),
      ],
    };
    // The same on inks: the quick picture is each ink run's, multiplied.
    const cmyk = {
      width: W, height: H, colorMode: 'cmyk',
      layers: [
        ink_layer('over', 'Over', BOX(20, 0, 20, 30), (x, y) => [40, 90, 255, 230, 100 + y * 4]),
        ink_layer('moved', 'Moved', BOX(4, 4, 10, 10), () => [255, 60, 70, 200, 200]),
        ink_layer('bg', 'Background', BOX(0, 0, W, H), (x, y) => [x * 6, y * 8, 90, 255 - x * 2, 255]),
      ],
    };
    for (const doc of [rgb, cmyk]) {
      const what = doc.colorMode || 'rgb';
      await page.goto(`${s.server.url}/`);  // a fresh page: no question about the last one's edits
      await open_doc(page, doc);
      await page.evaluate(() => window.layovaEditor.show_selection(false));
      const rect = await page.evaluate(() => window.layovaEditor.document_rect());
      const zoom = rect.width / W;
      const at = (x, y) => [rect.x + x * zoom, rect.y + y * zoom];
      await page.mouse.move(...at(8, 8));
      await page.mouse.down();
      for (let i = 1; i <= 16; i++) await page.mouse.move(...at(8 + i, 8 + i / 2));
      // The move goes over the layer above: the quick picture lays it under "Over".
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await page.evaluate(() => document.body.dataset.rendered), 'no', `${what}: a quick picture shows during the drag`);
      const points = [[24, 14], [16, 18], [2, 2], [30, 25]];
      const quick = await screen_pixels(page, rect, points);
      await page.mouse.up();
      await h.wait_drawn(page);
      const exact = await screen_pixels(page, rect, points);
      quick.forEach((q, i) => near(q, exact[i], 2, `${what}: quick picture at point ${i}`));
      near(exact[0], (await pixel(page, 24, 14)).slice(0, 3), 1, `${what}: the view after the drag is the export`);
      if (doc === rgb) near(exact[0], expected_blend('source-over', expected_blend('source-over', [144, 112, 90], 1, RED, 200 / 255, 1).slice(0, 3), 1, [0, 0, 255], (100 + 14 * 4) / 255, 1).slice(0, 3), 2, 'the moved layer under "Over"');
    }
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('benchmark: compositing again after one change, 4000 x 3000, 8 layers', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    // Eight full-size layers: each row a gradient of its own hue (PNGs built here).
    const W = 4000, H = 3000;
    const modes = ['source-over', 'multiply', 'screen', 'overlay', 'soft-light', 'source-over', 'difference', 'source-over'];
    const layers = [];
    for (let i = 0; i < 8; i++) {
      const row = Buffer.alloc(W * 4 + 1);
      for (let x = 0; x < W; x++) row.set([(x * 7 + i * 40) & 255, (x * 3 + i * 90) & 255, (i * 30 + x) & 255, i === 0 ? 255 : 200], 1 + x * 4);
      const raw = Buffer.alloc(row.length * H);
      for (let y = 0; y < H; y++) row.copy(raw, y * row.length);
      const png = h.png_from_raw(W, H, raw);
      layers.unshift(h.layer(`layer_${i}`, `Layer ${i}`, { left: 0, top: 0, width: W, height: H }, h.data_uri(png), { blendMode: modes[i], thumbnail: null }));
    }
    const dir = fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'layova-bench-'));
    const file = require('node:path').join(dir, 'large.layova');
    fs.writeFileSync(file, JSON.stringify({ success: true, width: W, height: H, layers }));
    try {
      await h.open_in_page(page, file, 300000);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
    // The same edits timed twice: for the view (the document on screen, at the
    // screen's scale, as the user sees each change) and at full size (as exported).
    const times = await page.evaluate(() => {
      const e = window.layovaEditor;
      const area = e.view_area();
      const run = (time) => {
        const out = {};
        out.full = time('layer_0', { visible: true });  // a change of the bottom layer: everything again
        out.first_top = time('layer_7', { opacity: 0.9 });
        out.top = [0.8, 0.7, 0.6].map((o) => time('layer_7', { opacity: o }));
        out.middle = [0.8, 0.7].map((o) => time('layer_4', { opacity: o }));
        return out;
      };
      return { area, view: run(e.time_view_edit), whole: run(e.time_edit) };
    });
    const f = (v) => `${v.toFixed(0)} ms`;
    const line = (t) => `whole stack ${f(t.full)}; top layer first edit ${f(t.first_top)}, again ${t.top.map(f).join(', ')}; 5th layer ${t.middle.map(f).join(', ')}`;
    const a = times.area;
    console.log(`BENCH recomposite 4000x3000, 8 layers, the view (${a.width}x${a.height} at scale ${a.scale.toFixed(3)}): ${line(times.view)} (goal < 100 ms)`);
    console.log(`BENCH recomposite 4000x3000, 8 layers, full size (export): ${line(times.whole)}`);
  } finally {
    await s.close();
  }
});

// Corpus documents with groups, blend modes and adjustments: the exported PNG against
// the document's stored composite (its merged image), both over white. The table holds
// the figure each document must keep (measured, less a margin; documents below 35 dB
// are held back by what the reader draws, greyscale blending, effects, dissolve's
// noise, or adjustment formulas that differ from Photoshop's). Every figure is printed, with
// the flat composite's (the page before it knew the tree) beside it. Documents saved
// without "maximize compatibility" (adjustment-fillers, adjustment-mask,
// blend-and-clipping) hold only a stand-in composite and are not listed.
const CORPUS_REQUIRED = {
  'blend-modes/cmyk-blend-modes.psd': 38,
  'blend-modes/color-burn.psd': 31,
  'blend-modes/color-dodge.psd': 32,
  'blend-modes/color.psd': 32,
  'blend-modes/darken.psd': 31,
  'blend-modes/darker-color.psd': 31,
  'blend-modes/difference.psd': 32,
  'blend-modes/dissolve.psd': 4,
  'blend-modes/divide.psd': 32,
  'blend-modes/exclusion.psd': 32,
  'blend-modes/gray-blend-modes.psd': 40,
  'blend-modes/hard-light.psd': 32,
  'blend-modes/hard-mix.psd': 31,
  'blend-modes/hue.psd': 32,
  'blend-modes/lighten.psd': 32,
  'blend-modes/lighter-color.psd': 31,
  'blend-modes/linear-burn.psd': 31,
  'blend-modes/linear-dodge.psd': 32,
  'blend-modes/linear-light.psd': 32,
  'blend-modes/luminosity.psd': 32,
  'blend-modes/multiply.psd': 31,
  'blend-modes/normal.psd': 32,
  'blend-modes/overlay.psd': 31,
  'blend-modes/pass-through.psd': 32,
  'blend-modes/pin-light.psd': 32,
  'blend-modes/rgb-blend-modes.psd': 37,
  'blend-modes/saturation.psd': 32,
  'blend-modes/screen.psd': 32,
  'blend-modes/soft-light.psd': 31,
  'blend-modes/subtract.psd': 32,
  'blend-modes/vivid-light.psd': 32,
  'adjustments/adjustment_backdrop_test.psd': 55,
  'adjustments/adjustment_clipping.psd': 60,
  'adjustments/adjustment_nested_composition_1.psd': 52,
  'adjustments/adjustment_nested_composition_2.psd': 52,
  'adjustments/adjustment_nested_composition_3.psd': 52,
  'adjustments/adjustment_nested_composition_4.psd': 60,
  'adjustments/adjustment_nested_composition_5.psd': 64,
  'adjustments/brightnesscontrast_cmyk.psd': 36,
  'adjustments/brightnesscontrast_grayscale.psd': 35,
  'adjustments/brightnesscontrast_legacy_cmyk.psd': 51,
  'adjustments/brightnesscontrast_legacy_grayscale.psd': 33,
  'adjustments/brightnesscontrast_legacy_rgb.psd': 53,
  'adjustments/brightnesscontrast_rgb.psd': 36,
  'adjustments/curves_cmyk.psd': 51,
  'adjustments/curves_grayscale.psd': 68,
  'adjustments/curves_rgb.psd': 65,
  'adjustments/exposure_grayscale.psd': 56,
  'adjustments/exposure_rgb.psd': 64,
  'adjustments/huesaturation_colorize_rgb.psd': 49,
  'adjustments/huesaturation_lightness_rgb.psd': 51,
  'adjustments/huesaturation_rgb.psd': 40,
  'adjustments/huesaturation_saturation_rgb.psd': 45,
  'adjustments/invert_cmyk.psd': 50,
  'adjustments/invert_grayscale.psd': 60,
  'adjustments/invert_rgb.psd': 60,
  'adjustments/levels_cmyk.psd': 49,
  'adjustments/levels_grayscale.psd': 43,
  'adjustments/levels_rgb.psd': 50,
  'adjustments/posterize_16bits_cmyk.psd': 39,
  'adjustments/posterize_16bits_grayscale.psd': 37,
  'adjustments/posterize_16bits_rgb.psd': 34,
  'adjustments/posterize_cmyk.psd': 47,
  'adjustments/posterize_grayscale.psd': 49,
  'adjustments/posterize_rgb.psd': 49,
  'adjustments/threshold_16bits_grayscale.psd': 60,
  'adjustments/threshold_16bits_rgb.psd': 41,
  'adjustments/threshold_cmyk.psd': 41,
  'adjustments/threshold_grayscale.psd': 60,
  'adjustments/threshold_rgb.psd': 44,
  'group.psd': 33,
  'hidden-groups.psd': 60,
  'empty-group.psd': 60,
  'broken-groups.psd': 80,
  'clip-adjustment.psd': 60,
  'fill_adjustments.psd': 18,
  'artboard.psd': 39,
  'artboard-bgcolor.psd': 80,
  'passthrough_blendmodes1.psd': 60,
  'passthrough_blendmodes2.psd': 58,
  'passthrough_blendmodes3.psd': 48,
  // Pass-through groups at a fill below full, composited apart; pass-through groups
  // as clipping bases, whose adjustments change only what the members cover.
  'passthrough_fill_adjustment.psd': 62,
  'passthrough_fill_blendmode.psd': 35,
  'passthrough_clipping_mask_adjustment.psd': 62,
  'passthrough_clipping_mask_blendmode.psd': 60,
  // A clipping base at 11 % fill: what is clipped to it shows in full.
  'advanced-blending.psd': 51,
  'transparency/knockout-isolated-groups.psd': 39,
  'group-clipping/group-clipping.psd': 60,
  'clipping-mask2.psd': 45,
  'clipping-mask3.psd': 60,
  'clipping-mask4.psd': 60,
  'clipping-mask5.psd': 61,
  // A clipping base's strokes, its own and its stroke effect, lie over what is clipped to it.
  'effects/stroke-composite.psd': 40,
  // 32-bit documents, composited in linear light; the greyscale one is held back by the
  // reader.
  'pen-text.psd': 47,
  'pen-text.psb': 52,
  'gradient-fill.psd': 61,
  'gradient-fill.psb': 61,
  'transparentbg.psd': 48,
  'transparentbg.psb': 51,
  'vector-mask.psd': 54,
  'colormodes/4x4_32bit_rgb.psd': 48,
  'colormodes/4x4_32bit_grayscale.psd': 26,
};
const CORPUS_EXTRA = Object.keys(CORPUS_REQUIRED).filter((f) => !/^(blend-modes|adjustments)\//.test(f));

function corpus_documents() {
  const path = require('node:path');
  const list = [];
  // LAYOVA_CORPUS_ALL=1 measures every document of the corpus (about 5 minutes); the
  // floors still apply to the listed ones only.
  const all = process.env.LAYOVA_CORPUS_ALL === '1';
  const walk = (dir) => {
    for (const f of fs.readdirSync(path.join(h.CORPUS, dir)).sort()) {
      const rel = dir ? `${dir}/${f}` : f;
      if (fs.statSync(path.join(h.CORPUS, rel)).isDirectory()) walk(rel);
      else if (/\.ps[db]$/.test(f)) list.push(rel);
    }
  };
  if (all) walk('');
  else for (const dir of ['blend-modes', 'adjustments']) {
    for (const f of fs.readdirSync(path.join(h.CORPUS, dir)).sort()) if (f.endsWith('.psd')) list.push(`${dir}/${f}`);
  }
  // LAYOVA_CORPUS_FILTER (a regular expression) narrows the list while working on it.
  const only = process.env.LAYOVA_CORPUS_FILTER ? new RegExp(process.env.LAYOVA_CORPUS_FILTER) : null;
  const extra = all ? [] : CORPUS_EXTRA.filter((f) => fs.existsSync(path.join(h.CORPUS, f)));
  return list.concat(extra).filter((f) => !only || only.test(f));
}

// PSNR of two RGBA PNGs of one size, both shown over white.
async function psnr_over_white(page, a, b) {
  return page.evaluate(async ({ a, b }) => {
    async function pixels(b64) {
      const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
      const bmp = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const cx = c.getContext('2d');
      cx.drawImage(bmp, 0, 0);
      return cx.getImageData(0, 0, bmp.width, bmp.height);
    }
    const pa = await pixels(a), pb = await pixels(b);
    if (pa.width !== pb.width || pa.height !== pb.height) return { error: `sizes differ: ${pa.width}x${pa.height} exported, ${pb.width}x${pb.height} stored` };
    let sum = 0;
    for (let i = 0; i < pa.data.length; i += 4) {
      const wa = pa.data[i + 3] / 255, wb = pb.data[i + 3] / 255;
      for (let k = 0; k < 3; k++) {
        const d = (pa.data[i + k] * wa + 255 * (1 - wa)) - (pb.data[i + k] * wb + 255 * (1 - wb));
        sum += d * d;
      }
    }
    const mse = sum / (pa.width * pa.height * 3);
    return { psnr: mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse) };
  }, { a: a.toString('base64'), b: b.toString('base64') });
}

// The same document composited flat, as the page did before it knew the tree: every
// layer at the top level with its canvas operation, no groups, no adjustments.
async function flat_psnr(page, expected) {
  return page.evaluate(async (b64) => {
    const { from_reply } = await import('/assets/js/document.js');
    const { ImageStore } = await import('/assets/js/images.js');
    const { Compositor } = await import('/assets/js/compositor.js');
    const d = window.layovaEditor.document();
    const flat = from_reply({ width: d.width, height: d.height, layers: d.layers.map((l) => Object.assign({}, l, { parent: null, blendKey: null, adjustment: null, interiorEffects: null, effectsBelow: null, clipMask: null })) });
    const store = new ImageStore(window.layovaEditor.image_files());
    await store.load_all(flat.layers);
    const buf = new Compositor(store).composite_pixels(flat);
    const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
    const bmp = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const cx = c.getContext('2d');
    cx.drawImage(bmp, 0, 0);
    const e = cx.getImageData(0, 0, bmp.width, bmp.height).data;
    let sum = 0;
    for (let i = 0; i < e.length; i += 4) {
      const wa = buf.data[i + 3] / 255, wb = e[i + 3] / 255;
      for (let k = 0; k < 3; k++) {
        const diff = (buf.data[i + k] * wa + 255 * (1 - wa)) - (e[i + k] * wb + 255 * (1 - wb));
        sum += diff * diff;
      }
    }
    const mse = sum / (e.length / 4 * 3);
    return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
  }, expected.toString('base64'));
}

test('corpus documents with groups, blend modes and adjustments: the export against the stored composite', async () => {
  const path = require('node:path');
  assert.ok(h.CORPUS && fs.existsSync(h.CORPUS), 'LAYOVA_CORPUS must name the psd-tools corpus');
  const s = await h.session();
  const failures = [];
  const lines = [];
  let at35 = 0, flat35 = 0, total = 0;
  let fresh_page = true;
  try {
    for (const file of corpus_documents()) {
      const required = file in CORPUS_REQUIRED ? CORPUS_REQUIRED[file] : 0;
      let line;
      try {
        let expected;
        try {
          expected = h.merged_png(path.join(h.CORPUS, file));
        } catch (e) {
          lines.push(`${file.padEnd(52)} no stored composite`);
          console.log(`PSNR ${lines.at(-1)}`);
          continue;
        }
        // Each document opens over the last, as a user opens one after another; the page
        // is loaded afresh only after a document failed.
        if (fresh_page) {
          await s.page.goto(`${s.server.url}/`);
          await s.page.waitForFunction(() => !!window.layovaEditor);
          fresh_page = false;
        }
        await h.open_in_page(s.page, path.join(h.CORPUS, file));
        const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#export-button')]);
        const exported = fs.readFileSync(await download.path());
        const r = await psnr_over_white(s.page, exported, expected);
        if (r.error) throw new Error(r.error);
        const flat = await flat_psnr(s.page, expected);
        total++;
        if (r.psnr >= 35) at35++;
        if (flat >= 35) flat35++;
        const dB = (v) => (Number.isFinite(v) ? v.toFixed(2).padStart(7) : '    inf');
        line = `${file.padEnd(52)} ${dB(r.psnr)} dB  (flat ${dB(flat)} dB; required >= ${required})`;
        if (!(r.psnr >= required)) failures.push(`${file}: ${r.psnr.toFixed(2)} dB`);
      } catch (e) {
        line = `${file.padEnd(52)} failed: ${e.message.split('\n')[0]}`;
        failures.push(line);
        fresh_page = true;
      }
      lines.push(line);
      console.log(`PSNR ${line}`);
    }
  } finally {
    await s.close();
  }
  console.log(`PSNR at 35 dB or more: ${at35} of ${total} exported; ${flat35} of ${total} with the flat composite`);
  fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
  fs.writeFileSync(path.join(h.SCREENSHOTS, 'psnr-tree.txt'), `${lines.join('\n')}\nat 35 dB or more: ${at35} of ${total}\n`);
  assert.deepEqual(failures, []);
});
