// Browser benchmark of the editor page on a large document: prints the server-alone
// time of "/parse" (an HTTP POST as curl would make it) and of "/parse_binary", the
// route the page opens files through, then, in headless chromium,
// the time to the first composite and to every layer ready, the longest main-thread
// task while opening, the drag frame time, the visibility toggle time, and the save and
// reopen times with their longest tasks. It prints figures; it asserts nothing.
//
//   node bench/page_bench.js [--save-only] [--sizes 1,4] LAYOVA_BINARY [DOCUMENT.psd]
//
// Then, for each size of --sizes (1 and 4 by default; none when a document is given),
// opens a document of that many times the pixels of 4000 x 3000 (1: the document
// above; others made by build/layova-growth-bench --write-only under /tmp) in a fresh
// page and prints, beside the server alone, the time to the document's composite shown
// (its own merged image, or the first composite when that comes first) and the time
// to interactive (every layer ready: rows, selection, drag).
//
// --save-only opens the document and measures only saving and reopening (no server-alone
// requests, no drag or toggle), for short runs while working on the save path.
// Without a document it makes the 4000 x 3000, 8-layer one with
// ../shared/peer/make-large-psd under /tmp (never in the repository).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SAVE_ONLY = process.argv.includes('--save-only');
const SIZES_AT = process.argv.indexOf('--sizes');
const ARGS = process.argv.slice(2).filter((a, i) => a !== '--save-only' && a !== '--sizes' && i + 2 !== SIZES_AT + 1);
process.env.LAYOVA_BINARY = path.resolve(ARGS[0] || 'build/layova');
const h = require('../tests/e2e/helpers');

const ROOT = path.resolve(__dirname, '..');
const DEFAULT_DOC = path.join(os.tmpdir(), 'layova-bench', 'large.psd');

function document_path() {
  if (ARGS[1]) return path.resolve(ARGS[1]);
  if (fs.existsSync(DEFAULT_DOC)) return DEFAULT_DOC;
  fs.mkdirSync(path.dirname(DEFAULT_DOC), { recursive: true });
  console.log(`making ${DEFAULT_DOC} (ImageMagick, about a minute)`);
  // The peer's script needs Debian's ImageMagick, which lives in /usr/bin.
  execFileSync(path.join(ROOT, '..', 'shared', 'peer', 'make-large-psd'), [DEFAULT_DOC],
    { stdio: 'inherit', env: Object.assign({}, process.env, { PATH: `/usr/bin:${process.env.PATH}` }) });
  return DEFAULT_DOC;
}

// The sizes to open in a fresh page, in multiples of 4000 x 3000 pixels.
function sizes() {
  if (SIZES_AT > 0) return process.argv[SIZES_AT + 1].split(',').map(Number).filter((n) => n > 0);
  return ARGS[1] || SAVE_ONLY ? [] : [1, 4];
}

// The document of `scale` times the pixels: the default one at 1, else the growth
// bench's, written once under /tmp.
function sized_document(scale) {
  if (scale === 1) return document_path();
  const dir = path.dirname(DEFAULT_DOC);
  const file = path.join(dir, `layova-growth-${scale}x.${scale >= 16 ? 'psb' : 'psd'}`);
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(dir, { recursive: true });
  const tool = path.join(path.dirname(process.env.LAYOVA_BINARY), 'layova-growth-bench');
  console.log(`making ${file} with ${tool}`);
  execFileSync(tool, ['--scales', String(scale), '--dir', dir, '--write-only'], { stdio: 'inherit' });
  return file;
}

function ms(v) {
  return v == null ? 'n/a' : `${Math.round(v)} ms`;
}

// The longest task: the observer reports only tasks of 50 ms or more.
function longest(v) {
  return v > 0 ? ms(v) : 'under 50 ms';
}

// CPU time spent so far, in ms: by the whole machine (every core's busy time, from
// /proc/stat) and by one process. Linux only; zeros elsewhere.
function cpu_now(pid) {
  try {
    const tick = 1000 / 100;  // USER_HZ
    const all = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
    const busy = all.reduce((a, b) => a + b, 0) - all[3] - all[4];  // less idle and iowait
    const own = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return { machine: busy * tick, process: (Number(own[11]) + Number(own[12])) * tick };
  } catch (e) {
    return { machine: 0, process: 0 };
  }
}

function cpu_since(before, pid) {
  const now = cpu_now(pid);
  return { machine: now.machine - before.machine, process: now.process - before.process };
}

// The server alone: curl posts the file to `route` and reads the whole reply.
function server_alone(url, file, route, pid) {
  const before = cpu_now(pid);
  const out = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}',
    '-F', `file=@${file}`, `${url}${route}`], { encoding: 'utf8', maxBuffer: 1 << 20 });
  const [status, bytes, seconds] = out.trim().split(' ');
  return { ms: Number(seconds) * 1000, status: Number(status), bytes: Number(bytes), cpu: cpu_since(before, pid) };
}

// What opening cost the machine: all cores' CPU time and the server's share, and the
// wall time that much work needs at the least on this machine's cores.
function cpu_line(cpu) {
  const cores = os.cpus().length;
  return `CPU ${ms(cpu.machine)} on the whole machine (server ${ms(cpu.process)}, the rest browser and system): ` +
    `at least ${ms(cpu.machine / cores)} of wall time on ${cores} cores`;
}

// Records long tasks and the moment a file is chosen, from before the page's scripts.
function instrument() {
  window.bench = { long: [], t_open: 0 };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.bench.long.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  document.addEventListener('change', () => { window.bench.t_open = performance.now(); }, true);
}

// Opens a file in the page and returns its figures.
async function open_timed(page, file) {
  await page.evaluate(() => { window.bench.long = []; });
  await h.open_in_page(page, file, 600000);
  return page.evaluate(() => {
    const b = window.bench;
    const mark = (name) => {
      const e = performance.getEntriesByName(name).filter((m) => m.startTime >= b.t_open).at(-1);
      return e ? e.startTime - b.t_open : null;
    };
    const ready = performance.now() - b.t_open;
    const phases = ['upload', 'import', 'transfer', 'decode', 'show'].map((p) => `${p} ${Math.round(mark(`layova:phase:${p}`))}`).join(', ');
    return {
      phases,
      first_picture: mark('layova:first-picture'),
      first_composite: mark('layova:first-composite'),
      layers_ready: mark('layova:layers-ready') || ready,
      seen_ready: ready,
      longest: Math.max(0, ...b.long.filter(([t]) => t >= b.t_open).map(([, d]) => d)),
      // Tasks over 100 ms: when each began (ms after the file was chosen) and how long.
      long_tasks: b.long.filter(([t, d]) => t >= b.t_open && d > 100).map(([t, d]) => `${Math.round(t - b.t_open)}+${Math.round(d)}`).join(' ') || 'none',
    };
  });
}

// Drags the topmost layer by synthetic mouse events, one per frame, and returns the
// mean and worst time from one event to the frame after it.
async function drag_frames(page, steps) {
  return page.evaluate(async (steps) => {
    const ed = window.layovaEditor;
    const doc = ed.document();
    const rect = ed.document_rect();
    const view = document.getElementById('view');
    const zoom = rect.width / doc.width;
    // A point inside the topmost layer with pixels: its box centre.
    const l = doc.layers.find((x) => x.visible) || doc.layers[0];
    const x0 = rect.x + (l.bounds.left + l.bounds.width / 2) * zoom;
    const y0 = rect.y + (l.bounds.top + l.bounds.height / 2) * zoom;
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const fire = (target, type, x, y) => target.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, bubbles: true, button: 0, buttons: 1 }));
    fire(view, 'mousedown', x0, y0);
    await frame();
    const times = [];
    for (let i = 1; i <= steps; i++) {
      const t = performance.now();
      fire(window, 'mousemove', x0 + i * 2, y0 + i);
      await frame();
      times.push(performance.now() - t);
    }
    fire(window, 'mouseup', x0 + steps * 2, y0 + steps);
    await frame();
    times.sort((a, b) => a - b);
    return { mean: times.reduce((a, b) => a + b, 0) / times.length, median: times[times.length >> 1], worst: times.at(-1) };
  }, steps);
}

// Clicks a layer's eye and times it to the frame that shows the change.
async function toggle_times(page, count) {
  return page.evaluate(async (count) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const id = window.layovaEditor.document().layers[0].id;
    const times = [];
    for (let i = 0; i < count; i++) {
      const eye = document.querySelector(`#layers [data-id="${CSS.escape(id)}"] .eye`);
      const t = performance.now();
      eye.click();
      await frame();
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], worst: times.at(-1) };
  }, count);
}

async function save_timed(page, into) {
  await page.evaluate(() => { window.bench.long = []; window.bench.t_save = performance.now(); });
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click('#save-button')]);
  const saved = path.join(into, 'saved.layova');
  await download.saveAs(saved);
  const figures = await page.evaluate(() => ({
    ms: performance.now() - window.bench.t_save,
    longest: Math.max(0, ...window.bench.long.filter(([t]) => t >= window.bench.t_save).map(([, d]) => d)),
    long_tasks: window.bench.long.filter(([t, d]) => t >= window.bench.t_save && d > 100)
      .map(([t, d]) => `${Math.round(t - window.bench.t_save)}+${Math.round(d)}`).join(' ') || 'none',
  }));
  return Object.assign(figures, { file: saved, bytes: fs.statSync(saved).size });
}

// Each size opened in a fresh page: the server alone on the page's route, the time to
// the composite shown and to interactive, and their ratios to the server alone.
async function sized_opens(browser, server) {
  const rows = [];
  for (const scale of sizes()) {
    const file = sized_document(scale);
    const alone = server_alone(server.url, file, '/parse_binary', server.proc.pid);
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 });
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto(`${server.url}/`);
    await page.waitForFunction(() => !!window.layovaEditor);
    const open = await open_timed(page, file);
    await context.close();
    const shown = Math.min(...[open.first_picture, open.first_composite].filter((v) => v != null));
    rows.push({ scale, file, alone: alone.ms, shown, interactive: open.layers_ready });
    console.log(`${scale}x ${path.basename(file)} (${(fs.statSync(file).size / 1e6).toFixed(0)} MB): server alone ${ms(alone.ms)}, ` +
      `composite shown ${ms(shown)} (${(shown / alone.ms).toFixed(2)}x; own picture ${ms(open.first_picture)}, first composite ${ms(open.first_composite)}), ` +
      `interactive ${ms(open.layers_ready)} (${(open.layers_ready / alone.ms).toFixed(2)}x)`);
  }
  if (rows.length) {
    console.log('size  server alone  composite shown  interactive');
    for (const r of rows)
      console.log(`${`${r.scale}x`.padEnd(6)}${ms(r.alone).padStart(12)}  ${ms(r.shown).padStart(15)}  ${ms(r.interactive).padStart(11)}`);
  }
}

async function main() {
  const file = document_path();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-page-bench-'));
  const server = await h.start_layova();
  const browser = await h.launch_browser();
  try {
    const size = fs.statSync(file).size;
    console.log(`document: ${file} (${(size / 1e6).toFixed(0)} MB); load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
    const pid = server.proc.pid;
    const alone = SAVE_ONLY ? null : server_alone(server.url, file, '/parse', pid);
    if (alone) {
      console.log(`server alone (curl POST /parse, reply read): ${ms(alone.ms)}, status ${alone.status}, reply ${(alone.bytes / 1e6).toFixed(0)} MB`);
      console.log(`  ${cpu_line(alone.cpu)}`);
      const binary = server_alone(server.url, file, '/parse_binary', pid);
      console.log(`binary route alone (curl POST /parse_binary, reply read): ${ms(binary.ms)}, status ${binary.status}, reply ${(binary.bytes / 1e6).toFixed(0)} MB`);
    }

    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1, acceptDownloads: true });
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto(`${server.url}/`);
    await page.waitForFunction(() => !!window.layovaEditor);

    const before_open = cpu_now(pid);
    const open = await open_timed(page, file);
    const open_cpu = cpu_since(before_open, pid);
    console.log(`open: first composite ${ms(open.first_composite)}, all layers ready ${ms(open.layers_ready)} ` +
      (alone ? `(${(open.layers_ready / alone.ms).toFixed(2)}x server alone), ` : '') + `longest task ${longest(open.longest)}`);
    console.log(`  phases began at (ms): ${open.phases}; tasks over 100 ms (start+length): ${open.long_tasks}`);
    console.log(`  ${cpu_line(open_cpu)}`);
    if (!SAVE_ONLY) {
      const drag = await drag_frames(page, 40);
      console.log(`drag: frame ${ms(drag.mean)} mean (${(1000 / drag.mean).toFixed(1)} fps), median ${ms(drag.median)}, worst ${ms(drag.worst)}`);
      await h.wait_drawn(page);
      const toggle = await toggle_times(page, 6);
      console.log(`visibility toggle: ${ms(toggle.median)} median, worst ${ms(toggle.worst)}`);
    }
    await h.wait_drawn(page);
    const save = await save_timed(page, work);
    console.log(`save: ${ms(save.ms)} for ${(save.bytes / 1e6).toFixed(0)} MB, longest task ${longest(save.longest)}`);
    console.log(`  tasks over 100 ms (start+length): ${save.long_tasks}`);
    const reopen = await open_timed(page, save.file);
    console.log(`reopen: first composite ${ms(reopen.first_composite)}, all layers ready ${ms(reopen.layers_ready)}, longest task ${longest(reopen.longest)}`);
    console.log(`  phases began at (ms): ${reopen.phases}; tasks over 100 ms (start+length): ${reopen.long_tasks}`);
    console.log(`load average after: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    await context.close();
    await sized_opens(browser, server);
  } finally {
    await browser.close().catch(() => {});
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
