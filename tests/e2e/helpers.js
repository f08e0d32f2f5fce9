// Shared by the browser tests: starting the real program in a base folder of its own
// on a free port, driving Debian's chromium through playwright-core, opening files in
// the page, tiny PNG fixtures, and comparing pictures (PSNR).
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { chromium } = require('playwright-core');

const BINARY = process.env.LAYOVA_BINARY;
const CORPUS = process.env.LAYOVA_CORPUS;
const MERGED_TOOL = process.env.LAYOVA_MERGED_TOOL;
const SCREENSHOTS = process.env.LAYOVA_SCREENSHOTS || path.join(os.tmpdir(), 'layova-screenshots');
const CHROMIUM = process.env.LAYOVA_CHROMIUM || '/usr/bin/chromium';
// The program's version, read from where the program takes it.
const VERSION = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'app', 'app.h'), 'utf8')
  .match(/kVersion\[\] = "([^"]+)"/)[1];

function free_port() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Starts the program copied into a fresh base folder, with a settings file naming a
// browser that does not exist and a fake xdg-open first on PATH, so nothing opens.
async function start_layova() {
  assert.ok(BINARY, 'LAYOVA_BINARY must name the built program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-e2e-'));
  const bin_dir = path.join(dir, 'fake-bin');
  fs.mkdirSync(bin_dir);
  fs.writeFileSync(path.join(bin_dir, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const program = path.join(dir, 'layova');
  fs.copyFileSync(BINARY, program);
  fs.chmodSync(program, 0o755);
  const port = await free_port();
  fs.writeFileSync(path.join(dir, 'config.conf'), `LayovaPort=${port}\nBrowser=none-such\n`);
  const proc = spawn(program, [], {
    cwd: dir,
    env: Object.assign({}, process.env, { PATH: `${bin_dir}:${process.env.PATH}` }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  let gone = false;
  exited.then(() => { gone = true; });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (gone) throw new Error(`the program ended at start-up:\n${output}`);
    try {
      const r = await fetch(`${url}/`);
      if (r.ok) break;
    } catch (e) { /* not listening yet */ }
    if (Date.now() > deadline) throw new Error(`the program did not answer on ${url}:\n${output}`);
    await sleep(100);
  }
  return {
    url, port, dir, proc, exited,
    output: () => output,
    is_running: () => !gone,
    async stop() {
      if (!gone) {
        proc.kill('SIGINT');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function launch_browser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--force-color-profile=srgb', '--hide-scrollbars', '--font-render-hinting=none'],
  });
}

// A program and a page on it, for one test; `close` ends both.
// `prepare(server)` runs before the page loads (for instance to fill the fonts folder).
async function session(viewport, prepare) {
  const server = await start_layova();
  if (prepare) await prepare(server);
  const browser = await launch_browser();
  const context = await browser.newContext({
    viewport: viewport || { width: 1440, height: 900 },
    deviceScaleFactor: 1,
    acceptDownloads: true,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => !!window.layovaEditor);
  return {
    server, browser, page, errors,
    async close() {
      await browser.close().catch(() => {});
      await server.stop();
    },
  };
}

// Opens a file through the page's file input: a path, or { name, mimeType, buffer }.
// Resolves once the document is drawn, or rejects with the error banner's text.
async function open_in_page(page, file, timeout) {
  await page.setInputFiles('#file-input', file);
  return wait_outcome(page, timeout);
}

async function wait_outcome(page, timeout) {
  const handle = await page.waitForFunction(() => {
    const err = document.getElementById('error');
    if (!err.hidden) return { error: document.getElementById('error-text').textContent };
    if (document.body.classList.contains('is-busy')) return false;
    const ed = window.layovaEditor;
    return ed.ready() && document.body.dataset.rendered === 'yes' ? { ok: true } : false;
  }, null, { timeout: timeout || 120000, polling: 100 });
  const outcome = await handle.jsonValue();
  if (outcome.error !== undefined) throw new Error(outcome.error);
  return outcome;
}

async function wait_drawn(page) {
  await page.waitForFunction(
    () => window.layovaEditor.ready() && document.body.dataset.rendered === 'yes', null, { polling: 50 });
  // One more frame, so the canvas on screen holds the last drawing.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Screenshot of the document's rectangle on the canvas (PNG bytes).
async function shoot_document(page) {
  await page.evaluate(() => window.layovaEditor.show_selection(false));
  await wait_drawn(page);
  const rect = await page.evaluate(() => window.layovaEditor.document_rect());
  const png = await page.screenshot({ clip: rect });
  await page.evaluate(() => window.layovaEditor.show_selection(true));
  return png;
}

// The document's pixel at (x, y) as seen on screen: [r, g, b].
async function pixel_on_screen(page, x, y) {
  const png = await shoot_document(page);
  return page.evaluate(async ({ data, x, y }) => {
    const blob = await (await fetch(`data:image/png;base64,${data}`)).blob();
    const bmp = await createImageBitmap(blob);
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const cx = c.getContext('2d');
    cx.drawImage(bmp, 0, 0);
    return Array.from(cx.getImageData(x, y, 1, 1).data.slice(0, 3));
  }, { data: png.toString('base64'), x, y });
}

// PSNR in dB of `actual` (an opaque screenshot) against `expected` (RGBA, shown over
// white as the page's white backdrop does), both PNG bytes of the same size.
async function psnr(page, actual, expected) {
  return page.evaluate(async ({ a, b }) => {
    async function pixels(b64) {
      const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
      const bmp = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const cx = c.getContext('2d');
      cx.drawImage(bmp, 0, 0);
      return cx.getImageData(0, 0, bmp.width, bmp.height);
    }
    const pa = await pixels(a);
    const pb = await pixels(b);
    if (pa.width !== pb.width || pa.height !== pb.height) {
      return { error: `sizes differ: ${pa.width}x${pa.height} on screen, ${pb.width}x${pb.height} merged` };
    }
    let sum = 0;
    const n = pa.width * pa.height;
    for (let i = 0; i < n * 4; i += 4) {
      const alpha = pb.data[i + 3] / 255;
      for (let k = 0; k < 3; k++) {
        const want = pb.data[i + k] * alpha + 255 * (1 - alpha);
        const d = pa.data[i + k] - want;
        sum += d * d;
      }
    }
    const mse = sum / (n * 3);
    return { psnr: mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse) };
  }, { a: actual.toString('base64'), b: expected.toString('base64') });
}

// ---------- Tiny PNG fixtures ----------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// An RGBA PNG from its filtered rows (each a filter byte, then w RGBA pixels).
function png_from_raw(w, h, raw) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// An RGBA PNG of w x h whose pixels come from fn(x, y) -> [r, g, b, a].
function make_png(w, h, fn) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b, a] = fn(x, y);
      const o = y * (w * 4 + 1) + 1 + x * 4;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function data_uri(png) {
  return `data:image/png;base64,${png.toString('base64')}`;
}

function solid(w, h, rgba) {
  return data_uri(make_png(w, h, () => rgba));
}

// A layer record as the imports build them.
function layer(id, name, bounds, image, extra) {
  return Object.assign({
    id, name, type: 'image', visible: true, opacity: 1.0, clipping: false,
    blendMode: 'source-over', bounds, text: null, image, thumbnail: image, rotation: 0, _is_edited: false,
  }, extra || {});
}

function project_file(name, doc) {
  return { name, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) };
}

function save_screenshot(name, buffer) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, name);
  fs.writeFileSync(file, buffer);
  return file;
}

// A document's stored composite as PNG bytes, read by psd_merged_png (throws when the
// document stores none). The scratch folder goes either way.
function merged_png(psd) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-merged-'));
  try {
    const out = path.join(dir, 'merged.png');
    require('node:child_process').execFileSync(MERGED_TOOL, [psd, out], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = {
  CORPUS, MERGED_TOOL, SCREENSHOTS, VERSION,
  start_layova, launch_browser, session, open_in_page, wait_outcome, wait_drawn,
  shoot_document, pixel_on_screen, psnr, make_png, png_from_raw, data_uri, solid, layer, project_file,
  save_screenshot, sleep, merged_png,
};
