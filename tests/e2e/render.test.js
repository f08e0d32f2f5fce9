// The command line's drawing against the page's: for each corpus document of the
// table, the page's exported PNG and `layova render` of the same document, compared
// pixel by pixel. Both must be identical, or at least 60 dB apart where rounding of
// the browser's own drawing differs.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const h = require('./helpers');

const REQUIRED_DB = 60;

// An 8-bit PNG (grey, grey and alpha, RGB or RGBA; not interlaced) as RGBA pixels.
function decode_png(buf) {
  assert.equal(buf.toString('latin1', 1, 4), 'PNG', 'not a PNG');
  let at = 8, width = 0, height = 0, type = 0, depth = 0;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const kind = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4); depth = data[8]; type = data[9];
      assert.equal(data[12], 0, 'interlaced PNGs are not read here');
    } else if (kind === 'IDAT') idat.push(data);
    else if (kind === 'IEND') break;
    at += 12 + len;
  }
  assert.equal(depth, 8, 'only 8-bit PNGs are read here');
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  assert.ok(channels, `PNG colour type ${type} is not read here`);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + p) & 255;
    }
    for (let x = 0; x < width; x++) {
      const s = x * channels, d = (y * width + x) * 4;
      if (channels <= 2) { out[d] = out[d + 1] = out[d + 2] = line[s]; out[d + 3] = channels === 2 ? line[s + 1] : 255; }
      else { out[d] = line[s]; out[d + 1] = line[s + 1]; out[d + 2] = line[s + 2]; out[d + 3] = channels === 4 ? line[s + 3] : 255; }
    }
    prev = line;
  }
  return { width, height, data: out };
}

// PSNR of two RGBA pictures laid over white, and how many pixels differ at all.
function compare(a, b) {
  if (a.width !== b.width || a.height !== b.height) return { error: `sizes differ: ${a.width}x${a.height} and ${b.width}x${b.height}` };
  let sum = 0, differ = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    const wa = a.data[i + 3] / 255, wb = b.data[i + 3] / 255;
    let same = a.data[i + 3] === b.data[i + 3];
    for (let k = 0; k < 3; k++) {
      const d = (a.data[i + k] * wa + 255 * (1 - wa)) - (b.data[i + k] * wb + 255 * (1 - wb));
      sum += d * d;
      if (a.data[i + k] !== b.data[i + k] && (a.data[i + 3] || b.data[i + 3])) same = false;
    }
    if (!same) differ++;
  }
  const mse = sum / (a.width * a.height * 3);
  return { psnr: mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse), differ };
}

// The documents compared by default: one or more of each thing the compositor does
// (blend modes, groups passing through and isolated, clipping, masks, adjustments, fill
// opacity, knockout, effects below, interior effects, CMYK inks, linear light, type).
// LAYOVA_RENDER_TABLE=wide adds every document at the corpus's top level and in its
// blend mode, adjustment, group-clipping and mask folders (about 170, 25 minutes on a
// loaded machine); LAYOVA_RENDER_ALL=1 the whole corpus; LAYOVA_RENDER_FILTER (a
// regular expression) narrows the list.
const DEFAULT_TABLE = [
  '32bit.psd', 'adjustment-fillers.psd', 'adjustment-mask.psd', 'advanced-blending.psd', 'artboard-bgcolor.psd',
  'blend-and-clipping.psd', 'clipping-mask.psd', 'clipping-mask2.psd', 'effect-stroke-gradient.psd', 'group.psd',
  'layer_effects.psd', 'layer_params.psd', 'masks.psd', 'opacity-fill.psd', 'passthrough_blendmodes3.psd',
  'passthrough_clipping_mask_adjustment.psd', 'passthrough_fill_adjustment.psd', 'passthrough_vector_mask.psd', 'text.psd',
  'blend-modes/cmyk-blend-modes.psd', 'blend-modes/rgb-blend-modes.psd', 'blend-modes/dissolve.psd', 'blend-modes/hard-mix.psd',
  'adjustments/adjustment_backdrop_test.psd', 'adjustments/adjustment_nested_composition_3.psd', 'adjustments/curves_cmyk.psd',
  'adjustments/huesaturation_rgb.psd', 'adjustments/threshold_cmyk.psd', 'group-clipping/group-clipping.psd',
];

function documents() {
  const list = [];
  const all = process.env.LAYOVA_RENDER_ALL === '1';
  const walk = (dir, deep) => {
    for (const f of fs.readdirSync(path.join(h.CORPUS, dir)).sort()) {
      const rel = dir ? `${dir}/${f}` : f;
      if (fs.statSync(path.join(h.CORPUS, rel)).isDirectory()) {
        if (deep || ['blend-modes', 'adjustments', 'group-clipping', 'masks'].includes(rel)) walk(rel, deep);
      } else if (/\.ps[db]$/.test(f)) list.push(rel);
    }
  };
  if (all || process.env.LAYOVA_RENDER_TABLE === 'wide') walk('', all);
  else list.push(...DEFAULT_TABLE.filter((f) => fs.existsSync(path.join(h.CORPUS, f))));
  const only = process.env.LAYOVA_RENDER_FILTER ? new RegExp(process.env.LAYOVA_RENDER_FILTER) : null;
  return list.filter((f) => !only || only.test(f));
}

test('the command line draws every document of the table as the page exports it', async () => {
  assert.ok(h.CORPUS && fs.existsSync(h.CORPUS), 'LAYOVA_CORPUS must name the psd-tools corpus');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-render-'));
  const s = await h.session();
  const failures = [];
  const lines = [];
  let identical = 0, total = 0;
  // Each document opens over the last, as a user opens one after another; the page is
  // loaded afresh only after a refusal or a failure.
  let fresh_page = true;
  try {
    for (const file of documents()) {
      let line;
      try {
        if (fresh_page) {
          await s.page.goto(`${s.server.url}/`);
          await s.page.waitForFunction(() => !!window.layovaEditor);
          fresh_page = false;
        }
        try {
          await h.open_in_page(s.page, path.join(h.CORPUS, file));
        } catch (e) {
          fresh_page = true;
          // A document the page refuses is no comparison; the command line must refuse it too.
          let refused = false;
          try { execFileSync(process.env.LAYOVA_BINARY, ['render', path.join(h.CORPUS, file), '-o', path.join(dir, 'x.png')], { stdio: 'pipe' }); } catch (err) { refused = err.status === 1; }
          line = `${file.padEnd(52)} refused by the page (${e.message.split('\n')[0]}); by the command line: ${refused ? 'yes' : 'NO'}`;
          if (!refused) failures.push(line);
          lines.push(line);
          console.log(`RENDER ${line}`);
          continue;
        }
        const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#export-button')]);
        const exported = decode_png(fs.readFileSync(await download.path()));
        const out = path.join(dir, 'out.png');
        fs.rmSync(out, { force: true });
        execFileSync(process.env.LAYOVA_BINARY, ['render', path.join(h.CORPUS, file), '-o', out], { stdio: 'pipe', timeout: 120000 });
        const drawn = decode_png(fs.readFileSync(out));
        const r = compare(exported, drawn);
        if (r.error) throw new Error(r.error);
        total++;
        if (r.differ === 0) identical++;
        const dB = Number.isFinite(r.psnr) ? `${r.psnr.toFixed(2).padStart(7)} dB` : 'identical';
        line = `${file.padEnd(52)} ${dB.padStart(10)}  (${r.differ} of ${exported.width * exported.height} pixels differ)`;
        if (r.differ > 0 && !(r.psnr >= REQUIRED_DB)) failures.push(`${file}: ${r.psnr.toFixed(2)} dB`);
      } catch (e) {
        line = `${file.padEnd(52)} failed: ${String(e.message).split('\n')[0]}`;
        failures.push(line);
        fresh_page = true;
      }
      lines.push(line);
      console.log(`RENDER ${line}`);
    }
  } finally {
    await s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`RENDER identical: ${identical} of ${total}; below ${REQUIRED_DB} dB: ${failures.length}`);
  fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
  fs.writeFileSync(path.join(h.SCREENSHOTS, 'render-agreement.txt'), `${lines.join('\n')}\nidentical: ${identical} of ${total}\n`);
  assert.deepEqual(failures, []);
});

// A group's shadow (`effectsBelow` on its record) drawn by both: in its own mode below
// the group, and moved with its anchor layer, as a saved project holds it after a move.
test('the command line draws a group\'s shadow as the page exports it, also after a move', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-render-'));
  const s = await h.session();
  try {
    const W = 48, H = 32;
    // Blue, a third strong, over a 14 x 14 square 3 below the white square at (8, 6).
    const shadow = h.data_uri(h.make_png(20, 20, (x, y) => (x >= 3 && x < 17 && y >= 3 && y < 17 ? [0, 0, 255, 85] : [0, 0, 0, 0])));
    const project = (left) => ({
      width: W, height: H,
      layers: [
        h.layer('layer_2_1', 'Square', { left, top: 6, width: 14, height: 14 }, h.solid(14, 14, [255, 255, 255, 255]), { parent: 'group_1_1', blendKey: 'norm', kind: 'pixel' }),
        h.layer('layer_1_1', 'Background', { left: 0, top: 0, width: W, height: H }, h.solid(W, H, [200, 180, 160, 255]), { parent: null, blendKey: 'norm', kind: 'pixel' }),
      ],
      groups: [{
        id: 'group_1_1', name: 'Shapes', parent: null, visible: true, opacity: 1, clipping: false, blendKey: 'pass', blendMode: 'pass-through', artboard: null,
        effectsBelow: { bounds: { left: 5, top: 6, width: 20, height: 20 }, anchor: { id: 'layer_2_1', left: 8, top: 6 }, effects: [{ image: shadow, blendKey: 'mul ' }] },
      }],
    });
    for (const left of [8, 20]) {
      const file = path.join(dir, `group-shadow-${left}.layova`);
      fs.writeFileSync(file, JSON.stringify(project(left)));
      await s.page.goto(`${s.server.url}/`);
      await s.page.waitForFunction(() => !!window.layovaEditor);
      await h.open_in_page(s.page, file);
      const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#export-button')]);
      const exported = decode_png(fs.readFileSync(await download.path()));
      const out = path.join(dir, 'out.png');
      execFileSync(process.env.LAYOVA_BINARY, ['render', file, '-o', out], { stdio: 'pipe', timeout: 120000 });
      const drawn = decode_png(fs.readFileSync(out));
      const r = compare(exported, drawn);
      assert.ok(!r.error, r.error);
      assert.ok(r.differ === 0 || r.psnr >= REQUIRED_DB, `square at ${left}: ${r.psnr} dB`);
      // Below the square's bottom edge, shifted with it: the backdrop multiplied by blue.
      const at = (x, y) => Array.from(exported.data.subarray((y * W + x) * 4, (y * W + x) * 4 + 4));
      const under = at(left + 7, 22);
      assert.ok(under[0] < 150 && under[2] > 150, `shadow under the square at ${left}: ${under}`);
      assert.deepEqual(at(left + 7, 10), [255, 255, 255, 255], 'the square lies over its shadow');
      assert.deepEqual(at(left === 8 ? 35 : 5, 22), [200, 180, 160, 255], 'no shadow where the square is not');
    }
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
